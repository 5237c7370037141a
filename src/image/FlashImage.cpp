/*
 * Keeps a player's flash pages in one image file and orders the writes so that the page map
 * follows the pages. Open or Create yields the object; StorePage and MarkPage write bytes and
 * checksums into the file at once, but note a new state only in States and Changed. Flush syncs
 * the bytes first and then writes the noted states, so a caller has to flush before a stored page
 * counts for a later run. The object owns the descriptor, and with it the lock, until it is closed
 * or moved from.
 */
#include "image/FlashImage.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/PlaceFile.h"

namespace voq {

namespace {

// A flush writes the whole map once this share of its pages (one in so many)
// has changed.
constexpr std::size_t WholeMapShare = 16;

// Takes the reason from errno, so it has to come right after the failed call, before another one
// sets errno anew.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// One pwrite may take fewer bytes than it was given, so the rest goes out in further rounds: of
// 4096 bytes for offset 0, with 1000 written, 3096 remain for offset 1000.
void WriteAll(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t done = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (done < 0) {
      // A signal came before anything was transferred: the same bytes are tried again.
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
    // pread gives 0 only at the end of the file. What was read before that is already in the
    // caller's buffer, so on false its content is not to be used.
    if (done == 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(done));
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

// A descriptor closed when it goes, unless released.
class TFd {
 public:
  explicit TFd(int fd) noexcept : Fd(fd) {}
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const noexcept { return Fd; }
  // Leaves -1 behind, which the destructor skips: from here on the caller has to close the
  // descriptor.
  int Release() noexcept { return std::exchange(Fd, -1); }

 private:
  int Fd;
};

// The temporary file an image is built in, beside its destination; removed
// unless it took the destination's place.
class TTemporaryFile {
 public:
  explicit TTemporaryFile(const std::filesystem::path& destination) {
    // The folder has to be the destination's own, since rename() works only within one file
    // system. A bare file name has no parent path and means the current folder.
    const std::filesystem::path dir = destination.has_parent_path() ? destination.parent_path() : ".";
    constexpr std::size_t NameRoom = 200;  // leaves room for the additions within NAME_MAX
    // For "a.img" the pattern is ".a.img.XXXXXX"; mkostemp replaces the X's in place, so pattern
    // holds the real name afterwards. A name cut to 200 bytes grows to 208 at most.
    std::string pattern = (dir / ("." + destination.filename().string().substr(0, NameRoom) + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) ThrowErrno("cannot create a temporary file in '" + dir.string() + "'");
    Name = pattern;
    Fd = fd;
  }
  ~TTemporaryFile() {
    // An empty Name means that the file took its place and there is nothing to remove.
    if (!Name.empty()) ::unlink(Name.c_str());
    if (Fd >= 0) ::close(Fd);
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  int Descriptor() const noexcept { return Fd; }
  const std::string& Path() const noexcept { return Name; }

  // Gives the file the name destination (replacing a file there only when
  // replace) and keeps it open; false when a file of that name exists and
  // may not be replaced.
  bool TakePlace(const std::string& destination, bool replace) {
    if (replace) {
      // rename() swaps the name in one step: whoever opens destination meanwhile gets the old file
      // or the new one, no mixture.
      if (::rename(Name.c_str(), destination.c_str()) != 0) ThrowErrno("cannot write '" + destination + "'");
    } else if (!PlaceWithoutReplacing(Name, destination)) {
      return false;
    }
    // The temporary name is gone, so the destructor must not unlink it.
    Name.clear();
    return true;
  }

  int ReleaseDescriptor() noexcept { return std::exchange(Fd, -1); }

 private:
  std::string Name;
  int Fd = -1;
};

// New files get the mode that open() would give them.
mode_t CreationMode() noexcept {
  // umask() tells the mask only by setting another, so it is set to 0 and put back at once. With a
  // mask of 022 the result is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}


// Does not wait: a lock held elsewhere is an error at once. The lock belongs to the open file and
// not to its name, so it survives a rename and ends when the last descriptor of that opening is
// closed.
void Lock(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) throw TImageError("'" + path + "' is in use by another run");
  ThrowErrno("cannot lock '" + path + "'");
}

}  // namespace

// Takes over fd. States must have ImagePageCount entries, and Checksums either as many or none,
// because other methods index them by page after checking only the range or the state.
TFlashImage::TFlashImage(int fd, std::string path, std::uint32_t version, TPlayerIdentity identity,
                         std::vector<TPageState> states, std::vector<std::uint32_t> checksums) noexcept
    : Fd(fd),
      Name(std::move(path)),
      FileVersion(version),
      Player(identity),
      States(std::move(states)),
      Checksums(std::move(checksums)) {}

// The changes not yet flushed and a remembered sync failure move along, so the new object can
// finish what the old one began. The old one is left with -1 and closes nothing.
TFlashImage::TFlashImage(TFlashImage&& other) noexcept
    : Fd(std::exchange(other.Fd, -1)),
      Name(std::move(other.Name)),
      FileVersion(other.FileVersion),
      Player(other.Player),
      States(std::move(other.States)),
      Checksums(std::move(other.Checksums)),
      Changed(std::move(other.Changed)),
      Unsynced(other.Unsynced),
      HeaderChanged(other.HeaderChanged),
      SyncFailure(other.SyncFailure) {}

TFlashImage& TFlashImage::operator=(TFlashImage&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, or its descriptor and lock would leak. Its unflushed
    // states are dropped.
    Close();
    Fd = std::exchange(other.Fd, -1);
    Name = std::move(other.Name);
    FileVersion = other.FileVersion;
    Player = other.Player;
    States = std::move(other.States);
    Checksums = std::move(other.Checksums);
    Changed = std::move(other.Changed);
    Unsynced = other.Unsynced;
    HeaderChanged = other.HeaderChanged;
    SyncFailure = other.SyncFailure;
  }
  return *this;
}

// Does not flush: states changed since the last Flush do not reach the file's map.
TFlashImage::~TFlashImage() { Close(); }

void TFlashImage::Close() noexcept {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

TFlashImage TFlashImage::Open(const std::string& path, TAccess access) {
  const int flags = (access == TAccess::Store ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  TFd fd(::open(path.c_str(), flags));
  // A folder opened to store is refused by the kernel; to read, below.
  if (fd.Get() < 0 && errno == EISDIR) throw TNoImageError("'" + path + "' is no player image");
  if (fd.Get() < 0) ThrowErrno("cannot open the image '" + path + "'");
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) ThrowErrno("cannot read '" + path + "'");
  std::array<std::uint8_t, ImageHeaderSize> header{};
  std::span<std::uint8_t> got(header);
  if (S_ISREG(status.st_mode)) {
    // A file shorter than a header leaves got shorter too, and JudgeImageHeader refuses it by its
    // length.
    const ssize_t read = ::pread(fd.Get(), header.data(), header.size(), 0);
    got = got.first(read > 0 ? static_cast<std::size_t>(read) : 0);
  } else {
    // Anything but a regular file is judged as an empty header, hence as no image, without being
    // read.
    got = {};
  }
  switch (JudgeImageHeader(got)) {
    case THeaderVerdict::NoImage: throw TNoImageError("'" + path + "' is no player image");
    case THeaderVerdict::OtherFormat:
      throw TImageError("'" + path + "' is a player image of another format (made by another version)");
    case THeaderVerdict::Image: break;
  }
  const std::uint32_t version = ImageHeaderVersion(header);
  const bool withChecksums = version == ImageFormatVersion;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // A version 2 image whose making into version 3 was cut short has the
  // checksums' room already.
  if (size != ImageFileSize && (withChecksums || size != ImageFileSizeWithoutChecksums)) {
    throw TImageError("'" + path + "' is a damaged player image: it is " + std::to_string(status.st_size) +
                      " bytes long, not " +
                      std::to_string(withChecksums ? ImageFileSize : ImageFileSizeWithoutChecksums));
  }
  // Locked before the map and the checksums are read, so that no other storing run that locks the
  // image changes them between this reading and the first write.
  if (access == TAccess::Store) Lock(fd.Get(), path);
  std::vector<std::uint8_t> map(ImagePageCount);
  if (!ReadAll(fd.Get(), map, ImageMapOffset, path)) throw TImageError("'" + path + "' was cut short while it was read");
  std::vector<TPageState> states(ImagePageCount);
  for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
    std::optional<TPageState> state = PageStateOf(map[linear]);
    if (!state) {
      // The linear number is taken apart for the message: 32770 is page 2 of chip 1.
      throw TImageError("'" + path + "' is a damaged player image: its page map holds " + std::to_string(map[linear]) +
                        " for page " + std::to_string(linear % ImagePagesPerChip) + " of chip " +
                        std::to_string(linear / ImagePagesPerChip));
    }
    // Version 2 called a page read once good: nothing there was verified.
    if (!withChecksums && *state == TPageState::Verified) state = TPageState::ReadOnce;
    states[linear] = *state;
  }
  std::vector<std::uint32_t> checksums;
  if (withChecksums) {
    std::vector<std::uint8_t> stored(ImageChecksumAreaSize);
    if (!ReadAll(fd.Get(), stored, ImageChecksumsOffset, path)) {
      throw TImageError("'" + path + "' was cut short while it was read");
    }
    checksums.resize(ImagePageCount);
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      // Page 3 has its checksum in bytes 12 to 15 of the area.
      checksums[linear] = GetLittle(std::span(stored).subspan(std::size_t{linear} * ImageChecksumBytes), ImageChecksumBytes);
    }
  }
  // From here the image owns the descriptor, so it is closed even when Upgrade throws.
  TFlashImage image(fd.Release(), path, version, DecodeImageHeader(header), std::move(states), std::move(checksums));
  if (access == TAccess::Store && !withChecksums) image.Upgrade();
  return image;
}

// The checksums are computed from the bytes the file holds now. They reveal damage from this
// moment on, not what happened to a page before.
void TFlashImage::Upgrade() {
  // The checksums first, then the map without value 1, then the header: a
  // run stopped before the header leaves a version 2 image (of the size of
  // version 3, or with values 5 in its map) that is read, and upgraded,
  // alike.
  if (::ftruncate(Fd, static_cast<off_t>(ImageFileSize)) != 0) ThrowErrno("cannot write '" + Name + "'");
  Checksums.assign(ImagePageCount, 0);
  std::vector<std::uint8_t> stored(ImageChecksumAreaSize, 0);
  std::array<std::uint8_t, ImagePageBytes> page;
  for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
    // A page without bytes keeps the checksum 0, which nobody compares: ReadPage checks only
    // states that hold bytes.
    if (!HoldsBytes(States[linear])) continue;
    if (!ReadAll(Fd, page, PageOffset(linear), Name)) throw TImageError("'" + Name + "' was cut short while it was read");
    // The file holds complements, while the checksum covers the bytes as the player sent them, so
    // they are turned back first.
    Complement(page);
    Checksums[linear] = PageChecksum(page);
    PutLittle(std::span(stored).subspan(std::size_t{linear} * ImageChecksumBytes), Checksums[linear], ImageChecksumBytes);
  }
  WriteAll(Fd, stored, ImageChecksumsOffset, Name);
  // Each sync is a barrier: without it the kernel could put a later step on disk before an earlier
  // one, such as a version 3 header before its checksums.
  if (::fdatasync(Fd) != 0) ThrowErrno("cannot write '" + Name + "'");
  std::vector<std::uint8_t> map(ImagePageCount);
  // Open has already turned the value 1 into ReadOnce in States, so writing them out is all the
  // conversion the map needs.
  std::ranges::transform(States, map.begin(), PageStateByte);
  WriteAll(Fd, map, ImageMapOffset, Name);
  if (::fdatasync(Fd) != 0) ThrowErrno("cannot write '" + Name + "'");
  FileVersion = ImageFormatVersion;
  WriteAll(Fd, EncodeImageHeader(Player), 0, Name);
  if (::fdatasync(Fd) != 0) ThrowErrno("cannot write '" + Name + "'");
}

// While the image is being built, the temporary file and the image hold the same descriptor, and
// only one of them may close it. On success the temporary file lets go of it, on failure the image
// does.
TFlashImage TFlashImage::Create(const std::string& path, const TPlayerIdentity& identity,
                                const std::function<void(TFlashImage&)>& fill, bool replace) {
  TTemporaryFile file(path);
  const int fd = file.Descriptor();
  WriteAll(fd, EncodeImageHeader(identity), 0, file.Path());
  // The map is written out whole, so that recording a state later never
  // needs room the disk may not have; the page area and the checksums stay
  // holes.
  WriteAll(fd, std::vector<std::uint8_t>(ImagePageCount, PageStateByte(TPageState::NotRead)), ImageMapOffset,
           file.Path());
  if (::ftruncate(fd, static_cast<off_t>(ImageFileSize)) != 0) ThrowErrno("cannot write '" + file.Path() + "'");
  // Locked while it still has its temporary name, so the image is already held by this run when it
  // appears at path.
  Lock(fd, file.Path());
  TFlashImage image(fd, file.Path(), ImageFormatVersion, identity,
                    std::vector<TPageState>(ImagePageCount, TPageState::NotRead),
                    std::vector<std::uint32_t>(ImagePageCount, 0));
  try {
    if (fill) fill(image);
    // The states fill recorded have to be in the file before the fsync below, which puts pages,
    // map and header on disk ahead of the new name.
    image.Flush();
    // mkostemp makes a file only its owner may read and write, so the usual mode is set here.
    if (::fchmod(fd, CreationMode()) != 0 || ::fsync(fd) != 0) ThrowErrno("cannot write '" + file.Path() + "'");
    if (!file.TakePlace(path, replace)) {
      throw TImageError("'" + path + "' appeared while the image was made: it is left as it is");
    }
  } catch (...) {
    // Without this both destructors would close the same descriptor number.
    image.Fd = -1;  // the temporary file's to close
    throw;
  }
  file.ReleaseDescriptor();
  image.Name = path;
  // The new name is an entry of the folder, so it outlasts a power cut only once the folder is
  // synced too.
  if (!SyncFolderOf(path)) ThrowErrno("cannot sync the folder of '" + path + "'");
  return image;
}

void TFlashImage::SetIdentity(const TPlayerIdentity& identity) {
  // An unchanged identity causes no header write on the next Flush.
  if (identity == Player) return;
  Player = identity;
  HeaderChanged = true;
}

std::uint32_t TFlashImage::Count(TPageState state) const noexcept {
  return static_cast<std::uint32_t>(std::ranges::count(States, state));
}

bool TFlashImage::ReadPage(std::uint32_t linear, std::span<std::uint8_t, ImagePageBytes> bytes) const {
  if (linear >= ImagePageCount) throw std::out_of_range("page " + std::to_string(linear) + " lies outside the image");
  if (!ReadAll(Fd, bytes, PageOffset(linear), Name)) throw TImageError("'" + Name + "' was cut short while it was read");
  Complement(bytes);
  // Bytes are filled in whatever the result. A version 2 image opened to read has no checksums, so
  // its pages pass unchecked, as do pages whose state claims no bytes.
  return Checksums.empty() || !HoldsBytes(States[linear]) || PageChecksum(bytes) == Checksums[linear];
}

// Guards the ways a caller can change a page. Distrust and DropDamagedPages set States directly,
// since moving a page out of Verified is their purpose.
void TFlashImage::CheckNotVerified(std::uint32_t linear) const {
  if (States.at(linear) == TPageState::Verified) {
    throw std::logic_error("page " + std::to_string(linear) + " of the image is verified: it is never changed");
  }
}

void TFlashImage::Change(std::uint32_t linear, TPageState state) {
  // Tested before the guard, so marking a verified page as verified again does nothing instead of
  // throwing.
  if (States.at(linear) == state) return;
  CheckNotVerified(linear);
  States[linear] = state;
  // A page may be noted several times between two flushes; Flush sorts the list and drops the
  // duplicates.
  Changed.push_back(linear);
}

void TFlashImage::WriteChecksum(std::uint32_t linear, std::uint32_t checksum) {
  if (Checksums.empty()) throw std::logic_error("'" + Name + "' is open to read: it takes no page");
  // The file holds this value already. Unsynced is left alone here, so a caller that wrote page
  // bytes has to set it itself.
  if (Checksums[linear] == checksum) return;
  Checksums[linear] = checksum;
  std::array<std::uint8_t, ImageChecksumBytes> stored;
  PutLittle(stored, checksum, ImageChecksumBytes);
  // Written at once, four bytes at the page's place: page 3 at 0x8441000 + 12. Only the map waits
  // for Flush.
  WriteAll(Fd, stored, ImageChecksumsOffset + std::uint64_t{linear} * ImageChecksumBytes, Name);
  Unsynced = true;
}

void TFlashImage::StorePage(std::uint32_t linear, std::span<const std::uint8_t, ImagePageBytes> bytes,
                            TPageState state) {
  if (linear >= ImagePageCount) throw std::out_of_range("page " + std::to_string(linear) + " lies outside the image");
  if (!HoldsBytes(state)) throw std::invalid_argument("a page stored with its bytes is held so");
  // Checked before the first write, since the check in Change would come after the bytes had been
  // overwritten.
  CheckNotVerified(linear);
  // An erased page is stored as zeros: a hole, where the file system can
  // make one, so that an image takes little more room than its data.
  const bool erased = Erased(bytes);
  // Where the hole cannot be made, the page is written like any other: the complement of 0xFF is
  // 0, so the file reads the same either way.
  if (!erased || ::fallocate(Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(PageOffset(linear)),
                             static_cast<off_t>(ImagePageBytes)) != 0) {
    // The caller's bytes are const, so the complement is made in a copy.
    std::array<std::uint8_t, ImagePageBytes> stored;
    std::ranges::copy(bytes, stored.begin());
    Complement(stored);
    WriteAll(Fd, stored, PageOffset(linear), Name);
  }
  // Set here because WriteChecksum returns early when the checksum is unchanged, and Flush would
  // then skip the sync of these bytes.
  Unsynced = true;
  WriteChecksum(linear, PageChecksum(bytes));
  // Last, so that a write that throws above leaves the state as it was.
  Change(linear, state);
}

// A new state that holds bytes vouches for what is in the file now, so the checksum is taken from
// there. When a page goes from ReadOnce to Verified with intact bytes the checksum is the same and
// nothing is written for it.
void TFlashImage::MarkPage(std::uint32_t linear, TPageState state) {
  if (HoldsBytes(state) && States.at(linear) != state) {
    CheckNotVerified(linear);
    std::array<std::uint8_t, ImagePageBytes> bytes;
    if (!ReadAll(Fd, bytes, PageOffset(linear), Name)) throw TImageError("'" + Name + "' was cut short while it was read");
    Complement(bytes);
    WriteChecksum(linear, PageChecksum(bytes));
  }
  Change(linear, state);
}

void TFlashImage::Distrust(std::uint32_t linear) {
  if (States.at(linear) != TPageState::Verified) return;
  // Set directly, as Change refuses a verified page. Bytes and checksum stay valid, so the page
  // can still be read, and StorePage accepts a new version of it.
  States[linear] = TPageState::ReadOnce;
  Changed.push_back(linear);
}

std::vector<std::uint32_t> TFlashImage::DropDamagedPages() {
  std::vector<std::uint32_t> damaged;
  std::array<std::uint8_t, ImagePageBytes> bytes;
  for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
    // ReadPage runs only for pages that hold bytes and gives false on a mismatch. In an image
    // without checksums nothing is found.
    if (!HoldsBytes(States[linear]) || ReadPage(linear, bytes)) continue;
    damaged.push_back(linear);
    // Verified pages are dropped as well, which is why Change is not used.
    States[linear] = TPageState::NotRead;
    Changed.push_back(linear);
  }
  return damaged;
}

// Order matters: sync the page bytes, write the map, then the header. The map itself is not synced
// here, so after a power cut it may still show older states, which claim no more than was on disk.
void TFlashImage::Flush() {
  if (SyncFailure == 0 && Unsynced && ::fdatasync(Fd) != 0) SyncFailure = errno;
  if (SyncFailure != 0) throw std::system_error(SyncFailure, std::generic_category(), "cannot write '" + Name + "'");
  Unsynced = false;
  std::vector<std::uint8_t> run;
  // With 262144 pages the limit is 16384 entries, duplicates included. An empty list falls below
  // it and writes nothing.
  if (Changed.size() >= States.size() / WholeMapShare) {
    // Most of the map, as when a plan marks the pages a player lacks: the
    // whole map in one write, cheaper than sorting what changed.
    run.resize(States.size());
    std::ranges::transform(States, run.begin(), PageStateByte);
    WriteAll(Fd, run, ImageMapOffset, Name);
    // Leaves the steps below nothing to do but the header.
    Changed.clear();
  }
  std::ranges::sort(Changed);
  Changed.erase(std::unique(Changed.begin(), Changed.end()), Changed.end());
  // Runs of neighbouring pages in one write each.
  for (std::size_t at = 0; at < Changed.size();) {
    // For changed pages 5, 6, 7 and 20 the first round writes three bytes at 0x1005 and the second
    // one byte at 0x1014.
    std::size_t end = at + 1;
    while (end < Changed.size() && Changed[end] <= Changed[end - 1] + 1) ++end;
    const std::uint32_t first = Changed[at];
    run.assign(Changed[end - 1] - first + 1, 0);
    for (std::uint32_t linear = first; linear <= Changed[end - 1]; ++linear) {
      run[linear - first] = PageStateByte(States[linear]);
    }
    WriteAll(Fd, run, ImageMapOffset + first, Name);
    at = end;
  }
  // Reached only when the writes got through. A write that throws keeps the list, and the next
  // Flush repeats it.
  Changed.clear();
  if (HeaderChanged) {
    // The file's own version is passed on, so a new identity does not change the format the header
    // states.
    WriteAll(Fd, EncodeImageHeader(Player, FileVersion), 0, Name);
    HeaderChanged = false;
  }
}

void TFlashImage::FlushToDisk() {
  Flush();
  // Flush leaves map and header in the kernel's cache; this second sync puts them on disk, after
  // the pages they speak of.
  if (::fdatasync(Fd) != 0) ThrowErrno("cannot write '" + Name + "'");
}

bool StartsAsPlayerImage(const std::string& path) {
  const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<std::uint8_t, ImageMagic.size()> start{};
  // A file shorter than the magic makes ReadAll give false, so the comparison sees only a filled
  // buffer.
  return fd.Get() >= 0 && ReadAll(fd.Get(), start, 0, path) && std::ranges::equal(ImageMagic, start);
}

}  // namespace voq
