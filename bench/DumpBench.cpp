// dump and --image: the port traffic of a dump (each page read twice, in
// the order of value, or once with --single-pass) against the sum of its
// pages' reads once, and of a dump
// resumed on a complete image; backup of a full
// player from its image against a copy of the image's bytes by reads and
// writes of one page (what `dd bs=528` does), and against the checksums of
// its pages alone; the heap of both, which must not grow with the player.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "HeapWatch.h"
#include "PageSizedCopy.h"
#include "ImageFile.h"
#include "MakeImage.h"
#include "PlayerLife.h"
#include "frontend/BackupCommand.h"
#include "frontend/CommandLine.h"
#include "frontend/Console.h"
#include "frontend/RecoverCommand.h"
#include "frontend/SongCopy.h"
#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "link/LinkClock.h"
#include "mp3/Mp3Check.h"
#include "player/Filesystem.h"
#include "player/ImagePageSource.h"
#include "player/PageSource.h"
#include "player/PlayerConnection.h"
#include "player/SongStream.h"
#include "rescue/FlashDump.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"

namespace {

namespace fs = std::filesystem;

class TNullConsole final : public voq::TConsole {
 public:
  void Write(std::string_view) override {}
};

// Where the images and copies go: in memory where the system offers it, so
// that the disk does not time the program.
fs::path Scratch(const std::string& name) {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("voq_dump_bench_" + std::to_string(::getpid()) + "_" + name);
}

// A player of blocks 1 to `blocks` (the rest absent), full of songs.
class TFilledPlayer {
 public:
  explicit TFilledPlayer(std::int32_t blocks) {
    voq::sim::LayOutPlayer(Flash, {}, {.Scatter = false, .Blocks = blocks, .FillerSongs = 10});
    Player.SetRecordAccesses(false);
    Player.SetRecordOperations(false);
  }
  voq::sim::TFlashChips Flash{voq::sim::MaxChips};
  voq::sim::TVirtualPlayer Player{Flash};
  voq::TSystemClock Clock;
};

// The accesses of a dump into a new image (each page twice, or a single pass),
// of a second dump of the complete image, and of the page-read sequence of
// every page the dump covers, each read once (one pass's reads alone): on a
// clean cable a dump costs two reads a page, a single pass one.
void BM_DumpTraffic(benchmark::State& state) {
  const auto blocks = static_cast<std::int32_t>(state.range(0));
  const voq::TDumpOptions options{.SinglePass = state.range(1) == 1};
  TFilledPlayer player(blocks);
  const fs::path path = Scratch("traffic.img");
  std::uint64_t dumped = 0;
  std::uint64_t resumed = 0;
  std::uint32_t pages = 0;
  std::size_t peak = 0;
  const voq::TDumpEnd expected = options.SinglePass ? voq::TDumpEnd::ReadOnce : voq::TDumpEnd::Complete;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
    const std::uint64_t before = player.Player.AccessCount();
    const std::size_t heapBefore = voq::bench::HeapInUse();
    voq::bench::ResetHeapPeak();
    voq::TVoqLink link(player.Player, player.Clock);
    if (!voq::ConnectToPlayer(link)) state.SkipWithError("no player");
    voq::TFlashDump dump(link, path.string(), options);
    dump.Open();
    if (dump.Run().End != expected) state.SkipWithError("the dump did not end as it should");
    peak = std::max(peak, voq::bench::HeapPeak() - heapBefore);
    dumped = player.Player.AccessCount() - before;
    pages = dump.Tally().PagesInDump;
  }
  {
    const std::uint64_t before = player.Player.AccessCount();
    voq::TVoqLink link(player.Player, player.Clock);
    voq::ConnectToPlayer(link);
    voq::TFlashDump dump(link, path.string());
    dump.Open();
    dump.Run();
    resumed = player.Player.AccessCount() - before;
  }
  // Every page the dump covers, by the page-read sequence of a song page.
  const std::uint64_t before = player.Player.AccessCount();
  voq::TVoqLink link(player.Player, player.Clock);
  voq::TPlayerPages source(link);
  std::array<std::uint8_t, voq::FlashPageSize> page{};
  for (std::int32_t block = 0; block <= blocks; ++block) {
    for (std::int32_t at = 0; at < voq::PagesPerBlock; ++at) {
      source.ReadPage(voq::LocateBlockPage(block, at), voq::FlashPageSize, page);
    }
  }
  const std::uint64_t reads = player.Player.AccessCount() - before;
  fs::remove(path);
  if (player.Player.ViolationCount() != 0) state.SkipWithError("protocol violation");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * pages * voq::FlashPageSize);
  state.counters["pages"] = benchmark::Counter(pages);
  state.counters["dump_accesses"] = benchmark::Counter(static_cast<double>(dumped));
  state.counters["one_pass_accesses"] = benchmark::Counter(static_cast<double>(reads));
  state.counters["dump_vs_one_pass"] = benchmark::Counter(static_cast<double>(dumped) / static_cast<double>(reads));
  state.counters["resumed_accesses"] = benchmark::Counter(static_cast<double>(resumed));
  state.counters["peak_heap_bytes"] = benchmark::Counter(static_cast<double>(peak));
}
BENCHMARK(BM_DumpTraffic)
    ->ArgNames({"blocks", "single_pass"})
    ->ArgsProduct({{16, 256, 4095}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The image of a full player of eight chips (60 songs, 132 MB), made once.
const fs::path& FullImage() {
  static const fs::path path = [] {
    const fs::path made = Scratch("full.img");
    voq::sim::TFlashChips chips(voq::sim::MaxChips);
    voq::sim::LayOutPlayer(chips, {}, {.Scatter = false, .Blocks = std::nullopt, .FillerSongs = 60});
    voq::sim::CreateImageFile(made, chips);
    return made;
  }();
  return path;
}

// The bytes of the songs of the full player.
std::int64_t SongBytes(const voq::TFlashImage& image) {
  voq::TImagePageSource pages(image);
  const voq::TVoqFilesystem filesystem(pages);
  std::int64_t bytes = 0;
  for (std::int32_t slot = 0; slot < voq::SlotCount; ++slot) {
    const voq::TFileEntry& entry = filesystem.GetFileEntry(slot);
    if (entry.FileId != voq::EmptySlotId) bytes += entry.FileSize;
  }
  return bytes;
}

// Runs command (a command of the image's pages into a folder) at each
// iteration into an empty folder, and counts the heap at its peak.
template <typename TCommand>
void TimeIntoEmptyFolder(benchmark::State& state, const fs::path& imagePath, const std::string& name,
                         TCommand command) {
  const voq::TFlashImage image = voq::TFlashImage::Open(imagePath, voq::TFlashImage::TAccess::Read);
  voq::TImagePageSource pages(image);
  TNullConsole console;
  const fs::path folder = Scratch(name);
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
    const std::size_t before = voq::bench::HeapInUse();
    voq::bench::ResetHeapPeak();
    if (command(console, pages, folder.string()) == voq::StatusUsageError) state.SkipWithError("the command failed");
    peak = std::max(peak, voq::bench::HeapPeak() - before);
  }
  fs::remove_all(folder);
  state.counters["peak_heap_bytes"] = benchmark::Counter(static_cast<double>(peak));
}

// backup of the full player from its image (--image) into an empty folder.
void BM_ImageBackup(benchmark::State& state) {
  TimeIntoEmptyFolder(state, FullImage(), "songs",
                      [](TNullConsole& console, voq::TPageSource& pages, const std::string& folder) {
                        return voq::RunBackupCommand(console, console, pages, folder);
                      });
  const voq::TFlashImage image = voq::TFlashImage::Open(FullImage(), voq::TFlashImage::TAccess::Read);
  state.SetBytesProcessed(state.iterations() * SongBytes(image));
}
BENCHMARK(BM_ImageBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// What the checksums add to that backup: every page of the songs checked as
// the image source reads it, once each, from memory (the backup reads them
// from the page cache and writes them out besides).
void BM_ChecksumsOfTheSongs(benchmark::State& state) {
  const voq::TFlashImage image = voq::TFlashImage::Open(FullImage(), voq::TFlashImage::TAccess::Read);
  const std::int64_t bytes = SongBytes(image);
  std::vector<std::uint8_t> pages(static_cast<std::size_t>(bytes));
  for (std::size_t at = 0; at < pages.size(); ++at) pages[at] = static_cast<std::uint8_t>(at * 131 >> 3);
  for (auto _ : state) {
    std::uint32_t all = 0;
    for (std::size_t at = 0; at + voq::FlashPageSize <= pages.size(); at += voq::FlashPageSize) {
      all ^= voq::PageChecksum(std::span(pages).subspan(at, voq::FlashPageSize));
    }
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ChecksumsOfTheSongs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

// What the MP3 check adds to that backup: every song of the full player
// walked frame by frame as a copy does, piece by piece, from memory.
void BM_Mp3CheckOfTheSongs(benchmark::State& state) {
  const voq::TFlashImage image = voq::TFlashImage::Open(FullImage(), voq::TFlashImage::TAccess::Read);
  voq::TImagePageSource pages(image);
  voq::TVoqFilesystem filesystem(pages);
  std::vector<std::vector<std::uint8_t>> songs;
  for (std::int32_t slot = 0; slot < voq::SlotCount; ++slot) {
    if (filesystem.GetFileEntry(slot).FileId == voq::EmptySlotId) continue;
    voq::TVoqStream stream(pages, filesystem, slot);
    songs.emplace_back(static_cast<std::size_t>(stream.Size()));
    stream.Read(songs.back());
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::vector<std::uint8_t>& song : songs) {
      voq::TMp3Check check;
      for (std::size_t at = 0; at < song.size(); at += voq::CopyPieceSize) {
        check.Feed(std::span(song).subspan(at, std::min<std::size_t>(voq::CopyPieceSize, song.size() - at)));
      }
      benchmark::DoNotOptimize(check.Finish());
      bytes += static_cast<std::int64_t>(song.size());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Mp3CheckOfTheSongs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The image of a full player (4,095 blocks) that lived: its sixty songs, then
// a hundred times a song deleted and a shorter one added in its place (which
// takes the deleted song's entry and the last of its blocks), ten more songs
// deleted, and the free chain reordered. Made once.
const fs::path& LivedImage() {
  static const fs::path path = [] {
    const fs::path made = Scratch("lived.img");
    voq::sim::TFlashChips chips(voq::sim::MaxChips);
    voq::sim::LayOutPlayer(chips, {}, {.Scatter = false, .Blocks = std::nullopt, .FillerSongs = 60});
    voq::sim::TPlayerLife life(chips);
    for (std::uint32_t round = 0; round < 100; ++round) {
      life.DeleteSong(static_cast<std::int32_t>(round % 60));
      life.AddSong(voq::sim::FillerSong(100 + round, 20 * voq::BlockSize));
    }
    for (std::int32_t slot = 0; slot < 10; ++slot) life.DeleteSong(slot);
    life.ShuffleFreeChain(1);
    life.Store();
    voq::sim::CreateImageFile(made, chips);
    return made;
  }();
  return path;
}

// recover of that image into an empty folder.
void BM_RecoverLivedImage(benchmark::State& state) {
  TimeIntoEmptyFolder(state, LivedImage(), "recovered",
                      [](TNullConsole& console, voq::TPageSource& pages, const std::string& folder) {
                        return voq::RunRecoverCommand(console, console, pages, folder);
                      });
}
BENCHMARK(BM_RecoverLivedImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// What `dd if=IMAGE of=FILE bs=528` does over the pages the songs take: a
// read and a write of one page at a time, 528 bytes each.
void BM_PageSizedCopy(benchmark::State& state) {
  const voq::TFlashImage image = voq::TFlashImage::Open(FullImage(), voq::TFlashImage::TAccess::Read);
  const std::int64_t bytes = SongBytes(image);
  const fs::path copy = Scratch("dd.copy");
  for (auto _ : state) {
    if (voq::bench::CopyInPages(FullImage(), copy, static_cast<std::int64_t>(voq::ImagePagesOffset), bytes) != bytes) {
      state.SkipWithError("copy failed");
    }
  }
  fs::remove(copy);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PageSizedCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
