#include "PlayerBackend.h"

#include <cstdint>

namespace voq::sim {

TImagePlayer::TImagePlayer(const TRunOptions& options)
    : Image(options.Image), Chips(Image.ChipsPresent()), Model(Chips) {
  Image.Load(Chips);
  Chips.OnProgrammed = [this](std::uint8_t chip, std::uint16_t page, const TPage& bytes) {
    Image.WritePage(chip, page, bytes);
  };
  // Records cost time on every access and nobody reads them here.
  Model.SetRecordAccesses(false);
  Model.SetRecordOperations(false);
  Model.SetPoweredOn(!options.Off);
  if (options.UnpluggedLines) Model.SetUnpluggedLines(*options.UnpluggedLines);
  if (options.BackAfterAccesses) Model.ReplugAfter(*options.BackAfterAccesses);
  if (options.UnplugAfterPages && options.MidPageReads) {
    // Power gone in the middle of the next page transfer (the largest count
    // stands for the transfer after it: neither comes in a run's lifetime).
    const std::uint32_t pages = *options.UnplugAfterPages;
    Model.UnplugDuring(pages == UINT32_MAX ? pages : pages + 1, *options.MidPageReads);
  } else if (options.UnplugAfterPages) {
    Model.UnplugAfter(*options.UnplugAfterPages);
  }
  if (options.FlakyRate) {
    Model.SetFlakyCable(*options.FlakyRate, options.FlakySeed.value_or(TVirtualPlayer::DefaultFlakySeed),
                        options.FlakyExchanges);
  }
}

std::unique_ptr<TImagePlayer> CreatePlayerBackend(const TRunOptions& options) {
  return std::make_unique<TImagePlayer>(options);
}

int ReportViolations(const TVirtualPlayer& player, int programStatus, std::FILE* out) {
  const std::uint64_t count = player.ViolationCount();
  if (count == 0) return programStatus;
  for (const TViolation& violation : player.Violations())
    std::fprintf(out, "voqsim: protocol violation at %s\n", violation.Text().c_str());
  if (count > player.Violations().size())
    std::fprintf(out, "voqsim: ... and %llu more protocol violations\n",
                 static_cast<unsigned long long>(count - player.Violations().size()));
  std::fprintf(out, "voqsim: the player saw %llu protocol violation%s; the program's exit status was %d\n",
               static_cast<unsigned long long>(count), count == 1 ? "" : "s", programStatus);
  return ViolationStatus;
}

int RunOnPlayer(const TRunOptions& options) {
  const auto player = CreatePlayerBackend(options);
  const int status = RunProgram(options.Command, *player, options.Base, options.Ways);
  player->Sync();
  return ReportViolations(player->Player(), status, stderr);
}

}  // namespace voq::sim
