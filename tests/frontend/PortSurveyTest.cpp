// info over a machine with several parallel ports: a fake kernel list of
// ports, their ppdev devices, virtual players behind them. Without --port,
// info looks at every other port when no player answers on its own (or its
// own cannot be reached), and says where a player answers; with --port, and
// for every other command, no other port is touched.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/CommandLine.h"
#include "frontend/NoPlayerReport.h"
#include "link/RunPorts.h"
#include "player/PlayerConnection.h"
#include "port/PortAccess.h"
#include "port/PortChoice.h"
#include "port/PortError.h"
#include "sim/FlashChips.h"
#include "sim/PlayerImage.h"
#include "sim/VirtualPlayer.h"
#include "support/FakeClock.h"
#include "support/FakeSystemTree.h"
#include "support/PlayerPpdev.h"
#include "support/StringConsole.h"

namespace voq {
namespace {

namespace fs = std::filesystem;

// A machine whose user may not use the port instructions (direct access is
// refused on every port) but may use the ppdev devices, as a member of the
// group lp; a player behind each port, switched off unless a test switches it
// on.
class PortSurveyTest : public test::FakeSystemTree {
 protected:
  // A port the kernel lists, with its device and a player behind it.
  sim::TVirtualPlayer& AddPlayerPort(const std::string& name, unsigned base, bool on = false) {
    AddPort(name, (std::to_string(base) + "\t0\n").c_str());
    auto& flash = Flashes.emplace_back(std::make_unique<sim::TFlashChips>());
    sim::StoreFilesystemInfo(*flash, sim::EmptyFilesystem(sim::MaxChips));
    auto& player = Players.emplace_back(std::make_unique<sim::TVirtualPlayer>(*flash));
    player->SetPoweredOn(on);
    Opener.Ports[Device(name)] = player.get();
    return *player;
  }

  fs::path Device(const std::string& name) const { return Place.DevRoot / name; }
  std::string Placed(std::string text) const {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@')) {
      text.replace(at, 1, Place.DevRoot.string());
    }
    return text;
  }

  // The command line run as the program runs it on this machine: the port
  // chosen (port, when given, names it), asked for at start-up with the
  // other ports when the command looks at every port, then the command.
  int Run(std::vector<std::string_view> args, const char* port = nullptr) {
    std::optional<TPortName> asked;
    if (port) asked = ParsePortName(Placed(port));
    TPortPermission own =
        RequestPortPermission(ChoosePort(asked, ListKernelPorts(Place), false), {EPERM, false}, Opener);
    std::optional<std::vector<TPortPermission>> others;
    if (!asked && LooksAtEveryPort(args)) {
      others = RequestOtherPortPermissions(own, [](std::uint16_t) { return TDirectAccess{EPERM, false}; }, Opener);
    }
    TRunPorts ports(std::move(own), std::move(others), Clock, TReadCheck::Once);
    return RunCommandLine(args, Console, Errors, [&]() -> TVoqLink& { return ports.OwnLink(); }, &ports);
  }

  // The events of one device, in order.
  std::vector<std::string> EventsOf(const std::string& name) const {
    const std::string device = Device(name).string();
    std::vector<std::string> events;
    for (const std::string& event : Opener.Events) {
      if (event.ends_with(" " + device)) events.push_back(event.substr(0, event.size() - device.size() - 1));
    }
    return events;
  }

  void ExpectNoViolations() const {
    for (const auto& player : Players) EXPECT_EQ(player->ViolationCount(), 0u);
  }

  std::vector<std::unique_ptr<sim::TFlashChips>> Flashes;
  std::vector<std::unique_ptr<sim::TVirtualPlayer>> Players;
  test::TPlayerPpdevOpener Opener;
  test::TFakeClock Clock;
  test::TStringConsole Console;
  test::TStringConsole Errors;
};

const std::vector<std::string> LookedAt = {"open", "lock", "claim", "release", "close"};
const std::vector<std::string> OpenedOnly = {"open", "close"};

TEST_F(PortSurveyTest, TwoPortsThePlayerOnTheSecondIsFoundByInfoOnly) {
  AddPlayerPort("parport0", 0x378);
  AddPlayerPort("parport1", 0xE010, true);

  EXPECT_EQ(Run({"info"}), StatusFailure);
  EXPECT_EQ(Console.Text, Placed("Port: 0x378 (@/parport0), through its ppdev device\n"
                                 "Player: no answer (no valid status word in 11 attempts)\n"
                                 "Other ports:\n"
                                 "  @/parport1 at 0xE010: a player answers: use voqcmdline --port @/parport1\n"));
  EXPECT_EQ(Errors.Text, std::string(NoPlayerLine) + "\n");
  EXPECT_EQ(EventsOf("parport0"), LookedAt);
  // The second port is claimed only to be looked at, and given back at once.
  EXPECT_EQ(EventsOf("parport1"), LookedAt);
  ExpectNoViolations();
}

TEST_F(PortSurveyTest, WithThePortNamedInfoShowsThatPlayerAndTouchesNoOtherPort) {
  AddPlayerPort("parport0", 0x378);
  AddPlayerPort("parport1", 0xE010, true);
  EXPECT_EQ(Run({"info"}, "@/parport1"), StatusSuccess);
  EXPECT_TRUE(Console.Text.starts_with(Placed("Port: 0xE010 (@/parport1), through its ppdev device\n"
                                              "Player: answers, status byte 0x55\n")))
      << Console.Text;
  EXPECT_NE(Console.Text.find("Songs: 0\n"), std::string::npos) << Console.Text;
  EXPECT_EQ(Console.Text.find("Other ports"), std::string::npos);
  EXPECT_TRUE(EventsOf("parport0").empty());
  ExpectNoViolations();
}

// Every other command tries its own port alone, and points to info.
TEST_F(PortSurveyTest, OtherCommandsTryTheirOwnPortAlone) {
  AddPlayerPort("parport0", 0x378);
  AddPlayerPort("parport1", 0xE010, true);
  EXPECT_EQ(Run({"list"}), StatusFailure);
  EXPECT_EQ(Console.Text, "");
  EXPECT_EQ(Errors.Text, std::string(NoPlayerLine) + std::string(LookEverywhereHint) + "\n");
  EXPECT_TRUE(EventsOf("parport1").empty());
}

// A player on the run's own port: the other ports, opened at start-up, are
// neither locked nor claimed.
TEST_F(PortSurveyTest, APlayerOnItsOwnPortLeavesTheOthersAlone) {
  AddPlayerPort("parport0", 0x378, true);
  AddPlayerPort("parport1", 0xE010, true);
  EXPECT_EQ(Run({"info"}), StatusSuccess);
  EXPECT_EQ(Console.Text.find("Other ports"), std::string::npos);
  EXPECT_EQ(EventsOf("parport1"), OpenedOnly);
  ExpectNoViolations();
}

// What each other port gave, in the kernel's order: each reason is the line
// the port itself would give.
TEST_F(PortSurveyTest, EachOtherPortSaysWhatAnswersThereOrWhyItCannotBeLookedAt) {
  AddPlayerPort("parport0", 0x378);
  AddPlayerPort("parport1", 0xD010);
  Opener.HeldByAnotherRun.insert(Device("parport1"));
  AddPlayerPort("parport2", 0xE010);
  Opener.OpenErrors[Device("parport2")] = EACCES;
  AddPlayerPort("parport3", 0xC010);
  Opener.ClaimErrors[Device("parport3")] = ENXIO;
  AddPlayerPort("parport4", 0xB010);
  AddPlayerPort("parport5", 0xA010, true).SetStatusByte(0x12);
  AddPlayerPort("parport6", 0x278, true);

  EXPECT_EQ(Run({"INFO"}), StatusFailure);
  const std::string known =
      "the kernel knows these parallel ports: @/parport0 at 0x378, @/parport1 at 0xD010, @/parport2 at 0xE010,"
      " @/parport3 at 0xC010, @/parport4 at 0xB010, @/parport5 at 0xA010, @/parport6 at 0x278";
  EXPECT_EQ(Console.Text,
            Placed("Port: 0x378 (@/parport0), through its ppdev device\n"
                   "Player: no answer (no valid status word in 11 attempts)\n"
                   "Other ports:\n"
                   "  @/parport1 at 0xD010: cannot lock the port at 0xD010 (@/parport1): another run is using it\n"
                   "  @/parport2 at 0xE010: cannot reach the parallel port at 0xE010: direct port access needs root;"
                   " @/parport2 needs read and write access, for example through the lp group; " + known + "\n"
                   "  @/parport3 at 0xC010: cannot claim @/parport3: another driver such as lp holds the port"
                   " (free it, for example with 'modprobe -r lp')\n"
                   "  @/parport4 at 0xB010: no player answers\n"
                   "  @/parport5 at 0xA010: something answers with the status byte 0x12, not a ready player\n"
                   "  @/parport6 at 0x278: a player answers: use voqcmdline --port @/parport6\n"));
  EXPECT_EQ(Errors.Text, std::string(NoPlayerLine) + "\n");
  // A port held by another run is not touched beyond its lock.
  EXPECT_EQ(EventsOf("parport1"), (std::vector<std::string>{"open", "lock", "close"}));
  EXPECT_EQ(EventsOf("parport3"), (std::vector<std::string>{"open", "lock", "claim", "close"}));
  ExpectNoViolations();
}

// Two ports on expansion cards and none at 0x378: the default port cannot
// be reached at all, so info looks at the others before it ends with the
// port's own error.
TEST_F(PortSurveyTest, AnOwnPortThatCannotBeReachedStillHasTheOthersLookedAt) {
  AddPlayerPort("parport0", 0xD010);
  AddPlayerPort("parport1", 0xE010, true);
  try {
    Run({"info"});
    FAIL() << "the port at 0x378 was reached";
  } catch (const TPortError& error) {
    EXPECT_EQ(std::string(error.what()),
              Placed("cannot reach the parallel port at 0x378: direct port access needs root; no ppdev device has"
                     " that base address; the kernel knows these parallel ports: @/parport0 at 0xD010, @/parport1"
                     " at 0xE010"));
  }
  EXPECT_EQ(Console.Text, Placed("Port: cannot be reached (the error follows at the end)\n"
                                 "Other ports:\n"
                                 "  @/parport0 at 0xD010: no player answers\n"
                                 "  @/parport1 at 0xE010: a player answers: use voqcmdline --port @/parport1\n"));
  ExpectNoViolations();
}

TEST_F(PortSurveyTest, ALonePortWithoutAPlayerSaysThereIsNoOther) {
  AddPlayerPort("parport0", 0x378);
  EXPECT_EQ(Run({"info"}), StatusFailure);
  EXPECT_EQ(Console.Text, Placed("Port: 0x378 (@/parport0), through its ppdev device\n"
                                 "Player: no answer (no valid status word in 11 attempts)\n"
                                 "Other ports: the kernel lists no other parallel port\n"));
}

TEST(LooksAtEveryPort, InfoAloneWhateverItsCase) {
  const std::pair<std::vector<std::string_view>, bool> cases[] = {
      {{"info"}, true}, {{"INFO"}, true}, {{"info", "x"}, true}, {{}, false},
      {{"list"}, false}, {{"get", "1", "f"}, false}, {{"infos"}, false}, {{"put", "info"}, false},
  };
  for (const auto& [args, looks] : cases) EXPECT_EQ(LooksAtEveryPort(args), looks) << (args.empty() ? "" : args[0]);
}

}  // namespace
}  // namespace voq
