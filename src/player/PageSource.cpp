/*
 * Turns link faults into page faults, words them for messages, and reads the player as a page
 * source. The choice of which faults a salvaging read may pass over is made in one place and used
 * by both the general salvage and the player's own. The general one can only put zeros for a lost
 * page, while the player's can also give the bytes its repeated reads favoured.
 */
#include "player/PageSource.h"

#include <algorithm>
#include <array>

#include "player/PageRead.h"
#include "player/PlayerConnection.h"

namespace voq {

TPageFault PageFaultOf(TLinkFault fault) noexcept {
  switch (fault) {
    case TLinkFault::None: return TPageFault::None;
    case TLinkFault::NotReady: return TPageFault::NotReady;
    case TLinkFault::NotAnswering: return TPageFault::NotAnswering;
    case TLinkFault::Changed: return TPageFault::Changed;
    case TLinkFault::Unreliable: return TPageFault::Unreliable;
  }
  // Reached only by a value outside the enumerators; it still comes back as a fault, so such a
  // page is not taken for good.
  return TPageFault::NotReady;
}

std::string_view PlayerFaultReason(TPageFault fault) noexcept {
  switch (fault) {
    case TPageFault::NotReady: return LinkFaultReason(TLinkFault::NotReady);
    case TPageFault::NotAnswering: return LinkFaultReason(TLinkFault::NotAnswering);
    case TPageFault::Changed: return LinkFaultReason(TLinkFault::Changed);
    case TPageFault::Unreliable: return LinkFaultReason(TLinkFault::Unreliable);
    case TPageFault::None:
    case TPageFault::NotInImage:
    case TPageFault::DamagedInImage: break;
  }
  return "";
}

// None gives false as well, so callers use the one test to hand back both a good page and a fault
// that must end the reading.
bool SalvageGoesPast(TPageFault fault) noexcept {
  return fault == TPageFault::NotReady || fault == TPageFault::Unreliable || ImageFault(fault);
}

TSalvagedPage TPageSource::SalvagePage(TFlashPageAddress where, std::int32_t count,
                                       std::span<std::uint8_t> destination) {
  const TPageFault fault = ReadPage(where, count, destination);
  // Stored is also the yield here when the player is gone, so a caller must look at Fault before
  // using the bytes.
  if (!SalvageGoesPast(fault)) return {TPageYield::Stored, fault};
  std::fill_n(destination.begin(), std::clamp<std::int32_t>(count, 0, FlashPageSize), 0);
  return {TPageYield::Zeros, fault};
}

std::string PageFaultText(TPageFault fault, std::string_view page) {
  const std::string name(page);
  switch (fault) {
    case TPageFault::Unreliable:
      return name + " gave different bytes on every read: the cable or the player is unreliable";
    case TPageFault::NotInImage:
      return name + " is not in the image as read good: dump the player into the image again to read it";
    case TPageFault::DamagedInImage:
      return name + " no longer matches its checksum in the image, whose file is damaged: dump the player into "
                    "the image again to read it";
    default:
      // With NotAnswering this gives a line such as "the player did not deliver page 5 of block 40
      // because it stopped answering". None must not be passed, as its reason is empty.
      return "the player did not deliver " + name + " " + std::string(PlayerFaultReason(fault));
  }
}

bool TPlayerPages::Connect() { return ConnectToPlayer(PlayerLink); }

TPageFault TPlayerPages::ReadPage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) {
  return PageFaultOf(ReadFlashPage(PlayerLink, where.Chip, where.Page, count, destination));
}

TSalvagedPage TPlayerPages::SalvagePage(TFlashPageAddress where, std::int32_t count,
                                        std::span<std::uint8_t> destination) {
  std::array<std::uint8_t, FlashPageSize> likeliest{};
  // One call fetches both results: destination is filled if the reads agree, likeliest if they
  // never do, so no second round of reads is needed.
  const TPageFault fault = PageFaultOf(ReadFlashPage(PlayerLink, where.Chip, where.Page, count, destination, likeliest));
  if (!SalvageGoesPast(fault)) return {TPageYield::Stored, fault};
  const auto size = static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, FlashPageSize));
  if (fault == TPageFault::Unreliable) {
    std::copy_n(likeliest.begin(), size, destination.begin());
    return {TPageYield::Likeliest, fault};
  }
  std::fill_n(destination.begin(), size, 0);
  return {TPageYield::Zeros, fault};
}

std::uint8_t TPlayerPages::ProgramPage(TFlashPageAddress where, std::span<const std::uint8_t> source) {
  return PlayerLink.WriteFlashRam(where.Chip, where.Page, FlashPageSize, source);
}

// ReadPage checks the player before it takes the data, so a player that left during the last read
// shows only here. Call it after the final page of a run.
TPageFault TPlayerPages::ConfirmPresent() { return PageFaultOf(PlayerLink.CheckPlayer()); }

}  // namespace voq
