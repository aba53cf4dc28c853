// Conventions every cipher session shares: the key text derived through SHA-1, the key-copy
// record, the size rules and the wipe byte.
#pragma once

#include <cstdint>

namespace cipher {

// Byte that overwrites key material when a session ends.
constexpr unsigned char kWipeByte = 0xBA;

// 40 lowercase hexadecimal characters of the SHA-1 digest of the key, then a zero byte.
constexpr uint32_t kKeyTextSize = 41;

// Renders the key text of key[0..keyLength) into text (at least kKeyTextSize bytes).
// Intermediate values are wiped before returning.
void MakeKeyText(const unsigned char* key, uint32_t keyLength, char* text);

// A session that is a private copy of the key bytes: the record of the RC4 module and of the
// crypto service's XOR module.
struct KeyCopy {
    unsigned char* key;
    uint32_t keyLength;
};

// A new key copy; null for a key length of 0 (both transforms need a key byte), for a null key
// or when memory is short.
void* NewKeyCopy(const unsigned char* key, uint32_t keyLength);
// Wipes the key with kWipeByte and releases it and the record; null does nothing.
void EndKeyCopy(void* session);

// GetMaxEncryptedSize rules shared by several modules. Rounding is modulo 2^32.
uint32_t SameLength(void* session, uint32_t length);
uint32_t RoundUpTo8(void* session, uint32_t length);
uint32_t RoundUpTo16(void* session, uint32_t length);

}  // namespace cipher
