#pragma once
// The names of songs' files in a backup folder, made from the file names the
// player stored, so that every name shows correctly and stays inside its
// folder.

#include <cstdint>
#include <string>
#include <string_view>

namespace voq {

// A name as the player stores it (bytes of no stated encoding), as one
// text, the same in every output: bytes that are valid UTF-8 as they
// stand; any other name read as Latin-1, each byte one character, and
// written as UTF-8 ("Caf\xE9.mp3" is "Café.mp3").
std::string NameText(std::string_view stored);

// The name a song's file takes, from the stored file name (the field's bytes
// up to its first NUL, 16 at most):
// - the name's text (NameText);
// - "/" and the control characters (below U+0020, U+007F to U+009F) become
//   "_";
// - an empty name, "." or ".." becomes "slot <slot>.mp3";
// - a name without an extension (a final "." and one to four letters or
//   digits), such as one the player cut at 16 bytes, gets ".mp3".
std::string SongFileName(std::string_view stored, std::int32_t slot);

// name with the slot's number added before its extension (a final "." and one
// to four letters or digits): "song (slot 3).mp3", or with a count above 1
// "song (slot 3, 2).mp3".
std::string NameWithSlot(std::string_view name, std::int32_t slot, int count = 1);

// name with a mark added before its extension: NameWithMark("song.mp3",
// "damaged") is "song.damaged.mp3".
std::string NameWithMark(std::string_view name, std::string_view mark);

}  // namespace voq
