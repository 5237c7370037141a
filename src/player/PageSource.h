#pragma once
// Where the filesystem information and the song streams read flash pages
// from: the player itself, over the link, or an image of its flash that a
// dump made. Both are read through the same filesystem and stream code.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "link/DeviceLink.h"
#include "player/FilesystemLayout.h"

namespace voq {

// Why a page did not come: what kept it away on the link (TLinkFault), an
// image that does not hold it as read, or one whose copy of it no longer
// matches its checksum.
enum class TPageFault : std::uint8_t {
  None,
  NotReady,
  NotAnswering,
  Changed,
  Unreliable,
  NotInImage,
  DamagedInImage,
};

TPageFault PageFaultOf(TLinkFault fault) noexcept;
// Whether the fault is the image's, not the player's.
constexpr bool ImageFault(TPageFault fault) noexcept {
  return fault == TPageFault::NotInImage || fault == TPageFault::DamagedInImage;
}
// The reason a fault of the player gives, as LinkFaultReason words it
// ("because it stopped answering"); empty for None and the image's faults.
std::string_view PlayerFaultReason(TPageFault fault) noexcept;

// Whether a salvaging read goes on past a page kept away by fault: a page
// that did not come, while the pages after it still can (not a player that
// stopped answering or went away).
bool SalvageGoesPast(TPageFault fault) noexcept;

// What a salvaging read gave of a page.
enum class TPageYield : std::uint8_t {
  Stored,     // the page as the flash holds it
  Likeliest,  // its likeliest bytes: its reads never agreed
  Zeros,      // zero bytes in its place: nothing of it could be had
};

struct TSalvagedPage {
  TPageYield Yield = TPageYield::Stored;
  TPageFault Fault = TPageFault::None;  // what kept the page away, when it did
};

// The line that says why the page (named as "page 5 of block 40") did not
// come, for a fault other than None.
std::string PageFaultText(TPageFault fault, std::string_view page);

class TPageSource {
 public:
  virtual ~TPageSource() = default;

  // What comes before a command: true when the pages can be had (the
  // player answered the connection exchange).
  virtual bool Connect() = 0;
  // Reads count bytes from the start of a page into destination (which must
  // hold them); what kept the page away otherwise, destination then as it
  // was.
  virtual TPageFault ReadPage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) = 0;
  // Reads the page as ReadPage does; a page kept away by a fault that
  // SalvageGoesPast passes gives what can be had of it instead: its
  // likeliest bytes when the source has them, zero bytes otherwise. Any
  // other fault comes back as from ReadPage.
  virtual TSalvagedPage SalvagePage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination);
  // Programs a whole page and returns the chip's status byte as
  // WriteFlashRam does.
  virtual std::uint8_t ProgramPage(TFlashPageAddress where, std::span<const std::uint8_t> source) = 0;
  // Whether the pages read since the player was last asked came from it:
  // asks it once more. None when they did.
  virtual TPageFault ConfirmPresent() = 0;
  // Whether a read of the page can come, as far as the source knows without
  // reading it: an image knows the pages it holds good; of the player,
  // nothing is known before it is asked.
  virtual bool MayGivePage(TFlashPageAddress) const { return true; }

 protected:
  TPageSource() = default;
  TPageSource(const TPageSource&) = default;
  TPageSource& operator=(const TPageSource&) = default;
};

// The player on the link: the connection exchange (ConnectToPlayer), the
// page-read sequence of every read path (ReadFlashPage), WriteFlashRam and a
// check of the player (CheckPlayer).
class TPlayerPages final : public TPageSource {
 public:
  // The link is not owned and must outlive the source.
  explicit TPlayerPages(TVoqLink& link) noexcept : PlayerLink(link) {}

  bool Connect() override;
  TPageFault ReadPage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override;
  // A page whose verified reads never agreed gives the likeliest bytes.
  TSalvagedPage SalvagePage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override;
  std::uint8_t ProgramPage(TFlashPageAddress where, std::span<const std::uint8_t> source) override;
  TPageFault ConfirmPresent() override;

 private:
  TVoqLink& PlayerLink;
};

}  // namespace voq
