// get and backup with --salvage on the virtual player: a page that does not
// come is given as zeros (its likeliest bytes when verified reads never
// agreed), the copy is written and named damaged, and the command ends with
// status 1; a player that goes away still ends the command.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/BackupCommand.h"
#include "frontend/CommandLine.h"
#include "frontend/GetCommand.h"
#include "player/Timestamp.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace voq {
namespace {

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The player's pages passed on as they come; the cases below change some.
class TPassedPages : public TPageSource {
 public:
  explicit TPassedPages(TPageSource& pages) : Pages(pages) {}
  bool Connect() override { return Pages.Connect(); }
  TPageFault ReadPage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override {
    return Pages.ReadPage(where, count, destination);
  }
  TSalvagedPage SalvagePage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override {
    return Pages.SalvagePage(where, count, destination);
  }
  std::uint8_t ProgramPage(TFlashPageAddress where, std::span<const std::uint8_t> source) override {
    return Pages.ProgramPage(where, source);
  }
  TPageFault ConfirmPresent() override { return Pages.ConfirmPresent(); }

 private:
  TPageSource& Pages;
};

// The player's pages, but for one that never gets ready.
class TOnePageNeverReady final : public TPassedPages {
 public:
  TOnePageNeverReady(TPageSource& pages, TFlashPageAddress away) : TPassedPages(pages), Away(away) {}
  TPageFault ReadPage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override {
    if (where.Chip == Away.Chip && where.Page == Away.Page) return TPageFault::NotReady;
    return TPassedPages::ReadPage(where, count, destination);
  }
  // As any source does: zeros in place of the page.
  TSalvagedPage SalvagePage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override {
    return TPageSource::SalvagePage(where, count, destination);
  }

 private:
  TFlashPageAddress Away;
};

class TSalvageTest : public test::TPlayerImageFixture {
 protected:
  void SetUp() override {
    Song = AddSong(0, 2 * BlockSize + 100, {40, 41, 42});
    std::ranges::copy(std::string_view("song.mp3"), Info.Entries[0].FileName.begin());
    SetEntryTimestamp(Info.Entries[0], TDateTime{2004, 2, 29, 13, 45, 0, 0});
    Publish();
  }

  // The song with zeros where page `page` of block `block` (its index in
  // the chain) lies.
  std::vector<std::uint8_t> WithZeros(std::int32_t index, std::int32_t page) const {
    std::vector<std::uint8_t> bytes = Song;
    const auto from = static_cast<std::size_t>(index * BlockSize + page * FlashPageSize);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                std::min<std::size_t>(FlashPageSize, bytes.size() - from), 0);
    return bytes;
  }

  std::vector<std::uint8_t> Song;
  test::TStringConsole Console;
  test::TStringConsole Errors;
  test::TTempDir Directory;
  std::filesystem::path Path = Directory / "copy.mp3";
};

TEST_F(TSalvageTest, APageThatNeverGetsReadyIsCopiedAsZerosAndTheSongIsDamaged) {
  // A page in the middle of the song and its last page (100 bytes of it).
  for (const auto& [index, page] : {std::pair{1, 10}, std::pair{2, 0}}) {
    SCOPED_TRACE("page " + std::to_string(page) + " of block " + std::to_string(40 + index));
    TOnePageNeverReady pages(LinkPages, LocateBlockPage(40 + index, page));
    const std::string refused = test::ThrownMessage<std::runtime_error>(
        [&] { RunGetCommand(Console, Errors, pages, 0, Path.string(), false); });
    EXPECT_TRUE(refused.ends_with("was not created; --salvage copies what can be had")) << refused;
    EXPECT_FALSE(std::filesystem::exists(Path));

    Console.Text.clear();
    EXPECT_EQ(RunGetCommand(Console, Errors, pages, 0, Path.string(), true), StatusFailure);
    // The song's bytes are no MP3: the damage has no time.
    EXPECT_TRUE(Console.Text.ends_with("Completed, damaged\n")) << Console.Text;
    EXPECT_EQ(FileBytes(Path), WithZeros(index, page));
    std::filesystem::remove(Path);
  }
}

TEST_F(TSalvageTest, BackupSavesASalvagedSongUnderItsDamagedNameAndSaysSalvageExistsWithoutIt) {
  TOnePageNeverReady pages(LinkPages, LocateBlockPage(41, 3));
  const std::filesystem::path folder = Directory / "songs";
  EXPECT_EQ(RunBackupCommand(Console, Errors, pages, folder.string(), true), StatusFailure);
  EXPECT_NE(Console.Text.find("Slot 0: song.mp3 (66kb) saved as 'song.damaged.mp3', damaged\n"), std::string::npos)
      << Console.Text;
  EXPECT_NE(Console.Text.find("Songs copied: 1 (damaged: 1), already there: 0, failed: 0;"), std::string::npos);
  EXPECT_EQ(FileBytes(folder / "song.damaged.mp3"), WithZeros(1, 3));
  EXPECT_FALSE(std::filesystem::exists(folder / "song.mp3"));

  // The whole song, read later, goes beside the damaged copy.
  Console.Text.clear();
  EXPECT_EQ(RunBackupCommand(Console, Errors, LinkPages, folder.string(), true), StatusSuccess);
  EXPECT_NE(Console.Text.find("Slot 0: song.mp3 (66kb) copied\n"), std::string::npos) << Console.Text;
  EXPECT_EQ(FileBytes(folder / "song.mp3"), Song);
}

TEST_F(TSalvageTest, APlayerThatGoesAwayStillEndsASalvagingCopy) {
  Player.UnplugAfter(test::InfoPageReads + 70);
  const std::string message = test::ThrownMessage<std::runtime_error>(
      [&] { RunGetCommand(Console, Errors, LinkPages, 0, Path.string(), true); });
  EXPECT_NE(message.find("Song 0 was not copied completely"), std::string::npos) << message;
  EXPECT_EQ(message.find("--salvage"), std::string::npos) << message;
  EXPECT_FALSE(std::filesystem::exists(Path));
}

// The player's pages over a cable that goes bad (one byte in twenty
// garbled) once the song's pages are read.
class TCableBadInTheSong final : public TPassedPages {
 public:
  TCableBadInTheSong(TPageSource& pages, sim::TVirtualPlayer& player) : TPassedPages(pages), Player(player) {}
  TSalvagedPage SalvagePage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override {
    Player.SetFlakyCable(0.05, 7);
    return TPassedPages::SalvagePage(where, count, destination);
  }

 private:
  sim::TVirtualPlayer& Player;
};

// Verified reads that never agree give the likeliest bytes, not zeros; the
// song still counts as damaged.
TEST_F(TSalvageTest, APageWhoseVerifiedReadsNeverAgreeGivesItsLikeliestBytes) {
  TVoqLink verified(Player, Clock, TReadCheck::Verified);
  TPlayerPages player(verified);
  TCableBadInTheSong pages(player, Player);
  EXPECT_EQ(RunGetCommand(Console, Errors, pages, 0, Path.string(), true), StatusFailure) << Console.Text;
  // Not one page was confirmed, yet at each place most reads gave the
  // stored byte: the likeliest bytes are the song's own.
  EXPECT_TRUE(Console.Text.ends_with("Completed, damaged\n")) << Console.Text;
  EXPECT_EQ(FileBytes(Path), Song);
}

}  // namespace
}  // namespace voq
