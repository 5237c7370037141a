#include "player/PlayerConnection.h"

#include "common/TraceLog.h"
#include "link/DeviceLink.h"
#include "player/FilesystemLayout.h"

namespace voq {

bool ConnectToPlayer(TVoqLink& link) {
  LogMessage("Connecting to player ...");
  if (link.ReadPlayerStatus() != PlayerReadyStatus) {
    LogMessage(NoPlayerLine);
    return false;
  }
  link.ReadFlashId(HandshakeChip);
  link.ReadPlayerStatus();
  link.ReadFlashId(FilesystemChip);
  return true;
}

}  // namespace voq
