/*
 * Turns the input into an image file on disk, then judges how the commands cope with it.
 * WriteImage spreads the bytes over header, page map and pages; CheckOfflineImage opens the result
 * and runs list, get and backup in turn over one page source. The first finding ends the check,
 * while a std::runtime_error from opening or from a command counts as an answer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "CheckSupport.h"
#include "CommandOutcome.h"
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

// A short write counts as failure, just like an error return of -1.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
}

// Lays the input out as an image file at path (OfflineImageCheck's layout);
// false when the file cannot be written.
bool WriteImage(const std::filesystem::path& path, std::span<const std::uint8_t> input) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Growing the empty file fills it with zeros, so map bytes and pages that the loop doesn't reach
  // read as zero.
  bool written = ::ftruncate(fd, static_cast<off_t>(ImageFileSize)) == 0;
  std::array<std::uint8_t, ImageHeaderSize> header{};
  const std::size_t start = std::min(input.size(), OfflineHeaderBytes);
  std::ranges::copy(input.first(start), header.begin());
  written = written && WriteAll(fd, header, 0);
  std::span<const std::uint8_t> records = input.subspan(start);
  // A record cut short still makes a page: 594 input bytes give the header 64, page 0 its map byte
  // and 528 bytes, and page 1 a map byte over nothing but 0xFF.
  for (std::uint32_t linear = 0; !records.empty() && linear < OfflinePageLimit && written; ++linear) {
    written = WriteAll(fd, records.first(1), ImageMapOffset + linear);
    records = records.subspan(1);
    std::array<std::uint8_t, ImagePageBytes> page;
    page.fill(0xFF);
    const std::size_t bytes = std::min(records.size(), ImagePageBytes);
    std::ranges::copy(records.first(bytes), page.begin());
    records = records.subspan(bytes);
    // Comes after the padding, so the filler is complemented along with the input's bytes.
    Complement(page);
    written = written && WriteAll(fd, page, PageOffset(linear));
  }
  // close stands first so that the descriptor is released even after a failed write.
  return ::close(fd) == 0 && written;
}

}  // namespace

TFinding CheckOfflineImage(std::span<const std::uint8_t> input, const std::filesystem::path& directory) {
  // The fuzz target passes the same directory for every input, so files of an earlier run must not
  // pass for this one's.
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
  if (const TFinding list = ListFinding(pages, errors)) return list;
  // An input of 594 bytes picks slot 54.
  const auto slot = static_cast<std::int32_t>(input.size() % SlotCount);
  const std::filesystem::path file = directory / "song.mp3";
  const TCopyRun copy = RunCopy(pages, errors, slot, file);
  if (copy.Finding) return copy.Finding;
  // Only a copy that completed needs the song's size, and so a filesystem
  // that loads.
  const bool completed = copy.Output.ends_with("Completed\n");
  // The 0 is never compared, since CopyFinding looks at the size only after the same closing line.
  const std::uint32_t size = completed ? TVoqFilesystem(pages).GetFileEntry(slot).FileSize : 0;
  if (const TFinding finding = CopyFinding(copy, file, size)) return finding;

  test::TStringConsole backup;
  const std::filesystem::path folder = directory / "backup";
  try {
    RunBackupCommand(backup, errors, pages, folder.string());
    // The returned status is not judged here, only whether the summary was written.
    if (backup.Text.rfind("Songs copied: ") == std::string::npos) return "backup: ended without its summary";
  } catch (const std::runtime_error&) {
    // A page the image lacks, or damaged information: reported.
  } catch (...) {
    return "backup: " + DescribeCurrentException();
  }
  return std::nullopt;
}

}  // namespace voq::fuzz
