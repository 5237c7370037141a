#pragma once
// A dump of the player as the commands that make one run it (dump, rescue):
// the stop signals caught while it runs, the image opened or made and said,
// the progress drawn stage by stage, and the lines and the JSON of how it
// ended. Each command adds its own summary.

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/Console.h"
#include "frontend/DumpProgress.h"
#include "frontend/JsonReport.h"
#include "rescue/FlashDump.h"

namespace voq {

class TVoqLink;

// While it lives, SIGINT, SIGTERM and SIGHUP ask the dump to stop after the
// page under way instead of ending the program; signals that were ignored
// stay ignored. One at a time in a process.
class TStopOnSignal {
 public:
  TStopOnSignal() noexcept;
  ~TStopOnSignal();
  TStopOnSignal(const TStopOnSignal&) = delete;
  TStopOnSignal& operator=(const TStopOnSignal&) = delete;

  bool Asked() const noexcept;

 private:
  std::array<struct sigaction, 3> Saved{};
};

// The key of how a dump ended in the JSON document: "complete",
// "player_lost", ...
std::string_view DumpEndKey(TDumpEnd end);

class TDumpSession {
 public:
  // A dump of the player on link (which has answered the connection
  // exchange) into the image at imagePath, opened or made as
  // TFlashDump::Open does (its failures propagate), with its first line on
  // console. From here until Run returns, a stop signal stops the dump
  // between pages.
  TDumpSession(TConsole& console, TVoqLink& link, std::string_view imagePath, const TDumpOptions& options);
  TDumpSession(const TDumpSession&) = delete;
  TDumpSession& operator=(const TDumpSession&) = delete;

  // Runs the dump to its end or its stop (the player lost, a stop signal),
  // its progress on console; the line of pages the image lost is said
  // before they are read again. songVerified, when given, is called as
  // TDumpObserver::SongVerified, the progress's line ended before and drawn
  // again after, so that what it writes stands on lines of its own. A
  // std::system_error (the image cannot be written, or thrown by
  // songVerified) propagates, the progress ended.
  TDumpOutcome Run(const std::function<void(std::int32_t slot)>& songVerified = {});

  const TFlashDump& Dump() const noexcept { return FlashDump; }
  const TFlashImage& Image() const { return FlashDump.Image(); }
  const TDumpTally& Tally() const noexcept { return FlashDump.Tally(); }
  bool Resumed() const noexcept { return WasResumed; }
  std::chrono::nanoseconds Elapsed() { return Progress.Elapsed(); }

  // How far the image has come, as the line of a dump that stops says it:
  // "3 of 9 pages are verified, 1 read once, in 'player.img'", or before
  // block 0 is read "'player.img' holds 64 pages verified".
  std::string HeldText() const;
  // The lines of a dump that ran to its end, before its summary: chips that
  // came or went since the image was begun, a block table not read, the
  // pages that did not come (on errors), pages read once only. command
  // names what to run again.
  void SayEnd(const TDumpOutcome& outcome, TConsole& errors, std::string_view command) const;
  // The summary's figures: "Pages verified: 9 of 9, read once: 0, failed:
  // 0; bytes read: 9504 in 0:01".
  std::string PagesLine(const TDumpOutcome& outcome);
  // What the dump did, as its lines say it; end is null when a failure of
  // the disk stopped it.
  void FillJson(TJson& json, const TDumpOutcome& outcome, const TJson& end);

 private:
  TConsole& Console;
  TDumpOptions Options;
  // From before the image is opened (a new image is made whole before the
  // first stop) to the end of the run: after it, a stop signal ends the
  // program as it does elsewhere.
  std::optional<TStopOnSignal> Stop{std::in_place};
  TFlashDump FlashDump;
  bool WasResumed = false;
  TDumpProgress Progress;
};

}  // namespace voq
