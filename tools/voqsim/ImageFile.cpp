#include "ImageFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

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
    identity.FlashIds[chip] = chip < chipsPresent ? MadeFlashId : NoChipId;
  }
  return identity;
}

std::optional<TPageState> PageStateNamed(std::string_view name) noexcept {
  if (name == "failed") return TPageState::Failed;
  if (name == "unsettled") return TPageState::Unsettled;
  if (name == "not-read") return TPageState::NotRead;
  if (name == "read-once") return TPageState::ReadOnce;
  return std::nullopt;
}

void CreateImageFile(const std::string& path, const TFlashChips& chips, std::span<const TPageMark> marks) {
  std::unordered_map<std::uint32_t, TPageState> marked;
  for (const TPageMark& mark : marks) marked[mark.Page] = mark.State;
  const auto fill = [&](TFlashImage& image) {
    chips.ForEachStoredPage([&](std::uint8_t chip, std::uint16_t page, const TPage& bytes) {
      const std::uint32_t linear = LinearPage(chip, page);
      if (chips.Present(chip) && !Erased(bytes) && !marked.contains(linear))
        image.StorePage(linear, bytes, TPageState::Verified);
    });
    for (const auto& [linear, state] : marked) {
      TPage bytes = chips.Page(static_cast<std::uint8_t>(linear / ImagePagesPerChip),
                               static_cast<std::uint16_t>(linear % ImagePagesPerChip));
      if (state == TPageState::Unsettled) bytes[0] = static_cast<std::uint8_t>(~bytes[0]);
      if (HoldsBytes(state)) {
        image.StorePage(linear, bytes, state);
      } else {
        image.MarkPage(linear, state);
      }
    }
    // The source of the image: every other page of a fitted chip is as it reads.
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      if (marked.contains(linear)) continue;
      const bool fitted = chips.Present(static_cast<std::uint8_t>(linear / ImagePagesPerChip));
      const TPageState state = fitted ? TPageState::Verified : TPageState::NotOnPlayer;
      if (image.State(linear) != state) image.MarkPage(linear, state);
    }
  };
  TFlashImage::Create(path, MadePlayerIdentity(chips.ChipsPresent()), fill, true);
}

TImagePageArea::TImagePageArea(int fd, const std::string& name, TImageUse use) {
  // A private mapping of a file open for reading only may still be written:
  // the pages written become the process's own.
  const int sharing = use == TImageUse::KeepProgrammed ? MAP_SHARED : MAP_PRIVATE;
  void* file = ::mmap(nullptr, ImageFileSize, PROT_READ | PROT_WRITE, sharing, fd, 0);
  if (file == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map '" + name + "'");
  File = std::span(static_cast<std::uint8_t*>(file), ImageFileSize);
}

TImagePageArea::~TImagePageArea() { ::munmap(File.data(), File.size()); }

TImageView TImagePageArea::Pages() const noexcept {
  return {.Pages = File.subspan(ImagePagesOffset, ImagePageAreaSize),
          .States = File.subspan(ImageMapOffset, ImagePageCount),
          .Identity = DecodeImageHeader(File.first<ImageHeaderSize>())};
}

TImageFile::TImageFile(const std::string& path, TImageUse use)
    : Held(use),
      Image(TFlashImage::Open(path, use == TImageUse::KeepProgrammed ? TFlashImage::TAccess::Store
                                                                     : TFlashImage::TAccess::Read)) {}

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
  if (!Mapped) Mapped.emplace(Image.Descriptor(), Image.Path(), Held);
  return Mapped->Pages();
}

void TImageFile::Sync() {
  if (Held == TImageUse::Serve) return;
  if (::fdatasync(Image.Descriptor()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write '" + Image.Path() + "'");
  }
}

}  // namespace voq::sim
