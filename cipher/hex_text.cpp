#include "cipher/hex_text.h"

namespace cipher {

int DecodeHexText(const char* text, int characters, uint8_t* bytes)
{
    for (int i = 0; i < (characters + 1) / 2; ++i)
        bytes[i] = 0;
    for (int i = 0; i < characters; ++i) {
        const int value = HexDigitValue(static_cast<unsigned char>(text[i]));
        // Only whether the text is valid decides the branch, never the value of a digit.
        if (value < 0)
            return i;
        bytes[i / 2] |= static_cast<uint8_t>(value << (4 * (~i & 1)));
    }
    return characters;
}

}  // namespace cipher
