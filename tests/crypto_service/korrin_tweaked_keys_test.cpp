// Keys of the tweaked modes through the crypto service's requests: all 64 key bytes reach the
// XTS session, the whitening block is not applied, the start value numbers the first sector in
// full 64 bits, and what is not whole sectors or has equal key halves is refused.
#include <gtest/gtest.h>

#include "korrin_client.h"
#include "xts_reference.h"

namespace {

// Creates keys with the tweaked key length and runs whole buffers through encrypt and decrypt
// requests, numbering the sectors from a chosen start. AES results are compared with an
// independent OpenSSL computation; the tests run for both AES and Twofish check properties
// instead, such as equal sectors encrypting differently. Sectors builds the request and transforms
// the caller's vector in place, so tests keep a copy of the plaintext where they need it later. A
// refused key shows in the reply record, a refused transform in the status.
class KorrinTweakedTest : public KorrinTest {
protected:
    KorrinReply Sectors(ULONG code, uint32_t keyHandle, std::vector<uint8_t>& data, uint64_t firstSector)
    {
        korrin::TransformRequest request{};
        korrin::SignRequest(&request.Header);
        request.KeyHandle = keyHandle;
        // The number is stored little-endian: (1 << 40) + 3 puts 3 in StartValue[0] and 1 in
        // StartValue[5].
        for (int i = 0; i < 8; ++i)
            request.StartValue[i] = static_cast<uint8_t>(firstSector >> (8 * i));
        request.Length = static_cast<uint32_t>(data.size());
        return Ioctl(code, &request, sizeof request, data.data(), static_cast<ULONG>(data.size()));
    }
};

TEST_F(KorrinTweakedTest, XtsAesKeyStoresSectorsAsStandardXtsOfTheirNumbers)
{
    auto key = Pattern<64>(7);
    const uint32_t kh = CreateKey(korrin::kAesXts, key, Pattern<512>(8), korrin::kTweakedKeyLength);
    ASSERT_NE(kh, 0u);
    // Eight sectors from 255 carry into the number's second byte at 256, and the last start does
    // not fit in 32 bits.
    for (uint64_t first : {uint64_t{0}, uint64_t{255}, (uint64_t{1} << 40) + 3}) {
        SCOPED_TRACE(first);
        std::vector<uint8_t> plain(512 * 8);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>(i / 512);  // sectors of one repeated byte
        std::vector<uint8_t> data = plain;
        ASSERT_EQ(Sectors(korrin::kIoctlEncrypt, kh, data, first).status, STATUS_SUCCESS);
        // No whitening: exactly XTS-AES-256 under the 64 key bytes with the sector numbers.
        EXPECT_EQ(Hex(data), Hex(OpenSslXtsSectors(key.data(), first, plain, true)));
        ASSERT_EQ(Sectors(korrin::kIoctlDecrypt, kh, data, first).status, STATUS_SUCCESS);
        EXPECT_EQ(data, plain);
    }
}

TEST_F(KorrinTweakedTest, EveryKeyByteCountsAndTheLastReachesTheSession)
{
    auto key = Pattern<64>(9);
    auto other = key;
    // The keys differ in one bit of their last byte, so a service that dropped or cleared that
    // byte would encrypt alike under both handles.
    other[63] ^= 1;
    const uint32_t a = CreateKey(korrin::kAesXts, key, Pattern<512>(1), korrin::kTweakedKeyLength);
    const uint32_t b = CreateKey(korrin::kAesXts, other, Pattern<512>(1), korrin::kTweakedKeyLength);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    std::vector<uint8_t> x(512, 0x11), y(512, 0x11);
    ASSERT_EQ(Sectors(korrin::kIoctlEncrypt, a, x, 5).status, STATUS_SUCCESS);
    ASSERT_EQ(Sectors(korrin::kIoctlEncrypt, b, y, 5).status, STATUS_SUCCESS);
    EXPECT_NE(x, y);
}

struct TweakedAlgorithm {
    int32_t algorithm;
    const char* name;
};

class KorrinTweakedAlgorithmTest : public KorrinTweakedTest, public ::testing::WithParamInterface<TweakedAlgorithm> {};

TEST_P(KorrinTweakedAlgorithmTest, EqualHalvesAreRefused)
{
    auto key = Pattern<64>(3);
    // Copies the first 32 bytes over the last 32, making the XTS data key and tweak key the same.
    std::memcpy(key.data() + 32, key.data(), 32);
    auto record = CreateRecord(GetParam().algorithm, key, Pattern<512>(4), korrin::kTweakedKeyLength);
    ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
    EXPECT_EQ(record.Header.ErrorCode, korrin::kErrorKeyNotCreated);
    EXPECT_EQ(record.KeyHandle, 0u);
}

TEST_P(KorrinTweakedAlgorithmTest, EqualSectorsDifferAndPartialSectorsAreRefusedUnchanged)
{
    const uint32_t kh = CreateKey(GetParam().algorithm, Pattern<64>(5), Pattern<512>(6), korrin::kTweakedKeyLength);
    ASSERT_NE(kh, 0u);
    std::vector<uint8_t> data(512 * 2, 0);
    ASSERT_EQ(Sectors(korrin::kIoctlEncrypt, kh, data, 41).status, STATUS_SUCCESS);
    EXPECT_NE(std::vector<uint8_t>(data.begin(), data.begin() + 512),
              std::vector<uint8_t>(data.begin() + 512, data.end()));
    // The same sector at another number is stored differently too.
    std::vector<uint8_t> again(512, 0);
    // Cut to 32 bits, 41 + (1 << 32) would be 41 again and would repeat the first sector's
    // ciphertext.
    ASSERT_EQ(Sectors(korrin::kIoctlEncrypt, kh, again, 41 + (uint64_t{1} << 32)).status, STATUS_SUCCESS);
    EXPECT_NE(again, std::vector<uint8_t>(data.begin(), data.begin() + 512));

    // 600 bytes are one whole sector and 88 more; the request is refused as a whole, so even the
    // complete sector must stay unchanged.
    std::vector<uint8_t> partial(600, 0x42);
    EXPECT_EQ(Sectors(korrin::kIoctlEncrypt, kh, partial, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(partial, std::vector<uint8_t>(600, 0x42));

    korrin::KeyHandleRequest reply;
    ASSERT_EQ(KeyRequest(korrin::kIoctlFreeKey, kh, &reply).status, STATUS_SUCCESS);
    EXPECT_EQ(Sectors(korrin::kIoctlEncrypt, kh, data, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    // No block under this tag may outlive the freed key.
    EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
}

// The last argument names each instance by its algorithm, so a test ends in /AesXts or /TwofishXts
// rather than an index.
INSTANTIATE_TEST_SUITE_P(Algorithms, KorrinTweakedAlgorithmTest,
                         ::testing::Values(TweakedAlgorithm{korrin::kAesXts, "AesXts"},
                                           TweakedAlgorithm{korrin::kTwofishXts, "TwofishXts"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KorrinTweakedTest, NumbersBesideTheTweakedModesSelectNothing)
{
    // The records carry a valid tweaked key length and unequal key halves, leaving the algorithm
    // number as the reason for refusal.
    for (int32_t algorithm : {5, 8, -1, 15, 18}) {
        auto record = CreateRecord(algorithm, Pattern<64>(1), Pattern<512>(2), korrin::kTweakedKeyLength);
        ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
        EXPECT_EQ(record.Header.ErrorCode, korrin::kErrorKeyNotCreated) << algorithm;
    }
}

}  // namespace
