#pragma once
// The shared trace log. Every layer passes its trace lines to LogMessage; they
// go to the handler installed in OnLogMessage, or nowhere when none is
// installed. voqcmdline installs one only when --trace asks for the lines.

#include <functional>
#include <string_view>

namespace voq {

using TLogHandler = std::function<void(std::string_view text)>;

// The global handler; empty by default.
extern TLogHandler OnLogMessage;

// True when a handler is installed: callers on hot paths test this before
// they spend time composing a trace line.
inline bool LogEnabled() noexcept { return static_cast<bool>(OnLogMessage); }

void LogMessage(std::string_view text);

}  // namespace voq
