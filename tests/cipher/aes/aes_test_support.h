// Helpers shared by the AES tests: the two implementations as a test parameter, hexadecimal
// text, reproducible random bytes and OpenSSL as the oracle.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aes/rijndael_path.h"
#include "bytes.h"

namespace aes_test {

// Hardware is the path chosen for the processor (the 256-bit VAES loop for ECB where it has
// VAES); Narrow is the AES-NI path held to its 128-bit loop.
enum class Path {
    Tables,
    Hardware,
    Narrow
};

inline std::string PathName(const testing::TestParamInfo<Path>& info)
{
    return info.param == Path::Tables ? "Tables" : info.param == Path::Hardware ? "Hardware" : "Narrow";
}

// Runs each test on the table path and on each hardware path; a hardware run is skipped on
// processors without AES-NI, and the narrow run where the hardware path already is the
// 128-bit loop.
class PathTest : public testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
        if (GetParam() != Path::Tables && !RijndaelHardwareAvailable())
            GTEST_SKIP() << "processor has no AES-NI";
        if (GetParam() == Path::Narrow && !RijndaelCpuHasWideAes())
            GTEST_SKIP() << "the hardware path is the 128-bit loop already";
        RijndaelForceTablePath(GetParam() == Path::Tables);
        RijndaelForceNarrowAesni(GetParam() == Path::Narrow);
        ASSERT_EQ(RijndaelHardwarePathActive(), GetParam() != Path::Tables);
        if (GetParam() != Path::Tables) {
            ASSERT_EQ(RijndaelWideAesniActive(), GetParam() == Path::Hardware && RijndaelCpuHasWideAes());
        }
    }
    void TearDown() override
    {
        RijndaelForceNarrowAesni(false);
        RijndaelForceTablePath(false);
    }
};

#define AES_EVERY_PATH(Fixture)                                                                                        \
    INSTANTIATE_TEST_SUITE_P(                                                                                          \
        Paths, Fixture, testing::Values(aes_test::Path::Tables, aes_test::Path::Hardware, aes_test::Path::Narrow),     \
        aes_test::PathName)

inline Bytes RandomBytes(std::mt19937& random, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(random());
    return b;
}

// OpenSSL with padding off; name as "aes-128-cbc" or "aes-256-cfb1" (CFB1 lengths in bytes,
// eight bits each).
inline Bytes OpenSsl(const std::string& name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    const EVP_CIPHER* type = EVP_get_cipherbyname(name.c_str());
    EXPECT_NE(type, nullptr) << name;
    if (!type)
        return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, type, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

inline std::string OpenSslName(int keyBits, const char* mode) { return "aes-" + std::to_string(keyBits) + "-" + mode; }

}  // namespace aes_test
