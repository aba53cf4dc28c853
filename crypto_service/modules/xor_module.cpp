// The XOR module: output byte i is input byte i XOR key byte (i mod key length), the key
// position starting at 0 in every call.

#include "cipher/session.h"
#include "service_modules.h"

namespace Xor {

// The session is a key copy, the record the RC4 module uses as well.
void* InitSession(const unsigned char* key, uint32_t keyLength) { return cipher::NewKeyCopy(key, keyLength); }

void Transform(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
               uint32_t* outputLength)
{
    const auto* s = static_cast<const cipher::KeyCopy*>(session);
    uint32_t k = 0;
    for (uint32_t i = 0; i < length; ++i) {
        output[i] = input[i] ^ s->key[k];
        if (++k == s->keyLength)
            k = 0;
    }
    *outputLength = length;
}

void EndSession(void* session) { cipher::EndKeyCopy(session); }

}  // namespace Xor
