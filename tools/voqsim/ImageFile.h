#pragma once
// The player image: the flash chips of a virtual player kept in one file, so
// that `voqsim run` can serve a program with them and keep what it programs.
//
// Layout (numbers little-endian):
//   0x0000  8 bytes  magic "VOQFLASH"
//   0x0008  u32      format version, 1
//   0x000C  u32      bytes per page, 528
//   0x0010  u32      pages per chip, 32768
//   0x0014  u8       chip places, 8
//   0x0015  u8       chips present, 1 to 8: chips 0 to N - 1 are fitted, the
//                    others answer nothing
//   0x0016  zeros up to 0x1000
//   0x1000  the page area: page p of chip c at 0x1000 + (c * 32768 + p) * 528,
//           every byte stored as its complement. Erased flash reads 0xFF, so
//           an erased page is stored as zeros: a hole of the sparse file. An
//           image takes little more disk space than its songs, though the
//           file is always 0x1000 + 8 * 32768 * 528 bytes long.
//
// An image is only ever created whole: written to a temporary file in the
// same directory, synced and renamed over the destination. A run holds the
// image open and locked (flock) and writes each programmed page through at
// once; the pages are independent, so a run that ends at any moment leaves a
// valid image with every page programmed before the end.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/FlashChips.h"

namespace voq::sim {

// A file that is no player image, or an image in use by another run.
class TImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t ImageHeaderSize = 0x1000;
inline constexpr std::uint64_t ImageFileSize = ImageHeaderSize + std::uint64_t{MaxChips} * PagesPerChip * PageBytes;

// Writes the pages of chips to a new image at path, replacing any file there
// only once the new image is complete and on disk. On failure path is left as
// it was and no temporary file remains. Throws std::system_error.
void CreateImageFile(const std::string& path, const TFlashChips& chips);

// Whether the file at path starts as a player image does (it may still be
// damaged or of another version). False when it cannot be read.
bool StartsAsPlayerImage(const std::string& path);

// The page area of an image (from ImageHeaderSize to the end of the file),
// mapped for reading and writing: flash chips kept there (TFlashChips) read
// the image where they read a page and write through to it where they
// program one. Unmapped when it goes.
class TImagePageArea {
 public:
  // Maps the page area of the image open at fd (for reading and writing);
  // name stands for it in messages. Throws std::system_error.
  TImagePageArea(int fd, const std::string& name);
  ~TImagePageArea();
  TImagePageArea(const TImagePageArea&) = delete;
  TImagePageArea& operator=(const TImagePageArea&) = delete;

  std::span<std::uint8_t> Pages() const noexcept { return Area; }

 private:
  std::span<std::uint8_t> Area;
};

// An image opened for a run.
class TImageFile {
 public:
  // Opens path for reading and writing and locks it. Throws TImageError when
  // it is no player image or another run holds it, std::system_error when it
  // cannot be opened.
  explicit TImageFile(const std::string& path);
  ~TImageFile();
  TImageFile(const TImageFile&) = delete;
  TImageFile& operator=(const TImageFile&) = delete;

  std::uint8_t ChipsPresent() const noexcept { return Chips; }
  // The open file, for a process the run hands it down to (the lock belongs
  // to the open file, which both then share).
  int Descriptor() const noexcept { return Fd; }

  // Stores every page of the image that is not erased into chips.
  void Load(TFlashChips& chips) const;

  // The page area of the file (TImagePageArea), mapped on the first call,
  // until the image goes. Throws std::system_error.
  std::span<std::uint8_t> PageArea();

  // Writes one page through to the file. Throws std::system_error.
  void WritePage(std::uint8_t chip, std::uint16_t page, const TPage& bytes);

  // Puts what was written on disk, through the page area too. Throws
  // std::system_error.
  void Sync();

 private:
  std::string Path;
  int Fd = -1;
  std::uint8_t Chips = 0;
  bool Written = false;
  std::optional<TImagePageArea> Mapped;
};

}  // namespace voq::sim
