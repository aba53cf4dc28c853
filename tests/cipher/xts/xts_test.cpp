// The tweaked modes against the IEEE 1619 vectors, against OpenSSL's XTS-AES-256 and
// libgcrypt's XTS-Twofish-256 on every AES path, at sector numbers where a carry or a wide
// number shows, over transfers of several lengths.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aes/rijndael_path.h"
#include "aes/rijndael_xts.h"
#include "bytes.h"
#include "cipher/tweaked_module.h"
#include "twofish_xts_reference.h"
#include "xts_reference.h"

namespace {

// IEEE 1619-2007 vector 10: XTS-AES-256, data unit sequence number 0xff, 512 bytes.
const char kVector10Key[] = "2718281828459045235360287471352662497757247093699959574966967627"
                            "3141592653589793238462643383279502884197169399375105820974944592";
// The expected 512 bytes as 1024 lowercase digits. Hex output is compared with this text directly,
// so the case of the digits matters.
const char kVector10Cipher[] =
    "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44"
    "680a86ac35adfc3345befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
    "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7d"
    "e8b062c4500dc4cd120c0f7418dae3d0b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
    "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec583e9645e07b8d9670655ba5bbcfecc6"
    "dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
    "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be69a2ffeceb1bec9de244fbe15992b"
    "11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
    "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f645e8b7e9bfdef33943054ff84011493"
    "c27b3429eaedb4ed5376441a77ed43851ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
    "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151";

// Repeatable test data. Since 512 * 131 is a multiple of 256, the i >> 9 term is what makes
// sectors differ: with seed 1, byte 0 is 7 and byte 512 is 8. Up to 256 sectors stay distinct.
std::vector<uint8_t> Pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return v;
}

// Two 32-byte halves side by side. They must not be equal, because InitSession is expected to
// refuse such a key.
std::vector<uint8_t> Key(unsigned seed)
{
    std::vector<uint8_t> key = Pattern(64, seed);
    key[40] ^= 0x5A;  // the halves differ
    return key;
}

struct Mode {
    const char* name;
    const TweakedModule* module;
    // Arguments are key, first sector number, input and true to encrypt. The input is const and
    // the result comes back as a new vector.
    std::vector<uint8_t> (*reference)(const uint8_t*, uint64_t, const std::vector<uint8_t>&, bool);
    RijndaelXtsPath path;  // the AES path under test; Automatic for Twofish
};

class TweakedModeTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        // Automatic names no particular path, so there is nothing to look up. A skip here returns
        // before any path is forced, and the test body does not run.
        if (GetParam().path != RijndaelXtsPath::Automatic && !RijndaelXtsLoopsFor(GetParam().path))
            GTEST_SKIP() << "this processor has no such AES path";
        RijndaelForceXtsPath(GetParam().path);
    }
    // The forced path belongs to no session, so it would carry over into later tests if it were
    // not set back.
    void TearDown() override { RijndaelForceXtsPath(RijndaelXtsPath::Automatic); }

    // Works in place on its own copy of data, so callers keep their input for comparison. Each
    // call opens a new session, so decryption cannot lean on anything left from encryption. The
    // checks are EXPECT because ASSERT macros need a function that returns void.
    std::vector<uint8_t> Run(const std::vector<uint8_t>& key, uint64_t sector, std::vector<uint8_t> data, bool encrypt)
    {
        const TweakedModule* m = GetParam().module;
        void* session = m->InitSession(key.data(), 64);
        EXPECT_NE(session, nullptr);
        const auto length = static_cast<uint32_t>(data.size());
        EXPECT_TRUE(encrypt ? m->EncryptSectors(session, sector, data.data(), length)
                            : m->DecryptSectors(session, sector, data.data(), length));
        m->EndSession(session);
        return data;
    }
};

TEST_P(TweakedModeTest, MatchesTheReferenceAtEverySectorNumberAndLength)
{
    // From 255, a run of three reaches 256 and 257, carrying into the second byte. From the last
    // entry, 2^64 - 3, three sectors end on the largest 64-bit number and four run past it.
    const uint64_t sectors[] = {0, 1, 255, 256, 1ull << 32, 1ull << 40, ~0ull - 2};
    const size_t lengths[] = {1, 3, 4, 5, 8, 9, 33, 256};
    unsigned seed = 0;
    for (uint64_t sector : sectors)
        for (size_t count : lengths) {
            SCOPED_TRACE("sector " + std::to_string(sector) + ", " + std::to_string(count) + " sectors");
            // A new seed for each of the 56 combinations gives each its own key and data.
            const std::vector<uint8_t> key = Key(++seed);
            const std::vector<uint8_t> plain = Pattern(512 * count, seed);
            const std::vector<uint8_t> stored = Run(key, sector, plain, true);
            // The comparison with the reference comes first, since a wrong tweak used in both
            // directions would still pass the round trip below.
            ASSERT_EQ(Hex(stored), Hex(GetParam().reference(key.data(), sector, plain, true)));
            ASSERT_EQ(Hex(Run(key, sector, stored, false)), Hex(plain));
        }
}

TEST_P(TweakedModeTest, ATransferEqualsItsSectorsOneAtATime)
{
    const std::vector<uint8_t> key = Key(3);
    // Sectors 0 to 4 of the transfer lie below 2^32, sector 5 is exactly 2^32, and 6 to 11 lie
    // above.
    const uint64_t first = (1ull << 32) - 5;  // the transfer crosses 2^32
    const std::vector<uint8_t> plain = Pattern(512 * 12, 9);
    const std::vector<uint8_t> whole = Run(key, first, plain, true);
    for (size_t i = 0; i < 12; ++i) {
        std::vector<uint8_t> one(plain.begin() + 512 * i, plain.begin() + 512 * (i + 1));
        // A sector's result may depend on its number, first + i, but not on its place in the
        // transfer.
        EXPECT_EQ(Hex(Run(key, first + i, one, true)), Hex(whole.data() + 512 * i, 512)) << "sector " << i;
    }
}

TEST_P(TweakedModeTest, EqualSectorsAreStoredUnlike)
{
    const std::vector<uint8_t> key = Key(5);
    // Sectors 100 to 103 hold the same zeros under one key, so only their numbers can make the
    // stored bytes differ.
    const std::vector<uint8_t> stored = Run(key, 100, std::vector<uint8_t>(512 * 4, 0), true);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = i + 1; j < 4; ++j)
            EXPECT_NE(Hex(stored.data() + 512 * i, 512), Hex(stored.data() + 512 * j, 512));
    // Within a sector, equal blocks differ too.
    EXPECT_NE(Hex(stored.data(), 16), Hex(stored.data() + 16, 16));
}

TEST_P(TweakedModeTest, RefusesEqualHalvesAndPartialSectors)
{
    std::vector<uint8_t> key = Key(7);
    // Overwrites the second half with the first, leaving the length valid so that equality is the
    // only ground for refusal.
    std::memcpy(key.data() + 32, key.data(), 32);
    const TweakedModule* m = GetParam().module;
    EXPECT_EQ(m->InitSession(key.data(), 64), nullptr);
    EXPECT_EQ(m->InitSession(Key(7).data(), 63), nullptr);

    void* session = m->InitSession(Key(7).data(), 64);
    ASSERT_NE(session, nullptr);
    std::vector<uint8_t> data = Pattern(1000, 1);
    const std::vector<uint8_t> before = data;
    // 1000 bytes are one whole sector and 488 more. The call must refuse all of it, so even the
    // complete first sector stays unchanged.
    EXPECT_FALSE(m->EncryptSectors(session, 0, data.data(), 1000));
    // 16 bytes make a whole cipher block but not a whole sector.
    EXPECT_FALSE(m->DecryptSectors(session, 0, data.data(), 16));
    EXPECT_EQ(data, before);
    m->EndSession(session);
    m->EndSession(nullptr);
}

// The AES rows differ only in path, so the same inputs must give the same reference result on all
// three.
const Mode kModes[] = {
    {"AesTables", &cipher::kXtsAes, OpenSslXtsSectors, RijndaelXtsPath::Tables},
    {"AesNi", &cipher::kXtsAes, OpenSslXtsSectors, RijndaelXtsPath::Aesni},
    {"AesVaes", &cipher::kXtsAes, OpenSslXtsSectors, RijndaelXtsPath::Vaes},
    {"Twofish", &cipher::kXtsTwofish, GcryptTwofishXtsSectors, RijndaelXtsPath::Automatic},
};

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modes, TweakedModeTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the rijndael_xts functions directly, without the module table, and so needs only a path as
// its parameter.
class Ieee1619VectorTest : public ::testing::TestWithParam<RijndaelXtsPath> {};

TEST_P(Ieee1619VectorTest, Vector10)
{
    if (!RijndaelXtsLoopsFor(GetParam()))
        GTEST_SKIP() << "this processor has no such AES path";
    RijndaelForceXtsPath(GetParam());
    const Bytes key = FromHex(kVector10Key);
    std::vector<uint8_t> plain(512);
    // The cast wraps at 256, so the plaintext is 0 to 255 twice over.
    for (size_t i = 0; i < 512; ++i)
        plain[i] = static_cast<uint8_t>(i);
    RijndaelXtsKeys keys;
    ASSERT_TRUE(rijndael_xtsInit(&keys, key.data()));
    std::vector<uint8_t> data = plain;
    // The last argument counts sectors, unlike the module calls, which take a length in bytes.
    rijndael_xtsEncrypt(&keys, 0xff, data.data(), 1);
    EXPECT_EQ(Hex(data), kVector10Cipher);
    rijndael_xtsDecrypt(&keys, 0xff, data.data(), 1);
    EXPECT_EQ(data, plain);
    RijndaelForceXtsPath(RijndaelXtsPath::Automatic);
}

// Names each path for the test listing. Automatic leaves the switch and gets its name from the
// final return.
std::string PathName(const ::testing::TestParamInfo<RijndaelXtsPath>& info)
{
    switch (info.param) {
    case RijndaelXtsPath::Tables:
        return "Tables";
    case RijndaelXtsPath::Aesni:
        return "Aesni";
    case RijndaelXtsPath::Vaes:
        return "Vaes";
    case RijndaelXtsPath::Automatic:
        break;
    }
    return "Automatic";
}

INSTANTIATE_TEST_SUITE_P(Paths, Ieee1619VectorTest,
                         ::testing::Values(RijndaelXtsPath::Tables, RijndaelXtsPath::Aesni, RijndaelXtsPath::Vaes),
                         PathName);

TEST(XtsPathTest, TheWidestPathIsChosenAndTheTableSwitchIsHonoured)
{
    // Vaes is expected only when all three processor checks hold; otherwise just the table switch
    // is tested.
    if (RijndaelCpuHasWideAes() && RijndaelCpuHasVpclmulqdq() && RijndaelHardwareAvailable()) {
        EXPECT_EQ(RijndaelXtsPathActive(), RijndaelXtsPath::Vaes);
    }
    RijndaelForceTablePath(true);
    EXPECT_EQ(RijndaelXtsPathActive(), RijndaelXtsPath::Tables);
    // Undoes the switch, which would otherwise keep later tests on the tables.
    RijndaelForceTablePath(false);
}

}  // namespace
