/*
 * Sends text to a C stream and turns a short write or a failed flush into an exception, so that
 * callers need not test a result.
 */
#include "frontend/Console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace voq {

void TConsole::WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  Write(line);
}

void TFileConsole::Write(std::string_view text) {
  // Cleared first, so that an error left by an earlier call is not reported here; EIO stands in
  // when the stream sets none.
  errno = 0;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), Stream);
  if (written != text.size() || std::fflush(Stream) != 0) {
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(Stream);
    throw std::system_error(error, std::generic_category(), "cannot write to " + std::string(StreamName));
  }
}

bool TFileConsole::IsTerminal() const { return ::isatty(::fileno(Stream)) == 1; }

bool TFileConsole::Colours() const {
  const char* noColour = std::getenv("NO_COLOR");
  return IsTerminal() && (noColour == nullptr || *noColour == '\0');
}

}  // namespace voq
