#pragma once
// The JSON document of --json: one document a run, on standard output, made
// from the same results as the console lines. It begins with the format's
// version, the program, the command and the exit status; each command adds
// its own keys, and a run that fails adds "error".
//
// The names and meanings of the keys are a promise to the scripts that read
// them: a key may be added in a minor version; a key renamed, removed or
// given another meaning makes a new major version.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "frontend/Console.h"

namespace voq {

// Keys keep the order they were added in, so that the document reads as the
// console lines do.
using TJson = nlohmann::ordered_json;

inline constexpr int JsonFormatMajor = 1;
inline constexpr int JsonFormatMinor = 0;

class TJsonReport {
 public:
  explicit TJsonReport(std::string_view programVersion);

  // The command word of the run (as typed, in lower case); null when none.
  void SetCommand(std::string_view command);
  // Where the command puts its keys.
  TJson& Document() noexcept { return Doc; }
  // The failure the run ends with; the first one given is kept.
  void Fail(std::string_view error);
  bool Failed() const noexcept { return Doc.contains("error"); }
  // Writes the document with the run's exit status to console, the first
  // time only; invalid UTF-8 in a text becomes U+FFFD.
  void Write(TConsole& console, int status);
  bool Written() const noexcept { return Done; }

 private:
  TJson Doc;
  bool Done = false;
};

// A text of the player (a name, a title) as UTF-8: bytes that are no UTF-8
// become U+FFFD.
std::string ValidUtf8(std::string_view bytes);
// The bytes of a text as the player stores them, as a JSON array of numbers.
TJson ByteArray(std::string_view bytes);

}  // namespace voq
