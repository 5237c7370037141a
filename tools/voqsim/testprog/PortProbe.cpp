// voqsim_portprobe: a small program that uses the parallel-port instructions
// the way a driver program does, step by step as its arguments say, and
// prints what it sees. The tracer's tests and benchmark run it.
//
//   ioperm:FROM:NUM:ON  ioperm(FROM, NUM, ON)           prints "ioperm R"
//   iopl:LEVEL          iopl(LEVEL)                     prints "iopl R"
//   outb:PORT:VALUE     out dx,al (outw, outl: ax, eax)
//   inb:PORT            in al,dx (inw, inl: ax, eax)    prints "inb PORT RAX"
//   outb80:VALUE        out 0x80,al (outw80, outl80)
//   inb80               in al,0x80 (inw80, inl80)       prints "inb80 RAX"
//   loop:N              N times: out 0x378, in 0x379 (silently)
//   ploop:N             N times: PPWDATA, PPRSTATUS on the device (silently)
//   open:PATH           open(PATH, O_RDWR) as the device of the ioctl steps;
//                       prints "open R"
//   openat:PATH         openat(AT_FDCWD, PATH, O_RDONLY) by a bare system call;
//                       prints "openat R same" or "openat R moved": whether
//                       the path's register holds the path afterwards
//   ioctl:REQ[:VALUE]   a ppdev request on it (claim, release, excl, rstatus,
//                       rcontrol, wdata, wcontrol, getmode) with a 4-byte
//                       argument filled with 0xEE, VALUE in its first byte;
//                       prints "ioctl REQ R B0B1B2B3", the argument after it
//   ioctl0:REQ          the request with a null argument; prints "ioctl0 REQ R"
//   dup                 dup() of the device; prints "dup R"
//   close               closes the device and goes on with its dup; prints "close R"
//   fclose              closes the device through a stream (fdopen, fclose) and
//                       goes on with its dup; prints "fclose R"
//   closeall            close_range(3, ~0U, 0): every descriptor but the
//                       standard ones; prints "closeall R"
//   stat:PATH           stat(PATH); prints "stat TYPE MAJOR:MINOR" (char, file,
//                       dir, other) or "stat R"
//   ls:DIR              the names in DIR, sorted; prints "ls NAME..." or "ls R"
//   cat:PATH            the first line of PATH through a C++ stream; prints
//                       "cat LINE" or "cat -" when it cannot be read
//   create:PATH         open(PATH, O_CREAT | O_WRONLY), closed; prints "create R"
//   catch               a SIGSEGV handler of the program's own, which prints
//                       "caught SIG CODE" and exits with status 7
//   null                a write to address 0
//   env:NAME            prints "env NAME VALUE", or "env NAME -" when it is not set
//   fds                 prints "fds N..." with the open descriptors
//   fork                the rest runs in a child; prints "child exit S" / "child signal S"
//   thread              the rest runs in a second thread
//   exec                the rest runs in this program started anew
//   stopchild           a child stops itself and is continued
//   raise:SIG           raise(SIG)
//   print:TEXT          prints TEXT
//   exit:STATUS         exit(STATUS)
// Numbers are hexadecimal except NUM, LEVEL, N, SIG and STATUS. Before each
// in, rax holds 0x1122334455667788, so that the line shows which of its
// bytes the instruction replaced. R is the result, or -errno.

#include <fcntl.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <linux/ppdev.h>  // needs sys/ioctl.h first
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t RaxBefore = 0x1122334455667788;

unsigned long Number(std::string_view text, int base) {
  const std::string copy(text);
  char* end = nullptr;
  const unsigned long value = std::strtoul(copy.c_str(), &end, base);
  if (copy.empty() || *end != '\0') {
    std::fprintf(stderr, "portprobe: bad number '%s'\n", copy.c_str());
    std::exit(2);
  }
  return value;
}

// The fields of "name:a:b:c" after the name.
std::vector<std::string_view> Fields(std::string_view step) {
  std::vector<std::string_view> fields;
  for (auto colon = step.find(':'); colon != std::string_view::npos; colon = step.find(':')) {
    step.remove_prefix(colon + 1);
    fields.push_back(step.substr(0, step.find(':')));
  }
  return fields;
}

std::string_view Name(std::string_view step) { return step.substr(0, step.find(':')); }

long Result(int returned) { return returned == 0 ? 0 : -errno; }

void Out(std::string_view width, std::uint16_t port, std::uint32_t value) {
  if (width == "b") asm volatile("outb %b0, %w1" : : "a"(value), "d"(port));
  if (width == "w") asm volatile("outw %w0, %w1" : : "a"(value), "d"(port));
  if (width == "l") asm volatile("outl %k0, %w1" : : "a"(value), "d"(port));
}

std::uint64_t In(std::string_view width, std::uint16_t port) {
  std::uint64_t rax = RaxBefore;
  if (width == "b") asm volatile("inb %w1, %b0" : "+a"(rax) : "d"(port));
  if (width == "w") asm volatile("inw %w1, %w0" : "+a"(rax) : "d"(port));
  if (width == "l") asm volatile("inl %w1, %k0" : "+a"(rax) : "d"(port));
  return rax;
}

void Out80(std::string_view width, std::uint32_t value) {
  if (width == "b") asm volatile("outb %b0, $0x80" : : "a"(value));
  if (width == "w") asm volatile("outw %w0, $0x80" : : "a"(value));
  if (width == "l") asm volatile("outl %k0, $0x80" : : "a"(value));
}

std::uint64_t In80(std::string_view width) {
  std::uint64_t rax = RaxBefore;
  if (width == "b") asm volatile("inb $0x80, %b0" : "+a"(rax));
  if (width == "w") asm volatile("inw $0x80, %w0" : "+a"(rax));
  if (width == "l") asm volatile("inl $0x80, %k0" : "+a"(rax));
  return rax;
}

// The device of the ioctl steps, and a copy of its descriptor.
int Device = -1;
int DeviceCopy = -1;

void OnFault(int signal, siginfo_t* info, void*) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "caught %d %d\n", signal, info->si_code);
  [[maybe_unused]] const auto written = write(STDOUT_FILENO, line, static_cast<std::size_t>(length));
  _exit(7);
}

const char* FileType(mode_t mode) {
  if (S_ISCHR(mode)) return "char";
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "dir";
  return "other";
}

const std::map<std::string_view, unsigned long> Requests = {
    {"claim", PPCLAIM},       {"release", PPRELEASE}, {"excl", PPEXCL},         {"rstatus", PPRSTATUS},
    {"rcontrol", PPRCONTROL}, {"wdata", PPWDATA},     {"wcontrol", PPWCONTROL}, {"getmode", PPGETMODE},
};

void ReportChild(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) std::printf("child exit %d\n", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) std::printf("child signal %d\n", WTERMSIG(status));
}

void Run(std::vector<std::string_view> steps, char* self);

// Runs steps[next...].
void RunRest(const std::vector<std::string_view>& steps, std::size_t next, char* self) {
  Run({steps.begin() + static_cast<std::ptrdiff_t>(next), steps.end()}, self);
}

void Run(std::vector<std::string_view> steps, char* self) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string_view step = steps[i];
    const std::string_view name = Name(step);
    const auto fields = Fields(step);
    const auto field = [&](std::size_t n, int base) {
      if (n >= fields.size()) {
        std::fprintf(stderr, "portprobe: '%.*s' needs more fields\n", static_cast<int>(step.size()), step.data());
        std::exit(2);
      }
      return Number(fields[n], base);
    };
    if (name == "ioperm") {
      std::printf("ioperm %ld\n", Result(ioperm(field(0, 16), field(1, 10), static_cast<int>(field(2, 10)))));
    } else if (name == "iopl") {
      std::printf("iopl %ld\n", Result(iopl(static_cast<int>(field(0, 10)))));
    } else if (name.size() == 4 && name.starts_with("out")) {
      Out(name.substr(3), static_cast<std::uint16_t>(field(0, 16)), static_cast<std::uint32_t>(field(1, 16)));
    } else if (name.size() == 3 && name.starts_with("in")) {
      const auto port = static_cast<std::uint16_t>(field(0, 16));
      std::printf("%.*s %x %016llx\n", 3, name.data(), port, static_cast<unsigned long long>(In(name.substr(2), port)));
    } else if (name.size() == 6 && name.starts_with("out") && name.ends_with("80")) {
      Out80(name.substr(3, 1), static_cast<std::uint32_t>(field(0, 16)));
    } else if (name.size() == 5 && name.starts_with("in") && name.ends_with("80")) {
      std::printf("%.*s %016llx\n", 5, name.data(), static_cast<unsigned long long>(In80(name.substr(2, 1))));
    } else if (name == "loop") {
      const unsigned long count = field(0, 10);
      for (unsigned long n = 0; n < count; ++n) {
        Out("b", 0x378, static_cast<std::uint32_t>(n));
        In("b", 0x379);
      }
    } else if (name == "ploop") {
      const unsigned long count = field(0, 10);
      unsigned char byte = 0;
      for (unsigned long n = 0; n < count; ++n) {
        byte = static_cast<unsigned char>(n);
        ioctl(Device, PPWDATA, &byte);
        ioctl(Device, PPRSTATUS, &byte);
      }
    } else if (name == "open") {
      const std::string path(fields.empty() ? std::string_view{} : fields[0]);
      Device = open(path.c_str(), O_RDWR | O_CLOEXEC);
      std::printf("open %ld\n", Device < 0 ? -static_cast<long>(errno) : 0L);
    } else if (name == "openat") {
      const std::string path(fields.empty() ? std::string_view{} : fields[0]);
      long result = 0;
      const char* after = path.c_str();
      asm volatile("syscall"
                   : "=a"(result), "+S"(after)
                   : "a"(static_cast<long>(__NR_openat)), "D"(static_cast<long>(AT_FDCWD)),
                     "d"(static_cast<long>(O_RDONLY | O_CLOEXEC))
                   : "rcx", "r11", "memory");
      if (result >= 0) close(static_cast<int>(result));
      std::printf("openat %ld %s\n", result < 0 ? result : 0L, after == path.c_str() ? "same" : "moved");
    } else if (name == "ioctl") {
      const auto request = fields.empty() ? Requests.end() : Requests.find(fields[0]);
      if (request == Requests.end()) {
        std::fprintf(stderr, "portprobe: unknown request in '%.*s'\n", static_cast<int>(step.size()), step.data());
        std::exit(2);
      }
      std::array<unsigned char, 4> argument{0xEE, 0xEE, 0xEE, 0xEE};
      if (fields.size() > 1) argument[0] = static_cast<unsigned char>(field(1, 16));
      const long result = ioctl(Device, request->second, argument.data()) == 0 ? 0 : -errno;
      std::printf("ioctl %.*s %ld %02x%02x%02x%02x\n", static_cast<int>(fields[0].size()), fields[0].data(), result,
                  argument[0], argument[1], argument[2], argument[3]);
    } else if (name == "ioctl0") {
      const auto request = fields.empty() ? Requests.end() : Requests.find(fields[0]);
      if (request == Requests.end()) {
        std::fprintf(stderr, "portprobe: unknown request in '%.*s'\n", static_cast<int>(step.size()), step.data());
        std::exit(2);
      }
      const long result = ioctl(Device, request->second, nullptr) == 0 ? 0 : -errno;
      std::printf("ioctl0 %.*s %ld\n", static_cast<int>(fields[0].size()), fields[0].data(), result);
    } else if (name == "env") {
      const std::string variable(fields.empty() ? std::string_view{} : fields[0]);
      const char* value = std::getenv(variable.c_str());
      std::printf("env %s %s\n", variable.c_str(), value != nullptr ? value : "-");
    } else if (name == "fds") {
      DIR* directory = opendir("/proc/self/fd");
      std::vector<int> open;
      while (const dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(directory)) open.push_back(fd);
      }
      if (directory != nullptr) closedir(directory);
      std::sort(open.begin(), open.end());
      std::string line = "fds";
      for (const int fd : open) line += " " + std::to_string(fd);
      std::printf("%s\n", line.c_str());
    } else if (name == "dup") {
      DeviceCopy = dup(Device);
      std::printf("dup %ld\n", DeviceCopy < 0 ? -static_cast<long>(errno) : 0L);
    } else if (name == "close") {
      std::printf("close %ld\n", Result(close(Device)));
      Device = DeviceCopy;
    } else if (name == "fclose") {
      FILE* stream = fdopen(Device, "r+");
      std::printf("fclose %ld\n", stream != nullptr ? Result(std::fclose(stream)) : -static_cast<long>(errno));
      Device = DeviceCopy;
    } else if (name == "closeall") {
      std::printf("closeall %ld\n", Result(close_range(3, ~0U, 0)));
      Device = DeviceCopy = -1;
    } else if (name == "stat") {
      const std::string path(fields.empty() ? std::string_view{} : fields[0]);
      struct stat status {};
      if (stat(path.c_str(), &status) != 0) {
        std::printf("stat %d\n", -errno);
      } else {
        std::printf("stat %s %u:%u\n", FileType(status.st_mode), major(status.st_rdev), minor(status.st_rdev));
      }
    } else if (name == "ls") {
      const std::string path(fields.empty() ? std::string_view{} : fields[0]);
      DIR* directory = opendir(path.c_str());
      if (directory == nullptr) {
        std::printf("ls %d\n", -errno);
        continue;
      }
      std::vector<std::string> names;
      while (const dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      closedir(directory);
      std::sort(names.begin(), names.end());
      std::string line = "ls";
      for (const std::string& entry : names) line += " " + entry;
      std::printf("%s\n", line.c_str());
    } else if (name == "cat") {
      std::ifstream in(std::string(fields.empty() ? std::string_view{} : fields[0]));
      std::string line;
      std::printf("cat %s\n", in && std::getline(in, line) ? line.c_str() : "-");
    } else if (name == "create") {
      const std::string path(fields.empty() ? std::string_view{} : fields[0]);
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      std::printf("create %ld\n", fd < 0 ? -static_cast<long>(errno) : 0L);
      if (fd >= 0) close(fd);
    } else if (name == "catch") {
      struct sigaction action {};
      action.sa_sigaction = OnFault;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      sigaction(SIGSEGV, &action, nullptr);
    } else if (name == "null") {
      volatile std::uintptr_t nowhere = 0;  // not a constant, which the compiler would make a trap
      *reinterpret_cast<volatile int*>(nowhere) = 1;
    } else if (name == "fork") {
      const pid_t child = fork();
      if (child == 0) {
        RunRest(steps, i + 1, self);
        std::exit(0);
      }
      ReportChild(child);
      return;
    } else if (name == "thread") {
      std::thread second([&] { RunRest(steps, i + 1, self); });
      second.join();
      return;
    } else if (name == "exec") {
      std::vector<char*> argv{self};
      for (std::size_t n = i + 1; n < steps.size(); ++n) argv.push_back(const_cast<char*>(steps[n].data()));
      argv.push_back(nullptr);
      execv("/proc/self/exe", argv.data());
      std::printf("exec %d\n", -errno);
      return;
    } else if (name == "stopchild") {
      const pid_t child = fork();
      if (child == 0) {
        raise(SIGSTOP);
        std::exit(0);
      }
      int status = 0;
      waitpid(child, &status, WUNTRACED);
      if (WIFSTOPPED(status)) std::printf("child stopped %d\n", WSTOPSIG(status));
      kill(child, SIGCONT);
      ReportChild(child);
    } else if (name == "raise") {
      raise(static_cast<int>(field(0, 10)));
    } else if (name == "print") {
      std::printf("%.*s\n", static_cast<int>(fields.empty() ? 0 : fields[0].size()),
                  fields.empty() ? "" : fields[0].data());
    } else if (name == "exit") {
      std::exit(static_cast<int>(field(0, 10)));
    } else {
      std::fprintf(stderr, "portprobe: unknown step '%.*s'\n", static_cast<int>(step.size()), step.data());
      std::exit(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // every line out before the next step can die or fork
  Run({argv + 1, argv + argc}, argv[0]);
  return 0;
}
