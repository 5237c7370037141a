#pragma once
// Checks a document of --json against the JSON Schema the program ships,
// with Debian's python3-jsonschema (support/check_json.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace voq::test {

inline void ExpectValidBySchema(const std::string& document) {
  const TTempDir dir;
  const std::filesystem::path file = dir / "document.json";
  std::ofstream(file) << document;
  const TProgramRun check = RunProgram({VOQ_PYTHON3, VOQ_JSON_CHECK, VOQ_JSON_SCHEMA, file.string()});
  EXPECT_EQ(check.Status, 0) << check.Out << check.Err;
}

}  // namespace voq::test
