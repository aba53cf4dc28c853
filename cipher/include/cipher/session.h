// Conventions every cipher session shares: the key text derived through SHA-1, the size rules
// and the wipe byte.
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

// GetMaxEncryptedSize rules shared by several modules. Rounding is modulo 2^32.
uint32_t SameLength(void* session, uint32_t length);
uint32_t RoundUpTo8(void* session, uint32_t length);
uint32_t RoundUpTo16(void* session, uint32_t length);

}  // namespace cipher
