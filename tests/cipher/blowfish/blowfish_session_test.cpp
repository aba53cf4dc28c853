// BlowFish session: agreement with the engine, in-place and overlapping use, transforms that
// leave the session as it was, the wipe, and the session's own refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blowfish/blowfish_session.h"
#include "bytes.h"
#include "cipher/module.h"
#include "test_platform.h"

namespace {

// Seventeen bytes, which is not a multiple of four, so a schedule that cycles the key through
// 32-bit words has to wrap inside a word.
const std::vector<unsigned char> kKey = FromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0AA");

// The same length and seed give the same bytes, so a test can call this again instead of keeping a
// copy of its plaintext. Each byte is 25 more, modulo 256, than the one eight places earlier (8 *
// 131 + 1 = 1049 = 4 * 256 + 25), so neighbouring cipher blocks differ.
std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    return v;
}

struct BlowfishSessionTest : ::testing::Test {
    void SetUp() override
    {
        test_platform::Reset();
        session = BlowFish::InitSession(kKey.data(), static_cast<uint32_t>(kKey.size()));
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
        // then passes the null session to EndSession; that call accepts null.
        ASSERT_NE(session, nullptr);
        test_platform::Reset();  // only what the transforms do is recorded
    }
    void TearDown() override { BlowFish::EndSession(session); }
    // The opaque handle is the address of the session record itself, so a cast is enough to look
    // at its bytes.
    BlowFish::Session* record() { return static_cast<BlowFish::Session*>(session); }
    void* session = nullptr;
};

TEST_F(BlowfishSessionTest, EncryptsLikeTheBufferFunctionAndDecryptsBack)
{
    BlowfishContext context;
    ASSERT_TRUE(Blowfish_Init(&context, kKey.data(), static_cast<int32_t>(kKey.size())));
    const std::vector<unsigned char> plain = Pattern(512, 1);
    std::vector<unsigned char> expected = plain;
    BF_Encrypt(&context, expected.data(), 512);

    std::vector<unsigned char> cipher(512), back(512);
    // Starts at a wrong value, so the check below proves that the call stored the length.
    uint32_t length = 1;
    BlowFish::EncryptData(session, plain.data(), 512, cipher.data(), &length);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(cipher, expected);

    length = 1;
    BlowFish::DecryptData(session, cipher.data(), 512, back.data(), &length);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(back, plain);
}

TEST_F(BlowfishSessionTest, InPlaceGivesTheSameResultAsSeparateBuffers)
{
    const std::vector<unsigned char> plain = Pattern(64, 2);
    std::vector<unsigned char> separate(64), inPlace = plain;
    uint32_t a = 0, b = 0;
    BlowFish::EncryptData(session, plain.data(), 64, separate.data(), &a);
    // Input and output are the same buffer, so each block has to be read in full before its result
    // is written.
    BlowFish::EncryptData(session, inPlace.data(), 64, inPlace.data(), &b);
    EXPECT_EQ(inPlace, separate);
    EXPECT_EQ(a, 64u);
    EXPECT_EQ(b, 64u);

    // Output overlapping the input a few bytes further on.
    std::vector<unsigned char> shifted(72, 0);
    std::memcpy(shifted.data(), plain.data(), 64);
    // Output block 0 lands on input block 1, output block 1 on input block 2, and so on. A plain
    // forward loop would encrypt its own output from the second block on. The 72 bytes are the 64
    // of data plus the shift of 8.
    BlowFish::EncryptData(session, shifted.data(), 64, shifted.data() + 8, &a);
    EXPECT_EQ(0, std::memcmp(shifted.data() + 8, separate.data(), 64));
}

// Blocks are transformed without chaining and without regard to their position, so the two equal
// halves must still be equal afterwards.
TEST_F(BlowfishSessionTest, EqualBlocksGiveEqualOutputBlocks)
{
    std::vector<unsigned char> data = Pattern(8, 3);
    data.insert(data.end(), data.begin(), data.end());
    uint32_t length = 0;
    BlowFish::EncryptData(session, data.data(), 16, data.data(), &length);
    EXPECT_EQ(0, std::memcmp(data.data(), data.data() + 8, 8));
}

// 13 bytes are one whole block and a tail of 5. Bytes 0 to 7 must change, bytes 8 to 12 must equal
// the input, and the 0xEE filler from byte 13 on shows that the output is not padded to 16.
TEST_F(BlowfishSessionTest, TrailingPartialBlockIsCopiedUntransformed)
{
    const std::vector<unsigned char> plain = Pattern(13, 4);
    std::vector<unsigned char> out(16, 0xEE);
    uint32_t length = 0;
    BlowFish::EncryptData(session, plain.data(), 13, out.data(), &length);
    EXPECT_EQ(length, 13u);
    EXPECT_NE(0, std::memcmp(out.data(), plain.data(), 8));
    EXPECT_EQ(0, std::memcmp(out.data() + 8, plain.data() + 8, 5));
    EXPECT_EQ(out[13], 0xEE);
    EXPECT_EQ(out[15], 0xEE);
}

TEST_F(BlowfishSessionTest, ZeroLengthWritesNothingAndAllocatesNothing)
{
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    // A non-zero start shows that the length is stored even when there is nothing to transform.
    uint32_t length = 99;
    size_t before = test_platform::Allocations();
    BlowFish::EncryptData(session, out, 0, out, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(test_platform::Allocations(), before);
    EXPECT_EQ(out[0], 0xEE);
}

// Calls on one session may run at once only if none of them writes the session: every length,
// in both directions, leaves the record byte for byte as it was and allocates nothing, so an
// allocation failure cannot touch a transform.
TEST_F(BlowfishSessionTest, TransformsAllocateNothingAndLeaveTheSessionAsItWas)
{
    // The range ends one whole record further on, so the snapshot takes in every byte of the
    // session, padding included.
    const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(record()),
                                            reinterpret_cast<unsigned char*>(record() + 1));
    BlowfishContext context;
    ASSERT_TRUE(Blowfish_Init(&context, kKey.data(), static_cast<int32_t>(kKey.size())));
    // The reference context has to be ready before this point: its key schedule needs temporary
    // tables, and the failure armed next would hit them. The reset also drops those allocations
    // from the count checked at the end.
    test_platform::Reset();
    test_platform::FailAllocation(1);
    for (uint32_t n : {64u, 16u, 128u, 13u, 4096u}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> data = Pattern(n, 5), expected = data;
        // The buffer function gets the same lengths, 13 included, so it has to treat a partial
        // last block just as the session does.
        BF_Encrypt(&context, expected.data(), n);
        uint32_t length = 0;
        BlowFish::EncryptData(session, data.data(), n, data.data(), &length);
        EXPECT_EQ(length, n);
        EXPECT_EQ(data, expected);
        BlowFish::DecryptData(session, data.data(), n, data.data(), &length);
        EXPECT_EQ(length, n);
        EXPECT_EQ(data, Pattern(n, 5));
    }
    EXPECT_EQ(test_platform::Allocations(), 0u);
    EXPECT_EQ(0, std::memcmp(record(), before.data(), before.size()));
}

// Does not use the fixture, because the test ends the session itself and TearDown would end it a
// second time.
TEST(BlowfishSession, EndSessionWipesTheContextBeforeRelease)
{
    test_platform::Reset();
    void* session = BlowFish::InitSession(kKey.data(), static_cast<uint32_t>(kKey.size()));
    ASSERT_NE(session, nullptr);
    std::vector<unsigned char> data = Pattern(64, 7);
    uint32_t length = 0;
    BlowFish::EncryptData(session, data.data(), 64, data.data(), &length);

    // InitSession has already released its temporary tables, so the session record is found by its
    // index after them, not at the front of the list.
    size_t releasedBefore = test_platform::Released().size();
    BlowFish::EndSession(session);
    const auto& released = test_platform::Released();
    ASSERT_EQ(released.size(), releasedBefore + 1);
    const auto& record = released[releasedBefore];
    EXPECT_EQ(record.address, session);
    // Only the leading part of the record is compared, which relies on the context being the first
    // member of the session.
    std::vector<unsigned char> context(record.bytes.begin(), record.bytes.begin() + sizeof(BlowfishContext));
    EXPECT_TRUE(test_platform::AllBytes(context, 0xBA));
    EXPECT_EQ(test_platform::LiveBlocks(), 0u);

    // Ending a null session is allowed and releases nothing.
    BlowFish::EndSession(nullptr);
    EXPECT_EQ(test_platform::Released().size(), releasedBefore + 1);
}

TEST(BlowfishSession, InitSessionRefusals)
{
    test_platform::Reset();
    // An empty key is refused before any memory is requested.
    EXPECT_EQ(BlowFish::InitSession(kKey.data(), 0), nullptr);
    EXPECT_EQ(test_platform::Allocations(), 0u);

    // 1: the record; 2 and 3: the key schedule's temporary tables.
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        test_platform::Reset();
        test_platform::FailAllocation(failing);
        EXPECT_EQ(BlowFish::InitSession(kKey.data(), static_cast<uint32_t>(kKey.size())), nullptr);
        EXPECT_EQ(test_platform::LiveBlocks(), 0u);
        // If the first allocation fails there is no record to inspect. In the later cases the
        // record exists and must be the last block released, after any temporary table, with its
        // context already overwritten.
        if (failing > 1) {
            const auto& record = test_platform::Released().back();
            std::vector<unsigned char> context(record.bytes.begin(), record.bytes.begin() + sizeof(BlowfishContext));
            EXPECT_TRUE(test_platform::AllBytes(context, 0xBA));
        }
    }
}

TEST(BlowfishSession, KeysLongerThan72BytesBehaveAsTheirFirst72)
{
    std::vector<unsigned char> key = Pattern(300, 8);
    void* longer = BlowFish::InitSession(key.data(), 300);
    void* cut = BlowFish::InitSession(key.data(), 72);
    // Blowfish mixes the key into eighteen 32-bit words, 72 bytes in all, and starts the key again
    // when it runs out. With 71 bytes the last place gets key[0], which is 136, instead of
    // key[71], which is 229, so this session must differ from the other two.
    void* shorter = BlowFish::InitSession(key.data(), 71);
    ASSERT_TRUE(longer && cut && shorter);
    std::vector<unsigned char> a = Pattern(32, 9), b = a, c = a;
    uint32_t length = 0;
    BlowFish::EncryptData(longer, a.data(), 32, a.data(), &length);
    BlowFish::EncryptData(cut, b.data(), 32, b.data(), &length);
    BlowFish::EncryptData(shorter, c.data(), 32, c.data(), &length);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    BlowFish::EndSession(longer);
    BlowFish::EndSession(cut);
    BlowFish::EndSession(shorter);
}

TEST(BlowfishSession, ModuleTableEntriesAndSizeRule)
{
    // The entries are given by position, so their order has to match the fields of CryptoModule.
    CryptoModule module{BlowFish::GetMaxEncryptedSize, BlowFish::EncryptData, BlowFish::DecryptData,
                        BlowFish::InitSession, BlowFish::EndSession};
    EXPECT_TRUE(CryptoModuleComplete(&module));
    // Sizes round up to a multiple of 8. 0xFFFFFFF8 is the largest multiple that 32 bits can hold;
    // one byte more would round up to 2^32, and the answer is 0 instead.
    const uint32_t cases[][2] = {
        {0, 0}, {1, 8}, {8, 8}, {9, 16}, {17, 24}, {512, 512}, {0xFFFFFFF8u, 0xFFFFFFF8u}, {0xFFFFFFF9u, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(module.GetMaxEncryptedSize(nullptr, c[0]), c[1]) << c[0];
}

}  // namespace
