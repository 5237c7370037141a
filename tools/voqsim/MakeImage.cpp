/*
 * Turns the arguments of mkimage into options and the options into a player image. The player is
 * first laid out on flash chips in memory: the given songs take blocks from the free chain in
 * order, then fillers share what is left. The later events of its life (deletions, additions and
 * the like) are applied to those chips, and only then is the image file written, with the page
 * marks. Errors in the arguments, the songs or the space thus come up before the image path is
 * written to.
 */
#include "MakeImage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "ImageFile.h"
#include "MadeUpBytes.h"
#include "PageArgument.h"
#include "RunCommand.h"
#include "player/Timestamp.h"
#include "sim/PlayerImage.h"

namespace voq::sim {

namespace {

constexpr std::string_view ChipsOption = "--chips";
constexpr std::string_view BlocksOption = "--blocks";
constexpr std::string_view FillOption = "--fill";
constexpr std::string_view DeleteOption = "--delete";
constexpr std::string_view AddOption = "--add";
constexpr std::string_view OldDataOption = "--old-data";
constexpr std::string_view ShuffleOption = "--shuffle-free";
constexpr std::string_view PageStateOption = "--page-state";
// 32768 pages a chip at 64 pages a block make 512 blocks, so block 512 is the first one of the
// second chip.
constexpr std::int32_t BlocksPerChip = PagesPerChip / PagesPerBlock;

std::uint8_t ChipCountArgument(std::string_view text) {
  unsigned chips = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), chips);
  // from_chars stops at the first character that is no digit, so "4x" parses as 4; comparing end
  // with the end of the text refuses it. The other number arguments are checked the same way.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || chips < 1 || chips > MaxChips)
    throw TUsageError("--chips needs a number of chips from 1 to 8, not '" + std::string(text) + "'");
  return static_cast<std::uint8_t>(chips);
}

template <std::size_t N>
void PutText(std::array<char, N>& field, std::string_view text) noexcept {
  // Clears the whole field first, so that the bytes after a short text are zero. The copy has no
  // bound of its own and relies on FitText giving at most N characters.
  field.fill('\0');
  const std::string_view fitted = FitText(text, N);
  std::copy(fitted.begin(), fitted.end(), field.begin());
}

// Called on the given songs before they are read, and again by LayOutPlayer with the fillers
// counted in, which keeps its slot index within the table.
void CheckSongCount(std::size_t songs) {
  if (songs > static_cast<std::size_t>(SlotCount))
    throw TPlayerFullError("a player holds at most " + std::to_string(SlotCount) + " songs, and " +
                           std::to_string(songs) + " were given");
}

// A whole number of the option, from 1 to most.
std::uint32_t CountArgument(std::string_view option, std::string_view text, std::uint32_t most, std::string_view what) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 || value > most)
    throw TUsageError(std::string(option) + " needs a number of " + std::string(what) + " from 1 to " +
                      std::to_string(most) + ", not '" + std::string(text) + "'");
  return value;
}

// The value of "--name VALUE" or "--name=VALUE" at args[at] (at moves past
// it); none when args[at] is another word.
std::optional<std::string_view> OptionValue(std::span<const std::string_view> args, std::size_t& at,
                                            std::string_view name, std::string_view what) {
  const std::string_view arg = args[at];
  // "--add=x.mp3" gives x.mp3 and leaves at alone. The '=' must follow the name directly, so a
  // longer option that begins with the same letters does not match.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  if (arg != name) return std::nullopt;
  // Steps onto the value, which is taken as it stands even when it starts with '-'; the caller's
  // loop then steps past it.
  if (++at >= args.size()) throw TUsageError(std::string(name) + " needs " + std::string(what));
  return args[at];
}

// "SLOT", 0 to 59.
std::int32_t SlotArgument(std::string_view text) {
  std::int32_t slot = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), slot);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || slot < 0 || slot >= SlotCount)
    throw TUsageError("--delete needs a slot from 0 to 59, not '" + std::string(text) + "'");
  return slot;
}

// "SEED", any whole number.
std::uint64_t SeedArgument(std::string_view text) {
  std::uint64_t seed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size())
    throw TUsageError("--shuffle-free needs a whole number as its seed, not '" + std::string(text) + "'");
  return seed;
}

// "BLOCK:PAGE=STATE".
TPageMark PageStateArgument(std::string_view text) {
  constexpr std::string_view Form =
      "BLOCK:PAGE=STATE (block 0 to 4095, page 0 to 63; failed, unsettled, not-read or read-once)";
  const std::size_t equals = text.find('=');
  // "5:3=failed" splits into page 5:3 and state failed. Without an '=' the name is empty, which
  // names no state, so the argument is refused.
  const std::string_view name = equals == std::string_view::npos ? std::string_view{} : text.substr(equals + 1);
  const std::optional<TPageState> state = PageStateNamed(name);
  const std::optional<std::uint32_t> page = PageNamed(text.substr(0, equals));
  if (!state || !page)
    throw TUsageError(std::string(PageStateOption) + " needs " + std::string(Form) + ", not '" + std::string(text) + "'");
  return {*page, *state};
}

}  // namespace

// One pass over the words: the first that is no option is the image, later ones are songs.
// Deletions, additions, old data and shuffles share one list, Life, because their order on the
// command line is the order they happen in. Checks of one option against another wait until the
// loop is done, as --chips may come last.
TMakeImageOptions ParseMakeImageArguments(std::span<const std::string_view> args) {
  TMakeImageOptions options;
  bool haveImage = false;
  bool haveChips = false;
  bool optionsEnded = false;
  for (std::size_t at = 0; at < args.size(); ++at) {
    // OptionValue moves at only when its own name matches, so a word that one branch turns down
    // reaches the next unchanged.
    const std::string_view arg = args[at];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "--scatter") {
      options.Shape.Scatter = true;
    } else if (const auto blocks = optionsEnded ? std::nullopt : OptionValue(args, at, BlocksOption, "a number of blocks")) {
      // Bounded here by the largest player only; the number of chips asked for is compared after
      // the loop.
      const auto most = static_cast<std::uint32_t>(BlocksOnChips(MaxChips));
      options.Shape.Blocks = static_cast<std::int32_t>(CountArgument(BlocksOption, *blocks, most, "blocks"));
    } else if (const auto songs = optionsEnded ? std::nullopt : OptionValue(args, at, FillOption, "a number of songs")) {
      options.Shape.FillerSongs = CountArgument(FillOption, *songs, SlotCount, "songs");
    } else if (const auto slot = optionsEnded ? std::nullopt : OptionValue(args, at, DeleteOption, "a slot")) {
      options.Life.emplace_back(TDeleteSong{SlotArgument(*slot)});
    } else if (const auto file = optionsEnded ? std::nullopt : OptionValue(args, at, AddOption, "an MP3 file")) {
      options.Life.emplace_back(TAddSong{std::string(*file)});
    } else if (const auto old = optionsEnded ? std::nullopt : OptionValue(args, at, OldDataOption, "a number of blocks")) {
      const auto most = static_cast<std::uint32_t>(BlocksOnChips(MaxChips));
      options.Life.emplace_back(TOldData{static_cast<std::int32_t>(CountArgument(OldDataOption, *old, most, "blocks"))});
    } else if (const auto seed = optionsEnded ? std::nullopt : OptionValue(args, at, ShuffleOption, "a seed")) {
      options.Life.emplace_back(TShuffleFree{SeedArgument(*seed)});
    } else if (const auto mark = optionsEnded ? std::nullopt : OptionValue(args, at, PageStateOption, "BLOCK:PAGE=STATE")) {
      options.PageStates.push_back(PageStateArgument(*mark));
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
  if (options.Shape.Blocks && *options.Shape.Blocks > BlocksOnChips(options.Chips))
    throw TUsageError("--blocks " + std::to_string(*options.Shape.Blocks) + " is more than the " +
                      std::to_string(BlocksOnChips(options.Chips)) + " blocks that " + std::to_string(options.Chips) +
                      " chips hold");
  for (const TPageMark& mark : options.PageStates) {
    // With one chip, 512:0 is page 32768, the first page that is not there.
    if (mark.Page >= std::uint32_t{options.Chips} * PagesPerChip)
      throw TUsageError("--page-state names block " + std::to_string(mark.Page / PagesPerBlock) +
                        ", which lies on a chip place the player does not have");
  }
  return options;
}

// The order in which songs will take blocks. Scattered, it goes round the chips from the last to
// the first, taking the highest block left on each: two chips with free blocks up to 1023 give
// 1023, 511, 1022, 510 and so on, so neighbouring blocks of a song lie on different chips.
std::vector<std::int32_t> BlockOrder(std::uint8_t chipsPresent, bool scatter) {
  std::vector<std::int32_t> blocks = FreeBlocks(EmptyFilesystem(chipsPresent));
  if (!scatter) return blocks;
  std::vector<std::vector<std::int32_t>> byChip(chipsPresent);
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block)
    byChip[static_cast<std::size_t>(*block / BlocksPerChip)].push_back(*block);
  std::vector<std::int32_t> order;
  order.reserve(blocks.size());
  // Chips may have unequal numbers of free blocks; one that has run out is skipped while the
  // others go on.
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
  // A longer song is held at 65535 seconds, as a plain cast would wrap to a short time.
  entry.Duration = static_cast<std::uint16_t>(std::min<std::uint32_t>(song.Seconds, 0xFFFF));
  entry.FirstBlock = firstBlock < 0 ? NoBlock : static_cast<std::uint16_t>(firstBlock);
  entry.Reserved = 0xFFFF;
  return entry;
}

// Lays a frame header every 417 bytes and fills the rest from a generator seeded with number, so
// the same number and size give the same song each time.
TSongFile FillerSong(std::uint32_t number, std::size_t bytes) {
  constexpr std::array<std::uint8_t, 4> Header = {0xFF, 0xFB, 0x90, 0x64};  // 128 kbit/s, 44.1 kHz, joint stereo
  constexpr std::size_t FrameBytes = 417;  // 144 * 128000 / 44100
  constexpr std::uint32_t SamplesPerFrame = 1152;
  constexpr std::uint32_t SampleRate = 44100;
  TSongFile song;
  const std::string digits = (number < 10 ? "0" : "") + std::to_string(number);
  song.Name = "filler_" + digits + ".mp3";
  song.Title = "Filler " + digits;
  song.Artist = "voqsim";
  song.Modified = {2020, 2, 2, 12, static_cast<std::int32_t>(number % 60), 0, 0};
  song.FirstFrame = {0, Header};
  song.Bytes.resize(bytes);
  TMadeUpBytes made(number);
  for (std::size_t at = 0; at < bytes; ++at)
    song.Bytes[at] = at % FrameBytes < Header.size() ? Header[at % FrameBytes] : made.Next();
  // A frame cut short at the end counts as whole: 417000 bytes are 1000 frames, 1152000 samples,
  // 26 seconds.
  const std::size_t frames = (bytes + FrameBytes - 1) / FrameBytes;
  song.Seconds = static_cast<std::uint32_t>(frames * SamplesPerFrame / SampleRate);
  return song;
}

// Shares out all the blocks, the first songs taking one more when they do not divide evenly: 10
// blocks for 3 songs give 4, 3 and 3. count must not exceed blocks, or a song of no blocks would
// make its size wrap below zero; LayOutPlayer checks this first.
std::vector<std::size_t> FillerSizes(std::uint32_t count, std::int32_t blocks) {
  std::vector<std::size_t> sizes;
  if (count == 0) return sizes;
  const auto each = static_cast<std::uint32_t>(blocks) / count;
  const auto more = static_cast<std::uint32_t>(blocks) % count;
  for (std::uint32_t song = 0; song < count; ++song) {
    const std::size_t songBlocks = each + (song < more ? 1 : 0);
    // Short of a whole block by 1 to 527 bytes: the last page is never full.
    sizes.push_back(songBlocks * BlockSize - 1 - (song * 97) % 527);
  }
  return sizes;
}

std::int32_t BlocksNeeded(const TSongFile& song, std::size_t free, std::string_view where) {
  // Rounds up, so one byte past a full block costs another block; an empty song needs none and
  // fits even a full player.
  const auto needed = static_cast<std::int32_t>((song.Bytes.size() + BlockSize - 1) / BlockSize);
  if (static_cast<std::size_t>(needed) > free)
    throw TPlayerFullError("'" + song.Name + "' (" + std::to_string(song.Bytes.size()) + " bytes) needs " +
                           std::to_string(needed) + " blocks, but only " + std::to_string(free) + " are left free" +
                           std::string(where));
  return needed;
}

// Song data goes to the chips as each song is placed, while the table of entries and the free
// chain stay in info until the end, when they are stored once, complete.
void LayOutPlayer(TFlashChips& chips, std::span<const TSongFile> songs, const TPlayerShape& shape) {
  CheckSongCount(songs.size() + shape.FillerSongs);
  TFilesystemInfo info = EmptyFilesystem(chips.ChipsPresent(), shape.Blocks.value_or(BlockCount));
  std::vector<std::int32_t> order = BlockOrder(chips.ChipsPresent(), shape.Scatter);
  // BlockOrder knows only the chips, so blocks beyond a smaller shape are taken out here, before
  // the order becomes the free chain.
  std::erase_if(order, [&](std::int32_t block) { return shape.Blocks && block > *shape.Blocks; });
  SetFreeChain(info, order);
  std::size_t slot = 0;
  const auto place = [&](const TSongFile& song) {
    const std::int32_t needed =
        BlocksNeeded(song, FreeBlocks(info).size(), " on a player with " + std::to_string(chips.ChipsPresent()) + " chips");
    const std::vector<std::int32_t> chain = TakeFreeBlocks(info, static_cast<std::size_t>(needed));
    // File ids count from 1, slots from 0. An empty song has no chain, and the -1 becomes NoBlock
    // in its entry.
    info.Entries[slot] = SongEntry(song, static_cast<std::uint16_t>(slot + 1), chain.empty() ? -1 : chain.front());
    StoreSongData(chips, chain, song.Bytes);
    ++slot;
  };
  for (const TSongFile& song : songs) place(song);
  const auto free = static_cast<std::int32_t>(FreeBlocks(info).size());
  if (shape.FillerSongs > static_cast<std::uint32_t>(free))
    throw TPlayerFullError(std::to_string(shape.FillerSongs) + " songs to fill the player need a block each, but only " +
                           std::to_string(free) + " are left free");
  std::uint32_t number = 0;
  for (const std::size_t bytes : FillerSizes(shape.FillerSongs, free)) place(FillerSong(++number, bytes));
  StoreFilesystemInfo(chips, info);
}

void MakeImage(const TMakeImageOptions& options) {
  CheckSongCount(options.Songs.size());  // before reading any of them
  // The first plain word is the image, so a forgotten image name would put a song's path here;
  // this check keeps that song from being overwritten.
  if (std::filesystem::exists(options.Image) && !StartsAsPlayerImage(options.Image))
    throw TImageError("'" + options.Image + "' exists and is no player image: it is not replaced");
  std::vector<TSongFile> songs;
  songs.reserve(options.Songs.size());
  for (const std::string& path : options.Songs) songs.push_back(ReadSongFile(path));
  TFlashChips chips(options.Chips);
  LayOutPlayer(chips, songs, options.Shape);
  // Needs the stored filesystem, so it follows the layout; the page marks come last and touch only
  // what is written to the file.
  LiveThrough(chips, options.Life);
  CreateImageFile(options.Image, chips, options.PageStates);
}

}  // namespace voq::sim
