// The engine entry points; the work is done by the implementation chosen for this processor.
#include "aes/rijndael_engine.h"

#include "aes/rijndael_backend.h"

bool rijndael_contextInit(RijndaelContext*) { return true; }

void rijndael_contextDone(RijndaelContext*) {}

int rijndaelKeySetupEnc(RijndaelContext*, uint32_t rk[], const uint8_t cipherKey[], int keyBits)
{
    return rijndael_backend()->keySetupEnc(rk, cipherKey, keyBits);
}

int rijndaelKeySetupDec(RijndaelContext*, uint32_t rk[], const uint8_t cipherKey[], int keyBits)
{
    return rijndael_backend()->keySetupDec(rk, cipherKey, keyBits);
}

namespace {

// A schedule holds at most 15 round keys; other counts would read past it.
bool RoundsInRange(int rounds) { return rounds >= 1 && rounds <= 14; }

}  // namespace

void rijndaelEncrypt(RijndaelContext*, const uint32_t rk[], int Nr, const uint8_t pt[16], uint8_t ct[16])
{
    if (RoundsInRange(Nr))
        rijndael_backend()->ecbEncrypt(rk, Nr, pt, ct, 1);
}

void rijndaelDecrypt(RijndaelContext*, const uint32_t rk[], int Nr, const uint8_t ct[16], uint8_t pt[16])
{
    if (RoundsInRange(Nr))
        rijndael_backend()->ecbDecrypt(rk, Nr, ct, pt, 1);
}
