// Hexadecimal key and IV text into little-endian words.
#include "cipher/hex_text.h"
#include "cipher/wipe.h"
#include "twofish/twofish_internal.h"

namespace twofish_detail {

bool ParseHexWords(const char* text, int count, uint32_t* words, int wordCount, char* copy)
{
    // Characters beyond the words are not read.
    if (count > 8 * wordCount)
        count = 8 * wordCount;
    // Character i is the high (even i) or low nibble of byte i / 2, and the bytes fill the words
    // from their least significant end.
    uint8_t bytes[4 * 8];
    const int digits = cipher::DecodeHexText(text, count, bytes);
    for (int i = 0; i < wordCount; ++i)
        words[i] = 0;
    for (int i = 0; i < (count + 1) / 2; ++i)
        words[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i & 3));
    if (copy)
        for (int i = 0; i < digits; ++i)
            copy[i] = text[i];
    cipher::SecureWipe(bytes, sizeof bytes, 0);
    return digits == count;
}

int MakeKeyFromBytes(TwofishKey* key, const unsigned char* bytes, int byteCount, TwofishMdsTable* mds)
{
    static const char kHex[] = "0123456789ABCDEF";
    char text[2 * 32 + 1];
    for (int i = 0; i < byteCount; ++i) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 15];
    }
    text[2 * byteCount] = 0;
    const int result = twofish_makeKey(key, kTwofishEncrypt, 8 * byteCount, text, mds);
    cipher::SecureWipe(text, sizeof text, 0);
    return result;
}

}  // namespace twofish_detail
