// Hexadecimal digits of key and IV text, decoded without branches or tables on the digit.
#pragma once

#include <cstdint>

// 0..15 for 0-9, a-f, A-F; -1 for any other character.
inline int rijndael_hexValue(unsigned char c)
{
    const int digit = static_cast<int>(c) - '0';
    const int letter = static_cast<int>(c | 0x20) - 'a';
    const int isDigit = static_cast<unsigned>(digit) <= 9u;
    const int isLetter = static_cast<unsigned>(letter) <= 5u;
    return (digit & -isDigit) | ((letter + 10) & -isLetter) | -(1 - (isDigit | isLetter));
}
