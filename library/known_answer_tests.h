// The known-answer self-tests of SHA-1, Triple DES and AES. They reach the engines through a
// table, so that the library binds the real engines (known_answer_engine.cpp) and test builds
// can bind engines that give wrong answers.
#pragma once

#include <cstdint>

#include "aes/rijndael_api.h"
#include "des3/des3.h"
#include "sha1/sha1.h"

struct KnownAnswerEngine {
    SHAContext* (*shaInit)(SHAContext* context);
    void (*shaUpdate)(SHAContext* context, const unsigned char* data, int length);
    void (*shaFinal)(unsigned char* digest, SHAContext* context);

    uint8_t (*des3Init)(WvDes3Context* context);
    void (*des3Key)(WvDes3Context* context, const unsigned char* key, unsigned char direction);
    void (*des3EncDec)(const WvDes3Context* context, const unsigned char* input, unsigned char* output);

    bool (*aesContextInit)(RijndaelContext* context);
    void (*aesContextDone)(RijndaelContext* context);
    int (*aesMakeKey)(RijndaelContext* context, RijndaelKey* key, uint8_t direction, int keyLength,
                      const char* keyText);
    int (*aesCipherInit)(RijndaelCipher* cipher, uint8_t mode, const char* ivText);
    int (*aesBlockEncrypt)(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key,
                           const uint8_t* input, int inputLength, uint8_t* output);
    int (*aesBlockDecrypt)(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key,
                           const uint8_t* input, int inputLength, uint8_t* output);

    // Called after every check and after each test: Sleep(0).
    void (*yield)();
};

namespace maelis {

// The engines the library's own tests run on.
const KnownAnswerEngine& KnownAnswerEngineInUse();

// Each returns 1 when all its checks pass, else 0; the checks run in order and stop at the
// first failure. A result code other than success fails a check as a wrong answer does.
uint8_t Sha1KnownAnswerTest(const KnownAnswerEngine& engine);
uint8_t Des3KnownAnswerTest(const KnownAnswerEngine& engine);
uint8_t AesKnownAnswerTest(const KnownAnswerEngine& engine);

// SHA-1, then Triple DES, then AES, each only after the one before passed: 1 when all pass.
uint8_t RunKnownAnswerTests(const KnownAnswerEngine& engine);

}  // namespace maelis
