#include "PlayerBackend.h"

#include <cstdio>

namespace voq::sim {

namespace {

// A parallel port with nothing attached: every out is lost and every in reads
// all lines high.
class TEmptyPort final : public TPortBackend {
 public:
  void Out(std::uint16_t, std::uint8_t) override {}
  std::uint8_t In(std::uint16_t) override { return 0xFF; }
};

}  // namespace

// TODO(virtual player): load options.Image into a TVirtualPlayer, switched
// off for options.Off and unplugged after options.UnplugAfterPages pages, and
// return it. Until the player and its image format exist, the program finds an
// empty port.
std::unique_ptr<TPortBackend> CreatePlayerBackend(const TRunOptions& options) {
  std::fprintf(stderr, "voqsim: the virtual player is not built in yet: '%s' is not loaded, the port is empty\n",
               options.Image.c_str());
  return std::make_unique<TEmptyPort>();
}

}  // namespace voq::sim
