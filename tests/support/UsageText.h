/*
 * Supplies the exact text that tests compare with what the command line prints, both for the help
 * and for a refused parameter. Usage is the single source: ParameterError puts a message in front
 * of it, so both expectations change together. The comparison text includes spacing and line ends,
 * so a change to the program's wording or layout has to be repeated here by hand.
 */
#pragma once
// The command line's usage text and parameter error output, as the user must
// see them: written out here, apart from the program's own copy.

#include <string>
#include <string_view>

namespace voq::test {

// The adjacent literals join into one string, so there must be no comma between them, and each
// carries its own line end, the last one included. ParameterError relies on that and adds nothing
// after the text. It supplies the two line ends in front itself, so a message is passed without
// one: "bad" gives "bad", an empty line, then "voqcmdline <command>" and the rest. Being inline,
// the string is one object shared by the source files that include this header.
inline const std::string Usage =
    "voqcmdline <command> [parameter] [parameter] ...\n"
    "Commands:\n"
    "  list           = list songs on the player.\n"
    "  get <n> <file> = download a song from the player. n = song number. The mp3 is\n"
    "                   stored in the specified file.\n"
    "  backup <dir>   = copy every song into the folder dir, named as on the player.\n"
    "                   Songs already copied there are skipped.\n"
    "  dump <image>   = read every page of the player into the image file, each twice\n"
    "                   to verify it, the songs first, to work on it with --image.\n"
    "                   Run again, it goes on where it stopped.\n"
    "  recover <dir>  = write the deleted songs still in an image (--image) into the\n"
    "                   folder dir.\n"
    "  rescue <dir>   = rescue a failing player into the folder dir: the dump into\n"
    "                   dir/player.img, the songs first, each song copied into dir\n"
    "                   once verified, the deleted songs into dir/deleted, the map.\n"
    "                   Run again, it goes on where it stopped.\n"
    "  info           = show the port, the player, its chips and its song table;\n"
    "                   without --port, look for the player on every port.\n"
    "  map            = show the flash's blocks as a grid: the table, each song, free\n"
    "                   and absent blocks; with --image also the pages not verified.\n"
    "                   map --mapfile <file> writes the image's page map as a GNU\n"
    "                   ddrescue mapfile.\n"
    "  put <file>     = store a song on the player. NOT IMPLEMENTED YET.\n"
    "Options:\n"
    "  -p, --port <p> = use port p, before the command: /dev/parportN or 0x378.\n"
    "  --verify       = read every page until its reads agree (twice or more).\n"
    "  --single-pass  = dump reads each page once and does not verify it.\n"
    "  --force        = dump or rescue into an image that looks like another\n"
    "                   player's: each page it holds is read again and replaced where\n"
    "                   it differs.\n"
    "  --trace <file> = write every exchange with the player to file, for a report.\n"
    "  --image <file> = read the pages from an image made by dump, not the player.\n"
    "  --salvage      = get and backup copy songs even when pages do not come.\n"
    "  --json         = write the outcome as one JSON document on standard output.\n"
    "  -h, --help     = show this text.\n"
    "  --version      = show the program's name and version.\n";

// The message line, a blank line, then the usage text.
inline std::string ParameterError(std::string_view message) { return std::string(message) + "\n\n" + Usage; }

}  // namespace voq::test
