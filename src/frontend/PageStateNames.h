#pragma once
// How each state of an image's page (TPageState) is shown, in one table:
// its key in the JSON documents, its words in the lines, and its character
// and colour on the map (none for the states the map shows by what the table
// makes of the block: verified, and not on the player).

#include <array>
#include <string_view>

#include "image/ImageFormat.h"

namespace voq {

struct TPageStateName {
  TPageState State;
  std::string_view Key;     // "read_once"
  std::string_view Words;   // "read once"
  char MapCharacter;        // '\0' for none
  std::string_view Colour;  // an SGR sequence's parameters, with the character
};

// In the order the lines and documents give them.
inline constexpr std::array<TPageStateName, PageStateKinds> PageStateNames = {{
    {TPageState::Verified, "verified", "verified", '\0', ""},
    {TPageState::ReadOnce, "read_once", "read once", '\'', "30;43"},
    {TPageState::NotRead, "not_read", "not read", '-', "97;44"},
    {TPageState::Unsettled, "unsettled", "unsettled", '~', "97;45"},
    {TPageState::Failed, "failed", "failed", '!', "97;41"},
    {TPageState::NotOnPlayer, "not_on_player", "not on the player", '\0', ""},
}};

constexpr const TPageStateName& NameOf(TPageState state) {
  for (const TPageStateName& name : PageStateNames) {
    if (name.State == state) return name;
  }
  return PageStateNames.front();
}

}  // namespace voq
