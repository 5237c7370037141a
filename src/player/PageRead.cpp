/*
 * Gets flash pages off the player and decides when their bytes can be believed. A single read
 * checks the link and the chip before asking for data; the verified form repeats that whole
 * sequence, keeps each result and compares them. When too few agree, a vote at each byte place
 * gives the likeliest page. The run reader at the end works on a page source instead of the link,
 * so it serves a player and an image alike.
 */
#include "player/PageRead.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace voq {

namespace {

TLinkFault ReadPageOnce(TVoqLink& link, std::uint8_t chip, std::uint16_t page, std::int32_t count,
                        std::span<std::uint8_t> destination) {
  if (const TLinkFault fault = link.KeepLinkAlive(); fault != TLinkFault::None) return fault;
  if (const TLinkFault fault = link.CheckFlashId(chip); fault != TLinkFault::None) return fault;
  if (link.ReadFlashRam(chip, page, count, destination)) return TLinkFault::None;
  // A chip that never gets ready may be one whose player has gone: ask it.
  const TLinkFault player = link.CheckPlayer();
  // NotReady is reported only when the player still answers; otherwise its own fault explains the
  // silence better.
  return player != TLinkFault::None ? player : TLinkFault::NotReady;
}

// Reads the page until its reads agree: two, when the first two do; once
// they have differed, the cable is known to garble this page, and two reads
// garbled alike would pass for the page, so three. Every read is kept: on a
// poor cable the first read may be the bad one.
// At each place, the byte most of the reads gave; the earliest of the most
// given on a tie.
void PutLikeliest(std::span<const std::uint8_t> reads, std::size_t size, std::span<std::uint8_t> likeliest) {
  // The count comes from the bytes kept, so an earlier read handed in by the caller votes too. The
  // test for zero avoids a division by zero.
  const std::size_t count = size == 0 ? 0 : reads.size() / size;
  for (std::size_t at = 0; at < size; ++at) {
    std::array<std::uint8_t, 256> times{};
    std::uint8_t best = reads[at];
    for (std::size_t read = 0; read < count; ++read) {
      const std::uint8_t byte = reads[read * size + at];
      if (++times[byte] > times[best]) best = byte;
    }
    likeliest[at] = best;
  }
}

// Keeps the reads one after another in a single buffer and compares each new one with all before
// it. Destination is written only on agreement, and likeliest only when the limit is reached
// without it; a link fault ends the work at once and leaves both alone.
TLinkFault ReadPageUntilReadsAgree(TVoqLink& link, std::uint8_t chip, std::uint16_t page, std::int32_t count,
                                   std::span<std::uint8_t> destination, std::span<std::uint8_t> likeliest,
                                   std::span<const std::uint8_t> earlier, int* reads) {
  const auto size = static_cast<std::size_t>(std::max<std::int32_t>(count, 0));
  if (destination.size() < size) throw std::length_error("ReadFlashPage: destination smaller than the count");
  // An empty page is never seeded, as there would be no bytes to compare with.
  const bool seeded = earlier.size() >= size && size > 0;
  TVerifyTally& tally = link.Tally();
  ++tally.Pages;
  std::vector<std::uint8_t> kept;
  kept.reserve(2 * size);
  if (seeded) kept.assign(earlier.begin(), earlier.begin() + static_cast<std::ptrdiff_t>(size));
  // Makes a fresh span at each call, because the resize in the loop can move the buffer and would
  // leave a stored span dangling.
  const auto readAt = [&](int read) { return std::span(kept).subspan(static_cast<std::size_t>(read) * size, size); };
  if (reads) *reads = 0;
  // A seeded run starts at index 1 with the earlier read in slot 0, so its first new read can
  // already settle the page.
  for (int read = seeded ? 1 : 0; read < VerifyReadLimit; ++read) {
    if (read == 2) ++tally.PagesReadAgain;
    if (read >= 2) ++tally.ExtraReads;
    kept.resize(static_cast<std::size_t>(read + 1) * size);
    // Counted before the read is made, so one that ends in a fault is included.
    if (reads) ++*reads;
    if (const TLinkFault fault = ReadPageOnce(link, chip, page, count, readAt(read)); fault != TLinkFault::None) {
      return fault;
    }
    int agreeing = 0;
    for (int other = 0; other < read; ++other) {
      if (std::ranges::equal(readAt(read), readAt(other))) ++agreeing;
    }
    // The new read is not in agreeing, so 1 means two equal reads and 2 means three. With reads A,
    // B, A the third finds one equal and the loop goes on; a fourth A finds two and settles the
    // page.
    if (agreeing >= (read == 1 ? 1 : 2)) {
      std::ranges::copy(readAt(read), destination.begin());
      return TLinkFault::None;
    }
  }
  if (likeliest.size() >= size) PutLikeliest(kept, size, likeliest);
  return TLinkFault::Unreliable;
}

}  // namespace

TLinkFault ReadFlashPage(TVoqLink& link, std::uint8_t chip, std::uint16_t page, std::int32_t count,
                         std::span<std::uint8_t> destination, std::span<std::uint8_t> likeliest) {
  if (link.ReadCheck() == TReadCheck::Verified) {
    return ReadPageUntilReadsAgree(link, chip, page, count, destination, likeliest, {}, nullptr);
  }
  return ReadPageOnce(link, chip, page, count, destination);
}

TLinkFault ReadFlashPageUntilReadsAgree(TVoqLink& link, std::uint8_t chip, std::uint16_t page, std::int32_t count,
                                        std::span<std::uint8_t> destination, std::span<std::uint8_t> likeliest,
                                        std::span<const std::uint8_t> earlier, int* reads) {
  return ReadPageUntilReadsAgree(link, chip, page, count, destination, likeliest, earlier, reads);
}

TPagesRead ReadFlashPages(TPageSource& pages, std::uint8_t chip, std::uint16_t firstPage, std::int32_t byteCount,
                          std::span<std::uint8_t> buffer, std::int32_t pageSize) {
  // Nothing to read counts as success, and no page is asked for.
  if (pageSize <= 0 || byteCount <= 0) return {};
  if (buffer.size() < static_cast<std::size_t>(byteCount)) {
    throw std::length_error("ReadFlashPages: buffer smaller than the byte count");
  }
  // For example, 1000 bytes at 264 a page are 3 whole pages (792 bytes) and a rest of 208, which
  // goes to offset 792.
  const std::int32_t wholePages = byteCount / pageSize;
  const std::int32_t rest = byteCount % pageSize;
  const auto readPage = [&](std::int32_t page, std::span<std::uint8_t> destination) {
    const auto number = static_cast<std::uint16_t>(firstPage + page);
    return TPagesRead{pages.ReadPage({chip, number}, pageSize, destination), number};
  };
  const auto size = static_cast<std::size_t>(pageSize);
  for (std::int32_t page = 0; page < wholePages; ++page) {
    const TPagesRead read = readPage(page, buffer.subspan(static_cast<std::size_t>(page) * size, size));
    // Pages already copied stay in buffer when a later one fails; the returned number tells how
    // far the run came.
    if (read.Fault != TPageFault::None) return read;
  }
  if (rest > 0) {
    // The source is asked for pageSize bytes even for the last part, more than the end of buffer
    // may hold.
    std::vector<std::uint8_t> scratch(size);
    if (const TPagesRead read = readPage(wholePages, scratch); read.Fault != TPageFault::None) return read;
    std::copy_n(scratch.begin(), rest, buffer.begin() + static_cast<std::ptrdiff_t>(wholePages) * pageSize);
  }
  return {};
}

}  // namespace voq
