#include "frontend/SongFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace voq {

namespace {

std::string ErrorText(int error) { return std::generic_category().message(error); }

}  // namespace

std::optional<std::string> PrepareFolder(const std::string& folder) {
  const std::string quoted = "'" + folder + "'";
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return "Could not create folder " + quoted + ": " + ErrorText(errno);
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return "Could not create folder " + quoted + ": " + ErrorText(errno);
  if (!S_ISDIR(status.st_mode)) return "Could not create folder " + quoted + ": a file of that name is in the way";
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "Could not write to folder " + quoted + ": " + ErrorText(errno);
  }
  return std::nullopt;
}

TPlace LookAt(const std::string& path, std::uint32_t size, std::optional<std::time_t> time) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return TPlace::Free;
    throw std::system_error(errno, std::generic_category(), "cannot look at '" + path + "'");
  }
  // A symbolic link counts by the file it leads to.
  if (::stat(path.c_str(), &status) != 0) return TPlace::Taken;
  const bool song = S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == size &&
                    (!time || status.st_mtim.tv_sec == *time);
  return song ? TPlace::Song : TPlace::Taken;
}

}  // namespace voq
