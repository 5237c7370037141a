/*
 * Serves port accesses from a simulated player and turns what went wrong into messages and exit
 * statuses. TMachineBackend stands in front: it sends the first served range on to the player at
 * the player's own addresses and answers for the other ranges from latches. TImagePlayer sets up
 * the model's faults once, at construction, then counts and forwards each access, rethrowing a
 * model's exception as TModelFailure. The report functions choose between the program's own status
 * and voqsim's.
 */
#include "PlayerBackend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace voq::sim {

TImagePlayer::TImagePlayer(std::uint8_t chipsPresent, const TImageView& image, const TPlayerFaults& faults)
    : Chips(chipsPresent, image.Pages, image.States), Model(Chips), FailAt(faults.ModelFailureAt) {
  Model.SetStatusByte(image.Identity.StatusByte);
  for (std::uint8_t chip = 0; chip < chipsPresent; ++chip) Model.SetFlashId(chip, image.Identity.FlashIds[chip]);
  // Records cost time on every access and nobody reads them here.
  Model.SetRecordAccesses(false);
  Model.SetRecordOperations(false);
  Model.SetPoweredOn(!faults.Off);
  if (faults.UnpluggedLines) Model.SetUnpluggedLines(*faults.UnpluggedLines);
  if (faults.BackAfterAccesses) Model.ReplugAfter(*faults.BackAfterAccesses);
  // MidPageReads counts only together with UnplugAfterPages; given alone it changes nothing. With
  // 3 pages and 10 reads, the cable comes out 10 status reads into the fourth transfer. Adding 1
  // to UINT32_MAX would wrap to 0, hence the special case.
  if (faults.UnplugAfterPages && faults.MidPageReads) {
    // Power gone in the middle of the next page transfer (the largest count
    // stands for the transfer after it: neither comes in a run's lifetime).
    const std::uint32_t pages = *faults.UnplugAfterPages;
    Model.UnplugDuring(pages == UINT32_MAX ? pages : pages + 1, *faults.MidPageReads);
  } else if (faults.UnplugAfterPages) {
    Model.UnplugAfter(*faults.UnplugAfterPages);
  }
  if (faults.FlakyRate) {
    Model.SetFlakyCable(*faults.FlakyRate, faults.FlakySeed.value_or(TVirtualPlayer::DefaultFlakySeed),
                        faults.FlakyExchanges);
  }
  // A linear page splits into chip place and page on that chip: 70000 is chip 2, page 4464, with
  // 32768 pages to a chip.
  const auto chip = [](std::uint32_t linear) { return static_cast<std::uint8_t>(linear / PagesPerChip); };
  const auto page = [](std::uint32_t linear) { return static_cast<std::uint16_t>(linear % PagesPerChip); };
  for (const std::uint32_t linear : faults.NeverReadyPages()) Model.SetNeverReady(chip(linear), page(linear));
  for (const auto& worn : faults.WornBytes()) Model.SetWornByte(chip(worn.Page), page(worn.Page), worn.Byte);
  for (std::uint8_t place = 0; place < MaxChips; ++place) {
    // Bit n stands for place n, so a mask of 5 silences places 0 and 2.
    if ((faults.SilentChips >> place & 1) != 0) Model.SetSilentChip(place);
  }
}

void TImagePlayer::CountAccess() {
  // Accesses are counted only when FailAt is set. The comparison is >=, so every access after the
  // chosen one fails too.
  if (FailAt && ++Accesses >= *FailAt) throw std::runtime_error("failed as asked at port access " + std::to_string(Accesses));
}

void TImagePlayer::Out(std::uint16_t port, std::uint8_t value) {
  try {
    // Counting comes first and inside the try: the access that is to fail never reaches the model,
    // and its exception becomes a TModelFailure like the model's own.
    CountAccess();
    Model.Out(port, value);
  } catch (const std::exception& failure) {
    throw TModelFailure(failure.what());
  }
}

std::uint8_t TImagePlayer::In(std::uint16_t port) {
  try {
    CountAccess();
    return Model.In(port);
  } catch (const std::exception& failure) {
    throw TModelFailure(failure.what());
  }
}

void TMachineBackend::Out(std::uint16_t port, std::uint8_t value) {
  const auto found = Served.Find(port, 1);
  if (!found) return Player.Out(port, value);  // no port of the machine's: the player says so
  const std::size_t range = *found;
  const std::uint16_t first = Served.All()[range].First;
  if (range == 0) {
    // The offset within the range is kept: with a player's port starting at 0x278, an access to
    // 0x27A arrives at 0x37A.
    Player.Out(static_cast<std::uint16_t>(PortBase + (port - first)), value);
  } else if (port == first) {
    Latches[range].Data = value;
  } else if (port == first + 2) {
    // Writes at any other offset of an unattached port are dropped.
    Latches[range].Control = value;
  }
}

std::uint8_t TMachineBackend::In(std::uint16_t port) {
  const auto found = Served.Find(port, 1);
  if (!found) return Player.In(port);
  const std::size_t range = *found;
  const std::uint16_t first = Served.All()[range].First;
  if (range == 0) return Player.In(static_cast<std::uint16_t>(PortBase + (port - first)));
  if (port == first) return Latches[range].Data;
  if (port == first + 2) return Latches[range].Control;
  return NothingAttached;
}

int ReportViolations(std::span<const std::string> kept, std::uint64_t count, int programStatus, std::FILE* out) {
  if (count == 0) return programStatus;
  for (const std::string& violation : kept) std::fprintf(out, "voqsim: protocol violation at %s\n", violation.c_str());
  // The list may hold fewer texts than were counted: 3 kept of 10 prints "7 more".
  if (count > kept.size())
    std::fprintf(out, "voqsim: ... and %llu more protocol violations\n",
                 static_cast<unsigned long long>(count - kept.size()));
  std::fprintf(out, "voqsim: the player saw %llu protocol violation%s; the program's exit status was %d\n",
               static_cast<unsigned long long>(count), count == 1 ? "" : "s", programStatus);
  return ViolationStatus;
}

int ReportModelFailure(std::string_view what, std::FILE* out) {
  // The precision gives the length, because a string_view need not end in a null character.
  std::fprintf(out, "voqsim: the player failed while it served the program, which was ended: %.*s\n",
               static_cast<int>(what.size()), what.data());
  return ModelFailureStatus;
}

int ReportViolations(const TVirtualPlayer& player, int programStatus, std::FILE* out) {
  std::vector<std::string> kept;
  for (const TViolation& violation : player.Violations()) kept.push_back(violation.Text());
  return ReportViolations(kept, player.ViolationCount(), programStatus, out);
}

}  // namespace voq::sim
