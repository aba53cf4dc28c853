// Byte strings and their hexadecimal text, for every suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Two digits per byte, lowercase.
inline std::string Hex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 15];
    }
    return text;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// Two digits per byte, uppercase (as the published vectors of Blowfish, DES and Twofish).
inline std::string HexUpper(const uint8_t* p, size_t n)
{
    std::string text = Hex(p, n);
    for (char& c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}
inline std::string HexUpper(const Bytes& b) { return HexUpper(b.data(), b.size()); }

// Bytes from hexadecimal digits of either case; a trailing odd digit is ignored.
inline Bytes FromHex(const std::string& text)
{
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9')
            return unsigned(c - '0');
        if (c >= 'a' && c <= 'f')
            return unsigned(c - 'a' + 10);
        return unsigned(c - 'A' + 10);
    };
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

// A 32-bit value as the drivers' traces print it: eight uppercase digits.
inline std::string Hex8(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// n bytes from a small linear congruential generator: the same seed gives the same bytes.
inline Bytes RandomBytes(size_t n, uint32_t seed)
{
    Bytes v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}
// The same bytes under the name the process-level suites (tools, crash, hygiene) use.
inline Bytes Pattern(size_t n, uint32_t seed) { return RandomBytes(n, seed); }

inline uint32_t BigEndianWord(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
