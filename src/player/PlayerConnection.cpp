/*
 * Runs a fixed exchange over the link, which a first status other than ready ends before a chip is
 * asked; ConnectToPlayer reduces the result to yes or no.
 */
#include "player/PlayerConnection.h"

#include "common/TraceLog.h"
#include "link/DeviceLink.h"
#include "player/FilesystemLayout.h"

namespace voq {

std::uint16_t ShakeHands(TVoqLink& link) {
  LogMessage("Connecting to player ...");
  const std::uint16_t status = link.ReadPlayerStatus();
  if (status != PlayerReadyStatus) {
    LogMessage(NoPlayerLine);
    return status;
  }
  link.ReadFlashId(HandshakeChip);
  link.ReadPlayerStatus();
  link.ReadFlashId(FilesystemChip);
  return status;
}

bool ConnectToPlayer(TVoqLink& link) { return ShakeHands(link) == PlayerReadyStatus; }

}  // namespace voq
