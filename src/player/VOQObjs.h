#pragma once
// The player's filesystem information held in memory for one command, and
// the song streams that read (and write) songs through it.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "link/VOQLowLevel.h"
#include "player/VOQTypes.h"

namespace voq {

// The filesystem information could not be read, or what was read does not
// hold together (a chain that leaves the block table, loops or meets an
// absent block).
class TFilesystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TVoqFilesystem {
 public:
  // Reads the filesystem information from the player (chip 0, the first 512
  // bytes of pages 0 to 63) and converts it to the PC's byte order. Throws
  // TFilesystemError when the player does not deliver a page.
  explicit TVoqFilesystem(TVoqLink& link);
  // Takes filesystem information that is already in the PC's byte order.
  explicit TVoqFilesystem(const TFilesystemInfo& info) noexcept;

  TVoqFilesystem(const TVoqFilesystem&) = delete;
  TVoqFilesystem& operator=(const TVoqFilesystem&) = delete;

  // The entry of a slot, 0 to 59 (std::out_of_range otherwise). The reference
  // stays valid as long as this object.
  TFileEntry& GetFileEntry(std::int32_t slot);
  const TFileEntry& GetFileEntry(std::int32_t slot) const;

  // The block that follows block (1 to 4096, std::out_of_range otherwise) in
  // its chain; -1 at the end of the chain. An absent block gives 65535.
  std::int32_t GetSuccessorBlock(std::int32_t block) const;

  // Bytes in the free chain; TFilesystemError when the chain is damaged.
  std::int32_t GetFreeMemory() const;
  // Bytes in all the blocks the player has.
  std::int32_t GetTotalMemory() const;

  const TFilesystemInfo& Info() const noexcept { return Image; }

 private:
  const TBlockLink& Link(std::int32_t block) const;

  TFilesystemInfo Image{};
};

}  // namespace voq
