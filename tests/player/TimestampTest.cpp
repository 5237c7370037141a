// Song timestamps and bit rates.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "player/BitRate.h"
#include "player/Timestamp.h"

namespace voq {
namespace {

// Checks how file-entry fields turn into dates, text and bit rates, and how a date goes back into
// an entry. Date cases start from an entry zeroed except for its day, month, split year, hour and
// minute; the year is century times 100 plus year in century, so 20 and 3 give 2003. The narrowing
// casts keep values up to 255, which lets invalid dates reach the conversion. A table drives the
// text cases, and separate tests cover the structured value, storing, the current time and the bit
// rate.
TFileEntry EntryAt(int day, int month, int century, int year, int hour, int minute) {
  TFileEntry entry{};
  entry.Day = static_cast<std::uint8_t>(day);
  entry.Month = static_cast<std::uint8_t>(month);
  entry.Century = static_cast<std::uint8_t>(century);
  entry.YearInCentury = static_cast<std::uint8_t>(year);
  entry.Hour = static_cast<std::uint8_t>(hour);
  entry.Minute = static_cast<std::uint8_t>(minute);
  return entry;
}

struct TimestampCase {
  TFileEntry Entry;
  std::optional<std::string> Text;  // nullopt: not a valid date and time
  // Compared only when Text is nullopt, so valid cases leave it out.
  std::string Error = {};
};

TEST(TimestampTest, TimestampsConvertOrFail) {
  // Boundaries come in pairs: 29 February passes in 2000 but fails in 1900, which is divisible by
  // 100 but not by 400, and year 9999 passes while 10000 fails. Error texts show the fields
  // unpadded, unlike the converted text.
  const std::vector<TimestampCase> cases = {
      {EntryAt(14, 7, 20, 3, 9, 5), "2003-07-14 09:05:00"},
      {EntryAt(31, 12, 19, 99, 23, 59), "1999-12-31 23:59:00"},
      {EntryAt(1, 1, 0, 5, 12, 0), "0005-01-01 12:00:00"},
      {EntryAt(3, 4, 20, 3, 0, 0), "2003-04-03"},  // midnight: the date alone
      {EntryAt(3, 4, 20, 3, 0, 1), "2003-04-03 00:01:00"},
      {EntryAt(29, 2, 20, 0, 1, 2), "2000-02-29 01:02:00"},
      {EntryAt(29, 2, 20, 4, 1, 2), "2004-02-29 01:02:00"},
      {EntryAt(31, 12, 99, 99, 23, 59), "9999-12-31 23:59:00"},
      {EntryAt(29, 2, 19, 0, 0, 0), std::nullopt, "''1900-2-29 0:0:0.0'' is not a valid date and time"},
      {EntryAt(29, 2, 20, 3, 0, 0), std::nullopt, "''2003-2-29 0:0:0.0'' is not a valid date and time"},
      {EntryAt(31, 4, 20, 3, 0, 0), std::nullopt, "''2003-4-31 0:0:0.0'' is not a valid date and time"},
      {EntryAt(1, 1, 20, 3, 24, 0), std::nullopt, "''2003-1-1 24:0:0.0'' is not a valid date and time"},
      {EntryAt(1, 1, 20, 3, 0, 60), std::nullopt, "''2003-1-1 0:60:0.0'' is not a valid date and time"},
      {EntryAt(0, 1, 20, 3, 0, 0), std::nullopt, "''2003-1-0 0:0:0.0'' is not a valid date and time"},
      {EntryAt(1, 13, 20, 3, 0, 0), std::nullopt, "''2003-13-1 0:0:0.0'' is not a valid date and time"},
      {EntryAt(1, 1, 100, 0, 0, 0), std::nullopt, "''10000-1-1 0:0:0.0'' is not a valid date and time"},
      {EntryAt(0, 0, 0, 0, 0, 0), std::nullopt, "''0-0-0 0:0:0.0'' is not a valid date and time"},
      {EntryAt(255, 255, 255, 255, 255, 255), std::nullopt,
       "''25755-255-255 255:255:0.0'' is not a valid date and time"},
  };
  for (const TimestampCase& c : cases) {
    if (c.Text) {
      EXPECT_EQ(EntryTimestampToText(c.Entry), *c.Text);
    } else {
      // Catching by hand gives access to the message; another exception type would escape this
      // handler and fail the test.
      try {
        EntryTimestampToText(c.Entry);
        ADD_FAILURE() << "no failure for " << c.Error;
      } catch (const TDateTimeError& error) {
        EXPECT_STREQ(error.what(), c.Error.c_str());
      }
    }
  }
}

TEST(TimestampTest, DateTimeOfAnEntry) {
  EXPECT_EQ(EntryTimestampToDateTime(EntryAt(14, 7, 20, 3, 9, 5)), (TDateTime{2003, 7, 14, 9, 5, 0, 0}));
}

TEST(TimestampTest, StoringDropsSecondsAndTouchesNothingElse) {
  TFileEntry entry;
  // The fill makes stray writes visible: fields outside the timestamp must still hold 0xA5
  // afterwards.
  std::memset(&entry, 0xA5, sizeof entry);
  // Rounding up instead of dropping 59.999 seconds would carry into the year 2100.
  SetEntryTimestamp(entry, EncodeDateTime(2099, 12, 31, 23, 59, 59, 999));
  EXPECT_EQ(entry.Day, 31);
  EXPECT_EQ(entry.Month, 12);
  EXPECT_EQ(entry.Century, 20);
  EXPECT_EQ(entry.YearInCentury, 99);
  EXPECT_EQ(entry.Hour, 23);
  EXPECT_EQ(entry.Minute, 59);
  EXPECT_EQ(EntryTimestampToDateTime(entry), (TDateTime{2099, 12, 31, 23, 59, 0, 0}));
  EXPECT_EQ(entry.FileSize, 0xA5A5A5A5U);
  EXPECT_EQ(entry.Title[45], '\xA5');
}

TEST(TimestampTest, CurrentDateTimeIsValid) {
  const TDateTime now = CurrentDateTime();
  EXPECT_NO_THROW(EncodeDateTime(now.Year, now.Month, now.Day, now.Hour, now.Minute, now.Second,
                                 now.Millisecond));
}

TEST(TimestampTest, BitRateComesFromTheHighNibbleOfTheFirstHeaderByte) {
  // 0x90 and 0x9F give the same rate, so the low nibble doesn't matter; 0x00 followed by 0x90
  // gives 0, so the second byte doesn't either. Rates count 1024 per kilobit: 128 * 1024 = 131072.
  const std::vector<std::pair<std::array<std::uint8_t, 2>, std::int32_t>> cases = {
      {{0x90, 0x00}, 131072}, {{0x9F, 0xFF}, 131072}, {{0xE0, 0x12}, 327680}, {{0x00, 0x90}, 0},
      {{0xF0, 0x00}, 0},      {{0x10, 0x00}, 32768},  {{0x50, 0x00}, 65536},
  };
  for (const auto& [header, rate] : cases) {
    TFileEntry entry{};
    entry.MpegHeader = header;
    // Widening to int prints the byte as a hex number, not as a character.
    EXPECT_EQ(EntryBitRate(entry), rate) << std::hex << int{header[0]};
  }
}

}  // namespace
}  // namespace voq
