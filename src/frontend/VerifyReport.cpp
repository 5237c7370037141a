/*
 * Turns the tally a link kept of its verified reads into one line on the error console, and stays
 * silent when nothing had to be repeated.
 */
#include "frontend/VerifyReport.h"

#include <cstdint>
#include <string>

#include "link/DeviceLink.h"

namespace voq {

namespace {

std::string Counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void ReportVerification(TConsole& errors, const TVoqLink& link) {
  if (link.ReadCheck() != TReadCheck::Verified) return;
  const TVerifyTally& tally = link.Tally();
  if (tally.PagesReadAgain == 0 && tally.AnswersAskedAgain == 0) return;
  // With 3 of 100 pages and 7 extra reads the line begins "Verify: 3 of 100 pages needed more than
  // two reads to agree (7 extra reads)".
  std::string line = "Verify: " + std::to_string(tally.PagesReadAgain) + " of " +
                     Counted(tally.Pages, "page", "pages") + " needed more than two reads to agree (" +
                     Counted(tally.ExtraReads, "extra read", "extra reads") + ")";
  if (tally.AnswersAskedAgain > 0) {
    line += "; " + Counted(tally.AnswersAskedAgain, "answer", "answers") + " of the player asked again";
  }
  errors.WriteLine(line);
}

}  // namespace voq
