/*
 * Builds a temporary directory tree that stands in for the machine's parallel port, device and
 * lock paths, and leads paths into it. The lookup compares text only, so a path has to be absolute
 * and normalized before MachinePath sees it. Devices are plain files in the tree, and the stat
 * helpers turn what is said of them into what a character device would show. The tree lives as
 * long as its TMachineFiles.
 */
#include "MachineFiles.h"

#include <stdlib.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

namespace voq::sim {

namespace fs = std::filesystem;

namespace {

// Whether path is prefix or lies under it.
bool Under(std::string_view path, std::string_view prefix) {
  // The prefix must end at a component: /run/lock/a lies under /run/lock, /run/lockers does not.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

// Works on the text alone and follows no symbolic link: base /home/a with ../b/./c gives
// /home/b/c.
std::string NormalPath(std::string_view base, std::string_view path) {
  std::vector<std::string_view> parts;
  const auto add = [&](std::string_view text) {
    while (!text.empty()) {
      const std::size_t slash = text.find('/');
      const std::string_view part = text.substr(0, slash);
      // The last part has no slash after it; npos + 1 would wrap to 0 and yield the same text for
      // ever.
      text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else {
        parts.push_back(part);
      }
    }
  };
  if (!path.starts_with('/')) add(base);
  add(path);
  std::string normal;
  for (const std::string_view part : parts) {
    normal += '/';
    normal += part;
  }
  return normal.empty() ? "/" : normal;
}

std::optional<std::string> MachinePath(const fs::path& root, std::string_view path) {
  constexpr std::string_view Devices = "/dev/parport";
  constexpr std::string_view Ports = "/proc/sys/dev/parport";
  constexpr std::string_view Locks = "/run/lock";
  constexpr std::string_view OldLocks = "/var/lock";
  const std::string base = root.string();
  // A device's number follows the prefix directly, hence the plain prefix test; the directories
  // must match as whole components.
  if (path.starts_with(Devices) || Under(path, Ports) || Under(path, Locks)) return base + std::string(path);
  if (Under(path, OldLocks)) return base + std::string(Locks) + std::string(path.substr(OldLocks.size()));
  return std::nullopt;
}

void MakeDeviceStat(struct stat& fields, unsigned minor) noexcept {
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  fields.st_mode = S_IFCHR | (fields.st_mode & 07777);
  fields.st_rdev = makedev(TMachineFiles::DeviceMajor, minor);
  fields.st_size = 0;
  fields.st_blocks = 0;
}

void MakeDeviceStatx(struct statx& fields, unsigned minor) noexcept {
  fields.stx_mode = static_cast<std::uint16_t>(S_IFCHR | (fields.stx_mode & 07777));
  fields.stx_rdev_major = TMachineFiles::DeviceMajor;
  fields.stx_rdev_minor = minor;
  fields.stx_size = 0;
  fields.stx_blocks = 0;
}

TMachineFiles::TMachineFiles(bool ppdev, std::span<const std::uint16_t> bases) {
  std::string name = (fs::temp_directory_path() / "voqsim-machine-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr)
    throw fs::filesystem_error("cannot make the machine's directory", name, std::error_code(errno, std::generic_category()));
  Directory = name;
  try {
    // Programs run by other users (a setuid program, say) see it too.
    fs::permissions(Directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    const fs::path locks = Directory / "run/lock";
    fs::create_directories(locks);
    fs::permissions(locks, fs::perms::all | fs::perms::sticky_bit);
    if (ppdev) {
      // Minors follow address order: bases 0x378 and 0x278 make parport0 at 0x278 and parport1 at
      // 0x378.
      std::vector<std::uint16_t> ordered(bases.begin(), bases.end());
      std::sort(ordered.begin(), ordered.end());
      fs::create_directories(Directory / "dev");
      for (unsigned minor = 0; minor < ordered.size(); ++minor) {
        const std::string parport = "parport" + std::to_string(minor);
        const fs::path port = Directory / "proc/sys/dev/parport" / parport;
        fs::create_directories(port);
        std::ofstream(port / "base-addr") << ordered[minor] << "\t0\n";
        const fs::path device = Directory / "dev" / parport;
        // The braces matter: with parentheses this would declare a stream named device and create
        // no file.
        std::ofstream{device};
        fs::permissions(device, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        DeviceFiles.push_back({device, ordered[minor], minor});
      }
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the tree is removed here; the
    // error code overload keeps a failed removal from replacing the first error.
    std::error_code ignored;
    fs::remove_all(Directory, ignored);
    throw;
  }
}

TMachineFiles::~TMachineFiles() {
  std::error_code ignored;
  fs::remove_all(Directory, ignored);
}

}  // namespace voq::sim
