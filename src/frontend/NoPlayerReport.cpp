/*
 * Turns a failed connection into one error line and a status callers return directly.
 */
#include "frontend/NoPlayerReport.h"

#include <string>

#include "frontend/CommandLine.h"
#include "player/PlayerConnection.h"

namespace voq {

int ReportNoPlayer(TConsole& errors) {
  // Copied to strings because string views lack a + operator.
  errors.WriteLine(std::string(NoPlayerLine) + std::string(LookEverywhereHint));
  return StatusFailure;
}

}  // namespace voq
