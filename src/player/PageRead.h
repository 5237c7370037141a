#pragma once
// Reading flash pages from the player: one page, or a run of pages.

#include <cstdint>
#include <span>

#include "link/DeviceLink.h"
#include "player/PageSource.h"

namespace voq {

// One page read as every read path makes it (a write that covers part of a
// page reads the page this way too): KeepLinkAlive, ReadFlashId on
// the page's chip (CheckFlashId), then ReadFlashRam of count bytes into
// destination. TLinkFault::None when the page came from the player; otherwise
// what kept it away. A player that the keep-alive poll or the chip's
// identification shows gone is not asked for the page: destination then
// stays as it was, as it does when the chip does not get ready. A chip that
// does not get ready is followed by one more check of the player, so that a
// player that went away is named as such.
//
// When the link's reads are verified (TReadCheck::Verified), the page is
// read so, whole sequence and all, twice; when the two reads differ, it is
// read again until three of its reads agree byte for byte, at most
// VerifyReadLimit reads in all. The bytes they agree on go to destination.
// TLinkFault::Unreliable, destination untouched, when they never agreed;
// likeliest, when it is given (count bytes at least), then receives the
// likeliest bytes of the page: at each place, the byte most of its reads
// gave (the earliest such on a tie). The link's tally counts the page and
// its reads beyond two.
TLinkFault ReadFlashPage(TVoqLink& link, std::uint8_t chip, std::uint16_t page, std::int32_t count,
                         std::span<std::uint8_t> destination, std::span<std::uint8_t> likeliest = {});

// The same reads until they agree, whatever the link's check: the dump
// confirms each page so. earlier, when given (count bytes at least), is a
// read of the page made before, which counts as the first: one more read
// equal to it settles the page. reads, when given, receives the number of
// reads made here.
TLinkFault ReadFlashPageUntilReadsAgree(TVoqLink& link, std::uint8_t chip, std::uint16_t page, std::int32_t count,
                                        std::span<std::uint8_t> destination, std::span<std::uint8_t> likeliest = {},
                                        std::span<const std::uint8_t> earlier = {}, int* reads = nullptr);

// What a run of page reads came to: TPageFault::None when every page came;
// otherwise why the first that did not come stayed away, and its number.
struct TPagesRead {
  TPageFault Fault = TPageFault::None;
  std::uint16_t Page = 0;
};

// Reads byteCount bytes into buffer from pages firstPage, firstPage + 1, ...
// of chip, taking pageSize bytes from the start of each, through pages; a
// final part page goes through a scratch page. Stops at the first page that
// does not come.
TPagesRead ReadFlashPages(TPageSource& pages, std::uint8_t chip, std::uint16_t firstPage, std::int32_t byteCount,
                          std::span<std::uint8_t> buffer, std::int32_t pageSize);

}  // namespace voq
