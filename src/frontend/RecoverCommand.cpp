#include "frontend/RecoverCommand.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/LocalFile.h"
#include "frontend/SongCopy.h"
#include "frontend/SongFileName.h"
#include "frontend/SongFolder.h"
#include "mp3/Mp3Check.h"
#include "player/Filesystem.h"
#include "player/FilesystemLayout.h"
#include "player/PageSource.h"

namespace voq {

namespace {

constexpr std::size_t HeaderBytes = 4;

using TBlockBytes = std::vector<std::uint8_t>;  // BlockSize bytes

// What the frames in one block tell of it.
struct TBlockFrames {
  std::int32_t Block = 0;
  TMp3Format Format;
  std::int32_t Head = 0;     // where its run of frames starts
  std::int32_t RunEnd = 0;   // where its run's last whole frame ends
  bool Tagged = false;       // an ID3v2 tag at its first byte: a song's start
  bool PagesWhole = true;    // every page held as read
  std::array<std::uint8_t, HeaderBytes> Tail{};   // the bytes from RunEnd on, up to four
  std::size_t TailBytes = 0;
  std::array<std::uint8_t, HeaderBytes> First{};  // its first four bytes
  std::int64_t TagsEnd = 0;  // RunEnd with the tags that follow it, when they do
};

// Reads a block's pages, zeros for those the image does not hold.
bool ReadBlock(TPageSource& pages, std::int32_t block, TBlockBytes& bytes) {
  bool whole = true;
  for (std::int32_t page = 0; page < PagesPerBlock; ++page) {
    const std::span<std::uint8_t> into(bytes.data() + static_cast<std::size_t>(page) * FlashPageSize, FlashPageSize);
    const TSalvagedPage got = pages.SalvagePage(LocateBlockPage(block, page), FlashPageSize, into);
    if (got.Yield == TPageYield::Stored && got.Fault != TPageFault::None) {
      throw std::runtime_error(PageFaultText(got.Fault, "page " + std::to_string(page) + " of block " +
                                                            std::to_string(block)));
    }
    if (got.Yield != TPageYield::Stored) whole = false;
  }
  return whole;
}

// The frames of a block: its longest run of frames, each where the one
// before it ends; none when it holds no MP3 data.
std::optional<TBlockFrames> LookAtBlock(std::int32_t block, const TBlockBytes& bytes, bool pagesWhole) {
  const std::vector<TMp3Frame> frames = FindFrames(bytes);
  std::size_t bestFirst = 0, bestCount = 0;
  for (std::size_t first = 0; first < frames.size();) {
    std::size_t last = first;
    while (last + 1 < frames.size() && frames[last + 1].Position == frames[last].Position + frames[last].Length &&
           frames[last + 1].Format == frames[first].Format) {
      ++last;
    }
    if (last - first + 1 > bestCount) {
      bestFirst = first;
      bestCount = last - first + 1;
    }
    first = last + 1;
  }
  if (bestCount < FramesThatMakeAStream) return std::nullopt;
  const TMp3Frame& head = frames[bestFirst];
  const TMp3Frame& last = frames[bestFirst + bestCount - 1];
  TBlockFrames found;
  found.Block = block;
  found.Format = head.Format;
  found.Head = static_cast<std::int32_t>(head.Position);
  found.RunEnd = static_cast<std::int32_t>(last.Position + last.Length);
  found.Tagged = bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3';
  found.PagesWhole = pagesWhole;
  found.TailBytes = std::min<std::size_t>(HeaderBytes, bytes.size() - static_cast<std::size_t>(found.RunEnd));
  std::copy_n(bytes.begin() + found.RunEnd, found.TailBytes, found.Tail.begin());
  std::copy_n(bytes.begin(), HeaderBytes, found.First.begin());
  found.TagsEnd = Mp3TagsAfter(bytes, found.RunEnd);
  return found;
}

// Where the frame that runs over the end of block a lies in the block after
// it: its header read from a's last bytes (and, when it is cut there, from
// the first bytes of next); none when a's run ends with no frame to follow.
std::optional<std::int32_t> Overhang(const TBlockFrames& a, const TBlockFrames* next) {
  std::array<std::uint8_t, HeaderBytes> header{};
  std::copy_n(a.Tail.begin(), a.TailBytes, header.begin());
  if (a.TailBytes < HeaderBytes) {
    if (next == nullptr) return std::nullopt;
    std::copy_n(next->First.begin(), HeaderBytes - a.TailBytes, header.begin() + a.TailBytes);
  }
  const std::optional<TMp3Frame> frame = FrameAt(header);
  if (!frame || !(frame->Format == a.Format)) return std::nullopt;
  const std::int64_t over = a.RunEnd + frame->Length - BlockSize;
  if (over < 0) return std::nullopt;  // a frame that ends in the block would have been found
  return static_cast<std::int32_t>(over);
}

// Whether block b goes on where block a ends.
bool Fits(const TBlockFrames& a, const TBlockFrames& b) {
  if (!(a.Format == b.Format) || b.Tagged) return false;
  if (a.RunEnd == BlockSize) return b.Head == 0;
  const std::optional<std::int32_t> over = Overhang(a, &b);
  return over && *over == b.Head;
}

// Blocks in order, a run of neighbours (up or down) as "FIRST-LAST":
// "12-15, 40, 9-7".
std::string BlockList(const std::vector<std::int32_t>& blocks) {
  std::string text;
  for (std::size_t first = 0; first < blocks.size();) {
    std::size_t last = first;
    const std::int32_t step = first + 1 < blocks.size() ? blocks[first + 1] - blocks[first] : 0;
    if (step == 1 || step == -1) {
      while (last + 1 < blocks.size() && blocks[last + 1] - blocks[last] == step) ++last;
    }
    text += (text.empty() ? "" : ", ") + std::to_string(blocks[first]);
    if (last > first) text += "-" + std::to_string(blocks[last]);
    first = last + 1;
  }
  return text;
}

// A song found: its blocks in order, and what names it.
struct TFoundSong {
  std::vector<std::int32_t> Blocks;
  std::optional<std::int32_t> Slot;  // the empty slot whose entry names it
  bool Whole = false;
  std::int64_t Size = 0;  // bytes to write from the first block's start (or Skip)
  std::int64_t Skip = 0;  // bytes of the first block before the song's part
  std::string Name;
};

class TRecovery {
 public:
  TRecovery(TConsole& console, TConsole& errors, TPageSource& pages, TVoqFilesystem& filesystem,
            std::string_view folder, TJson* json)
      : Console(console), Errors(errors), Pages(pages), Filesystem(filesystem), Folder(folder), Json(json),
        Bytes(static_cast<std::size_t>(BlockSize)) {
    // Each song goes into the document as it is written, so that a run
    // that stops part-way still tells the songs before.
    if (Json) (*Json)["songs"] = TJson::array();
  }

  void Run() {
    FindCandidates();
    ChooseSuccessors();
    for (const TFoundSong& song : FoundSongs()) Write(song);
  }

  std::string Summary() const {
    return "Songs recovered: " + std::to_string(WrittenWhole + WrittenPartial) + " (whole: " +
           std::to_string(WrittenWhole) + ", partial: " + std::to_string(WrittenPartial) +
           "), already there: " + std::to_string(AlreadyThere) + ", failed: " + std::to_string(Failed) +
           "; bytes written: " + std::to_string(BytesWritten);
  }
  bool AllWhole() const noexcept { return WrittenPartial == 0 && Failed == 0 && NotWhole == 0; }

  // The summary's figures, for --json.
  void WriteSummary() const {
    if (!Json) return;
    (*Json)["summary"] = {{"recovered", WrittenWhole + WrittenPartial},
                          {"whole", WrittenWhole},
                          {"partial", WrittenPartial},
                          {"already_there", AlreadyThere},
                          {"failed", Failed},
                          {"bytes_written", BytesWritten}};
  }

 private:
  // The blocks the player has that no listed song uses, in the free chain's
  // order first, and what their frames tell.
  void FindCandidates() {
    std::vector<bool> used(static_cast<std::size_t>(BlockCount) + 1, false);
    for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
      const TFileEntry& entry = Filesystem.GetFileEntry(slot);
      if (entry.FileId == EmptySlotId) continue;
      MarkChain(ChainStart(entry.FirstBlock), [&](std::int32_t block) { used[static_cast<std::size_t>(block)] = true; });
    }
    std::int32_t previous = -1;
    MarkChain(ChainStart(Filesystem.Info().FreeListHead), [&](std::int32_t block) {
      if (previous != -1) FreeBefore[block] = previous;
      previous = block;
    });
    for (std::int32_t block = 1; block <= LastBlockOnChips; ++block) {
      if (used[static_cast<std::size_t>(block)] || Filesystem.BlockRecord(block).Successor == AbsentBlock) continue;
      const bool whole = ReadBlock(Pages, block, Bytes);
      if (std::optional<TBlockFrames> frames = LookAtBlock(block, Bytes, whole)) Blocks.emplace(block, *frames);
    }
  }

  // Calls mark for each block of the chain from first, as far as it holds
  // together.
  template <typename TMark>
  void MarkChain(std::int32_t first, TMark mark) const {
    std::set<std::int32_t> seen;
    for (std::int32_t block = first; block >= 1 && block <= BlockCount && seen.insert(block).second;) {
      mark(block);
      const std::int32_t next = Filesystem.GetSuccessorBlock(block);
      if (next == AbsentBlock) break;
      block = next;
    }
  }

  // The block each block goes on in, among those that fit: a neighbour
  // first (a song written into a free chain in order takes the next block,
  // one written where a deleted song lay the block before), then the block
  // before it in the free chain (where a deleted song's next block lies),
  // then the lowest. A block is taken by one predecessor only, the joins of
  // a stronger reason first.
  void ChooseSuccessors() {
    std::map<std::int32_t, std::vector<std::int32_t>> byHead;  // the blocks whose run starts at an offset
    for (const auto& [block, frames] : Blocks) byHead[frames.Head].push_back(block);
    std::map<std::int32_t, std::vector<std::int32_t>> wanted;  // block -> the blocks that fit after it
    for (const auto& [block, frames] : Blocks) {
      std::vector<std::int32_t> fits;
      if (frames.TailBytes == HeaderBytes) {
        const std::optional<std::int32_t> over = frames.RunEnd == BlockSize ? std::optional<std::int32_t>(0)
                                                                            : Overhang(frames, nullptr);
        if (!over) continue;
        for (const std::int32_t next : byHead[*over]) {
          if (next != block && Fits(frames, Blocks.at(next))) fits.push_back(next);
        }
      } else {
        for (const auto& [next, nextFrames] : Blocks) {
          if (next != block && Fits(frames, nextFrames)) fits.push_back(next);
        }
      }
      if (!fits.empty()) wanted.emplace(block, std::move(fits));
    }
    const auto join = [&](std::int32_t block, std::int32_t next) {
      Next[block] = next;
      Previous[next] = block;
    };
    const auto open = [&](std::int32_t block, const std::vector<std::int32_t>& fits, std::int32_t next) {
      return !Next.contains(block) && !Previous.contains(next) && std::ranges::find(fits, next) != fits.end();
    };
    for (const std::int32_t step : {1, -1}) {
      for (const auto& [block, fits] : wanted) {
        if (open(block, fits, block + step)) join(block, block + step);
      }
    }
    for (const auto& [block, fits] : wanted) {
      const auto hint = FreeBefore.find(block);
      if (hint != FreeBefore.end() && open(block, fits, hint->second)) join(block, hint->second);
    }
    for (const auto& [block, fits] : wanted) {
      for (const std::int32_t next : fits) {
        if (open(block, fits, next)) join(block, next);
      }
    }
  }

  // The blocks from first on, as far as the joins go.
  std::vector<std::int32_t> ChainFrom(std::int32_t first, std::size_t most) const {
    std::vector<std::int32_t> chain{first};
    std::set<std::int32_t> seen{first};
    for (auto next = Next.find(first); next != Next.end() && chain.size() < most && seen.insert(next->second).second;
         next = Next.find(next->second)) {
      chain.push_back(next->second);
    }
    return chain;
  }

  std::vector<TFoundSong> FoundSongs() {
    std::vector<TFoundSong> songs;
    std::set<std::int32_t> taken;
    // The slots marked empty whose entries still name a song.
    for (std::int32_t slot = 0; slot < SlotCount; ++slot) {
      const TFileEntry& entry = Filesystem.GetFileEntry(slot);
      const std::int32_t first = ChainStart(entry.FirstBlock);
      if (entry.FileId != EmptySlotId || FieldText(entry.FileName).empty() || entry.FileSize == 0 ||
          entry.FileSize >= SongSizeLimit || !Blocks.contains(first) || taken.contains(first)) {
        continue;
      }
      const auto needed = static_cast<std::size_t>((entry.FileSize + BlockSize - 1) / BlockSize);
      TFoundSong song;
      song.Blocks = ChainFrom(first, needed);
      song.Slot = slot;
      song.Name = SongFileName(FieldText(entry.FileName), slot);
      song.Whole = song.Blocks.size() == needed;
      song.Size = song.Whole ? entry.FileSize : PartialSize(song.Blocks);
      for (const std::int32_t block : song.Blocks) taken.insert(block);
      songs.push_back(std::move(song));
    }
    // The songs no entry names, from each block no other block leads to.
    for (const auto& [block, frames] : Blocks) {
      if (taken.contains(block) || Previous.contains(block)) continue;
      TFoundSong song;
      song.Blocks = ChainFrom(block, static_cast<std::size_t>(BlockCount));
      const TBlockFrames& last = Blocks.at(song.Blocks.back());
      const bool starts = frames.Tagged || frames.Head == 0;
      const bool ends = !Overhang(last, nullptr) && last.RunEnd < BlockSize;
      song.Whole = starts && ends;
      song.Skip = starts ? 0 : frames.Head;
      song.Name = "recovered-" + std::to_string(block) + ".mp3";
      song.Size = song.Whole ? static_cast<std::int64_t>(song.Blocks.size() - 1) * BlockSize + last.TagsEnd
                             : PartialSize(song.Blocks);
      for (const std::int32_t each : song.Blocks) taken.insert(each);
      songs.push_back(std::move(song));
    }
    for (TFoundSong& song : songs) {
      for (const std::int32_t block : song.Blocks) song.Whole = song.Whole && Blocks.at(block).PagesWhole;
    }
    return songs;
  }

  // A part that ends at the last whole frame of its last block.
  std::int64_t PartialSize(const std::vector<std::int32_t>& blocks) const {
    return static_cast<std::int64_t>(blocks.size() - 1) * BlockSize + Blocks.at(blocks.back()).RunEnd;
  }

  // The song's outcome in the document, with --json: the keys of a song
  // that was not written, then those fill sets.
  template <typename TFill>
  void Record(const TFoundSong& song, std::string_view name, std::string_view outcome, TFill fill) {
    if (!Json) return;
    TJson entry = {{"name", ValidUtf8(name)},
                   {"slot", song.Slot ? TJson(*song.Slot) : TJson(nullptr)},
                   {"found_whole", song.Whole},
                   {"blocks", song.Blocks},
                   {"outcome", outcome},
                   {"file", nullptr},
                   {"bytes", song.Size - song.Skip},
                   {"damaged", TJson::array()},
                   {"damage_text", nullptr},
                   {"error", nullptr}};
    fill(entry);
    (*Json)["songs"].push_back(std::move(entry));
  }

  void Write(const TFoundSong& song) {
    const std::string base = song.Whole ? song.Name : NameWithMark(song.Name, "partial");
    const auto size = static_cast<std::uint32_t>(song.Size - song.Skip);
    const std::string what = std::string(song.Whole ? "whole" : "partial") + ", blocks " + BlockList(song.Blocks);
    const TSongNames names = [&](int index) {
      return index == 0 ? base : NameWithMark(base, std::to_string(index + 1));
    };
    const TSongLook look{size, std::nullopt};
    std::optional<TSongFolder::TName> name = Folder.Find(names, look, false);
    if (name && name->Place == TPlace::Song) {
      Console.WriteLine("'" + name->Name + "' (" + std::to_string(size) + " bytes, " + what + "): already there");
      ++AlreadyThere;
      Record(song, name->Name, "already_there", [&](TJson& entry) { entry["file"] = Folder.PathOf(name->Name); });
      return;
    }
    if (!name) {
      Console.WriteLine("'" + base + "' (" + what + "): failed: other files hold all of its names");
      Errors.WriteLine("voqcmdline: '" + base + "' was not recovered: other files hold all of its names");
      ++Failed;
      Record(song, base, "failed", [](TJson& entry) { entry["error"] = "other files hold all of its names"; });
      return;
    }
    TLocalFile file = TLocalFile::CreateNew(Folder.PathOf(name->Name));
    TMp3Check check;
    std::int64_t left = song.Size;
    for (std::size_t i = 0; i < song.Blocks.size() && left > 0; ++i) {
      ReadBlock(Pages, song.Blocks[i], Bytes);
      const std::int64_t from = i == 0 ? song.Skip : 0;
      const std::int64_t count = std::min<std::int64_t>(left, BlockSize) - from;
      const std::span<const std::uint8_t> piece(Bytes.data() + from, static_cast<std::size_t>(count));
      file.Write(piece);
      check.Feed(piece);
      left -= std::min<std::int64_t>(left, BlockSize);
    }
    const TMp3Report report = check.Finish();
    name = Folder.CommitNew(file, names, look, *name);
    if (!name) throw std::runtime_error("'" + base + "' could not be recovered: other files took its names");
    TSongResult result;
    result.File = Folder.PathOf(name->Name);
    result.Bytes = size;
    result.Whole = song.Whole && report.Damaged.empty();
    result.Damaged = report.Damaged;
    std::string line = "'" + name->Name + "' (" + std::to_string(size) + " bytes, " + what + ")";
    if (song.Whole && !result.Whole) {
      line += ", " + result.DamageWords();
      ++NotWhole;
    }
    Console.WriteLine(line);
    ++(song.Whole ? WrittenWhole : WrittenPartial);
    BytesWritten += size;
    Record(song, name->Name, "written", [&](TJson& entry) {
      entry["file"] = result.File;
      entry["damaged"] = DamagedJson(result);
      // Only a song found whole tells its damage: a part is known to be
      // cut.
      if (song.Whole) entry["damage_text"] = DamageTextJson(result);
    });
  }

  TConsole& Console;
  TConsole& Errors;
  TPageSource& Pages;
  TVoqFilesystem& Filesystem;
  TSongFolder Folder;
  TJson* Json;                                  // where the songs go with --json, else null
  TBlockBytes Bytes;                            // one block, read
  std::map<std::int32_t, TBlockFrames> Blocks;  // the candidates that hold MP3 data
  std::map<std::int32_t, std::int32_t> FreeBefore;  // block -> the block before it in the free chain
  std::map<std::int32_t, std::int32_t> Next;        // the joins chosen
  std::map<std::int32_t, std::int32_t> Previous;
  int WrittenWhole = 0;
  int WrittenPartial = 0;
  int NotWhole = 0;  // written whole, yet with frames that break
  int AlreadyThere = 0;
  int Failed = 0;
  std::int64_t BytesWritten = 0;
};

}  // namespace

int RunRecoverCommand(TConsole& console, TConsole& errors, TPageSource& pages, std::string_view folder,
                      TJson* json) {
  if (!pages.Connect()) return StatusFailure;
  console.WriteLine("Downloading filesystem information ...");
  const auto filesystem = std::make_unique<TVoqFilesystem>(pages);
  if (const std::optional<std::string> problem = PrepareFolder(std::string(folder))) {
    console.WriteLine(*problem);
    return StatusFailure;
  }
  TRecovery recovery(console, errors, pages, *filesystem, folder, json);
  recovery.Run();
  console.WriteLine(recovery.Summary());
  recovery.WriteSummary();
  return recovery.AllWhole() ? StatusSuccess : StatusFailure;
}

}  // namespace voq
