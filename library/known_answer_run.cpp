// The order of the self-tests: each runs only after the one before it passed.
#include "known_answer_tests.h"

namespace maelis {

uint8_t RunKnownAnswerTests(const KnownAnswerEngine& engine)
{
    uint8_t passed = Sha1KnownAnswerTest(engine);
    engine.yield();
    if (!passed)
        return 0;
    passed = Des3KnownAnswerTest(engine);
    engine.yield();
    if (!passed)
        return 0;
    return AesKnownAnswerTest(engine);
}

}  // namespace maelis
