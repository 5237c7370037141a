#pragma once
// Helpers of the player filesystem: byte order of the filesystem information,
// reading runs of flash pages, timestamps and bit rates of song entries.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "link/VOQLowLevel.h"
#include "player/VOQTypes.h"

namespace voq {

// Exchanges the two bytes of a 16-bit word.
constexpr void SwapWordBytes(std::uint16_t& word) noexcept {
  word = static_cast<std::uint16_t>(word << 8 | word >> 8);
}

// Converts the big-endian words of the filesystem information (FileId and
// FirstBlock of every entry, both links of every block) between the flash
// order and the PC's; everything else stays as it is. Applied twice, it gives
// the record back.
void SwapFilesystemWords(TFilesystemInfo& info) noexcept;

// One page read as every read path makes it: KeepLinkAlive, ReadFlashId on
// the page's chip (CheckFlashId), then ReadFlashRam of count bytes into
// destination. TLinkFault::None when the page came from the player; otherwise
// what kept it away. A player that the keep-alive poll or the chip's
// identification shows gone is not asked for the page: destination then
// stays as it was, as it does when the chip does not get ready. A chip that
// does not get ready is followed by one more check of the player, so that a
// player that went away is named as such.
TLinkFault ReadFlashPage(TVoqLink& link, std::uint8_t chip, std::uint16_t page, std::int32_t count,
                         std::span<std::uint8_t> destination);

// Reads byteCount bytes into buffer from pages firstPage, firstPage + 1, ...
// of chip, taking pageSize bytes from the start of each (ReadFlashPage); a
// final part page goes through a scratch page. Stops at the first page the
// player does not deliver and reports why; TLinkFault::None when every page
// came.
TLinkFault ReadFlashPages(TVoqLink& link, std::uint8_t chip, std::uint16_t firstPage,
                          std::int32_t byteCount, std::span<std::uint8_t> buffer, std::int32_t pageSize);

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

// The bit rate of the song (kbit/s times 1024) from the bit-rate index in the
// high nibble of the first MPEG header byte; free format and the forbidden
// index give 0.
std::int32_t EntryBitRate(const TFileEntry& entry) noexcept;

}  // namespace voq
