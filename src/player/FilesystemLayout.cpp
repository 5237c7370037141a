#include "player/FilesystemLayout.h"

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

}  // namespace voq
