#include "frontend/PlayerConnection.h"

#include "common/TraceLog.h"
#include "frontend/CommandLine.h"

namespace voq {

bool ConnectToPlayer(TVoqLink& link) {
  LogMessage("Connecting to player ...");
  if (link.ReadPlayerStatus() != PlayerReadyStatus) {
    LogMessage(NoPlayerLine);
    return false;
  }
  link.ReadFlashId(4);
  link.ReadPlayerStatus();
  link.ReadFlashId(0);
  return true;
}

int ReportNoPlayer(TConsole& errors) {
  errors.WriteLine(NoPlayerLine);
  return StatusFailure;
}

}  // namespace voq
