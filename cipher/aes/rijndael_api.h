// AES block API: key records keyed from hexadecimal text, cipher records holding a mode and a
// chaining value, whole-block transforms in ECB, CBC and CFB1 (lengths in bits) and the padded
// pair (lengths in bytes).
#pragma once

#include <cstdint>

#include "aes/rijndael_engine.h"

constexpr uint8_t kRijndaelDirEncrypt = 0;
constexpr uint8_t kRijndaelDirDecrypt = 1;

constexpr uint8_t kRijndaelModeEcb = 1;
constexpr uint8_t kRijndaelModeCbc = 2;
constexpr uint8_t kRijndaelModeCfb1 = 3;

// Result codes; non-negative results of the transforms count bits or bytes.
constexpr int kRijndaelSuccess = 1;
constexpr int kRijndaelBadKeyDirection = -1;
constexpr int kRijndaelBadKeyMaterial = -2;
constexpr int kRijndaelBadKeyInstance = -3;
constexpr int kRijndaelBadCipherMode = -4;
constexpr int kRijndaelBadCipherState = -5;
constexpr int kRijndaelBadIv = -7;
constexpr int kRijndaelBadData = -8;

struct RijndaelKey {
    uint8_t direction;                                  // kRijndaelDirEncrypt or kRijndaelDirDecrypt
    int32_t keyLength;                                  // bits: 128, 192 or 256
    char keyText[65];                                   // hexadecimal key, keyLength / 4 characters used, no terminator
    int32_t rounds;                                     // Nr
    uint32_t roundKeys[kRijndaelMaxRoundKeyWords];      // schedule of the direction
    uint32_t cfb1RoundKeys[kRijndaelMaxRoundKeyWords];  // encryption schedule, for CFB1
};

struct RijndaelCipher {
    uint8_t mode;       // kRijndaelModeEcb, kRijndaelModeCbc or kRijndaelModeCfb1
    uint8_t chain[16];  // the IV after rijndael_cipherInit; advanced by CBC decryption and CFB1
};

// Sets direction, length and (unless keyText is null) the key text, then both schedules.
// keyText is read up to keyLength / 4 characters or up to its terminator, whichever comes first;
// an early terminator counts as a bad character.
int rijndael_makeKey(RijndaelContext* context, RijndaelKey* key, uint8_t direction, int keyLength, const char* keyText);
// Sets the mode and the chaining value from 32 hexadecimal characters, or zeros for null.
int rijndael_cipherInit(RijndaelCipher* cipher, uint8_t mode, const char* ivText);

// inputLength in bits; whole 16-byte blocks only. Returns bits processed or a result code.
int rijndael_blockEncrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key,
                          const uint8_t* input, int inputLength, uint8_t* output);
int rijndael_blockDecrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key,
                          const uint8_t* input, int inputLength, uint8_t* output);

// PKCS #7 padded ECB or CBC; inputLength in bytes. Encryption writes 16 * (inputLength / 16 + 1)
// bytes and returns that count; decryption returns the plaintext length or a result code.
int rijndael_padEncrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                        int inputLength, uint8_t* output);
int rijndael_padDecrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                        int inputLength, uint8_t* output);
