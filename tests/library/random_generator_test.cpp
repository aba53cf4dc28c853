// The random generator against an independent computation of the same steps with OpenSSL's
// Triple DES, on a clock the test sets.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytes.h"
#include "fake_clock.h"
#include "random_generator.h"

namespace {

// E_K(x): three-key EDE of the value's little-endian block, read back little-endian.
uint64_t OracleEncipher(const unsigned char* key24, uint64_t x)
{
    // The 24 key bytes are three DES keys of 8 bytes each. The unchecked call skips the parity and
    // weak-key tests, which arbitrary key bytes need not pass.
    DES_key_schedule ks[3];
    for (int i = 0; i < 3; ++i) {
        DES_cblock k;
        std::memcpy(k, key24 + 8 * i, 8);
        DES_set_key_unchecked(&k, &ks[i]);
    }
    // Shifting makes the byte order independent of the host: for 0x0102030405060708 the first byte
    // of the block is 0x08.
    DES_cblock in, out;
    for (int i = 0; i < 8; ++i)
        in[i] = static_cast<unsigned char>(x >> (8 * i));
    DES_ecb3_encrypt(&in, &out, &ks[0], &ks[1], &ks[2], DES_ENCRYPT);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(out[i]) << (8 * i);
    return v;
}

struct OracleStep {
    uint64_t value;
    uint64_t state;
};

// One step of the generator: i is the tick under key a, the value is i xor the state under key b,
// and the next state is the value xor i under key c. A zero state is replaced by the tick.
OracleStep Oracle(const maelis::RandomKeys& keys, uint64_t state, uint32_t tick)
{
    uint64_t t = tick;
    uint64_t v = state ? state : t;
    uint64_t i = OracleEncipher(keys.a, t);
    uint64_t r = OracleEncipher(keys.b, i ^ v);
    return {r, OracleEncipher(keys.c, r ^ i)};
}

// The keys belong to the process and not to a test, so both SetUp and TearDown clear the two
// variables and reload. Otherwise a test that sets keys would change the results of the next one.
class RandomGeneratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("MAELIS_RND_KEYS");
        unsetenv("MAELIS_RND_KEYS_FILE");
        maelis::LoadRandomKeys();
        Wv3DesInit(&context_);
    }
    void TearDown() override
    {
        unsetenv("MAELIS_RND_KEYS");
        unsetenv("MAELIS_RND_KEYS_FILE");
        maelis::LoadRandomKeys();
    }
    WvDes3Context context_;
};

TEST_F(RandomGeneratorTest, SeedIsStoredAndZeroTakesTheTickCount)
{
    // The top bit is set on purpose: the 32-bit tick has to be widened with zeros, not with its
    // sign.
    fake_clock::Set(0xFEDCBA98u);
    EXPECT_EQ(RNDInit(0), 0x00000000FEDCBA98ull);
    EXPECT_EQ(RNDInit(0x123456789ABCDEFull), 0x123456789ABCDEFull);
}

TEST_F(RandomGeneratorTest, ValuesFollowTheStepsFromStateAndTick)
{
    const maelis::RandomKeys& keys = maelis::CurrentRandomKeys();
    // An ordinary seed, the smallest one that is not zero, and all bits set.
    for (uint64_t seed : {0x0123456789ABCDEFull, 1ull, ~0ull}) {
        SCOPED_TRACE(seed);
        fake_clock::Set(777);
        RNDInit(seed);
        OracleStep first = Oracle(keys, seed, 777);
        EXPECT_EQ(RND(&context_), first.value);
        // Same millisecond, renewed state: a different value.
        OracleStep second = Oracle(keys, first.state, 777);
        EXPECT_EQ(RND(&context_), second.value);
        EXPECT_NE(first.value, second.value);
        fake_clock::Set(778);
        EXPECT_EQ(RND(&context_), Oracle(keys, second.state, 778).value);
    }
}

TEST_F(RandomGeneratorTest, SameStateAndTickGiveTheSameValue)
{
    fake_clock::Set(424242);
    RNDInit(99);
    uint64_t a = RND(&context_);
    RNDInit(99);
    EXPECT_EQ(RND(&context_), a);
    fake_clock::Set(424243);
    // RND has moved the state on, so the seed is set again and only the tick differs from the
    // first run.
    RNDInit(99);
    EXPECT_NE(RND(&context_), a);
}

TEST_F(RandomGeneratorTest, RndAndRndShareTheState)
{
    fake_clock::Set(5000);
    RNDInit(0xABCDEFull);
    uint64_t first = RND(&context_);
    uint64_t second = Rnd();
    // Runs the same sequence with the two functions swapped. Equal results show that the state is
    // kept outside the caller's context.
    RNDInit(0xABCDEFull);
    EXPECT_EQ(Rnd(), first);
    EXPECT_EQ(RND(&context_), second);
    EXPECT_NE(first, second);
}

TEST_F(RandomGeneratorTest, ContextIsLeftWithTheStateKey)
{
    // Load another key first, then check what RND leaves.
    unsigned char other[24];
    for (int i = 0; i < 24; ++i)
        other[i] = static_cast<unsigned char>(0x40 + i);
    // Leaves the context with a different key and direction, so a match below can only come from
    // what RND loads.
    WvDes3Key(&context_, other, kDes3Decrypt);
    RND(&context_);
    WvDes3Context expected;
    Wv3DesInit(&expected);
    // Key c is the last one used in a step, so its encryption schedule is the one that remains.
    WvDes3Key(&expected, maelis::CurrentRandomKeys().c, kDes3Encrypt);
    uint32_t got[96], want[96];
    WvDesCopy3Key(&context_, got);
    WvDesCopy3Key(&expected, want);
    EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);
}

TEST_F(RandomGeneratorTest, BuiltInKeysRepeatTheirFirstDesKeyAsTheThird)
{
    // Bytes 16 to 23 repeat bytes 0 to 7, and the first 16 are printable ASCII.
    const maelis::RandomKeys& keys = maelis::CurrentRandomKeys();
    for (const unsigned char* k : {keys.a, keys.b, keys.c}) {
        EXPECT_EQ(std::memcmp(k, k + 16, 8), 0);
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE(k[i] >= 0x20 && k[i] < 0x7F) << "byte " << i;
    }
    EXPECT_NE(std::memcmp(keys.a, keys.b, 16), 0);
    EXPECT_NE(std::memcmp(keys.b, keys.c, 16), 0);
}

// 96 digits make 48 bytes, 16 for each of the three keys. Both letter cases appear, so the parser
// has to accept both.
const char kSettingHex[] = "000102030405060708090a0b0c0d0e0f"
                           "F0E1D2C3B4A5968778695A4B3C2D1E0F"
                           "8899aabbccddeeff0011223344556677";

maelis::RandomKeys SettingKeys()
{
    Bytes raw = FromHex(kSettingHex);
    maelis::RandomKeys keys;
    maelis::ExpandRandomKeys(raw.data(), &keys);
    return keys;
}

TEST_F(RandomGeneratorTest, SettingReplacesTheKeys)
{
    // Taken as a copy, because the later reloads change the current keys.
    maelis::RandomKeys builtIn = maelis::CurrentRandomKeys();
    maelis::RandomKeys wanted = SettingKeys();
    // Expansion repeats the first 8 bytes of each key: a[16] is a[0], which is 0x00, and b[23] is
    // b[7], the eighth byte of the second row, 0x87.
    EXPECT_EQ(wanted.a[16], 0x00);
    EXPECT_EQ(wanted.b[23], 0x87);

    // Blanks before the digits and a newline after them are allowed.
    setenv("MAELIS_RND_KEYS", (std::string("  ") + kSettingHex + "\n").c_str(), 1);
    ASSERT_TRUE(maelis::LoadRandomKeys());
    EXPECT_EQ(std::memcmp(&maelis::CurrentRandomKeys(), &wanted, sizeof wanted), 0);
    fake_clock::Set(31337);
    RNDInit(5);
    EXPECT_EQ(RND(&context_), Oracle(wanted, 5, 31337).value);

    // From a file named by the other variable, when the first is not set.
    unsetenv("MAELIS_RND_KEYS");
    // A writable array, since mkstemp puts the real name over the X characters.
    char path[] = "/tmp/maelis-rnd-keys-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE* f = fdopen(fd, "w");
    std::fprintf(f, "%s\nsecond line is not read\n", kSettingHex);
    std::fclose(f);
    setenv("MAELIS_RND_KEYS_FILE", path, 1);
    EXPECT_TRUE(maelis::LoadRandomKeys());
    EXPECT_EQ(std::memcmp(&maelis::CurrentRandomKeys(), &wanted, sizeof wanted), 0);
    std::remove(path);

    // A setting that is not 96 hexadecimal digits leaves the built-in keys.
    unsetenv("MAELIS_RND_KEYS_FILE");
    // One digit short, one too many, a character that is not hexadecimal, text after the digits,
    // and nothing at all. The replaced keys are still active when the loop starts, so the first
    // case also shows that a bad setting brings the built-in keys back and does not keep the
    // previous ones.
    std::string bad[] = {std::string(kSettingHex).substr(0, 95), std::string(kSettingHex) + "0",
                         std::string(kSettingHex).replace(40, 1, "g"), std::string(kSettingHex) + " x", ""};
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        setenv("MAELIS_RND_KEYS", text.c_str(), 1);
        EXPECT_FALSE(maelis::LoadRandomKeys());
        EXPECT_EQ(std::memcmp(&maelis::CurrentRandomKeys(), &builtIn, sizeof builtIn), 0);
    }
    // A file that cannot be opened counts as a bad setting too.
    setenv("MAELIS_RND_KEYS_FILE", "/nonexistent/maelis-keys", 1);
    unsetenv("MAELIS_RND_KEYS");
    EXPECT_FALSE(maelis::LoadRandomKeys());
    EXPECT_EQ(std::memcmp(&maelis::CurrentRandomKeys(), &builtIn, sizeof builtIn), 0);
}

}  // namespace
