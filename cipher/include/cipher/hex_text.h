// Hexadecimal key and IV text, decoded without a branch or table lookup on the value of a
// digit: key text is derived from secrets, so its decoding must not leak them through timing.
#pragma once

#include <cstdint>

namespace cipher {

// 0..15 for 0-9, a-f and A-F; -1 for any other character.
inline int HexDigitValue(unsigned char c)
{
    const int digit = static_cast<int>(c) - '0';
    const int letter = static_cast<int>(c | 0x20) - 'a';
    const int isDigit = static_cast<unsigned>(digit) <= 9u;
    const int isLetter = static_cast<unsigned>(letter) <= 5u;
    return (digit & -isDigit) | ((letter + 10) & -isLetter) | -(1 - (isDigit | isLetter));
}

// Decodes up to `characters` characters of text into bytes, two per byte, the first one the
// high nibble; bytes[0 .. (characters + 1) / 2) are written, and nibbles not reached stay 0.
// Reading stops at the first character that is not a digit (a terminator included) and
// nothing past it is read. Returns the number of digits decoded, `characters` on success.
int DecodeHexText(const char* text, int characters, uint8_t* bytes);

}  // namespace cipher
