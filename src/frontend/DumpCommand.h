#pragma once
// The dump command: reads every page the player has into an image file,
// each once and then again to verify it, the listed songs first, song by
// song (rescue/FlashDump.h), so that the songs can be had from the image
// (--image) without the player, those it verified even when the player dies
// part-way. An existing image of the same player is completed: the pages it
// holds read once are verified, the others read. An image of another player, or a file that is
// no image, is never touched (an image that looks like another player's is
// taken with --force).

#include <string_view>

#include "frontend/Console.h"
#include "frontend/JsonReport.h"
#include "rescue/FlashDump.h"

namespace voq {

class TVoqLink;

// Returns the exit status: success only when the image holds every page of
// the player verified. A player that stops answering or goes away ends
// the dump at once with a std::runtime_error naming the page, the image
// keeping every page read good before; so does a failure to write the
// image (a full disk). SIGINT, SIGTERM and SIGHUP end it after the page
// under way, with one line on errors. Each line of a dump that stops says
// how many of the listed songs the image holds verified. Throws TImageError
// for a file that is no image of this player. With json, what the dump did
// goes there too, however it ends once the image is open.
int RunDumpCommand(TConsole& console, TConsole& errors, TVoqLink& link, std::string_view imagePath,
                   const TDumpOptions& options = {}, TJson* json = nullptr);

}  // namespace voq
