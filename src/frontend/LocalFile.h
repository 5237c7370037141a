#pragma once
// The local file that receives a song. A copy that fails, or that a signal
// interrupts, never costs the user a file: the song is written to a
// temporary file beside the target and takes the target's place only once
// every byte is written and safely on disk.

#include <signal.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

namespace voq {

// Removes one temporary file when SIGINT, SIGTERM, SIGHUP or SIGPIPE ends
// the run, for as long as it is armed; the signal then takes its default
// action. Signals that were ignored stay ignored, and the previous handlers
// come back when it is disarmed. One file at a time in a process.
class TRemovalOnSignal {
 public:
  TRemovalOnSignal() noexcept = default;
  TRemovalOnSignal(TRemovalOnSignal&& other) noexcept;
  TRemovalOnSignal& operator=(TRemovalOnSignal&& other) noexcept;
  TRemovalOnSignal(const TRemovalOnSignal&) = delete;
  TRemovalOnSignal& operator=(const TRemovalOnSignal&) = delete;
  ~TRemovalOnSignal() { Disarm(); }

  // Keeps path (with the signals held back by the caller, before the
  // file is created, so that no signal finds it created but not yet known).
  // False when the path is too long to keep. Throws std::logic_error when
  // another file is armed.
  bool Arm(const std::string& path);
  void Disarm() noexcept;

 private:
  static constexpr std::size_t SignalCount = 4;
  bool Armed = false;
  std::array<struct sigaction, SignalCount> Saved{};
};

class TLocalFile {
 public:
  // Opens a copy into the file name (as typed). A symbolic link is followed,
  // and the file it leads to is the target. When the target is a regular
  // file, or does not exist, the bytes go to a new temporary file in the
  // target's folder: with the target's permission bits, or 0666 less the
  // umask for a new file. A writable target in a folder that takes no new
  // file gathers the bytes in a nameless staging file among the temporary
  // files ($TMPDIR, else /tmp) instead, and is overwritten in place on
  // commit. A target that exists and is not a regular file (a device, a
  // FIFO) is written directly. Nothing when the file can be neither created
  // nor written (no such folder, no permission, a directory, no staging
  // file).
  static std::optional<TLocalFile> Create(const std::string& name);
  // Opens a copy that is to become a new file beside path (path's folder
  // must exist) and never takes the place of one: the bytes go to a
  // temporary file in that folder, 0666 less the umask, which CommitNew puts
  // in place. Throws std::system_error when the folder takes no new file.
  static TLocalFile CreateNew(const std::string& path);

  TLocalFile(TLocalFile&& other) noexcept;
  TLocalFile& operator=(TLocalFile&& other) noexcept;
  TLocalFile(const TLocalFile&) = delete;
  TLocalFile& operator=(const TLocalFile&) = delete;
  // A copy that was not committed leaves no temporary file behind.
  ~TLocalFile();

  // Writes every byte; throws std::system_error on failure (a full disk, say).
  void Write(std::span<const std::uint8_t> bytes);
  // The bytes written so far, those of a write that failed part-way included.
  std::int64_t Written() const noexcept { return BytesWritten; }
  // Puts the copy in place: the temporary file is synced, closed and renamed
  // over the target; a staged copy is written over the target in place, with
  // signals held back, after room for it is reserved (a direct write is just
  // closed). Throws std::system_error when any step fails; the temporary file
  // is then removed and the target is as it was, unless the staged copy had
  // begun to overwrite it.
  void Commit();
  // Puts a copy of CreateNew in place as path, in the temporary file's
  // folder, without ever replacing a file: the temporary file is given the
  // modification time (if one was set), synced and closed, then renamed to
  // path unless a file of that name exists, or, on a filesystem that cannot
  // rename so, linked to path and removed. False when path exists: the copy
  // then waits, complete, for another name. Throws std::system_error when a
  // step fails or the filesystem can do neither; the temporary file is then
  // removed.
  bool CommitNew(const std::string& path);
  // The modification time CommitNew gives the file (seconds since the epoch).
  void SetModificationTime(std::time_t time) noexcept { ModificationTime = time; }

  // True when the target may hold what was written so far after a failure:
  // the bytes go straight into it, or a staged copy began to overwrite it.
  bool WritesDirectly() const noexcept { return InPlace; }
  // True when the target existed before the copy began.
  bool TargetExisted() const noexcept { return Existed; }

 private:
  TLocalFile(int descriptor, std::string name) noexcept : Descriptor(descriptor), Name(std::move(name)) {}
  // Creates a new temporary file beside Target, kept for removal on a
  // signal; false (errno set) when none can be created.
  bool OpenTemporary();
  // Closes the file, once; a temporary file is first given its modification
  // time (when one was set) and synced.
  void SaveTemporary();
  void RemoveTemporary() noexcept;
  // Commit of a staged copy.
  void OverwriteTarget();

  int Descriptor = -1;        // where Write puts the bytes
  int TargetDescriptor = -1;  // the target, written over on commit, for a staged copy
  std::string Name;       // as typed, for messages
  std::string Target;     // the file the copy replaces (links followed)
  std::string Temporary;  // empty for a direct write
  bool Existed = false;
  bool InPlace = false;  // see WritesDirectly
  std::int64_t BytesWritten = 0;
  std::optional<std::time_t> ModificationTime;
  TRemovalOnSignal Removal;
};

}  // namespace voq
