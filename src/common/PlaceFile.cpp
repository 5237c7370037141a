/*
 * Gives a finished file its final name without overwriting one already there, and flushes a
 * folder's entries to disk. The first is a rename that refuses to replace, with a hard link as
 * second choice; the flush is a call of its own, which placing a file does not make.
 */
#include "common/PlaceFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace voq {

namespace {

[[noreturn]] void FailPlacing(const std::string& to) {
  throw std::system_error(errno, std::generic_category(), "putting in place '" + to + "' failed");
}

// "a/b.mp3" gives "a", "b.mp3" gives "." and "/b.mp3" gives "/", which plain cutting at the slash
// would leave empty.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool PlaceWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // These three errors lead on to the link; others, such as a missing source, end here.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) FailPlacing(to);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP) FailPlacing(to);
    throw std::runtime_error("'" + to + "' cannot be put in place without risk of replacing a file: " +
                             "its filesystem can neither rename without replacing nor link");
  }
  ::unlink(from.c_str());
  return true;
}

bool SyncFolderOf(const std::string& path) {
  const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool synced = ::fsync(folder) == 0;
  ::close(folder);
  return synced;
}

}  // namespace voq
