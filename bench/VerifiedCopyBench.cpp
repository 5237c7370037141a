// What verified reads cost: the connection, the load of the filesystem
// information and the copy of a song of ten blocks (337,920 bytes, 640
// pages), plain and verified, on a clean cable and on cables that read one
// byte in ten thousand or in a thousand with a wrong nibble, on the
// in-process player. Counters per copy:
//   page_reads   page reads the player served
//   x_plain      page_reads against the plain copy's on any cable (704)
//   wrong_bytes  bytes of the copy that are not the song's
//   failed       copies that ended with an error, out of all copies made

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "link/DeviceLink.h"
#include "link/LinkClock.h"
#include "player/Filesystem.h"
#include "player/PageSource.h"
#include "player/PlayerConnection.h"
#include "player/SongStream.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"

namespace {

constexpr std::size_t SongBlocks = 10;
constexpr std::size_t SongSize = SongBlocks * voq::BlockSize;
constexpr double PlainPageReads = voq::PagesPerBlock + SongSize / voq::FlashPageSize;

std::vector<std::uint8_t> SongBytes() {
  std::vector<std::uint8_t> bytes(SongSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
  return bytes;
}

void Copy(benchmark::State& state, voq::TReadCheck check, double rate) {
  const std::vector<std::uint8_t> song = SongBytes();
  voq::sim::TFlashChips flash;
  voq::TFilesystemInfo info = voq::sim::EmptyFilesystem(voq::sim::MaxChips);
  const std::vector<std::int32_t> chain = voq::sim::TakeFreeBlocks(info, SongBlocks);
  info.Entries[0].FileId = 1;
  info.Entries[0].FileSize = static_cast<std::uint32_t>(SongSize);
  info.Entries[0].FirstBlock = static_cast<std::uint16_t>(chain.front());
  voq::sim::StoreFilesystemInfo(flash, info);
  voq::sim::StoreSongData(flash, chain, song);

  voq::sim::TVirtualPlayer player(flash);
  player.SetRecordAccesses(false);
  player.SetRecordOperations(false);
  player.SetFlakyCable(rate, 1);
  voq::TSystemClock clock;
  std::vector<std::uint8_t> copy(SongSize);
  std::uint64_t wrong = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    voq::TVoqLink link(player, clock, check);  // a run of its own
    try {
      if (!voq::ConnectToPlayer(link)) throw std::runtime_error("no player");
      voq::TPlayerPages pages(link);
      voq::TVoqFilesystem filesystem(pages);
      voq::TVoqStream stream(pages, filesystem, 0);
      for (std::size_t done = 0; done < SongSize; done += voq::BlockSize) {
        stream.Read(std::span(copy).subspan(done, voq::BlockSize));
      }
      for (std::size_t i = 0; i < SongSize; ++i) wrong += copy[i] != song[i] ? 1 : 0;
    } catch (const std::runtime_error&) {
      ++failed;
    }
  }
  if (player.ViolationCount() != 0) state.SkipWithError("protocol violation");
  const auto copies = static_cast<double>(state.iterations());
  const double reads = static_cast<double>(player.PageReads()) / copies;
  state.counters["page_reads"] = benchmark::Counter(reads);
  state.counters["x_plain"] = benchmark::Counter(reads / PlainPageReads);
  state.counters["wrong_bytes"] = benchmark::Counter(static_cast<double>(wrong) / copies);
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed) / copies);
}

using enum voq::TReadCheck;
BENCHMARK_CAPTURE(Copy, plain_clean, Once, 0.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Copy, verified_clean, Verified, 0.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Copy, plain_1e-4, Once, 1e-4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Copy, verified_1e-4, Verified, 1e-4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Copy, plain_1e-3, Once, 1e-3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Copy, verified_1e-3, Verified, 1e-3)->Unit(benchmark::kMillisecond);

}  // namespace
