#pragma once
// What the checks share: naming an exception that escaped, and a working
// directory taken for the length of one command.

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <typeinfo>

namespace voq::fuzz {

// "<type>: <what>" of the exception being handled.
inline std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return std::string(typeid(failure).name()) + ": " + failure.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

// Makes directory the working directory until the object goes.
class TWorkingDirectory {
 public:
  explicit TWorkingDirectory(const std::filesystem::path& directory) : Previous(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~TWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(Previous, ignored);
  }
  TWorkingDirectory(const TWorkingDirectory&) = delete;
  TWorkingDirectory& operator=(const TWorkingDirectory&) = delete;

 private:
  std::filesystem::path Previous;
};

// Removes everything inside directory, leaving it empty.
inline void EmptyDirectory(const std::filesystem::path& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) std::filesystem::remove_all(entry.path());
}

}  // namespace voq::fuzz
