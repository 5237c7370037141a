#pragma once
// The connection exchange with the player before a command: the status
// handshake and the identification of two chips.

#include <cstdint>
#include <string_view>

namespace voq {

class TVoqLink;

// The chip the handshake identifies between its two status exchanges. No
// other rule depends on its number; like every chip's first identification
// in a run, its answer becomes the one later reads of the chip are held
// against.
inline constexpr std::uint8_t HandshakeChip = 4;

// Logged when the player does not answer, and the line the user is shown.
inline constexpr std::string_view NoPlayerLine =
    "Unable to connect to player. Please make sure the VOQ is turned on and connected";

// The status handshake before a command: true when the player answered
// ready (PlayerReadyStatus), after which HandshakeChip is identified, the
// status read once more and FilesystemChip (the chip of the filesystem
// information, read next) identified; the answers are not looked at here.
bool ConnectToPlayer(TVoqLink& link);
// The same, returning what the first ReadPlayerStatus answered: the status
// byte, or StatusInvalidFlag with the last word's low byte when no valid
// status word came. Only PlayerReadyStatus goes on with the identifications.
std::uint16_t ShakeHands(TVoqLink& link);

}  // namespace voq
