#pragma once
// The checks behind the fuzz targets, kept apart from them so that the test
// suite replays the seed inputs and every finding through the same code.
//
// Each check takes one input, runs the code under test on it and returns a
// finding: a description of what went wrong, or nothing when the input was
// handled as it should be. Crashes, hangs and sanitizer reports are not
// returned: the fuzzer (or the test) sees them for itself.
//
// Failures the program reports on purpose (its own error classes, the
// failure of a copy, a date that cannot be shown) all derive from
// std::runtime_error and are expected answers to damaged input; any other
// exception is a finding.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace voq::fuzz {

using TFinding = std::optional<std::string>;

// Player filesystem information. The input holds the 32768 bytes of the
// filesystem information as the flash keeps them (a shorter input is padded
// with erased bytes, 0xFF), then one byte that chooses the slot for `get`
// (its value modulo 60; slot 0 when it is missing). The information is put in
// the flash of an in-process virtual player, `list` runs on it, then `get` of
// the chosen slot into a file in directory. A finding: a protocol violation
// seen by the player, an exception that is no reported failure, "Completed"
// over a failure, or a `get` that completes with a file whose size is not the
// song's size. A copy stops after SongPageLimit page reads of the song (the
// player's cable comes out), so that a long song costs no more than a short
// one; the limit lets a copy run into its second block. Then `backup` of
// every song into a folder in directory, the cable coming out likewise: a
// finding also when a file's name is not UTF-8 or holds a control character,
// a temporary file stays, or a backup that ends normally counts other songs
// copied than it left files.
inline constexpr std::size_t SlotSelectorOffset = 32768;
inline constexpr std::uint32_t SongPageLimit = 72;
TFinding CheckPlayerImage(std::span<const std::uint8_t> input, const std::filesystem::path& directory);

// A player image read in place of the player (--image), damaged in any way.
// The input holds the first OfflineHeaderBytes bytes of the image's header
// (the rest of the header zeros), then, for pages 0, 1, 2, ... of chip 0
// on (OfflinePageLimit at most), one byte of the page map and the page's
// 528 bytes (erased bytes where the input ends); every other page is not in
// the image. Its length modulo 60 chooses the slot for `get`. The image
// is written to a file of its full size in directory and opened as --image
// opens it; then list, get of the chosen slot and backup run on it. A
// finding: an exception that is no reported failure, "Completed" over a
// failure, status 0 without "Completed", a copy that completes with a file
// that is not the song's size, a backup that ends without its summary.
inline constexpr std::size_t OfflineHeaderBytes = 64;
inline constexpr std::uint32_t OfflinePageLimit = 4096;
TFinding CheckOfflineImage(std::span<const std::uint8_t> input, const std::filesystem::path& directory);

// The command line. The input is split at line feeds and NUL bytes (which
// no argument can hold) into the arguments (without the program name); a "/"
// in an argument becomes "_", so that every file the commands create lies in
// directory: the command runs in a folder inside it, so that a backup into
// ".." stays there too. The dispatch runs over an in-process virtual player
// with three songs (slots 0, 7 and 59, the last one empty of bytes, all of
// one name, on a player of four blocks), and what it does is compared with
// the rules of the command line, the song number read by ReadSongNumber: the
// exact error lines and usage text, no port access for parameter errors, the
// file of a `get` holding the song's bytes, the files of a `backup` holding
// every song's, the file of a `dump` an image (or refused). Every argument
// is also read by TextToInteger and by ReadSongNumber, which must agree.
TFinding CheckCommandLine(std::span<const std::uint8_t> input, const std::filesystem::path& directory);

// A reading of the song number written from its grammar, apart from the
// program's conversion: blanks, an optional sign, then decimal digits or
// hexadecimal digits after "$", "x", "X", "0x" or "0X", to the end of the
// text; decimal within the signed 32-bit range, hexadecimal within 32 bits,
// whose top bit makes the number negative.
std::optional<std::int32_t> ReadSongNumber(std::string_view text);

// MP3 reading of `voqsim mkimage`. The input is a song file: the frame finder
// must return a frame header that lies inside the bytes and is one; the file,
// read through TagLib as mkimage reads it, must either be refused as no MP3
// file or give a song-table entry whose title and artist are the tags' texts
// cut at a UTF-8 character boundary; and cutting the input itself as a text
// to a number of bytes (fixed by its first byte) never splits a UTF-8
// character.
TFinding CheckSongFile(std::span<const std::uint8_t> input, const std::filesystem::path& directory);

// Where a text may be cut without splitting a UTF-8 character: true at 0, at
// the end and between characters; nothing when the text is not UTF-8.
std::optional<bool> IsCharacterBoundary(std::string_view text, std::size_t at);

}  // namespace voq::fuzz
