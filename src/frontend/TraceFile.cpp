/*
 * Sends log messages to a file, each with its time, for as long as the object lives. The
 * constructor hooks Write into the global OnLogMessage and the destructor unhooks it. The first
 * failed write is kept in Error, which silences later writes and feeds IncompleteText.
 */
#include "frontend/TraceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/TraceLog.h"

namespace voq {

namespace {

std::string ErrorText(int error) { return std::generic_category().message(error); }

}  // namespace

TTraceFile::TTraceFile(const std::string& file, TLinkClock& clock, std::chrono::nanoseconds started)
    : Name(file), Clock(clock), Started(started) {
  Fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (Fd < 0) throw TTraceFileError("cannot create the trace file '" + file + "': " + ErrorText(errno));
  // The handler holds this, so the object must stay where it is. It is set only after open
  // succeeded.
  OnLogMessage = [this](std::string_view text) { Write(text); };
}

TTraceFile::~TTraceFile() {
  // Unhooked before the close, so that no message is written to a closed descriptor.
  OnLogMessage = nullptr;
  ::close(Fd);
}

std::string TTraceFile::IncompleteText() const {
  if (Error == 0) return {};
  return "the trace file '" + Name + "' is incomplete: " + ErrorText(Error);
}

void TTraceFile::Write(std::string_view text) {
  if (Error != 0) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock.Monotonic() - Started).count();
  char time[32];
  const int length = std::snprintf(time, sizeof time, "%5lld.%06lld ", static_cast<long long>(elapsed / 1000000),
                                   static_cast<long long>(elapsed % 1000000));
  std::string line(time, static_cast<std::size_t>(length));
  line.append(text);
  line.push_back('\n');
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t written = ::write(Fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 bytes sets no errno; EIO keeps Error from staying 0.
      Error = written < 0 ? errno : EIO;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace voq
