#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "CheckSupport.h"
#include "FuzzChecks.h"
#include "frontend/BackupCommand.h"
#include "frontend/CommandLine.h"
#include "frontend/GetCommand.h"
#include "frontend/ListCommand.h"
#include "image/FlashImage.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/ImagePageSource.h"
#include "support/StringConsole.h"

namespace voq::fuzz {

namespace {

constexpr std::string_view CompletedLine = "Completed\n";

bool WriteAll(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
}

// Lays the input out as an image file at path (OfflineImageCheck's layout);
// false when the file cannot be written.
bool WriteImage(const std::filesystem::path& path, std::span<const std::uint8_t> input) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = ::ftruncate(fd, static_cast<off_t>(ImageFileSize)) == 0;
  std::array<std::uint8_t, ImageHeaderSize> header{};
  const std::size_t start = std::min(input.size(), OfflineHeaderBytes);
  std::ranges::copy(input.first(start), header.begin());
  written = written && WriteAll(fd, header, 0);
  std::span<const std::uint8_t> records = input.subspan(start);
  for (std::uint32_t linear = 0; !records.empty() && linear < OfflinePageLimit && written; ++linear) {
    written = WriteAll(fd, records.first(1), ImageMapOffset + linear);
    records = records.subspan(1);
    std::array<std::uint8_t, ImagePageBytes> page;
    page.fill(0xFF);
    const std::size_t bytes = std::min(records.size(), ImagePageBytes);
    std::ranges::copy(records.first(bytes), page.begin());
    records = records.subspan(bytes);
    Complement(page);
    written = written && WriteAll(fd, page, PageOffset(linear));
  }
  return ::close(fd) == 0 && written;
}

}  // namespace

TFinding CheckOfflineImage(std::span<const std::uint8_t> input, const std::filesystem::path& directory) {
  EmptyDirectory(directory);
  const std::filesystem::path path = directory / "offline.img";
  if (!WriteImage(path, input)) return std::nullopt;  // no room: nothing to say of the program
  std::optional<TFlashImage> image;
  try {
    image.emplace(TFlashImage::Open(path, TFlashImage::TAccess::Read));
  } catch (const std::runtime_error&) {
    return std::nullopt;  // refused
  } catch (...) {
    return "open: " + DescribeCurrentException();
  }
  TImagePageSource pages(*image);

  test::TStringConsole errors;
  test::TStringConsole listing;
  try {
    if (RunListCommand(listing, errors, pages) != StatusSuccess) return "list: failed without a report";
  } catch (const std::runtime_error&) {
    // Damaged information, or block 0 not in the image: reported.
  } catch (...) {
    return "list: " + DescribeCurrentException();
  }

  const auto slot = static_cast<std::int32_t>(input.size() % SlotCount);
  const std::string name = "get " + std::to_string(slot);
  const std::filesystem::path file = directory / "song.mp3";
  test::TStringConsole copying;
  bool failed = false;
  int status = StatusFailure;
  try {
    status = RunGetCommand(copying, errors, pages, slot, file.string());
  } catch (const std::runtime_error&) {
    failed = true;
  } catch (...) {
    return name + ": " + DescribeCurrentException();
  }
  const bool completed = copying.Text.ends_with(CompletedLine);
  if ((failed || status != StatusSuccess) && copying.Text.find(CompletedLine) != std::string::npos)
    return name + ": \"Completed\" over a failed copy";
  if (!failed && status == StatusSuccess && !completed) return name + ": status 0 without \"Completed\"";
  if (completed) {
    std::error_code error;
    const std::uint32_t size = TVoqFilesystem(pages).GetFileEntry(slot).FileSize;
    if (std::filesystem::file_size(file, error) != size || error)
      return name + ": completed with a file that is not the song's size";
  }

  test::TStringConsole backup;
  const std::filesystem::path folder = directory / "backup";
  try {
    RunBackupCommand(backup, errors, pages, folder.string());
    if (backup.Text.rfind("Songs copied: ") == std::string::npos) return "backup: ended without its summary";
  } catch (const std::runtime_error&) {
    // A page the image lacks, or damaged information: reported.
  } catch (...) {
    return "backup: " + DescribeCurrentException();
  }
  return std::nullopt;
}

}  // namespace voq::fuzz
