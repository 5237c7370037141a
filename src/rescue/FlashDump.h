#pragma once
// The dump of a player into an image file (image/FlashImage.h), the one copy
// of a failing player that everything else works from. One session owns it
// all: the image opened or made, the check that it is this player's, the
// plan and the passes.
//
//  - Block 0 first: each of its pages read until its reads agree, before
//    anything is decided or planned from it.
//  - The identity check: another player's image (its chips' identifications
//    differ, or pages it holds differ from the player's) is refused before
//    one byte of it changes, unless forced.
//  - The plan: the pages the image must hold (rescue/ImagePlan.h), from
//    block 0 as the image now holds it.
//  - Pass 1: every planned page the image does not hold, read once (the
//    most data while the player still lives) and kept as read once.
//  - Pass 2: every page held read once, read again and compared: equal, it
//    is verified; different, it is read until its reads agree (the held
//    read counting as one); never agreeing, it is kept unsettled with its
//    likeliest bytes. Skipped for a single pass.
//  - Then once more every page that did not come.
//
// A page counts as read only once the player has been seen still there
// after it (the checks before the next page's read, or one more status
// exchange after the last): a page read while the player went away is
// never taken.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"
#include "rescue/ImagePlan.h"

namespace voq {

// What the player says of itself: its status byte and every chip place's
// identification (NoChipId where no chip answers, as IdentifyChips decides).
// The player must have answered the connection exchange.
TPlayerIdentity IdentifyPlayer(TVoqLink& link);

struct TDumpOptions {
  bool SinglePass = false;  // no second pass: the pages read stay read once
  // Dump into an image that looks like another player's: every page it
  // holds is read again and replaced where it differs.
  bool Force = false;
};

// The part of the dump under way.
enum class TDumpPass : std::uint8_t {
  BlockZero,  // block 0, each page until its reads agree
  Reading,    // pass 1: every page not held, once
  Verifying,  // pass 2: every page read once, again
  Retrying,   // the pages that did not come, once more
};

// How far a dump has come.
struct TDumpTally {
  TDumpPass Pass = TDumpPass::BlockZero;
  std::uint8_t Passes = 2;          // 1 for a single pass
  std::uint32_t PassPages = 0;      // the pages of the pass under way
  std::uint32_t PassPagesDone = 0;  // of those, the ones done
  std::uint32_t PageReads = 0;      // every read of a page made so far
  bool Planned = false;             // block 0 is read and the pages to read are known
  std::uint32_t PagesInDump = 0;    // the pages the image must hold, once planned
  std::uint32_t PagesVerified = 0;  // of those, the ones held verified
  std::uint32_t PagesReadOnce = 0;  // of those, the ones held read once
  std::uint32_t DamagedPages = 0;   // pages of the image whose bytes failed their checksums, read again
  bool WholeFlash = false;          // the block table could not be read or made no sense: every block is read
  std::string TableReason;          // why, when the table made no sense
  std::vector<std::uint8_t> NewChips;  // chip places that answer now and did not when the image was made
  std::vector<std::uint8_t> SilentChips;  // chip places fitted in the image that do not answer now
};

enum class TDumpEnd : std::uint8_t {
  Complete,     // every page of the dump is verified
  ReadOnce,     // every page came, some of them read once only (a single pass)
  PagesFailed,  // the dump ran to its end, with pages that did not come or never agreed
  PlayerLost,   // the player stopped answering or went away
  Interrupted,  // asked to stop
};

struct TDumpOutcome {
  TDumpEnd End = TDumpEnd::Complete;
  // PlayerLost: the line that says which page did not come and why.
  std::string Lost;
  // The pages of the dump the image holds neither verified nor read once
  // (failed or unsettled), by linear page (LinearPage), in order.
  std::vector<std::uint32_t> PagesNotRead;
};

// What the front end follows a dump by.
struct TDumpObserver {
  // After every page read and when the pass changes.
  std::function<void(const TDumpTally&)> Progress;
  // Asked before every page read: true ends the dump there.
  std::function<bool()> StopRequested;
};

// The name of a linear page as messages give it: "page 5 of block 40".
std::string DumpPageName(std::uint32_t linear);

class TFlashDump {
 public:
  // A dump of the player on link (not owned; it must outlive the dump) into
  // the image at path.
  TFlashDump(TVoqLink& link, std::string path, TDumpOptions options = {}) noexcept
      : Link(link), Path(std::move(path)), Options(options) {}

  // Asks the player for its identity and opens the image at path, or makes
  // it when there is none; true when an image was there. Throws TImageError
  // for a file that is no image, an image another run holds, one that
  // cannot be made, or one whose chips' identifications are another
  // player's (unless forced); std::system_error when it cannot be read.
  bool Open();

  // Runs the dump (after Open). Before the image is changed at all, block 0
  // is read and the pages the image holds are held against the player's:
  // another player's image throws TImageError leaving the image as it was
  // (unless forced). Throws std::system_error when the image cannot be
  // written (a full disk): what its map holds is true all the same.
  TDumpOutcome Run(const TDumpObserver& observer = {});

  const TDumpTally& Tally() const noexcept { return Count; }
  // The image, once open.
  const TFlashImage& Image() const { return Held.value(); }

 private:
  using TPageBytes = std::array<std::uint8_t, ImagePageBytes>;
  // A page read and not yet confirmed by a sight of the player after it.
  struct TPendingPage {
    std::uint32_t Linear = 0;
    TLinkFault Fault = TLinkFault::None;
    TPageState State = TPageState::NotRead;  // what the reads make of it
    TPageBytes Bytes{};                      // as read, or the likeliest when unsettled
  };
  // How a page is read.
  enum class TReading : std::uint8_t {
    Once,         // once (until its reads agree when the link verifies every read)
    Agreed,       // until its reads agree, afresh
    AgainstHeld,  // until its reads agree, the read the image holds once counting as the first
  };

  bool Stop(const TDumpObserver& observer) const { return observer.StopRequested && observer.StopRequested(); }
  void Report(const TDumpObserver& observer) const {
    if (observer.Progress) observer.Progress(Count);
  }
  void StartPass(TDumpPass pass, std::uint32_t pages, const TDumpObserver& observer);
  TLinkFault ReadPage(std::uint32_t linear, TReading reading, TPendingPage& into);
  bool Lost(TLinkFault fault, std::uint32_t linear, TDumpOutcome& outcome);
  // Block 0 read until its reads agree, and the image's pages held against
  // the player's; then the image is this player's. False when the player
  // was lost or the dump asked to stop.
  bool ReadBlockZero(const TDumpObserver& observer, TDumpOutcome& outcome);
  // Throws TImageError when a page the image holds is not the player's.
  // The pages read to tell, besides block 0, go to compared, to be kept once
  // the image is taken. False when the player was lost or the dump asked to
  // stop.
  bool CheckHeldPages(const std::vector<TPendingPage>& blockZero, const TDumpObserver& observer,
                      TDumpOutcome& outcome, std::vector<TPendingPage>& compared);
  void TakePlayersIdentity();
  // Reads the pages given, in order; those that did not come go to failed.
  // False when the dump ends there.
  bool ReadPages(const std::vector<std::uint32_t>& pages, const TDumpObserver& observer, TDumpOutcome& outcome,
                 std::vector<std::uint32_t>* failed);
  void Record(const TPendingPage& page);
  void CommitPending();
  void Recount();

  TVoqLink& Link;
  std::string Path;
  TDumpOptions Options;
  TPlayerIdentity Player;
  std::optional<TFlashImage> Held;
  TImagePlan Plan;
  TDumpTally Count;
  std::optional<TPendingPage> Pending;
  std::uint32_t Unflushed = 0;
};

}  // namespace voq
