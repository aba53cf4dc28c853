// BlowFish session: the key schedule once per session; the transforms only read it.
#include "blowfish/blowfish_session.h"

#include <cstring>

#include "cipher/platform.h"
#include "cipher/wipe.h"

namespace BlowFish {

namespace {

// The data are copied to the output and transformed there: the call keeps nothing in the session,
// so calls on one session may run at once, and input and output may be the same or overlapping
// buffers (the copy is a memmove).
void Transform(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
               uint32_t* outputLength, void (*buffer)(const BlowfishContext*, unsigned char*, uint32_t))
{
    const auto* s = static_cast<const Session*>(session);
    if (length > 0) {
        if (input != output)
            std::memmove(output, input, length);
        buffer(&s->context, output, length);
    }
    *outputLength = length;
}

}  // namespace

void* InitSession(const unsigned char* key, uint32_t keyLength)
{
    // The key schedule takes a signed length and needs at least one byte; only the first 72
    // bytes can matter, so longer keys are cut there.
    if (keyLength == 0)
        return nullptr;
    auto* s = static_cast<Session*>(cipher::SessionAlloc(sizeof(Session)));
    if (!s)
        return nullptr;
    int32_t used = keyLength > 72 ? 72 : static_cast<int32_t>(keyLength);
    if (!Blowfish_Init(&s->context, key, used)) {
        cipher::SecureWipe(&s->context, sizeof s->context, cipher::kWipeByte);
        cipher::SessionFree(s);
        return nullptr;
    }
    return s;
}

void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    Transform(session, input, length, output, outputLength, BF_Encrypt);
}

void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    Transform(session, input, length, output, outputLength, BF_Decrypt);
}

void EndSession(void* session)
{
    auto* s = static_cast<Session*>(session);
    if (!s)
        return;
    cipher::SecureWipe(&s->context, sizeof s->context, cipher::kWipeByte);
    cipher::SessionFree(s);
}

}  // namespace BlowFish
