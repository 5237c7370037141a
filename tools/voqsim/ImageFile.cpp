#include "ImageFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace voq::sim {

namespace {

constexpr std::string_view Magic = "VOQFLASH";
constexpr std::uint32_t FormatVersion = 1;
constexpr std::size_t ChipsPresentOffset = 0x15;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void PutLittle32(std::span<std::uint8_t> at, std::uint32_t value) noexcept {
  for (std::size_t i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

using THeader = std::array<std::uint8_t, ImageHeaderSize>;

THeader EncodeHeader(std::uint8_t chipsPresent) {
  THeader header{};
  std::copy(Magic.begin(), Magic.end(), header.begin());
  PutLittle32(std::span(header).subspan(0x08), FormatVersion);
  PutLittle32(std::span(header).subspan(0x0C), PageBytes);
  PutLittle32(std::span(header).subspan(0x10), PagesPerChip);
  header[0x14] = MaxChips;
  header[ChipsPresentOffset] = chipsPresent;
  return header;
}

std::uint64_t PageOffset(std::uint8_t chip, std::uint16_t page) noexcept {
  return ImageHeaderSize + (std::uint64_t{chip} * PagesPerChip + page) * PageBytes;
}

// Erased bytes (0xFF) are stored as zeros, so erased pages are holes.
void Complement(std::span<std::uint8_t> bytes) noexcept {
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(~byte);
}

void WriteAll(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t done = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot write '" + path + "'");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(done));
    offset += static_cast<std::uint64_t>(done);
  }
}

// Reads exactly bytes.size() bytes; false at the end of the file.
bool ReadAll(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t done = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot read '" + path + "'");
    }
    if (done == 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(done));
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

void WritePageAt(int fd, std::uint8_t chip, std::uint16_t page, const TPage& bytes, const std::string& path) {
  TPage stored = bytes;
  Complement(stored);
  WriteAll(fd, stored, PageOffset(chip, page), path);
}

// A file descriptor that is closed when it goes.
class TFd {
 public:
  explicit TFd(int fd) noexcept : Fd(fd) {}
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const noexcept { return Fd; }
  // Closes now, reporting what close() reports.
  void Close(const std::string& path) {
    const int fd = std::exchange(Fd, -1);
    if (::close(fd) != 0) ThrowErrno("cannot write '" + path + "'");
  }

 private:
  int Fd;
};

// The temporary file an image is built in; removed unless it was renamed.
class TTemporaryFile {
 public:
  explicit TTemporaryFile(const std::filesystem::path& destination) {
    const std::filesystem::path dir = destination.has_parent_path() ? destination.parent_path() : ".";
    std::string pattern = (dir / ("." + destination.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) ThrowErrno("cannot create a temporary file in '" + dir.string() + "'");
    Name = pattern;
    File.emplace(fd);
  }
  ~TTemporaryFile() {
    if (!Name.empty()) ::unlink(Name.c_str());
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  int Fd() const noexcept { return File->Get(); }
  const std::string& Path() const noexcept { return Name; }

  // Closes the file and renames it to destination; it is kept from then on.
  void RenameTo(const std::string& destination) {
    File->Close(Name);
    if (::rename(Name.c_str(), destination.c_str()) != 0) ThrowErrno("cannot write '" + destination + "'");
    Name.clear();
  }

 private:
  std::string Name;
  std::optional<TFd> File;
};

// New files get the mode that open() would give them.
mode_t CreationMode() noexcept {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void SyncDirectoryOf(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  const TFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) ThrowErrno("cannot sync '" + dir.string() + "'");
}

bool Erased(const TPage& page) noexcept {
  return std::all_of(page.begin(), page.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

}  // namespace

void CreateImageFile(const std::string& path, const TFlashChips& chips) {
  TTemporaryFile file(path);
  const int fd = file.Fd();
  WriteAll(fd, EncodeHeader(chips.ChipsPresent()), 0, file.Path());
  if (::ftruncate(fd, static_cast<off_t>(ImageFileSize)) != 0) ThrowErrno("cannot write '" + file.Path() + "'");
  chips.ForEachStoredPage([&](std::uint8_t chip, std::uint16_t page, const TPage& bytes) {
    if (!Erased(bytes)) WritePageAt(fd, chip, page, bytes, file.Path());
  });
  if (::fchmod(fd, CreationMode()) != 0 || ::fsync(fd) != 0) ThrowErrno("cannot write '" + file.Path() + "'");
  file.RenameTo(path);
  SyncDirectoryOf(path);
}

bool StartsAsPlayerImage(const std::string& path) {
  const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<std::uint8_t, Magic.size()> start{};
  return fd.Get() >= 0 && ReadAll(fd.Get(), start, 0, path) && std::equal(Magic.begin(), Magic.end(), start.begin());
}

TImagePageArea::TImagePageArea(int fd, const std::string& name) {
  void* area = ::mmap(nullptr, FlashBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, ImageHeaderSize);
  if (area == MAP_FAILED) ThrowErrno("cannot map '" + name + "'");
  Area = std::span(static_cast<std::uint8_t*>(area), FlashBytes);
}

TImagePageArea::~TImagePageArea() { ::munmap(Area.data(), Area.size()); }

TImageFile::TImageFile(const std::string& path) : Path(path) {
  Fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (Fd < 0) ThrowErrno("cannot open the image '" + path + "'");
  try {
    THeader header{};
    struct stat status {};
    if (::fstat(Fd, &status) != 0) ThrowErrno("cannot read '" + path + "'");
    const bool complete = S_ISREG(status.st_mode) && ReadAll(Fd, header, 0, path);
    const std::uint8_t chips = header[ChipsPresentOffset];
    if (!complete || !std::equal(Magic.begin(), Magic.end(), header.begin()))
      throw TImageError("'" + path + "' is no player image (make one with voqsim mkimage)");
    if (chips < 1 || chips > MaxChips || header != EncodeHeader(chips))
      throw TImageError("'" + path + "' is a player image of another format");
    if (static_cast<std::uint64_t>(status.st_size) != ImageFileSize)
      throw TImageError("'" + path + "' is a damaged player image: it is " + std::to_string(status.st_size) +
                        " bytes long, not " + std::to_string(ImageFileSize));
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) throw TImageError("'" + path + "' is in use by another voqsim run");
      ThrowErrno("cannot lock '" + path + "'");
    }
    Chips = chips;
  } catch (...) {
    ::close(Fd);
    throw;
  }
}

TImageFile::~TImageFile() {
  Mapped.reset();
  ::close(Fd);
}

std::span<std::uint8_t> TImageFile::PageArea() {
  if (!Mapped) Mapped.emplace(Fd, Path);
  return Mapped->Pages();
}

void TImageFile::Load(TFlashChips& chips) const {
  // Only the parts of the file that hold data need reading: the holes are
  // erased pages. Where the file system cannot tell, it reports the whole
  // file as data, and the erased pages are recognised as zeros.
  const std::uint64_t areaEnd = PageOffset(Chips, 0);
  constexpr std::size_t PagesPerRead = 64;
  std::vector<std::uint8_t> buffer(PagesPerRead * PageBytes);
  std::uint64_t at = ImageHeaderSize;
  while (at < areaEnd) {
    const off_t data = ::lseek(Fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but holes from here on
      ThrowErrno("cannot read '" + Path + "'");
    }
    const off_t hole = ::lseek(Fd, data, SEEK_HOLE);
    if (hole < 0) ThrowErrno("cannot read '" + Path + "'");
    const auto dataStart = static_cast<std::uint64_t>(data);
    const std::uint64_t dataEnd = std::min(static_cast<std::uint64_t>(hole), areaEnd);
    if (dataStart >= areaEnd) break;
    // Every page that overlaps the data.
    std::uint64_t index = (std::max(dataStart, ImageHeaderSize) - ImageHeaderSize) / PageBytes;
    const std::uint64_t endIndex = (dataEnd - ImageHeaderSize + PageBytes - 1) / PageBytes;
    while (index < endIndex) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(PagesPerRead, endIndex - index));
      const auto bytes = std::span(buffer).first(count * PageBytes);
      if (!ReadAll(Fd, bytes, ImageHeaderSize + index * PageBytes, Path))
        throw TImageError("'" + Path + "' was cut short while it was read");
      for (std::size_t i = 0; i < count; ++i) {
        TPage page;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * PageBytes), PageBytes, page.begin());
        if (std::all_of(page.begin(), page.end(), [](std::uint8_t byte) { return byte == 0; })) continue;
        Complement(page);
        const std::uint64_t linear = index + i;
        chips.Store(static_cast<std::uint8_t>(linear / PagesPerChip), static_cast<std::uint16_t>(linear % PagesPerChip),
                    page);
      }
      index += count;
    }
    at = std::max(static_cast<std::uint64_t>(hole), ImageHeaderSize + index * PageBytes);
  }
}

void TImageFile::WritePage(std::uint8_t chip, std::uint16_t page, const TPage& bytes) {
  if (chip >= Chips) throw std::out_of_range("page write to chip " + std::to_string(chip) + ", which is not fitted");
  WritePageAt(Fd, chip, page, bytes, Path);
  Written = true;
}

void TImageFile::Sync() {
  if ((Written || Mapped) && ::fdatasync(Fd) != 0) ThrowErrno("cannot write '" + Path + "'");
  Written = false;
}

}  // namespace voq::sim
