/*
 * Prepares caller keys for the cipher sessions, either as a hexadecimal digest text or as a
 * private copy of the bytes, and supplies the shared size rules. A copy made by NewKeyCopy is two
 * allocations, which EndKeyCopy wipes and releases.
 */
#include "cipher/session.h"

#include <cstring>

#include "cipher/platform.h"
#include "cipher/wipe.h"
#include "sha1/sha1.h"

namespace cipher {

void MakeKeyText(const unsigned char* key, uint32_t keyLength, char* text)
{
    static const char kHex[] = "0123456789abcdef";
    SHAContext context{};
    unsigned char digest[20];
    // A key length of 0 skips the loop without touching the key pointer and yields the text of the
    // empty message's digest.
    SHAInit(&context);
    // SHAUpdate takes a signed count; feed very long keys in pieces.
    while (keyLength > 0) {
        uint32_t piece = keyLength > 0x40000000u ? 0x40000000u : keyLength;
        SHAUpdate(&context, key, static_cast<int>(piece));
        key += piece;
        keyLength -= piece;
    }
    SHAFinal(digest, &context);
    for (int i = 0; i < 20; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[40] = 0;
    SecureWipe(digest, sizeof digest, 0);
    SecureWipe(&context, sizeof context, 0);
}

void* NewKeyCopy(const unsigned char* key, uint32_t keyLength)
{
    if (keyLength == 0 || !key)
        return nullptr;
    auto* s = static_cast<KeyCopy*>(SessionAlloc(sizeof(KeyCopy)));
    if (!s)
        return nullptr;
    s->key = static_cast<unsigned char*>(SessionAlloc(keyLength));
    // The record is released here so that a failed call leaves nothing allocated.
    if (!s->key) {
        SessionFree(s);
        return nullptr;
    }
    std::memcpy(s->key, key, keyLength);
    s->keyLength = keyLength;
    return s;
}

void EndKeyCopy(void* session)
{
    auto* s = static_cast<KeyCopy*>(session);
    if (!s)
        return;
    // The wipe needs the stored length and pointer, so it comes before either release.
    SecureWipe(s->key, s->keyLength, kWipeByte);
    SessionFree(s->key);
    SessionFree(s);
}

uint32_t SameLength(void*, uint32_t length) { return length; }
// Adding 7 and clearing the low three bits takes 13 to 16 and leaves 16 alone; lengths above
// 0xFFFFFFF8 wrap to 0.
uint32_t RoundUpTo8(void*, uint32_t length) { return (length + 7u) & ~7u; }
uint32_t RoundUpTo16(void*, uint32_t length) { return (length + 15u) & ~15u; }

}  // namespace cipher
