#pragma once
// A fake /proc and /dev in a directory of its own, where the kernel's list of
// parallel ports is read from: a test adds the port directories it needs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "port/PpdevPort.h"

namespace voq::test {

class FakeSystemTree : public testing::Test {
 protected:
  FakeSystemTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "voq-port-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), pattern);
    Root = pattern;
    Place.ProcRoot = Root / "proc";
    Place.DevRoot = Root / "dev";
    std::filesystem::create_directories(Place.DevRoot);
  }
  ~FakeSystemTree() override { std::filesystem::remove_all(Root); }

  // A port directory; a null content leaves out its base-addr file.
  void AddPort(const std::string& name, const char* baseAddr) {
    const std::filesystem::path directory = Place.ProcRoot / "sys/dev/parport" / name;
    std::filesystem::create_directories(directory);
    if (baseAddr) std::ofstream(directory / "base-addr") << baseAddr;
  }

  std::filesystem::path Root;
  TPpdevPlace Place;
};

}  // namespace voq::test
