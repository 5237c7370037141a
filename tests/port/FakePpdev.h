#pragma once
// A ppdev device that records every ioctl and lock instead of reaching a
// port, a lock file that records its locks, and an opener that hands such
// files out (or refuses with an errno).

#include <sys/ioctl.h>
#include <linux/ppdev.h>  // needs sys/ioctl.h first

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "port/PpdevPort.h"

namespace voq::test {

// Recorded in place of a request when the device is closed, and when it is
// locked (the value is 1 for a lock that waits).
inline constexpr unsigned long DeviceClosed = 0;
inline constexpr unsigned long DeviceLocked = 1;

struct TIoctlCall {
  unsigned long Request = 0;
  std::uint8_t Value = 0;  // the byte written or read; 0 for requests without one
  friend bool operator==(const TIoctlCall&, const TIoctlCall&) = default;
  friend void PrintTo(const TIoctlCall& call, std::ostream* out) {
    *out << std::hex << "{0x" << call.Request << ", 0x" << unsigned{call.Value} << '}' << std::dec;
  }
};

struct TPpdevLog {
  std::vector<TIoctlCall> Calls;
  std::map<unsigned long, int> Failures;  // request -> errno it fails with
  std::function<std::uint8_t()> Status = [] { return std::uint8_t{0}; };
  // Lock results, one per call, the first first; 0 once they are used up.
  std::vector<int> LockResults;

  // A lock of a file of the port: recorded, and answered from the script.
  int Lock(bool wait) {
    Calls.push_back({DeviceLocked, wait ? std::uint8_t{1} : std::uint8_t{0}});
    if (LockResults.empty()) return 0;
    const int result = LockResults.front();
    LockResults.erase(LockResults.begin());
    return result;
  }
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

  int Lock(bool wait) noexcept override { return Log->Lock(wait); }

 private:
  std::shared_ptr<TPpdevLog> Log;
};

// A lock file: its locks go to the log of the opener that opened it.
class TFakeLockFile final : public TPortLock {
 public:
  explicit TFakeLockFile(std::shared_ptr<TPpdevLog> log) : Log(std::move(log)) {}
  int Lock(bool wait) noexcept override { return Log->Lock(wait); }

 private:
  std::shared_ptr<TPpdevLog> Log;
};

class TFakePpdevOpener final : public TPpdevOpener {
 public:
  std::shared_ptr<TPpdevLog> Log = std::make_shared<TPpdevLog>();
  int OpenError = 0;
  std::vector<std::filesystem::path> Opened;

  // Files opened to be locked, with whether they were to be created, and
  // the errno the open of a file fails with.
  std::vector<std::pair<std::filesystem::path, bool>> LockOpened;
  std::map<std::filesystem::path, int> LockOpenErrors;

  TPpdevOpenResult Open(const std::filesystem::path& device) override {
    Opened.push_back(device);
    if (OpenError != 0) return {nullptr, OpenError};
    return {std::make_unique<TFakePpdevDevice>(Log), 0};
  }

  TLockAccess OpenLock(const std::filesystem::path& file, bool create) override {
    LockOpened.emplace_back(file, create);
    TLockAccess access;
    access.File = file;
    if (const auto error = LockOpenErrors.find(file); error != LockOpenErrors.end()) {
      access.Error = error->second;
    } else {
      access.Opened = std::make_unique<TFakeLockFile>(Log);
    }
    return access;
  }
};

}  // namespace voq::test
