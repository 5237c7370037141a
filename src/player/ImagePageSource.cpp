/*
 * Serves page reads from a stored image instead of a player. An ordinary read passes two gates
 * before destination is written: the page's recorded state must allow it, then the image must
 * deliver its bytes. A salvaging read tries that first, then falls back on unsettled bytes, and
 * last on zeros.
 */
#include "player/ImagePageSource.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace voq {

static_assert(ImagePageBytes == static_cast<std::size_t>(FlashPageSize) && ImagePagesPerChip == PagesPerChip &&
              ImageChipPlaces == ChipCount, "an image holds the player's flash");

TPageFault TImagePageSource::ReadPage(TFlashPageAddress where, std::int32_t count,
                                      std::span<std::uint8_t> destination) {
  const auto size = static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, FlashPageSize));
  if (destination.size() < size) throw std::length_error("ReadPage: destination smaller than the count");
  // Tested before LinearPage is called, because it also rejects a chip number outside the image.
  if (!MayGivePage(where)) return TPageFault::NotInImage;
  const std::uint32_t linear = LinearPage(where.Chip, where.Page);
  // The bytes land here first, so a page that proves damaged leaves destination untouched.
  std::array<std::uint8_t, ImagePageBytes> page;
  if (!Image.ReadPage(linear, page)) return TPageFault::DamagedInImage;
  std::copy_n(page.begin(), size, destination.begin());
  return TPageFault::None;
}

TSalvagedPage TImagePageSource::SalvagePage(TFlashPageAddress where, std::int32_t count,
                                            std::span<std::uint8_t> destination) {
  const auto size = static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, FlashPageSize));
  if (destination.size() < size) throw std::length_error("SalvagePage: destination smaller than the count");
  const TPageFault fault = ReadPage(where, count, destination);
  if (fault == TPageFault::None) return {TPageYield::Stored, fault};
  // The likeliest bytes of a page whose reads never agreed, when they are
  // still the ones the image stored; zeros for any other page.
  std::array<std::uint8_t, ImagePageBytes> page{};
  TPageYield yield = TPageYield::Zeros;
  if (where.Chip < ImageChipPlaces) {
    const std::uint32_t linear = LinearPage(where.Chip, where.Page);
    // The state is asked first: a settled page that failed its checksum must not pass as
    // Likeliest.
    if (Image.State(linear) == TPageState::Unsettled && Image.ReadPage(linear, page)) {
      yield = TPageYield::Likeliest;
    } else {
      // Clears whatever a failed read left in the buffer, since the yield still says Zeros.
      page.fill(0);
    }
  }
  std::copy_n(page.begin(), size, destination.begin());
  // The fault goes back even with likeliest bytes, so the caller can tell them from a good page.
  return {yield, fault};
}

bool TImagePageSource::MayGivePage(TFlashPageAddress where) const {
  return where.Chip < ImageChipPlaces && GivesPage(Image.State(LinearPage(where.Chip, where.Page)));
}

std::uint8_t TImagePageSource::ProgramPage(TFlashPageAddress, std::span<const std::uint8_t>) {
  throw std::logic_error("a player image read in place of the player takes no page");
}

}  // namespace voq
