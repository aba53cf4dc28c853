// The TwoFish session: keyed from the first 16 bytes of SHA-1 of the key bytes, whole blocks
// in ECB, output lengths, in-place use and the module table entries.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "cipher/module.h"
#include "cipher/session.h"
#include "test_platform.h"
#include "twofish/twofish_fast.h"
#include "twofish/twofish_session.h"
#include "twofish_test_util.h"

using namespace twofish_test;

namespace {

// Owns an untyped session handle, so the unique_ptr below can end the session even when a failed
// ASSERT leaves the test early. A unique_ptr skips its deleter for a null pointer.
struct SessionDeleter {
    void operator()(void* s) const { TwoFish::EndSession(s); }
};
using Session = std::unique_ptr<void, SessionDeleter>;

// The null check is an EXPECT because ASSERT needs a function returning void. A failed open is
// therefore reported here, yet the null handle still reaches the caller.
Session Open(const Bytes& key)
{
    Session s(TwoFish::InitSession(key.data(), static_cast<uint32_t>(key.size())));
    EXPECT_NE(s.get(), nullptr);
    return s;
}

Bytes Transform(void* s, const Bytes& in, bool decrypt, uint32_t* outLength = nullptr)
{
    // The buffer is exactly as long as the input, and the callers pass whole blocks, so each
    // output byte is overwritten.
    Bytes out(in.size(), 0);
    // A start value that no call here would report. If the function left the length unwritten, a
    // caller checking it would see this value and not its own earlier one.
    uint32_t length = 0xDEADBEEF;
    auto f = decrypt ? TwoFish::DecryptData : TwoFish::EncryptData;
    f(s, in.data(), static_cast<uint32_t>(in.size()), out.data(), &length);
    if (outLength)
        *outLength = length;
    return out;
}

// SHA-1 yields 20 bytes. The last 4 are dropped, which leaves a 128-bit key.
Bytes Sha1Prefix(const Bytes& key)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(key.data(), key.size(), digest);
    return Bytes(digest, digest + 16);
}

TEST(TwofishSession, KeyIsTheFirstSixteenDigestBytes)
{
    std::mt19937 rng(17);
    const Bytes withZero = {'a', 'b', 0, 'c', 'd'};
    // The keys cover the empty one, a lone zero byte and a zero in the middle, which would expose
    // a length taken from a terminator. 64 bytes fill one SHA-1 input block and 301 span several.
    for (const Bytes& key : {Bytes{}, Bytes{0}, withZero, RandomBytes(rng, 64), RandomBytes(rng, 301)}) {
        SCOPED_TRACE(key.size());
        const Bytes plain = RandomBytes(rng, 512);
        Session s = Open(key);
        uint32_t length = 0;
        const Bytes ct = Transform(s.get(), plain, false, &length);
        EXPECT_EQ(length, 512u);

        // The same as the raw-key functions and nettle keyed with the digest prefix.
        const Bytes raw = Sha1Prefix(key);
        // One heap tuple owns the three records, and k, c and mds are references into it, so it
        // has to live until FastEncrypt has run.
        auto records = std::make_unique<std::tuple<TwofishKey, TwofishCipher, TwofishMdsTable>>();
        auto& [k, c, mds] = *records;
        ASSERT_EQ(DoKeyMaterial(raw.data(), &k, &c, &mds), 0);
        Bytes fast(512);
        ASSERT_EQ(FastEncrypt(plain.data(), fast.data(), 512, &k, &c), 0);
        EXPECT_EQ(HexUpper(ct), HexUpper(fast));
        EXPECT_EQ(HexUpper(ct), HexUpper(Oracle(raw).Ecb(plain)));

        EXPECT_EQ(Transform(s.get(), ct, true, &length), plain);
        EXPECT_EQ(length, 512u);
    }
}

TEST(TwofishSession, EmptyKeyUsesTheDigestOfTheEmptyMessage)
{
    // SHA-1("") = da39a3ee5e6b4b0d3255bfef95601890afd80709.
    Session s = Open(Bytes{});
    const Bytes plain(16, 0);
    // The oracle key is the first 32 of the digest's 40 hex digits, which is 16 bytes.
    EXPECT_EQ(HexUpper(Transform(s.get(), plain, false)),
              HexUpper(Oracle(FromHex("da39a3ee5e6b4b0d3255bfef95601890")).Ecb(plain)));
}

TEST(TwofishSession, SessionsDependOnEveryKeyByteAndOnlyOnThem)
{
    std::mt19937 rng(23);
    const Bytes plain = RandomBytes(rng, 64);
    // Keys a and b differ only after their zero byte, and the fourth session uses just the bytes
    // before it. Read as C strings, all of them would be {1, 2} and the ciphertexts would match.
    const Bytes a = {1, 2, 0, 3};
    const Bytes b = {1, 2, 0, 4};
    Session s1 = Open(a), s2 = Open(a), s3 = Open(b), s4 = Open(Bytes{1, 2});
    const Bytes c1 = Transform(s1.get(), plain, false);
    EXPECT_EQ(Transform(s2.get(), plain, false), c1);
    EXPECT_NE(Transform(s3.get(), plain, false), c1);
    EXPECT_NE(Transform(s4.get(), plain, false), c1);
}

TEST(TwofishSession, OutputLengthAndWrittenBytes)
{
    std::mt19937 rng(31);
    const Bytes key = RandomBytes(rng, 64);
    Session s = Open(key);
    const Oracle oracle(Sha1Prefix(key));
    // The reported length and the bytes written are separate results. Below one block the input
    // length is reported although nothing is written: 10 gives 10 and 0. From 16 upwards both are
    // rounded down to whole blocks: 40 gives 32 and 32.
    struct Case {
        uint32_t length;
        uint32_t outLength;
        uint32_t written;
    };
    const Case cases[] = {{0, 0, 0},    {1, 1, 0},    {10, 10, 0},  {15, 15, 0},
                          {16, 16, 16}, {17, 16, 16}, {40, 32, 32}, {512, 512, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        for (bool decrypt : {false, true}) {
            const Bytes in = RandomBytes(rng, c.length);
            // Eight extra bytes and a fill of 0xEE reveal a write past the whole blocks. For
            // length 40 the buffer has 48 bytes: 32 of output, then 16 that must still be 0xEE.
            Bytes out(c.length + 8, 0xEE);
            uint32_t outLength = 0xDEADBEEF;
            (decrypt ? TwoFish::DecryptData : TwoFish::EncryptData)(s.get(), in.data(), c.length, out.data(),
                                                                    &outLength);
            EXPECT_EQ(outLength, c.outLength);
            Bytes expected(c.length + 8, 0xEE);
            // The oracle gets only the whole blocks, since nettle's block functions require a
            // multiple of 16. ECB lets random input serve for decryption as well.
            const Bytes blocks = oracle.Ecb(Bytes(in.begin(), in.begin() + c.written), decrypt);
            std::copy(blocks.begin(), blocks.end(), expected.begin());
            EXPECT_EQ(HexUpper(out), HexUpper(expected));
        }
    }
}

TEST(TwofishSession, InPlaceEqualsOutOfPlaceAndCallsStandAlone)
{
    std::mt19937 rng(41);
    Session s = Open(RandomBytes(rng, 20));
    const Bytes plain = RandomBytes(rng, 512);
    const Bytes ct = Transform(s.get(), plain, false);

    Bytes buf = plain;
    uint32_t length = 0;
    TwoFish::EncryptData(s.get(), buf.data(), 512, buf.data(), &length);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(buf, ct);
    TwoFish::DecryptData(s.get(), buf.data(), 512, buf.data(), &length);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(buf, plain);

    // Alternating directions and repeating a call give the same results: no state carries over,
    // and the session itself is never written (its key record keeps its subkey order), which
    // is what lets calls on one session run at once.
    const auto* record = static_cast<const unsigned char*>(s.get());
    // A copy of the first two records, taken straight from the handle. This relies on the key and
    // cipher records standing first in the session, as SessionLayout below describes.
    const Bytes before(record, record + sizeof(TwofishKey) + sizeof(TwofishCipher));
    EXPECT_EQ(Transform(s.get(), ct, true), plain);
    EXPECT_EQ(Transform(s.get(), plain, false), ct);
    EXPECT_EQ(Transform(s.get(), ct, true), plain);
    EXPECT_EQ(Transform(s.get(), plain, false), ct);
    EXPECT_EQ(Bytes(record, record + before.size()), before);
    // Sectors in any order: the second half alone encrypts to the second half of the whole.
    EXPECT_EQ(Transform(s.get(), Bytes(plain.begin() + 256, plain.end()), false), Bytes(ct.begin() + 256, ct.end()));
}

TEST(TwofishSession, MaxEncryptedSizeRoundsUpToSixteen)
{
    struct Case {
        uint32_t length, size;
    };
    // The last two cases sit at the 32-bit limit. 0xFFFFFFF0 is the largest multiple of 16 and
    // stays as it is, while 0xFFFFFFF1 would round up to 2^32 and wraps to 0.
    for (Case c : {Case{0, 0}, Case{1, 16}, Case{15, 16}, Case{16, 16}, Case{17, 32}, Case{512, 512},
                   Case{0xFFFFFFF0u, 0xFFFFFFF0u}, Case{0xFFFFFFF1u, 0}}) {
        EXPECT_EQ(TwoFish::GetMaxEncryptedSize(nullptr, c.length), c.size) << c.length;
    }
    // One function shared with the AES module.
    EXPECT_EQ(&TwoFish::GetMaxEncryptedSize, &cipher::RoundUpTo16);
}

TEST(TwofishSession, FillsAModuleTableAndEndsNull)
{
    // The entries are matched by position. EncryptData and DecryptData have the same type, so
    // exchanging them would still compile.
    const CryptoModule module{TwoFish::GetMaxEncryptedSize, TwoFish::EncryptData, TwoFish::DecryptData,
                              TwoFish::InitSession, TwoFish::EndSession};
    ASSERT_TRUE(CryptoModuleComplete(&module));
    const unsigned char key[] = "sector key";
    // Subtracting 1 leaves out the literal's terminating zero, so the key is 10 bytes long.
    void* s = module.InitSession(key, sizeof key - 1);
    ASSERT_NE(s, nullptr);
    Bytes sector(512, 0x42), back(512);
    uint32_t length = 0;
    module.EncryptData(s, sector.data(), 512, back.data(), &length);
    EXPECT_EQ(length, 512u);
    EXPECT_NE(back, sector);
    module.DecryptData(s, back.data(), 512, back.data(), &length);
    EXPECT_EQ(back, sector);
    module.EndSession(s);
    module.EndSession(nullptr);
}

// The session record: key record, cipher record, MDS table, in this order.
struct SessionLayout {
    // The offsets taken from this struct decide which released bytes are checked. A change to the
    // session's record order must be repeated here and in the snapshot of the in-place test.
    TwofishKey key;
    TwofishCipher cipher;
    TwofishMdsTable mds;
};

TEST(TwofishSession, EndSessionWipesKeyAndCipherRecords)
{
    // Reset comes before InitSession so that the counts and the released list below cover this
    // session alone.
    test_platform::Reset();
    const unsigned char key[] = {9, 8, 7};
    void* s = TwoFish::InitSession(key, sizeof key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(test_platform::Allocations(), 1u);
    EXPECT_EQ(test_platform::LiveSize(s), sizeof(SessionLayout));
    TwoFish::EndSession(s);
    EXPECT_EQ(test_platform::LiveBlocks(), 0u);
    ASSERT_EQ(test_platform::Released().size(), 1u);
    // The contents are read from the recorded release, because s itself may no longer be
    // dereferenced after EndSession.
    const auto& bytes = test_platform::Released()[0].bytes;
    ASSERT_EQ(bytes.size(), sizeof(SessionLayout));
    // The range runs from the start of the key record to the end of the cipher record, including
    // any padding between them.
    const size_t wiped = offsetof(SessionLayout, cipher) + sizeof(TwofishCipher);
    EXPECT_TRUE(test_platform::AllBytes({bytes.begin(), bytes.begin() + wiped}, 0xBA));
    // The MDS table holds only constants and is released as it is.
    std::vector<unsigned char> mds(bytes.begin() + offsetof(SessionLayout, mds), bytes.end());
    EXPECT_FALSE(test_platform::AllBytes(mds, 0xBA));
    TwofishMdsTable expected;
    TwofishKey scratch;
    // This table is built under an all-zero key, unlike the session's {9, 8, 7}, so equality also
    // shows that the table does not depend on the key. Success is 1 here, whereas DoKeyMaterial
    // returns 0.
    ASSERT_EQ(twofish_makeKey(&scratch, 0, 128, "00000000000000000000000000000000", &expected), 1);
    EXPECT_EQ(std::memcmp(mds.data(), &expected, sizeof expected), 0);
}

TEST(TwofishSession, InitSessionIsNullWhenMemoryIsShort)
{
    test_platform::Reset();
    // The first allocation fails. The count of 1 below shows that the failed attempt is counted
    // and not retried.
    test_platform::FailAllocation(1);
    const unsigned char key[] = {1};
    EXPECT_EQ(TwoFish::InitSession(key, sizeof key), nullptr);
    EXPECT_EQ(test_platform::LiveBlocks(), 0u);
    EXPECT_EQ(test_platform::Allocations(), 1u);
}

}  // namespace
