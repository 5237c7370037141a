#pragma once
// The pages of a player image (a dump of the player) as a page source: the
// filesystem information and the songs read from the file, at the speed of
// the disk, with no port and no player.

#include "image/FlashImage.h"
#include "player/PageSource.h"

namespace voq {

class TImagePageSource final : public TPageSource {
 public:
  // The image is not owned and must outlive the source; it is only read.
  explicit TImagePageSource(const TFlashImage& image) noexcept : Image(image) {}

  // An image is always there.
  bool Connect() override { return true; }
  // The page as the image holds it; TPageFault::NotInImage for a page that
  // it does not hold as read (verified or once), DamagedInImage for one
  // whose bytes no longer match their checksum (destination then as it
  // was). Throws std::system_error when the file cannot be read.
  TPageFault ReadPage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override;
  // A page whose verified reads never agreed (Unsettled) gives the likeliest
  // bytes the image holds of it.
  TSalvagedPage SalvagePage(TFlashPageAddress where, std::int32_t count, std::span<std::uint8_t> destination) override;
  // An image read in place of the player takes no page: std::logic_error.
  std::uint8_t ProgramPage(TFlashPageAddress where, std::span<const std::uint8_t> source) override;
  TPageFault ConfirmPresent() override { return TPageFault::None; }
  // The image read.
  const TFlashImage& ImageFile() const noexcept { return Image; }
  // Whether the image holds the page as read, verified or once.
  bool MayGivePage(TFlashPageAddress where) const override;

 private:
  const TFlashImage& Image;
};

}  // namespace voq
