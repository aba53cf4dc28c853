// The stored form of a sector for the cipher algorithms, computed here with independent
// implementations: OpenSSL for RC4, AES and Blowfish, nettle for Twofish, and a Triple DES unit
// built from OpenSSL's single DES.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <nettle/twofish.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <functional>
#include <string>

#include "des3_reference.h"
#include "korrin_client.h"

namespace {

Bytes Sha1(const uint8_t* data, size_t n)
{
    Bytes d(20);
    SHA1(data, n, d.data());
    return d;
}

Bytes Rc4Form(const Bytes& key, const Bytes& in)
{
    RC4_KEY k;
    RC4_set_key(&k, static_cast<int>(key.size()), key.data());
    Bytes out(in.size());
    RC4(&k, in.size(), in.data(), out.data());
    return out;
}

Bytes AesForm(const Bytes& key, const Bytes& in)
{
    Bytes digest = Sha1(key.data(), key.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, digest.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size());
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes TwofishForm(const Bytes& key, const Bytes& in)
{
    Bytes digest = Sha1(key.data(), key.size());
    twofish_ctx ctx;
    twofish128_set_key(&ctx, digest.data());
    Bytes out(in.size());
    twofish_encrypt(&ctx, in.size(), out.data(), in.data());
    return out;
}

// The Blowfish buffer functions read each half of a block as a little-endian word.
Bytes BlowfishForm(const Bytes& key, const Bytes& in)
{
    BF_KEY k;
    BF_set_key(&k, static_cast<int>(key.size()), key.data());
    Bytes out = in;
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
        BF_LONG block[2];
        std::memcpy(block, &out[i], 8);
        BF_encrypt(block, &k);
        std::memcpy(&out[i], block, 8);
    }
    return out;
}

Bytes Des3Form(const Bytes& key, const Bytes& in)
{
    // The key text is folded into a 24-byte key under the documented default key.
    static const uint8_t kDefault[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
                                         0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    Bytes digest = Sha1(key.data(), key.size());
    std::string text = Hex(digest);
    Bytes folded(kDefault, kDefault + 24);
    size_t next = 0;
    do {
        for (size_t i = 0; i < 24 && next < text.size(); ++i, ++next)
            folded[i] ^= static_cast<uint8_t>(text[next] & 0x7F);
        des3_reference::Unit(kDefault, 0, folded.data(), folded.data());
    } while (next < text.size());
    std::vector<unsigned char> plain(in.begin(), in.end());
    return des3_reference::Session(folded.data(), plain, true);
}

struct AlgorithmCase {
    int32_t algorithm;
    const char* name;
    std::function<Bytes(const Bytes&, const Bytes&)> storedForm;
};

class KorrinCipherTest : public KorrinTest, public ::testing::WithParamInterface<AlgorithmCase> {
protected:
    // A key of the case's algorithm, and the key bytes its session is made from (KeyLength 16
    // clears byte 16).
    uint32_t MakeKey(uint8_t seed, const std::array<uint8_t, 512>& whitening, Bytes* effectiveKey)
    {
        auto key = Pattern<64>(seed);
        uint32_t kh = CreateKey(GetParam().algorithm, key, whitening);
        effectiveKey->assign(key.begin(), key.end());
        (*effectiveKey)[16] = 0;
        return kh;
    }
};

TEST_P(KorrinCipherTest, SectorIsStoredAsTheCipherOfSectorXorWhitening)
{
    const AlgorithmCase& c = GetParam();
    auto whitening = Pattern<512>(41);
    Bytes effectiveKey;
    uint32_t kh = MakeKey(40, whitening, &effectiveKey);
    ASSERT_NE(kh, 0u);
    for (int sector = 0; sector < 3; ++sector) {
        auto pattern = Pattern<512>(static_cast<uint8_t>(50 + sector));
        Bytes plain = sector == 0 ? Bytes(512, 0) : Bytes(pattern.begin(), pattern.end());
        Bytes whitened(512);
        for (size_t j = 0; j < 512; ++j)
            whitened[j] = plain[j] ^ whitening[j];
        Bytes data = plain;
        ASSERT_EQ(Encrypt(kh, data, static_cast<uint8_t>(sector)).status, STATUS_SUCCESS);
        EXPECT_EQ(data, c.storedForm(effectiveKey, whitened)) << "sector " << sector;
        ASSERT_EQ(Decrypt(kh, data).status, STATUS_SUCCESS);
        EXPECT_EQ(data, plain);
    }
    korrin::KeyHandleRequest reply;
    ASSERT_EQ(KeyRequest(korrin::kIoctlFreeKey, kh, &reply).status, STATUS_SUCCESS);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
}

// A request of a whole transfer (256 sectors) and a shorter last piece stores every piece as a
// request of that piece alone would: the pieces that go through the module in one call, and
// whitened in the same pass, come out as if each had been whitened and transformed by itself.
TEST_P(KorrinCipherTest, EveryPieceOfALongRequestIsStoredAsAlone)
{
    const AlgorithmCase& c = GetParam();
    auto whitening = Pattern<512>(43);
    Bytes effectiveKey;
    uint32_t kh = MakeKey(42, whitening, &effectiveKey);
    ASSERT_NE(kh, 0u);
    const size_t length = 256 * 512 + 496;
    Bytes plain(length);
    for (size_t i = 0; i < length; ++i)
        plain[i] = static_cast<uint8_t>(i * 13 + i / 512);
    Bytes data = plain;
    ASSERT_EQ(Encrypt(kh, data).status, STATUS_SUCCESS);
    for (size_t start = 0; start < length; start += 512) {
        const size_t n = std::min<size_t>(512, length - start);
        Bytes whitened(plain.begin() + static_cast<long>(start), plain.begin() + static_cast<long>(start + n));
        for (size_t j = 0; j < n; ++j)
            whitened[j] ^= whitening[j];
        ASSERT_EQ(Bytes(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(start + n)),
                  c.storedForm(effectiveKey, whitened))
            << "piece at " << start;
    }
    ASSERT_EQ(Decrypt(kh, data).status, STATUS_SUCCESS);
    EXPECT_EQ(data, plain);
    korrin::KeyHandleRequest reply;
    ASSERT_EQ(KeyRequest(korrin::kIoctlFreeKey, kh, &reply).status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, KorrinCipherTest,
                         ::testing::Values(AlgorithmCase{korrin::kRc4, "Rc4", Rc4Form},
                                           AlgorithmCase{korrin::kAes, "Aes", AesForm},
                                           AlgorithmCase{korrin::kTwofish, "Twofish", TwofishForm},
                                           AlgorithmCase{korrin::kBlowfish, "Blowfish", BlowfishForm},
                                           AlgorithmCase{korrin::kTripleDes, "TripleDes", Des3Form}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Triple DES piece shorter than one 24-byte unit is not transformed; the request fails
// rather than hand back a sector that is only whitened.
TEST_F(KorrinTest, PieceTheModuleLeavesUntransformedFailsTheRequest)
{
    uint32_t kh = CreateKey(korrin::kTripleDes, Pattern<64>(42), Pattern<512>(43));
    Bytes data(515, 0x21);
    EXPECT_EQ(Encrypt(kh, data).status, STATUS_INSUFFICIENT_RESOURCES);
    Bytes small(20, 0x21);
    EXPECT_EQ(Encrypt(kh, small).status, STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
