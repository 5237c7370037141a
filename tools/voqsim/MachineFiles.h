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
// The machine's kernel lists no parallel port, or, with the ppdev device, one
// port, parport0 at the player's base address, with its device
// /dev/parport0. The device is a plain file here, made to look like the
// character device 99:0, whose requests the model of the driver serves
// (PpdevDriver.h).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace voq::sim {

// path joined to base (an absolute path) when it is relative, with "." and
// ".." taken out and no repeated or trailing '/'.
std::string NormalPath(std::string_view base, std::string_view path);

// Where the normal absolute path leads on a machine whose files are under
// root: a path under root for one of the machine's own paths (see the top of
// the file), none for every other path.
std::optional<std::string> MachinePath(const std::filesystem::path& root, std::string_view path);

// Makes what stat() or statx() said of the file that stands for the ppdev
// device what it says of the character device itself: its type, numbers and
// no size; the permissions and times stay the file's.
void MakeDeviceStat(struct stat& fields) noexcept;
void MakeDeviceStatx(struct statx& fields) noexcept;

class TMachineFiles {
 public:
  // The ppdev device's number: the major of ppdev, the minor of parport0.
  static constexpr unsigned DeviceMajor = 99;
  static constexpr unsigned DeviceMinor = 0;

  // Makes the machine's files in a new directory under the temporary
  // directory: an empty lock directory (which anyone may write to, as
  // /run/lock), and with ppdev the device and the kernel's entry of the port
  // at base. Throws std::filesystem::filesystem_error.
  TMachineFiles(bool ppdev, std::uint16_t base);
  // Removes them.
  ~TMachineFiles();
  TMachineFiles(const TMachineFiles&) = delete;
  TMachineFiles& operator=(const TMachineFiles&) = delete;

  const std::filesystem::path& Root() const noexcept { return Directory; }
  // The file that stands for the ppdev device, when the machine has one.
  const std::optional<std::filesystem::path>& Device() const noexcept { return DeviceFile; }

  std::optional<std::string> Redirect(std::string_view path) const { return MachinePath(Directory, path); }

 private:
  std::filesystem::path Directory;
  std::optional<std::filesystem::path> DeviceFile;
};

}  // namespace voq::sim
