// DES3 session: key derivation through the key text, and the two overlapping steps of every
// transform.
#include "des3/des3_session.h"

#include <cstring>

#include "cipher/platform.h"
#include "cipher/wipe.h"
#include "des3/des3_internal.h"

namespace DES3 {

namespace {

enum class Order {
    UnitsFirst,
    TailFirst
};

// The data are copied to the output and transformed there, with a copy of the engine context
// on the stack because every step sets its schedules afresh: the call writes nothing in the
// session, so calls on one session may run at once. Input and output may be the same or
// overlapping buffers (the copy is a memmove).
void Transform(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
               uint32_t* outputLength, unsigned char direction, Order order)
{
    const auto* s = static_cast<const Session*>(session);
    // The tail step covers the last 24 bytes, so a shorter buffer has nothing it could cover.
    if (length < 24) {
        *outputLength = 0;
        return;
    }
    if (input != output)
        std::memmove(output, input, length);
    WvDes3Context context = s->context;
    uint32_t units = length - length % 24;
    unsigned char* tail = output + length - 24;
    bool ok;
    if (order == Order::UnitsFirst) {
        ok = des3_detail::TransformUnits(&context, output, units, s->key, direction);
        ok = des3_detail::TransformUnits(&context, tail, 24, s->key, direction) && ok;
    } else {
        ok = des3_detail::TransformUnits(&context, tail, 24, s->key, direction);
        ok = des3_detail::TransformUnits(&context, output, units, s->key, direction) && ok;
    }
    cipher::SecureWipe(&context, sizeof context, 0);
    *outputLength = ok ? length : 0;
}

}  // namespace

void* InitSession(const unsigned char* key, uint32_t keyLength)
{
    auto* s = static_cast<Session*>(cipher::SessionAlloc(sizeof(Session)));
    if (!s)
        return nullptr;
    std::memset(s->key, 0, sizeof s->key);
    Wv3DesInit(&s->context);

    char text[cipher::kKeyTextSize] = {};
    cipher::MakeKeyText(key, keyLength, text);
    bool made = des3_detail::MakeKey(&s->context, text, s->key);
    cipher::SecureWipe(text, sizeof text, 0);
    if (!made) {
        cipher::SecureWipe(s, sizeof *s, cipher::kWipeByte);
        cipher::SessionFree(s);
        return nullptr;
    }
    return s;
}

void EncryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    // This module enciphers with the decryption schedules and deciphers with the encryption
    // ones; stored data is read back only with this pairing.
    Transform(session, input, length, output, outputLength, kDes3Decrypt, Order::UnitsFirst);
}

void DecryptData(void* session, const unsigned char* input, uint32_t length, unsigned char* output,
                 uint32_t* outputLength)
{
    Transform(session, input, length, output, outputLength, kDes3Encrypt, Order::TailFirst);
}

void EndSession(void* session)
{
    auto* s = static_cast<Session*>(session);
    if (!s)
        return;
    cipher::SecureWipe(s->key, sizeof s->key, cipher::kWipeByte);
    cipher::SecureWipe(s->context.stage1, sizeof s->context.stage1, cipher::kWipeByte);
    cipher::SecureWipe(s->context.stage2, sizeof s->context.stage2, cipher::kWipeByte);
    cipher::SecureWipe(s->context.stage3, sizeof s->context.stage3, cipher::kWipeByte);
    cipher::SessionFree(s);
}

}  // namespace DES3
