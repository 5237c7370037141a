#pragma once
// The dump of a player into an image file (image/FlashImage.h), the one copy
// of a failing player that everything else works from. One session owns it
// all: the image opened or made, the check that it is this player's, the
// plan and the reads, in the order of their value to the owner:
//
//  - Block 0 first: each of its pages read until its reads agree, before
//    anything is decided or planned from it.
//  - The identity check: another player's image (its chips' identifications
//    differ, or pages it holds differ from the player's) is refused before
//    one byte of it changes, unless forced.
//  - The plan: the pages the image must hold (rescue/ImagePlan.h), from
//    block 0 as the image now holds it.
//  - The listed songs, song by song in slot order, each song's pages in the
//    order of its bytes: every page of the song the image does not hold read
//    once, then every page of it held read once read again and compared
//    (equal, it is verified; different, it is read until its reads agree,
//    the held read counting as one; never agreeing, it is kept unsettled
//    with its likeliest bytes). A song is verified after two reads of each of
//    its pages, before the next song is begun: no order has it sooner.
//  - Then the free blocks and every other page the image must hold, in block
//    order: each read once (the most of what deleted songs left, while the
//    player lives), then each verified.
//  - A damaged table (every page of the chips that answer is needed) reads
//    everything in block order, once then verified.
//  - Then once more every page that did not come.
//
// A single pass reads each page once and verifies none. A later dump goes
// the same way, so it goes on with the most valuable pages not yet
// verified. A page counts as read only once the player has been seen still
// there after it (the checks before the next page's read, or one more
// status exchange after the last of a song's or a stage's pages): a page
// read while the player went away is never taken.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"
#include "rescue/ImagePlan.h"

namespace voq {

// What the player says of itself: its status byte and every chip place's
// identification (NoChipId where no chip answers, as IdentifyChips decides;
// the answers of the connection exchange count as the first of each chip's
// two). The player must have answered the connection exchange.
TPlayerIdentity IdentifyPlayer(TVoqLink& link);

struct TDumpOptions {
  bool SinglePass = false;  // each page read once and not verified: the pages read stay read once
  // Dump into an image that looks like another player's: every page it
  // holds is read again and replaced where it differs.
  bool Force = false;
};

// The part of the dump under way.
enum class TDumpStage : std::uint8_t {
  BlockZero,   // block 0, each page until its reads agree
  Comparing,   // pages the image holds, read to tell whether it is this player's
  Songs,       // the listed songs' pages, song by song: read, then verified
  FreeBlocks,  // the free blocks and every other page the table needs: read, then verified
  WholeFlash,  // every page of the chips that answer, in block order: the table is not held or makes no sense
  Retrying,    // the pages that did not come, once more
  Done,        // the dump ran to its end
};

// How far a dump has come.
struct TDumpTally {
  TDumpStage Stage = TDumpStage::BlockZero;
  // The page reads the stage under way plans: a page not held two (one to
  // read it, one to verify it; one in a single pass), a page held read once
  // or unsettled one. A page read until its reads agree counts once.
  std::uint32_t StageReads = 0;
  std::uint32_t StageReadsDone = 0;  // of those, the ones done
  std::uint32_t PageReads = 0;       // every read of a page made so far
  bool Planned = false;              // block 0 is read and the pages to read are known
  std::uint32_t PagesInDump = 0;     // the pages the image must hold, once planned
  std::uint32_t PagesVerified = 0;   // of those, the ones held verified
  std::uint32_t PagesReadOnce = 0;   // of those, the ones held read once
  std::uint32_t DamagedPages = 0;    // pages of the image whose bytes failed their checksums, read again
  bool WholeFlash = false;           // the block table could not be read or made no sense: every block is read
  std::string TableReason;           // why, when the table made no sense
  std::uint32_t SongsListed = 0;     // the songs the table lists, once planned
  std::uint32_t SongsVerified = 0;   // of those, the ones the image holds every page of verified
  std::vector<std::uint8_t> NewChips;     // chip places that answer now and did not when the image was made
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
  // After every page read and when the stage changes.
  std::function<void(const TDumpTally&)> Progress;
  // Asked before every page read: true ends the dump there.
  std::function<bool()> StopRequested;
  // Once for each listed song (by its slot) whose chain holds together, as
  // soon as the image holds every page of it verified: right after the plan
  // for a song that earlier runs verified, else as the last of its pages is
  // taken, while the dump runs. The pages' states and bytes are then in the
  // image (a TImagePageSource over Image() reads the song), the bytes on
  // disk; the tally counts the song already.
  std::function<void(std::int32_t slot)> SongVerified{};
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
  // is read and pages the image holds are held against the player's:
  // another player's image throws TImageError leaving the image as it was
  // (unless forced); so does, before it is replaced, a page held read once
  // that differs from the player's in more than a poor cable's few bytes.
  // Throws std::system_error when the image cannot be written (a full
  // disk): what its map holds is true all the same. Exceptions of the
  // observer's calls end the dump alike.
  TDumpOutcome Run(const TDumpObserver& observer = {});

  const TDumpTally& Tally() const noexcept { return Figures; }
  // The image, once open.
  const TFlashImage& Image() const { return ImageFile.value(); }
  // The song table as this run read block 0, once it is held whole (after
  // the plan); null before, or when it is not.
  const TVoqFilesystem* SongTable() const noexcept { return Table.get(); }

 private:
  using TPageBytes = std::array<std::uint8_t, ImagePageBytes>;
  // A page read and not yet confirmed by a sight of the player after it.
  struct TPendingPage {
    std::uint32_t Linear = 0;
    TLinkFault Fault = TLinkFault::None;
    TPageState State = TPageState::NotRead;  // what the reads make of it
    TPageBytes Bytes{};                      // as read, or the likeliest when unsettled
    // Read again over a read the image holds once: the bytes the agreed
    // reads differ from it in.
    std::optional<std::size_t> DifferingFromHeld;
  };
  // How a page is read.
  enum class TReading : std::uint8_t {
    Once,         // once (until its reads agree when the link verifies every read)
    Agreed,       // until its reads agree, afresh
    AgainstHeld,  // until its reads agree, the read the image holds once counting as the first
  };
  // What a run of pages does to each.
  enum class TStep : std::uint8_t { Read, Verify, Retry };
  // A listed song the dump follows until the image holds it verified.
  struct TFollowedSong {
    std::int32_t Slot = 0;
    std::uint32_t PagesLeft = 0;  // its pages not yet held verified
  };

  bool Stop(const TDumpObserver& observer) const { return observer.StopRequested && observer.StopRequested(); }
  void Report(const TDumpObserver& observer) const {
    if (observer.Progress) observer.Progress(Figures);
  }
  void StartStage(TDumpStage stage, std::uint32_t reads, const TDumpObserver& observer);
  TLinkFault ReadPage(std::uint32_t linear, TReading reading, TPendingPage& into);
  // True, with the outcome of a lost player, when fault says the player is
  // gone: the dump ends there, the page under way not taken.
  bool EndIfPlayerGone(TLinkFault fault, std::uint32_t linear, TDumpOutcome& outcome);
  // Block 0 read until its reads agree, and the image's pages held against
  // the player's; then the image is this player's, and the table is decoded
  // when block 0 is held whole. False when the player was lost or the dump
  // asked to stop.
  bool ReadBlockZero(const TDumpObserver& observer, TDumpOutcome& outcome);
  // Throws TImageError when a page the image holds is not the player's.
  // The pages read to tell, besides block 0, go to compared, to be kept once
  // the image is taken. False when the player was lost or the dump asked to
  // stop.
  bool CheckHeldPages(const std::vector<TPendingPage>& blockZero, const TDumpObserver& observer,
                      TDumpOutcome& outcome, std::vector<TPendingPage>& compared);
  // A spread of the pages the image holds beyond block 0 on the chips that
  // answer, up to PagesToCompare of them, each the first that is not erased
  // in its stretch: those read once, with verifiedToo those verified too;
  // none already compared this run, nor besides.
  std::vector<std::uint32_t> ChooseSpread(bool verifiedToo, std::uint32_t besides = 0) const;
  using TRefusal = std::function<void(std::uint32_t linear)>;
  // Reads each chosen page until its reads agree (a read held once the
  // first) into compared; refuse (which throws) is called for the first
  // that differs from the image's. False when the player was lost.
  bool CompareWithPlayer(const std::vector<std::uint32_t>& chosen, const TRefusal& refuse, TDumpOutcome& outcome,
                         std::vector<TPendingPage>& compared);
  // Whether a page read agreeing is another than the one held: a verified
  // one in any byte, a read once in more than a poor cable's few.
  bool Differs(std::uint32_t linear, std::span<const std::uint8_t> read, std::span<const std::uint8_t> held) const;
  // A read held once that the player's agreed reads differ from in many
  // bytes: throws TImageError when a spread of the other pages held differs
  // too; else the page is this player's, changed since. False when the
  // player was lost.
  bool CheckEvidence(const TPendingPage& evidence, TDumpOutcome& outcome);
  void TakePlayersIdentity();
  void DecodeTable(const std::vector<TPendingPage>& blockZero);
  // The plan, the pages it does not need marked, the tally counted and the
  // songs to follow.
  void MakePlan();
  // The songs, then the rest, each read then verified. False when the dump
  // ends there.
  bool ReadInOrderOfValue(const TDumpObserver& observer, TDumpOutcome& outcome, std::vector<std::uint32_t>& failed);
  // The pages not held read once, then (unless a single pass) the pages held
  // read once or unsettled verified; those that did not come go to failed.
  bool ReadAndVerify(const std::vector<std::uint32_t>& pages, const TDumpObserver& observer, TDumpOutcome& outcome,
                     std::vector<std::uint32_t>& failed);
  // The page reads pages cost as ReadAndVerify reads them.
  std::uint32_t ReadsOf(const std::vector<std::uint32_t>& pages) const;
  // Reads the pages given, in order; those that did not come go to failed.
  // False when the dump ends there.
  bool ReadPages(const std::vector<std::uint32_t>& pages, TStep step, const TDumpObserver& observer,
                 TDumpOutcome& outcome, std::vector<std::uint32_t>* failed);
  void Record(const TPendingPage& page);
  // What a page's change of state does to the tally and the songs followed.
  void Account(std::uint32_t linear, TPageState before, TPageState after);
  void CommitPending(const TDumpObserver& observer);
  // Tells the observer of the songs the image now holds verified.
  void ReportSongs(const TDumpObserver& observer);

  TVoqLink& Link;
  std::string Path;
  TDumpOptions Options;
  TPlayerIdentity Player;
  std::optional<TFlashImage> ImageFile;
  std::unique_ptr<TVoqFilesystem> Table;
  TImagePlan Plan;
  TDumpTally Figures;
  std::optional<TPendingPage> Pending;
  std::uint32_t Unflushed = 0;
  std::vector<TFollowedSong> Followed;
  // By linear page: 1 + the index in Followed of the song it belongs to, 0
  // for none; pages of a second song (chains that cross) in SharedPages.
  std::vector<std::uint8_t> SongOfPage;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> SharedPages;
  std::vector<std::int32_t> SongsToReport;  // slots verified and not yet told
  std::vector<bool> FailedThisRun;          // by linear page
  std::vector<std::uint32_t> Compared;      // pages compared with the player's this run
  bool SpreadCompared = false;              // after evidence of another player's image
};

}  // namespace voq
