#pragma once
// The map command: the flash's 4096 blocks as a grid, one cell a block, 64
// cells a row and 8 rows a chip (one line for a chip place whose blocks are
// all absent), each row led by its first block's number; what the table
// makes of each block (the table, a song's slot, free, free but holding old
// data, absent) and, from an image, the blocks with pages not verified; a
// legend; the counts; then one line for each song that a page not verified
// touches, with its stretches in time. On the player it reads the song
// table only. An image that does not hold the table is shown all the same:
// what it holds, every page of the chips that answered still to be read.
// From an image it can write the image's page map as a mapfile of the rescue
// tools (RescueMapfile.h).

#include <optional>
#include <string>
#include <string_view>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"

namespace voq {

class TPageSource;
class TFlashImage;

// The map of the player. Returns the exit status: 0 when the map is shown.
int RunMapCommand(TConsole& console, TConsole& errors, TPageSource& player, TJson* json = nullptr);

// The map of an image; mapfile: where to write its mapfile, through a
// temporary file that takes its place, a file there included. Returns the
// exit status: 0 when the map is shown (and the mapfile written).
int RunMapCommand(TConsole& console, TConsole& errors, const TFlashImage& image,
                  const std::optional<std::string>& mapfile, TJson* json = nullptr);

// Writes the map of an image as the map command shows it (without colours
// and without the line of the load) into the file mapPath, and its mapfile
// (createdBy naming the program in its comment) into mapfilePath, each
// through a temporary file that takes its place. Returns the path of a file
// that could not be created; throws std::system_error when one cannot be
// written.
std::optional<std::string> WriteImageMaps(const TFlashImage& image, const std::string& mapPath,
                                          const std::string& mapfilePath, std::string_view createdBy);

}  // namespace voq
