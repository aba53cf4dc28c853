// The record of a header change: a whole record is told from one cut short or changed
// anywhere, and a header found at offset 0 is matched against the two it records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image_format/header_journal.h"

namespace {

using namespace veldractl;

// The two fills differ by 6i + 3, which is odd, so the headers differ at every offset and each
// byte tells which header it came from: at offset 200 they hold 200 and 123.
struct Headers {
    uint8_t oldHeader[kHeaderSize];
    uint8_t newHeader[kHeaderSize];
    Headers()
    {
        for (size_t i = 0; i < kHeaderSize; ++i) {
            oldHeader[i] = static_cast<uint8_t>(i);
            newHeader[i] = static_cast<uint8_t>(i * 7 + 3);
        }
    }
};

TEST(HeaderJournal, HoldsBothHeadersWhereItSays)
{
    Headers h;
    uint8_t record[kHeaderJournalBytes];
    BuildHeaderJournal(h.oldHeader, h.newHeader, record);
    EXPECT_TRUE(HeaderJournalWhole(record));
    EXPECT_EQ(std::memcmp(record + kJournalOldHeaderAt, h.oldHeader, kHeaderSize), 0);
    EXPECT_EQ(std::memcmp(record + kJournalNewHeaderAt, h.newHeader, kHeaderSize), 0);
    EXPECT_EQ(std::memcmp(record, "VLDRJRN1", kHeaderJournalMagicBytes), 0) << "the stored magic";
}

TEST(HeaderJournal, AnyChangedByteMakesItIncomplete)
{
    Headers h;
    uint8_t whole[kHeaderJournalBytes];
    BuildHeaderJournal(h.oldHeader, h.newHeader, whole);
    // Both ends of the magic, the first byte of the old header, one inside the new header, the
    // first byte after it and the last byte of the record.
    const size_t offsets[] = {0,
                              kHeaderJournalMagicBytes - 1,
                              kJournalOldHeaderAt,
                              kJournalNewHeaderAt + 100,
                              kJournalNewHeaderAt + kHeaderSize,
                              kHeaderJournalBytes - 1};
    for (size_t at : offsets) {
        SCOPED_TRACE(at);
        uint8_t record[kHeaderJournalBytes];
        // Each round starts from the whole record again, so exactly one bit is wrong at a time.
        std::memcpy(record, whole, sizeof record);
        record[at] ^= 1;
        EXPECT_FALSE(HeaderJournalWhole(record));
    }
    // A record cut short by a crash: the rest of the file reads as zeros.
    uint8_t cut[kHeaderJournalBytes] = {};
    // The magic is intact here, so it alone must not make a record count as whole.
    std::memcpy(cut, whole, kJournalNewHeaderAt);
    EXPECT_FALSE(HeaderJournalWhole(cut));
}

TEST(HeaderJournal, TornHeadersMixOnlyTheTwoRecorded)
{
    Headers h;
    uint8_t torn[kHeaderSize];
    // The first 200 bytes come from the new header and the other 312 from the old one, as when a
    // write stops partway.
    std::memcpy(torn, h.newHeader, 200);
    std::memcpy(torn + 200, h.oldHeader + 200, kHeaderSize - 200);
    // Either header on its own also counts: a write that never began or that finished is still a
    // mix of the two.
    EXPECT_TRUE(TornBetween(h.oldHeader, h.oldHeader, h.newHeader));
    EXPECT_TRUE(TornBetween(h.newHeader, h.oldHeader, h.newHeader));
    EXPECT_TRUE(TornBetween(torn, h.oldHeader, h.newHeader));
    // Gives a value found in neither header: 44 ^ 55 ^ 0xFF is 228. One such byte is enough to
    // refuse the mix.
    torn[300] = static_cast<uint8_t>(h.oldHeader[300] ^ h.newHeader[300] ^ 0xFF);
    ASSERT_NE(torn[300], h.oldHeader[300]);
    ASSERT_NE(torn[300], h.newHeader[300]);
    EXPECT_FALSE(TornBetween(torn, h.oldHeader, h.newHeader));
}

}  // namespace
