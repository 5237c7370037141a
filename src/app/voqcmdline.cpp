// voqcmdline: reads the songs of a VOQ player on the parallel port at 0x378.

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "frontend/Console.h"
#include "frontend/VOQCommandLineMain.h"
#include "link/LinkClock.h"
#include "link/VOQLowLevel.h"
#include "port/PortAccess.h"
#include "port/Privileges.h"

int main(int argc, char** argv) {
  try {
    // The port is taken first, on every run, whatever the command line says;
    // only a command that needs the port looks at the outcome. A setuid or
    // setgid install then gives up its extra rights for good, before anything
    // reads the command line or creates a file; a failure to do so ends the
    // run here.
    voq::TPortPermission permission = voq::RequestPortPermission();
    voq::DropPrivileges();

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    voq::TFileConsole console(stdout);
    voq::TFileConsole errors(stderr, "standard error");
    voq::TSystemClock clock;
    std::unique_ptr<voq::TPortBackend> port;
    std::optional<voq::TVoqLink> link;
    const voq::TLinkOpener openLink = [&]() -> voq::TVoqLink& {
      if (!link) {
        port = voq::OpenPlayerPort(permission);
        link.emplace(*port, clock);
      }
      return *link;
    };
    return voq::RunCommandLine(args, console, errors, openLink);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "voqcmdline: error: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "voqcmdline: error: unexpected failure\n");
  }
  return 1;
}
