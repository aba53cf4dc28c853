// AES engine: key schedules on 32-bit round-key words and the transform of one 16-byte block.
//
// Names: the folder is called after the algorithm (aes/), while the files, the flat engine and
// block functions (rijndaelKeySetupEnc, rijndael_makeKey, ...) and the session namespace
// (Rijndael::) keep the cipher's original name because the library exports them under those
// names (library/maelis.map) and applications link against them.
#pragma once

#include <cstdint>

// Engine context owned by the caller (40 bytes). The engine keeps nothing in it.
struct RijndaelContext {
    unsigned char reserved[40];
};
static_assert(sizeof(RijndaelContext) == 40, "RijndaelContext is 40 bytes");

// Largest key schedule: 4 x (14 + 1) words.
constexpr int kRijndaelMaxRoundKeyWords = 60;

// Prepares a context; always succeeds.
bool rijndael_contextInit(RijndaelContext* context);
// Ends the use of a context; has no effect.
void rijndael_contextDone(RijndaelContext* context);

// Fill rk with the encryption (Enc) or equivalent-inverse decryption (Dec) schedule. Word i is
// the expanded-key word w[i] with its first byte most significant. Return Nr (10, 12 or 14), or
// 0 for a key length other than 128, 192 or 256 bits (rk is then not written).
int rijndaelKeySetupEnc(RijndaelContext* context, uint32_t rk[], const uint8_t cipherKey[], int keyBits);
int rijndaelKeySetupDec(RijndaelContext* context, uint32_t rk[], const uint8_t cipherKey[], int keyBits);

// Transform one block; the whole input is read before the output is written, so pt and ct may
// be the same 16 bytes. A round count outside 1..14 writes nothing.
void rijndaelEncrypt(RijndaelContext* context, const uint32_t rk[], int Nr, const uint8_t pt[16], uint8_t ct[16]);
void rijndaelDecrypt(RijndaelContext* context, const uint32_t rk[], int Nr, const uint8_t ct[16], uint8_t pt[16]);
