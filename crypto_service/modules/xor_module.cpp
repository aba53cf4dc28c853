// The XOR module: output byte i is input byte i XOR key byte (i mod key length), the key
// position starting at 0 in every call.
#include <cstring>

#include "cipher/platform.h"
#include "cipher/session.h"
#include "cipher/wipe.h"
#include "service_modules.h"

namespace {

// Layout shared with the crypto service's RC4 session record.
struct XorSession {
    unsigned char* key;
    uint32_t keyLength;
};

}  // namespace

namespace Xor {

void* InitSession(const unsigned char* key, uint32_t keyLength)
{
    if (keyLength == 0 || !key)
        return nullptr;
    auto* session = static_cast<XorSession*>(cipher::SessionAlloc(sizeof(XorSession)));
    if (!session)
        return nullptr;
    session->key = static_cast<unsigned char*>(cipher::SessionAlloc(keyLength));
    if (!session->key) {
        cipher::SessionFree(session);
        return nullptr;
    }
    std::memcpy(session->key, key, keyLength);
    session->keyLength = keyLength;
    return session;
}

void Transform(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
               uint32_t* outputLength)
{
    auto* s = static_cast<XorSession*>(session);
    uint32_t k = 0;
    for (uint32_t i = 0; i < length; ++i) {
        output[i] = input[i] ^ s->key[k];
        if (++k == s->keyLength)
            k = 0;
    }
    *outputLength = length;
}

void EndSession(void* session)
{
    auto* s = static_cast<XorSession*>(session);
    if (!s)
        return;
    cipher::SecureWipe(s->key, s->keyLength, cipher::kWipeByte);
    cipher::SessionFree(s->key);
    cipher::SessionFree(s);
}

}  // namespace Xor
