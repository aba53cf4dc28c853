// RC4 in a program that links both the library and libcrypto: the library's exports, its RC4
// session and libcrypto's own functions all give RC4, and references bound to libcrypto's
// version still reach libcrypto.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nettle/arcfour.h>
#include <openssl/rc4.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "maelis.h"

namespace {

Bytes Nettle(const Bytes& key, const Bytes& in)
{
    arcfour_ctx ctx;
    arcfour_set_key(&ctx, key.size(), key.data());
    Bytes out(in.size());
    arcfour_crypt(&ctx, in.size(), out.data(), in.data());
    return out;
}

std::string ObjectOf(void* f)
{
    Dl_info info{};
    if (!f || !dladdr(f, &info) || !info.dli_fname)
        return "";
    return info.dli_fname;
}

using SetKey = void (*)(RC4_KEY*, int, const unsigned char*);
using Cipher = void (*)(RC4_KEY*, size_t, const unsigned char*, unsigned char*);

Bytes WithFunctions(SetKey setKey, Cipher cipher, const Bytes& key, const Bytes& in)
{
    RC4_KEY state;
    setKey(&state, static_cast<int>(key.size()), key.data());
    Bytes out(in.size());
    // Two pieces: the key state must advance between calls.
    size_t half = in.size() / 2;
    cipher(&state, half, in.data(), out.data());
    cipher(&state, in.size() - half, in.data() + half, out.data() + half);
    return out;
}

static_assert(sizeof(RC4_KEY) == MAELIS_RC4_KEY_SIZE, "the header's RC4 key size is OpenSSL's");

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10};
const Bytes kInput(300, 0x3C);

TEST(MaelisRc4, ExportsAndLibcryptoBothGiveRc4)
{
    EXPECT_STREQ(RC4_options(), "rc4(idx,int)");
    Bytes expected = Nettle(kKey, kInput);

    // This program was linked with the library first, so its plain references are the exports.
    EXPECT_NE(ObjectOf(reinterpret_cast<void*>(&RC4)).find("libmaelis"), std::string::npos);
    EXPECT_EQ(WithFunctions(RC4_set_key, RC4, kKey, kInput), expected);

    // A reference bound to OpenSSL's version finds libcrypto's functions, not the exports.
    void* cryptoSetKey = dlvsym(RTLD_DEFAULT, "RC4_set_key", "OPENSSL_3.0.0");
    void* cryptoRc4 = dlvsym(RTLD_DEFAULT, "RC4", "OPENSSL_3.0.0");
    ASSERT_NE(cryptoSetKey, nullptr);
    ASSERT_NE(cryptoRc4, nullptr);
    EXPECT_NE(ObjectOf(cryptoSetKey).find("libcrypto"), std::string::npos);
    EXPECT_NE(ObjectOf(cryptoRc4).find("libcrypto"), std::string::npos);
    EXPECT_EQ(WithFunctions(reinterpret_cast<SetKey>(cryptoSetKey), reinterpret_cast<Cipher>(cryptoRc4), kKey, kInput),
              expected);
}

TEST(MaelisRc4, SessionGivesRc4RestartedOnEveryCall)
{
    void* session = Rc4::InitSession(kKey.data(), static_cast<uint32_t>(kKey.size()));
    ASSERT_NE(session, nullptr);
    Bytes out(kInput.size());
    uint32_t n = 0;
    for (int call = 0; call < 2; ++call) {
        Rc4::EncryptData(session, kInput.data(), static_cast<uint32_t>(kInput.size()), out.data(), &n);
        EXPECT_EQ(n, kInput.size());
        EXPECT_EQ(out, Nettle(kKey, kInput));
    }
    Rc4::DecryptData(session, out.data(), n, out.data(), &n);
    EXPECT_EQ(out, kInput);
    Rc4::EndSession(session);
}

}  // namespace
