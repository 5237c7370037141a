#pragma once
// The program's process as the in-process library serves it: the virtual
// player of the run in the program's own memory, behind the port
// instructions it makes (their faults, which the library catches) and the
// requests to the ppdev device (its ioctl calls, which the library takes
// before the kernel), with the same rules as the ptrace runner keeps: the
// I/O permission the kernel would grant (MachinePorts.h), the ppdev driver's
// rules (PpdevDriver.h), and the machine's own files (MachineFiles.h).
//
// Everything runs on the thread of the call that is served; the process is
// served from the thread that started it: another thread that uses the port
// is refused, as a process the program started is.

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ImageFile.h"
#include "MachinePorts.h"
#include "PlayerBackend.h"
#include "PpdevDriver.h"
#include "SharedRun.h"

namespace voq::sim::inprocess {

class TServedProcess {
 public:
  // The player of the run that shared describes, on the image it hands down
  // (mapped here; the descriptor is then closed). shared must outlive the
  // process. Throws std::system_error when the image cannot be mapped.
  explicit TServedProcess(TSharedRun& shared);
  TServedProcess(const TServedProcess&) = delete;
  TServedProcess& operator=(const TServedProcess&) = delete;

  // ioperm() and iopl() as the machine answers them: 0 or -errno.
  long Ioperm(unsigned long from, unsigned long count, int turnOn);
  long Iopl(int level);

  // A port instruction that faulted at rip, with the program's rax and rdx:
  // when it addresses the served ports and the permission allows it, carries
  // it out, sets rax as the instruction leaves it and returns its length;
  // none when it is no such instruction (the fault is the program's).
  std::optional<std::uint8_t> ServePortInstruction(std::uintptr_t rip, std::uint64_t& rax, std::uint64_t rdx);

  // ioctl(fd, request, argument) on one of the machine's ppdev devices,
  // carried out by its driver: 0 or -errno; none when fd is no open file of a
  // device.
  std::optional<long> DeviceRequest(int fd, unsigned long request, std::uint64_t argument);

  // What the program does with its descriptors, as far as the device goes:
  // a file opened at a path of the machine's, a descriptor copied, closed.
  void Opened(int fd);
  void Duplicated(int from, int to);
  void Closed(int fd);
  // close_range(first, last): the descriptors of devices in the range.
  void ClosedRange(unsigned first, unsigned last);

  // The path that a call naming path relative to directory (a descriptor or
  // AT_FDCWD) is to open instead: a path into the machine's directory for one
  // of the machine's own places; none for every other path.
  std::optional<std::string> MachinePathOf(int directory, const char* path) const;
  // The machine's directory.
  const std::string& MachineDirectory() const noexcept { return Root; }
  // The minor number of the device whose file a stat tells of; none when it
  // tells of another file.
  std::optional<unsigned> DeviceMinor(dev_t device, ino_t inode) const noexcept;

  // A process the program started: it has the player's state as it was, but
  // is not served (only the program's own process is).
  void Forked() noexcept { Child = true; }
  bool InChild() const noexcept { return Child; }
  // Says on standard error, and to voqsim, that this process (or thread)
  // used the port although it is not served, and ends it.
  [[noreturn]] void Refuse(const char* what) noexcept;
  // Tells voqsim that the player failed (what it threw) while it served the
  // process, and ends it: the program cannot go on from an access that was
  // not carried out. Safe in the fault handler.
  [[noreturn]] void ModelFailed(const char* what) noexcept;

 private:
  using TFileId = TPpdevDriver::TFileId;

  // A ppdev device of the machine: its file's identity and its driver.
  struct TDevice {
    dev_t FileDevice = 0;
    ino_t FileInode = 0;
    unsigned Minor = 0;
    std::unique_ptr<TPpdevDriver> Driver;
  };
  // An open file of a device that a descriptor refers to.
  struct TOpenDevice {
    std::size_t Device = 0;
    TFileId File = 0;  // 0: the descriptor is no device's
  };

  bool MayUsePorts() const;
  // Tells voqsim of the traffic served and of any new violation.
  void Publish() noexcept;
  std::optional<TOpenDevice> OpenDeviceOf(int fd) const noexcept;
  std::optional<std::size_t> DeviceOf(int fd) const noexcept;
  void Track(int fd, TOpenDevice open);

  TSharedRun& Shared;
  TImagePageArea Area;
  TImagePlayer Player;
  TServedPorts Ports;
  TMachineBackend Machine;
  TDirectAccessRule Rule;
  TIoPermission Permission;
  std::string Root;
  std::vector<TDevice> Devices;
  std::vector<TOpenDevice> OpenDevices;  // by descriptor
  std::map<TFileId, unsigned> Descriptors;  // the descriptors of each open file of a device
  TFileId NextFile = 1;
  std::uint64_t Instructions = 0;
  std::uint64_t Requests = 0;
  std::uint64_t ViolationsPublished = 0;
  bool Child = false;
  pthread_t Owner = ::pthread_self();  // the thread served
  // Whether the call under way comes from where the player is not served.
  bool Unserved() const noexcept { return Child || ::pthread_equal(::pthread_self(), Owner) == 0; }
};

}  // namespace voq::sim::inprocess
