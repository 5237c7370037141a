#pragma once
// Dates and times, and the timestamps of song entries.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "player/FilesystemLayout.h"

namespace voq {

// A local calendar date and time of day, to the millisecond.
struct TDateTime {
  std::int32_t Year = 1;
  std::int32_t Month = 1;
  std::int32_t Day = 1;
  std::int32_t Hour = 0;
  std::int32_t Minute = 0;
  std::int32_t Second = 0;
  std::int32_t Millisecond = 0;
  friend bool operator==(const TDateTime&, const TDateTime&) = default;
};

// Raised for fields that do not make a valid date and time.
class TDateTimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds a date-time from its fields: years 1 to 9999, real calendar days,
// hours 0-23, minutes and seconds 0-59, milliseconds 0-999. Throws
// TDateTimeError "''Y-M-D h:m:s.ms'' is not a valid date and time" otherwise.
TDateTime EncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                         std::int32_t minute, std::int32_t second, std::int32_t millisecond);

// The date as YYYY-MM-DD, then a blank and HH:MM:SS unless it is exactly midnight.
std::string DateTimeToText(const TDateTime& value);

// The current local date and time.
TDateTime CurrentDateTime();

TDateTime EntryTimestampToDateTime(const TFileEntry& entry);
std::string EntryTimestampToText(const TFileEntry& entry);
// Stores the date and time to the minute; seconds and milliseconds are dropped.
void SetEntryTimestamp(TFileEntry& entry, const TDateTime& value) noexcept;

}  // namespace voq
