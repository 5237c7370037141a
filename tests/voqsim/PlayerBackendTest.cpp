// The player `voqsim run` serves: an image's chips behind the port, the
// faults of the run applied, and every page the program programs kept in
// the image.

#include "PlayerBackend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "EmptyImageTest.h"
#include "link/DeviceLink.h"
#include "sim/PlayerImage.h"
#include "support/FakeClock.h"

namespace voq::sim {
namespace {

namespace fs = std::filesystem;

// Each test stacks the same objects: an image file, a player over that image's chips and page
// area, and a link that drives the player as a program would. Each stack lives in its own block,
// so it is torn down, link first and image last, before the next block opens the same file again.
class PlayerBackendTest : public TEmptyImageTest {
 protected:
  // With no arguments the run has no faults. An empty unplugAfter leaves the cable in, while 1
  // lets one page through before it comes out.
  static TPlayerFaults Faults(bool off = false, std::optional<std::uint32_t> unplugAfter = {}) {
    TPlayerFaults faults;
    faults.Off = off;
    faults.UnplugAfterPages = unplugAfter;
    return faults;
  }

  // Links hold on to this clock, so it must outlive them; as a fixture member it outlasts every
  // block in a test.
  test::TFakeClock Clock;
};

// Programmed pages reach the image only when the run keeps them; a run that
// serves the image sees them until it ends.
TEST_F(PlayerBackendTest, ProgrammedPagesAreKeptInTheImageOnlyWhenAskedFor) {
  std::vector<std::uint8_t> data(FlashPageSize);
  // The pattern wraps at 256 (i = 85 gives 256, stored as 0) and, 3 being odd, takes all 256
  // values before repeating, so data shifted by a few bytes would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3 + 1);
  std::vector<std::uint8_t> read(FlashPageSize);
  {
    // Opened without KeepProgrammed: the page must read back through this player, yet be gone when
    // the next block reopens the file.
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), Faults());
    TVoqLink link(player, Clock);
    EXPECT_EQ(link.WriteFlashRam(1, 4321, FlashPageSize, data) & ProgramReadyBit, ProgramReadyBit);
    ASSERT_TRUE(link.ReadFlashRam(1, 4321, FlashPageSize, read));
    EXPECT_EQ(read, data);
  }
  {
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), Faults());
    TVoqLink link(player, Clock);
    ASSERT_TRUE(link.ReadFlashRam(1, 4321, FlashPageSize, read));
    EXPECT_EQ(read, std::vector<std::uint8_t>(FlashPageSize, 0xFF)) << "the image was written";
  }
  {
    TImageFile image(Image(), TImageUse::KeepProgrammed);
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), Faults());
    TVoqLink link(player, Clock);
    ASSERT_EQ(link.ReadPlayerStatus(), PlayerReadyStatus);
    EXPECT_EQ(link.WriteFlashRam(1, 4321, FlashPageSize, data) & ProgramReadyBit, ProgramReadyBit);
    // Sync runs while the player and link are still alive, so keeping the pages does not depend on
    // the program having ended.
    image.Sync();
    EXPECT_EQ(player.Player().ViolationCount(), 0u);
    EXPECT_TRUE(player.Player().Accesses().empty()) << "accesses are not recorded in a run";
  }
  {
    // A second run sees what the first programmed.
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), Faults());
    TVoqLink link(player, Clock);
    ASSERT_TRUE(link.ReadFlashRam(1, 4321, FlashPageSize, read));
    EXPECT_EQ(read, data);
    // A slot's mark is stored high byte first, so 0x00FF reads as 0x00 and then 0xFF.
    ASSERT_TRUE(link.ReadFlashRam(0, 0, InfoPageSize, read));
    EXPECT_EQ(read[0], 0x00) << "the filesystem information is there too: slot 0 empty (0x00FF)";
    EXPECT_EQ(read[1], 0xFF);
  }
}

TEST_F(PlayerBackendTest, TheRunsOptionsSwitchThePlayerOffOrUnplugIt) {
  {
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), Faults(true));
    TVoqLink link(player, Clock);
    EXPECT_NE(link.ReadPlayerStatus(), PlayerReadyStatus);
  }
  {
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), Faults(false, 1));
    TVoqLink link(player, Clock);
    std::vector<std::uint8_t> read(FlashPageSize);
    EXPECT_TRUE(link.ReadFlashRam(0, 0, FlashPageSize, read));
    EXPECT_FALSE(link.ReadFlashRam(0, 1, FlashPageSize, read)) << "the lines are low";
    // Reading the port directly, past the link, shows the level of the dead lines themselves and
    // not just a failed read.
    EXPECT_EQ(player.In(StatusPort), TVirtualPlayer::LinesLow);
  }
  {
    TPlayerFaults options = Faults(false, 1);
    options.UnpluggedLines = TVirtualPlayer::LinesHigh;
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), options);
    TVoqLink link(player, Clock);
    std::vector<std::uint8_t> read(FlashPageSize);
    EXPECT_TRUE(link.ReadFlashRam(0, 0, FlashPageSize, read));
    EXPECT_TRUE(player.Player().Unplugged());
    EXPECT_EQ(player.In(StatusPort), TVirtualPlayer::LinesHigh);
    // High lines make every nibble read 7, the complement of the 8 that low lines give, so the
    // four nibbles of the id come out as 0x7777.
    EXPECT_EQ(link.ReadFlashId(0), 0x7777);
  }
  {
    // --mid-page: the cable comes out in the middle of the second page, an
    // erased one, whose last bytes then read the lines (low: every nibble 8).
    TPlayerFaults options = Faults(false, 1);
    // MidPageReads puts off the unplugging: without it the player is already unplugged once the
    // first page is read, as the block above checks; with it the cable is still in at that point.
    options.MidPageReads = 500;
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), options);
    TVoqLink link(player, Clock);
    std::vector<std::uint8_t> read(FlashPageSize);
    EXPECT_TRUE(link.ReadFlashRam(1, 1000, FlashPageSize, read));
    EXPECT_FALSE(player.Player().Unplugged());
    // The result is left unchecked on purpose; what matters is the buffer, with bytes from before
    // the cut at the front and from after it at the back.
    link.ReadFlashRam(1, 1001, FlashPageSize, read);
    EXPECT_TRUE(player.Player().Unplugged());
    EXPECT_EQ(read.front(), 0xFF);
    EXPECT_EQ(read.back(), 0x88);
  }
  {
    // --back-after: a dip in the power; the page is read wrong, but the
    // player answers again at once.
    TPlayerFaults options = Faults(false, 1);
    options.MidPageReads = 500;
    options.BackAfterAccesses = 20;
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), options);
    TVoqLink link(player, Clock);
    std::vector<std::uint8_t> read(FlashPageSize);
    EXPECT_TRUE(link.ReadFlashRam(1, 1000, FlashPageSize, read));
    // The read reports success although its data is damaged, so a true result alone does not prove
    // that the bytes are right.
    EXPECT_TRUE(link.ReadFlashRam(1, 1001, FlashPageSize, read));
    EXPECT_FALSE(player.Player().Unplugged());
    EXPECT_NE(read.back(), 0xFF);
    EXPECT_EQ(link.ReadPlayerStatus(), PlayerReadyStatus);
    // A dip in the power must not be blamed on the program as a breach of the protocol.
    EXPECT_EQ(player.Player().ViolationCount(), 0u);
  }
}

// --flaky garbles page data, and the exchanges only with --flaky-exchanges.
TEST_F(PlayerBackendTest, TheRunsOptionsMakeTheCableFlaky) {
  for (const bool exchanges : {false, true}) {
    TPlayerFaults options = Faults();
    // A rate of 1.0 hits every byte, which makes the outcome certain and lets the test expect an
    // exact count.
    options.FlakyRate = 1.0;
    options.FlakyExchanges = exchanges;
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), options);
    TVoqLink link(player, Clock);
    std::vector<std::uint8_t> read(InfoPageSize);
    ASSERT_TRUE(link.ReadFlashRam(0, 0, InfoPageSize, read));
    EXPECT_NE(read[1], 0xFF) << "every byte of the page has a nibble wrong";
    // Checked before the id is read, so the count covers the page's bytes alone.
    EXPECT_EQ(player.Player().GarbledBytes(), InfoPageSize);
    // The id must be wrong exactly when exchanges are garbled too, so one comparison serves both
    // passes.
    EXPECT_EQ(link.ReadFlashId(0) != MadeFlashId, exchanges);
  }
}

// --never-ready, --worn and --silent-chip reach the pages they name, by
// block and page over the chips (block 512 is chip 1's first).
TEST_F(PlayerBackendTest, TheRunsOptionsMakeTheFlashFail) {
  TPlayerFaults options = Faults();
  // Faults go into a fixed array with its own count, and the increment appends one. With 64 pages
  // to a block, 512 * 64 + 3 = 32771 is page 3 of chip 1.
  options.NeverReady[options.NeverReadyCount++] = 512 * 64 + 3;
  options.Worn[options.WornCount++] = {0, 1};
  // SilentChips is a mask with bit 0 for chip 0: the first pass silences that chip alone, the
  // second none. The other faults stay the same in both.
  for (const std::uint8_t silent : {std::uint8_t{0x01}, std::uint8_t{0x00}}) {
    options.SilentChips = silent;
    TImageFile image(Image());
    TImagePlayer player(image.ChipsPresent(), image.PageArea(), options);
    TVoqLink link(player, Clock);
    std::vector<std::uint8_t> read(FlashPageSize);
    EXPECT_EQ(link.ReadFlashId(0), silent != 0 ? NoChipId : MadeFlashId);
    EXPECT_EQ(link.ReadFlashId(1), MadeFlashId);
    EXPECT_FALSE(link.ReadFlashRam(1, 3, FlashPageSize, read));
    // The neighbouring page still reads, so the fault is confined to the page it names.
    EXPECT_TRUE(link.ReadFlashRam(1, 4, FlashPageSize, read));
    EXPECT_EQ(link.ReadFlashRam(0, 0, FlashPageSize, read), silent == 0);
    // A silent chip 0 gave no page, so the buffer holds nothing worth checking.
    if (silent != 0) continue;
    EXPECT_EQ(read[0], 0x00);
    EXPECT_EQ(read[1], 0xFF ^ TVirtualPlayer::WornBit) << "slot 0's empty mark with its worn bit";
  }
}

TEST(ReportViolations, ListsThemAndGivesTheViolationStatus) {
  TFlashChips chips(1);
  TVirtualPlayer player(chips);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  // With nothing to report, the status passes through unchanged and nothing is written; the text
  // compared below starts with the first violation.
  EXPECT_EQ(ReportViolations(player, 5, out), 5) << "no violation: the program's status";
  // Two deliberate misuses, one in each direction, become accesses 0 and 1 in the report.
  player.In(DataPort);
  player.Out(StatusPort, 1);
  EXPECT_EQ(ReportViolations(player, 0, out), ViolationStatus);
  // The stream must be closed before text and size are used, as open_memstream only brings them up
  // to date on a flush or close.
  std::fclose(out);
  EXPECT_EQ(std::string(text, size),
            "voqsim: protocol violation at access 0: read of the data port 0x378, which is output only\n"
            "voqsim: protocol violation at access 1: write of 0x01 to the status port 0x379, which is input only\n"
            "voqsim: the player saw 2 protocol violations; the program's exit status was 0\n");
  // The buffer comes from malloc and belongs to the caller, even after the stream is closed.
  std::free(text);
}

TEST(ReportModelFailure, SaysWhatFailedAndGivesItsStatus) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  // Unlike ReportViolations, this takes no program status: the program was ended, so the failure's
  // own status is the result.
  EXPECT_EQ(ReportModelFailure("out of memory", out), ModelFailureStatus);
  std::fclose(out);
  EXPECT_EQ(std::string(text, size),
            "voqsim: the player failed while it served the program, which was ended: out of memory\n");
  std::free(text);
}

}  // namespace
}  // namespace voq::sim
