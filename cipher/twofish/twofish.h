// The Twofish block cipher (128-bit blocks, 16 rounds) on caller-owned records: a key record
// keyed from hexadecimal key text, a cipher record holding the mode and chaining state, and
// a scratch MDS table used while keying.
#pragma once

#include <cstdint>

// Products of the MDS matrix columns with the q-permuted bytes; needed only while keying.
struct TwofishMdsTable {
    uint32_t column[4][256];
};

// Fields in this order and of these widths.
struct TwofishKey {
    uint8_t direction;  // order of the round subkeys: 0 encryption, 1 decryption
    int32_t keyLength;  // bits, rounded up to a multiple of 64
    char keyText[68];   // characters read by the last keying; terminator at 64
    uint32_t reserved;
    int32_t rounds;              // 16
    uint32_t keyWords[8];        // key as little-endian words, zero beyond the key length
    uint32_t sboxKeys[4];        // S-box key vector (S[k-1] .. S[0]), zero beyond k
    uint32_t subKeys[40];        // input whitening, output whitening, 16 round-subkey pairs
    uint32_t sboxTable[4][256];  // key-dependent S-boxes merged with the MDS matrix
};

// Fields in this order and of these widths.
struct TwofishCipher {
    uint8_t mode;             // kTwofishModeEcb, kTwofishModeCbc, kTwofishModeCfb1
    uint8_t cfbRegister[16];  // CFB1 shift register, big-endian bit order
    uint32_t reserved;
    uint32_t chaining[4];  // CBC chaining value as little-endian words
};

constexpr uint8_t kTwofishEncrypt = 0;
constexpr uint8_t kTwofishDecrypt = 1;

// Any mode other than CBC and CFB1 acts as ECB.
constexpr uint8_t kTwofishModeEcb = 1;
constexpr uint8_t kTwofishModeCbc = 2;
constexpr uint8_t kTwofishModeCfb1 = 3;

constexpr int kTwofishOk = 1;
constexpr int kTwofishBadKeyText = -2;    // key text has a character that is not a hex digit
constexpr int kTwofishBadKeyLength = -3;  // key length not within 1..256 bits
constexpr int kTwofishBadIvText = -8;     // IV text has a character that is not a hex digit

constexpr int kTwofishMaxKeyBits = 256;
constexpr int kTwofishRounds = 16;

// Prepares the record for direction and keyLength bits and, unless keyText is null or empty,
// keys it from keyLength / 4 hexadecimal characters (the MDS table is filled on the way).
// Key text ending before that many characters is refused as bad key text.
int twofish_makeKey(TwofishKey* key, uint8_t direction, int32_t keyLength, const char* keyText, TwofishMdsTable* mds);

// Derives the S-box key words, subkeys and S-box table from the record's key words; with
// build set it fills the MDS table first, otherwise it uses the table as it is.
int twofish_keySchedule(int build, TwofishKey* key, TwofishMdsTable* mds);

// Stores the mode; for modes other than ECB with IV text given, loads 32 hexadecimal
// characters into the chaining words and the CFB1 register first.
int twofish_cipherInit(TwofishCipher* cipher, uint8_t mode, const char* ivText);

// Transform inputBits bits of input into output and return inputBits. ECB and CBC process
// whole 128-bit blocks; CFB1 any number of bits. Input and output may be the same buffer.
int32_t twofish_blockEncrypt(TwofishCipher* cipher, TwofishKey* key, const unsigned char* input, int32_t inputBits,
                             unsigned char* output);
int32_t twofish_blockDecrypt(TwofishCipher* cipher, TwofishKey* key, const unsigned char* input, int32_t inputBits,
                             unsigned char* output);

// ECB over whole blocks with the record in whichever subkey order it is: the key record is only
// read (the block functions above reorder it), so calls may share one record across threads.
void twofish_ecbEncrypt(const TwofishKey* key, const unsigned char* input, unsigned char* output, uint32_t blocks);
void twofish_ecbDecrypt(const TwofishKey* key, const unsigned char* input, unsigned char* output, uint32_t blocks);
