/*
 * Joins the information bytes of block 0's pages into one record, then swaps its big-endian words.
 */
#include "player/FilesystemLayout.h"

#include <cstring>

namespace voq {

void SwapFilesystemWords(TFilesystemInfo& info) noexcept {
  for (TFileEntry& entry : info.Entries) {
    SwapWordBytes(entry.FileId);
    SwapWordBytes(entry.FirstBlock);
  }
  for (TBlockLink& record : info.Blocks) {
    SwapWordBytes(record.Successor);
    SwapWordBytes(record.Predecessor);
  }
}

void DecodeFilesystemInfo(const TBlockZeroPages& pages, TFilesystemInfo& info) noexcept {
  auto* bytes = reinterpret_cast<std::uint8_t*>(&info);
  for (std::size_t page = 0; page < pages.size(); ++page) {
    // Page 1 goes to offset 512 and page 63 to 32256, which fills the record to its end.
    std::memcpy(bytes + page * InfoPageSize, pages[page].data(), InfoPageSize);
  }
  SwapFilesystemWords(info);
}

}  // namespace voq
