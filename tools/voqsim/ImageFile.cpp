/*
 * Makes flash image files from chips held in memory, and opens existing ones so that their pages
 * can be served, checked and, if wanted, changed. CreateImageFile writes page contents, page
 * states and a made-up identity. TImageFile opens an image and maps it into memory only when
 * PageArea is first called, which DamagedPages also does. From then on the mapping is what counts,
 * and PagesNotGood reads its states from there. The TImageUse given at the start decides whether
 * changes to mapped pages reach the file.
 */
#include "ImageFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "sim/VirtualPlayer.h"

namespace voq::sim {

// Chips fill the places from 0 up without gaps: with two present, places 0 and 1 get the made-up
// ID and the others NoChipId.
TPlayerIdentity MadePlayerIdentity(std::uint8_t chipsPresent) {
  TPlayerIdentity identity;
  identity.StatusByte = TVirtualPlayer::DefaultStatusByte;
  for (std::uint8_t chip = 0; chip < ImageChipPlaces; ++chip) {
    identity.FlashIds[chip] = chip < chipsPresent ? MadeFlashId : NoChipId;
  }
  return identity;
}

// Names must match exactly. Verified and NotOnPlayer have no name here, since CreateImageFile
// gives them itself to the pages that are not marked.
std::optional<TPageState> PageStateNamed(std::string_view name) noexcept {
  if (name == "failed") return TPageState::Failed;
  if (name == "unsettled") return TPageState::Unsettled;
  if (name == "not-read") return TPageState::NotRead;
  if (name == "read-once") return TPageState::ReadOnce;
  return std::nullopt;
}

void CreateImageFile(const std::string& path, const TFlashChips& chips, std::span<const TPageMark> marks) {
  std::unordered_map<std::uint32_t, TPageState> marked;
  // If a page is marked twice, the later mark wins.
  for (const TPageMark& mark : marks) marked[mark.Page] = mark.State;
  const auto fill = [&](TFlashImage& image) {
    chips.ForEachStoredPage([&](std::uint8_t chip, std::uint16_t page, const TPage& bytes) {
      const std::uint32_t linear = LinearPage(chip, page);
      // Erased pages are not stored, they only get their state in the last loop. Marked pages are
      // left to the next loop, which may store other bytes for them.
      if (chips.Present(chip) && !Erased(bytes) && !marked.contains(linear))
        image.StorePage(linear, bytes, TPageState::Verified);
    });
    for (const auto& [linear, state] : marked) {
      TPage bytes = chips.Page(static_cast<std::uint8_t>(linear / ImagePagesPerChip),
                               static_cast<std::uint16_t>(linear % ImagePagesPerChip));
      // Makes the stored bytes differ from what the chip holds: a first byte of 0xFF becomes 0x00.
      if (state == TPageState::Unsettled) bytes[0] = static_cast<std::uint8_t>(~bytes[0]);
      if (HoldsBytes(state)) {
        image.StorePage(linear, bytes, state);
      } else {
        image.MarkPage(linear, state);
      }
    }
    // The source of the image: every other page of a fitted chip is as it reads.
    for (std::uint32_t linear = 0; linear < ImagePageCount; ++linear) {
      // Without this, the state just set for a marked page would be replaced by Verified or
      // NotOnPlayer.
      if (marked.contains(linear)) continue;
      const bool fitted = chips.Present(static_cast<std::uint8_t>(linear / ImagePagesPerChip));
      const TPageState state = fitted ? TPageState::Verified : TPageState::NotOnPlayer;
      // Pages stored above are already Verified, so only states that differ are written.
      if (image.State(linear) != state) image.MarkPage(linear, state);
    }
  };
  TFlashImage::Create(path, MadePlayerIdentity(chips.ChipsPresent()), fill, true);
}

TImagePageArea::TImagePageArea(int fd, const std::string& name, TImageUse use, std::uint32_t version)
    : HasChecksums(version != ImageFormatVersionWithoutChecksums) {
  // A private mapping of a file open for reading only may still be written:
  // the pages written become the process's own.
  const int sharing = use == TImageUse::KeepProgrammed ? MAP_SHARED : MAP_PRIVATE;
  // An image without checksums is a shorter file. Mapping the longer size would reach past its
  // end, where an access can raise SIGBUS.
  const std::uint64_t size = HasChecksums ? ImageFileSize : ImageFileSizeWithoutChecksums;
  void* file = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, sharing, fd, 0);
  if (file == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "cannot map '" + name + "'");
  File = std::span(static_cast<std::uint8_t*>(file), size);
}

// Ends the life of the spans that Pages has handed out.
TImagePageArea::~TImagePageArea() { ::munmap(File.data(), File.size()); }

// The spans point into the mapping and are no copies, so writing through them changes it.
// Checksums is empty for an image of the version without them.
TImageView TImagePageArea::Pages() const noexcept {
  return {.Pages = File.subspan(ImagePagesOffset, ImagePageAreaSize),
          .States = File.subspan(ImageMapOffset, ImagePageCount),
          .Checksums = HasChecksums ? File.subspan(ImageChecksumsOffset, ImageChecksumAreaSize) : std::span<std::uint8_t>(),
          .Identity = DecodeImageHeader(File.first<ImageHeaderSize>())};
}

// A shared mapping that can be written needs a descriptor open for reading and writing, so
// KeepProgrammed must open the file with Store. Serve gets by with Read.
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
    // A state byte that cannot be decoded counts as not good. NotOnPlayer does not count, as there
    // is no page to read.
    if (!held || (!GivesPage(*held) && *held != TPageState::NotOnPlayer)) ++count;
  }
  return count;
}

std::vector<std::uint32_t> TImageFile::DamagedPages() {
  const TImageView view = PageArea();
  std::vector<std::uint32_t> damaged;
  // An empty result here means that nothing could be checked, not that all pages matched.
  if (view.Checksums.empty()) return damaged;
  // A page that lies wholly in a hole of the file reads erased: its
  // checksum alone tells. Only the pages in the file's data are read.
  static const std::uint32_t Erased = [] {
    TPage erased;
    erased.fill(0xFF);
    return PageChecksum(erased);
  }();
  const std::uint32_t pages = std::uint32_t{ChipsPresent()} * ImagePagesPerChip;
  std::vector<bool> inData(pages, false);
  const int fd = Image.Descriptor();
  const auto end = static_cast<off_t>(PageOffset(pages));
  for (off_t at = static_cast<off_t>(ImagePagesOffset); at < end;) {
    // Finds the next stretch of data at or after this place. The result is -1 when only a hole is
    // left, which ends the search.
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    // The stretch may run on past the last page of the chips present, so it is cut off at end.
    const off_t hole = std::min(::lseek(fd, data, SEEK_HOLE), end);
    if (hole <= data) break;
    // Stretches of data need not begin or end at a page, so a page that is only partly in one
    // counts as data. With pages of 528 bytes, a stretch from 4096 to 8191 within the page area
    // touches pages 7 (4096 / 528) to 15 (8191 / 528).
    const auto first = static_cast<std::uint32_t>((static_cast<std::uint64_t>(data) - ImagePagesOffset) / ImagePageBytes);
    const auto last = static_cast<std::uint32_t>((static_cast<std::uint64_t>(hole) - 1 - ImagePagesOffset) / ImagePageBytes);
    for (std::uint32_t linear = first; linear <= last; ++linear) inData[linear] = true;
    at = hole;
  }
  for (std::uint32_t linear = 0; linear < pages; ++linear) {
    const std::optional<TPageState> state = PageStateOf(view.States[linear]);
    // Only pages whose state promises usable bytes are checked.
    if (!state || !GivesPage(*state)) continue;
    const std::span<const std::uint8_t, 4> checksum = view.Checksums.subspan(std::size_t{linear} * 4).first<4>();
    const bool matches = inData[linear]
                             ? TFlashChips::MatchesChecksum(view.Pages.data() + std::size_t{linear} * ImagePageBytes, checksum)
                             : GetLittle(checksum, 4) == Erased;
    if (!matches) damaged.push_back(linear);
  }
  return damaged;
}

TImageView TImageFile::PageArea() {
  // Maps once and keeps the mapping, so that all callers see the same pages and each other's
  // changes.
  if (!Mapped) Mapped.emplace(Image.Descriptor(), Image.Path(), Held, Image.Version());
  return Mapped->Pages();
}

void TImageFile::Sync() {
  // With Serve the mapping is private: its changes belong to this process and there is nothing to
  // write.
  if (Held == TImageUse::Serve) return;
  // On Linux this also writes out pages changed through a shared mapping of the file, so no msync
  // is needed.
  if (::fdatasync(Image.Descriptor()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write '" + Image.Path() + "'");
  }
}

}  // namespace voq::sim
