// Hexadecimal test vectors to bytes and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_hex {

// Takes digits in pairs, high nibble first; an odd last digit is dropped, so "ABC" gives the
// single byte AB. Callers pass hex digits only, since separators are not skipped.
inline std::vector<unsigned char> Bytes(const std::string& hex)
{
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9')
            return unsigned(c - '0');
        if (c >= 'a' && c <= 'f')
            return unsigned(c - 'a' + 10);
        return unsigned(c - 'A' + 10);
    };
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// Writes upper-case digits, so lower-case input to Bytes comes back in upper case.
inline std::string Text(const unsigned char* p, size_t n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline std::string Text(const std::vector<unsigned char>& v) { return Text(v.data(), v.size()); }

inline uint32_t BigEndianWord(const unsigned char* p)
{
    // The casts come before the shifts because a plain byte promotes to signed int, which 0x80 <<
    // 24 would overflow.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace test_hex
