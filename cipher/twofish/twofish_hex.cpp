// Hexadecimal key and IV text.
#include "twofish/twofish_internal.h"

namespace twofish_detail {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseHexWords(const char* text, int count, uint32_t* words, int wordCount, char* copy)
{
    for (int i = 0; i < wordCount; ++i)
        words[i] = 0;
    for (int i = 0; i < count && i / 8 < wordCount; ++i) {
        char c = text[i];
        int v = HexValue(c);
        if (v < 0)
            return false;
        if (copy)
            copy[i] = c;
        words[i / 8] |= static_cast<uint32_t>(v) << (4 * ((i ^ 1) & 7));
    }
    return true;
}

}  // namespace twofish_detail
