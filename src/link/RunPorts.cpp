/*
 * Opens the run's own port on demand and keeps its link for later calls, while another port is
 * opened for a single look. The names of the other ports are built once, in the order of Others,
 * so one index serves both lists.
 */
#include "link/RunPorts.h"

#include <stdexcept>
#include <utility>

#include "common/TraceLog.h"

namespace voq {

TRunPorts::TRunPorts(TPortPermission own, std::optional<std::vector<TPortPermission>> others, TLinkClock& clock,
                     TReadCheck check, TWaitNotice onWait)
    : Own(std::move(own)), Others(std::move(others)), Clock(clock), Check(check), OnWait(std::move(onWait)) {
  if (Others) {
    for (const TPortPermission& other : *Others) OtherNames.push_back({PortNameText(other.Port), PortOptionText(other.Port)});
  }
}

TVoqLink& TRunPorts::OwnLink() {
  if (!Link) {
    // The backend comes first because the link refers to it. If opening throws, Link stays empty
    // and the next call tries again.
    OwnPort = OpenPlayerPort(Own, OnWait);
    Link.emplace(*OwnPort, Clock, Check);
  }
  return *Link;
}

std::string TRunPorts::PortInUse() const { return PortWayText(Own); }

TPortFacts TRunPorts::PortFacts() const { return {Own.Port.Base, Own.Port.Device.string(), Own.Granted()}; }

void TRunPorts::LookAt(std::size_t index, const std::function<void(TVoqLink&)>& look) {
  if (!Others || index >= Others->size()) throw std::out_of_range("TRunPorts::LookAt: no such port");
  TPortPermission& other = (*Others)[index];
  if (LogEnabled()) LogMessage("Port: looking for the player on " + OtherNames[index].Name);
  LogPortPermission(other);
  // However the look ends, the port is released: its device closes with the
  // backend, and the lock file of the direct way here.
  struct TRelease {
    TLockAccess& Lock;
    ~TRelease() { Lock.Opened.reset(); }
  } release{other.DirectLock};
  // Declared after release, so the link goes first, then the backend, then the lock, even when
  // look throws. look must not keep the link.
  const std::unique_ptr<TPortBackend> port = OpenPlayerPort(other, {}, TLockWait::DoNotWait);
  TVoqLink link(*port, Clock, Check);
  look(link);
}

}  // namespace voq
