#pragma once
// The dump of a player: every page the player has, read once into an image
// file (image/FlashImage.h), with a map of what came good. It reads block 0
// whole (the filesystem information, the spare bytes of its pages and the
// regions nothing interprets) and every page of every block the block table
// does not mark absent; when the table cannot be read or makes no sense,
// every block. A page that fails is recorded and the dump goes on; the
// pages that failed are tried once more after the first pass. A dump of an
// image that holds pages good already reads only the others.
//
// A page counts as read only once the player has been seen still there
// after it (the checks before the next page's read, or one more status
// exchange after the last): a page read while the player went away is
// never taken for good.

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"

namespace voq {

// What the player says of itself: its status byte and every chip place's
// identification (NoChipId, 0xFFFF, where no chip answers, or where the
// answer does not stand when asked again). The player must have answered
// the connection exchange.
TPlayerIdentity IdentifyPlayer(TVoqLink& link);

// The blocks of the player that a dump reads, from its block table, with the
// chips the identity shows fitted; none when the table makes no sense (a
// link that is no block number, a chain start or link that names an absent
// block, no block present at all, a block present on a chip place with no
// chip), and why in reason. Block 4096, on no chip, is never among them.
std::optional<std::bitset<BlockCount + 1>> BlocksToDump(const TFilesystemInfo& info, const TPlayerIdentity& identity,
                                                        std::string& reason);

// How far a dump has come.
struct TDumpTally {
  std::uint32_t PagesInDump = 0;  // the pages the dump covers
  std::uint32_t PagesGood = 0;    // of those, the ones the image holds as read good
  std::uint32_t PagesToRead = 0;  // the page reads this run plans: its first pass, then its retries
  std::uint32_t PagesRead = 0;    // of those, the ones made so far
  bool Planned = false;           // block 0 is read and the pages to read are known
  bool WholeFlash = false;        // the block table could not be read or made no sense: every block is read
  std::string TableReason;        // why, when the table made no sense
};

enum class TDumpEnd : std::uint8_t {
  Complete,     // every page of the dump is good
  PagesFailed,  // the dump ran to its end, with pages that did not come good
  PlayerLost,   // the player stopped answering or went away
  Interrupted,  // asked to stop
};

struct TDumpOutcome {
  TDumpEnd End = TDumpEnd::Complete;
  // PlayerLost: the line that says which page did not come and why.
  std::string Lost;
  // The pages of the dump the image does not hold as read good, by linear
  // page (LinearPage), in order.
  std::vector<std::uint32_t> PagesNotGood;
};

// What the front end follows a dump by.
struct TDumpObserver {
  // After every page read and when the plan changes.
  std::function<void(const TDumpTally&)> Progress;
  // Asked before every page read: true ends the dump there.
  std::function<bool()> StopRequested;
};

// The name of a linear page as messages give it: "page 5 of block 40".
std::string DumpPageName(std::uint32_t linear);

class TFlashDump {
 public:
  // Reads the player on link into image (open to store, of the player's
  // identity). Neither is owned; both must outlive the dump.
  TFlashDump(TVoqLink& link, TFlashImage& image) noexcept : Link(link), Image(image) {}

  // Runs the dump. Before the image is changed at all, block 0 is read
  // whole and held against the pages of it the image holds as read good:
  // a page that reads otherwise, again and again, is another player's, and
  // the dump throws TImageError leaving the image as it was. Throws
  // std::system_error when the image cannot be written (a full disk): the
  // pages the image's map holds as good are then good all the same.
  TDumpOutcome Run(const TDumpObserver& observer = {});

  const TDumpTally& Tally() const noexcept { return Count; }

 private:
  // A page read and not yet confirmed by a sight of the player after it.
  struct TPendingPage {
    std::uint32_t Linear = 0;
    TLinkFault Fault = TLinkFault::None;
    std::array<std::uint8_t, ImagePageBytes> Bytes{};  // as read, or the likeliest when unsettled
  };

  bool Stop(const TDumpObserver& observer) const { return observer.StopRequested && observer.StopRequested(); }
  void Report(const TDumpObserver& observer) const {
    if (observer.Progress) observer.Progress(Count);
  }
  // One page read by the page-read sequence; the likeliest bytes kept when
  // the verified reads never agree.
  TLinkFault ReadPage(std::uint32_t linear, TPendingPage& into);
  // Block 0: read whole, held against the image, then recorded. False when
  // the player was lost or the dump asked to stop.
  bool DumpBlockZero(const TDumpObserver& observer, TDumpOutcome& outcome);
  // What the dump does with each page, from block 0 as the image now holds
  // it.
  enum class TPagePlan : std::uint8_t {
    Skip,    // not on the player
    Read,
    NoChip,  // in a block the table has, on a chip place where no chip answered: failed unread
  };
  std::vector<TPagePlan> PlanPages();
  // Reads the pages given, in order; false when the dump ends there.
  bool ReadPages(const std::vector<std::uint32_t>& pages, const TDumpObserver& observer, TDumpOutcome& outcome,
                 std::vector<std::uint32_t>* failed);
  // Records a page read in the image.
  void Record(const TPendingPage& page);
  // Takes the pending page once the player is seen still there.
  void CommitPending();
  bool Lost(TLinkFault fault, std::uint32_t linear, TDumpOutcome& outcome);

  TVoqLink& Link;
  TFlashImage& Image;
  TDumpTally Count;
  std::optional<TPendingPage> Pending;
  std::uint32_t Unflushed = 0;
};

}  // namespace voq
