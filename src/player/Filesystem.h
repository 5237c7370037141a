#pragma once
// The player's filesystem information held in memory for one command: the
// song slots, the block table and the free chain.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "player/FilesystemLayout.h"
#include "player/Timestamp.h"

namespace voq {

class TPageSource;

// The filesystem information could not be read, or what was read does not
// hold together (a chain that leaves the block table, loops or meets an
// absent block).
class TFilesystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start of the message of a TFilesystemError about damaged contents.
inline constexpr std::string_view DamagePrefix = "Damaged filesystem information: ";

// The damage named by such a message, without DamagePrefix.
std::string WithoutDamagePrefix(std::string_view message);

class TVoqFilesystem {
 public:
  // Reads the filesystem information from the player or its image (chip 0,
  // the first 512 bytes of pages 0 to 63) and converts it to the PC's byte
  // order. Throws TFilesystemError, naming the reason, when the player does
  // not deliver a page or is seen to be gone, or, verified, the reads of a
  // page never agree, or the image does not hold a page as read good.
  explicit TVoqFilesystem(TPageSource& pages);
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

  // Takes the first block of the free chain and links it in after
  // predecessor (a block in use), or makes it a chain of its own when
  // predecessor is -1. Returns the block, or -1 when no block is free.
  // Throws std::invalid_argument for a predecessor that is not a block in use.
  std::int32_t AllocFileBlock(std::int32_t predecessor);
  // Takes a block in use out of its chain and puts it at the head of the free
  // chain. Entries are not changed: freeing a song's first block is the
  // caller's to record. Throws std::invalid_argument for a block that is not
  // in use.
  void FreeFileBlock(std::int32_t block);
  // Claims the first empty slot for a new song: every byte zero, a file number
  // that no other slot uses (never EmptySlotId), no block, Reserved 0xFFFF
  // and the timestamp now. Nothing when every slot is occupied.
  TFileEntry* AllocFileEntry(const TDateTime& now = CurrentDateTime());

  const TFilesystemInfo& Info() const noexcept { return Information; }
  // The record of a block, 1 to 4096 (std::out_of_range otherwise).
  const TBlockLink& BlockRecord(std::int32_t block) const;

 private:
  TBlockLink& MutableBlockRecord(std::int32_t block);
  // True when block lies in the free chain (which is checked on the way).
  bool IsFree(std::int32_t block) const;
  void CheckInUse(std::int32_t block, const char* operation) const;

  TFilesystemInfo Information{};
};

}  // namespace voq
