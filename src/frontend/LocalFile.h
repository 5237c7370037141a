#pragma once
// The local file that receives a song: created or emptied, written in full
// or not at all, closed with its result checked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace voq {

class TLocalFile {
 public:
  // Creates the file, or empties it when it exists, for reading and writing,
  // with the permission bits 0666 less the process's umask. Nothing when that
  // is not possible.
  static std::optional<TLocalFile> Create(const std::string& name);

  TLocalFile(TLocalFile&& other) noexcept;
  TLocalFile& operator=(TLocalFile&& other) noexcept;
  TLocalFile(const TLocalFile&) = delete;
  TLocalFile& operator=(const TLocalFile&) = delete;
  ~TLocalFile();

  // Writes every byte; throws std::system_error on failure (a full disk, say).
  void Write(std::span<const std::uint8_t> bytes);
  // The bytes written so far, those of a write that failed part-way included:
  // the file's length, as it was emptied when opened.
  std::int64_t Written() const noexcept { return BytesWritten; }
  // Closes the file; throws std::system_error when the system reports that
  // written data was lost.
  void Close();

 private:
  TLocalFile(int descriptor, std::string name) noexcept : Descriptor(descriptor), Name(std::move(name)) {}

  int Descriptor = -1;
  std::string Name;
  std::int64_t BytesWritten = 0;
};

}  // namespace voq
