// The XTS-AES-256 session on a 4 KiB and a 128 KiB transfer (512-byte sectors, each with its own
// tweak), on each of its paths, against OpenSSL's EVP aes-256-xts on the same buffers (one call
// per transfer, as one data unit); XTS-Twofish-256 for scale.
#include <openssl/evp.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "cycled_buffer.h"

#include "aes/rijndael_xts.h"
#include "cipher/tweaked_module.h"

namespace {

// 42 bytes are listed and the other 22 are zero. OpenSSL's aes-256-xts uses all 64, as two 32-byte
// keys, and can refuse a key whose halves are equal, so the halves must stay different.
unsigned char kKey[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                          22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42};

void SessionCalls(benchmark::State& state, const TweakedModule* module, RijndaelXtsPath path, bool decrypt)
{
    // Automatic needs no test, as it names no particular path. Returning here, before the path is
    // forced, leaves the setting as it was.
    if (path != RijndaelXtsPath::Automatic && !RijndaelXtsLoopsFor(path)) {
        state.SkipWithError("processor has no such path");
        return;
    }
    // The forced path is not tied to a session, so it is set before InitSession and put back to
    // Automatic after EndSession for the cases that follow.
    RijndaelForceXtsPath(path);
    const auto length = static_cast<uint32_t>(state.range(0));
    void* session = module->InitSession(kKey, sizeof kKey);
    auto buffer = Buffer(kBufferBytes);
    size_t offset = 0;
    uint64_t sector = 1000;
    for (auto _ : state) {
        unsigned char* p = buffer.data() + offset;
        if (decrypt)
            module->DecryptSectors(session, sector, p, length);
        else
            module->EncryptSectors(session, sector, p, length);
        benchmark::DoNotOptimize(p);
        offset = (offset + length) % kBufferBytes;
        // Sector numbers run on while the buffer wraps: a 4096-byte transfer advances by 8, so
        // after 64 calls the offset is 0 again but the sector is 1512.
        sector += length / 512;
    }
    benchmark::ClobberMemory();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    module->EndSession(session);
    RijndaelForceXtsPath(RijndaelXtsPath::Automatic);
}

void OpenSslCalls(benchmark::State& state, bool decrypt)
{
    const auto length = static_cast<int>(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char tweak[16] = {};
    EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, kKey, tweak, decrypt ? 0 : 1);
    auto buffer = Buffer(kBufferBytes);
    size_t offset = 0;
    int outLength = 0;
    for (auto _ : state) {
        unsigned char* p = buffer.data() + offset;
        // Null cipher and key with -1 for the direction keep what the first call set and load just
        // the tweak, so the key schedule is not timed.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, tweak, -1);
        EVP_CipherUpdate(ctx, p, &outLength, p, length);
        benchmark::DoNotOptimize(p);
        offset = (offset + static_cast<size_t>(length)) % kBufferBytes;
        // The low byte wraps from 255 to 0, so tweaks repeat after 256 transfers.
        ++tweak[0];
    }
    benchmark::ClobberMemory();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    EVP_CIPHER_CTX_free(ctx);
}

// A size added here must be a multiple of 512, for the sector count, and divide kBufferBytes, for
// the wrap of the offset.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(4096)->Arg(131072); }

void BM_XtsAes_Encrypt(benchmark::State& s) { SessionCalls(s, &cipher::kXtsAes, RijndaelXtsPath::Automatic, false); }
void BM_XtsAes_Decrypt(benchmark::State& s) { SessionCalls(s, &cipher::kXtsAes, RijndaelXtsPath::Automatic, true); }
void BM_XtsAesNi_Encrypt(benchmark::State& s) { SessionCalls(s, &cipher::kXtsAes, RijndaelXtsPath::Aesni, false); }
void BM_XtsAesNi_Decrypt(benchmark::State& s) { SessionCalls(s, &cipher::kXtsAes, RijndaelXtsPath::Aesni, true); }
void BM_XtsAesTables_Encrypt(benchmark::State& s) { SessionCalls(s, &cipher::kXtsAes, RijndaelXtsPath::Tables, false); }
void BM_XtsTwofish_Encrypt(benchmark::State& s)
{
    // The path setting concerns the Rijndael code; Automatic passes the processor test, so this
    // row is not skipped for lack of AES instructions.
    SessionCalls(s, &cipher::kXtsTwofish, RijndaelXtsPath::Automatic, false);
}
void BM_OpenSslXts_Encrypt(benchmark::State& s) { OpenSslCalls(s, false); }
void BM_OpenSslXts_Decrypt(benchmark::State& s) { OpenSslCalls(s, true); }

BENCHMARK(BM_XtsAes_Encrypt)->Apply(Sizes);
BENCHMARK(BM_OpenSslXts_Encrypt)->Apply(Sizes);
BENCHMARK(BM_XtsAes_Decrypt)->Apply(Sizes);
BENCHMARK(BM_OpenSslXts_Decrypt)->Apply(Sizes);
BENCHMARK(BM_XtsAesNi_Encrypt)->Apply(Sizes);
BENCHMARK(BM_XtsAesNi_Decrypt)->Apply(Sizes);
BENCHMARK(BM_XtsAesTables_Encrypt)->Apply(Sizes);
BENCHMARK(BM_XtsTwofish_Encrypt)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
