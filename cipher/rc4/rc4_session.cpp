// Rc4 session on libcrypto's RC4. This file only calls RC4_set_key and RC4; it defines no symbol
// of those names, so the library can export its own wrappers without interposing on libcrypto.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RC4 calls are deprecated in OpenSSL 3
#include <openssl/rc4.h>

#include "cipher/wipe.h"
#include "rc4/rc4_session.h"

namespace Rc4 {

void* InitSession(const unsigned char* key, uint32_t keyLength) { return cipher::NewKeyCopy(key, keyLength); }

void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    const auto* s = static_cast<const Session*>(session);
    if (length > 0) {
        // The schedule reads key byte i mod length for i below 256, so a longer key acts
        // exactly as its first 256 bytes; this keeps the length within RC4_set_key's int.
        int used = s->keyLength > 256 ? 256 : static_cast<int>(s->keyLength);
        RC4_KEY state;
        RC4_set_key(&state, used, s->key);
        RC4(&state, length, input, output);
        cipher::SecureWipe(&state, sizeof state, 0);
    }
    *outputLength = length;
}

void EndSession(void* session) { cipher::EndKeyCopy(session); }

}  // namespace Rc4
