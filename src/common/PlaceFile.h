#pragma once
// Putting a file made under a temporary name in its place, as the program
// does with every file it makes: never over a file that is there.

#include <string>

namespace voq {

// Gives the file from the name to, in the same folder, unless a file of that
// name exists (then false): by a rename that refuses to replace, or, where
// the filesystem has no such rename, by a link, which never replaces either.
// Throws std::system_error when neither can be done, or std::runtime_error
// when the filesystem offers neither way.
bool PlaceWithoutReplacing(const std::string& from, const std::string& to);

// Puts the renames and links in the folder of path on disk; false when that
// cannot be done (a folder that cannot be opened or synced).
bool SyncFolderOf(const std::string& path);

}  // namespace voq
