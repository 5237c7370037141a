#include "frontend/NoPlayerReport.h"

#include "frontend/CommandLine.h"
#include "player/PlayerConnection.h"

namespace voq {

int ReportNoPlayer(TConsole& errors) {
  errors.WriteLine(NoPlayerLine);
  return StatusFailure;
}

}  // namespace voq
