#pragma once
// A player image file (ImageFormat.h) open for reading pages, or for storing
// them as a dump reads them.
//
// The page map follows the pages, never the other way round: a page's state
// says the file holds its bytes only once they are on disk (Flush syncs the
// pages, and their checksums, before it writes the map), so however a run
// ends, the map names no page whose bytes the file does not hold. A page's
// checksum is kept beside it, so that bytes the file no longer holds as
// they were read are found. A run holding the image to store pages locks it
// (flock) against every other such run.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "image/ImageFormat.h"

namespace voq {

class TFlashImage {
 public:
  enum class TAccess : std::uint8_t {
    Read,   // pages are read; nothing is written, nothing locked
    Store,  // pages are stored too: open for writing and locked
  };

  // Opens the image at path. Throws TNoImageError when the file is no player
  // image (a folder included), TImageError when it is an image of another
  // format, a damaged one, or (to store) an image another run holds, the
  // file then untouched; std::system_error when it cannot be opened or read.
  // A version 2 image is read with its pages held as ReadOnce; opened to
  // store, it is made a version 3 image first, in place (a run stopped on
  // the way leaves an image that is read, and made so, alike).
  static TFlashImage Open(const std::string& path, TAccess access);

  // Makes a new image of the player identity names at path, every page not
  // read, and hands it to fill (open to store) before it takes its place:
  // it is built in a temporary file beside path, synced, and renamed to
  // path (over a file there when replace, else never: TImageError when a
  // file appeared at path meanwhile). Returns the image, open to store. On
  // failure path is as it was and no temporary file remains. Throws
  // std::system_error.
  static TFlashImage Create(const std::string& path, const TPlayerIdentity& identity,
                            const std::function<void(TFlashImage&)>& fill = {}, bool replace = false);

  TFlashImage(TFlashImage&& other) noexcept;
  TFlashImage& operator=(TFlashImage&& other) noexcept;
  TFlashImage(const TFlashImage&) = delete;
  TFlashImage& operator=(const TFlashImage&) = delete;
  ~TFlashImage();

  const std::string& Path() const noexcept { return Name; }
  // The format version of the file: ImageFormatVersion, or a version 2
  // image opened to read.
  std::uint32_t Version() const noexcept { return FileVersion; }
  const TPlayerIdentity& Identity() const noexcept { return Player; }
  // Makes identity the image's, in the file's header on the next Flush (a
  // chip place that answers now where it did not when the image was made).
  void SetIdentity(const TPlayerIdentity& identity);
  std::uint8_t ChipsPresent() const noexcept { return Player.ChipsPresent(); }
  // The open file (voqsim hands it to the program it serves).
  int Descriptor() const noexcept { return Fd; }

  // What the image holds of a page (linear: LinearPage), as stored so far in
  // this run: a page stored and not yet flushed counts already.
  TPageState State(std::uint32_t linear) const { return States.at(linear); }
  // The count of pages in a state.
  std::uint32_t Count(TPageState state) const noexcept;

  // The page's bytes as the file holds them (erased, 0xFF, where it holds
  // none). False when the file holds bytes of the page (HoldsBytes) that no
  // longer match the checksum they were stored with: the file was damaged
  // since. Throws std::system_error.
  [[nodiscard]] bool ReadPage(std::uint32_t linear, std::span<std::uint8_t, ImagePageBytes> bytes) const;

  // Writes a page's bytes and their checksum into the file at once; its
  // state (one that holds bytes) becomes state, in the map on the next
  // Flush. Throws std::system_error (a full disk). A verified page is never
  // changed: std::logic_error for one, here and in MarkPage.
  void StorePage(std::uint32_t linear, std::span<const std::uint8_t, ImagePageBytes> bytes, TPageState state);
  // Records a state, on the next Flush like StorePage's: one without bytes
  // (Failed, NotOnPlayer, NotRead), or one with the bytes the file holds
  // already (their checksum taken from them).
  void MarkPage(std::uint32_t linear, TPageState state);
  // A verified page is held as read once again: the next dump reads it
  // again (and takes another player's bytes, when the image was his).
  void Distrust(std::uint32_t linear);
  // Every page whose bytes no longer match their checksum is held as not
  // read, on the next Flush; returns them, in order. Reads every page the
  // file holds bytes of. Throws std::system_error.
  std::vector<std::uint32_t> DropDamagedPages();

  // Puts the pages stored so far on disk, then the map of their states.
  // Throws std::system_error; the file's map then holds the states of the
  // last Flush that got through. Once putting pages on disk has failed,
  // every later Flush fails alike and writes no map: the kernel may have
  // given up the pages it could not write and call them written next time.
  void Flush();
  // Flush, and the map on disk too: what the map says at the end of a run
  // survives a power cut.
  void FlushToDisk();

 private:
  TFlashImage(int fd, std::string path, std::uint32_t version, TPlayerIdentity identity,
              std::vector<TPageState> states, std::vector<std::uint32_t> checksums) noexcept;
  void CheckNotVerified(std::uint32_t linear) const;
  void Change(std::uint32_t linear, TPageState state);
  void WriteChecksum(std::uint32_t linear, std::uint32_t checksum);
  // Makes an image opened from a version 2 file a version 3 one.
  void Upgrade();
  void Close() noexcept;

  int Fd = -1;
  std::string Name;
  std::uint32_t FileVersion = ImageFormatVersion;
  TPlayerIdentity Player;
  std::vector<TPageState> States;
  std::vector<std::uint32_t> Checksums;  // empty in a version 2 image
  std::vector<std::uint32_t> Changed;    // pages whose state the file's map does not hold yet
  bool Unsynced = false;                 // page bytes written since the last Flush
  bool HeaderChanged = false;            // an identity the file's header does not hold yet
  int SyncFailure = 0;                   // the errno of a failed sync, if one failed
};

// Whether the file at path starts as a player image does (it may still be
// damaged or of another version). False when it cannot be read.
bool StartsAsPlayerImage(const std::string& path);

}  // namespace voq
