// Self-test engines for test builds of the library: the real engines except for one fault,
// chosen when the test library is built.
#include <cstring>

#include "base_services.h"
#include "known_answer_tests.h"

namespace {

#if defined(MAELIS_FAULT_SHA1)
// A digest with one bit wrong.
void WrongShaFinal(unsigned char* digest, SHAContext* context)
{
    SHAFinal(digest, context);
    digest[19] ^= 1;
}
#define SHA_FINAL WrongShaFinal
#else
#define SHA_FINAL SHAFinal
#endif

#if defined(MAELIS_FAULT_DES3)
// Encryption is right; decryption leaves one bit wrong.
void WrongDes3Key(WvDes3Context* context, const unsigned char* key, unsigned char direction)
{
    WvDes3Key(context, key, direction);
    context->stage3[0] ^= direction == kDes3Decrypt ? 0x10u : 0u;
}
#define DES3_KEY WrongDes3Key
#else
#define DES3_KEY WvDes3Key
#endif

#if defined(MAELIS_FAULT_AES256)
// Only a 256-bit key gives a wrong ciphertext.
int WrongBlockEncrypt(RijndaelContext* context, RijndaelCipher* cipher, const RijndaelKey* key, const uint8_t* input,
                      int inputLength, uint8_t* output)
{
    int result = rijndael_blockEncrypt(context, cipher, key, input, inputLength, output);
    if (key->keyLength == 256 && result > 0)
        output[0] ^= 0x80;
    return result;
}
#define AES_BLOCK_ENCRYPT WrongBlockEncrypt
#else
#define AES_BLOCK_ENCRYPT rijndael_blockEncrypt
#endif

}  // namespace

namespace maelis {

const KnownAnswerEngine& KnownAnswerEngineInUse()
{
    static constexpr KnownAnswerEngine kEngine = {
        SHAInit,
        SHAUpdate,
        SHA_FINAL,
        Wv3DesInit,
        DES3_KEY,
        WvDes3EncDec,
        rijndael_contextInit,
        rijndael_contextDone,
        rijndael_makeKey,
        rijndael_cipherInit,
        AES_BLOCK_ENCRYPT,
        rijndael_blockDecrypt,
        YieldProcessor,
    };
    return kEngine;
}

}  // namespace maelis
