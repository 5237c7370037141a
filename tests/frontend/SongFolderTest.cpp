// The folder of a run's songs: a name is the run's once it holds one of the
// run's songs, found there or committed; a name another file took while the
// song was copied makes the copy take the next free one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frontend/LocalFile.h"
#include "frontend/SongFolder.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

namespace voq {
namespace {

namespace fs = std::filesystem;

// song.mp3, then song 1.mp3, song 2.mp3, ...
std::string Named(int index) { return index == 0 ? "song.mp3" : "song " + std::to_string(index) + ".mp3"; }

const std::vector<std::uint8_t> Bytes = {'I', 'D', '3', 4, 0};
const TSongLook Look{static_cast<std::uint32_t>(Bytes.size()), std::nullopt};

TEST(SongFolderTest, ANameIsTheRunsOnceItHoldsOneOfItsSongs) {
  test::TTempDir dir;
  TSongFolder folder(dir.Get().string() + "/");
  EXPECT_EQ(folder.PathOf("song.mp3"), dir.Get().string() + "/song.mp3");
  EXPECT_EQ(TSongFolder(dir.Get().string()).PathOf("song.mp3"), dir.Get().string() + "/song.mp3");
  std::ofstream(dir / "song.mp3") << "the user's";

  // A free name found is not the run's until the copy takes it.
  const std::optional<TSongFolder::TName> free = folder.Find(Named, Look, false);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->Index, 1);
  EXPECT_EQ(free->Place, TPlace::Free);
  EXPECT_EQ(folder.Find(Named, Look, true)->Name, "song 1.mp3");

  // Another file takes it meanwhile: the copy goes under the next free name,
  // the other file stays as it was.
  TLocalFile file = TLocalFile::CreateNew(folder.PathOf(free->Name));
  file.Write(Bytes);
  std::ofstream(dir / "song 1.mp3") << "meanwhile";
  const std::optional<TSongFolder::TName> placed = folder.CommitNew(file, Named, Look, *free);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->Name, "song 2.mp3");
  EXPECT_EQ(test::ReadFile(dir / "song 1.mp3"), "meanwhile");
  EXPECT_EQ(test::ReadFile(dir / "song 2.mp3"), std::string(Bytes.begin(), Bytes.end()));

  // The copy's name is the run's: a song alike does not find itself there,
  // and takes the next name.
  const std::optional<TSongFolder::TName> next = folder.Find(Named, Look, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Name, "song 3.mp3");
  EXPECT_EQ(next->Place, TPlace::Free);

  // In another run the copy is found, and is then that run's.
  TSongFolder again(dir.Get().string());
  const std::optional<TSongFolder::TName> found = again.Find(Named, Look, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "song 2.mp3");
  EXPECT_EQ(found->Place, TPlace::Song);
  EXPECT_EQ(again.Find(Named, Look, false)->Name, "song 3.mp3");
  // A copy that must be new never takes a name that holds the song.
  EXPECT_EQ(TSongFolder(dir.Get().string()).Find(Named, Look, true)->Name, "song 3.mp3");
}

TEST(SongFolderTest, ASongWhoseNamesAreAllTakenFindsNone) {
  test::TTempDir dir;
  TSongFolder folder(dir.Get().string());
  for (int index = 1; index < TSongFolder::MostNames; ++index) std::ofstream(dir / Named(index)) << "the user's";
  const std::optional<TSongFolder::TName> last = folder.Find(Named, Look, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Index, 0);
  {
    TLocalFile file = TLocalFile::CreateNew(folder.PathOf(last->Name));
    std::ofstream(dir / Named(0)) << "meanwhile";
    EXPECT_FALSE(folder.CommitNew(file, Named, Look, *last));
  }
  EXPECT_FALSE(folder.Find(Named, Look, false));
  EXPECT_EQ(dir.FileCount(), static_cast<std::size_t>(TSongFolder::MostNames)) << "no copy left behind";
}

}  // namespace
}  // namespace voq
