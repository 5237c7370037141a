#pragma once
// Which pages an image of a player must hold, decided from the image alone:
// its identity and its block 0 as held, decoded as every command decodes the
// filesystem information. The dump plans with it, counts its summary with
// it, and voqsim serves an image only when it holds them all.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/FlashImage.h"
#include "player/FilesystemLayout.h"

namespace voq {

// The blocks the block table says the player has, on the chips the identity
// shows fitted; none when the table makes no sense (a link that is no block
// number, a chain start or link that names an absent block, no block present
// at all, a block present on a chip place with no chip), and why in reason.
// Block 4096, on no chip, is never among them.
std::optional<std::bitset<BlockCount + 1>> BlocksToDump(const TFilesystemInfo& info, const TPlayerIdentity& identity,
                                                        std::string& reason);

struct TImagePlan {
  std::vector<bool> Pages;  // by linear page: true for a page the image must hold
  std::uint32_t Count = 0;  // how many
  // Every page of the fitted chips is needed: block 0 is not all held, or
  // its table makes no sense (why in Reason; empty when it could not be read).
  bool WholeFlash = false;
  std::string Reason;
};

// Block 0, and every page of every block the table does not mark absent on
// a fitted chip place; every page of the fitted chips when the image does not
// hold block 0 whole or its table makes no sense. Throws std::system_error
// when the file cannot be read.
TImagePlan PagesAnImageMustHold(const TFlashImage& image);

// How many of the pages the image must hold it holds neither verified nor
// read once (a dump that is not complete).
std::uint32_t PagesMissingFrom(const TFlashImage& image);

}  // namespace voq
