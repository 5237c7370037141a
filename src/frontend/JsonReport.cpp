#include "frontend/JsonReport.h"

#include <cstdint>

namespace voq {

TJsonReport::TJsonReport(std::string_view programVersion) {
  Doc["format_version"] = {JsonFormatMajor, JsonFormatMinor};
  Doc["program"] = {{"name", "voqcmdline"}, {"version", programVersion}};
  Doc["command"] = nullptr;
  Doc["exit_status"] = nullptr;
}

void TJsonReport::SetCommand(std::string_view command) { Doc["command"] = command; }

void TJsonReport::Fail(std::string_view error) {
  if (!Failed()) Doc["error"] = ValidUtf8(error);
}

void TJsonReport::Write(TConsole& console, int status) {
  if (Done) return;
  Done = true;
  Doc["exit_status"] = status;
  console.WriteLine(Doc.dump(-1, ' ', false, TJson::error_handler_t::replace));
}

std::string ValidUtf8(std::string_view bytes) {
  // The library's own check, through a string that it writes with
  // replacements: a quoted JSON string, whose escapes are then read back.
  return TJson::parse(TJson(std::string(bytes)).dump(-1, ' ', false, TJson::error_handler_t::replace))
      .get<std::string>();
}

TJson ByteArray(std::string_view bytes) {
  TJson array = TJson::array();
  for (const char c : bytes) array.push_back(static_cast<std::uint8_t>(c));
  return array;
}

}  // namespace voq
