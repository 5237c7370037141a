/*
 * Finds a name in a folder under which a song's copy can go without replacing anything, and puts
 * the copy there. PrepareFolder comes first; Find then tries a song's names in turn, asking LookAt
 * what each one holds, and CommitNew moves a finished copy to the name Find gave. The set Given
 * links these calls: it keeps a name used for one song of the run from being offered to another.
 */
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
  // An existing entry of any kind passes here, even a plain file; the stat below tells a folder
  // from the rest.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return "Could not create folder " + quoted + ": " + ErrorText(errno);
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return "Could not create folder " + quoted + ": " + ErrorText(errno);
  if (!S_ISDIR(status.st_mode)) return "Could not create folder " + quoted + ": a file of that name is in the way";
  // Making a file needs both write and search rights, tested for the effective user, as open
  // would.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "Could not write to folder " + quoted + ": " + ErrorText(errno);
  }
  return std::nullopt;
}

TPlace LookAt(const std::string& path, std::uint32_t size, std::optional<std::time_t> time) {
  struct stat status {};
  // lstat sees a link whose target is gone, so such a name counts as Taken and not as Free.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return TPlace::Free;
    throw std::system_error(errno, std::generic_category(), "cannot look at '" + path + "'");
  }
  // A symbolic link counts by the file it leads to.
  if (::stat(path.c_str(), &status) != 0) return TPlace::Taken;
  // Sizes are compared in 64 bits: a file 4 GiB longer than the song must not match.
  const bool song = S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == size &&
                    (!time || status.st_mtim.tv_sec == *time);
  return song ? TPlace::Song : TPlace::Taken;
}

std::string TSongFolder::PathOf(std::string_view name) const {
  std::string path = Folder;
  if (!path.ends_with('/')) path.push_back('/');
  return path.append(name);
}

std::optional<TSongFolder::TName> TSongFolder::Find(const TSongNames& names, const TSongLook& song, bool freeOnly,
                                                    int from) {
  for (int index = from; index < MostNames; ++index) {
    std::string name = names(index);
    if (Given.contains(name)) continue;
    const TPlace place = LookAt(PathOf(name), song.Size, song.Time);
    if (place == TPlace::Taken || (freeOnly && place != TPlace::Free)) continue;
    // A free name is not recorded yet; CommitNew does that once the file is really there.
    if (place == TPlace::Song) Given.insert(name);
    return TName{index, std::move(name), place};
  }
  return std::nullopt;
}

std::optional<TSongFolder::TName> TSongFolder::CommitNew(TLocalFile& file, const TSongNames& names,
                                                         const TSongLook& song, TName name) {
  // A file that took the name meanwhile stays: the copy takes the next name
  // that is free.
  while (!file.CommitNew(PathOf(name.Name))) {
    // Starting past the failed index makes the loop end: Find gives nothing from MostNames on.
    std::optional<TName> next = Find(names, song, true, name.Index + 1);
    if (!next) return std::nullopt;
    name = std::move(*next);
  }
  Given.insert(name.Name);
  return name;
}

}  // namespace voq
