#pragma once
// A ppdev device that records every ioctl instead of reaching a port, and an
// opener that hands such devices out (or refuses with an errno).

#include <sys/ioctl.h>
#include <linux/ppdev.h>  // needs sys/ioctl.h first

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "port/PpdevPort.h"

namespace voq::test {

// Recorded in place of a request when the device is closed.
inline constexpr unsigned long DeviceClosed = 0;

struct TIoctlCall {
  unsigned long Request = 0;
  std::uint8_t Value = 0;  // the byte written or read; 0 for requests without one
  friend bool operator==(const TIoctlCall&, const TIoctlCall&) = default;
};

struct TPpdevLog {
  std::vector<TIoctlCall> Calls;
  std::map<unsigned long, int> Failures;  // request -> errno it fails with
  std::function<std::uint8_t()> Status = [] { return std::uint8_t{0}; };
};

class TFakePpdevDevice final : public TPpdevDevice {
 public:
  explicit TFakePpdevDevice(std::shared_ptr<TPpdevLog> log) : Log(std::move(log)) {}
  ~TFakePpdevDevice() override { Log->Calls.push_back({DeviceClosed, 0}); }
  TFakePpdevDevice(const TFakePpdevDevice&) = delete;
  TFakePpdevDevice& operator=(const TFakePpdevDevice&) = delete;

  int Control(unsigned long request, std::uint8_t* value) noexcept override {
    const auto failure = Log->Failures.find(request);
    if (failure == Log->Failures.end() && request == PPRSTATUS) *value = Log->Status();
    Log->Calls.push_back({request, value ? *value : std::uint8_t{0}});
    return failure == Log->Failures.end() ? 0 : failure->second;
  }

 private:
  std::shared_ptr<TPpdevLog> Log;
};

class TFakePpdevOpener final : public TPpdevOpener {
 public:
  std::shared_ptr<TPpdevLog> Log = std::make_shared<TPpdevLog>();
  int OpenError = 0;
  std::vector<std::filesystem::path> Opened;

  TPpdevOpenResult Open(const std::filesystem::path& device) override {
    Opened.push_back(device);
    if (OpenError != 0) return {nullptr, OpenError};
    return {std::make_unique<TFakePpdevDevice>(Log), 0};
  }
};

}  // namespace voq::test
