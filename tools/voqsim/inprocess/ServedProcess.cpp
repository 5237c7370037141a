/*
 * Serves a program's port instructions, ppdev requests and port permission calls from inside its
 * own process, against a simulated player. Construction maps the image and, when ppdev is asked
 * for, builds a driver per port; the later calls lean on that state. A faulting instruction is
 * decoded, checked against the granted permission and carried out on the machine; an ioctl goes
 * from descriptor to open file to driver. The descriptor calls must follow what the program opens,
 * copies and closes, since the drivers ask that bookkeeping whether a file is still open. After
 * served traffic, counts and violations go to the shared run.
 */
#include "ServedProcess.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>

#include "MachineFiles.h"
#include "MemoryProbe.h"
#include "PortInstruction.h"

namespace voq::sim::inprocess {

namespace {

// The program's memory, where the driver copies request arguments from and
// to: a byte that is not there makes the copy fail (EFAULT) instead of the
// program.
class TProgramMemory final : public TCallerMemory {
 public:
  // A partial copy counts as failure, so a request argument that runs past mapped memory is
  // refused as a whole.
  bool Read(std::uint64_t address, std::span<std::uint8_t> bytes) override {
    return ProbeCopy(bytes.data(), reinterpret_cast<const void*>(address), bytes.size()) == bytes.size();
  }
  bool Write(std::uint64_t address, std::span<const std::uint8_t> bytes) override {
    return ProbeCopy(reinterpret_cast<void*>(address), bytes.data(), bytes.size()) == bytes.size();
  }
};

// A request of the ppdev driver's set (PPSETMODE and up).
bool PpdevRequest(unsigned long request) noexcept {
  // Type and number are compared without direction or size. The lower bound matters because the
  // type letter is shared: the real-time clock driver uses it too, with low numbers.
  return _IOC_TYPE(request) == PP_IOCTL && _IOC_NR(request) >= _IOC_NR(PPSETMODE);
}

// fstat() straight from the kernel: the library's own copy of fstat makes
// the device's file look like the device.
bool KernelStat(int fd, struct stat& status) noexcept { return ::syscall(SYS_fstat, fd, &status) == 0; }

// Goes straight to the descriptor and copes with partial writes: the loop drops what was taken and
// sends the rest. An interrupted write is retried; on other errors, or when nothing is taken, the
// remaining text is given up.
void WriteError(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// The initializers depend on the declaration order in the class: the player takes the area's
// pages, and the machine is built on the player and the ports, so those must be declared first.
TServedProcess::TServedProcess(TSharedRun& shared)
    : Shared(shared),
      Area(shared.ImageFd, shared.ImageName, shared.ImageUse),
      Player(shared.ChipsPresent, Area.Pages(), shared.Faults),
      Ports(MachineOf(shared).Served()),
      Machine(Player, Ports),
      Rule(DirectAccessRuleOf(shared.Ways)),
      Root(shared.MachineRoot) {
  // The mapping keeps the image; the program sees no descriptor of voqsim's.
  ::close(shared.ImageFd);
  // Without ppdev the device list stays empty, which makes the device lookups below answer none at
  // once.
  if (!shared.Ways.Ppdev) return;
  // The devices as the machine's files hold them: parport0, 1, ... by the
  // order of the ports' addresses.
  std::vector<std::uint16_t> bases = MachineOf(shared).Bases();
  // The index after sorting is the minor number: bases 0x378 and 0x278 give parport0 at 0x278 and
  // parport1 at 0x378.
  std::sort(bases.begin(), bases.end());
  for (unsigned minor = 0; minor < bases.size(); ++minor) {
    const std::string file = Root + "/dev/parport" + std::to_string(minor);
    struct stat status {};
    if (::syscall(SYS_newfstatat, AT_FDCWD, file.c_str(), &status, 0) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot look at the machine's " + file);
    }
    // The callback holds this object's address, so the object must stay where it was built.
    // Through it a driver learns whether an open file still has a descriptor.
    Devices.push_back({status.st_dev, status.st_ino, minor,
                       std::make_unique<TPpdevDriver>(Machine, bases[minor],
                                                      [this](TFileId open) { return Descriptors.contains(open); })});
  }
}

// The capability set is read at the time the rule asks for it, not stored, so a change of
// privileges by the program counts from the next call. A failed read is passed on as unknown.
bool TServedProcess::MayUsePorts() const {
  return RuleGrantsPorts(Rule, []() -> std::optional<std::uint64_t> {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) return std::nullopt;
    // The kernel hands the set over in two 32-bit words, low word first: capability 33 is bit 1 of
    // data[1] and becomes bit 33 here.
    return std::uint64_t{data[1].effective} << 32 | data[0].effective;
  });
}

long TServedProcess::Ioperm(unsigned long from, unsigned long count, int turnOn) {
  if (Unserved()) Refuse("asked for direct port access (ioperm)");
  return Permission.Ioperm(Ports, from, count, turnOn != 0, [this] { return MayUsePorts(); });
}

long TServedProcess::Iopl(int level) {
  if (Unserved()) Refuse("asked for direct port access (iopl)");
  // Going through unsigned keeps the level at 32 bits: -1 arrives as 4294967295 and is not
  // sign-extended to 64 bits.
  return Permission.Iopl(static_cast<std::uint64_t>(static_cast<unsigned>(level)), [this] { return MayUsePorts(); });
}

// Returning none leaves the fault to the program, and rax is then untouched. Permission is checked
// before the thread or process, so an unserved caller without permission gets its ordinary fault,
// not a refusal.
std::optional<std::uint8_t> TServedProcess::ServePortInstruction(std::uintptr_t rip, std::uint64_t& rax,
                                                                 std::uint64_t rdx) {
  std::array<std::uint8_t, MaxInstructionLength> code{};
  // An instruction may end just before an unmapped page, so fewer bytes than the maximum can be
  // readable; the decoder gets just those that were copied.
  const std::size_t got = ProbeCopy(code.data(), reinterpret_cast<const void*>(rip), code.size());
  const auto instruction = DecodePortInstruction(std::span(code).first(got));
  if (!instruction) return std::nullopt;
  const std::uint32_t port = PortOf(*instruction, rdx);
  const auto range = Ports.Find(port, instruction->Width);
  if (!range || !Permission.Allows(Ports, *range, port, instruction->Width)) return std::nullopt;
  if (Unserved()) Refuse("used a port instruction");
  // Carried out in the fault handler: nothing the player throws may leave it.
  try {
    rax = CarryOutPortInstruction(*instruction, port, rax, Machine);
  } catch (const std::exception& failure) {
    ModelFailed(failure.what());
  } catch (...) {
    ModelFailed("an exception of no known kind");
  }
  // Reached only after a completed access, since both handlers above end the process.
  ++Instructions;
  Publish();
  return instruction->Length;
}

// Tries the tracked descriptors first, then the file's identity. Requests the kernel handles
// itself, and descriptors of other files, return none.
std::optional<long> TServedProcess::DeviceRequest(int fd, unsigned long request, std::uint64_t argument) {
  if (Devices.empty() || KernelsOwnRequest(request)) return std::nullopt;
  std::optional<TOpenDevice> open = OpenDeviceOf(fd);
  if (!open) {
    // A descriptor of a device that came another way than a path of the
    // machine's (a link from elsewhere, /proc/self/fd): known by its file.
    const auto device = PpdevRequest(request) ? DeviceOf(fd) : std::nullopt;
    if (!device) return std::nullopt;
    // How this descriptor came about is unknown, so it counts as a new open file with a number of
    // its own.
    open = TOpenDevice{*device, NextFile++};
    Track(fd, *open);
  }
  if (Unserved()) Refuse("made a request to a ppdev device");
  TProgramMemory memory;
  long result = 0;
  // Nothing the player throws may reach the program through ioctl().
  try {
    result = Devices[open->Device].Driver->Request(open->File, static_cast<std::uint32_t>(request), argument, memory);
  } catch (const std::exception& failure) {
    ModelFailed(failure.what());
  } catch (...) {
    ModelFailed("an exception of no known kind");
  }
  ++Requests;
  Publish();
  return result;
}

// A negative descriptor is a failed open and is ignored. Each successful open of a device gets a
// fresh file number, even for the same device.
void TServedProcess::Opened(int fd) {
  if (fd < 0) return;
  if (const auto device = DeviceOf(fd)) Track(fd, {*device, NextFile++});
}

// A copy shares the open file of its source. Copying a descriptor onto itself changes nothing, and
// must return early: closing it first would lose the file.
void TServedProcess::Duplicated(int from, int to) {
  if (from == to || to < 0) return;
  Closed(to);  // what was open there is closed first
  if (const auto open = OpenDeviceOf(from)) Track(to, *open);
}

// Descriptors are counted per open file. If file 1 is open as 3 and copied to 7, its count is 2;
// closing 3 leaves 1, and closing 7 reaches 0 and closes it in the driver.
void TServedProcess::Closed(int fd) {
  const auto open = OpenDeviceOf(fd);
  if (!open) return;
  OpenDevices[static_cast<std::size_t>(fd)] = {};
  const auto descriptors = Descriptors.find(open->File);
  if (descriptors != Descriptors.end() && --descriptors->second == 0) {
    // Erased before the driver's close, so the driver's callback already finds the file gone.
    Descriptors.erase(descriptors);
    Devices[open->Device].Driver->Close(open->File);
  }
}

void TServedProcess::ClosedRange(unsigned first, unsigned last) {
  // Only the descriptors tracked can be a device's: last is often ~0U.
  for (std::size_t fd = first; fd <= last && fd < OpenDevices.size(); ++fd) Closed(static_cast<int>(fd));
}

std::optional<TServedProcess::TOpenDevice> TServedProcess::OpenDeviceOf(int fd) const noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= OpenDevices.size()) return std::nullopt;
  const TOpenDevice& open = OpenDevices[static_cast<std::size_t>(fd)];
  if (open.File == 0) return std::nullopt;
  return open;
}

// Compares device and inode numbers, so the file is recognised whatever path or link led to it.
std::optional<std::size_t> TServedProcess::DeviceOf(int fd) const noexcept {
  struct stat status {};
  if (Devices.empty() || !KernelStat(fd, status)) return std::nullopt;
  for (std::size_t device = 0; device < Devices.size(); ++device) {
    if (status.st_dev == Devices[device].FileDevice && status.st_ino == Devices[device].FileInode) return device;
  }
  return std::nullopt;
}

void TServedProcess::Track(int fd, TOpenDevice open) {
  // Slots added in between hold file 0, meaning no device: tracking 7 in a table of four leaves 4
  // to 6 empty.
  if (static_cast<std::size_t>(fd) >= OpenDevices.size()) OpenDevices.resize(static_cast<std::size_t>(fd) + 1);
  OpenDevices[static_cast<std::size_t>(fd)] = open;
  ++Descriptors[open.File];
}

// An absolute path ignores the directory, and its base stays empty. A relative one is resolved
// against the working directory or the directory the descriptor refers to; if that cannot be read,
// the answer is none.
std::optional<std::string> TServedProcess::MachinePathOf(int directory, const char* path) const {
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::string base;
  if (*path != '/') {
    std::array<char, PATH_MAX> text{};
    // Straight from the kernel: the library's own copies of the C library's
    // path functions come here.
    if (directory == AT_FDCWD) {
      if (::syscall(SYS_getcwd, text.data(), text.size()) < 0) return std::nullopt;
      base = text.data();
    } else {
      const std::string link = "/proc/self/fd/" + std::to_string(directory);
      const auto size = ::syscall(SYS_readlink, link.c_str(), text.data(), text.size());
      // readlink adds no terminator and cuts long results silently, so a result that fills the
      // buffer may be incomplete and is rejected.
      if (size <= 0 || static_cast<std::size_t>(size) >= text.size()) return std::nullopt;
      base.assign(text.data(), static_cast<std::size_t>(size));
    }
  }
  return MachinePath(Root, NormalPath(base, path));
}

std::optional<unsigned> TServedProcess::DeviceMinor(dev_t device, ino_t inode) const noexcept {
  for (const TDevice& known : Devices) {
    if (device == known.FileDevice && inode == known.FileInode) return known.Minor;
  }
  return std::nullopt;
}

void TServedProcess::Publish() noexcept {
  Shared.Instructions.store(Instructions, std::memory_order_relaxed);
  Shared.Requests.store(Requests, std::memory_order_relaxed);
  const TVirtualPlayer& model = Player.Player();
  if (model.ViolationCount() == ViolationsPublished) return;
  const auto& kept = model.Violations();
  // Continues after the texts already shared: with 2 shared and 5 kept, it writes indexes 2, 3 and
  // 4.
  for (std::size_t i = Shared.KeptViolations.load(std::memory_order_relaxed); i < kept.size(); ++i) {
    // The text must be complete before the count that covers it is released; a reader that
    // acquires the count then sees the whole text.
    PutText(Shared.ViolationTexts[i], kept[i].Text());
    Shared.KeptViolations.store(static_cast<std::uint32_t>(i + 1), std::memory_order_release);
  }
  ViolationsPublished = model.ViolationCount();
  Shared.Violations.store(ViolationsPublished, std::memory_order_release);
}

void TServedProcess::Refuse(const char* what) noexcept {
  const std::string who = Child ? "process " + std::to_string(::getpid()) + ", which the program started,"
                                : "a second thread of the program";
  const std::string text = "voqsim: " + who + " " + what +
                           "; the in-process runner serves the program's own process and thread only: run voqsim"
                           " with --runner ptrace\n";
  // Set before the message, so the refusal is recorded even if standard error takes nothing.
  Shared.Refused.store(1, std::memory_order_release);
  WriteError(text);
  ::_exit(1);
}

void TServedProcess::ModelFailed(const char* what) noexcept {
  // Hands over the counts and violations up to the failure, as the process ends here; the failed
  // access itself is not counted.
  Publish();
  PutText(Shared.ModelFailure, what);
  Shared.ModelFailed.store(1, std::memory_order_release);
  ::_exit(ModelFailureStatus);
}

}  // namespace voq::sim::inprocess
