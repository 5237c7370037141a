// recover, measured on players that lived by the filesystem's own rules:
// - how often a wrong block passes for the one that goes on (every ordered
//   pair of blocks of the songs, as files lie in blocks);
// - over many seeded lives of 1,500 and 4,095 blocks (songs added, deleted
//   at random, shorter ones added where they lay so that chains run
//   downward, old data in a few free blocks, the free chain reordered or
//   left in its own order): the share of the deleted songs whose blocks all
//   survive that come back byte for byte, the partly surviving ones that
//   come back as a prefix, and the files that hold another song's bytes;
// - the time of recover of a full-size image that lived against dd bs=528
//   of the image.
// The songs are 56 of made-up music, encoded by lame (22.05 to 48 kHz, CBR
// and VBR, MPEG-1 and MPEG-2, with and without tags) the first time this
// runs, into recover_songs/ beside the program.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ImageFile.h"
#include "PageSizedCopy.h"
#include "MakeImage.h"
#include "PlayerLife.h"
#include "frontend/CommandLine.h"
#include "frontend/Console.h"
#include "frontend/RecoverCommand.h"
#include "image/FlashImage.h"
#include "mp3/StreamJoin.h"
#include "player/Filesystem.h"
#include "player/ImagePageSource.h"
#include "rescue/DeletedSongs.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

class TNullConsole final : public voq::TConsole {
 public:
  void Write(std::string_view) override {}
};

fs::path Scratch(const std::string& name) {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("voq_recover_bench_" + std::to_string(::getpid()) + "_" + name);
}

// How each of the 56 songs is encoded, in turn.
struct TEncoding {
  int Rate;
  int Channels;
  const char* Lame;
};
constexpr std::array<TEncoding, 14> Encodings = {{
    {48000, 2, "-b 128"}, {44100, 2, "-b 128"}, {32000, 2, "-b 96"}, {44100, 2, "-V 2"},
    {48000, 1, "-V 5"},   {24000, 1, "-b 64"},  {22050, 2, "-b 56"}, {32000, 1, "-b 64"},
    {48000, 2, "-b 192"}, {22050, 1, "-V 6"},   {44100, 2, "-b 160"}, {16000, 1, "-b 32"},
    {48000, 2, "-b 64"},  {32000, 2, "-V 4"},
}};
constexpr int SongCount = 56;

// The songs, made once.
const std::vector<voq::sim::TSongFile>& Songs() {
  static const std::vector<voq::sim::TSongFile> songs = [] {
    const fs::path folder = fs::path(VOQ_BENCH_DIR) / "recover_songs";
    fs::create_directories(folder);
    std::vector<voq::sim::TSongFile> made;
    for (int i = 0; i < SongCount; ++i) {
      const fs::path song = folder / ("song" + std::to_string(i) + ".mp3");
      if (!fs::exists(song)) {
        const TEncoding& how = Encodings[static_cast<std::size_t>(i) % Encodings.size()];
        const int seconds = 40 + (i * 53) % 160;
        static constexpr std::array<const char*, 4> Tags = {"--add-id3v2", "--id3v1-only", "--id3v2-only", ""};
        const char* tags = Tags[static_cast<std::size_t>(i / 14) % Tags.size()];
        const std::string titled = *tags == '\0' ? std::string() :
            std::string(" --tt 'Song ") + std::to_string(i) + "' --ta 'Made Up' " + tags;
        const std::string wav = (folder / "made.wav").string();
        const std::string command = std::string(VOQSIM_MUSIC) + " " + std::to_string(1000 + i) + " " +
                                    std::to_string(how.Rate) + " " + std::to_string(how.Channels) + " " +
                                    std::to_string(seconds) + " " + wav + " && " + VOQ_LAME + " --quiet " + how.Lame +
                                    titled + " " + wav + " " + song.string();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make " + song.string());
      }
      made.push_back(voq::sim::ReadSongFile(song.string()));
    }
    return made;
  }();
  return songs;
}

// ---------------------------------------------------------------- pairs

constexpr std::size_t Kept = 5 * voq::FlashPageSize;

// A song's bytes in blocks, as a file lies from a block's start.
struct TSongBlock {
  std::size_t Song = 0;
  std::size_t Index = 0;
  TBytes Head, Tail;
  voq::TMp3Format Format;
  std::vector<std::int64_t> Starts;  // where runs of frames start in Head
  std::optional<std::int64_t> Overhang;
  bool RunsOver = false;
};

std::vector<TSongBlock> CutIntoBlocks() {
  std::vector<TSongBlock> blocks;
  for (std::size_t s = 0; s < Songs().size(); ++s) {
    const TBytes& song = Songs()[s].Bytes;
    for (std::size_t at = 0, index = 0; at < song.size(); at += voq::BlockSize, ++index) {
      TBytes block(voq::BlockSize, 0xFF);
      std::copy(song.begin() + static_cast<std::ptrdiff_t>(at),
                song.begin() + static_cast<std::ptrdiff_t>(std::min(song.size(), at + voq::BlockSize)), block.begin());
      TSongBlock cut{s, index, TBytes(block.begin(), block.begin() + Kept), TBytes(block.end() - Kept, block.end()),
                     {}, {}, {}, false};
      for (std::int64_t h = 0; h < static_cast<std::int64_t>(Kept); ++h) {
        if (cut.Head[static_cast<std::size_t>(h)] != 0xFF) continue;
        const std::optional<voq::TFrameRun> run = voq::WalkFrames(cut.Head, h);
        if (run && run->Frames >= 2 && voq::RunsOver(*run, cut.Head)) {
          if (cut.Starts.empty()) cut.Format = run->Format;
          cut.Starts.push_back(h);
        }
      }
      const std::optional<voq::TFrameRun> tail = voq::FindFrameRun(cut.Tail, 2881);
      if (tail && voq::RunsOver(*tail, cut.Tail)) {
        cut.RunsOver = true;
        if (tail->Next >= static_cast<std::int64_t>(Kept)) cut.Overhang = tail->Next - static_cast<std::int64_t>(Kept);
      }
      blocks.push_back(std::move(cut));
    }
  }
  return blocks;
}

// Every ordered pair of blocks of the songs: how often a block that does
// not go on another passes for one that does. Pairs whose headers do not go
// on (another kind of stream, the frame over the end lands elsewhere) are
// refuted without the prover, as recover does.
void BM_FalseJoins(benchmark::State& state) {
  const std::vector<TSongBlock> blocks = CutIntoBlocks();
  double pairs = 0, wrongPasses = 0, trueJoins = 0, trueProven = 0, headerPairs = 0;
  for (auto _ : state) {
    voq::TJoinProver prover;
    pairs = wrongPasses = trueJoins = trueProven = headerPairs = 0;
    for (const TSongBlock& a : blocks) {
      for (const TSongBlock& b : blocks) {
        if (&a == &b) continue;
        ++pairs;
        const bool truth = a.Song == b.Song && b.Index == a.Index + 1;
        trueJoins += truth ? 1 : 0;
        if (!a.RunsOver || b.Starts.empty() || !(a.Format == b.Format)) continue;
        if (a.Overhang && std::ranges::find(b.Starts, *a.Overhang) == b.Starts.end()) continue;
        if (!truth) ++headerPairs;
        const bool proven = prover.Prove(a.Tail, b.Head) == voq::TJoinEvidence::Proven;
        if (truth) trueProven += proven ? 1 : 0;
        if (!truth && proven) ++wrongPasses;
      }
    }
  }
  state.counters["blocks"] = static_cast<double>(blocks.size());
  state.counters["wrong_pairs"] = pairs - trueJoins;
  state.counters["wrong_passes"] = wrongPasses;
  state.counters["wrong_pass_rate"] = wrongPasses / (pairs - trueJoins);
  state.counters["header_fit_wrong_pairs"] = headerPairs;
  state.counters["wrong_pass_rate_of_header_fits"] = headerPairs > 0 ? wrongPasses / headerPairs : 0;
  state.counters["true_joins"] = trueJoins;
  state.counters["true_joins_proven"] = trueProven;
}
BENCHMARK(BM_FalseJoins)->Unit(benchmark::kSecond)->Iterations(1);

// ---------------------------------------------------------------- lives

// Which song's block each flash block last held: its song and its index.
struct TOwner {
  int Song = -1;
  std::size_t Index = 0;
};

struct TLife {
  voq::sim::TFlashChips Chips{voq::sim::MaxChips};
  std::vector<TOwner> Owners = std::vector<TOwner>(voq::BlocksOnChips);
  std::vector<std::pair<int, std::vector<std::int32_t>>> Deleted;  // song, its chain at deletion
};

std::vector<std::int32_t> ChainOf(const voq::TFilesystemInfo& info, std::int32_t slot) {
  const voq::TVoqFilesystem filesystem(info);
  std::vector<std::int32_t> chain;
  for (std::int32_t block = voq::ChainStart(info.Entries[static_cast<std::size_t>(slot)].FirstBlock); block != -1;
       block = filesystem.GetSuccessorBlock(block)) {
    chain.push_back(block);
  }
  return chain;
}

// A life of seed on a player of blocks blocks: each song added once at
// most; a song deleted at random, often with a shorter one added at once
// where it lay; old data in three free blocks; the free chain reordered
// when shuffle.
std::unique_ptr<TLife> Live(std::uint32_t seed, std::int32_t blocks, bool shuffle) {
  auto life = std::make_unique<TLife>();
  voq::sim::LayOutPlayer(life->Chips, {}, {.Scatter = false, .Blocks = blocks, .FillerSongs = 0});
  voq::sim::TPlayerLife player(life->Chips);
  std::mt19937 random(seed);
  std::vector<int> order(Songs().size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), random);
  std::map<std::int32_t, int> listed;  // slot -> song
  const auto add = [&](int song) {
    try {
      const std::int32_t slot = player.AddSong(Songs()[static_cast<std::size_t>(song)]);
      listed[slot] = song;
      const std::vector<std::int32_t> chain = ChainOf(player.Info(), slot);
      for (std::size_t i = 0; i < chain.size(); ++i) life->Owners[static_cast<std::size_t>(chain[i])] = {song, i};
      return true;
    } catch (const voq::sim::TPlayerFullError&) {
      return false;
    }
  };
  const auto remove = [&] {
    auto victim = listed.begin();
    std::advance(victim, static_cast<std::ptrdiff_t>(random() % listed.size()));
    life->Deleted.emplace_back(victim->second, ChainOf(player.Info(), victim->first));
    player.DeleteSong(victim->first);
    const std::size_t size = Songs()[static_cast<std::size_t>(victim->second)].Bytes.size();
    listed.erase(victim);
    return size;
  };
  std::size_t next = 0;
  while (next < order.size()) {
    if (listed.empty() || random() % 10 < 6) {
      if (!add(order[next])) {
        if (listed.empty()) break;
        remove();
        continue;
      }
      ++next;
      continue;
    }
    const std::size_t size = remove();
    // A shorter song where the deleted one lay, its chain running down.
    for (std::size_t look = next; look < order.size() && random() % 2 == 0; ++look) {
      if (Songs()[static_cast<std::size_t>(order[look])].Bytes.size() < size) {
        std::swap(order[next], order[look]);
        if (add(order[next])) ++next;
        break;
      }
    }
  }
  // Then a third of the songs left deleted, the most recent ones whole.
  for (std::size_t count = listed.size() / 3; count > 0; --count) remove();
  const std::vector<std::int32_t> free = voq::sim::FreeBlocks(player.Info());
  const std::int32_t old = std::min<std::int32_t>(3, static_cast<std::int32_t>(free.size()));
  player.LeaveOldData(old);
  for (auto block = free.end() - old; block != free.end(); ++block) life->Owners[static_cast<std::size_t>(*block)] = {};
  if (shuffle) player.ShuffleFreeChain(seed);
  player.Store();
  return life;
}

struct TTally {
  double Lives = 0, WholeSurviving = 0, BackWhole = 0, PartlySurviving = 0, BackAsPrefix = 0, Files = 0, Mixed = 0;
};

// recover of a life's image, against what the life left.
void Judge(const TLife& life, TTally& tally) {
  const fs::path path = Scratch("life.img");
  voq::sim::CreateImageFile(path.string(), life.Chips);
  const voq::TFlashImage image = voq::TFlashImage::Open(path, voq::TFlashImage::TAccess::Read);
  voq::TImagePageSource pages(image);
  const voq::TVoqFilesystem filesystem(pages);
  voq::TDeletedSongs songs(pages, filesystem);
  std::vector<std::pair<voq::TFoundSong, TBytes>> found;
  for (const voq::TFoundSong& song : songs.Songs()) {
    TBytes bytes;
    const voq::TSongRead read =
        songs.Read(song, [&](std::span<const std::uint8_t> piece) {
          bytes.insert(bytes.end(), piece.begin(), piece.end());
        });
    if (bytes.empty()) continue;
    ++tally.Files;
    // One song's bytes, from where its first block lies in that song.
    const TOwner owner = life.Owners[static_cast<std::size_t>(song.Blocks.front())];
    bool clean = owner.Song >= 0;
    if (clean) {
      const TBytes& original = Songs()[static_cast<std::size_t>(owner.Song)].Bytes;
      const std::size_t from = owner.Index * voq::BlockSize + static_cast<std::size_t>(song.Skip);
      clean = from + bytes.size() <= original.size() &&
              std::equal(bytes.begin(), bytes.end(), original.begin() + static_cast<std::ptrdiff_t>(from));
      if (clean && read.Whole) clean = from == 0 && bytes.size() == original.size();
    }
    if (!clean) ++tally.Mixed;
    voq::TFoundSong kept = song;
    kept.Stop = read.Whole ? voq::TSongStop::End : voq::TSongStop::NoBlockFits;
    found.emplace_back(kept, std::move(bytes));
  }
  for (const auto& [song, chain] : life.Deleted) {
    std::size_t surviving = 0;
    while (surviving < chain.size()) {
      const TOwner owner = life.Owners[static_cast<std::size_t>(chain[surviving])];
      if (owner.Song != song || owner.Index != surviving) break;
      ++surviving;
    }
    const TBytes& original = Songs()[static_cast<std::size_t>(song)].Bytes;
    const std::int32_t first = chain.front();
    const auto from = std::ranges::find_if(found, [&](const auto& each) { return each.first.Blocks.front() == first; });
    if (surviving == chain.size()) {
      ++tally.WholeSurviving;
      if (from != found.end() && from->first.Stop == voq::TSongStop::End && from->second == original) ++tally.BackWhole;
    } else if (surviving > 0) {
      ++tally.PartlySurviving;
      if (from != found.end() && std::equal(from->second.begin(), from->second.end(), original.begin())) {
        ++tally.BackAsPrefix;
      }
    }
  }
  ++tally.Lives;
  fs::remove(path);
}

void Report(benchmark::State& state, const TTally& tally) {
  state.counters["lives"] = tally.Lives;
  state.counters["whole_surviving"] = tally.WholeSurviving;
  state.counters["back_whole"] = tally.BackWhole;
  state.counters["back_whole_share"] = tally.WholeSurviving > 0 ? tally.BackWhole / tally.WholeSurviving : 0;
  state.counters["partly_surviving"] = tally.PartlySurviving;
  state.counters["back_as_prefix"] = tally.BackAsPrefix;
  state.counters["files"] = tally.Files;
  state.counters["mixed_files"] = tally.Mixed;
}

// Lives of 1,500 and 4,095 blocks, the free chain reordered (1) or in its
// own order (0), over range(2) seeds each.
void BM_RecoverLives(benchmark::State& state) {
  TTally tally;
  for (auto _ : state) {
    for (std::int64_t seed = 1; seed <= state.range(2); ++seed) {
      const std::unique_ptr<TLife> life = Live(static_cast<std::uint32_t>(seed),
                                               static_cast<std::int32_t>(state.range(0)),
                                               state.range(1) == 1);
      Judge(*life, tally);
    }
  }
  Report(state, tally);
}
BENCHMARK(BM_RecoverLives)
    ->ArgNames({"blocks", "shuffled", "seeds"})
    ->ArgsProduct({{1500, 4095}, {1, 0}, {10}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// ---------------------------------------------------------------- time

// The image of a full-size player (4,095 blocks) that lived, made once.
const fs::path& LivedImage() {
  static const fs::path path = [] {
    const fs::path made = Scratch("lived.img");
    const std::unique_ptr<TLife> life = Live(7, 4095, true);
    voq::sim::CreateImageFile(made.string(), life->Chips);
    std::atexit([] { fs::remove(Scratch("lived.img")); });
    return made;
  }();
  return path;
}

// recover of that image into an empty folder in memory.
void BM_RecoverFullImage(benchmark::State& state) {
  const voq::TFlashImage image = voq::TFlashImage::Open(LivedImage(), voq::TFlashImage::TAccess::Read);
  voq::TImagePageSource pages(image);
  TNullConsole console;
  const fs::path folder = Scratch("recovered");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
    if (voq::RunRecoverCommand(console, console, pages, folder.string()) == voq::StatusUsageError) {
      state.SkipWithError("recover failed");
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_RecoverFullImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// dd if=IMAGE of=COPY bs=528: the whole image file read and written 528
// bytes at a time.
void BM_PageSizedCopyOfTheImage(benchmark::State& state) {
  const fs::path copy = Scratch("dd.copy");
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bytes = voq::bench::CopyInPages(LivedImage(), copy);
    if (bytes < 0) state.SkipWithError("copy failed");
  }
  fs::remove(copy);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PageSizedCopyOfTheImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
