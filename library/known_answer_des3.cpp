// Triple DES known answers: one DES key repeated three times, zero-filled units whose first 8,
// 16 and 24 bytes are the plaintext. The expected values are the first bytes of the enciphered
// unit (half-block exchanges included), each checked in both directions.
#include <cstring>

#include "cipher/platform.h"
#include "known_answer_tests.h"

namespace maelis {
namespace {

const unsigned char kDes3Key[24] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
    0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
};

constexpr char kDes3Plaintext[] = "Now is the time for all ";

struct Des3Vector {
    unsigned length;
    unsigned char ciphertext[24];
};

const Des3Vector kDes3Vectors[] = {
    {8, {0x99, 0xf3, 0x11, 0x35, 0x51, 0xe7, 0xa9, 0xea}},
    {16, {0x9c, 0x52, 0xb7, 0x13, 0x82, 0x27, 0x48, 0xe5, 0x89, 0xaa, 0x7a, 0x83, 0xc4, 0x01, 0xdb, 0xfd}},
    {24, {0x9b, 0xf4, 0x65, 0x9e, 0x93, 0xcd, 0x3d, 0x2f, 0x66, 0x98, 0xe7, 0xbd,
          0x43, 0xa7, 0x76, 0x9d, 0xc9, 0x7a, 0xa2, 0xc9, 0xd0, 0x66, 0xad, 0x5e}},
};

bool Des3Check(const KnownAnswerEngine& engine, WvDes3Context* context, const Des3Vector& v)
{
    unsigned char unit[24] = {};
    std::memcpy(unit, kDes3Plaintext, v.length);
    engine.des3Key(context, kDes3Key, kDes3Encrypt);
    engine.des3EncDec(context, unit, unit);
    if (std::memcmp(unit, v.ciphertext, v.length) != 0)
        return false;
    engine.des3Key(context, kDes3Key, kDes3Decrypt);
    engine.des3EncDec(context, unit, unit);
    return std::memcmp(unit, kDes3Plaintext, v.length) == 0;
}

}  // namespace

uint8_t Des3KnownAnswerTest(const KnownAnswerEngine& engine)
{
    auto* context = static_cast<WvDes3Context*>(cipher::SessionAlloc(sizeof(WvDes3Context)));
    if (!context)
        return 0;
    uint8_t result = engine.des3Init(context) == 1 ? 1 : 0;
    for (const Des3Vector& v : kDes3Vectors) {
        if (!result)
            break;
        result = Des3Check(engine, context, v) ? 1 : 0;
        engine.yield();
    }
    cipher::SessionFree(context);
    return result;
}

}  // namespace maelis
