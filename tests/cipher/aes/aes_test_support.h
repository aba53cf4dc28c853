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

namespace aes_test {

using Bytes = std::vector<uint8_t>;

enum class Path { Tables, Hardware };

inline std::string PathName(const testing::TestParamInfo<Path>& info)
{
    return info.param == Path::Tables ? "Tables" : "Hardware";
}

// Runs each test once on the table path and once on the hardware path; the hardware run is
// skipped on processors without AES-NI.
class PathTest : public testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
        if (GetParam() == Path::Hardware && !rijndael_hardwareAvailable())
            GTEST_SKIP() << "processor has no AES-NI";
        rijndael_forceTablePath(GetParam() == Path::Tables);
        ASSERT_EQ(rijndael_hardwarePathActive(), GetParam() == Path::Hardware);
    }
    void TearDown() override { rijndael_forceTablePath(false); }
};

#define AES_BOTH_PATHS(Fixture)                                                                  \
    INSTANTIATE_TEST_SUITE_P(Paths, Fixture,                                                     \
                             testing::Values(aes_test::Path::Tables, aes_test::Path::Hardware), \
                             aes_test::PathName)

inline std::string Hex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline Bytes FromHex(const std::string& s)
{
    Bytes b(s.size() / 2);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return b;
}

inline Bytes RandomBytes(std::mt19937& random, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(random());
    return b;
}

// OpenSSL with padding off; name as "aes-128-cbc" or "aes-256-cfb1" (CFB1 lengths in bytes,
// eight bits each).
inline Bytes OpenSsl(const std::string& name, bool encrypt, const Bytes& key, const Bytes& iv,
                     const Bytes& data)
{
    const EVP_CIPHER* type = EVP_get_cipherbyname(name.c_str());
    EXPECT_NE(type, nullptr) << name;
    if (!type)
        return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 32);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, type, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

inline std::string OpenSslName(int keyBits, const char* mode)
{
    return "aes-" + std::to_string(keyBits) + "-" + mode;
}

}  // namespace aes_test
