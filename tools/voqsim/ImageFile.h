#pragma once
// The player image as voqsim uses it: made whole from flash chips laid out
// in memory (mkimage), and held by a run (run), whose virtual player keeps
// its chips in the image's page area, mapped: privately, so that the pages
// the program programs stay in the run's memory and the file is never
// written (the image may be the one copy of a failing player), or, asked
// for, shared, so that every page the program programs is in the file at
// once. The format is the program's own
// (image/ImageFormat.h): images voqsim makes are what a dump of the player
// would be, every page read good, and voqsim serves a dump as it serves an
// image it made.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "image/FlashImage.h"
#include "image/ImageFormat.h"
#include "sim/FlashChips.h"

namespace voq::sim {

// A page (linear) whose map byte says state, as in the dump of a failing
// player.
struct TPageMark {
  std::uint32_t Page = 0;
  TPageState State = TPageState::NotRead;
  friend bool operator==(const TPageMark&, const TPageMark&) = default;
};

// The state a mark may give, by its name on the command line: failed,
// unsettled, not-read, read-once; none for another name.
std::optional<TPageState> PageStateNamed(std::string_view name) noexcept;

// Writes the pages of chips to a new image at path, every page of a fitted
// chip read good but those marks give another state (the last mark of a
// page counts): a page unsettled holds its bytes with the first one
// complemented, one read once its bytes, one failed or not read none.
// Replaces any file there only once the new image is complete and on disk.
// On failure path is left as it was and no temporary file remains. Throws
// std::system_error.
void CreateImageFile(const std::string& path, const TFlashChips& chips, std::span<const TPageMark> marks = {});

// The identification each chip of a player made by voqsim answers: a chip of
// 16 MiB at 3.3 V (device 0x73), the size the 32768 pages the player uses of
// a chip fill, by one of the common makers of the era (0xEC), so that it
// reads as a real chip would.
inline constexpr std::uint16_t MadeFlashId = 0xEC73;

// The identity of a player made by voqsim: the status byte of a player that
// is on, each fitted chip's identification MadeFlashId.
TPlayerIdentity MadePlayerIdentity(std::uint8_t chipsPresent);

// What a mapped image holds: the page area, the page map (one state byte a
// page, in the same order) and what the player said of itself.
struct TImageView {
  std::span<std::uint8_t> Pages;
  std::span<std::uint8_t> States;
  TPlayerIdentity Identity;
};

// How a run holds its image.
enum class TImageUse : std::uint8_t {
  Serve,           // read only, no lock: what the program programs stays in memory
  KeepProgrammed,  // open to store and locked: what the program programs is written to the file
};

// An image file mapped for reading and writing, until it goes: flash chips
// kept there (TFlashChips) read the file where they read a page; where they
// program one, they write through to the file (KeepProgrammed) or to a copy
// of the page in memory (Serve).
class TImagePageArea {
 public:
  // Maps the image open at fd (already checked; for reading and writing to
  // keep what is programmed, for reading at least to serve); name stands for
  // it in messages. Throws std::system_error.
  TImagePageArea(int fd, const std::string& name, TImageUse use);
  ~TImagePageArea();
  TImagePageArea(const TImagePageArea&) = delete;
  TImagePageArea& operator=(const TImagePageArea&) = delete;

  TImageView Pages() const noexcept;

 private:
  std::span<std::uint8_t> File;
};

// An image opened for a run: checked, and open for reading (Serve), or for
// reading and writing and locked against every other such run
// (KeepProgrammed).
class TImageFile {
 public:
  // Throws TImageError when path is no player image or, to keep what is
  // programmed, another run holds it; std::system_error when it cannot be
  // opened.
  explicit TImageFile(const std::string& path, TImageUse use = TImageUse::Serve);
  TImageFile(const TImageFile&) = delete;
  TImageFile& operator=(const TImageFile&) = delete;

  std::uint8_t ChipsPresent() const noexcept { return Image.ChipsPresent(); }
  // The open file, for a process the run hands it down to (the lock belongs
  // to the open file, which both then share).
  int Descriptor() const noexcept { return Image.Descriptor(); }
  TImageUse Use() const noexcept { return Held; }
  // The image as opened, before the run changes it.
  const TFlashImage& Opened() const noexcept { return Image; }
  // The pages of the fitted chips that the image does not hold as read good
  // (a dump that is not complete), as the file holds its map now.
  std::uint32_t PagesNotGood() const;

  // The image mapped (TImagePageArea) on the first call, until it goes.
  // Throws std::system_error.
  TImageView PageArea();

  // Puts what was written on disk, through the mapping too (nothing to do
  // when the image is served only). Throws std::system_error.
  void Sync();

 private:
  TImageUse Held;
  TFlashImage Image;
  std::optional<TImagePageArea> Mapped;
};

}  // namespace voq::sim
