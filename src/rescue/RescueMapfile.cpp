/*
 * Writes an image's page states as mapfile text. Each page gets a status character, neighbouring
 * pages of equal status are merged into runs, and each run becomes one line. The run lines are
 * collected first, because the status line above them depends on whether every run is finished.
 */
#include "rescue/RescueMapfile.h"

#include <cinttypes>
#include <cstdio>

#include "image/FlashImage.h"
#include "rescue/ImagePlan.h"

namespace voq {

namespace {

std::string MapfileLine(std::uint64_t position, std::uint64_t size, char status) {
  char line[64];
  // Even two full 64-bit values make a line of 42 characters, so the buffer cannot cut it short.
  std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", position, size, status);
  return line;
}

}  // namespace

char RescueStatus(TPageState state) noexcept {
  switch (state) {
    case TPageState::Verified:
    case TPageState::NotOnPlayer:
      return '+';
    case TPageState::ReadOnce:
    case TPageState::NotRead:
      break;
    case TPageState::Unsettled:
      return '/';
    case TPageState::Failed:
      return '-';
  }
  return '?';
}

std::string RescueMapfile(const TFlashImage& image, const TImagePlan& plan, std::string_view createdBy) {
  // A page the image need not hold is finished, whatever an earlier run
  // left of it: the dump does not read it.
  const auto status = [&](std::uint32_t linear) {
    return plan.Pages[linear] ? RescueStatus(image.State(linear)) : '+';
  };
  std::string blocks;
  bool complete = true;
  std::uint32_t runStart = 0;
  char runStatus = status(0);
  const auto endRun = [&](std::uint32_t end) {
    // Pages 64 to 127 in one status give position 64 * 528 = 33792, printed as 0x00008400, and the
    // same size.
    blocks += MapfileLine(std::uint64_t{runStart} * ImagePageBytes,
                          std::uint64_t{end - runStart} * ImagePageBytes, runStatus);
    if (runStatus != '+') complete = false;
  };
  for (std::uint32_t linear = 1; linear < ImagePageCount; ++linear) {
    const char next = status(linear);
    if (next == runStatus) continue;
    endRun(linear);
    runStart = linear;
    runStatus = next;
  }
  // The loop closes a run only when the status changes, so the last one, or the only one, is
  // closed here; this must come before complete is used.
  endRun(ImagePageCount);

  std::string text = "# Mapfile. Created by ";
  text.append(createdBy).append("\n");
  text += "# The flash of a player image: page p of chip c at byte (c * 32768 + p) * 528\n";
  text += "# current_pos  current_status  current_pass\n";
  text += std::string("0x00000000     ") + (complete ? '+' : '?') + "               1\n";
  text += "#      pos        size  status\n";
  return text + blocks;
}

}  // namespace voq
