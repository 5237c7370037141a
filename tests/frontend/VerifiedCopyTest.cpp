// list and get over a flaky cable, plain and verified: without verification
// the port traffic is what it always was, and a nibble read wrong ends up in
// the copy; verified, every copy that completes holds the song's bytes, a
// cable too poor for two reads to agree ends the command with one line and
// no "Completed", and the run ends with a line that says what the checks
// found.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/BackupCommand.h"
#include "frontend/CommandLine.h"
#include "frontend/GetCommand.h"
#include "frontend/ListCommand.h"
#include "player/Timestamp.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"

namespace voq {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FNV-1a over every access: port, direction and value.
std::uint64_t Digest(std::span<const sim::TPortAccess> accesses) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  const auto mix = [&hash](std::uint8_t byte) { hash = (hash ^ byte) * 0x100000001B3ULL; };
  for (const sim::TPortAccess& access : accesses) {
    mix(static_cast<std::uint8_t>(access.Port));
    mix(static_cast<std::uint8_t>(access.Port >> 8));
    mix(static_cast<std::uint8_t>(access.Direction));
    mix(access.Value);
  }
  return hash;
}

// The accesses with the values the player answered left out: what the
// program did, whatever it read.
std::vector<sim::TPortAccess> WhatTheProgramDid(std::span<const sim::TPortAccess> accesses) {
  std::vector<sim::TPortAccess> done(accesses.begin(), accesses.end());
  for (sim::TPortAccess& access : done) {
    if (access.Direction == TPortDirection::In) access.Value = 0;
  }
  return done;
}

// A song of a block and some pages on chips 0 and 1, listed and copied.
class TVerifiedCopyTest : public test::TPlayerImageFixture {
 protected:
  static constexpr std::uint32_t SongSize = BlockSize + 600;

  void SetUp() override {
    Song = AddSong(0, SongSize, {40, 600});
    SetEntryTimestamp(Info.Entries[0], TDateTime{2004, 2, 29, 13, 45, 0, 0});
    Publish();
  }

  // get of song 0 into Path; the failure's message, empty when none.
  std::string Get(TVoqLink& link) {
    try {
      TPlayerPages pages(link);
      EXPECT_EQ(RunGetCommand(Console, Errors, pages, 0, Path.string()), StatusSuccess);
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
    return "";
  }

  std::string List(TVoqLink& link) {
    test::TStringConsole listing;
    TPlayerPages pages(link);
    EXPECT_EQ(RunListCommand(listing, Errors, pages), StatusSuccess);
    return listing.Text;
  }

  std::vector<std::uint8_t> Song;
  test::TStringConsole Console;
  test::TStringConsole Errors;
  test::TTempDir Directory;
  std::filesystem::path Path = Directory / "song.mp3";
};

// The accesses of a plain list and get, as they were before reads could be
// verified: recorded once, here as a digest, so that any change to the
// traffic of a run without --verify shows.
TEST_F(TVerifiedCopyTest, WithoutVerificationTheTrafficIsAsItWas) {
  TVoqLink listLink(Player, Clock);
  List(listLink);
  EXPECT_EQ(Player.Accesses().size(), 135688u);
  EXPECT_EQ(Digest(Player.Accesses()), 0xF329BC41C23D1E56ULL);
  Player.ClearRecords();
  TVoqLink getLink(Player, Clock);
  EXPECT_EQ(Get(getLink), "");
  EXPECT_EQ(Player.Accesses().size(), 279738u);
  EXPECT_EQ(Digest(Player.Accesses()), 0x12D63B0015884A2BULL);
}

// Without verification a flaky cable changes nothing the program does, only
// what it reads: the copy completes with wrong bytes. This is the fault that
// verification is there for.
TEST_F(TVerifiedCopyTest, WithoutVerificationAFlakyCableGoesUnnoticed) {
  TVoqLink clean(Player, Clock);
  EXPECT_EQ(Get(clean), "");
  const std::vector<sim::TPortAccess> cleanRun = WhatTheProgramDid(Player.Accesses());
  Player.ClearRecords();

  Player.SetFlakyCable(1e-3, 1);
  TVoqLink flaky(Player, Clock);
  EXPECT_EQ(Get(flaky), "");
  EXPECT_GT(Player.GarbledBytes(), 0u);
  EXPECT_TRUE(WhatTheProgramDid(Player.Accesses()) == cleanRun) << "the same accesses, other bytes read";
  EXPECT_THAT(Console.Text, HasSubstr("Completed"));
  EXPECT_NE(FileBytes(Path), Song);
  EXPECT_EQ(Errors.Text, "");
}

// A dip in the power in the middle of a song page (a loose battery contact),
// the player back a fraction of a millisecond later and started afresh: no
// exchange of the protocol can tell, so a plain copy completes with the rest
// of that page wrong. The reads of a verified copy disagree, and the page is
// read again.
TEST_F(TVerifiedCopyTest, APowerDipInAPageGoesUnnoticedPlainAndIsReadAgainVerified) {
  Player.SetRecordAccesses(false);
  struct TDip {
    std::uint32_t StatusReads;  // into the page when the power goes
    std::uint32_t Back;         // port accesses later
  };
  for (const TDip dip : {TDip{100, 10}, TDip{500, 200}, TDip{900, 50}}) {
    for (const TReadCheck check : {TReadCheck::Once, TReadCheck::Verified}) {
      const bool verified = check == TReadCheck::Verified;
      const std::string name = std::to_string(dip.StatusReads) + " reads in, back after " +
                               std::to_string(dip.Back) + (verified ? ", verified" : ", plain");
      // Song page 10, after the filesystem information; each read twice when verified.
      Player.UnplugDuring((verified ? 2 : 1) * (64 + 10) + 1, dip.StatusReads);
      Player.ReplugAfter(dip.Back);
      Console.Text.clear();
      TVoqLink link(Player, Clock, check);
      EXPECT_EQ(Get(link), "") << name;
      EXPECT_THAT(Console.Text, HasSubstr("Completed")) << name;
      EXPECT_FALSE(Player.Unplugged()) << name;
      EXPECT_EQ(FileBytes(Path) == Song, verified) << name;
      EXPECT_EQ(Player.ViolationCount(), 0u) << name;
    }
  }
}

struct TCableCase {
  double Rate;
  std::uint64_t Seed;
  bool Exchanges;  // the status and identification exchanges garbled too
};

void PrintTo(const TCableCase& c, std::ostream* out) {
  *out << "rate " << c.Rate << ", seed " << c.Seed << (c.Exchanges ? ", exchanges too" : "");
}

class TVerifiedFlakyCableTest : public TVerifiedCopyTest, public ::testing::WithParamInterface<TCableCase> {};

// Over cables that garble one byte in ten thousand or in a thousand, a
// verified list shows what a clean cable shows, and a verified get
// completes with the song's exact bytes.
TEST_P(TVerifiedFlakyCableTest, CopiesExactlyAndListsAsOnACleanCable) {
  const TCableCase& c = GetParam();
  Player.SetRecordAccesses(false);
  TVoqLink clean(Player, Clock);
  const std::string listing = List(clean);

  Player.SetFlakyCable(c.Rate, c.Seed, c.Exchanges);
  TVoqLink listLink(Player, Clock, TReadCheck::Verified);
  EXPECT_EQ(List(listLink), listing);
  TVoqLink getLink(Player, Clock, TReadCheck::Verified);
  EXPECT_EQ(Get(getLink), "");
  EXPECT_THAT(Console.Text, HasSubstr("Completed"));
  EXPECT_EQ(FileBytes(Path), Song);
  EXPECT_GT(Player.GarbledBytes(), 0u);
  EXPECT_EQ(Errors.Text, "");
}

INSTANTIATE_TEST_SUITE_P(Cables, TVerifiedFlakyCableTest,
                         ::testing::Values(TCableCase{1e-4, 1, false}, TCableCase{1e-4, 2, false},
                                           TCableCase{1e-3, 1, false}, TCableCase{1e-3, 2, false},
                                           TCableCase{1e-3, 3, false}, TCableCase{1e-3, 4, false},
                                           TCableCase{1e-3, 5, true}, TCableCase{1e-3, 6, true}));

// backup reads through the same verified pages: over such cables every
// song it copies is exact.
TEST_F(TVerifiedCopyTest, AVerifiedBackupCopiesEverySongExactly) {
  const std::vector<std::uint8_t> second = AddSong(1, 3 * FlashPageSize + 7, std::vector<std::int32_t>{700});
  SetEntryTimestamp(Info.Entries[1], TDateTime{2004, 3, 1, 8, 0, 0, 0});
  std::ranges::copy(std::string_view("first.mp3"), Info.Entries[0].FileName.begin());
  std::ranges::copy(std::string_view("second.mp3"), Info.Entries[1].FileName.begin());
  Publish();
  Player.SetRecordAccesses(false);
  for (const TCableCase& c : {TCableCase{1e-3, 11, true}, TCableCase{1e-3, 12, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const std::filesystem::path folder = Directory / ("backup" + std::to_string(c.Seed));
    Player.SetFlakyCable(c.Rate, c.Seed, c.Exchanges);
    TVoqLink link(Player, Clock, TReadCheck::Verified);
    TPlayerPages pages(link);
    EXPECT_EQ(RunBackupCommand(Console, Errors, pages, folder.string()), StatusSuccess) << Console.Text;
    EXPECT_EQ(FileBytes(folder / "first.mp3"), Song);
    EXPECT_EQ(FileBytes(folder / "second.mp3"), second);
    EXPECT_GT(link.Tally().PagesReadAgain, 0u);
  }
}

// The player's port, its cable going bad (one byte in twenty garbled) from
// the data of a given page read on, counted from 1.
class TCableGoingBad final : public TPortBackend {
 public:
  TCableGoingBad(sim::TVirtualPlayer& player, std::uint64_t badFrom, std::uint64_t seed)
      : Player(player), BadFrom(badFrom), Seed(seed) {}
  void Out(std::uint16_t port, std::uint8_t value) override {
    if (Player.FlakyRate() == 0.0 && Player.PageReads() >= BadFrom) Player.SetFlakyCable(0.05, Seed);
    Player.Out(port, value);
  }
  std::uint8_t In(std::uint16_t port) override { return Player.In(port); }

 private:
  sim::TVirtualPlayer& Player;
  std::uint64_t BadFrom;
  std::uint64_t Seed;
};

// A cable too poor for two reads to agree ends a verified command like a
// lost page: one line that names the page, no "Completed", and the file the
// user had left as it was; the load names no page of its own.
TEST_F(TVerifiedCopyTest, ACableTooPoorToAgreeEndsTheCommand) {
  struct TCase {
    const char* Name;
    std::uint64_t BadFrom;  // the page read (counted from 1) from which on the cable is bad
    std::string Message;
  };
  const std::string unreliable = "gave different bytes on every read: the cable or the player is unreliable";
  const std::vector<TCase> cases = {
      {"during the load", 1,
       "Could not read the filesystem information from the player because a page " + unreliable},
      {"in the song", 2 * test::InfoPageReads + 2 * 10 + 1,
       "Song 0 was not copied completely: page 10 of block 40 " + unreliable +
           "; copying stopped after 0 of 34392 bytes; '" + Path.string() +
           "' was left as it was; --salvage copies what can be had"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const std::uint64_t seed : {1U, 2U}) {
      std::ofstream(Path) << "the user's file";
      Player.SetFlakyCable(0.0, 0);
      Player.ClearOperations();
      Console.Text.clear();
      TCableGoingBad port(Player, c.BadFrom, seed);
      TVoqLink link(port, Clock, TReadCheck::Verified);
      EXPECT_EQ(Get(link), c.Message);
      EXPECT_THAT(Console.Text, Not(HasSubstr("Completed")));
      EXPECT_EQ(FileBytes(Path), std::vector<std::uint8_t>({'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ',
                                                             'f', 'i', 'l', 'e'}));
      EXPECT_EQ(Directory.FileCount(), 1u) << "no temporary file left";
    }
  }
}

// A verified run ends with one line on standard error when a page needed
// more reads or an answer was asked again, whether the command completed
// or failed (the line then comes before the failure's); a run on a clean
// cable, or one without verification, adds nothing.
TEST_F(TVerifiedCopyTest, AVerifiedRunSaysWhatItsChecksFound) {
  Player.SetRecordAccesses(false);
  const std::vector<std::string_view> args = {"get", "0", Path.c_str()};
  const auto run = [&](TVoqLink& link) {
    Errors.Text.clear();
    Console.Text.clear();
    try {
      RunCommandLine(args, Console, Errors, [&]() -> TVoqLink& { return link; });
    } catch (const std::runtime_error& failure) {
      Errors.Text += std::string("failure: ") + failure.what() + "\n";
    }
  };
  TVoqLink clean(Player, Clock, TReadCheck::Verified);
  run(clean);
  EXPECT_EQ(Errors.Text, "");

  Player.SetFlakyCable(1e-3, 1);
  TVoqLink plain(Player, Clock);
  run(plain);
  EXPECT_EQ(Errors.Text, "");

  Player.SetFlakyCable(1e-3, 1, true);
  TVoqLink verified(Player, Clock, TReadCheck::Verified);
  run(verified);
  const TVerifyTally& tally = verified.Tally();
  ASSERT_GT(tally.PagesReadAgain, 0u);
  std::string line = "Verify: " + std::to_string(tally.PagesReadAgain) + " of " + std::to_string(tally.Pages) +
                     " pages needed more than two reads to agree (" + std::to_string(tally.ExtraReads) +
                     " extra reads)";
  if (tally.AnswersAskedAgain > 0) {
    line += "; " + std::to_string(tally.AnswersAskedAgain) +
            (tally.AnswersAskedAgain == 1 ? " answer" : " answers") + " of the player asked again";
  }
  EXPECT_EQ(Errors.Text, line + "\n");
  EXPECT_THAT(Console.Text, HasSubstr("Completed"));

  Player.SetFlakyCable(0.05, 1);
  TVoqLink failing(Player, Clock, TReadCheck::Verified);
  run(failing);
  EXPECT_THAT(Errors.Text, ::testing::MatchesRegex("Verify: 1 of 1 page needed more than two reads to agree "
                                                   "\\(22 extra reads\\)\nfailure: Could not read .*\n"));
}

}  // namespace
}  // namespace voq
