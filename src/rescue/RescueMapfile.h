#pragma once
// An image's page map as a GNU ddrescue mapfile, so that the rescue tools
// that read those (ddrescuelog, ddrescueview) read a dump's progress. The
// mapfile covers the flash's bytes in the raw order of the chips: page p of
// chip c at byte (c * 32768 + p) * 528, each page 528 bytes.
//
// The states of the pages the image must hold (ImagePlan.h), each the
// closest of ddrescue's:
//   verified                      '+' finished
//   read once, not read           '?' non-tried: a dump reads it (again)
//   unsettled                     '/' non-scraped: bytes kept, not yet sure
//   failed                        '-' bad sector
//   not on the player             '+' finished: nothing to read there
// and every other page (an absent block, an empty chip place) '+', so that
// `ddrescuelog -D` answers "done" exactly when the dump is complete.

#include <string>
#include <string_view>

#include "image/ImageFormat.h"

namespace voq {

class TFlashImage;
struct TImagePlan;

// The status of a page the image must hold.
char RescueStatus(TPageState state) noexcept;

// The mapfile's text of the image and its plan (PagesAnImageMustHold): its
// comment lines (createdBy names the program that made it), the status line,
// then one line a run of pages in one status.
std::string RescueMapfile(const TFlashImage& image, const TImagePlan& plan, std::string_view createdBy);

}  // namespace voq
