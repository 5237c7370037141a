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
  if (!MayHold(where)) return TPageFault::NotInImage;
  const std::uint32_t linear = LinearPage(where.Chip, where.Page);
  std::array<std::uint8_t, ImagePageBytes> page;
  Image.ReadPage(linear, page);
  std::copy_n(page.begin(), size, destination.begin());
  return TPageFault::None;
}

TSalvagedPage TImagePageSource::SalvagePage(TFlashPageAddress where, std::int32_t count,
                                            std::span<std::uint8_t> destination) {
  const auto size = static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, FlashPageSize));
  if (destination.size() < size) throw std::length_error("SalvagePage: destination smaller than the count");
  std::array<std::uint8_t, ImagePageBytes> page{};
  TPageYield yield = TPageYield::Zeros;
  if (where.Chip < ImageChipPlaces) {
    const TPageState state = Image.State(LinearPage(where.Chip, where.Page));
    if (state == TPageState::Good || state == TPageState::Unsettled) {
      Image.ReadPage(LinearPage(where.Chip, where.Page), page);
      yield = state == TPageState::Good ? TPageYield::Stored : TPageYield::Likeliest;
    }
  }
  std::copy_n(page.begin(), size, destination.begin());
  return {yield, yield == TPageYield::Stored ? TPageFault::None : TPageFault::NotInImage};
}

bool TImagePageSource::MayHold(TFlashPageAddress where) const {
  return where.Chip < ImageChipPlaces && Image.State(LinearPage(where.Chip, where.Page)) == TPageState::Good;
}

std::uint8_t TImagePageSource::ProgramPage(TFlashPageAddress, std::span<const std::uint8_t>) {
  throw std::logic_error("a player image read in place of the player takes no page");
}

}  // namespace voq
