// The management tool's image header: sealing, unlocking, tampering and changing the passphrase.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image_format/image_header.h"

namespace {

using namespace veldractl;

// Making a header and trying a passphrase each cost a key derivation, so the tests use the minimum
// cost.
const KdfParameters kFast = MinimumKdfParameters();

// A header with the secrets reported when it was made, against which later unlocks are compared.
struct Made {
    uint8_t header[kHeaderSize];
    ImageSecrets secrets;
};

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failure the test is marked as failed but still gets a Made, which started out zeroed.
Made MakeHeader(const std::string& passphrase, int32_t algorithm = 2)
{
    Made m{};
    EXPECT_EQ(CreateHeader(passphrase.data(), passphrase.size(), algorithm, kFast, m.header, &m.secrets),
              HeaderStatus::Ok);
    return m;
}

bool SameSecrets(const ImageSecrets& a, const ImageSecrets& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Existing images hold these offsets: a changed constant would misread every one of them.
TEST(ImageLayout, OffsetsAreThoseOfStoredImages)
{
    EXPECT_EQ(kHeaderSize, 512u);
    EXPECT_EQ(kPartitionTypeOffset, 492u);
    EXPECT_EQ(kHeaderMacOffset, 496u);
    EXPECT_EQ(kHeaderMacOffset + kHeaderMacBytes, kHeaderSize);
    EXPECT_EQ(kDefaultDataOffset, 512u);
    EXPECT_EQ(kAlignedDataOffset, 4096u);
    // The copy takes the last 512 bytes of the image: for 1 MiB that is 1048576 - 512 = 1048064.
    EXPECT_EQ(HeaderCopyOffset(1 << 20), (1 << 20) - 512);
}

TEST(ImageHeader, UnlocksWithItsPassphraseOnly)
{
    Made m = MakeHeader("correct horse");
    ImageSecrets opened;
    ASSERT_EQ(UnlockHeader(m.header, "correct horse", 13, &opened), HeaderStatus::Ok);
    EXPECT_TRUE(SameSecrets(opened, m.secrets));
    ImageSecrets untouched;
    // A known fill, so that a failed unlock that wrote even part of its output would show in the
    // comparison below.
    std::memset(&untouched, 0x5A, sizeof untouched);
    ImageSecrets copy = untouched;
    // Same length and only the last letter differs, so the refusal cannot come from the length.
    EXPECT_EQ(UnlockHeader(m.header, "correct horsf", 13, &untouched), HeaderStatus::WrongPassphrase);
    EXPECT_TRUE(SameSecrets(untouched, copy));
    EXPECT_EQ(UnlockHeader(m.header, "", 0, &untouched), HeaderStatus::WrongPassphrase);
    HeaderInfo info;
    // Reading the info takes no passphrase: version, cipher and cost are stored in the clear.
    ASSERT_EQ(ReadHeaderInfo(m.header, &info), HeaderStatus::Ok);
    EXPECT_EQ(info.algorithm, 2);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.kdf.opsLimit, kFast.opsLimit);
}

TEST(ImageHeader, EveryImageHasItsOwnSecrets)
{
    // Passphrase, cipher and cost are the same for both, so whatever differs was chosen anew for
    // each header.
    Made a = MakeHeader("same"), b = MakeHeader("same");
    EXPECT_FALSE(SameSecrets(a.secrets, b.secrets));
    EXPECT_NE(std::memcmp(a.header, b.header, kHeaderSize), 0);
    // Key material and whitening are not copies of each other.
    EXPECT_NE(std::memcmp(a.secrets.keyMaterial, a.secrets.whitening, kKeyMaterialSize), 0);
}

TEST(ImageHeader, ChangedBytesAreDetected)
{
    Made m = MakeHeader("pass", 3);
    // Each case writes one byte and names the status expected with the right passphrase. Bad clear
    // fields are told apart by their own statuses. A change that still parses gives
    // WrongPassphrase, because a version 1 header cannot tell tampering from a wrong passphrase:
    // cipher 5 is unknown and so Damaged, while cipher 2 is known and fails only on
    // authentication.
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        HeaderStatus status;
    } cases[] = {
        {"magic", 0, 'X', HeaderStatus::NotAnImageHeader},
        {"version", 8, 3, HeaderStatus::UnknownVersion},
        {"cipher to an unknown one", 10, 5, HeaderStatus::Damaged},
        {"cipher to another known one", 10, 2, HeaderStatus::WrongPassphrase},
        {"cost beyond the limit", 19, 0x40, HeaderStatus::Damaged},
        {"salt", 30, 0xFF, HeaderStatus::WrongPassphrase},
        {"nonce", 50, 0xFF, HeaderStatus::WrongPassphrase},
        {"sealed secret", 70, 0xFF, HeaderStatus::WrongPassphrase},
        {"reserved byte", 300, 1, HeaderStatus::WrongPassphrase},
        {"last byte", 511, 1, HeaderStatus::WrongPassphrase},
        {"partition type, the driver's own", kPartitionTypeOffset, 7, HeaderStatus::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t changed[kHeaderSize];
        std::memcpy(changed, m.header, kHeaderSize);
        // The salt, nonce and sealed bytes vary from run to run and may already hold the value.
        // Its lowest bit is then flipped, so 0xFF over 0xFF becomes 0xFE and the byte really
        // changes.
        changed[c.offset] = c.value == changed[c.offset] ? static_cast<uint8_t>(c.value ^ 1) : c.value;
        ImageSecrets opened{};
        EXPECT_EQ(UnlockHeader(changed, "pass", 4, &opened), c.status);
        if (c.status == HeaderStatus::Ok) {
            EXPECT_TRUE(SameSecrets(opened, m.secrets));
        }
    }
}

TEST(ImageHeader, NewPassphraseKeepsTheSecretsAndThePartitionType)
{
    Made m = MakeHeader("old");
    // Set without resealing, which is possible because this byte is outside what the passphrase
    // authenticates. The rewrapped header must carry it over.
    m.header[kPartitionTypeOffset] = 7;
    uint8_t rewrapped[kHeaderSize];
    ASSERT_EQ(RewrapHeader(m.header, "old", 3, "new", 3, kFast, rewrapped), HeaderStatus::Ok);
    ImageSecrets opened;
    ASSERT_EQ(UnlockHeader(rewrapped, "new", 3, &opened), HeaderStatus::Ok);
    EXPECT_TRUE(SameSecrets(opened, m.secrets));
    EXPECT_EQ(UnlockHeader(rewrapped, "old", 3, &opened), HeaderStatus::WrongPassphrase);
    EXPECT_EQ(rewrapped[kPartitionTypeOffset], 7);
    uint8_t untouched[kHeaderSize];
    // Filled with a pattern to show that a refused rewrap writes nothing to its output.
    std::memset(untouched, 0xAA, sizeof untouched);
    EXPECT_EQ(RewrapHeader(m.header, "wrong", 5, "new", 3, kFast, untouched), HeaderStatus::WrongPassphrase);
    for (uint8_t b : untouched)
        ASSERT_EQ(b, 0xAA);
}

TEST(ImageHeader, RefusesImpossibleRequests)
{
    uint8_t header[kHeaderSize];
    ImageSecrets secrets;
    // 5 and 8 are not known ciphers, and the third request asks for zero passes. All three are
    // refused with the same status as a header holding such values.
    EXPECT_EQ(CreateHeader("p", 1, 5, kFast, header, &secrets), HeaderStatus::Damaged);
    EXPECT_EQ(CreateHeader("p", 1, 8, kFast, header, &secrets), HeaderStatus::Damaged);
    EXPECT_EQ(CreateHeader("p", 1, 2, KdfParameters{0, 8}, header, &secrets), HeaderStatus::Damaged);
    uint8_t zeros[kHeaderSize] = {};
    HeaderInfo info;
    EXPECT_EQ(ReadHeaderInfo(zeros, &info), HeaderStatus::NotAnImageHeader);
}

}  // namespace
