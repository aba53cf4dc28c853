// DES3 session: key derivation, the two overlapping steps, round trips, transforms that leave
// the session as it was, and the wipe at the end.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "cipher/module.h"
#include "des3/des3_session.h"
#include "des3_reference.h"
#include "test_platform.h"

namespace {

std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(random());
    return v;
}

// The 24-byte session key: the lowercase hexadecimal SHA-1 digest of the key bytes, folded.
std::vector<unsigned char> ExpectedSessionKey(const std::vector<unsigned char>& key)
{
    unsigned char digest[20];
    SHA1(key.data(), key.size(), digest);
    std::string text = Hex(digest, sizeof digest);
    WvDes3Context context;
    Wv3DesInit(&context);
    unsigned char folded[24];
    WvDesMake3Key(&context, text.data(), folded);
    return {folded, folded + 24};
}

DES3::Session* Record(void* session) { return static_cast<DES3::Session*>(session); }

const std::vector<unsigned char> kKey = Pattern(64, 1);

TEST(Des3Session, SessionKeyIsTheFoldedKeyTextOfTheKeyBytes)
{
    for (size_t length : {0u, 1u, 20u, 64u}) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> key(kKey.begin(), kKey.begin() + static_cast<long>(length));
        void* session = DES3::InitSession(key.data(), static_cast<uint32_t>(length));
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(HexUpper(Record(session)->key, 24), HexUpper(ExpectedSessionKey(key)));
        uint32_t schedules[96];
        WvDesCopy3Key(&Record(session)->context, schedules);
        for (uint32_t w : schedules)
            ASSERT_EQ(w, 0u);
        DES3::EndSession(session);
    }
}

TEST(Des3Session, OverlappingStepsMatchTheReferenceAndDecryptRestores)
{
    void* session = DES3::InitSession(kKey.data(), 64);
    ASSERT_NE(session, nullptr);
    const unsigned char* key = Record(session)->key;
    // 24: the one unit twice; 25: bytes 0-23 then 1-24; 48: the last unit twice;
    // 512: 21 units, then bytes 488-511.
    for (uint32_t n : {24u, 25u, 47u, 48u, 100u, 512u}) {
        SCOPED_TRACE(n);
        const std::vector<unsigned char> plain = Pattern(n, n);
        std::vector<unsigned char> cipher(n), back(n);
        uint32_t length = 0;
        DES3::EncryptData(session, plain.data(), n, cipher.data(), &length);
        EXPECT_EQ(length, n);
        EXPECT_EQ(HexUpper(cipher), HexUpper(des3_reference::Session(key, plain, true)));

        length = 0;
        DES3::DecryptData(session, cipher.data(), n, back.data(), &length);
        EXPECT_EQ(length, n);
        EXPECT_EQ(back, plain);
    }
    DES3::EndSession(session);
}

TEST(Des3Session, EveryByteOfAShortTailIsEnciphered)
{
    void* session = DES3::InitSession(kKey.data(), 64);
    std::vector<unsigned char> a = Pattern(25, 9), b = a;
    b[24] ^= 1;  // only the byte that the second step alone covers
    uint32_t length = 0;
    DES3::EncryptData(session, a.data(), 25, a.data(), &length);
    DES3::EncryptData(session, b.data(), 25, b.data(), &length);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 1));  // byte 0 only sees the first step
    EXPECT_NE(0, std::memcmp(a.data() + 1, b.data() + 1, 24));
    DES3::EndSession(session);
}

TEST(Des3Session, InPlaceEqualsSeparateAndSessionsFromTheSameKeyAgree)
{
    void* a = DES3::InitSession(kKey.data(), 64);
    void* b = DES3::InitSession(kKey.data(), 64);
    const std::vector<unsigned char> plain = Pattern(512, 3);
    std::vector<unsigned char> separate(512), inPlace = plain;
    uint32_t la = 0, lb = 0;
    DES3::EncryptData(a, plain.data(), 512, separate.data(), &la);
    DES3::EncryptData(b, inPlace.data(), 512, inPlace.data(), &lb);
    EXPECT_EQ(separate, inPlace);
    EXPECT_EQ(la, 512u);
    EXPECT_EQ(lb, 512u);

    // Keys that differ only after a zero byte are different keys.
    std::vector<unsigned char> k1 = {0x41, 0x00, 0x01}, k2 = {0x41, 0x00, 0x02};
    void* c = DES3::InitSession(k1.data(), 3);
    void* d = DES3::InitSession(k2.data(), 3);
    EXPECT_NE(HexUpper(Record(c)->key, 24), HexUpper(Record(d)->key, 24));
    for (void* s : {a, b, c, d})
        DES3::EndSession(s);
}

TEST(Des3Session, ShortBuffersAreLeftAloneWithOutputLengthZero)
{
    void* session = DES3::InitSession(kKey.data(), 64);
    for (uint32_t n : {0u, 1u, 23u}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> in = Pattern(n, 5), out(24, 0xEE);
        uint32_t length = 99;
        DES3::EncryptData(session, in.data(), n, out.data(), &length);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(out, std::vector<unsigned char>(24, 0xEE));
        length = 99;
        DES3::DecryptData(session, in.data(), n, out.data(), &length);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(out, std::vector<unsigned char>(24, 0xEE));
    }
    DES3::EndSession(session);
}

// Calls on one session may run at once only if none of them writes the session: the schedules
// that every step sets live in a copy of the context, so the record stays byte for byte as
// InitSession left it (schedules zero), whatever the length and direction.
TEST(Des3Session, TransformsLeaveTheSessionAsItWas)
{
    void* session = DES3::InitSession(kKey.data(), 64);
    ASSERT_NE(session, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(session);
    const std::vector<unsigned char> before(bytes, bytes + sizeof(DES3::Session));
    const unsigned char* key = Record(session)->key;
    for (uint32_t n : {24u, 25u, 512u, 4096u}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> data = Pattern(n, 6);
        const std::vector<unsigned char> expected = des3_reference::Session(key, data, true);
        uint32_t length = 0;
        DES3::EncryptData(session, data.data(), n, data.data(), &length);
        EXPECT_EQ(length, n);
        EXPECT_EQ(data, expected);
        DES3::DecryptData(session, data.data(), n, data.data(), &length);
        EXPECT_EQ(length, n);
        EXPECT_EQ(data, Pattern(n, 6));
    }
    EXPECT_EQ(0, std::memcmp(session, before.data(), before.size()));

    // No memory for a key schedule: the step is refused and reported by a length of 0.
    std::vector<unsigned char> data = Pattern(48, 7);
    for (int failing = 1; failing <= 2; ++failing) {
        SCOPED_TRACE(failing);
        test_platform::Reset();
        test_platform::FailAllocation(failing);
        uint32_t length = 99;
        DES3::DecryptData(session, data.data(), 48, data.data(), &length);
        EXPECT_EQ(length, 0u);
    }
    DES3::EndSession(session);
}

TEST(Des3Session, EachTransformSetsTheKeyTwice)
{
    void* session = DES3::InitSession(kKey.data(), 64);
    std::vector<unsigned char> data = Pattern(512, 7);
    uint32_t length = 0;
    DES3::EncryptData(session, data.data(), 512, data.data(), &length);
    test_platform::Reset();
    DES3::DecryptData(session, data.data(), 512, data.data(), &length);
    // One temporary block per three schedules, released again; nothing else is allocated.
    EXPECT_EQ(test_platform::Allocations(), 2u);
    EXPECT_EQ(test_platform::Released().size(), 2u);
    DES3::EndSession(session);
}

TEST(Des3Session, EndSessionWipesKeyAndSchedules)
{
    test_platform::Reset();
    void* session = DES3::InitSession(kKey.data(), 64);
    std::vector<unsigned char> data = Pattern(96, 8);
    uint32_t length = 0;
    DES3::EncryptData(session, data.data(), 96, data.data(), &length);

    size_t from = test_platform::Released().size();
    DES3::EndSession(session);
    const auto& released = test_platform::Released();
    ASSERT_EQ(released.size(), from + 1);
    const auto& record = released[from].bytes;
    EXPECT_EQ(released[from].address, session);
    const size_t keyEnd = offsetof(DES3::Session, key) + 24;
    const size_t stages = offsetof(DES3::Session, context) + offsetof(WvDes3Context, stage1);
    EXPECT_TRUE(test_platform::AllBytes({record.begin(), record.begin() + keyEnd}, 0xBA));
    EXPECT_TRUE(test_platform::AllBytes(
        {record.begin() + static_cast<long>(stages), record.begin() + static_cast<long>(stages + 384)}, 0xBA));
    EXPECT_EQ(test_platform::LiveBlocks(), 0u);

    DES3::EndSession(nullptr);
    EXPECT_EQ(test_platform::Released().size(), from + 1);
}

TEST(Des3Session, InitSessionReturnsNullWithoutMemoryAndLeaksNothing)
{
    // 1: the record; 2: the schedule copy of the key folding; 3: the key schedule's temporaries.
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        test_platform::Reset();
        test_platform::FailAllocation(failing);
        EXPECT_EQ(DES3::InitSession(kKey.data(), 64), nullptr);
        EXPECT_EQ(test_platform::LiveBlocks(), 0u);
    }
}

TEST(Des3Session, ModuleTableAndSizeRule)
{
    CryptoModule module{DES3::GetMaxEncryptedSize, DES3::EncryptData, DES3::DecryptData, DES3::InitSession,
                        DES3::EndSession};
    EXPECT_TRUE(CryptoModuleComplete(&module));
    for (uint32_t n : {0u, 17u, 24u, 512u, 0xFFFFFFFFu})
        EXPECT_EQ(module.GetMaxEncryptedSize(nullptr, n), n);
}

}  // namespace
