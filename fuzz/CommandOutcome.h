#pragma once
// How the checks judge what list and get did on damaged input, whatever the
// pages come from: a reported failure is an answer; anything else is a
// finding.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "CheckSupport.h"
#include "FuzzChecks.h"
#include "frontend/CommandLine.h"
#include "frontend/GetCommand.h"
#include "frontend/ListCommand.h"
#include "player/PageSource.h"
#include "support/StringConsole.h"

namespace voq::fuzz {

// list on pages: a finding when it fails without a report or throws what is
// no reported failure.
inline TFinding ListFinding(TPageSource& pages, TConsole& errors) {
  test::TStringConsole listing;
  try {
    if (RunListCommand(listing, errors, pages) != StatusSuccess) return "list: failed without a report";
  } catch (const std::runtime_error&) {
    // Damaged information, reported.
  } catch (...) {
    return "list: " + DescribeCurrentException();
  }
  return std::nullopt;
}

// What a get of slot into file did.
struct TCopyRun {
  std::string Name;  // "get <slot>"
  std::string Output;
  bool Failed = false;  // it threw a reported failure
  int Status = StatusFailure;
  TFinding Finding;  // it threw what is no reported failure
};

inline TCopyRun RunCopy(TPageSource& pages, TConsole& errors, std::int32_t slot, const std::filesystem::path& file) {
  TCopyRun run;
  run.Name = "get " + std::to_string(slot);
  test::TStringConsole copying;
  try {
    run.Status = RunGetCommand(copying, errors, pages, slot, file.string());
  } catch (const std::runtime_error&) {
    run.Failed = true;
  } catch (...) {
    run.Finding = run.Name + ": " + DescribeCurrentException();
  }
  run.Output = copying.Text;
  return run;
}

// A finding when "Completed" stands over a failed copy, a copy ends with
// status 0 without it, or one completes with a file that is not the song's
// size (songSize, as its entry holds it).
inline TFinding CopyFinding(const TCopyRun& run, const std::filesystem::path& file, std::uint32_t songSize) {
  constexpr std::string_view CompletedLine = "Completed\n";
  if (run.Finding) return run.Finding;
  const bool completed = run.Output.ends_with(CompletedLine);
  if ((run.Failed || run.Status != StatusSuccess) && run.Output.find(CompletedLine) != std::string::npos)
    return run.Name + ": \"Completed\" over a failed copy";
  if (!run.Failed && run.Status == StatusSuccess && !completed) return run.Name + ": status 0 without \"Completed\"";
  if (completed) {
    std::error_code error;
    const std::uintmax_t written = std::filesystem::file_size(file, error);
    if (error) return run.Name + ": completed without a file";
    if (written != songSize)
      return run.Name + ": completed with a file of " + std::to_string(written) + " bytes for a song of " +
             std::to_string(songSize) + " bytes";
  }
  return std::nullopt;
}

}  // namespace voq::fuzz
