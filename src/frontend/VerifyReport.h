#pragma once
// What a verified run found, said once at its end.

#include "frontend/Console.h"

namespace voq {

class TVoqLink;

// When the link's reads were verified and a page needed more than its two
// reads, or an answer of the player was asked again, writes one line on
// errors saying how many and how many reads more; otherwise nothing.
void ReportVerification(TConsole& errors, const TVoqLink& link);

}  // namespace voq
