/*
 * Tests the AES session interface against OpenSSL, from opening a session with raw key bytes to
 * encrypting, decrypting and closing it. Make opens a session whose smart pointer closes it, and
 * SessionKey works out the AES key that OpenSSL needs for the expected result. The parameterised
 * tests run on each AES path and cover key derivation, partial blocks and in-place use. The
 * remaining tests cover size rounding, the module function table and a buffer above 2^28 bytes.
 */
#include "aes/rijndael_session.h"

#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "aes_test_support.h"
#include "cipher/module.h"

namespace {

using namespace aes_test;

// A session is an opaque void pointer, which the default deleter cannot delete, so it has to go
// back through EndSession.
struct SessionDeleter {
    void operator()(void* s) const { Rijndael::EndSession(s); }
};
using Session = std::unique_ptr<void, SessionDeleter>;

Session Make(const Bytes& key) { return Session(Rijndael::InitSession(key.data(), static_cast<uint32_t>(key.size()))); }

// SHA-1 gives 20 bytes and the last four are dropped. OpenSSL computes the digest, so the expected
// key does not depend on the code under test.
Bytes SessionKey(const Bytes& key)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(key.data(), key.size(), digest);
    return Bytes(digest, digest + 16);
}

class AesSession : public PathTest {};
AES_EVERY_PATH(AesSession);

// The AES-128 key is the first 16 bytes of SHA-1 of the key bytes, used in ECB mode.
TEST_P(AesSession, KeyedFromTheDigestAndMatchesOpenSslEcb)
{
    std::mt19937 random(42);
    // Key length has no fixed size here: 0 tests the empty key, and 1000 spans many SHA-1 input
    // blocks.
    for (size_t keyLength : {0u, 3u, 16u, 64u, 1000u}) {
        const Bytes key = RandomBytes(random, keyLength);
        Session s = Make(key);
        ASSERT_NE(s, nullptr);
        const Bytes sector = RandomBytes(random, 512);
        Bytes out(512), back(512);
        uint32_t outLength = 0;
        Rijndael::EncryptData(s.get(), sector.data(), 512, out.data(), &outLength);
        EXPECT_EQ(outLength, 512u);
        EXPECT_EQ(out, OpenSsl("aes-128-ecb", true, SessionKey(key), {}, sector)) << keyLength;
        // Cleared so that the 512 left by the encryption cannot satisfy the next check.
        outLength = 0;
        Rijndael::DecryptData(s.get(), out.data(), 512, back.data(), &outLength);
        EXPECT_EQ(outLength, 512u);
        EXPECT_EQ(back, sector);
    }
}

TEST_P(AesSession, ThreeByteKeyAndEqualKeysAndZeroBytes)
{
    const Bytes abc = {'a', 'b', 'c'};
    // SHA-1("abc") = a9993e364706816aba3e25717850c26c 9cd0d89d
    const Bytes expectedKey = FromHex("a9993e364706816aba3e25717850c26c");
    // Two sessions opened from the same key must agree, so nothing particular to one session may
    // enter the key. The expected key is written out above as a fixed answer, apart from
    // SessionKey.
    Session one = Make(abc), two = Make(abc);
    const Bytes block(16, 0x5A);
    Bytes a(16), b(16);
    uint32_t n = 0;
    Rijndael::EncryptData(one.get(), block.data(), 16, a.data(), &n);
    Rijndael::EncryptData(two.get(), block.data(), 16, b.data(), &n);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, OpenSsl("aes-128-ecb", true, expectedKey, {}, block));

    // Keys that differ only after a zero byte give different sessions.
    Session z1 = Make({'k', 0, 'x'}), z2 = Make({'k', 0, 'y'});
    Rijndael::EncryptData(z1.get(), block.data(), 16, a.data(), &n);
    Rijndael::EncryptData(z2.get(), block.data(), 16, b.data(), &n);
    EXPECT_NE(a, b);
}

TEST_P(AesSession, TrailingBytesAreLeftUnwritten)
{
    const Bytes key = {1, 2, 3, 4};
    Session s = Make(key);
    std::mt19937 random(6);
    for (uint32_t length : {20u, 15u, 1u, 31u, 33u, 527u}) {
        const Bytes in = RandomBytes(random, length);
        Bytes out(length, 0xC3);
        uint32_t outLength = 0;
        Rijndael::EncryptData(s.get(), in.data(), length, out.data(), &outLength);
        // The reported length is the full input length, even though the bytes after the last whole
        // block are not transformed.
        EXPECT_EQ(outLength, length);
        // Clearing the low four bits rounds down to whole blocks: 20 becomes 16, 15 becomes 0 and
        // 527 becomes 512.
        const size_t whole = length & ~15u;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(whole)),
                  OpenSsl("aes-128-ecb", true, SessionKey(key), {},
                          Bytes(in.begin(), in.begin() + static_cast<long>(whole))));
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(whole), out.end()), Bytes(length - whole, 0xC3)) << length;
        std::fill(out.begin(), out.end(), 0xC3);
        // The input here is plain random data, not ciphertext. That is enough, because only the
        // reported length and the untouched tail are checked.
        Rijndael::DecryptData(s.get(), in.data(), length, out.data(), &outLength);
        EXPECT_EQ(outLength, length);
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(whole), out.end()), Bytes(length - whole, 0xC3));
    }
    // Starting from 99 proves that the call stores the zero. With length 0 both buffers may be
    // null.
    uint32_t outLength = 99;
    Rijndael::EncryptData(s.get(), nullptr, 0, nullptr, &outLength);
    EXPECT_EQ(outLength, 0u);
}

TEST_P(AesSession, InPlaceEqualsOutOfPlaceAndEqualBlocksEncryptAlike)
{
    Session s = Make({'p', 'w'});
    std::mt19937 random(10);
    Bytes data = RandomBytes(random, 4096 + 16);
    // Offsets 160 and 4096 are the starts of blocks 10 and 256. Only block-aligned copies encrypt
    // alike in ECB.
    std::memcpy(data.data() + 4096, data.data() + 160, 16);  // a repeated block
    Bytes separate(data.size());
    uint32_t n = 0;
    Rijndael::EncryptData(s.get(), data.data(), static_cast<uint32_t>(data.size()), separate.data(), &n);
    EXPECT_EQ(std::memcmp(separate.data() + 4096, separate.data() + 160, 16), 0);
    Bytes inPlace = data;
    Rijndael::EncryptData(s.get(), inPlace.data(), static_cast<uint32_t>(inPlace.size()), inPlace.data(), &n);
    EXPECT_EQ(inPlace, separate);
    Rijndael::DecryptData(s.get(), inPlace.data(), static_cast<uint32_t>(inPlace.size()), inPlace.data(), &n);
    EXPECT_EQ(inPlace, data);
}

TEST(AesSessionSizes, GetMaxEncryptedSizeRoundsModulo2To32)
{
    // Compares addresses: both names must refer to the same function, not just agree on the values
    // below.
    EXPECT_EQ(Rijndael::GetMaxEncryptedSize, &cipher::RoundUpTo16);
    // 4294967280 is 2^32 - 16, the largest multiple of 16 that fits in 32 bits. Anything above it
    // rounds up to 2^32, which wraps to 0, so a result of 0 does not always mean empty input.
    const uint32_t cases[][2] = {{0, 0},           {1, 16},         {16, 16},
                                 {17, 32},         {512, 512},      {4294967280u, 4294967280u},
                                 {4294967281u, 0}, {4294967290u, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Rijndael::GetMaxEncryptedSize(nullptr, c[0]), c[1]) << c[0];
}

TEST(AesSessionModule, FillsAModuleTableAndEndSessionAcceptsNull)
{
    const CryptoModule module = {Rijndael::GetMaxEncryptedSize, Rijndael::EncryptData, Rijndael::DecryptData,
                                 Rijndael::InitSession, Rijndael::EndSession};
    ASSERT_TRUE(CryptoModuleComplete(&module));
    module.EndSession(nullptr);
    Rijndael::EndSession(nullptr);

    const unsigned char key[64] = {9};
    void* s = module.InitSession(key, 64);
    ASSERT_NE(s, nullptr);
    unsigned char sector[512] = {}, copy[512];
    uint32_t n = 0;
    module.EncryptData(s, sector, 512, copy, &n);
    EXPECT_EQ(n, 512u);
    // Input and output are the same buffer, so this also covers in-place decryption through the
    // table.
    module.DecryptData(s, copy, 512, copy, &n);
    EXPECT_EQ(std::memcmp(copy, sector, 512), 0);
    module.EndSession(s);

    // A null key is refused when its length says there are bytes to read, and accepted only with
    // length 0.
    EXPECT_EQ(Rijndael::InitSession(nullptr, 5), nullptr);
    void* empty = Rijndael::InitSession(nullptr, 0);  // the empty key is valid
    EXPECT_NE(empty, nullptr);
    Rijndael::EndSession(empty);
}

// 2^28 bytes and more need a bit count beyond a signed 32-bit value; every whole block must
// still be transformed. Checked piece by piece against OpenSSL on the default path.
TEST(AesSessionLarge, LengthsOf2To28BytesAndMore)
{
    // 2^28 bytes are 2^31 bits, one more than a signed 32-bit value can hold. The extra 36 bytes
    // add two whole blocks and the tail.
    const uint32_t length = (1u << 28) + 36;  // and a 4-byte tail
    std::vector<uint8_t> buffer(length);
    // Each byte depends only on its absolute offset, so a piece of the plaintext can be rebuilt
    // later without a second copy of the large buffer.
    auto fill = [](uint8_t* p, size_t offset, size_t n) {
        for (size_t i = 0; i < n; ++i)
            p[i] = static_cast<uint8_t>(((offset + i) * 2654435761u) >> 13);
    };
    fill(buffer.data(), 0, length);

    const Bytes key = {'b', 'i', 'g'};
    Session s = Make(key);
    uint32_t outLength = 0;
    Rijndael::EncryptData(s.get(), buffer.data(), length, buffer.data(), &outLength);
    EXPECT_EQ(outLength, length);

    // 2^20 is a multiple of 16, so each piece starts on a block boundary and ECB lets OpenSSL
    // encrypt it alone. The loop ends with a piece of 32 bytes.
    const size_t piece = 1u << 20;
    const size_t whole = length & ~15u;
    Bytes plain(piece);
    for (size_t at = 0; at < whole; at += piece) {
        const size_t n = std::min(piece, whole - at);
        plain.resize(n);
        fill(plain.data(), at, n);
        const Bytes expected = OpenSsl("aes-128-ecb", true, SessionKey(key), {}, plain);
        ASSERT_EQ(std::memcmp(buffer.data() + at, expected.data(), n), 0) << "at " << at;
    }
    Bytes tail(4), tailExpected(4);
    // The buffer was encrypted in place, so an untouched tail still shows the original pattern.
    std::memcpy(tail.data(), buffer.data() + whole, 4);
    fill(tailExpected.data(), whole, 4);
    EXPECT_EQ(tail, tailExpected);

    Rijndael::DecryptData(s.get(), buffer.data(), length, buffer.data(), &outLength);
    EXPECT_EQ(outLength, length);
    // This loop runs to length and not to whole, so the tail is compared as well.
    for (size_t at = 0; at < length; at += piece) {
        const size_t n = std::min<size_t>(piece, length - at);
        plain.resize(n);
        fill(plain.data(), at, n);
        ASSERT_EQ(std::memcmp(buffer.data() + at, plain.data(), n), 0) << "at " << at;
    }
}

}  // namespace
