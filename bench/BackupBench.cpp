// backup on the virtual player: its port traffic against that of one get for
// each song (backup loads the filesystem information once, the gets once
// each), and the heap it uses at its peak as the number and the size of the
// songs grow (it must stay flat).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "HeapWatch.h"
#include "frontend/BackupCommand.h"
#include "frontend/Console.h"
#include "frontend/GetCommand.h"
#include "link/DeviceLink.h"
#include "link/LinkClock.h"
#include "player/PageSource.h"
#include "player/Timestamp.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"

namespace {

namespace fs = std::filesystem;

class TNullConsole final : public voq::TConsole {
 public:
  void Write(std::string_view) override {}
};

// A player holding songs songs of blocks blocks each (the last page of each
// half full), with its link.
class TFullPlayer {
 public:
  TFullPlayer(std::int32_t songs, std::int32_t blocks) {
    voq::TFilesystemInfo info = voq::sim::EmptyFilesystem(voq::sim::MaxChips);
    const auto size = static_cast<std::uint32_t>(blocks * voq::BlockSize - voq::FlashPageSize / 2);
    for (std::int32_t slot = 0; slot < songs; ++slot) {
      const std::vector<std::int32_t> chain = voq::sim::TakeFreeBlocks(info, static_cast<std::size_t>(blocks));
      voq::TFileEntry& entry = info.Entries.at(static_cast<std::size_t>(slot));
      entry.FileId = static_cast<std::uint16_t>(slot + 1);
      const std::string name = "song" + std::to_string(slot) + ".mp3";
      std::ranges::copy(name, entry.FileName.begin());
      voq::SetEntryTimestamp(entry, {2004, 5, 6, 7, 8});
      entry.FileSize = size;
      entry.FirstBlock = static_cast<std::uint16_t>(chain.front());
      voq::sim::StoreSongData(Flash, chain, std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(slot)));
    }
    voq::sim::StoreFilesystemInfo(Flash, info);
    Player.SetRecordAccesses(false);
    Player.SetRecordOperations(false);
  }

  voq::sim::TFlashChips Flash{voq::sim::MaxChips};
  voq::sim::TVirtualPlayer Player{Flash};
  voq::TSystemClock Clock;
  voq::TVoqLink Link{Player, Clock};
  voq::TPlayerPages Pages{Link};
};

// The folder of the copies: in memory where the system offers it, so that
// the disk does not time the port.
fs::path BackupFolder() {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("voq_backup_bench_" + std::to_string(::getpid()));
}

// backup of state.range(0) songs of state.range(1) blocks each into an empty
// folder.
void BM_Backup(benchmark::State& state) {
  const auto songs = static_cast<std::int32_t>(state.range(0));
  const auto blocks = static_cast<std::int32_t>(state.range(1));
  TFullPlayer player(songs, blocks);
  TNullConsole console;
  const fs::path folder = BackupFolder();
  std::size_t peak = 0;
  std::uint64_t accesses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    const std::uint64_t accessesBefore = player.Player.AccessCount();
    state.ResumeTiming();
    const std::size_t before = voq::bench::HeapInUse();
    voq::bench::ResetHeapPeak();
    if (voq::RunBackupCommand(console, console, player.Pages, folder.string()) != 0) {
      state.SkipWithError("backup failed");
      break;
    }
    peak = std::max(peak, voq::bench::HeapPeak() - before);
    accesses = player.Player.AccessCount() - accessesBefore;
  }
  fs::remove_all(folder);

  // One get of each song, for the traffic it takes.
  const std::uint64_t getsBefore = player.Player.AccessCount();
  for (std::int32_t slot = 0; slot < songs; ++slot) voq::RunGetCommand(console, console, player.Pages, slot, "/dev/null");
  const std::uint64_t gets = player.Player.AccessCount() - getsBefore;

  if (player.Player.ViolationCount() != 0) state.SkipWithError("protocol violation");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * songs * blocks * voq::BlockSize);
  state.counters["peak_heap_bytes"] = benchmark::Counter(static_cast<double>(peak));
  state.counters["port_accesses"] = benchmark::Counter(static_cast<double>(accesses));
  state.counters["accesses_of_gets"] = benchmark::Counter(static_cast<double>(gets));
  state.counters["traffic_vs_gets"] = benchmark::Counter(static_cast<double>(accesses) / static_cast<double>(gets));
}
BENCHMARK(BM_Backup)
    ->ArgNames({"songs", "blocks"})
    ->Args({1, 1})
    ->Args({1, 16})
    ->Args({16, 1})
    ->Args({16, 16})
    ->Args({60, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
