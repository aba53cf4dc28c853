// SHA-1 known answers through the engine table.
#include <cstring>

#include "known_answer_tests.h"
#include "sha1/sha1_known_answers.h"

namespace maelis {
namespace {

// Hashes each message in one update with a fresh, zeroed context and compares all 20 digest bytes;
// the first mismatch ends the test with 0, after its yield.
bool Sha1Check(const KnownAnswerEngine& engine, const Sha1KnownAnswer& v)
{
    SHAContext context;
    std::memset(&context, 0, sizeof context);
    unsigned char digest[20];
    engine.shaInit(&context);
    // The length comes from strlen, so a message ends at its first zero byte.
    engine.shaUpdate(&context, reinterpret_cast<const unsigned char*>(v.message),
                     static_cast<int>(std::strlen(v.message)));
    engine.shaFinal(digest, &context);
    return std::memcmp(digest, v.digest, sizeof digest) == 0;
}

}  // namespace

uint8_t Sha1KnownAnswerTest(const KnownAnswerEngine& engine)
{
    for (const Sha1KnownAnswer& v : kSha1KnownAnswers) {
        bool passed = Sha1Check(engine, v);
        engine.yield();
        if (!passed)
            return 0;
    }
    return 1;
}

}  // namespace maelis
