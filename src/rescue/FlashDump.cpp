#include "rescue/FlashDump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>

#include "player/PageRead.h"
#include "player/PlayerChips.h"

namespace voq {

namespace {

constexpr std::uint32_t BlockZeroPages = PagesPerBlock;
// Stored pages are put on disk, and the map with them, after this many: some
// two seconds of a real player's reads, so that a sync on a slow stick costs
// little of the dump, and a dump stopped hard reads at most these again.
constexpr std::uint32_t PagesBetweenFlushes = 16 * PagesPerBlock;
// When the image holds no verified page of block 0, this many of the pages
// it does hold, spread over it, tell whose player it is.
constexpr std::size_t PagesToCompare = 8;
// A page read once through a poor cable may have a few bytes wrong; another
// player's page differs in more.
constexpr std::size_t BytesAReadOnceMayMiss = 8;

std::int32_t BlockOf(std::uint32_t linear) { return static_cast<std::int32_t>(linear / PagesPerBlock); }
std::uint8_t ChipOf(std::uint32_t linear) { return static_cast<std::uint8_t>(linear / ImagePagesPerChip); }

bool PlayerGone(TLinkFault fault) { return fault == TLinkFault::NotAnswering || fault == TLinkFault::Changed; }

bool Erased(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t byte) { return byte == 0xFF; });
}

std::size_t BytesDiffering(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t differing = 0;
  for (std::size_t at = 0; at < a.size() && at < b.size(); ++at) differing += a[at] != b[at] ? 1 : 0;
  return differing;
}

const std::string ForceAdvice =
    ": it is left as it was; dump this player into another file, or give --force before dump to dump into this "
    "one (every page it holds is read again and replaced where it differs)";

[[noreturn]] void RefuseAsAnotherPlayers(const std::string& path, const std::string& why) {
  throw TImageError("'" + path + "' is an image of another player (" + why + ")" + ForceAdvice);
}

}  // namespace

TPlayerIdentity IdentifyPlayer(TVoqLink& link) {
  TPlayerIdentity identity;
  // The status the connection exchange has just had: asked again, a read
  // gone wrong would be stamped into the image for good.
  identity.StatusByte = static_cast<std::uint8_t>(PlayerReadyStatus);
  const auto answers = IdentifyChips(link);
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    identity.FlashIds[chip] = answers[chip].ChipThere() ? answers[chip].First : NoChipId;
  }
  return identity;
}

std::string DumpPageName(std::uint32_t linear) {
  return "page " + std::to_string(linear % PagesPerBlock) + " of block " + std::to_string(BlockOf(linear));
}

bool TFlashDump::Open() {
  Player = IdentifyPlayer(Link);
  struct stat status {};
  if (::lstat(Path.c_str(), &status) != 0) {
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot look at '" + Path + "'");
    try {
      Held.emplace(TFlashImage::Create(Path, Player));
    } catch (const std::system_error& failure) {
      // No folder there, no right to write in it, an empty name, a full
      // disk: nothing was made.
      throw TImageError("cannot create the image '" + Path + "': " + failure.code().message());
    }
    return false;
  }
  // A file that cannot be read is for the opening below to report.
  if (::access(Path.c_str(), R_OK) == 0 && !StartsAsPlayerImage(Path)) {
    throw TImageError("'" + Path + "' exists and is no player image: it is left as it was");
  }
  Held.emplace(TFlashImage::Open(Path, TFlashImage::TAccess::Store));
  if (Options.Force) return true;
  const TPlayerIdentity& image = Held->Identity();
  if (image.StatusByte != Player.StatusByte) RefuseAsAnotherPlayers(Path, "its status byte differs");
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    // A place that did not answer then, or does not now, says nothing of
    // whose player it is.
    if (image.Fitted(chip) && Player.Fitted(chip) && image.FlashIds[chip] != Player.FlashIds[chip]) {
      RefuseAsAnotherPlayers(Path, "chip " + std::to_string(chip) + " answers " + FlashIdBytes(Player.FlashIds[chip]) +
                                       ", in the image " + FlashIdBytes(image.FlashIds[chip]));
    }
  }
  return true;
}

void TFlashDump::StartPass(TDumpPass pass, std::uint32_t pages, const TDumpObserver& observer) {
  Count.Pass = pass;
  Count.PassPages = pages;
  Count.PassPagesDone = 0;
  Report(observer);
}

TLinkFault TFlashDump::ReadPage(std::uint32_t linear, TReading reading, TPendingPage& into) {
  into.Linear = linear;
  const std::uint8_t chip = ChipOf(linear);
  const auto page = static_cast<std::uint16_t>(linear % ImagePagesPerChip);
  int reads = 1;
  if (reading == TReading::Once && Link.ReadCheck() != TReadCheck::Verified) {
    into.Fault = ReadFlashPage(Link, chip, page, FlashPageSize, into.Bytes);
    into.State = TPageState::ReadOnce;
  } else {
    TPageBytes held;
    std::span<const std::uint8_t> earlier;
    if (reading == TReading::AgainstHeld && Held->State(linear) == TPageState::ReadOnce &&
        Held->ReadPage(linear, held)) {
      earlier = held;
    }
    into.Fault =
        ReadFlashPageUntilReadsAgree(Link, chip, page, FlashPageSize, into.Bytes, into.Bytes, earlier, &reads);
    into.State = into.Fault == TLinkFault::Unreliable ? TPageState::Unsettled : TPageState::Verified;
  }
  if (into.Fault != TLinkFault::None && into.Fault != TLinkFault::Unreliable) into.State = TPageState::Failed;
  Count.PageReads += static_cast<std::uint32_t>(reads);
  ++Count.PassPagesDone;
  return into.Fault;
}

bool TFlashDump::Lost(TLinkFault fault, std::uint32_t linear, TDumpOutcome& outcome) {
  if (!PlayerGone(fault)) return false;
  Pending.reset();
  outcome.End = TDumpEnd::PlayerLost;
  outcome.Lost = PageFaultText(PageFaultOf(fault), DumpPageName(linear));
  return true;
}

void TFlashDump::Record(const TPendingPage& page) {
  const TPageState before = Held->State(page.Linear);
  switch (page.State) {
    case TPageState::Verified:
      if (before != TPageState::Verified) Held->StorePage(page.Linear, page.Bytes, TPageState::Verified);
      break;
    case TPageState::ReadOnce:
    case TPageState::Unsettled:
      // Bytes read agreeing are never given up for others.
      if (before != TPageState::Verified) Held->StorePage(page.Linear, page.Bytes, page.State);
      break;
    default:
      // A page whose bytes the image holds keeps them.
      if (!HoldsBytes(before)) Held->MarkPage(page.Linear, TPageState::Failed);
      break;
  }
  if (++Unflushed >= PagesBetweenFlushes) {
    Held->Flush();
    Unflushed = 0;
  }
}

void TFlashDump::CommitPending() {
  if (!Pending) return;
  Record(*Pending);
  Pending.reset();
}

bool TFlashDump::CheckHeldPages(const std::vector<TPendingPage>& blockZero, const TDumpObserver& observer,
                                TDumpOutcome& outcome, std::vector<TPendingPage>& compared) {
  TPageBytes held;
  // The pages of block 0 the image holds verified decide: this player's
  // agreed reads of them are the same bytes.
  bool verifiedBlockZero = false;
  for (const TPendingPage& read : blockZero) {
    if (Held->State(read.Linear) != TPageState::Verified || !Held->ReadPage(read.Linear, held)) continue;
    verifiedBlockZero = true;
    // Reads that did not come, or never agreed, say nothing of whose player it is.
    if (read.Fault == TLinkFault::None && !std::ranges::equal(read.Bytes, held)) {
      RefuseAsAnotherPlayers(Path, DumpPageName(read.Linear) + " differs");
    }
  }
  if (verifiedBlockZero) return true;
  // Else what the image does hold: its pages of block 0 read once, and a
  // few others spread over it that hold more than erased flash.
  const auto differs = [&](std::uint32_t linear, std::span<const std::uint8_t> read) {
    const std::size_t differing = BytesDiffering(read, held);
    return Held->State(linear) == TPageState::Verified ? differing > 0 : differing > BytesAReadOnceMayMiss;
  };
  for (const TPendingPage& read : blockZero) {
    if (Held->State(read.Linear) != TPageState::ReadOnce || !Held->ReadPage(read.Linear, held)) continue;
    if (read.Fault == TLinkFault::None && differs(read.Linear, read.Bytes)) {
      RefuseAsAnotherPlayers(Path, DumpPageName(read.Linear) + " differs");
    }
  }
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t linear = BlockZeroPages; linear < ImagePageCount; ++linear) {
    const TPageState state = Held->State(linear);
    if ((state == TPageState::Verified || state == TPageState::ReadOnce) && Player.Fitted(ChipOf(linear))) {
      candidates.push_back(linear);
    }
  }
  // In each of as many stretches of them, the first that holds more than
  // erased flash.
  std::vector<std::uint32_t> chosen;
  for (std::size_t stretch = 0; stretch < PagesToCompare; ++stretch) {
    const std::size_t end = (stretch + 1) * candidates.size() / PagesToCompare;
    for (std::size_t i = stretch * candidates.size() / PagesToCompare; i < end; ++i) {
      if (Held->ReadPage(candidates[i], held) && !Erased(held)) {
        chosen.push_back(candidates[i]);
        break;
      }
    }
  }
  // Each read until its reads agree, a read the image holds once counting
  // as the first: on the same player one more read settles it, and the
  // page is verified on the way.
  StartPass(TDumpPass::BlockZero, static_cast<std::uint32_t>(chosen.size()), observer);
  for (const std::uint32_t linear : chosen) {
    if (Stop(observer)) {
      outcome.End = TDumpEnd::Interrupted;
      return false;
    }
    TPendingPage& read = compared.emplace_back();
    if (Lost(ReadPage(linear, TReading::AgainstHeld, read), linear, outcome)) return false;
    Report(observer);
    // Chosen for bytes that matched their checksum a moment ago.
    if (Held->ReadPage(linear, held) && read.Fault == TLinkFault::None && differs(linear, read.Bytes)) {
      RefuseAsAnotherPlayers(Path, DumpPageName(linear) + " differs, and the image holds no page of block 0 "
                                                          "read agreeing");
    }
  }
  return compared.empty() || !Lost(Link.CheckPlayer(), compared.back().Linear, outcome);
}

void TFlashDump::TakePlayersIdentity() {
  const TPlayerIdentity& image = Held->Identity();
  TPlayerIdentity taken = Player;
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    if (Options.Force) continue;
    if (image.Fitted(chip) && !Player.Fitted(chip)) {
      // Its pages fail this run; the chip may answer the next.
      taken.FlashIds[chip] = image.FlashIds[chip];
      Count.SilentChips.push_back(chip);
    } else if (!image.Fitted(chip) && Player.Fitted(chip)) {
      Count.NewChips.push_back(chip);
    }
  }
  if (taken != image) Held->SetIdentity(taken);
}

bool TFlashDump::ReadBlockZero(const TDumpObserver& observer, TDumpOutcome& outcome) {
  StartPass(TDumpPass::BlockZero, BlockZeroPages, observer);
  std::vector<TPendingPage> pages(BlockZeroPages);
  for (std::uint32_t page = 0; page < BlockZeroPages; ++page) {
    if (Stop(observer)) {
      outcome.End = TDumpEnd::Interrupted;
      return false;
    }
    if (Lost(ReadPage(page, TReading::Agreed, pages[page]), page, outcome)) return false;
    Report(observer);
  }
  if (Lost(Link.CheckPlayer(), BlockZeroPages - 1, outcome)) return false;
  std::vector<TPendingPage> compared;
  if (!Options.Force && !CheckHeldPages(pages, observer, outcome, compared)) return false;
  // The image is this player's (or taken for it): from here it changes.
  if (Options.Force) {
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      if (Held->State(linear) == TPageState::Verified) Held->Distrust(linear);
    }
  }
  TakePlayersIdentity();
  Count.DamagedPages = static_cast<std::uint32_t>(Held->DropDamagedPages().size());
  for (const TPendingPage& read : pages) Record(read);
  for (const TPendingPage& read : compared) Record(read);
  return true;
}

bool TFlashDump::ReadPages(const std::vector<std::uint32_t>& pages, const TDumpObserver& observer,
                           TDumpOutcome& outcome, std::vector<std::uint32_t>* failed) {
  TPendingPage read;
  for (const std::uint32_t linear : pages) {
    if (Stop(observer)) {
      // The page read last stands once the player is seen still there.
      if (Pending && Lost(Link.CheckPlayer(), Pending->Linear, outcome)) return false;
      CommitPending();
      outcome.End = TDumpEnd::Interrupted;
      return false;
    }
    TReading reading = TReading::Once;
    if (Count.Pass == TDumpPass::Verifying || Held->State(linear) == TPageState::ReadOnce) {
      reading = TReading::AgainstHeld;
    } else if (linear < BlockZeroPages || (Count.Pass == TDumpPass::Retrying && !Options.SinglePass)) {
      reading = TReading::Agreed;
    }
    const TLinkFault fault = ReadPage(linear, reading, read);
    if (Lost(fault, linear, outcome)) return false;
    // The checks before this read saw the player: the page before it stands.
    CommitPending();
    Pending = read;
    if (failed && fault != TLinkFault::None) failed->push_back(linear);
    Report(observer);
  }
  if (Pending && Lost(Link.CheckPlayer(), Pending->Linear, outcome)) return false;
  CommitPending();
  return true;
}

void TFlashDump::Recount() {
  if (!Count.Planned) return;
  Count.PagesVerified = 0;
  Count.PagesReadOnce = 0;
  for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
    if (!Plan.Pages[linear]) continue;
    const TPageState state = Held->State(linear);
    Count.PagesVerified += state == TPageState::Verified ? 1 : 0;
    Count.PagesReadOnce += state == TPageState::ReadOnce ? 1 : 0;
  }
}

TDumpOutcome TFlashDump::Run(const TDumpObserver& observer) {
  TDumpOutcome outcome;
  Count = {};
  Count.Passes = Options.SinglePass ? 1 : 2;
  bool going = true;
  try {
    going = ReadBlockZero(observer, outcome);
    if (going) {
      Plan = PagesAnImageMustHold(*Held);
      Count.PagesInDump = Plan.Count;
      Count.WholeFlash = Plan.WholeFlash;
      Count.TableReason = Plan.Reason;
      std::vector<std::uint32_t> toRead;
      for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
        const TPageState state = Held->State(linear);
        if (!Plan.Pages[linear]) {
          // Not the player's, or planned by an earlier run and not needed.
          if (state == TPageState::NotRead || state == TPageState::Failed) {
            Held->MarkPage(linear, TPageState::NotOnPlayer);
          }
        } else if (!Player.Fitted(ChipOf(linear)) && !Options.Force) {
          // A chip that does not answer now: its pages fail unread.
          if (!HoldsBytes(state)) Held->MarkPage(linear, TPageState::Failed);
        } else if (!HoldsBytes(state) && linear >= BlockZeroPages) {
          toRead.push_back(linear);
        }
      }
      Count.Planned = true;
      Recount();
      std::vector<std::uint32_t> failed;
      StartPass(TDumpPass::Reading, static_cast<std::uint32_t>(toRead.size()), observer);
      going = ReadPages(toRead, observer, outcome, &failed);
      if (going && !Options.SinglePass) {
        std::vector<std::uint32_t> toVerify;
        for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
          const TPageState state = Held->State(linear);
          if (Plan.Pages[linear] && Player.Fitted(ChipOf(linear)) &&
              (state == TPageState::ReadOnce || state == TPageState::Unsettled) &&
              !std::ranges::binary_search(failed, linear)) {
            toVerify.push_back(linear);
          }
        }
        Recount();
        StartPass(TDumpPass::Verifying, static_cast<std::uint32_t>(toVerify.size()), observer);
        going = ReadPages(toVerify, observer, outcome, &failed);
      }
      // Then every page that did not come, block 0's first.
      std::vector<std::uint32_t> retries;
      for (std::uint32_t linear = 0; linear < BlockZeroPages; ++linear) {
        if (Held->State(linear) != TPageState::Verified) retries.push_back(linear);
      }
      std::ranges::sort(failed);
      for (const std::uint32_t linear : failed) {
        if (Held->State(linear) != TPageState::Verified) retries.push_back(linear);
      }
      retries.erase(std::unique(retries.begin(), retries.end()), retries.end());
      if (going && !retries.empty()) {
        Recount();
        StartPass(TDumpPass::Retrying, static_cast<std::uint32_t>(retries.size()), observer);
        going = ReadPages(retries, observer, outcome, nullptr);
      }
    }
    Held->FlushToDisk();
    Recount();
  } catch (...) {
    // What was stored before the failure counts once it is on disk.
    Pending.reset();
    try {
      Held->Flush();
    } catch (...) {
      // The map holds the states of the last flush that got through.
    }
    Recount();
    throw;
  }
  if (!going) return outcome;
  for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
    const TPageState state = Plan.Pages[linear] ? Held->State(linear) : TPageState::Verified;
    if (state != TPageState::Verified && state != TPageState::ReadOnce) outcome.PagesNotRead.push_back(linear);
  }
  if (!outcome.PagesNotRead.empty()) {
    outcome.End = TDumpEnd::PagesFailed;
  } else {
    outcome.End = Count.PagesReadOnce > 0 ? TDumpEnd::ReadOnce : TDumpEnd::Complete;
  }
  return outcome;
}

}  // namespace voq
