// A C++ application of the installed library: the namespace sessions, the library state and
// the C exports, with nothing but maelis.h.
#include <maelis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Uses the library as an application would and carries on after a failed check, so one run reports
// several failures. The exit code is 1 if any check failed and 0 otherwise.
int main()
{
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::printf("FAILED: %s\n", what);
            ++failures;
        }
    };
    check(GetSecureLibraryState() == 0, "library state 0");
    check(AreTestsPassed() == 1, "self-tests pass");
    check(std::strcmp(RC4_options(), "rc4(idx,int)") == 0, "RC4_options text");

    const unsigned char key[] = "consumer key";
    unsigned char data[48], plain[48];
    for (int i = 0; i < 48; ++i)
        plain[i] = data[i] = static_cast<unsigned char>(i);
    // The length leaves out the string's terminating zero, giving 12 key bytes.
    void* session = DES3::InitSession(key, sizeof key - 1);
    check(session != nullptr, "DES3 session");
    if (session) {
        uint32_t n = 0;
        // Input and output are the same buffer, so this also covers encryption in place.
        DES3::EncryptData(session, data, 48, data, &n);
        check(n == 48 && std::memcmp(data, plain, 48) != 0, "DES3 encrypts");
        DES3::DecryptData(session, data, 48, data, &n);
        check(n == 48 && std::memcmp(data, plain, 48) == 0, "DES3 round trip");
        DES3::EndSession(session);
    }
    // DES3 keeps a length of 17, while TwoFish rounds it up to two 16-byte blocks, 32.
    check(DES3::GetMaxEncryptedSize(nullptr, 17) == 17 && TwoFish::GetMaxEncryptedSize(nullptr, 17) == 32,
          "size rules");
    CryptoModule* m = LoadCryptoModule("OSPREY.DLL");
    check(m && m->EncryptData == Rijndael::EncryptData, "AES table holds the exports");
    // The pointer that unloading returns is released here with free.
    if (m)
        std::free(UnloadCryptoModule(m));
    std::printf("%s\n", failures ? "consumer: FAILED" : "consumer: ok");
    return failures ? 1 : 0;
}
