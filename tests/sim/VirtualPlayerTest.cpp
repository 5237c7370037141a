// The virtual player answering a correct client: the status word, the
// identification, page reads and programs, the noise on the status lines
// and the records it keeps.

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "PlayerFixture.h"

namespace voq::sim::test {
namespace {

// The model's flash geometry must be the link's.
static_assert(PageBytes == static_cast<std::size_t>(voq::FlashPageSize));

using TStatusWordTest = TPlayerTest;

TEST_F(TStatusWordTest, HandshakeGivesTheReadyStatusWithoutRetry) {
  EXPECT_EQ(Link.ReadPlayerStatus(), voq::PlayerReadyStatus);
  // The fake clock notes each sleep, so an empty list shows that the link got its answer without
  // waiting to ask again.
  EXPECT_TRUE(Clock.Sleeps.empty());
  // The whole word: a client comparing the high byte with 0x0F would fail.
  EXPECT_EQ(Link.ReadStatusWord(), 0x5F55);
  const TFlashOp expected{.Kind = TFlashOpKind::StatusWord, .Value = 0x5F55, .Passed = true};
  EXPECT_EQ(Player.Operations().back(), expected);
  ExpectNoViolations();
}

TEST_F(TStatusWordTest, ConfiguredStatusByteComesBackValid) {
  Player.SetStatusByte(0x12);
  // The result is the configured low byte alone, with none of the high byte's validity bits left
  // in it.
  EXPECT_EQ(Link.ReadPlayerStatus(), 0x0012);
}

// The high byte counts as valid only when 0x85, directly followed by 0x80, is written after the
// low read. The rows run on one player without a reset, so nothing may carry over: the 0x85 left
// by "first half only" must not pair with the 0x80 of "second half only".
TEST_F(TStatusWordTest, HighByteIsValidOnlyAfterTheLatchSinceTheLowRead) {
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> BeforeLow;  // chip-select writes before the low read
    std::vector<std::uint8_t> AfterLow;   // and between the low and the high read
    bool Valid;
  };
  const TCase cases[] = {
      {"no latch", {}, {}, false},
      {"first half only", {}, {0x85}, false},
      {"second half only", {}, {0x80}, false},
      {"halves swapped", {}, {0x80, 0x85}, false},
      {"interrupted by a deselect", {}, {0x85, 0x00, 0x80}, false},
      {"latch before the low read", {0x85, 0x80}, {}, false},
      {"latch", {}, {0x85, 0x80}, true},
      {"repeated first half", {}, {0x85, 0x85, 0x80}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const std::uint8_t value : c.BeforeLow) Raw.Write(proto::ChipSelectReg, value);
    EXPECT_EQ(Raw.Read(proto::StatusLowReg), 0x55);
    for (const std::uint8_t value : c.AfterLow) Raw.Write(proto::ChipSelectReg, value);
    const std::uint8_t high = Raw.Read(proto::StatusHighReg);
    // Only the low nibble tells validity, so the upper one is masked off. The unsigned{} makes a
    // failure print a number, since a std::uint8_t would stream as a character.
    EXPECT_EQ((high & 0x0F) == 0x0F, c.Valid) << std::hex << unsigned{high};
  }
  ExpectNoViolations();  // an invalid high byte is an answer, not a fault
}

using TReadIdTest = TPlayerTest;

TEST_F(TReadIdTest, ChipsAnswerTheirIdentificationAndMissingChipsNothing) {
  Player.SetFlashId(3, 0x1234);
  EXPECT_EQ(Link.ReadFlashId(3), 0x1234);
  // 11 is binary 1011, and its low three bits, 011, select chip 3.
  EXPECT_EQ(Link.ReadFlashId(11), 0x1234);  // only three bits of the chip number reach the chip
  EXPECT_EQ(Link.ReadFlashId(0), TVirtualPlayer::DefaultFlashId);
  EXPECT_EQ(Link.ReadFlashId(MissingChip), 0xFFFF);
  const TFlashOp first{.Kind = TFlashOpKind::ReadId, .Chip = 3, .Bytes = 2, .Value = 0x1234};
  EXPECT_EQ(Player.Operations().front(), first);
  // One record per call, the exchange with the missing chip included.
  EXPECT_EQ(Player.Operations().size(), 4u);
  ExpectNoViolations();
}

using TPageReadTest = TPlayerTest;

TEST_F(TPageReadTest, ReturnsTheStoredBytesFromColumnZero) {
  const TPage stored = Pattern(1);
  Flash.Store(2, 0x1234, stored);
  for (const std::int32_t count : {0, 1, 3, 512, 527, 528}) {
    SCOPED_TRACE(count);
    // Needed in each round: besides emptying the records it sets PageReads() back to zero, without
    // which the count of 1 below would hold only in the first round.
    Player.ClearOperations();
    // One byte longer than a page, so that even a read of 528 leaves a 0xA5 behind the data to
    // show an overrun. A read of 0 must leave all 529 bytes as they were.
    std::array<std::uint8_t, PageBytes + 1> buffer;
    buffer.fill(0xA5);
    ASSERT_TRUE(Link.ReadFlashRam(2, 0x1234, count, buffer));
    const auto n = static_cast<std::size_t>(count);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, stored.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + n, buffer.end(), [](auto b) { return b == 0xA5; }));
    const TFlashOp expected{
        .Kind = TFlashOpKind::PageRead, .Chip = 2, .Page = 0x1234, .Bytes = static_cast<std::uint16_t>(count)};
    ASSERT_EQ(Player.Operations().size(), 1u);
    EXPECT_EQ(Player.Operations()[0], expected);
    EXPECT_EQ(Player.PageReads(), 1u);
  }
  ExpectNoViolations();
}

TEST_F(TPageReadTest, NeighbouringAndNeverStoredPagesReadErased) {
  Flash.Store(0, 5, Pattern(9));
  std::array<std::uint8_t, PageBytes> buffer{};
  // The pages on either side of the stored one, the same page on the next chip, and a page of a
  // chip with nothing stored. The pairs hold int, so the chip prints as a number on failure.
  for (const auto& [chip, page] : {std::pair{0, 4}, {0, 6}, {1, 5}, {5, 32767}}) {
    ASSERT_TRUE(Link.ReadFlashRam(static_cast<std::uint8_t>(chip), static_cast<std::uint16_t>(page),
                                  voq::FlashPageSize, buffer));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0xFF; }))
        << "chip " << chip << " page " << page;
  }
}

using TProgramTest = TPlayerTest;

TEST_F(TProgramTest, ProgrammingOnlyClearsBits) {
  const TPage before = Pattern(3);
  const TPage written = Pattern(200);
  Flash.Store(4, 777, before);
  // The link returns the chip's status with ProgramReadyBit set, while the ReadStatus record
  // compared below holds ChipStatusPass by itself.
  EXPECT_EQ(Link.WriteFlashRam(4, 777, 528, written), TVirtualPlayer::ChipStatusPass | voq::ProgramReadyBit);

  TPage expected;
  // Programming can turn a 1 into a 0 but not back, so the page ends as the AND of both: 0xF0
  // programmed with 0x3C gives 0x30.
  for (std::size_t i = 0; i < PageBytes; ++i) expected[i] = before[i] & written[i];
  // Were both equal, a model that simply overwrites the page would pass too.
  ASSERT_NE(expected, written);  // the pattern really has bits to keep cleared
  EXPECT_EQ(Flash.Page(4, 777), expected);
  TPage readBack{};
  ASSERT_TRUE(Link.ReadFlashRam(4, 777, voq::FlashPageSize, readBack));
  EXPECT_EQ(readBack, expected);

  const TFlashOp program{.Kind = TFlashOpKind::PageProgram, .Chip = 4, .Page = 777, .Passed = true};
  const TFlashOp status{.Kind = TFlashOpKind::ReadStatus, .Chip = 4, .Value = TVirtualPlayer::ChipStatusPass};
  // A lower bound, because the read-back above has added its own record; it also guards the two
  // indexed accesses that follow.
  ASSERT_GE(Player.Operations().size(), 2u);
  EXPECT_EQ(Player.Operations()[0], program);
  EXPECT_EQ(Player.Operations()[1], status);
  EXPECT_EQ(Player.PagePrograms(), 1u);
  ExpectNoViolations();
}

TEST_F(TProgramTest, ErasedPageTakesTheDataAndOtherPagesStayErased) {
  const TPage written = Pattern(42);
  Link.WriteFlashRam(1, 0x7FFF, 528, written);
  // An erased page is all 0xFF, and ANDing with 0xFF keeps each written byte unchanged.
  EXPECT_EQ(Flash.Page(1, 0x7FFF), written);
  std::size_t stored = 0;
  Flash.ForEachStoredPage([&](std::uint8_t, std::uint16_t, const TPage&) { ++stored; });
  EXPECT_EQ(stored, 1u);
}

using TNoiseTest = TPlayerTest;

TEST_F(TNoiseTest, UnmaskedNibbleReadGetsWrongBytes) {
  int wrong = 0;
  for (int i = 0; i < 32; ++i) {
    Raw.Select(proto::StatusLowReg);
    const auto [first, second] = Raw.ReadLines();
    EXPECT_EQ((second & 0xF0) | (first >> 4), 0x55);
    if ((second | (first >> 4)) != 0x55) ++wrong;  // the client that forgot the mask
  }
  // The low nibble 5 is binary 0101, so of noise bits 0 to 2 only bit 1 can spoil it. If that bit
  // is set half the time, about 16 of the 32 bytes go wrong.
  EXPECT_GT(wrong, 8);
}

TEST_F(TNoiseTest, NoiseCoversBitsZeroToTwoAndFollowsTheSeed) {
  // Built without a seed, this player must repeat the fixture player's noise. The three players
  // stay comparable because each is read once a round; an extra read of one would shift its
  // sequence against the others.
  TVirtualPlayer same{Flash};
  TVirtualPlayer other{Flash, 1234};
  std::set<int> values;
  int differences = 0;
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t lines = Player.In(StatusPort);
    EXPECT_EQ(same.In(StatusPort), lines);
    if (other.In(StatusPort) != lines) ++differences;
    values.insert(lines & 0x07);
  }
  EXPECT_EQ(values.size(), 8u);
  // With eight even noise values, two unrelated sequences differ in about 7 of 8 reads, or 224 of
  // 256, so the bound leaves ample room.
  EXPECT_GT(differences, 100);
}

using TRecordingTest = TPlayerTest;

TEST_F(TRecordingTest, RecordsEveryAccessWithTheValueServed) {
  Link.SelectRegister(proto::StatusLowReg);
  EXPECT_EQ(Link.ReadDataByte(), 0x55);

  const auto accesses = Player.Accesses();
  // Five writes and two reads: entries 0 to 3 are writes, 4 reads the low nibble, 5 writes the
  // control port again and 6 reads the high nibble.
  ASSERT_EQ(accesses.size(), 7u);
  EXPECT_EQ(accesses[0], (TPortAccess{0x378, TPortDirection::Out, 0xC0}));
  EXPECT_EQ(accesses[4].Direction, TPortDirection::In);
  EXPECT_EQ(accesses[4].Port, 0x379);
  // The low bits are noise, so only the nibble on the upper lines can be compared.
  EXPECT_EQ(accesses[4].Value & 0xF0, 0x50);
  EXPECT_EQ(accesses[6].Value & 0xF0, 0x50);
  const std::vector<TPortWrite> writes{{0x378, 0xC0}, {0x37A, 0x08}, {0x37A, 0x00}, {0x37A, 0x02}, {0x37A, 0x00}};
  EXPECT_EQ(Player.OutWrites(), writes);
  EXPECT_EQ(Player.AccessCount(), 7u);
  ExpectNoViolations();
}

TEST_F(TRecordingTest, SwitchedOffRecordingStillCountsAndServes) {
  Player.SetRecordAccesses(false);
  Player.SetRecordOperations(false);
  Flash.Store(0, 1, Pattern(5));
  TPage page{};
  ASSERT_TRUE(Link.ReadFlashRam(0, 1, voq::FlashPageSize, page));
  EXPECT_EQ(page, Pattern(5));
  EXPECT_TRUE(Player.Accesses().empty());
  EXPECT_TRUE(Player.Operations().empty());
  // Each byte takes two status reads, one per nibble, so 528 bytes need 1056 reads before any
  // write is counted.
  EXPECT_GT(Player.AccessCount(), 2 * 528u);
  EXPECT_EQ(Player.PageReads(), 1u);
  Player.ClearAccesses();
  EXPECT_EQ(Player.AccessCount(), 0u);
}

TEST_F(TRecordingTest, KeepsOnlyTheFirstViolationsButCountsAll) {
  for (std::size_t i = 0; i < TVirtualPlayer::MaxKeptViolations + 5; ++i) Player.Out(StatusPort, 0);
  EXPECT_EQ(Player.Violations().size(), TVirtualPlayer::MaxKeptViolations);
  EXPECT_EQ(Player.ViolationCount(), TVirtualPlayer::MaxKeptViolations + 5);
  // Each write here is one access and one violation, so violation i has access number i, counted
  // from zero. The last kept one is therefore MaxKeptViolations - 1; a list that kept the newest
  // would end at MaxKeptViolations + 4.
  EXPECT_EQ(Player.Violations().back().Access, TVirtualPlayer::MaxKeptViolations - 1);
  Player.ClearViolations();
  EXPECT_EQ(Player.ViolationCount(), 0u);
}

}  // namespace
}  // namespace voq::sim::test
