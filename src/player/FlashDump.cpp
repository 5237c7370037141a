#include "player/FlashDump.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "player/PageRead.h"

namespace voq {

namespace {

// The pages of block 0 are read with the rest of each page, the spare bytes
// the filesystem information leaves.
constexpr std::uint32_t BlockZeroPages = PagesPerBlock;
// The block whose pages would lie past the last chip.
constexpr std::int32_t LastBlockOnChips = ChipCount * PagesPerChip / PagesPerBlock - 1;
// A page of block 0 that reads other than the image holds it is read this
// many times more before the image counts as another player's.
constexpr int MoreReadsOfADifferingPage = 3;
// Stored pages are put on disk, and the map with them, after this many: some
// two seconds of a real player's reads, so that a sync on a slow stick costs
// little of the dump, and a dump stopped hard reads at most these again.
constexpr std::uint32_t PagesBetweenFlushes = 16 * PagesPerBlock;

std::int32_t BlockOf(std::uint32_t linear) { return static_cast<std::int32_t>(linear / PagesPerBlock); }

bool PlayerGone(TLinkFault fault) { return fault == TLinkFault::NotAnswering || fault == TLinkFault::Changed; }

}  // namespace

TPlayerIdentity IdentifyPlayer(TVoqLink& link) {
  TPlayerIdentity identity;
  // The status the connection exchange has just had: asked again, a read
  // gone wrong would be stamped into the image for good.
  identity.StatusByte = static_cast<std::uint8_t>(PlayerReadyStatus);
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    const std::uint16_t id = link.ReadFlashId(chip);
    // An empty chip place answers with the floating lines, which need not
    // stand still: asked again, a chip answers alike.
    const bool stands = id != NoChipId && link.CheckFlashId(chip) == TLinkFault::None;
    identity.FlashIds[chip] = stands ? id : NoChipId;
  }
  return identity;
}

std::optional<std::bitset<BlockCount + 1>> BlocksToDump(const TFilesystemInfo& info, const TPlayerIdentity& identity,
                                                        std::string& reason) {
  std::bitset<BlockCount + 1> present;
  for (std::int32_t block = 1; block <= LastBlockOnChips; ++block) {
    const TBlockLink& record = info.Blocks[static_cast<std::size_t>(block - 1)];
    if (record.Successor == AbsentBlock) continue;
    if (!identity.Fitted(LocateBlockPage(block, 0).Chip)) {
      reason = "block " + std::to_string(block) + " is present on a chip place with no chip";
      return std::nullopt;
    }
    present.set(static_cast<std::size_t>(block));
  }
  if (present.none()) {
    reason = "it has no block present";
    return std::nullopt;
  }
  // Every link names a block the table has, or none.
  const auto names = [&](std::uint16_t link) {
    return link == NoBlock || (link >= 1 && link <= LastBlockOnChips && present.test(link));
  };
  for (std::int32_t block = 1; block <= LastBlockOnChips; ++block) {
    const TBlockLink& record = info.Blocks[static_cast<std::size_t>(block - 1)];
    if (!present.test(static_cast<std::size_t>(block))) continue;
    if (!names(record.Successor) || !names(record.Predecessor)) {
      reason = "the links of block " + std::to_string(block) + " name no block it has";
      return std::nullopt;
    }
  }
  if (!names(info.FreeListHead)) {
    reason = "the chain of free blocks starts at no block it has";
    return std::nullopt;
  }
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = info.Entries[static_cast<std::size_t>(slot)];
    if (entry.FileId != EmptySlotId && !names(entry.FirstBlock)) {
      reason = "the song in slot " + std::to_string(slot) + " starts at no block it has";
      return std::nullopt;
    }
  }
  return present;
}

std::string DumpPageName(std::uint32_t linear) {
  return "page " + std::to_string(linear % PagesPerBlock) + " of block " + std::to_string(BlockOf(linear));
}

TLinkFault TFlashDump::ReadPage(std::uint32_t linear, TPendingPage& into) {
  into.Linear = linear;
  const auto chip = static_cast<std::uint8_t>(linear / ImagePagesPerChip);
  const auto page = static_cast<std::uint16_t>(linear % ImagePagesPerChip);
  ++Count.PagesRead;
  into.Fault = ReadFlashPage(Link, chip, page, FlashPageSize, into.Bytes, into.Bytes);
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
  const TPageState before = Image.State(page.Linear);
  switch (page.Fault) {
    case TLinkFault::None:
      Image.StorePage(page.Linear, page.Bytes,
                      Link.ReadCheck() == TReadCheck::Verified ? TPageState::Verified : TPageState::ReadOnce);
      ++Count.PagesGood;
      break;
    case TLinkFault::Unreliable:
      Image.StorePage(page.Linear, page.Bytes, TPageState::Unsettled);
      break;
    default:
      // A page whose likeliest bytes are kept keeps them.
      if (before != TPageState::Unsettled) Image.MarkPage(page.Linear, TPageState::Failed);
      break;
  }
  if (++Unflushed >= PagesBetweenFlushes) {
    Image.Flush();
    Unflushed = 0;
  }
}

void TFlashDump::CommitPending() {
  if (!Pending) return;
  Record(*Pending);
  Pending.reset();
}

bool TFlashDump::DumpBlockZero(const TDumpObserver& observer, TDumpOutcome& outcome) {
  std::vector<TPendingPage> pages(BlockZeroPages);
  for (std::uint32_t page = 0; page < BlockZeroPages; ++page) {
    if (Stop(observer)) {
      outcome.End = TDumpEnd::Interrupted;
      return false;
    }
    if (Lost(ReadPage(page, pages[page]), page, outcome)) return false;
    Report(observer);
  }
  // Against the image: a page it holds good that reads otherwise is read
  // again; a player that never gives it back as held is another player.
  std::array<std::uint8_t, ImagePageBytes> held;
  for (TPendingPage& read : pages) {
    if (!ReadAsDelivered(Image.State(read.Linear)) || !Image.ReadPage(read.Linear, held)) continue;
    for (int again = 0; read.Fault != TLinkFault::None || !std::ranges::equal(read.Bytes, held); ++again) {
      if (again == MoreReadsOfADifferingPage) {
        // Reads that did not come at all say nothing of whose player it is.
        if (read.Fault != TLinkFault::None) break;
        throw TImageError("'" + Image.Path() + "' is an image of another player (" + DumpPageName(read.Linear) +
                          " differs): it is left as it was; dump this player into another file");
      }
      ++Count.PagesToRead;
      if (Lost(ReadPage(read.Linear, read), read.Linear, outcome)) return false;
      Report(observer);
    }
  }
  if (Lost(Link.CheckPlayer(), BlockZeroPages - 1, outcome)) return false;
  for (const TPendingPage& read : pages) {
    if (!ReadAsDelivered(Image.State(read.Linear))) Record(read);
  }
  return true;
}

std::vector<TFlashDump::TPagePlan> TFlashDump::PlanPages() {
  std::vector<TPagePlan> plan(ImagePageCount, TPagePlan::Skip);
  std::fill_n(plan.begin(), BlockZeroPages, TPagePlan::Read);
  bool readable = true;
  TFilesystemInfo info{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(&info);
  std::array<std::uint8_t, ImagePageBytes> page;
  for (std::uint32_t linear = 0; linear < BlockZeroPages && readable; ++linear) {
    readable = ReadAsDelivered(Image.State(linear)) && Image.ReadPage(linear, page);
    if (!readable) break;
    std::memcpy(bytes + std::size_t{linear} * InfoPageSize, page.data(), InfoPageSize);
  }
  std::optional<std::bitset<BlockCount + 1>> blocks;
  if (readable) {
    SwapFilesystemWords(info);
    blocks = BlocksToDump(info, Image.Identity(), Count.TableReason);
  }
  Count.WholeFlash = !blocks;
  for (std::int32_t block = 1; block <= LastBlockOnChips; ++block) {
    const bool fitted = Image.Identity().Fitted(LocateBlockPage(block, 0).Chip);
    TPagePlan pages = TPagePlan::Skip;
    if (blocks ? blocks->test(static_cast<std::size_t>(block)) : fitted) {
      pages = TPagePlan::Read;
    } else if (readable && !fitted && info.Blocks[static_cast<std::size_t>(block - 1)].Successor != AbsentBlock) {
      // A chip that did not answer the identification, where the table
      // has blocks: they are lost to this dump, and it must not say
      // complete.
      pages = TPagePlan::NoChip;
    }
    std::fill_n(plan.begin() + block * PagesPerBlock, PagesPerBlock, pages);
  }
  return plan;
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
    const TLinkFault fault = ReadPage(linear, read);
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

TDumpOutcome TFlashDump::Run(const TDumpObserver& observer) {
  TDumpOutcome outcome;
  Count = {};
  Count.PagesToRead = BlockZeroPages;
  bool going = true;
  try {
    going = DumpBlockZero(observer, outcome);
    std::vector<TPagePlan> plan;
    if (going) {
      plan = PlanPages();
      std::vector<std::uint32_t> toRead;
      Count.PagesInDump = 0;
      Count.PagesGood = 0;
      for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
        const TPageState state = Image.State(linear);
        if (plan[linear] == TPagePlan::Skip) {
          if (state == TPageState::NotRead) Image.MarkPage(linear, TPageState::NotOnPlayer);
          continue;
        }
        ++Count.PagesInDump;
        if (ReadAsDelivered(state)) {
          ++Count.PagesGood;
        } else if (plan[linear] == TPagePlan::NoChip) {
          if (state != TPageState::Unsettled) Image.MarkPage(linear, TPageState::Failed);
        } else if (linear >= BlockZeroPages) {
          toRead.push_back(linear);
        }
      }
      Count.PagesToRead += static_cast<std::uint32_t>(toRead.size());
      Count.Planned = true;
      Report(observer);
      std::vector<std::uint32_t> failed;
      going = ReadPages(toRead, observer, outcome, &failed);
      // Then every page that failed, block 0's first.
      std::vector<std::uint32_t> retries;
      for (std::uint32_t linear = 0; linear < BlockZeroPages; ++linear) {
        if (!ReadAsDelivered(Image.State(linear))) retries.push_back(linear);
      }
      retries.insert(retries.end(), failed.begin(), failed.end());
      if (going && !retries.empty()) {
        Count.PagesToRead += static_cast<std::uint32_t>(retries.size());
        Report(observer);
        going = ReadPages(retries, observer, outcome, nullptr);
      }
    }
    Image.FlushToDisk();
    if (!plan.empty()) {
      for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
        if (plan[linear] != TPagePlan::Skip && !ReadAsDelivered(Image.State(linear))) {
          outcome.PagesNotGood.push_back(linear);
        }
      }
    }
  } catch (...) {
    // What was stored before the failure counts once it is on disk.
    Pending.reset();
    try {
      Image.Flush();
    } catch (...) {
      // The map holds the states of the last flush that got through.
    }
    throw;
  }
  if (going) outcome.End = outcome.PagesNotGood.empty() ? TDumpEnd::Complete : TDumpEnd::PagesFailed;
  return outcome;
}

}  // namespace voq
