#include "frontend/LocalFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/PlaceFile.h"

namespace voq {

namespace {

// Interruptions, and a standard output whose reader went away (a pipe).
constexpr std::array<int, 4> RemovalSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The temporary file the handler removes: a fixed buffer, as a handler may
// not allocate, and a flag that tells whether it holds a path.
std::array<char, PATH_MAX> PendingPath{};
volatile std::sig_atomic_t PendingArmed = 0;
bool PendingInUse = false;

extern "C" void RemovePendingAndRaise(int signal) {
  // Only async-signal-safe calls here.
  if (PendingArmed != 0) ::unlink(PendingPath.data());
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered, with its default action, when the handler returns
}

// Holds those signals back for its lifetime; one that comes
// meanwhile is delivered when it ends.
class THeldSignals {
 public:
  THeldSignals() noexcept {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : RemovalSignals) sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, &Saved);
  }
  ~THeldSignals() { ::sigprocmask(SIG_SETMASK, &Saved, nullptr); }
  THeldSignals(const THeldSignals&) = delete;
  THeldSignals& operator=(const THeldSignals&) = delete;

 private:
  sigset_t Saved{};
};

// The folder part of path ("." when it has none) and the name part.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Follows symbolic links from name to the file they lead to, which need not
// exist yet. Nothing for a loop of links.
std::optional<std::string> FollowLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::array<char, PATH_MAX> text{};
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) return std::nullopt;
    const std::string link(text.data(), static_cast<std::size_t>(length));
    path = link.front() == '/' || path.find('/') == std::string::npos ? link : SplitPath(path).first + "/" + link;
  }
  return std::nullopt;
}

// A name for a temporary file beside target that no file has yet (probably):
// ".<name>.<random>.part" in the target's folder.
std::string TemporaryName(const std::string& target) {
  static std::mt19937_64 generator{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
  const auto [folder, name] = SplitPath(target);
  constexpr std::size_t NameRoom = 200;  // leaves room for the additions within NAME_MAX
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
  return folder + "/." + name.substr(0, NameRoom) + "." + suffix + ".part";
}

// A file with no name in the folder for temporary files ($TMPDIR, else
// /tmp), which vanishes when it is closed, however the run ends; -1 (errno
// set) when none can be made.
int OpenStagingFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] != '/') folder = "/tmp";
  return ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

[[noreturn]] void FailStep(const char* step, const std::string& name) {
  throw std::system_error(errno, std::generic_category(), std::string(step) + " '" + name + "' failed");
}

}  // namespace

// ---------------------------------------------------------------------------

TRemovalOnSignal::TRemovalOnSignal(TRemovalOnSignal&& other) noexcept
    : Armed(std::exchange(other.Armed, false)), Saved(other.Saved) {}

TRemovalOnSignal& TRemovalOnSignal::operator=(TRemovalOnSignal&& other) noexcept {
  if (this != &other) {
    Disarm();
    Armed = std::exchange(other.Armed, false);
    Saved = other.Saved;
  }
  return *this;
}

bool TRemovalOnSignal::Arm(const std::string& path) {
  if (PendingInUse) throw std::logic_error("a temporary file is already kept for removal on a signal");
  if (path.size() >= PendingPath.size()) return false;
  std::memcpy(PendingPath.data(), path.c_str(), path.size() + 1);
  PendingArmed = 1;
  PendingInUse = true;
  Armed = true;
  for (std::size_t i = 0; i < SignalCount; ++i) {
    struct sigaction action {};
    ::sigaction(RemovalSignals[i], nullptr, &Saved[i]);
    if (Saved[i].sa_handler == SIG_IGN) continue;  // nohup and background jobs keep ignoring it
    action.sa_handler = RemovePendingAndRaise;
    sigemptyset(&action.sa_mask);
    ::sigaction(RemovalSignals[i], &action, nullptr);
  }
  return true;
}

void TRemovalOnSignal::Disarm() noexcept {
  if (!std::exchange(Armed, false)) return;
  const THeldSignals held;
  PendingArmed = 0;
  PendingInUse = false;
  for (std::size_t i = 0; i < SignalCount; ++i) ::sigaction(RemovalSignals[i], &Saved[i], nullptr);
}

// ---------------------------------------------------------------------------

std::optional<TLocalFile> TLocalFile::Create(const std::string& name) {
  const std::optional<std::string> target = FollowLinks(name);
  if (!target || target->empty()) return std::nullopt;

  struct stat status {};
  const bool existed = ::stat(target->c_str(), &status) == 0;
  if (!existed && errno != ENOENT) return std::nullopt;  // a path through a file, say
  const auto openDirect = [&]() -> std::optional<TLocalFile> {
    const int descriptor = ::open(target->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) return std::nullopt;
    TLocalFile file(descriptor, name);
    file.Target = *target;
    file.Existed = existed;
    file.InPlace = true;
    return file;
  };
  if (existed && !S_ISREG(status.st_mode)) return openDirect();  // a device, a FIFO; a directory fails
  // A target in a folder that takes no new file is overwritten in place,
  // but only once the copy is complete: until then the song gathers in a
  // staging file of its own.
  const auto openStaged = [&]() -> std::optional<TLocalFile> {
    const int targetDescriptor = ::open(target->c_str(), O_WRONLY | O_CLOEXEC);
    if (targetDescriptor < 0) return std::nullopt;
    const int staging = OpenStagingFile();
    if (staging < 0) {
      ::close(targetDescriptor);
      return std::nullopt;
    }
    TLocalFile file(staging, name);
    file.Target = *target;
    file.TargetDescriptor = targetDescriptor;
    file.Existed = true;
    return file;
  };
  // A target that may not be written is not replaced either.
  if (existed && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return std::nullopt;
  const std::string last = SplitPath(*target).second;
  if (last.empty() || last == "." || last == "..") return std::nullopt;

  TLocalFile file(-1, name);
  file.Target = *target;
  file.Existed = existed;
  if (!file.OpenTemporary()) return existed ? openStaged() : std::nullopt;
  if (existed) {
    // The replacement keeps the owner where the system lets it (it does for
    // root, and for a group the user belongs to), then the permission bits.
    if (::fchown(file.Descriptor, status.st_uid, status.st_gid) != 0) {
      [[maybe_unused]] const int groupKept = ::fchown(file.Descriptor, static_cast<uid_t>(-1), status.st_gid);
    }
    if (::fchmod(file.Descriptor, status.st_mode & 07777) != 0) return std::nullopt;
  }
  return file;
}

TLocalFile TLocalFile::CreateNew(const std::string& path) {
  TLocalFile file(-1, path);
  file.Target = path;
  if (!file.OpenTemporary()) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create a file in the folder of '" + path + "'");
  }
  return file;
}

bool TLocalFile::OpenTemporary() {
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::string temporary = TemporaryName(Target);
    const THeldSignals held;
    if (!Removal.Arm(temporary)) {
      error = ENAMETOOLONG;
      break;
    }
    // A new file gets 0666 less the umask from the system, as the target would.
    Descriptor = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Descriptor >= 0) {
      Temporary = temporary;
      return true;
    }
    error = errno;
    Removal.Disarm();
  }
  errno = error;
  return false;
}

TLocalFile::TLocalFile(TLocalFile&& other) noexcept
    : Descriptor(std::exchange(other.Descriptor, -1)),
      TargetDescriptor(std::exchange(other.TargetDescriptor, -1)),
      Name(std::move(other.Name)),
      Target(std::move(other.Target)),
      Temporary(std::exchange(other.Temporary, {})),
      Existed(other.Existed),
      InPlace(other.InPlace),
      BytesWritten(other.BytesWritten),
      ModificationTime(other.ModificationTime),
      Removal(std::move(other.Removal)) {}

TLocalFile& TLocalFile::operator=(TLocalFile&& other) noexcept {
  if (this != &other) {
    if (Descriptor >= 0) ::close(Descriptor);
    if (TargetDescriptor >= 0) ::close(TargetDescriptor);
    RemoveTemporary();
    Descriptor = std::exchange(other.Descriptor, -1);
    TargetDescriptor = std::exchange(other.TargetDescriptor, -1);
    Name = std::move(other.Name);
    Target = std::move(other.Target);
    Temporary = std::exchange(other.Temporary, {});
    Existed = other.Existed;
    InPlace = other.InPlace;
    BytesWritten = other.BytesWritten;
    ModificationTime = other.ModificationTime;
    Removal = std::move(other.Removal);
  }
  return *this;
}

TLocalFile::~TLocalFile() {
  if (Descriptor >= 0) ::close(Descriptor);
  if (TargetDescriptor >= 0) ::close(TargetDescriptor);
  RemoveTemporary();
}

void TLocalFile::RemoveTemporary() noexcept {
  if (Temporary.empty()) return;
  {
    const THeldSignals held;
    ::unlink(Temporary.c_str());
    Removal.Disarm();
  }
  Temporary.clear();
}

void TLocalFile::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(Descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      throw std::system_error(written < 0 ? errno : EIO, std::generic_category(),
                              "writing to '" + Name + "' failed");
    }
    BytesWritten += written;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void TLocalFile::SaveTemporary() {
  if (Descriptor < 0) return;
  if (!Temporary.empty()) {
    if (ModificationTime) {
      const std::array<timespec, 2> times = {{{0, UTIME_OMIT}, {*ModificationTime, 0}}};
      if (::futimens(Descriptor, times.data()) != 0) FailStep("setting the time of", Name);
    }
    if (::fsync(Descriptor) != 0) FailStep("saving", Name);
  }
  const int descriptor = std::exchange(Descriptor, -1);
  if (::close(descriptor) != 0 && errno != EINTR) FailStep("closing", Name);
}

void TLocalFile::OverwriteTarget() {
  // Signals wait: a copy interrupted now would leave the target half written.
  const THeldSignals held;
  const auto size = static_cast<off_t>(BytesWritten);
  // Room first, so that a full disk leaves the target as it was.
  if (size > 0 && ::fallocate(TargetDescriptor, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS)
    FailStep("making room for the copy in", Name);
  InPlace = true;
  for (off_t offset = 0; offset < size;) {
    const ssize_t sent = ::sendfile(TargetDescriptor, Descriptor, &offset, static_cast<std::size_t>(size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      if (sent == 0) errno = EIO;
      FailStep("writing to", Name);
    }
  }
  if (::ftruncate(TargetDescriptor, size) != 0) FailStep("writing to", Name);
  if (::fsync(TargetDescriptor) != 0) FailStep("saving", Name);
  ::close(std::exchange(Descriptor, -1));
  if (::close(std::exchange(TargetDescriptor, -1)) != 0 && errno != EINTR) FailStep("closing", Name);
}

void TLocalFile::Commit() {
  if (TargetDescriptor >= 0) {
    OverwriteTarget();
    return;
  }
  SaveTemporary();
  if (Temporary.empty()) return;
  {
    const THeldSignals held;
    if (::rename(Temporary.c_str(), Target.c_str()) != 0) FailStep("replacing", Name);
    Temporary.clear();
    Removal.Disarm();
  }
  SyncFolderOf(Target);  // a folder that cannot be synced changes nothing
}

bool TLocalFile::CommitNew(const std::string& path) {
  if (Temporary.empty()) throw std::logic_error("CommitNew: the copy has no temporary file");
  SaveTemporary();
  {
    const THeldSignals held;
    if (!PlaceWithoutReplacing(Temporary, path)) return false;
    Temporary.clear();
    Removal.Disarm();
  }
  SyncFolderOf(path);
  return true;
}

}  // namespace voq
