// The crypto service's library state: its SHA-1 known-answer test, run at the first module
// request, gates the module loader. Every call traces the state.
#include <atomic>
#include <cstring>

#include "kernel/ntddk.h"
#include "service_modules.h"
#include "sha1/sha1.h"
#include "sha1/sha1_known_answers.h"

namespace {

// -1 untested, 0 passed, 1 failed. Two first callers may both run the test; they store the
// same outcome.
std::atomic<int32_t> libraryState{-1};

bool Sha1SelfTest()
{
    for (const Sha1KnownAnswer& v : kSha1KnownAnswers) {
        SHAContext context;
        std::memset(&context, 0, sizeof context);
        unsigned char digest[20];
        SHAInit(&context);
        SHAUpdate(&context, reinterpret_cast<const unsigned char*>(v.message),
                  static_cast<int>(std::strlen(v.message)));
        SHAFinal(digest, &context);
        if (std::memcmp(digest, v.digest, sizeof digest) != 0) {
            // The line names test 0 whichever check failed: readers of the trace match it so.
            DbgPrint("SHA test failed, test '%d' ", 0);
            return false;
        }
    }
    return true;
}

}  // namespace

int GetSecureLibraryState()
{
    int32_t state = libraryState.load();
    if (state == -1) {
        state = Sha1SelfTest() ? 0 : 1;
        libraryState.store(state);
    }
    DbgPrint("GetSecureLibraryState: %s\n", state == 0 ? "stInitOK" : "stInitFailed");
    return state;
}
