#include "rescue/FlashDump.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include "player/PageRead.h"
#include "player/PlayerConnection.h"
#include "player/PlayerChips.h"

namespace voq {

namespace {

constexpr std::uint32_t BlockZeroPages = PagesPerBlock;
// Stored pages are put on disk, and the map with them, after this many: some
// two seconds of a real player's reads, so that a sync on a slow stick costs
// little of the dump, and a dump stopped hard reads at most these again.
constexpr std::uint32_t PagesBetweenFlushes = 16 * PagesPerBlock;
// This many of the pages the image holds, spread over them, tell whose
// player it is, besides block 0.
constexpr std::size_t PagesToCompare = 8;
// A page read once through a poor cable may have a few bytes wrong; another
// player's page differs in more.
constexpr std::size_t BytesAReadOnceMayMiss = 8;

std::int32_t BlockOf(std::uint32_t linear) { return static_cast<std::int32_t>(linear / PagesPerBlock); }
std::uint8_t ChipOf(std::uint32_t linear) { return static_cast<std::uint8_t>(linear / ImagePagesPerChip); }

bool PlayerGone(TLinkFault fault) { return fault == TLinkFault::NotAnswering || fault == TLinkFault::Changed; }

bool HeldToVerify(TPageState state) { return state == TPageState::ReadOnce || state == TPageState::Unsettled; }

std::size_t BytesDiffering(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t differing = 0;
  for (std::size_t at = 0; at < a.size() && at < b.size(); ++at) differing += a[at] != b[at] ? 1 : 0;
  return differing;
}

const std::string ForceAdvice =
    "dump this player into another file, or give --force before dump to dump into this one (every page it holds "
    "is read again and replaced where it differs)";

// Refused before the image changed.
[[noreturn]] void RefuseAsAnotherPlayers(const std::string& path, const std::string& why) {
  throw TImageError("'" + path + "' is an image of another player (" + why + "): it is left as it was; " +
                    ForceAdvice);
}

}  // namespace

TPlayerIdentity IdentifyPlayer(TVoqLink& link) {
  TPlayerIdentity identity;
  // The status the connection exchange has just had: asked again, a read
  // gone wrong would be stamped into the image for good.
  identity.StatusByte = static_cast<std::uint8_t>(PlayerReadyStatus);
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    // The chips the connection exchange has just identified are asked once
    // more.
    TChipAnswer answer;
    const std::optional<std::uint16_t> first =
        chip == HandshakeChip || chip == FilesystemChip ? link.LastFlashId(chip) : std::nullopt;
    answer.First = first ? *first : link.ReadFlashId(chip);
    answer.Second = link.ReadFlashId(chip);
    identity.FlashIds[chip] = answer.ChipThere() ? answer.First : NoChipId;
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
      ImageFile.emplace(TFlashImage::Create(Path, Player));
    } catch (const std::system_error& failure) {
      // No folder there, no right to write in it, an empty name, a full
      // disk: nothing was made.
      throw TImageError("cannot create the image '" + Path + "': " + failure.code().message());
    }
    return false;
  }
  try {
    ImageFile.emplace(TFlashImage::Open(Path, TFlashImage::TAccess::Store));
  } catch (const TNoImageError&) {
    throw TImageError("'" + Path + "' exists and is no player image: it is left as it was");
  }
  if (Options.Force) return true;
  const TPlayerIdentity& image = ImageFile->Identity();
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

void TFlashDump::StartStage(TDumpStage stage, std::uint32_t reads, const TDumpObserver& observer) {
  Figures.Stage = stage;
  Figures.StageReads = reads;
  Figures.StageReadsDone = 0;
  Report(observer);
}

TLinkFault TFlashDump::ReadPage(std::uint32_t linear, TReading reading, TPendingPage& into) {
  into.Linear = linear;
  into.DifferingFromHeld.reset();
  const std::uint8_t chip = ChipOf(linear);
  const auto page = static_cast<std::uint16_t>(linear % ImagePagesPerChip);
  int reads = 1;
  if (reading == TReading::Once && Link.ReadCheck() != TReadCheck::Verified) {
    into.Fault = ReadFlashPage(Link, chip, page, FlashPageSize, into.Bytes);
    into.State = TPageState::ReadOnce;
  } else {
    TPageBytes held;
    std::span<const std::uint8_t> earlier;
    if (reading == TReading::AgainstHeld && ImageFile->State(linear) == TPageState::ReadOnce &&
        ImageFile->ReadPage(linear, held)) {
      earlier = held;
    }
    into.Fault =
        ReadFlashPageUntilReadsAgree(Link, chip, page, FlashPageSize, into.Bytes, into.Bytes, earlier, &reads);
    into.State = into.Fault == TLinkFault::Unreliable ? TPageState::Unsettled : TPageState::Verified;
    if (!earlier.empty() && into.Fault == TLinkFault::None) into.DifferingFromHeld = BytesDiffering(into.Bytes, held);
  }
  if (into.Fault != TLinkFault::None && into.Fault != TLinkFault::Unreliable) into.State = TPageState::Failed;
  Figures.PageReads += static_cast<std::uint32_t>(reads);
  ++Figures.StageReadsDone;
  return into.Fault;
}

bool TFlashDump::EndIfPlayerGone(TLinkFault fault, std::uint32_t linear, TDumpOutcome& outcome) {
  if (!PlayerGone(fault)) return false;
  Pending.reset();
  outcome.End = TDumpEnd::PlayerLost;
  outcome.Lost = PageFaultText(PageFaultOf(fault), DumpPageName(linear));
  return true;
}

void TFlashDump::Record(const TPendingPage& page) {
  const TPageState before = ImageFile->State(page.Linear);
  switch (page.State) {
    case TPageState::Verified:
      if (before != TPageState::Verified) ImageFile->StorePage(page.Linear, page.Bytes, TPageState::Verified);
      break;
    case TPageState::ReadOnce:
    case TPageState::Unsettled:
      // Bytes read agreeing are never given up for others.
      if (before != TPageState::Verified) ImageFile->StorePage(page.Linear, page.Bytes, page.State);
      break;
    default:
      // A page whose bytes the image holds keeps them.
      if (!HoldsBytes(before)) ImageFile->MarkPage(page.Linear, TPageState::Failed);
      break;
  }
  Account(page.Linear, before, ImageFile->State(page.Linear));
  if (++Unflushed >= PagesBetweenFlushes) {
    ImageFile->Flush();
    Unflushed = 0;
  }
}

void TFlashDump::Account(std::uint32_t linear, TPageState before, TPageState after) {
  if (!Figures.Planned || before == after || !Plan.Pages[linear]) return;
  const auto tallyOf = [&](TPageState state) -> std::uint32_t* {
    if (state == TPageState::Verified) return &Figures.PagesVerified;
    return state == TPageState::ReadOnce ? &Figures.PagesReadOnce : nullptr;
  };
  if (std::uint32_t* const left = tallyOf(before)) --*left;
  if (std::uint32_t* const entered = tallyOf(after)) ++*entered;
  // A verified page is never given up: each counts once for its songs.
  if (after != TPageState::Verified) return;
  const auto verifiedPageOf = [&](std::uint8_t song) {
    TFollowedSong& followed = Followed[song - 1U];
    if (--followed.PagesLeft > 0) return;
    ++Figures.SongsVerified;
    SongsToReport.push_back(followed.Slot);
  };
  if (SongOfPage[linear] != 0) verifiedPageOf(SongOfPage[linear]);
  for (const auto& [page, song] : SharedPages) {
    if (page == linear) verifiedPageOf(song);
  }
}

void TFlashDump::CommitPending(const TDumpObserver& observer) {
  if (Pending) {
    Record(*Pending);
    Pending.reset();
  }
  ReportSongs(observer);
}

void TFlashDump::ReportSongs(const TDumpObserver& observer) {
  if (SongsToReport.empty()) return;
  // The song's pages on disk, and the map that says so, before it is told.
  ImageFile->Flush();
  Unflushed = 0;
  const std::vector<std::int32_t> slots = std::exchange(SongsToReport, {});
  if (observer.SongVerified) {
    for (const std::int32_t slot : slots) observer.SongVerified(slot);
  }
  Report(observer);
}

std::vector<std::uint32_t> TFlashDump::ChooseSpread(bool verifiedToo, std::uint32_t besides) const {
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t linear = BlockZeroPages; linear < ImagePageCount; ++linear) {
    const TPageState state = ImageFile->State(linear);
    if (!GivesPage(state) || !Player.Fitted(ChipOf(linear)) || linear == besides ||
        std::ranges::find(Compared, linear) != Compared.end()) {
      continue;
    }
    if (state == TPageState::ReadOnce || verifiedToo) candidates.push_back(linear);
  }
  // In each of as many stretches of them, the first that holds more than
  // erased flash.
  std::vector<std::uint32_t> chosen;
  TPageBytes held;
  for (std::size_t stretch = 0; stretch < PagesToCompare; ++stretch) {
    const std::size_t end = (stretch + 1) * candidates.size() / PagesToCompare;
    for (std::size_t i = stretch * candidates.size() / PagesToCompare; i < end; ++i) {
      if (ImageFile->ReadPage(candidates[i], held) && !Erased(held)) {
        chosen.push_back(candidates[i]);
        break;
      }
    }
  }
  return chosen;
}

bool TFlashDump::CompareWithPlayer(const std::vector<std::uint32_t>& chosen, const TRefusal& refuse,
                                   TDumpOutcome& outcome, std::vector<TPendingPage>& compared) {
  TPageBytes held;
  // Each read until its reads agree, a read the image holds once counting
  // as the first: on the same player one more read settles it, and the
  // page is verified on the way.
  for (const std::uint32_t linear : chosen) {
    TPendingPage& read = compared.emplace_back();
    Compared.push_back(linear);
    if (EndIfPlayerGone(ReadPage(linear, TReading::AgainstHeld, read), linear, outcome)) return false;
    // Chosen for bytes that matched their checksum a moment ago.
    if (ImageFile->ReadPage(linear, held) && read.Fault == TLinkFault::None && Differs(linear, read.Bytes, held)) {
      refuse(linear);
    }
  }
  return compared.empty() || !EndIfPlayerGone(Link.CheckPlayer(), compared.back().Linear, outcome);
}

bool TFlashDump::Differs(std::uint32_t linear, std::span<const std::uint8_t> read,
                         std::span<const std::uint8_t> held) const {
  const std::size_t differing = BytesDiffering(read, held);
  return ImageFile->State(linear) == TPageState::Verified ? differing > 0 : differing > BytesAReadOnceMayMiss;
}

bool TFlashDump::CheckHeldPages(const std::vector<TPendingPage>& blockZero, const TDumpObserver& observer,
                                TDumpOutcome& outcome, std::vector<TPendingPage>& compared) {
  // The pages of block 0 the image holds: this player's agreed reads of
  // them are the same bytes (a read once, but for a poor cable's few).
  TPageBytes held;
  bool verifiedBlockZero = false;
  for (const TPendingPage& read : blockZero) {
    const TPageState state = ImageFile->State(read.Linear);
    if (!GivesPage(state) || !ImageFile->ReadPage(read.Linear, held)) continue;
    verifiedBlockZero = verifiedBlockZero || state == TPageState::Verified;
    // Reads that did not come, or never agreed, say nothing of whose player it is.
    if (read.Fault == TLinkFault::None && Differs(read.Linear, read.Bytes, held)) {
      RefuseAsAnotherPlayers(Path, DumpPageName(read.Linear) + " differs");
    }
  }
  // Then a few of the other pages it holds, spread over them: those read
  // once, which a dump would replace; or, when it holds no page of block 0
  // verified to tell, those verified too.
  const std::vector<std::uint32_t> chosen = ChooseSpread(!verifiedBlockZero);
  StartStage(TDumpStage::Comparing, static_cast<std::uint32_t>(chosen.size()), observer);
  if (!chosen.empty() && Stop(observer)) {
    outcome.End = TDumpEnd::Interrupted;
    return false;
  }
  return CompareWithPlayer(
      chosen,
      [&](std::uint32_t linear) {
        RefuseAsAnotherPlayers(Path, DumpPageName(linear) + " differs" +
                                         (verifiedBlockZero ? "" : ", and the image holds no page of block 0 read "
                                                                   "agreeing"));
      },
      outcome, compared);
}

bool TFlashDump::CheckEvidence(const TPendingPage& evidence, TDumpOutcome& outcome) {
  const auto refuse = [&](std::uint32_t linear) {
    throw TImageError("'" + Path + "' is an image of another player (" + DumpPageName(evidence.Linear) +
                      " differs in " + std::to_string(*evidence.DifferingFromHeld) +
                      " bytes from the read it holds, " + DumpPageName(linear) + " differs): no page it held was "
                      "replaced; " + ForceAdvice);
  };
  SpreadCompared = true;
  std::vector<std::uint32_t> chosen = ChooseSpread(true, evidence.Linear);
  // The spread's reads belong to the stage under way.
  Figures.StageReads += static_cast<std::uint32_t>(chosen.size());
  std::vector<TPendingPage> compared;
  if (!CompareWithPlayer(chosen, refuse, outcome, compared)) return false;
  for (const TPendingPage& read : compared) Record(read);
  return true;
}

void TFlashDump::TakePlayersIdentity() {
  const TPlayerIdentity& image = ImageFile->Identity();
  TPlayerIdentity taken = Player;
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    if (Options.Force) continue;
    if (image.Fitted(chip) && !Player.Fitted(chip)) {
      // Its pages fail this run; the chip may answer the next.
      taken.FlashIds[chip] = image.FlashIds[chip];
      Figures.SilentChips.push_back(chip);
    } else if (!image.Fitted(chip) && Player.Fitted(chip)) {
      Figures.NewChips.push_back(chip);
    }
  }
  if (taken != image) ImageFile->SetIdentity(taken);
}

void TFlashDump::DecodeTable(const std::vector<TPendingPage>& blockZero) {
  // Block 0 as the image now holds it: this run's agreed reads, or for a
  // page whose reads did not come or agree, the read an earlier run kept.
  auto pages = std::make_unique<TBlockZeroPages>();
  for (const TPendingPage& read : blockZero) {
    std::array<std::uint8_t, ImagePageBytes>& page = (*pages)[read.Linear];
    if (read.State == TPageState::Verified) {
      page = read.Bytes;
    } else if (!GivesPage(ImageFile->State(read.Linear)) || !ImageFile->ReadPage(read.Linear, page)) {
      return;
    }
  }
  auto info = std::make_unique<TFilesystemInfo>();
  DecodeFilesystemInfo(*pages, *info);
  Table = std::make_unique<TVoqFilesystem>(*info);
}

bool TFlashDump::ReadBlockZero(const TDumpObserver& observer, TDumpOutcome& outcome) {
  StartStage(TDumpStage::BlockZero, BlockZeroPages, observer);
  std::vector<TPendingPage> pages(BlockZeroPages);
  for (std::uint32_t page = 0; page < BlockZeroPages; ++page) {
    if (Stop(observer)) {
      outcome.End = TDumpEnd::Interrupted;
      return false;
    }
    if (EndIfPlayerGone(ReadPage(page, TReading::Agreed, pages[page]), page, outcome)) return false;
    Report(observer);
  }
  if (EndIfPlayerGone(Link.CheckPlayer(), BlockZeroPages - 1, outcome)) return false;
  std::vector<TPendingPage> compared;
  if (!Options.Force && !CheckHeldPages(pages, observer, outcome, compared)) return false;
  // The image is this player's (or taken for it): from here it changes.
  if (Options.Force) {
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      if (ImageFile->State(linear) == TPageState::Verified) ImageFile->Distrust(linear);
    }
  }
  TakePlayersIdentity();
  Figures.DamagedPages = static_cast<std::uint32_t>(ImageFile->DropDamagedPages().size());
  for (const TPendingPage& read : pages) Record(read);
  for (const TPendingPage& read : compared) Record(read);
  DecodeTable(pages);
  return true;
}

void TFlashDump::MakePlan() {
  Plan = PlanImage(ImageFile->Identity(), Table.get());
  Figures.PagesInDump = Plan.Count;
  Figures.WholeFlash = Plan.WholeFlash;
  Figures.TableReason = Plan.Reason;
  FailedThisRun.assign(ImagePageCount, false);
  for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
    const TPageState state = ImageFile->State(linear);
    if (!Plan.Pages[linear]) {
      // Not the player's, or planned by an earlier run and not needed.
      if (state == TPageState::NotRead || state == TPageState::Failed) {
        ImageFile->MarkPage(linear, TPageState::NotOnPlayer);
      }
      continue;
    }
    if (!Player.Fitted(ChipOf(linear)) && !Options.Force && !HoldsBytes(state)) {
      // A chip that does not answer now: its pages fail unread.
      ImageFile->MarkPage(linear, TPageState::Failed);
    }
    Figures.PagesVerified += state == TPageState::Verified ? 1 : 0;
    Figures.PagesReadOnce += state == TPageState::ReadOnce ? 1 : 0;
  }
  SongOfPage.assign(ImagePageCount, 0);
  for (const TSongPages& song : Plan.Songs) {
    ++Figures.SongsListed;
    if (!song.Whole) continue;
    const auto index = static_cast<std::uint8_t>(Followed.size() + 1);
    TFollowedSong& followed = Followed.emplace_back();
    followed.Slot = song.Slot;
    for (const std::uint32_t linear : song.Pages) {
      if (ImageFile->State(linear) == TPageState::Verified) continue;
      ++followed.PagesLeft;
      if (SongOfPage[linear] == 0) {
        SongOfPage[linear] = index;
      } else {
        SharedPages.emplace_back(linear, index);
      }
    }
    if (followed.PagesLeft == 0) {
      ++Figures.SongsVerified;
      SongsToReport.push_back(song.Slot);
    }
  }
  Figures.Planned = true;
}

std::uint32_t TFlashDump::ReadsOf(const std::vector<std::uint32_t>& pages) const {
  std::uint32_t reads = 0;
  for (const std::uint32_t linear : pages) {
    const TPageState state = ImageFile->State(linear);
    if (!HoldsBytes(state)) {
      reads += Options.SinglePass ? 1 : 2;
    } else if (HeldToVerify(state) && !Options.SinglePass) {
      ++reads;
    }
  }
  return reads;
}

bool TFlashDump::ReadAndVerify(const std::vector<std::uint32_t>& pages, const TDumpObserver& observer,
                               TDumpOutcome& outcome, std::vector<std::uint32_t>& failed) {
  std::vector<std::uint32_t> step;
  for (const std::uint32_t linear : pages) {
    if (!HoldsBytes(ImageFile->State(linear))) step.push_back(linear);
  }
  if (!ReadPages(step, TStep::Read, observer, outcome, &failed)) return false;
  if (Options.SinglePass) return true;
  step.clear();
  for (const std::uint32_t linear : pages) {
    if (HeldToVerify(ImageFile->State(linear)) && !FailedThisRun[linear]) step.push_back(linear);
  }
  return ReadPages(step, TStep::Verify, observer, outcome, &failed);
}

bool TFlashDump::ReadInOrderOfValue(const TDumpObserver& observer, TDumpOutcome& outcome,
                                    std::vector<std::uint32_t>& failed) {
  // The pages this run reads: planned, beyond block 0, on a chip that
  // answers (or any, forced); each once.
  std::vector<bool> toRead(ImagePageCount, false);
  for (std::uint32_t linear = BlockZeroPages; linear < ImagePageCount; ++linear) {
    toRead[linear] = Plan.Pages[linear] && (Player.Fitted(ChipOf(linear)) || Options.Force);
  }
  if (!Plan.WholeFlash && !Plan.Songs.empty()) {
    // Each song's pages not taken by a song before it, one song's at a time.
    const auto pagesOf = [&](const TSongPages& song, std::vector<bool>& left) {
      std::vector<std::uint32_t> pages;
      for (const std::uint32_t linear : song.Pages) {
        if (!left[linear]) continue;
        left[linear] = false;
        pages.push_back(linear);
      }
      return pages;
    };
    std::vector<bool> counted = toRead;
    std::uint32_t reads = 0;
    for (const TSongPages& song : Plan.Songs) reads += ReadsOf(pagesOf(song, counted));
    StartStage(TDumpStage::Songs, reads, observer);
    for (const TSongPages& song : Plan.Songs) {
      if (!ReadAndVerify(pagesOf(song, toRead), observer, outcome, failed)) return false;
    }
  }
  std::vector<std::uint32_t> rest;
  for (std::uint32_t linear = BlockZeroPages; linear < ImagePageCount; ++linear) {
    if (toRead[linear]) rest.push_back(linear);
  }
  StartStage(Plan.WholeFlash ? TDumpStage::WholeFlash : TDumpStage::FreeBlocks, ReadsOf(rest), observer);
  return ReadAndVerify(rest, observer, outcome, failed);
}

bool TFlashDump::ReadPages(const std::vector<std::uint32_t>& pages, TStep step, const TDumpObserver& observer,
                           TDumpOutcome& outcome, std::vector<std::uint32_t>* failed) {
  TPendingPage read;
  for (std::size_t at = 0; at < pages.size(); ++at) {
    const std::uint32_t linear = pages[at];
    if (Stop(observer)) {
      // The page read last stands once the player is seen still there.
      if (Pending && EndIfPlayerGone(Link.CheckPlayer(), Pending->Linear, outcome)) return false;
      CommitPending(observer);
      outcome.End = TDumpEnd::Interrupted;
      return false;
    }
    TReading reading = TReading::Once;
    if (step == TStep::Verify || ImageFile->State(linear) == TPageState::ReadOnce) {
      reading = TReading::AgainstHeld;
    } else if (linear < BlockZeroPages || (step == TStep::Retry && !Options.SinglePass)) {
      reading = TReading::Agreed;
    }
    const TLinkFault fault = ReadPage(linear, reading, read);
    if (EndIfPlayerGone(fault, linear, outcome)) return false;
    // The checks before this read saw the player: the page before it stands.
    CommitPending(observer);
    // A read held once that differs in more than a poor cable's few bytes is
    // evidence of another player's image: before it is replaced, a spread of
    // the pages the image holds is compared (once a run).
    if (!Options.Force && !SpreadCompared && read.DifferingFromHeld && *read.DifferingFromHeld > BytesAReadOnceMayMiss &&
        !CheckEvidence(read, outcome)) {
      return false;
    }
    Pending = read;
    if (failed && fault != TLinkFault::None) {
      failed->push_back(linear);
      FailedThisRun[linear] = true;
      // Its second read does not come this run.
      if (step == TStep::Read && !Options.SinglePass && Figures.StageReads > 0) --Figures.StageReads;
    }
    // The last page stands once the player is seen after it, before the
    // progress tells of it (and of the song it ends).
    if (at + 1 == pages.size()) {
      if (EndIfPlayerGone(Link.CheckPlayer(), linear, outcome)) return false;
      CommitPending(observer);
    }
    Report(observer);
  }
  return true;
}

TDumpOutcome TFlashDump::Run(const TDumpObserver& observer) {
  TDumpOutcome outcome;
  Figures = {};
  Table.reset();
  Followed.clear();
  SharedPages.clear();
  SongsToReport.clear();
  Compared.clear();
  SpreadCompared = false;
  bool going = true;
  try {
    going = ReadBlockZero(observer, outcome);
    if (going) {
      MakePlan();
      ReportSongs(observer);
      std::vector<std::uint32_t> failed;
      going = ReadInOrderOfValue(observer, outcome, failed);
      // Then every page that did not come, block 0's first.
      std::vector<std::uint32_t> retries;
      for (std::uint32_t linear = 0; linear < BlockZeroPages; ++linear) {
        if (ImageFile->State(linear) != TPageState::Verified) retries.push_back(linear);
      }
      std::ranges::sort(failed);
      for (const std::uint32_t linear : failed) {
        if (ImageFile->State(linear) != TPageState::Verified) retries.push_back(linear);
      }
      retries.erase(std::unique(retries.begin(), retries.end()), retries.end());
      if (going && !retries.empty()) {
        StartStage(TDumpStage::Retrying, static_cast<std::uint32_t>(retries.size()), observer);
        going = ReadPages(retries, TStep::Retry, observer, outcome, nullptr);
      }
    }
    ImageFile->FlushToDisk();
  } catch (...) {
    // What was stored before the failure counts once it is on disk.
    Pending.reset();
    try {
      ImageFile->Flush();
    } catch (...) {
      // The map holds the states of the last flush that got through.
    }
    throw;
  }
  if (!going) return outcome;
  Figures.Stage = TDumpStage::Done;
  if (Figures.PagesVerified + Figures.PagesReadOnce < Figures.PagesInDump) {
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      if (Plan.Pages[linear] && !GivesPage(ImageFile->State(linear))) outcome.PagesNotRead.push_back(linear);
    }
  }
  if (!outcome.PagesNotRead.empty()) {
    outcome.End = TDumpEnd::PagesFailed;
  } else {
    outcome.End = Figures.PagesReadOnce > 0 ? TDumpEnd::ReadOnce : TDumpEnd::Complete;
  }
  return outcome;
}

}  // namespace voq
