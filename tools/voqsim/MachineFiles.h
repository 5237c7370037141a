#pragma once
// The files of the machine voqsim runs a program on, where they differ from
// the host's: what the kernel says of its parallel ports and their devices,
// and the lock directory. The program sees the machine's files in place of the
// host's wherever it names a path under
//   /dev/parport*           the ppdev devices
//   /proc/sys/dev/parport   the kernel's list of parallel ports
//   /run/lock, /var/lock    the lock files
// (each way of serving the program leads those paths there), so that a run depends on
// nothing the host has or lacks, and two voqsim runs never share a lock.
//
// The machine's kernel lists no parallel port, or, with the ppdev devices,
// each of the machine's ports (the player's and any others), as parport0,
// parport1, ... in the order of their addresses, each with its device
// /dev/parportN. A device is a plain file here, made to look like the
// character device 99:N, whose requests the model of the driver serves
// (PpdevDriver.h).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voq::sim {

// path joined to base (an absolute path) when it is relative, with "." and
// ".." taken out and no repeated or trailing '/'.
std::string NormalPath(std::string_view base, std::string_view path);

// Where the normal absolute path leads on a machine whose files are under
// root: a path under root for one of the machine's own paths (see the top of
// the file), none for every other path.
std::optional<std::string> MachinePath(const std::filesystem::path& root, std::string_view path);

// Makes what stat() or statx() said of the file that stands for the ppdev
// device of parport<minor> what it says of the character device itself: its
// type, numbers and no size; the permissions and times stay the file's.
void MakeDeviceStat(struct stat& fields, unsigned minor) noexcept;
void MakeDeviceStatx(struct statx& fields, unsigned minor) noexcept;

// A ppdev device of the machine: the file that stands for it, and its port.
struct TMachineDevice {
  std::filesystem::path File;
  std::uint16_t Base = 0;
  unsigned Minor = 0;  // parport<Minor>
};

class TMachineFiles {
 public:
  // The major number of the ppdev devices.
  static constexpr unsigned DeviceMajor = 99;

  // Makes the machine's files in a new directory under the temporary
  // directory: an empty lock directory (which anyone may write to, as
  // /run/lock), and with ppdev the kernel's entry and the device of the port
  // at each of bases. Throws std::filesystem::filesystem_error.
  TMachineFiles(bool ppdev, std::span<const std::uint16_t> bases);
  TMachineFiles(bool ppdev, std::uint16_t base) : TMachineFiles(ppdev, std::span(&base, 1)) {}
  // Removes them.
  ~TMachineFiles();
  TMachineFiles(const TMachineFiles&) = delete;
  TMachineFiles& operator=(const TMachineFiles&) = delete;

  const std::filesystem::path& Root() const noexcept { return Directory; }
  // The ppdev devices, in the kernel's order; none without ppdev.
  const std::vector<TMachineDevice>& Devices() const noexcept { return DeviceFiles; }

  std::optional<std::string> Redirect(std::string_view path) const { return MachinePath(Directory, path); }

 private:
  std::filesystem::path Directory;
  std::vector<TMachineDevice> DeviceFiles;
};

}  // namespace voq::sim
