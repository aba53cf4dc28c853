// The TwoFish session on 512-byte sectors, in place, beside nettle's and libgcrypt's Twofish
// (128-bit key, ECB) on the same buffer.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <nettle/twofish.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "twofish/twofish_session.h"

namespace {

constexpr size_t kSector = 512;

std::vector<unsigned char> Sector()
{
    std::vector<unsigned char> b(kSector);
    // The factor 131 is odd, so the first 256 bytes are all different and the second half repeats
    // them: b[0] is 7, b[1] is 138, b[2] is 269 - 256 = 13, and b[256] is 7 again.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(i * 131 + 7);
    return b;
}

// One 16-byte key serves all three libraries: nettle's twofish128_set_key takes no length and
// reads exactly 16 bytes, while the other two are given sizeof kKey.
const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The session is made and ended outside the loop, so the key setup is not in the measured time;
// Nettle and Gcrypt do the same.
void Session(benchmark::State& state, bool decrypt)
{
    void* s = TwoFish::InitSession(kKey, sizeof kKey);
    if (!s) {
        state.SkipWithError("no session");
        return;
    }
    // The direction is settled once here, so the loop pays for an indirect call but not for a test
    // on each sector.
    auto f = decrypt ? TwoFish::DecryptData : TwoFish::EncryptData;
    std::vector<unsigned char> buf = Sector();
    uint32_t length = 0;
    for (auto _ : state) {
        // Input and output are the same buffer, so each pass works on what the previous one left,
        // not on the starting pattern.
        f(s, buf.data(), kSector, buf.data(), &length);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    // Holds what the last call reported; tested after the loop to keep the comparison out of the
    // timing.
    if (length != kSector)
        state.SkipWithError("short transform");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSector);
    TwoFish::EndSession(s);
}

void Nettle(benchmark::State& state, bool decrypt)
{
    twofish_ctx ctx;
    twofish128_set_key(&ctx, kKey);
    std::vector<unsigned char> buf = Sector();
    for (auto _ : state) {
        if (decrypt)
            twofish_decrypt(&ctx, kSector, buf.data(), buf.data());
        else
            twofish_encrypt(&ctx, kSector, buf.data(), buf.data());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSector);
}

void Gcrypt(benchmark::State& state, bool decrypt)
{
    // libgcrypt wants this call before its other functions, as it also initializes the library; it
    // returns null when the library is older than the header.
    if (!gcry_check_version(GCRYPT_VERSION)) {
        state.SkipWithError("libgcrypt version");
        return;
    }
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    gcry_cipher_hd_t h;
    // Both calls return zero on success, so the key is set only if the open succeeded.
    if (gcry_cipher_open(&h, GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB, 0) ||
        gcry_cipher_setkey(h, kKey, sizeof kKey)) {
        state.SkipWithError("libgcrypt twofish");
        return;
    }
    std::vector<unsigned char> buf = Sector();
    for (auto _ : state) {
        // A null input of length 0 tells libgcrypt to transform buf in place, to match the other
        // two.
        gcry_error_t e = decrypt ? gcry_cipher_decrypt(h, buf.data(), kSector, nullptr, 0)
                                 : gcry_cipher_encrypt(h, buf.data(), kSector, nullptr, 0);
        benchmark::DoNotOptimize(e);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSector);
    gcry_cipher_close(h);
}

void BM_TwoFishSessionEncrypt(benchmark::State& s) { Session(s, false); }
void BM_NettleTwofishEncrypt(benchmark::State& s) { Nettle(s, false); }
void BM_GcryptTwofishEncrypt(benchmark::State& s) { Gcrypt(s, false); }
void BM_TwoFishSessionDecrypt(benchmark::State& s) { Session(s, true); }
void BM_NettleTwofishDecrypt(benchmark::State& s) { Nettle(s, true); }
void BM_GcryptTwofishDecrypt(benchmark::State& s) { Gcrypt(s, true); }

}  // namespace

BENCHMARK(BM_TwoFishSessionEncrypt);
BENCHMARK(BM_NettleTwofishEncrypt);
BENCHMARK(BM_GcryptTwofishEncrypt);
BENCHMARK(BM_TwoFishSessionDecrypt);
BENCHMARK(BM_NettleTwofishDecrypt);
BENCHMARK(BM_GcryptTwofishDecrypt);

BENCHMARK_MAIN();
