// The names of songs' files in a backup folder: what the player stored, made
// safe and readable, and the names with a slot's number that keep two songs
// apart.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/SongFileName.h"

namespace voq {
namespace {

struct TNameCase {
  const char* What;
  std::string Stored;
  std::string Name;
};

TEST(SongFileNameTest, StoredNamesBecomeSafeUtf8Names) {
  const std::vector<TNameCase> cases = {
      {"plain", "concert.mp3", "concert.mp3"},
      {"the whole field, cut before its extension", "a_rather_long_fi", "a_rather_long_fi.mp3"},
      {"another extension stays", "song.wav", "song.wav"},
      {"a dot that starts no extension", "v1.2 live", "v1.2 live.mp3"},
      {"UTF-8 stays", "Gr\xC3\xBC\xC3\x9F" "e.mp3", "Gr\xC3\xBC\xC3\x9F" "e.mp3"},
      {"a character of four bytes stays", "\xF0\x9F\x8E\xB5.mp3", "\xF0\x9F\x8E\xB5.mp3"},
      {"Latin-1", "Caf\xE9 M\xFCller.mp3", "Caf\xC3\xA9 M\xC3\xBC" "ller.mp3"},
      // A UTF-8 character cut at the field's end is no UTF-8: all of it is Latin-1.
      {"UTF-8 cut short", "Gr\xC3\xBC\xC3", "Gr\xC3\x83\xC2\xBC\xC3\x83.mp3"},
      // An overlong "/" would pass a test for the byte '/' after decoding.
      {"overlong slash", "a\xC0\xAF" "b", "a\xC3\x80\xC2\xAF" "b.mp3"},
      {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0_.mp3"},
      {"slashes", "AC/DC/live.mp3", "AC_DC_live.mp3"},
      {"control characters", "a\tb\x1B[31m\x7F", "a_b_[31m_.mp3"},
      // C1 controls, as Latin-1 bytes and as UTF-8.
      {"C1 controls", "x\x85y", "x_y.mp3"},
      {"C1 control in UTF-8", "x\xC2\x9By", "x_y.mp3"},
      {"no name", "", "slot 7.mp3"},
      {"dot", ".", "slot 7.mp3"},
      {"dot dot", "..", "slot 7.mp3"},
      {"three dots are a name", "...", "....mp3"},
      {"a hidden name", ".hidden", ".hidden.mp3"},
      {"dot dot slash", "../x", ".._x.mp3"},
  };
  for (const TNameCase& c : cases) EXPECT_EQ(SongFileName(c.Stored, 7), c.Name) << c.What;
}

// The text of a stored name, which --json gives: the file's name before it
// is made safe.
TEST(SongFileNameTest, AStoredNameIsOneTextAsTheFileNameReadsIt) {
  const std::vector<TNameCase> cases = {
      {"plain", "concert.mp3", "concert.mp3"},
      {"UTF-8 stays", "Gr\xC3\xBC\xC3\x9F" "e.mp3", "Gr\xC3\xBC\xC3\x9F" "e.mp3"},
      {"Latin-1", "Caf\xE9.mp3", "Caf\xC3\xA9.mp3"},
      {"UTF-8 cut short", "Gr\xC3\xBC\xC3", "Gr\xC3\x83\xC2\xBC\xC3\x83"},
      {"slashes and control characters stay", "AC/DC\t", "AC/DC\t"},
      {"no name", "", ""},
  };
  for (const TNameCase& c : cases) {
    EXPECT_EQ(NameText(c.Stored), c.Name) << c.What;
    // The file's name reads the same characters.
    if (c.Name.ends_with(".mp3")) {
      EXPECT_EQ(SongFileName(c.Stored, 7), c.Name) << c.What;
    }
  }
}

TEST(SongFileNameTest, TheSlotNumberGoesBeforeTheExtension) {
  EXPECT_EQ(NameWithSlot("song.mp3", 3), "song (slot 3).mp3");
  EXPECT_EQ(NameWithSlot("song.mp3", 3, 2), "song (slot 3, 2).mp3");
  EXPECT_EQ(NameWithSlot("a.b.flac", 0), "a.b (slot 0).flac");
  // No extension: a name without a dot, a hidden name, a dot followed by
  // what is no extension.
  EXPECT_EQ(NameWithSlot("noext", 59), "noext (slot 59)");
  EXPECT_EQ(NameWithSlot(".hidden", 1), ".hidden (slot 1)");
  EXPECT_EQ(NameWithSlot("v1.2 live", 4), "v1.2 live (slot 4)");
  EXPECT_EQ(NameWithSlot("end.", 4), "end. (slot 4)");
}

}  // namespace
}  // namespace voq
