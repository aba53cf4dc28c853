#include "twofish/twofish_session.h"

#include "cipher/platform.h"
#include "cipher/session.h"
#include "cipher/wipe.h"
#include "twofish/twofish.h"

namespace {

struct TwofishSession {
    TwofishKey key;
    TwofishCipher cipher;
    TwofishMdsTable mds;
};

using EcbFunction = void (*)(const TwofishKey*, const unsigned char*, unsigned char*, uint32_t);

// Whole blocks through the read-only ECB functions: the call leaves the session as it is (the
// key record keeps the order it was keyed in), so calls on one session may run at once.
void Transform(EcbFunction f, void* session, const unsigned char* input, uint32_t length, unsigned char* output,
               uint32_t* outputLength)
{
    const auto* s = static_cast<const TwofishSession*>(session);
    if (length < 16) {
        *outputLength = length;
        return;
    }
    f(&s->key, input, output, length / 16);
    *outputLength = length & ~15u;
}

}  // namespace

namespace TwoFish {

void* InitSession(const unsigned char* key, uint32_t keyLength)
{
    auto* s = static_cast<TwofishSession*>(cipher::SessionAlloc(sizeof(TwofishSession)));
    if (!s)
        return nullptr;
    // The chaining state is never used in ECB; start it cleared rather than as found.
    cipher::SecureWipe(&s->cipher, sizeof s->cipher, 0);
    char text[cipher::kKeyTextSize] = {};
    cipher::MakeKeyText(key, keyLength, text);
    int keyed = twofish_makeKey(&s->key, kTwofishEncrypt, 128, text, &s->mds);
    cipher::SecureWipe(text, sizeof text, 0);
    if (keyed != kTwofishOk || twofish_cipherInit(&s->cipher, kTwofishModeEcb, nullptr) != kTwofishOk) {
        EndSession(s);
        return nullptr;
    }
    return s;
}

void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    Transform(twofish_ecbEncrypt, session, input, length, output, outputLength);
}

void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    Transform(twofish_ecbDecrypt, session, input, length, output, outputLength);
}

void EndSession(void* session)
{
    if (!session)
        return;
    auto* s = static_cast<TwofishSession*>(session);
    cipher::SecureWipe(&s->key, sizeof s->key, cipher::kWipeByte);
    cipher::SecureWipe(&s->cipher, sizeof s->cipher, cipher::kWipeByte);
    cipher::SessionFree(s);
}

}  // namespace TwoFish
