#pragma once
// Which pages an image of a player must hold, decided from its identity and
// its block 0 alone, decoded as every command decodes the filesystem
// information; and the pages each listed song's bytes lie on, which the dump
// reads first. The dump plans and counts with it, map and its mapfile show
// it, and voqsim serves an image only when it holds every page of it.

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/FlashImage.h"
#include "player/FilesystemLayout.h"

namespace voq {

class TVoqFilesystem;

// The blocks the block table says the player has, on the chips the identity
// shows fitted; none when the table makes no sense (a link that is no block
// number, a chain start or link that names an absent block, no block present
// at all, a block present on a chip place with no chip), and why in reason.
// Block 4096, on no chip, is never among them.
std::optional<std::bitset<BlockCount + 1>> BlocksToDump(const TFilesystemInfo& info, const TPlayerIdentity& identity,
                                                        std::string& reason);

// The linear pages (LinearPage) a song of size bytes lies on, in the order
// of its bytes, over its blocks in chain order: as many pages as its size
// needs, or fewer when the blocks end first. A block that lies on no chip
// (4096) ends them.
std::vector<std::uint32_t> SongPages(std::span<const std::int32_t> blocks, std::int64_t size);

// A listed song and the pages its bytes lie on.
struct TSongPages {
  std::int32_t Slot = 0;
  std::vector<std::uint32_t> Pages;  // SongPages of its chain
  // Its chain holds together as far as its size needs: when the image holds
  // every page of it verified, the song can be had whole.
  bool Whole = false;
};

struct TImagePlan {
  std::vector<bool> Pages;  // by linear page: true for a page the image must hold
  std::uint32_t Count = 0;  // how many
  // Every page of the fitted chips is needed: block 0 is not all held, or
  // its table makes no sense (why in Reason; empty when it could not be read).
  bool WholeFlash = false;
  std::string Reason;
  // The songs the table lists, by slot; none when block 0 is not held.
  std::vector<TSongPages> Songs;
};

// Block 0, and every page of every block the table does not mark absent on
// a fitted chip place; every page of the fitted chips when there is no table
// (table null: block 0 is not held whole) or it makes no sense.
TImagePlan PlanImage(const TPlayerIdentity& identity, const TVoqFilesystem* table);

// The plan of the image, from its identity and its block 0 as it holds it.
// Throws std::system_error when the file cannot be read.
TImagePlan PagesAnImageMustHold(const TFlashImage& image);

// How many of the pages the image must hold it holds neither verified nor
// read once (a dump that is not complete).
std::uint32_t PagesMissingFrom(const TFlashImage& image);

}  // namespace voq
