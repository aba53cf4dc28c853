/* Loads a cipher module of the Maelis library by name, encrypts a buffer with a session and
 * decrypts it again.
 *
 *   cc maelis_example.c $(pkg-config --cflags --libs maelis) -o maelis_example
 *   ./maelis_example [module name, default Garnet.dll]
 */
#include <maelis.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    const char* name = argc > 1 ? argv[1] : "Garnet.dll";
    CryptoModule* module = LoadCryptoModule(name);
    if (!module) {
        fprintf(stderr, "no module %s (unknown name, or the library's self-tests failed)\n", name);
        return 1;
    }

    static const unsigned char key[] = "a key of any length";
    void* session = module->InitSession(key, (uint32_t)(sizeof key - 1));
    if (!session) {
        fprintf(stderr, "no session\n");
        free(UnloadCryptoModule(module));
        return 1;
    }

    unsigned char plain[512];
    for (size_t i = 0; i < sizeof plain; ++i)
        plain[i] = (unsigned char)(i * 31 + 7);

    /* The output buffer is as large as the module asks for. */
    uint32_t capacity = module->GetMaxEncryptedSize(session, sizeof plain);
    unsigned char* cipher = malloc(capacity);
    unsigned char* back = malloc(capacity);
    uint32_t length = 0;
    int ok = cipher && back;
    if (ok) {
        module->EncryptData(session, plain, sizeof plain, cipher, &length);
        ok = length == sizeof plain && memcmp(cipher, plain, sizeof plain) != 0;
    }
    if (ok) {
        module->DecryptData(session, cipher, length, back, &length);
        ok = length == sizeof plain && memcmp(back, plain, sizeof plain) == 0;
    }

    /* Sessions end before their table is cleared; the table's memory is the caller's. */
    module->EndSession(session);
    free(UnloadCryptoModule(module));
    free(cipher);
    free(back);
    printf("%s: %s\n", name, ok ? "round trip ok" : "round trip FAILED");
    return ok ? 0 : 1;
}
