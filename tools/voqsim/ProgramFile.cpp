/*
 * Resolves a command name to a file and judges from that file, without running it, whether a
 * library can be loaded into the program. InProcessObstacle looks at the mode bits and
 * capabilities first, then maps the file and goes from the ELF header to the program headers and
 * last to the dynamic symbols, so absolute obstacles are found before those that merely may
 * matter. Offsets come from the file itself, so ELF structures are copied out through At, which
 * checks their bounds. Imported names are views into the mapping, which must outlive them.
 */
#include "ProgramFile.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace voq::sim {

namespace {

// The functions of the C library that start another program or process,
// and those that start a thread.
constexpr std::array<std::string_view, 18> StartsPrograms = {
    "fork",   "vfork",  "_Fork",   "clone",   "clone3",      "execve",       "execveat", "fexecve", "execv",
    "execvp", "execvpe", "execl",  "execle",  "execlp",      "posix_spawn", "posix_spawnp", "system", "popen"};
constexpr std::array<std::string_view, 2> StartsThreads = {"pthread_create", "thrd_create"};

// A file mapped for reading while it lives.
class TMappedFile {
 public:
  // Any failure leaves Bytes empty, so callers test for an empty span instead of catching an
  // error.
  explicit TMappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      // mmap refuses a length of zero, hence the size test above. The mapping stays valid after
      // the descriptor is closed below.
      void* bytes = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (bytes != MAP_FAILED) Bytes = std::span(static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(status.st_size));
    }
    ::close(fd);
  }
  ~TMappedFile() {
    if (!Bytes.empty()) ::munmap(const_cast<std::uint8_t*>(Bytes.data()), Bytes.size());
  }
  // A copy would unmap the same bytes a second time.
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  std::span<const std::uint8_t> Get() const noexcept { return Bytes; }

 private:
  std::span<const std::uint8_t> Bytes;
};

// A structure of type T at offset in the file; none past its end.
template <typename T>
std::optional<T> At(std::span<const std::uint8_t> file, std::uint64_t offset) {
  // Testing offset first keeps the subtraction from wrapping. In a file of 100 bytes, a 64-byte
  // header at offset 60 has 40 bytes left and gives none.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  // Copied, since an offset taken from the file need not be aligned for T.
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// The names of the symbols the program takes from the libraries it is
// linked with (the undefined symbols of its dynamic symbol table); none when
// the file does not say.
std::optional<std::vector<std::string_view>> ImportedNames(std::span<const std::uint8_t> file, const Elf64_Ehdr& header) {
  // The loop steps by sizeof(Elf64_Shdr), so a table with entries of another size cannot be
  // walked.
  if (header.e_shentsize != sizeof(Elf64_Shdr)) return std::nullopt;
  for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
    const auto section = At<Elf64_Shdr>(file, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr));
    if (!section) return std::nullopt;
    if (section->sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the index of the section that holds its names.
    const auto strings = At<Elf64_Shdr>(file, header.e_shoff + std::uint64_t{section->sh_link} * sizeof(Elf64_Shdr));
    if (!strings || section->sh_link >= header.e_shnum || strings->sh_offset > file.size() ||
        file.size() - strings->sh_offset < strings->sh_size)
      return std::nullopt;
    const std::string_view names(reinterpret_cast<const char*>(file.data() + strings->sh_offset), strings->sh_size);
    std::vector<std::string_view> imported;
    // Whole entries are read: a section of 60 bytes gives two symbols of 24 bytes, and the last 12
    // are ignored.
    for (std::uint64_t at = section->sh_offset; at + sizeof(Elf64_Sym) <= section->sh_offset + section->sh_size;
         at += sizeof(Elf64_Sym)) {
      const auto symbol = At<Elf64_Sym>(file, at);
      if (!symbol) return std::nullopt;
      // A defined symbol is the program's own. One without a name, or with a name outside the
      // string table, is passed over without giving up the table.
      if (symbol->st_shndx != SHN_UNDEF || symbol->st_name == 0 || symbol->st_name >= names.size()) continue;
      const std::string_view rest = names.substr(symbol->st_name);
      imported.push_back(rest.substr(0, rest.find('\0')));
    }
    return imported;
  }
  return std::vector<std::string_view>{};  // no dynamic symbols: it imports nothing
}

// The order of names decides, not that of wanted: for names "system", "fork" the result is
// "system", although "fork" stands first in StartsPrograms.
template <std::size_t N>
std::optional<std::string_view> FirstOf(const std::vector<std::string_view>& names,
                                        const std::array<std::string_view, N>& wanted) {
  for (const std::string_view name : names) {
    for (const std::string_view one : wanted) {
      if (name == one) return name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A path is returned untested; whether it can be run shows when it is started.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* variable = std::getenv("PATH");
  const std::string_view path = variable != nullptr ? variable : "/bin:/usr/bin";
  std::size_t start = 0;
  // The test is <= so that an empty last entry counts: for "/bin:" the second round starts at 5,
  // the size, and searches the current directory.
  while (start <= path.size()) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    const std::string_view directory = path.substr(start, colon - start);
    const std::string candidate = (directory.empty() ? std::string(".") : std::string(directory)) + "/" + std::string(name);
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<TInProcessObstacle> InProcessObstacle(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if ((status.st_mode & S_ISUID) != 0) return TInProcessObstacle{"it is set-user-ID", true};
  // Without group execute permission the set-group-ID bit marks mandatory locking and does not
  // change the group at exec.
  if ((status.st_mode & S_ISGID) != 0 && (status.st_mode & S_IXGRP) != 0)
    return TInProcessObstacle{"it is set-group-ID", true};
  // A buffer size of 0 asks just for the attribute's length, so any result but -1 means the
  // attribute is there.
  if (::getxattr(path.c_str(), "security.capability", nullptr, 0) >= 0)
    return TInProcessObstacle{"it has file capabilities", true};

  const TMappedFile mapped(path);
  const std::span<const std::uint8_t> file = mapped.Get();
  if (file.empty()) return std::nullopt;
  const auto header = At<Elf64_Ehdr>(file, 0);
  // Comes before the header test, because a script shorter than 64 bytes has no header and should
  // still be named a script.
  if (file.size() >= 2 && file[0] == '#' && file[1] == '!')
    return TInProcessObstacle{"it is a script, and its interpreter may start other programs", true};
  // ET_DYN is accepted because position-independent executables have that type.
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_machine != EM_X86_64 || (header->e_type != ET_EXEC && header->e_type != ET_DYN))
    return TInProcessObstacle{"it is no 64-bit x86 program", true};
  bool dynamic = false;
  // PT_INTERP names the dynamic loader, which is what loads a library into the program; without it
  // nothing would.
  for (std::uint16_t i = 0; i < header->e_phnum; ++i) {
    const auto segment = At<Elf64_Phdr>(file, header->e_phoff + std::uint64_t{i} * header->e_phentsize);
    if (segment && segment->p_type == PT_INTERP) dynamic = true;
  }
  if (!dynamic) return TInProcessObstacle{"it is statically linked", true};
  const auto imported = ImportedNames(file, *header);
  if (!imported) return TInProcessObstacle{"its file does not say which functions it calls", true};
  // Absolute stays false from here on: an import shows that the program can make the call, not
  // that it will.
  if (const auto name = FirstOf(*imported, StartsPrograms))
    return TInProcessObstacle{"it can start other programs (it calls " + std::string(*name) + ")"};
  if (const auto name = FirstOf(*imported, StartsThreads))
    return TInProcessObstacle{"it can run threads (it calls " + std::string(*name) + ")"};
  return std::nullopt;
}

}  // namespace voq::sim
