#pragma once
// The folder songs are copied into (backup, recover): made ready for new
// files, what a name in it holds for a song, the names a run gives its songs
// and the commit of a new file under a free one. No file in it is ever
// replaced.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "frontend/LocalFile.h"

namespace voq {

// Creates the folder when it does not exist (its parent must) and makes sure
// a file can be made in it; the line that says why not otherwise.
std::optional<std::string> PrepareFolder(const std::string& folder);

// What a name in the folder holds for a song.
enum class TPlace {
  Free,    // nothing: the song may go there
  Song,    // a file with the song's size (and time, when it has one): the song, copied before
  Taken,   // something else, which stays as it is
};

// What path holds for a song of size bytes and, when given, that
// modification time. Throws std::system_error when it cannot be looked at.
TPlace LookAt(const std::string& path, std::uint32_t size, std::optional<std::time_t> time);

// What tells a file that holds a song: the song's size and, when it has
// one, the modification time its copy is given.
struct TSongLook {
  std::uint32_t Size = 0;
  std::optional<std::time_t> Time;
};

// The names one song may take in the folder, in the order it tries them:
// index 0 is its own. Each index gives another name.
using TSongNames = std::function<std::string(int index)>;

// One run's songs in one folder. A name is the run's once it holds a file of
// one of the run's songs (found there, or committed by the run): no other
// song of the run takes it, nor finds its copy under it.
class TSongFolder {
 public:
  // The names a song tries, its own first, before it counts as failed.
  static constexpr int MostNames = 100;

  // folder as the user gave it; PrepareFolder has made it ready.
  explicit TSongFolder(std::string_view folder) : Folder(folder) {}

  // The path of name in the folder, the folder as the user gave it.
  std::string PathOf(std::string_view name) const;

  // A name of the song's, which of its names it is and what it holds.
  struct TName {
    int Index = 0;
    std::string Name;
    TPlace Place = TPlace::Free;
  };

  // The first of names, from index from up to MostNames, that is not the
  // run's and is free or, unless freeOnly, holds the song: such a name is
  // then the run's. Nothing when none is left. Throws std::system_error when
  // a name cannot be looked at.
  std::optional<TName> Find(const TSongNames& names, const TSongLook& song, bool freeOnly, int from = 0);

  // Puts a copy made by TLocalFile::CreateNew(PathOf(name.Name)) in place
  // under name (a free one Find gave) without ever replacing a file: when
  // another file took that name meanwhile, under the next of names that is
  // free. Returns the name the file took, now the run's; nothing when every
  // name after it is taken too (the copy then stays out of the folder, and
  // goes with file). Throws std::system_error as TLocalFile::CommitNew does.
  std::optional<TName> CommitNew(TLocalFile& file, const TSongNames& names, const TSongLook& song, TName name);

 private:
  std::string Folder;
  std::set<std::string, std::less<>> Given;  // the run's names
};

}  // namespace voq
