#pragma once
// A fixture for the tests that run a player of an image: an image of a player
// with two chips and no song, made afresh for each test.

#include <gtest/gtest.h>

#include <string>

#include "ImageFile.h"
#include "MakeImage.h"
#include "sim/FlashChips.h"
#include "support/TempDir.h"

namespace voq::sim {

class TEmptyImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TFlashChips chips(2);
    LayOutPlayer(chips, {}, {});
    CreateImageFile(Image(), chips);
  }

  std::string Image() const { return Dir / "player.img"; }

  test::TTempDir Dir;
};

}  // namespace voq::sim
