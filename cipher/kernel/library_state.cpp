// The crypto service's library state: its SHA-1 known-answer test, run at the first module
// request, gates the module loader. Every call traces the state.
#include <atomic>
#include <cstring>

#include "kernel/ntddk.h"
#include "kernel_modules.h"
#include "sha1/sha1.h"

namespace {

// -1 untested, 0 passed, 1 failed. Two first callers may both run the test; they store the
// same outcome.
std::atomic<int32_t> libraryState{-1};

struct Sha1Vector {
    const char* message;
    unsigned char digest[20];
};

// FIPS 180-1.
const Sha1Vector kSha1Vectors[] = {
    {"abc",
     {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
      0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
      0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1}},
};

bool Sha1SelfTest()
{
    for (const Sha1Vector& v : kSha1Vectors) {
        SHAContext context;
        std::memset(&context, 0, sizeof context);
        unsigned char digest[20];
        SHAInit(&context);
        SHAUpdate(&context, reinterpret_cast<const unsigned char*>(v.message), static_cast<int>(std::strlen(v.message)));
        SHAFinal(digest, &context);
        if (std::memcmp(digest, v.digest, sizeof digest) != 0) {
            // The test number in this line has always been 0, whichever check failed.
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
