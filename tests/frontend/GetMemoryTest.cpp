// The memory of get does not grow with the song, nor that of backup with the
// number and size of the songs: each takes its transfer buffer once and
// nothing else in proportion to a song's size.
// This file replaces the global allocation functions of the test program to
// watch the heap while a copy runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <unistd.h>

#include "frontend/BackupCommand.h"
#include "frontend/GetCommand.h"
#include "support/PlayerImageFixture.h"
#include "support/StringConsole.h"
#include "support/TempDir.h"

namespace {

struct THeapWatch {
  bool On = false;
  std::int64_t Live = 0;  // bytes taken since the watch began, less those given back
  std::int64_t Peak = 0;
  int BlockSized = 0;     // allocations of a block (33792 bytes) or more
};

THeapWatch Watch;

// Each allocation carries the size asked for in a header before the bytes
// handed out, so the watch counts what the program asked for: the size of
// the chunk malloc happens to pick (which depends on what was freed before)
// does not enter.
constexpr std::size_t Header = alignof(std::max_align_t);

void* Take(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + Header));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof size);
  if (Watch.On) {
    Watch.Live += static_cast<std::int64_t>(size);
    Watch.Peak = std::max(Watch.Peak, Watch.Live);
    if (size >= 33792) ++Watch.BlockSized;
  }
  return block + Header;
}

void Give(void* memory) noexcept {
  if (memory == nullptr) return;
  unsigned char* const block = static_cast<unsigned char*>(memory) - Header;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  if (Watch.On) Watch.Live -= static_cast<std::int64_t>(size);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Take(size); }
void* operator new[](std::size_t size) { return Take(size); }
void operator delete(void* memory) noexcept { Give(memory); }
void operator delete[](void* memory) noexcept { Give(memory); }
void operator delete(void* memory, std::size_t) noexcept { Give(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Give(memory); }

namespace voq {
namespace {

class TGetMemoryTest : public test::TPlayerImageFixture {
 protected:
  // Copies the song of slot and returns what the heap saw meanwhile.
  THeapWatch Copy(std::int32_t slot) {
    const std::string path = ::testing::TempDir() + "voq_get_memory_" + std::to_string(::getpid());
    test::TStringConsole console;
    console.Text.reserve(4096);
    console.Writes.reserve(64);
    Watch = {.On = true};
    RunGetCommand(console, console, LinkPages, slot, path);
    const THeapWatch seen = Watch;
    Watch.On = false;
    std::filesystem::remove(path);
    EXPECT_TRUE(console.Text.ends_with("Completed\n"));
    return seen;
  }
};

TEST_F(TGetMemoryTest, ALongSongTakesNoMoreMemoryThanAShortOne) {
  AddSong(1, 2 * BlockSize);
  AddSong(2, 30 * BlockSize);
  Publish();
  // The model keeps no records while the copies run.
  Player.SetRecordAccesses(false);
  Player.SetRecordOperations(false);

  const THeapWatch shortSong = Copy(1);
  const THeapWatch longSong = Copy(2);

  EXPECT_EQ(shortSong.BlockSized, 1) << "the transfer buffer, once";
  EXPECT_EQ(longSong.BlockSized, 1) << "the transfer buffer, once";
  EXPECT_EQ(longSong.Peak, shortSong.Peak);
  // The filesystem information and the transfer buffer, and little else.
  EXPECT_LT(longSong.Peak, 32768 + 33792 + 8192);
  EXPECT_EQ(Player.PageReads(), 2 * 64 + 32 * 64U);
}

// A console that keeps nothing, so that the heap holds the command's own
// memory alone.
class TNullConsole final : public TConsole {
 public:
  void Write(std::string_view) override {}
};

class TBackupMemoryTest : public test::TPlayerImageFixture {
 protected:
  // Backs up the player into a new folder and returns what the heap saw
  // meanwhile.
  THeapWatch BackUp(const std::string& folder) {
    Publish();
    TNullConsole console;
    Watch = {.On = true};
    const int status = RunBackupCommand(console, console, LinkPages, (Directory / folder).string());
    const THeapWatch seen = Watch;
    Watch.On = false;
    EXPECT_EQ(status, 0);
    return seen;
  }
  test::TTempDir Directory;
};

TEST_F(TBackupMemoryTest, ManyLongSongsTakeNoMoreMemoryThanOneShortOne) {
  Player.SetRecordAccesses(false);
  Player.SetRecordOperations(false);
  AddSong(0, 1000);
  const THeapWatch one = BackUp("one");
  for (std::int32_t slot = 1; slot < 30; ++slot) AddSong(slot, 3 * BlockSize);
  const THeapWatch many = BackUp("many");

  EXPECT_EQ(one.BlockSized, 1) << "the transfer buffer, once";
  EXPECT_EQ(many.BlockSized, 1) << "the transfer buffer, once";
  // The filesystem information and the transfer buffer, the MP3 check of the
  // song under way (the library's handle and the last bytes it keeps), and
  // little else: the names given so far, less than a hundred bytes a song
  // (60 at the most).
  EXPECT_LT(many.Peak, 32768 + 33792 + 16384);
  EXPECT_LT(many.Peak - one.Peak, 29 * 100);
  EXPECT_EQ(Player.PageReads(), 2 * 64 + 2 * 2 + 29 * 3 * 64U);
}

}  // namespace
}  // namespace voq
