/*
 * Packs an old and a new header into one record closed by a digest, tells later whether that
 * record is whole, and tells whether a header is a byte-by-byte mix of two known ones.
 */
#include "image_format/header_journal.h"

#include <sodium.h>

#include <cstring>

namespace veldractl {
namespace {

constexpr char kJournalMagic[kHeaderJournalMagicBytes] = {'V', 'L', 'D', 'R', 'J', 'R', 'N', '1'};
constexpr size_t kDigestAt = kHeaderJournalBytes - kHeaderJournalDigestBytes;
static_assert(kJournalNewHeaderAt + kHeaderSize == kDigestAt);

void Digest(const uint8_t* record, uint8_t out[kHeaderJournalDigestBytes])
{
    crypto_generichash(out, kHeaderJournalDigestBytes, record, kDigestAt, nullptr, 0);
}

}  // namespace

void BuildHeaderJournal(const uint8_t oldHeader[kHeaderSize], const uint8_t newHeader[kHeaderSize],
                        uint8_t record[kHeaderJournalBytes])
{
    std::memcpy(record, kJournalMagic, sizeof kJournalMagic);
    std::memcpy(record + kJournalOldHeaderAt, oldHeader, kHeaderSize);
    std::memcpy(record + kJournalNewHeaderAt, newHeader, kHeaderSize);
    // Last, as the digest covers the magic and both headers, which must be in place first.
    Digest(record, record + kDigestAt);
}

bool HeaderJournalWhole(const uint8_t record[kHeaderJournalBytes])
{
    uint8_t digest[kHeaderJournalDigestBytes];
    Digest(record, digest);
    return std::memcmp(record, kJournalMagic, sizeof kJournalMagic) == 0 &&
           std::memcmp(digest, record + kDigestAt, sizeof digest) == 0;
}

bool TornBetween(const uint8_t current[kHeaderSize], const uint8_t a[kHeaderSize], const uint8_t b[kHeaderSize])
{
    // With a = 1 2 and b = 3 4, a current of 1 4 passes and 1 5 fails; a or b unchanged passes
    // too.
    for (size_t i = 0; i < kHeaderSize; ++i)
        if (current[i] != a[i] && current[i] != b[i])
            return false;
    return true;
}

}  // namespace veldractl
