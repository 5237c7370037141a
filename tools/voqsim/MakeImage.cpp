#include "MakeImage.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "ImageFile.h"
#include "RunCommand.h"
#include "player/Timestamp.h"
#include "sim/PlayerImage.h"

namespace voq::sim {

namespace {

constexpr std::string_view ChipsOption = "--chips";
constexpr std::int32_t BlocksPerChip = PagesPerChip / PagesPerBlock;

std::uint8_t ChipCountArgument(std::string_view text) {
  unsigned chips = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), chips);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || chips < 1 || chips > MaxChips)
    throw TUsageError("--chips needs a number of chips from 1 to 8, not '" + std::string(text) + "'");
  return static_cast<std::uint8_t>(chips);
}

template <std::size_t N>
void PutText(std::array<char, N>& field, std::string_view text) noexcept {
  field.fill('\0');
  const std::string_view fitted = FitText(text, N);
  std::copy(fitted.begin(), fitted.end(), field.begin());
}

void CheckSongCount(std::size_t songs) {
  if (songs > static_cast<std::size_t>(SlotCount))
    throw TPlayerFullError("a player holds at most " + std::to_string(SlotCount) + " songs, and " +
                           std::to_string(songs) + " were given");
}

std::int32_t BlocksFor(std::size_t bytes) noexcept {
  return static_cast<std::int32_t>((bytes + BlockSize - 1) / BlockSize);
}

}  // namespace

TMakeImageOptions ParseMakeImageArguments(std::span<const std::string_view> args) {
  TMakeImageOptions options;
  bool haveImage = false;
  bool haveChips = false;
  bool optionsEnded = false;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "--scatter") {
      options.Scatter = true;
    } else if (!optionsEnded && (arg == ChipsOption || arg.starts_with(std::string(ChipsOption) + "="))) {
      if (haveChips) throw TUsageError("--chips is given twice");
      if (arg == ChipsOption) {
        if (++at >= args.size()) throw TUsageError("--chips needs a number of chips");
        options.Chips = ChipCountArgument(args[at]);
      } else {
        options.Chips = ChipCountArgument(arg.substr(ChipsOption.size() + 1));
      }
      haveChips = true;
    } else if (!optionsEnded && arg.starts_with("-") && arg != "-") {
      throw TUsageError("unknown option '" + std::string(arg) + "'");
    } else if (!haveImage) {
      options.Image = arg;
      haveImage = true;
    } else {
      options.Songs.emplace_back(arg);
    }
  }
  if (!haveImage) throw TUsageError("no image given");
  return options;
}

std::vector<std::int32_t> BlockOrder(std::uint8_t chipsPresent, bool scatter) {
  std::vector<std::int32_t> blocks = FreeBlocks(EmptyFilesystem(chipsPresent));
  if (!scatter) return blocks;
  std::vector<std::vector<std::int32_t>> byChip(chipsPresent);
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block)
    byChip[static_cast<std::size_t>(*block / BlocksPerChip)].push_back(*block);
  std::vector<std::int32_t> order;
  order.reserve(blocks.size());
  for (std::size_t turn = 0; order.size() < blocks.size(); ++turn) {
    for (auto chip = byChip.rbegin(); chip != byChip.rend(); ++chip)
      if (turn < chip->size()) order.push_back((*chip)[turn]);
  }
  return order;
}

TFileEntry SongEntry(const TSongFile& song, std::uint16_t fileId, std::int32_t firstBlock) {
  TFileEntry entry{};
  entry.FileId = fileId;
  PutText(entry.FileName, song.Name);
  PutText(entry.Title, song.Title);
  PutText(entry.Artist, song.Artist);
  SetEntryTimestamp(entry, song.Modified);
  entry.FileSize = static_cast<std::uint32_t>(song.Bytes.size());
  entry.MpegHeader = {song.FirstFrame.Header[2], song.FirstFrame.Header[3]};
  entry.Duration = static_cast<std::uint16_t>(std::min<std::uint32_t>(song.Seconds, 0xFFFF));
  entry.FirstBlock = firstBlock < 0 ? NoBlock : static_cast<std::uint16_t>(firstBlock);
  entry.Reserved = 0xFFFF;
  return entry;
}

void LayOutPlayer(TFlashChips& chips, std::span<const TSongFile> songs, bool scatter) {
  CheckSongCount(songs.size());
  TFilesystemInfo info = EmptyFilesystem(chips.ChipsPresent());
  SetFreeChain(info, BlockOrder(chips.ChipsPresent(), scatter));
  for (std::size_t slot = 0; slot < songs.size(); ++slot) {
    const TSongFile& song = songs[slot];
    const std::int32_t needed = BlocksFor(song.Bytes.size());
    const std::size_t free = FreeBlocks(info).size();
    if (static_cast<std::size_t>(needed) > free)
      throw TPlayerFullError("'" + song.Name + "' (" + std::to_string(song.Bytes.size()) + " bytes) needs " +
                             std::to_string(needed) + " blocks, but only " + std::to_string(free) +
                             " are left free on a player with " + std::to_string(chips.ChipsPresent()) + " chips");
    const std::vector<std::int32_t> chain = TakeFreeBlocks(info, static_cast<std::size_t>(needed));
    info.Entries[slot] = SongEntry(song, static_cast<std::uint16_t>(slot + 1), chain.empty() ? -1 : chain.front());
    StoreSongData(chips, chain, song.Bytes);
  }
  StoreFilesystemInfo(chips, info);
}

void MakeImage(const TMakeImageOptions& options) {
  CheckSongCount(options.Songs.size());  // before reading any of them
  if (std::filesystem::exists(options.Image) && !StartsAsPlayerImage(options.Image))
    throw TImageError("'" + options.Image + "' exists and is no player image: it is not replaced");
  std::vector<TSongFile> songs;
  songs.reserve(options.Songs.size());
  for (const std::string& path : options.Songs) songs.push_back(ReadSongFile(path));
  TFlashChips chips(options.Chips);
  LayOutPlayer(chips, songs, options.Scatter);
  CreateImageFile(options.Image, chips);
}

}  // namespace voq::sim
