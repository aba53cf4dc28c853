// The AES module's session: AES-128 in ECB mode keyed from the SHA-1 key text of the caller's
// key bytes.
#pragma once

#include <cstdint>

#include "aes/rijndael_api.h"
#include "cipher/session.h"

struct RijndaelSession {
    RijndaelKey encryptKey;  // direction 0
    RijndaelKey decryptKey;  // direction 1
    RijndaelCipher cipher;   // ECB, zero chaining value
    RijndaelContext context;
};

namespace Rijndael {

// Null when memory is short (or when key is null with a nonzero length).
void* InitSession(const unsigned char* key, uint32_t keyLength);
// Transform the whole 16-byte blocks of input; the last length % 16 output bytes are left as
// they were. The output length is set to length. Output may equal input.
void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength);
// The whole 16-byte blocks of data, in place, each XORed with the mask's 16 bytes at its offset
// modulo maskBytes (a multiple of 16) before encryption, or after decryption: the same bytes as
// XORing the repeated mask into data and calling EncryptData, and after DecryptData, in one pass
// where the processor allows. Does nothing for a maskBytes that is not a multiple of 16.
void EncryptMasked(void* session, const unsigned char* mask, uint32_t maskBytes, unsigned char* data, uint32_t length);
void DecryptMasked(void* session, const unsigned char* mask, uint32_t maskBytes, unsigned char* data, uint32_t length);
// Wipes the key and cipher records with cipher::kWipeByte and releases the session; null does
// nothing.
void EndSession(void* session);

// The length rounded up to a multiple of 16 (modulo 2^32); the same function as Twofish's.
inline constexpr uint32_t (*GetMaxEncryptedSize)(void* session, uint32_t length) = cipher::RoundUpTo16;

}  // namespace Rijndael
