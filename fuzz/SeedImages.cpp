// Writes the seed inputs of the filesystem fuzz target into a directory:
// players laid out as the tests lay them out, each as the 32768 bytes of its
// filesystem information in flash order followed by the byte that chooses
// the slot to copy; and, into a second one, those of the fuzz target of
// player images read offline (FuzzChecks.h): dumps of small players.
//
//   voq_fuzz_seed_images DIRECTORY OFFLINE_DIRECTORY

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "FuzzChecks.h"
#include "image/ImageFormat.h"
#include "player/FilesystemLayout.h"
#include "player/Timestamp.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"

namespace {

using namespace voq;

void AddSong(TFilesystemInfo& info, std::int32_t slot, std::uint32_t size, const std::vector<std::int32_t>& chain) {
  TFileEntry& entry = info.Entries.at(static_cast<std::size_t>(slot));
  entry = TFileEntry{};
  entry.FileId = static_cast<std::uint16_t>(slot + 1);
  const std::string name = "song" + std::to_string(slot) + ".mp3";
  std::ranges::copy(name, entry.FileName.begin());
  std::ranges::copy(std::string_view("A Title"), entry.Title.begin());
  std::ranges::copy(std::string_view("An Artist"), entry.Artist.begin());
  SetEntryTimestamp(entry, TDateTime{2003, 11, 5, 18, slot % 60, 0, 0});
  entry.FileSize = size;
  entry.MpegHeader = {0x90, 0x44};
  entry.Duration = static_cast<std::uint16_t>(size / 4000);
  entry.FirstBlock = chain.empty() ? NoBlock : static_cast<std::uint16_t>(chain.front());
  entry.Reserved = 0xFFFF;
}

// A song whose chain comes from the head of the free chain.
void AddSong(TFilesystemInfo& info, std::int32_t slot, std::uint32_t size) {
  const auto blocks = static_cast<std::size_t>((size + BlockSize - 1) / BlockSize);
  AddSong(info, slot, size, sim::TakeFreeBlocks(info, blocks));
}

void WriteSeed(const std::filesystem::path& path, const TFilesystemInfo& info, std::uint8_t slot) {
  sim::TFlashChips flash;
  sim::StoreFilesystemInfo(flash, info);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint16_t page = 0; page < PagesPerBlock; ++page)
    out.write(reinterpret_cast<const char*>(flash.Page(0, page).data()), InfoPageSize);
  out.put(static_cast<char>(slot));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A dump of the pages of chips up to page `pages` of chip 0, each with its
// state (good unless failed names it), as CheckOfflineImage reads it; the
// length chosen so that `get` copies slot.
void WriteOfflineSeed(const std::filesystem::path& path, const sim::TFlashChips& chips, std::uint32_t pages,
                      std::int32_t slot, std::optional<std::uint32_t> failed = {}) {
  TPlayerIdentity identity;
  identity.StatusByte = 0x55;
  identity.FlashIds.fill(0x5AC3);
  const TImageHeader header = EncodeImageHeader(identity);
  std::string bytes(header.begin(), header.begin() + fuzz::OfflineHeaderBytes);
  for (std::uint32_t linear = 0; linear < pages; ++linear) {
    bytes.push_back(static_cast<char>(PageStateByte(linear == failed ? TPageState::Failed : TPageState::Verified)));
    const sim::TPage page = chips.Page(0, static_cast<std::uint16_t>(linear));
    bytes.append(page.begin(), page.end());
  }
  // A page not read, cut short, to make up the length.
  bytes.push_back(static_cast<char>(PageStateByte(TPageState::NotRead)));
  while (bytes.size() % SlotCount != static_cast<std::size_t>(slot)) bytes.push_back('\xFF');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteOfflineSeeds(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  TFilesystemInfo info = sim::EmptyFilesystem(sim::MaxChips, 3);
  AddSong(info, 0, 1000);  // block 1, pages 64 and 65
  AddSong(info, 4, 600);   // block 2, pages 128 and 129
  sim::TFlashChips chips;
  sim::StoreFilesystemInfo(chips, info);
  std::vector<std::uint8_t> song(1000);
  std::iota(song.begin(), song.end(), std::uint8_t{7});
  sim::StoreSongData(chips, std::vector<std::int32_t>{1}, song);
  song.resize(600);
  sim::StoreSongData(chips, std::vector<std::int32_t>{2}, song);
  WriteOfflineSeed(directory / "two_songs", chips, 130, 4);
  WriteOfflineSeed(directory / "block_zero_only", chips, PagesPerBlock, 0);
  WriteOfflineSeed(directory / "failed_page", chips, 130, 0, 65);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: voq_fuzz_seed_images DIRECTORY OFFLINE_DIRECTORY\n");
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::filesystem::create_directories(directory);
  WriteOfflineSeeds(argv[2]);

  WriteSeed(directory / "empty_player", sim::EmptyFilesystem(), 0);

  TFilesystemInfo three = sim::EmptyFilesystem();
  AddSong(three, 0, 5000);
  AddSong(three, 1, 70000);  // three blocks
  AddSong(three, 2, 0);      // no block
  WriteSeed(directory / "three_songs", three, 1);

  // Six chips, the free chain from the highest block down; a song whose
  // chain crosses from chip 5 to chip 0.
  TFilesystemInfo scattered = sim::EmptyFilesystem(6);
  std::vector<std::int32_t> order = sim::FreeBlocks(scattered);
  std::ranges::reverse(order);
  sim::SetFreeChain(scattered, order);
  std::erase_if(order, [](std::int32_t block) { return block == 3000 || block == 20; });
  sim::SetFreeChain(scattered, order);
  const std::vector<std::int32_t> crossing = {3000, 20};
  sim::LinkChain(scattered, crossing);
  AddSong(scattered, 5, 40000, crossing);
  WriteSeed(directory / "scattered_six_chips", scattered, 5);

  // Every slot taken, the last one chosen.
  TFilesystemInfo full = sim::EmptyFilesystem();
  for (std::int32_t slot = 0; slot < SlotCount; ++slot) AddSong(full, slot, 1000U + static_cast<std::uint32_t>(slot) * 500U);
  WriteSeed(directory / "full_table", full, SlotCount - 1);
  return 0;
}
