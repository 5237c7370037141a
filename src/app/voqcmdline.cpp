// voqcmdline: reads the songs of a VOQ player on a parallel port of the PC.

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/Console.h"
#include "frontend/ProgramOptions.h"
#include "image/FlashImage.h"
#include "link/DeviceLink.h"
#include "link/LinkClock.h"
#include "player/ImagePageSource.h"
#include "port/PortAccess.h"
#include "port/Privileges.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // The port is taken first, on every run that may carry out a command,
    // whatever the command is; only a command that needs the port looks at
    // the outcome. Of the command line, only the options before the command
    // are read while the rights of a setuid or setgid install are held: they
    // choose the port, and with those rights only one the kernel knows. The
    // rights are then given up for good, before anything else happens; a
    // failure to do so ends the run here. A run on an image (--image) does
    // not touch the port at all, and opens the image with the user's rights.
    const voq::TProgramOptions options = voq::ReadProgramOptions(args);
    std::optional<voq::TPortPermission> permission;
    std::exception_ptr refused;
    if (options.NeedsPort()) {
      try {
        permission = voq::RequestPortPermission(options.Port, voq::HasRaisedPrivileges());
      } catch (const std::exception&) {
        refused = std::current_exception();
      }
    }
    voq::DropPrivileges();
    if (refused) std::rethrow_exception(refused);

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
    if (!options.Error.empty()) {
      return voq::WriteParameterError(console, options.Error);
    }

    voq::TSystemClock clock;
    std::unique_ptr<voq::TPortBackend> port;
    std::optional<voq::TVoqLink> link;
    const voq::TLinkOpener openLink = [&]() -> voq::TVoqLink& {
      if (!link) {
        // A command that needs the player itself, run on an image.
        if (!permission) throw std::runtime_error("this command reads the player itself: --image cannot be given with it");
        // A second run on the port waits here, before it has touched the
        // port or created any file, until the first has ended.
        port = voq::OpenPlayerPort(*permission, [&](const std::string& line) { errors.WriteLine(line); });
        link.emplace(*port, clock, options.Verify ? voq::TReadCheck::Verified : voq::TReadCheck::Once);
      }
      return *link;
    };
    std::optional<voq::TFlashImage> image;
    std::optional<voq::TImagePageSource> imagePages;
    voq::TImageOpener openImage;
    if (options.Image) {
      openImage = [&]() -> voq::TPageSource& {
        if (!imagePages) {
          image.emplace(voq::TFlashImage::Open(*options.Image, voq::TFlashImage::TAccess::Read));
          imagePages.emplace(*image);
        }
        return *imagePages;
      };
    }
    return voq::RunCommandLine(options.Command, console, errors, openLink, openImage);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "voqcmdline: error: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "voqcmdline: error: unexpected failure\n");
  }
  return 1;
}
