// The library state word, the exported self-test entry and the load-time run of the tests.
#include "library_state.h"

#include "known_answer_tests.h"

namespace {

// Read and written without a lock: the tests run once when the process loads the library,
// before any other thread can call into it; two late callers would store the same outcome.
int32_t libraryState = maelis::kStateUntested;

void DecideState() { libraryState = AreTestsPassed() == 1 ? maelis::kStatePassed : maelis::kStateFailed; }

// Runs when a process loads the library (its process-attach hook). Loading never fails
// because of the outcome.
__attribute__((constructor)) void OnProcessAttach()
{
    if (libraryState == maelis::kStateUntested)
        DecideState();
}

}  // namespace

int GetSecureLibraryState()
{
    if (libraryState == maelis::kStateUntested)
        DecideState();
    return libraryState;
}

extern "C" uint8_t AreTestsPassed() { return maelis::RunKnownAnswerTests(maelis::KnownAnswerEngineInUse()); }
