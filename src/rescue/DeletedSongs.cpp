#include "rescue/DeletedSongs.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "mp3/StreamJoin.h"
#include "player/ChainWalker.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"

namespace voq {

namespace {

// The first and the last pages of a block kept from the look at it: the
// frames that run over its end with their bit reservoir, and those its
// first frames need.
constexpr std::int32_t KeptPages = 5;
// How far into a block its first frame header may lie: the longest frame a
// header can announce.
constexpr std::int64_t FirstFrameReach = 2881;
constexpr std::size_t Id3v1Size = 128;
// The most ways of the right length a song's music check chooses among.
constexpr std::size_t MostWays = 8;

std::string BlockText(std::int32_t block) { return "block " + std::to_string(block); }

}  // namespace

struct TDeletedSongs::TBlock {
  std::int32_t Number = 0;
  std::vector<std::uint8_t> Head;  // its first pages
  std::vector<std::uint8_t> Tail;  // its last pages
  TMp3Format Format;
  std::vector<std::int64_t> Starts;  // where runs of its frames start in Head, first to last
  bool Tagged = false;               // an ID3v2 tag at its first byte
  bool FromStart = false;            // it begins a song
  bool RunsOver = false;             // its frames run over its end
  bool TailMissing = false;          // a page of its last ones is not in the image
  std::optional<std::int32_t> MissingTailPage;  // the first of them
  std::optional<std::int64_t> Overhang;  // where its frames go on in the next block, when its last header says
  std::int64_t Entry = 0;            // its first frame, where a song (or a part of one) starts in it
  std::optional<std::int32_t> Next;
  std::optional<std::int32_t> Previous;
  TSongStop Stop = TSongStop::End;
  std::int32_t Fitting = 0;
  std::vector<std::int32_t> Proven;   // every block proven to go on it
  // Where a song ends in it, when its frames stop in its last pages (then
  // only tags or erased bytes); or that they stop before those pages.
  std::optional<std::int64_t> EndInTail;
  bool EndsBeforeTail = false;
  // For a song's start: its bytes up to its last frame, as the Xing/Info
  // header of its first frame counts them (its tag at the start included).
  std::optional<std::int64_t> StreamBytes;
  // For a song's start: the check of its frames that the encoder's tag in
  // its Info frame holds, from the block's start.
  std::optional<TMusicCheck> Music;
};

std::string SongStopText(const TSongRead& read) {
  const std::string after = " after " + BlockText(read.LastBlock);
  switch (read.Stop) {
    case TSongStop::End:
      return {};
    case TSongStop::NoBlockFits:
      return "no block fits" + after;
    case TSongStop::BlocksFit:
      return std::to_string(read.Fitting) + " blocks fit" + after;
    case TSongStop::Shared:
      return BlockText(read.Fitting) + " fits" + after + " and after another block";
    case TSongStop::NoProof:
      return "layer I or II frames: no join is proven" + after;
    case TSongStop::PageMissing:
      return "page " + std::to_string(read.MissingPage) + " of " + BlockText(read.MissingBlock) +
             " is not in the image";
    case TSongStop::FramesBreak:
      return "its frames break in " + BlockText(read.LastBlock);
    case TSongStop::SizeDisagrees:
      return "its frames do not end at the size of its entry";
  }
  return {};
}

TDeletedSongs::TDeletedSongs(TPageSource& pages, const TVoqFilesystem& filesystem)
    : Pages(pages), Filesystem(filesystem), Prover(std::make_unique<TJoinProver>()) {
  LookAtBlocks();
  Join();
  CollectSongs();
}

TDeletedSongs::~TDeletedSongs() = default;

namespace {

// Reads pages first to last of block into bytes (from its start); false
// when one is not in the image. Throws for a page whose bytes fail their
// checksum.
bool ReadPages(TPageSource& pages, std::int32_t block, std::int32_t first, std::int32_t last,
               std::span<std::uint8_t> bytes) {
  for (std::int32_t page = first; page <= last; ++page) {
    const std::span<std::uint8_t> into =
        bytes.subspan(static_cast<std::size_t>(page - first) * FlashPageSize, FlashPageSize);
    const TSalvagedPage got = pages.SalvagePage(LocateBlockPage(block, page), FlashPageSize, into);
    if (got.Yield == TPageYield::Stored && got.Fault != TPageFault::None) {
      throw TFilesystemError(PageFaultText(got.Fault, "page " + std::to_string(page) + " of " + BlockText(block)));
    }
    if (got.Yield != TPageYield::Stored) return false;
  }
  return true;
}

// Whether the run from `from` in bytes is one a block's frames may start
// with: it runs over their end, or ends at a stream's end (the last frames
// of a song, then only tags or erased bytes).
bool StartsRun(std::span<const std::uint8_t> bytes, std::int64_t from) {
  const std::optional<TFrameRun> run = WalkFrames(bytes, from);
  if (!run) return false;
  // Its next frame starts at their end or beyond, or its header is cut by it.
  if (RunsOver(*run, bytes)) return run->Frames >= 2;
  // Its last frame ends where the song's bytes do: a run that ends in
  // erased bytes is none.
  return run->Frames >= 1 && run->WholeEnd == run->Next && bytes[static_cast<std::size_t>(run->Next) - 1] != 0xFF &&
         OnlyTagsAndErased(bytes, run->Next);
}

}  // namespace

void TDeletedSongs::LookAtBlocks() {
  std::vector<bool> used(static_cast<std::size_t>(BlocksOnChips), false);
  std::vector<std::string> damage;  // a listed song's damaged chain: its blocks up to the damage stay its own
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    for (const std::int32_t block : BlocksInUse(Filesystem, slot, damage)) {
      if (block < BlocksOnChips) used[static_cast<std::size_t>(block)] = true;
    }
  }
  TChainWalker free(Filesystem, "the chain of free blocks");
  try {
    std::int32_t previous = -1;
    for (std::int32_t block = free.Start(ChainStart(Filesystem.Info().FreeListHead)); block != -1;
         block = free.Next()) {
      if (previous != -1) FreeBefore[block] = previous;
      previous = block;
    }
  } catch (const TFilesystemError&) {
    // The free chain's order is a hint only: what came of it is enough.
  }
  const std::size_t kept = static_cast<std::size_t>(KeptPages) * FlashPageSize;
  for (std::int32_t number = 1; number <= LastBlockOnChips; ++number) {
    if (used[static_cast<std::size_t>(number)] || Filesystem.BlockRecord(number).Successor == AbsentBlock) continue;
    TBlock block;
    block.Number = number;
    block.Head.resize(kept);
    if (!ReadPages(Pages, number, 0, KeptPages - 1, block.Head)) continue;
    std::int64_t from = 0;
    if (const std::int64_t tagEnd = Id3v2TagEnd(block.Head); tagEnd > 0) {
      // A song's start: its first frames after the tag, read as far.
      if (tagEnd + static_cast<std::int64_t>(kept) > BlockSize) continue;
      const auto pages = static_cast<std::int32_t>((tagEnd + static_cast<std::int64_t>(kept) + FlashPageSize - 1) /
                                                   FlashPageSize);
      if (pages > KeptPages) {
        block.Head.resize(static_cast<std::size_t>(pages) * FlashPageSize);
        if (!ReadPages(Pages, number, KeptPages, pages - 1,
                       std::span(block.Head).subspan(kept))) {
          continue;
        }
      }
      block.Tagged = true;
      from = tagEnd;
      if (StartsRun(block.Head, tagEnd)) block.Starts.push_back(tagEnd);
    } else {
      const std::int64_t reach = std::min(FirstFrameReach, static_cast<std::int64_t>(block.Head.size()));
      for (std::int64_t at = 0; at < reach; ++at) {
        if (block.Head[static_cast<std::size_t>(at)] == 0xFF && StartsRun(block.Head, at)) block.Starts.push_back(at);
      }
    }
    if (block.Starts.empty()) continue;
    // Its first frame: the start of the longest run (a header that bytes
    // of audio make up by chance seldom leads to a second one).
    std::int64_t first = block.Starts.front();
    std::int64_t longest = 0;
    for (const std::int64_t start : block.Starts) {
      if (const std::int64_t frames = WalkFrames(block.Head, start)->Frames; frames > longest) {
        longest = frames;
        first = start;
      }
    }
    block.Format = WalkFrames(block.Head, first)->Format;
    block.FromStart = first == from && (block.Tagged || BeginsStream(std::span(block.Head).subspan(0)));
    block.Entry = first;
    if (block.FromStart) {
      const std::span<const std::uint8_t> frames = std::span(block.Head).subspan(static_cast<std::size_t>(first));
      if (const std::optional<std::int64_t> bytes = InfoStreamBytes(frames)) {
        block.StreamBytes = first + *bytes;
      }
      if (std::optional<TMusicCheck> music = InfoMusicCheck(frames)) {
        music->From += first;
        music->End += first;
        block.Music = music;
      }
    }
    // Its last pages: read now, or from its first ones where a tag made
    // those reach them.
    const auto headPages = static_cast<std::int32_t>(block.Head.size() / FlashPageSize);
    constexpr std::int32_t TailFirst = PagesPerBlock - KeptPages;
    block.Tail.resize(kept);
    for (std::int32_t page = TailFirst; page < PagesPerBlock && !block.MissingTailPage; ++page) {
      const std::span<std::uint8_t> into =
          std::span(block.Tail).subspan(static_cast<std::size_t>(page - TailFirst) * FlashPageSize, FlashPageSize);
      if (page < headPages) {
        std::copy_n(block.Head.begin() + static_cast<std::ptrdiff_t>(page) * FlashPageSize, FlashPageSize,
                    into.begin());
      } else if (!ReadPages(Pages, number, page, page, into)) {
        block.MissingTailPage = page;
      }
    }
    block.TailMissing = block.MissingTailPage.has_value();
    if (!block.TailMissing) {
      const std::optional<TFrameRun> run = FindFrameRun(block.Tail, FirstFrameReach);
      const auto size = static_cast<std::int64_t>(block.Tail.size());
      if (run && run->Format == block.Format && RunsOver(*run, block.Tail)) {
        block.RunsOver = true;
        if (run->Next >= size) block.Overhang = run->Next - size;
      } else if (run && run->Format == block.Format && OnlyTagsAndErased(block.Tail, run->Next)) {
        block.EndInTail = BlockSize - size + Mp3TagsAfter(block.Tail, run->Next);
      } else {
        block.EndsBeforeTail = std::ranges::all_of(block.Tail, [](std::uint8_t byte) { return byte == 0xFF; });
      }
    }
    Blocks.emplace(number, std::move(block));
  }
}

std::optional<std::int32_t> OneLeftFurther(std::int32_t block, std::span<const TFurther> proven) {
  std::optional<std::int32_t> left;
  std::size_t count = 0;
  for (const TFurther& next : proven) {
    const bool goesNowhere = !next.GoesOnUnknown && std::ranges::none_of(next.Proven, [&](std::int32_t after) {
      return after != block && after != next.Block;
    });
    const bool another = std::ranges::any_of(next.OneAfter, [&](std::int32_t owner) { return owner != block; });
    if (goesNowhere || another) continue;
    left = next.Block;
    ++count;
  }
  if (count != 1) return std::nullopt;
  return left;
}

void TDeletedSongs::Join() {
  using TKey = std::tuple<int, int, std::int32_t, std::int64_t>;
  std::map<TKey, std::vector<std::int32_t>> byStart;
  std::map<std::tuple<int, int, std::int32_t>, std::vector<std::int32_t>> byFormat;
  for (const auto& [number, block] : Blocks) {
    if (block.Tagged) continue;  // a song's start goes on nothing
    for (const std::int64_t start : block.Starts) {
      byStart[{block.Format.Version, block.Format.Layer, block.Format.Rate, start}].push_back(number);
    }
    byFormat[{block.Format.Version, block.Format.Layer, block.Format.Rate}].push_back(number);
  }
  std::set<std::int32_t> unprovable;  // blocks whose frames keep no reservoir
  for (auto& [number, block] : Blocks) {
    if (block.TailMissing) {
      block.Stop = TSongStop::PageMissing;
      continue;
    }
    if (!block.RunsOver) continue;
    const std::vector<std::int32_t>* candidates = nullptr;
    if (block.Overhang) {
      const auto found = byStart.find({block.Format.Version, block.Format.Layer, block.Format.Rate, *block.Overhang});
      if (found != byStart.end()) candidates = &found->second;
    } else {
      const auto found = byFormat.find({block.Format.Version, block.Format.Layer, block.Format.Rate});
      if (found != byFormat.end()) candidates = &found->second;
    }
    for (const std::int32_t other : candidates ? *candidates : std::vector<std::int32_t>{}) {
      if (other == number) continue;
      const TJoinEvidence evidence = Prover->Prove(block.Tail, Blocks.at(other).Head);
      if (evidence == TJoinEvidence::Proven) block.Proven.push_back(other);
      if (evidence == TJoinEvidence::Unprovable) unprovable.insert(number);
    }
  }
  // The free chain's order chooses among the blocks the bytes prove: a
  // deleted song's next block lies before it in the chain.
  std::map<std::int32_t, std::vector<std::int32_t>> chosen;
  for (const auto& [number, block] : Blocks) {
    std::vector<std::int32_t> proven = block.Proven;
    const auto hint = FreeBefore.find(number);
    if (proven.size() > 1 && hint != FreeBefore.end() && std::ranges::find(proven, hint->second) != proven.end()) {
      proven = {hint->second};
    }
    if (!proven.empty()) chosen[number] = std::move(proven);
  }
  // Where more than one block is proven, each is looked at a block further
  // (OneLeftFurther).
  std::map<std::int32_t, std::vector<std::int32_t>> onlyAfter;  // block -> the blocks it is the one proven after
  for (const auto& [number, proven] : chosen) {
    if (proven.size() == 1) onlyAfter[proven.front()].push_back(number);
  }
  std::map<std::int32_t, std::vector<std::int32_t>> claims;  // block -> the blocks it goes on
  for (auto& [number, block] : Blocks) {
    const auto found = chosen.find(number);
    std::vector<std::int32_t> proven = found != chosen.end() ? found->second : std::vector<std::int32_t>{};
    if (proven.size() > 1) {
      std::vector<TFurther> further;
      for (const std::int32_t other : proven) {
        const TBlock& next = Blocks.at(other);
        const auto owners = onlyAfter.find(other);
        further.push_back({.Block = other,
                           .GoesOnUnknown = !next.RunsOver || next.TailMissing || unprovable.contains(other),
                           .Proven = next.Proven,
                           .OneAfter = owners != onlyAfter.end() ? owners->second : std::vector<std::int32_t>{}});
      }
      if (const std::optional<std::int32_t> one = OneLeftFurther(number, further)) proven = {*one};
    }
    if (proven.size() == 1) {
      block.Next = proven.front();
      claims[proven.front()].push_back(number);
    } else if (proven.size() > 1) {
      block.Stop = TSongStop::BlocksFit;
      block.Fitting = static_cast<std::int32_t>(proven.size());
    } else if (block.RunsOver && !block.TailMissing) {
      block.Stop = unprovable.contains(number) ? TSongStop::NoProof : TSongStop::NoBlockFits;
    }
  }
  // A block that two go on is neither's.
  for (const auto& [next, before] : claims) {
    if (before.size() == 1) {
      Blocks.at(next).Previous = before.front();
      continue;
    }
    for (const std::int32_t number : before) {
      TBlock& block = Blocks.at(number);
      block.Next.reset();
      block.Stop = TSongStop::Shared;
      block.Fitting = next;
    }
  }
}

void TDeletedSongs::CollectSongs() {
  std::set<std::int32_t> taken;
  const auto chainFrom = [&](std::int32_t first, std::size_t most) {
    std::vector<std::int32_t> chain{first};
    taken.insert(first);
    for (std::optional<std::int32_t> next = Blocks.at(first).Next;
         next && chain.size() < most && !taken.contains(*next); next = Blocks.at(*next).Next) {
      chain.push_back(*next);
      taken.insert(*next);
    }
    return chain;
  };
  const auto stopOf = [&](TFoundSong& song) {
    const TBlock& last = Blocks.at(song.Blocks.back());
    song.Stop = last.RunsOver || last.TailMissing ? last.Stop : TSongStop::End;
    song.Fitting = last.Fitting;
  };
  // The slots marked empty whose entries still name a song.
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
    const TFileEntry& entry = Filesystem.GetFileEntry(slot);
    const std::int32_t first = ChainStart(entry.FirstBlock);
    if (entry.FileId != EmptySlotId || FieldText(entry.FileName).empty() || entry.FileSize == 0 ||
        entry.FileSize >= SongSizeLimit || !Blocks.contains(first) || taken.contains(first)) {
      continue;
    }
    TFoundSong song;
    song.Slot = slot;
    song.StoredName = std::string(FieldText(entry.FileName));
    song.EntrySize = entry.FileSize;
    const auto needed = static_cast<std::size_t>((std::int64_t{entry.FileSize} + BlockSize - 1) / BlockSize);
    song.Blocks = chainFrom(first, needed);
    if (song.Blocks.size() < needed) {
      // Where more than one block goes on, the entry's size may still
      // single out one way: of all the ways through blocks proven to go on
      // each other, the one of its number of blocks that ends where its
      // size says.
      for (std::size_t i = 1; i < song.Blocks.size(); ++i) taken.erase(song.Blocks[i]);
      const std::int64_t size = entry.FileSize;
      if (std::optional<std::vector<std::int32_t>> way = OneWay(first, std::span(&size, 1), taken)) {
        song.Blocks = std::move(*way);
      }
      for (const std::int32_t block : song.Blocks) taken.insert(block);
    }
    const TBlock& start = Blocks.at(first);
    song.FromStart = start.FromStart;
    song.Skip = start.FromStart ? 0 : start.Entry;
    stopOf(song);
    if (song.Blocks.size() == needed) song.Stop = TSongStop::End;
    Found.push_back(std::move(song));
  }
  // The songs no entry names, from each block no block still free goes on:
  // those that begin at a song's start first, where more than one block goes
  // on taking the one way that ends where the byte count of their Xing/Info
  // header says (with an ID3v1 tag after it or not), when there is one.
  std::vector<std::int32_t> order;
  for (const auto& [number, block] : Blocks) {
    if (block.StreamBytes) order.push_back(number);
  }
  for (const auto& [number, block] : Blocks) {
    if (!block.StreamBytes) order.push_back(number);
  }
  // A second time round, the blocks whose block before went another way.
  for (int round = 0; round < 2; ++round) {
    for (const std::int32_t number : order) {
      const TBlock& block = Blocks.at(number);
      if (taken.contains(number) || (block.Previous && !taken.contains(*block.Previous))) continue;
      TFoundSong song;
      song.Blocks = chainFrom(number, static_cast<std::size_t>(BlocksOnChips));
      const TBlock& last = Blocks.at(song.Blocks.back());
      if (block.StreamBytes && last.RunsOver && (last.Stop == TSongStop::BlocksFit || last.Stop == TSongStop::Shared)) {
        for (std::size_t i = 1; i < song.Blocks.size(); ++i) taken.erase(song.Blocks[i]);
        const std::array<std::int64_t, 2> sizes = {*block.StreamBytes,
                                                   *block.StreamBytes + static_cast<std::int64_t>(Id3v1Size)};
        if (std::optional<std::vector<std::int32_t>> way = OneWay(number, sizes, taken)) song.Blocks = std::move(*way);
        for (const std::int32_t each : song.Blocks) taken.insert(each);
      }
      song.FromStart = block.FromStart;
      song.Skip = block.FromStart ? 0 : block.Entry;
      stopOf(song);
      Found.push_back(std::move(song));
    }
  }
}

std::vector<std::vector<std::int32_t>> TDeletedSongs::Ways(std::int32_t first, std::span<const std::int64_t> sizes,
                                                            const std::set<std::int32_t>& taken) const {
  // The steps of the search before it gives up.
  constexpr std::size_t MostSteps = 100000;
  const auto blocksOf = [](std::int64_t size) { return static_cast<std::size_t>((size + BlockSize - 1) / BlockSize); };
  std::size_t most = 0;
  for (const std::int64_t size : sizes) most = std::max(most, blocksOf(size));
  std::vector<std::int32_t> way{first};
  std::vector<std::vector<std::int32_t>> found;
  std::size_t steps = 0;
  // Whether a song of one of the sizes ends in block, the last of the way.
  const auto endsThere = [&](const TBlock& block) {
    if (block.RunsOver || block.TailMissing) return false;
    return std::ranges::any_of(sizes, [&](std::int64_t size) {
      if (blocksOf(size) != way.size()) return false;
      const std::int64_t end = size - static_cast<std::int64_t>(way.size() - 1) * BlockSize;
      if (block.EndInTail) return *block.EndInTail == end;
      return block.EndsBeforeTail && end <= BlockSize - static_cast<std::int64_t>(block.Tail.size());
    });
  };
  // Every way through blocks met once, depth first, until one more than the
  // most is found.
  std::function<void()> walk = [&] {
    if (found.size() > MostWays || ++steps > MostSteps) return;
    const TBlock& block = Blocks.at(way.back());
    if (endsThere(block)) {
      found.push_back(way);
      return;
    }
    if (!block.RunsOver || way.size() >= most) return;
    for (const std::int32_t next : block.Proven) {
      if (taken.contains(next) || std::ranges::find(way, next) != way.end()) continue;
      way.push_back(next);
      walk();
      way.pop_back();
    }
  };
  walk();
  if (steps > MostSteps) return {};
  return found;
}

std::optional<std::vector<std::int32_t>> TDeletedSongs::OneWay(std::int32_t first,
                                                                std::span<const std::int64_t> sizes,
                                                                const std::set<std::int32_t>& taken) {
  const std::vector<std::vector<std::int32_t>> ways = Ways(first, sizes, taken);
  if (ways.size() == 1) return ways.front();
  const std::optional<TMusicCheck>& music = Blocks.at(first).Music;
  if (ways.size() < 2 || ways.size() > MostWays || !music) return std::nullopt;
  std::optional<std::vector<std::int32_t>> agreeing;
  for (const std::vector<std::int32_t>& way : ways) {
    if (!MusicAgrees(way, *music)) continue;
    if (agreeing) return std::nullopt;
    agreeing = way;
  }
  return agreeing;
}

bool TDeletedSongs::MusicAgrees(std::span<const std::int32_t> way, const TMusicCheck& music) {
  if (music.End > static_cast<std::int64_t>(way.size()) * BlockSize) return false;
  std::vector<std::uint8_t> bytes;
  std::uint16_t crc = 0;
  for (std::size_t index = 0; index < way.size(); ++index) {
    const std::int64_t offset = static_cast<std::int64_t>(index) * BlockSize;
    const std::int64_t begin = std::max<std::int64_t>(music.From - offset, 0);
    const std::int64_t end = std::min<std::int64_t>(music.End - offset, BlockSize);
    if (begin >= end) continue;
    if (ReadWhole(Blocks.at(way[index]), bytes) >= 0) return false;
    const std::span<const std::uint8_t> frames(bytes.data() + begin, static_cast<std::size_t>(end - begin));
    crc = MusicCrc(crc, frames);
  }
  return crc == music.Crc;
}

std::int32_t TDeletedSongs::ReadWhole(const TBlock& block, std::vector<std::uint8_t>& bytes) {
  bytes.assign(static_cast<std::size_t>(BlockSize), 0);
  std::copy(block.Head.begin(), block.Head.end(), bytes.begin());
  const auto headPages = static_cast<std::int32_t>(block.Head.size() / FlashPageSize);
  const std::int32_t tailFirst = PagesPerBlock - KeptPages;
  for (std::int32_t page = headPages; page < tailFirst; ++page) {
    const std::span<std::uint8_t> into(bytes.data() + static_cast<std::size_t>(page) * FlashPageSize, FlashPageSize);
    if (!ReadPages(Pages, block.Number, page, page, into)) return page;
  }
  if (block.MissingTailPage) return *block.MissingTailPage;
  std::copy(block.Tail.begin(), block.Tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(block.Tail.size()));
  return -1;
}

TSongRead TDeletedSongs::Read(const TFoundSong& song,
                              const std::function<void(std::span<const std::uint8_t>)>& sink) {
  TSongRead read;
  read.Stop = song.Stop;
  read.Fitting = song.Fitting;
  TMp3Check check;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> start;    // the song's first bytes, for its ID3v2 tag
  std::vector<std::uint8_t> ending;   // its last bytes given, for its ID3v1 tag
  const auto give = [&](std::span<const std::uint8_t> piece) {
    if (piece.empty()) return;
    sink(piece);
    check.Feed(piece);
    read.Bytes += static_cast<std::int64_t>(piece.size());
    if (start.empty()) start.assign(piece.begin(), piece.end());
    ending.insert(ending.end(), piece.begin(), piece.end());
    if (ending.size() > Id3v1Size) ending.erase(ending.begin(), ending.end() - static_cast<std::ptrdiff_t>(Id3v1Size));
  };
  const bool named = song.Slot.has_value();
  const auto needed = static_cast<std::size_t>((song.EntrySize + BlockSize - 1) / BlockSize);
  bool whole = song.FromStart && song.Stop == TSongStop::End;
  for (std::size_t index = 0; index < song.Blocks.size(); ++index) {
    const TBlock& block = Blocks.at(song.Blocks[index]);
    read.LastBlock = block.Number;
    const std::int64_t from = index == 0 ? song.Skip : 0;
    // Where its frames start: after the frame that runs over the end of the
    // block before.
    const std::int64_t frames =
        index == 0 ? block.Entry : Blocks.at(song.Blocks[index - 1]).Overhang.value_or(block.Entry);
    const std::int32_t missing = ReadWhole(block, bytes);
    const std::span<const std::uint8_t> all(bytes);
    if (missing >= 0) {
      // A part, to its last whole frame before the page.
      const std::optional<TFrameRun> run =
          WalkFrames(all.first(static_cast<std::size_t>(missing) * FlashPageSize), frames);
      give(all.subspan(static_cast<std::size_t>(from),
                       static_cast<std::size_t>(std::max(from, run ? run->WholeEnd : from) - from)));
      read.Stop = TSongStop::PageMissing;
      read.MissingBlock = block.Number;
      read.MissingPage = missing;
      whole = false;
      break;
    }
    if (index + 1 < song.Blocks.size()) {
      give(all.subspan(static_cast<std::size_t>(from)));
      continue;
    }
    // Its last block: where the song ends in it.
    std::int64_t end = BlockSize;
    const std::optional<TFrameRun> run = WalkFrames(all, frames);
    if (named && song.Blocks.size() == needed) {
      end = song.EntrySize - static_cast<std::int64_t>(needed - 1) * BlockSize;
      const std::span<const std::uint8_t> song_(all.first(static_cast<std::size_t>(end)));
      const std::optional<TFrameRun> inSong = WalkFrames(song_, frames);
      const bool agrees = inSong && (inSong->Next >= end || OnlyTagsAndErased(song_, inSong->Next)) &&
                          std::all_of(all.begin() + end, all.end(), [](std::uint8_t b) { return b == 0xFF; });
      if (!agrees) {
        read.Stop = TSongStop::SizeDisagrees;
        whole = false;
        end = inSong ? std::max(inSong->WholeEnd, from) : from;
      }
    } else if (run && run->Next < BlockSize && OnlyTagsAndErased(all, run->Next)) {
      end = Mp3TagsAfter(all, run->Next);
      // A last frame that erased bytes cut short (a file that was itself
      // cut) ends with its last byte written.
      while (end == run->Next && end > frames && all[static_cast<std::size_t>(end) - 1] == 0xFF) --end;
      if (named) {
        read.Stop = TSongStop::SizeDisagrees;  // the frames end before the entry's size
        whole = false;
      }
    } else {
      end = run ? std::max(run->WholeEnd, from) : from;
      whole = false;
      if (song.Stop == TSongStop::End) read.Stop = TSongStop::FramesBreak;
    }
    give(all.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(end - from)));
  }
  read.Whole = whole;
  read.Check = check.Finish();
  read.Tags = ReadSongTags(start, ending);
  return read;
}

}  // namespace voq
