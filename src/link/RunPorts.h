#pragma once
// The parallel ports of one run and the links on them. The run's own port is
// opened when a command first needs the player. A run that looks for the
// player on every port also holds the other ports the kernel lists, each
// asked for at start-up like its own (PortAccess.h); they are opened one at a
// time, without waiting for another run, looked at, and closed again.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/DeviceLink.h"
#include "link/LinkClock.h"
#include "port/PortAccess.h"

namespace voq {

// A port other than the run's own.
struct TOtherPort {
  std::string Name;    // "/dev/parport1 at 0xE010"
  std::string Option;  // what --port takes to name it: "/dev/parport1"
};

// What a command that surveys the ports asks of them beyond the link to the
// player.
// The run's own port as facts: its base address, its ppdev device (empty
// when the kernel lists none) and the way to it.
struct TPortFacts {
  std::uint16_t Base = 0;
  std::string Device;
  bool DirectAccess = false;  // else through the ppdev device
};

class TPortSurvey {
 public:
  virtual ~TPortSurvey() = default;
  // The facts PortInUse words.
  virtual TPortFacts PortFacts() const = 0;
  // The run's own port and the way to it, once the link on it is open:
  // "0x378 (/dev/parport0), by direct access".
  virtual std::string PortInUse() const = 0;
  // Whether the run looks at other ports at all (not when one was named).
  virtual bool LooksAtOtherPorts() const = 0;
  virtual const std::vector<TOtherPort>& OtherPorts() const = 0;
  // Opens the other port of that index (in OtherPorts), hands look a link on
  // it and closes the port again. Throws std::runtime_error with one line
  // when the port cannot be opened, another run's port included.
  virtual void LookAt(std::size_t index, const std::function<void(TVoqLink&)>& look) = 0;

 protected:
  TPortSurvey() = default;
  TPortSurvey(const TPortSurvey&) = default;
  TPortSurvey& operator=(const TPortSurvey&) = default;
};

class TRunPorts final : public TPortSurvey {
 public:
  // own: the run's port as asked for at start-up; others: the other ports,
  // when the run looks at them (RequestOtherPortPermissions), else nothing.
  // The clock must outlive the ports; the links check their reads as check
  // says; onWait hears that the run waits for its own port.
  TRunPorts(TPortPermission own, std::optional<std::vector<TPortPermission>> others, TLinkClock& clock,
            TReadCheck check, TWaitNotice onWait = {});
  TRunPorts(const TRunPorts&) = delete;
  TRunPorts& operator=(const TRunPorts&) = delete;

  // The link on the run's own port, opened on the first call (OpenPlayerPort:
  // it may wait for another run, and throws TPortError when the port cannot
  // be reached).
  TVoqLink& OwnLink();

  std::string PortInUse() const override;
  TPortFacts PortFacts() const override;
  bool LooksAtOtherPorts() const override { return Others.has_value(); }
  const std::vector<TOtherPort>& OtherPorts() const override { return OtherNames; }
  void LookAt(std::size_t index, const std::function<void(TVoqLink&)>& look) override;

 private:
  TPortPermission Own;
  std::optional<std::vector<TPortPermission>> Others;
  std::vector<TOtherPort> OtherNames;
  TLinkClock& Clock;
  TReadCheck Check;
  TWaitNotice OnWait;
  std::unique_ptr<TPortBackend> OwnPort;
  std::optional<TVoqLink> Link;
};

}  // namespace voq
