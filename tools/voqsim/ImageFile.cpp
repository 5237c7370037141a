#include "ImageFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sim/VirtualPlayer.h"

namespace voq::sim {

namespace {

bool Erased(const TPage& page) noexcept {
  for (const std::uint8_t byte : page) {
    if (byte != 0xFF) return false;
  }
  return true;
}

}  // namespace

TPlayerIdentity MadePlayerIdentity(std::uint8_t chipsPresent) {
  TPlayerIdentity identity;
  identity.StatusByte = TVirtualPlayer::DefaultStatusByte;
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    identity.FlashIds[chip] = chip < chipsPresent ? MadeFlashId : TVirtualPlayer::AbsentFlashId;
  }
  return identity;
}

void CreateImageFile(const std::string& path, const TFlashChips& chips) {
  const auto fill = [&](TFlashImage& image) {
    chips.ForEachStoredPage([&](std::uint8_t chip, std::uint16_t page, const TPage& bytes) {
      if (chips.Present(chip) && !Erased(bytes)) image.StorePage(LinearPage(chip, page), bytes, TPageState::Verified);
    });
    // The source of the image: every page of a fitted chip is as it reads.
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      const bool fitted = chips.Present(static_cast<std::uint8_t>(linear / ImagePagesPerChip));
      const TPageState state = fitted ? TPageState::Verified : TPageState::NotOnPlayer;
      if (image.State(linear) != state) image.MarkPage(linear, state);
    }
  };
  TFlashImage::Create(path, MadePlayerIdentity(chips.ChipsPresent()), fill, true);
}

TImagePageArea::TImagePageArea(int fd, const std::string& name) {
  void* file = ::mmap(nullptr, ImageFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (file == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map '" + name + "'");
  File = std::span(static_cast<std::uint8_t*>(file), ImageFileSize);
}

TImagePageArea::~TImagePageArea() { ::munmap(File.data(), File.size()); }

TImageView TImagePageArea::Pages() const noexcept {
  return {.Pages = File.subspan(ImagePagesOffset, ImagePageAreaSize),
          .States = File.subspan(ImageMapOffset, ImagePageCount),
          .Identity = DecodeImageHeader(File.first<ImageHeaderSize>())};
}

TImageFile::TImageFile(const std::string& path) : Image(TFlashImage::Open(path, TFlashImage::TAccess::Store)) {}

std::uint32_t TImageFile::PagesNotGood() const {
  // The map as the file holds it now: in the mapping once there is one.
  const std::span<const std::uint8_t> mapped = Mapped ? Mapped->Pages().States : std::span<std::uint8_t>();
  const auto state = [&](std::uint32_t linear) -> std::optional<TPageState> {
    return mapped.empty() ? Image.State(linear) : PageStateOf(mapped[linear]);
  };
  std::uint32_t count = 0;
  for (std::uint32_t linear = 0; linear < std::uint32_t{ChipsPresent()} * ImagePagesPerChip; ++linear) {
    const std::optional<TPageState> held = state(linear);
    if (!held || (!ReadAsDelivered(*held) && *held != TPageState::NotOnPlayer)) ++count;
  }
  return count;
}

TImageView TImageFile::PageArea() {
  if (!Mapped) Mapped.emplace(Image.Descriptor(), Image.Path());
  return Mapped->Pages();
}

void TImageFile::Sync() {
  if (::fdatasync(Image.Descriptor()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write '" + Image.Path() + "'");
  }
}

}  // namespace voq::sim
