// SHA-1 known answers: the two one-block messages of FIPS 180-1.
#include <cstring>

#include "known_answer_tests.h"

namespace maelis {
namespace {

struct Sha1Vector {
    const char* message;
    unsigned char digest[20];
};

const Sha1Vector kSha1Vectors[] = {
    {"abc",
     {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
      0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1}},
};

bool Sha1Check(const KnownAnswerEngine& engine, const Sha1Vector& v)
{
    SHAContext context;
    std::memset(&context, 0, sizeof context);
    unsigned char digest[20];
    engine.shaInit(&context);
    engine.shaUpdate(&context, reinterpret_cast<const unsigned char*>(v.message),
                     static_cast<int>(std::strlen(v.message)));
    engine.shaFinal(digest, &context);
    return std::memcmp(digest, v.digest, sizeof digest) == 0;
}

}  // namespace

uint8_t Sha1KnownAnswerTest(const KnownAnswerEngine& engine)
{
    for (const Sha1Vector& v : kSha1Vectors) {
        bool passed = Sha1Check(engine, v);
        engine.yield();
        if (!passed)
            return 0;
    }
    return 1;
}

}  // namespace maelis
