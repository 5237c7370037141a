/*
 * Holds the one global handler and passes lines to it.
 */
#include "common/TraceLog.h"

namespace voq {

TLogHandler OnLogMessage;

void LogMessage(std::string_view text) {
  if (OnLogMessage) OnLogMessage(text);
}

}  // namespace voq
