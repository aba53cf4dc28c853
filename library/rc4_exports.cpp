// RC4 under OpenSSL's names. The exports carry this library's own symbol version, so they do
// not stand in for libcrypto's functions in references bound to OpenSSL's version, and they
// reach libcrypto's functions through a handle on libcrypto itself, never through a lookup that
// could find the exports again. The library's RC4 session reaches libcrypto the same way: the
// link redirects its calls to the two __wrap_ functions below.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RC4 calls are deprecated in OpenSSL 3
#include <dlfcn.h>
#include <openssl/opensslv.h>
#include <openssl/rc4.h>

#include <cstdio>
#include <cstdlib>

namespace {

using SetKeyFunction = void (*)(RC4_KEY* key, int length, const unsigned char* data);
using CipherFunction = void (*)(RC4_KEY* key, size_t length, const unsigned char* input, unsigned char* output);

struct CryptoRc4 {
    SetKeyFunction setKey;
    CipherFunction cipher;
};

#define MAELIS_TEXT(x) #x
#define MAELIS_SONAME(version) "libcrypto.so." MAELIS_TEXT(version)

CryptoRc4 ResolveCryptoRc4()
{
    CryptoRc4 f{};
    // libcrypto is a dependency of this library, so this finds the copy already loaded. The
    // handle searches libcrypto and its own dependencies only, and it stays open.
    if (void* handle = dlopen(MAELIS_SONAME(OPENSSL_SHLIB_VERSION), RTLD_NOW)) {
        f.setKey = reinterpret_cast<SetKeyFunction>(dlsym(handle, "RC4_set_key"));
        f.cipher = reinterpret_cast<CipherFunction>(dlsym(handle, "RC4"));
    }
    if (!f.setKey || !f.cipher) {
        // Without libcrypto's RC4 any answer would be wrong; there is no way to report it.
        std::fputs("maelis: libcrypto's RC4 functions cannot be found\n", stderr);
        std::abort();
    }
    return f;
}

const CryptoRc4& Crypto()
{
    static const CryptoRc4 functions = ResolveCryptoRc4();
    return functions;
}

}  // namespace

extern "C" {

void RC4_set_key(RC4_KEY* key, int length, const unsigned char* data) { Crypto().setKey(key, length, data); }

void RC4(RC4_KEY* key, size_t length, const unsigned char* input, unsigned char* output)
{
    Crypto().cipher(key, length, input, output);
}

// Fixed text, whatever the installed OpenSSL reports for itself.
const char* RC4_options(void) { return "rc4(idx,int)"; }

// Targets of the session's calls (linked with --wrap=RC4_set_key --wrap=RC4).
__attribute__((visibility("hidden"))) void __wrap_RC4_set_key(RC4_KEY* key, int length, const unsigned char* data)
{
    Crypto().setKey(key, length, data);
}

__attribute__((visibility("hidden"))) void __wrap_RC4(RC4_KEY* key, size_t length, const unsigned char* input,
                                                      unsigned char* output)
{
    Crypto().cipher(key, length, input, output);
}

}  // extern "C"
