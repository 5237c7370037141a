/*
 * Converts between the date bytes of a song entry, checked date values and text. Reading an entry
 * goes through EncodeDateTime, so a date that cannot exist throws TDateTimeError, from
 * EntryTimestampToText too. Writing an entry checks nothing and drops seconds and milliseconds,
 * which read back as 0.
 */
#include "player/Timestamp.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace voq {

namespace {

bool IsLeapYear(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the array.
std::int32_t DaysInMonth(std::int32_t year, std::int32_t month) {
  static constexpr std::array<std::int32_t, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

}  // namespace

TDateTime EncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minute, std::int32_t second, std::int32_t millisecond) {
  // The month is tested before DaysInMonth is called; the short-circuit keeps a month of 0 or 13
  // from indexing outside its array.
  const bool valid = year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
                     day <= DaysInMonth(year, month) && hour >= 0 && hour <= 23 && minute >= 0 &&
                     minute <= 59 && second >= 0 && second <= 59 && millisecond >= 0 &&
                     millisecond <= 999;
  if (!valid) {
    char text[128];
    std::snprintf(text, sizeof text, "''%d-%d-%d %d:%d:%d.%d'' is not a valid date and time", year,
                  month, day, hour, minute, second, millisecond);
    throw TDateTimeError(text);
  }
  return {year, month, day, hour, minute, second, millisecond};
}

std::string DateTimeToText(const TDateTime& value) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d", value.Year, value.Month, value.Day);
  // Midnight exactly prints the date alone. Milliseconds count here though they are not printed:
  // half a second past midnight gives " 00:00:00".
  if (value.Hour != 0 || value.Minute != 0 || value.Second != 0 || value.Millisecond != 0) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                            " %02d:%02d:%02d", value.Hour, value.Minute, value.Second);
  }
  return {text, static_cast<std::size_t>(length)};
}

TDateTime CurrentDateTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0. A leap second arrives as 60 and is held at 59, the
  // highest EncodeDateTime accepts.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
          local.tm_min, std::min(local.tm_sec, 59), static_cast<std::int32_t>(now.tv_nsec / 1000000)};
}

TDateTime EntryTimestampToDateTime(const TFileEntry& entry) {
  // Century holds the year's leading digits: 20 and 4 make 2004.
  return EncodeDateTime(entry.Century * 100 + entry.YearInCentury, entry.Month, entry.Day, entry.Hour,
                        entry.Minute, 0, 0);
}

std::string EntryTimestampToText(const TFileEntry& entry) {
  return DateTimeToText(EntryTimestampToDateTime(entry));
}

void SetEntryTimestamp(TFileEntry& entry, const TDateTime& value) noexcept {
  entry.Day = static_cast<std::uint8_t>(value.Day);
  entry.Month = static_cast<std::uint8_t>(value.Month);
  entry.Century = static_cast<std::uint8_t>(value.Year / 100);
  entry.YearInCentury = static_cast<std::uint8_t>(value.Year % 100);
  entry.Hour = static_cast<std::uint8_t>(value.Hour);
  entry.Minute = static_cast<std::uint8_t>(value.Minute);
}

}  // namespace voq
