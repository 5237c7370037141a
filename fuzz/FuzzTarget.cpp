// The entry libFuzzer calls with each input. One source for every fuzz
// target: VOQ_FUZZ_CHECK names the check of FuzzChecks.h that the target
// runs. A finding is printed and ends the run with abort(), which libFuzzer
// records as a crash along with the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzChecks.h"
#include "support/TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The files the commands write go here; removed when the run ends normally.
  static const voq::test::TTempDir directory;
  const voq::fuzz::TFinding finding = voq::fuzz::VOQ_FUZZ_CHECK({data, size}, directory.Get());
  if (finding) {
    std::fprintf(stderr, "\nFinding: %s\n", finding->c_str());
    std::abort();
  }
  return 0;
}
