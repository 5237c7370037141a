#pragma once
// The folder songs are copied into (backup, recover): made ready for new
// files, and what a name in it holds for a song. No file in it is ever
// replaced.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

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

}  // namespace voq
