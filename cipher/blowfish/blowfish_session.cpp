// BlowFish session: the key schedule once per session, every transform through the work buffer
// so that input and output may be the same or overlapping buffers.
#include "blowfish/blowfish_session.h"

#include <cstring>

#include "cipher/platform.h"
#include "cipher/wipe.h"

namespace BlowFish {

namespace {

void Transform(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
               uint32_t* outputLength, void (*buffer)(const BlowfishContext*, unsigned char*, uint32_t))
{
    auto* s = static_cast<Session*>(session);
    if (length == 0) {
        *outputLength = 0;
        return;
    }
    if (!cipher::GrowWorkBuffer(&s->workBuffer, &s->workCapacity, length)) {
        *outputLength = 0;
        return;
    }
    std::memcpy(s->workBuffer, input, length);
    buffer(&s->context, s->workBuffer, length);
    std::memcpy(output, s->workBuffer, length);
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
    s->workBuffer = nullptr;
    s->workCapacity = 0;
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
    cipher::ReleaseWorkBuffer(&s->workBuffer, &s->workCapacity);
    cipher::SessionFree(s);
}

}  // namespace BlowFish
