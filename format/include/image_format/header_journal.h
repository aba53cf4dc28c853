// The record of a header change, written beside the image as "<image>.header-journal" before
// the header is touched: magic, the old header, the new header, and a BLAKE2b digest of all
// that comes before it, so that a record cut short by a crash is told from a whole one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_format/image_layout.h"

namespace veldractl {

// The suffix of the header journal beside the image.
inline constexpr const char* kHeaderJournalSuffix = ".header-journal";

constexpr size_t kHeaderJournalMagicBytes = 8;
constexpr size_t kHeaderJournalDigestBytes = 32;
constexpr size_t kHeaderJournalBytes = kHeaderJournalMagicBytes + 2 * kHeaderSize + kHeaderJournalDigestBytes;
// Where the two headers lie in a record.
constexpr size_t kJournalOldHeaderAt = kHeaderJournalMagicBytes;
constexpr size_t kJournalNewHeaderAt = kJournalOldHeaderAt + kHeaderSize;

// Puts the magic and the two headers in record and seals it with its digest.
void BuildHeaderJournal(const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize],
                        uint8_t record[kHeaderJournalBytes]);
// True for a whole record: its magic and its digest hold.
bool HeaderJournalWhole(const uint8_t record[kHeaderJournalBytes]);

// True when current is what a write of b over a, cut short at any point, can leave: every byte
// is a's or b's.
bool TornBetween(const uint8_t current[kHeaderSize], const uint8_t a[kHeaderSize], const uint8_t b[kHeaderSize]);

}  // namespace veldractl
