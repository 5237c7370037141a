// voqcmdline: reads the songs of a VOQ player on a parallel port of the PC.

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/TraceLog.h"
#include "frontend/CommandLine.h"
#include "frontend/Console.h"
#include "frontend/JsonReport.h"
#include "frontend/ProgramOptions.h"
#include "frontend/TraceFile.h"
#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "link/LinkClock.h"
#include "link/RunPorts.h"
#include "player/ImagePageSource.h"
#include "port/PortAccess.h"
#include "port/Privileges.h"

namespace {

// The first line of a trace: the program, the system it runs on and its
// command line, arguments with a blank in them or empty between quotes.
void TraceRunStart(std::span<const std::string_view> args) {
  std::string line = "voqcmdline " VOQ_VERSION;
  utsname system{};
  if (::uname(&system) == 0) {
    line.append(" on ").append(system.sysname).append(" ").append(system.release).append(" ").append(system.machine);
  }
  line.append("; command line:");
  for (const std::string_view arg : args) {
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    line.append(quote ? " '" : " ").append(arg).append(quote ? "'" : "");
  }
  voq::LogMessage(line);
}

int Run(std::span<const std::string_view> args, voq::TLinkClock& clock, std::chrono::nanoseconds started,
        std::optional<voq::TTraceFile>& trace, std::optional<voq::TJsonReport>& report) {
  // The port is taken first, on every run that may carry out a command,
  // whatever the command is; only a command that needs the port looks at
  // the outcome. Of the command line, only the options before the command
  // and the command word are read while the rights of a setuid or setgid
  // install are held: they choose the port, and with those rights only one
  // the kernel knows; a command that looks for the player on every port
  // (info, when no port is named) asks for every port the kernel lists. The
  // rights are then given up for good, before anything else happens; a
  // failure to do so ends the run here. A run on an image (--image) does not
  // touch the port at all, and opens the image with the user's rights.
  const voq::TProgramOptions options = voq::ReadProgramOptions(args);
  std::optional<voq::TPortPermission> permission;
  std::optional<std::vector<voq::TPortPermission>> others;
  std::exception_ptr refused;
  if (options.NeedsPort()) {
    try {
      permission = voq::RequestPortPermission(options.Port, voq::HasRaisedPrivileges());
      if (!options.Port && voq::LooksAtEveryPort(options.Command)) {
        others = voq::RequestOtherPortPermissions(*permission);
      }
    } catch (const std::exception&) {
      refused = std::current_exception();
    }
  }
  voq::DropPrivileges();

  voq::TFileConsole console(stdout);
  voq::TFileConsole errors(stderr, "standard error");
  if (options.Help) {
    voq::WriteUsage(console);
    return voq::StatusSuccess;
  }
  if (options.Version) {
    console.WriteLine("voqcmdline " VOQ_VERSION);
    return voq::StatusSuccess;
  }
  if (options.Json) report.emplace(VOQ_VERSION);
  if (!options.Error.empty()) {
    if (!report) return voq::WriteParameterError(console, options.Error);
    report->Fail(options.Error);
    report->Write(console, voq::StatusUsageError);
    return voq::StatusUsageError;
  }
  // The trace file is created with the user's own rights, before the command
  // runs; one that cannot be created ends the run before the port is touched.
  if (options.TraceFile && !options.Command.empty()) {
    trace.emplace(*options.TraceFile, clock, started);
    TraceRunStart(args);
  }
  if (refused) std::rethrow_exception(refused);

  std::optional<voq::TRunPorts> ports;
  if (permission) {
    voq::LogPortPermission(*permission);
    ports.emplace(std::move(*permission), std::move(others), clock,
                  options.Verify ? voq::TReadCheck::Verified : voq::TReadCheck::Once,
                  // A second run on the port waits for it before it has
                  // touched the port or created any file.
                  [&](const std::string& line) { errors.WriteLine(line); });
  }
  const voq::TLinkOpener openLink = [&]() -> voq::TVoqLink& {
    // The commands that need the player itself are usage errors with
    // --image, the only run without the port.
    if (!ports) throw std::logic_error("a command on an image asked for the player's link");
    return ports->OwnLink();
  };
  std::optional<voq::TFlashImage> image;
  std::optional<voq::TImagePageSource> imagePages;
  voq::TImageOpener openImage;
  if (options.Image) {
    openImage = [&]() -> voq::TImagePageSource& {
      if (!imagePages) {
        image.emplace(voq::TFlashImage::Open(*options.Image, voq::TFlashImage::TAccess::Read));
        imagePages.emplace(*image);
      }
      return *imagePages;
    };
  }
  return voq::RunCommandLine(options.Command, console, errors, openLink, ports ? &*ports : nullptr, openImage,
                             {.SinglePass = options.SinglePass, .Force = options.Force}, options.Salvage,
                             report ? &*report : nullptr, options.Mapfile);
}

}  // namespace

int main(int argc, char** argv) {
  voq::TSystemClock clock;
  const auto started = clock.Monotonic();
  std::optional<voq::TTraceFile> trace;
  // With --json, a failure before the command ran still gives the document.
  std::optional<voq::TJsonReport> report;
  int status = voq::StatusFailure;
  try {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    status = Run(args, clock, started, trace, report);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "voqcmdline: error: %s\n", failure.what());
    if (voq::LogEnabled()) voq::LogMessage(std::string("Failure: ") + failure.what());
    if (report && !report->Written()) {
      try {
        voq::TFileConsole console(stdout);
        report->Fail(failure.what());
        report->Write(console, voq::StatusFailure);
      } catch (const std::exception&) {
        // Standard output is gone; the line above told the failure.
      }
    }
  } catch (...) {
    std::fprintf(stderr, "voqcmdline: error: unexpected failure\n");
    voq::LogMessage("Failure: unexpected");
  }
  if (trace) {
    voq::LogMessage("Exit status " + std::to_string(status));
    // A trace is asked for to be sent on: one that is missing lines fails
    // the run, even when the command itself went well.
    if (trace->WriteError() != 0) {
      std::fprintf(stderr, "voqcmdline: error: %s\n", trace->IncompleteText().c_str());
      if (status == voq::StatusSuccess) status = voq::StatusFailure;
    }
  }
  return status;
}
