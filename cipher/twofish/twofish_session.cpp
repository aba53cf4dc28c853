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

using BlockFunction = int32_t (*)(TwofishCipher*, TwofishKey*, const unsigned char*, int32_t,
                                  unsigned char*);

// Largest piece handed to the engine at once, so that its bit count stays within 32 bits.
constexpr uint32_t kPieceBytes = 1u << 27;

void Transform(BlockFunction f, const char* name, void* session, const unsigned char* input,
               uint32_t length, unsigned char* output, uint32_t* outputLength)
{
    auto* s = static_cast<TwofishSession*>(session);
    if (length < 16) {
        *outputLength = length;
        return;
    }
    uint32_t done = 0;
    uint32_t whole = length & ~15u;
    while (done < whole) {
        uint32_t piece = whole - done < kPieceBytes ? whole - done : kPieceBytes;
        int32_t bits = static_cast<int32_t>(piece * 8);
        int32_t result = f(&s->cipher, &s->key, input + done, bits, output + done);
        if (result != bits) {
            if (result < 0) {
                cipher::SessionTrace("Twofish %s failed with error %d\n", name, result);
            } else {
                cipher::SessionTrace("Twofish %s process just %d bytes\n", name, result / 8);
                done += static_cast<uint32_t>(result / 8) & ~15u;
            }
            break;
        }
        done += piece;
    }
    *outputLength = done;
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
    if (keyed != kTwofishOk ||
        twofish_cipherInit(&s->cipher, kTwofishModeEcb, nullptr) != kTwofishOk) {
        EndSession(s);
        return nullptr;
    }
    return s;
}

void EncryptData(void* session, const unsigned char* input, uint32_t length,
                 unsigned char* output, uint32_t* outputLength)
{
    Transform(twofish_blockEncrypt, "Encryption", session, input, length, output, outputLength);
}

void DecryptData(void* session, const unsigned char* input, uint32_t length,
                 unsigned char* output, uint32_t* outputLength)
{
    Transform(twofish_blockDecrypt, "Decryption", session, input, length, output, outputLength);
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
