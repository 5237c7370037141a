/*
 * Finds the kernel's parallel ports under /proc and drives one of them through ppdev ioctls.
 * ListKernelPorts supplies the device paths, OpenPpdevDevice opens one through a TPpdevOpener and
 * keeps the outcome, and a TPpdevPort built on the open device claims it, turns Out and In into
 * ioctls and releases it when destroyed. The order is fixed: open, PPEXCL, PPCLAIM, then register
 * access. Failures travel as errno values as far as TPpdevPort, which throws them as TPortError.
 */
#include "port/PpdevPort.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "port/PortError.h"

namespace voq {

namespace {

constexpr std::string_view PortDirectoryPrefix = "parport";
// PPWCONTROL drives Strobe, Auto Feed, Init and Select In; the bits above
// (interrupt enable, data direction) are never ours to set.
constexpr std::uint8_t ControlLineBits = 0x0F;
constexpr std::uint8_t ControlIdleValue = 0x00;

std::string ErrorText(int error) { return std::generic_category().message(error); }

// The number of a port directory named "parport<digits>".
std::optional<unsigned> PortNumber(std::string_view name) {
  if (!name.starts_with(PortDirectoryPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(PortDirectoryPrefix.size());
  unsigned number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars stops at the first character that is no digit, so the end is checked too:
  // "parport1" gives 1, while "parport" and "parport1x" give none.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// base-addr holds "<base>\t<base_hi>\n", both decimal.
std::optional<unsigned long> ReadBaseAddress(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  unsigned long base = 0;
  const char* const last = line.data() + line.size();
  const auto [end, error] = std::from_chars(line.data(), last, base);
  // For "888\t1912" the parse stops at the tab and gives 888, which is 0x378; the second number is
  // not read. A line that does not start with a number fails with an error.
  if (error != std::errc{} || (end != last && *end != '\t' && *end != ' ')) return std::nullopt;
  return base;
}

// Owns the descriptor of an open ppdev device. Copying is deleted because two owners would close
// the same descriptor twice, and closing it also gives back the flock taken through Lock.
class TPpdevFile final : public TPpdevDevice {
 public:
  explicit TPpdevFile(int fd) noexcept : Fd(fd) {}
  ~TPpdevFile() override { ::close(Fd); }
  TPpdevFile(const TPpdevFile&) = delete;
  TPpdevFile& operator=(const TPpdevFile&) = delete;

  int Control(unsigned long request, std::uint8_t* value) noexcept override {
    int result;
    do {
      result = ::ioctl(Fd, request, value);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
  }

  int Lock(bool wait) noexcept override { return LockDescriptor(Fd, wait); }

 private:
  int Fd;
};

}  // namespace

TPpdevOpenResult TSystemPpdevOpener::Open(const std::filesystem::path& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {nullptr, errno};
  // Wrapped at once, so that the early returns below close the descriptor.
  auto file = std::make_unique<TPpdevFile>(fd);
  struct stat status {};
  // The result takes errno before file is destroyed, so the close() cannot change the error
  // reported.
  if (::fstat(fd, &status) != 0) return {nullptr, errno};
  // Checked on the open descriptor, so the answer is about the very file that was opened. A plain
  // file or a directory is no ppdev device.
  if (!S_ISCHR(status.st_mode)) return {nullptr, ENODEV};
  return {std::move(file), 0};
}

TLockAccess TSystemPpdevOpener::OpenLock(const std::filesystem::path& file, bool create) {
  TLockAccess access;
  access.File = file;
  // Without O_NONBLOCK a FIFO put in the lock file's place would hold the
  // open until a writer came.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_NOFOLLOW makes the open fail when the lock file's name is a symbolic link. An existing
  // device is opened without it, so one reached through a link can still be locked.
  if (create) flags |= O_CREAT | O_NOFOLLOW;
  const int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) {
    access.Error = errno;
  } else {
    access.Opened = std::make_unique<TLockFile>(fd);
  }
  return access;
}

std::vector<TKernelPort> ListKernelPorts(const TPpdevPlace& place) {
  std::vector<std::pair<unsigned, TKernelPort>> numbered;
  std::error_code error;
  std::filesystem::directory_iterator ports(place.ProcRoot / "sys/dev/parport", error);
  // Without the parport drivers the directory is missing; that gives an empty list, not an
  // exception.
  if (error) return {};
  for (const auto& entry : ports) {
    const auto number = PortNumber(entry.path().filename().native());
    if (!number) continue;
    const auto base = ReadBaseAddress(entry.path() / "base-addr");
    // A base the port instructions cannot reach is no port of ours.
    if (!base || *base > MaxPortBase) continue;
    // The directory name doubles as the device name: parport1 under /proc becomes parport1 under
    // DevRoot. The cast loses nothing, as the base is at most MaxPortBase.
    numbered.push_back({*number, {place.DevRoot / entry.path().filename(), static_cast<std::uint16_t>(*base)}});
  }
  // A directory is read in no set order. Sorting by number instead of by name puts parport2 before
  // parport10.
  std::ranges::sort(numbered, {}, [](const auto& port) { return port.first; });
  std::vector<TKernelPort> known;
  for (auto& [number, port] : numbered) known.push_back(std::move(port));
  return known;
}

TPpdevAccess OpenPpdevDevice(const std::filesystem::path& device, TPpdevOpener& opener) {
  TPpdevAccess access;
  // Device stays empty in the result, which is how PpdevWayText knows that there was nothing to
  // open.
  if (device.empty()) return access;
  access.Device = device;
  TPpdevOpenResult opened = opener.Open(device);
  access.Opened = std::move(opened.Device);
  access.Error = access.Opened ? 0 : opened.Error;
  return access;
}

TPpdevPort::TPpdevPort(std::unique_ptr<TPpdevDevice> device, std::filesystem::path name)
    : Device(std::move(device)), Name(std::move(name)) {
  if (!Device) throw std::invalid_argument("TPpdevPort: no device");
  const std::string deviceName = Name.string();
  // The exclusive flag only counts when it comes before the first claim.
  if (const int error = Device->Control(PPEXCL, nullptr)) {
    throw TPortError(error, "cannot claim " + deviceName + ": " + ErrorText(error));
  }
  if (const int error = Device->Control(PPCLAIM, nullptr)) {
    if (error == ENXIO) {
      throw TPortError(error, "cannot claim " + deviceName +
                                  ": another driver such as lp holds the port"
                                  " (free it, for example with 'modprobe -r lp')");
    }
    throw TPortError(error, "cannot claim " + deviceName + ": " + ErrorText(error));
  }
  // The claim has put back the control value of the last release (0x0C the
  // first time); the cycles expect the idle value.
  try {
    Out(ControlPort, ControlIdleValue);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the claim is given
    // back here by hand.
    Device->Control(PPRELEASE, nullptr);
    throw;
  }
}

// Runs only after a complete construction, so the claim is held. Device is destroyed after this
// body, so its descriptor is still open for the release, whose error is ignored because a
// destructor must not throw.
TPpdevPort::~TPpdevPort() { Device->Control(PPRELEASE, nullptr); }

void TPpdevPort::Issue(unsigned long request, std::uint8_t* value) {
  if (const int error = Device->Control(request, value)) {
    throw TPortError(error, "I/O on " + Name.string() + " failed: " + ErrorText(error));
  }
}

void TPpdevPort::Out(std::uint16_t port, std::uint8_t value) {
  if (port == DataPort) {
    Issue(PPWDATA, &value);
  } else if (port == ControlPort) {
    // Tested before the ioctl, so a refused value never reaches the port: 0x0C passes, 0x10
    // throws.
    if ((value & ~ControlLineBits) != 0) {
      throw std::invalid_argument("TPpdevPort: control value " + std::to_string(value) +
                                  " uses bits beyond the four control lines");
    }
    Issue(PPWCONTROL, &value);
  } else {
    throw std::invalid_argument("TPpdevPort: no output register at port " + std::to_string(port));
  }
}

std::uint8_t TPpdevPort::In(std::uint16_t port) {
  // PPRSTATUS reads the status register alone, so another register name is refused instead of
  // being answered with the wrong byte.
  if (port != StatusPort) {
    throw std::invalid_argument("TPpdevPort: no input register at port " + std::to_string(port));
  }
  std::uint8_t value = 0;
  Issue(PPRSTATUS, &value);
  return value;
}

}  // namespace voq
