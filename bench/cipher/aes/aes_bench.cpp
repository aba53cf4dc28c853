// The Rijndael session on a 512-byte sector and on a 128 KiB transfer, on each of its paths,
// against OpenSSL's AES-128-ECB on the same buffers; SHA-1 against OpenSSL's SHA-1.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "cycled_buffer.h"

#include "aes/rijndael_path.h"
#include "aes/rijndael_session.h"
#include "sha1/sha1.h"

namespace {

// A request's data are cycled through the buffer, one call per request: 512 bytes is one
// sector, 131072 one disk transfer.

const unsigned char kKey[64] = {1, 2, 3, 4, 5, 6, 7, 8};

// Each value becomes one setting of the two force switches in SessionCalls: Hardware leaves both
// off, Narrow and Tables turn on one each.
enum class Engine {
    Hardware,
    Narrow,
    Tables
};

void SessionCalls(benchmark::State& state, Engine engine, bool decrypt)
{
    // Tables is exempt because it runs without AES-NI. The test comes before the force switches
    // are touched, so a skipped case leaves nothing to restore.
    if (engine != Engine::Tables && !RijndaelHardwareAvailable()) {
        state.SkipWithError("processor has no AES-NI");
        return;
    }
    const auto length = static_cast<uint32_t>(state.range(0));
    // The switches take no session argument, so they are set before InitSession and held until
    // after EndSession: key setup and data calls then run under the same choice.
    RijndaelForceTablePath(engine == Engine::Tables);
    RijndaelForceNarrowAesni(engine == Engine::Narrow);
    void* session = Rijndael::InitSession(kKey, sizeof kKey);
    auto buffer = Buffer(kBufferBytes);
    size_t offset = 0;
    uint32_t outLength = 0;
    for (auto _ : state) {
        unsigned char* p = buffer.data() + offset;
        if (decrypt)
            Rijndael::DecryptData(session, p, length, p, &outLength);
        else
            Rijndael::EncryptData(session, p, length, p, &outLength);
        benchmark::DoNotOptimize(p);
        // Both registered lengths divide the 262144-byte buffer, so p + length stays inside it:
        // 512 gives 512 positions before the wrap, 131072 gives two (0, 131072, then 0 again). A
        // length that does not divide it could run past the end.
        offset = (offset + length) % kBufferBytes;
    }
    benchmark::ClobberMemory();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    Rijndael::EndSession(session);
    // Both switches go back to off, since the cases registered after this one run in the same
    // process.
    RijndaelForceNarrowAesni(false);
    RijndaelForceTablePath(false);
}

void OpenSslCalls(benchmark::State& state, bool decrypt)
{
    const auto length = static_cast<int>(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // AES-128 reads just the first 16 bytes of kKey, and ECB takes no IV, hence the null. Key
    // setup is done here, outside the timed loop, as InitSession is on the session side.
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr, decrypt ? 0 : 1);
    // With padding on, a decrypting update holds back its last block and an encrypting stream
    // expects a final call. With it off, whole blocks go in and the same number of bytes come out,
    // so the loop needs no EVP_CipherFinal_ex.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto buffer = Buffer(kBufferBytes);
    size_t offset = 0;
    int outLength = 0;
    for (auto _ : state) {
        unsigned char* p = buffer.data() + offset;
        EVP_CipherUpdate(ctx, p, &outLength, p, length);
        benchmark::DoNotOptimize(p);
        offset = (offset + static_cast<size_t>(length)) % kBufferBytes;
    }
    benchmark::ClobberMemory();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    EVP_CIPHER_CTX_free(ctx);
}

// Hardware: the path chosen for this processor (256-bit VAES loop where present); Narrow: the
// AES-NI path held to its 128-bit loop; Tables: the portable path.
void BM_AesSessionEncrypt_Hardware(benchmark::State& s) { SessionCalls(s, Engine::Hardware, false); }
void BM_AesSessionEncrypt_Narrow(benchmark::State& s) { SessionCalls(s, Engine::Narrow, false); }
void BM_AesOpenSslEcbEncrypt(benchmark::State& s) { OpenSslCalls(s, false); }
void BM_AesSessionEncrypt_Tables(benchmark::State& s) { SessionCalls(s, Engine::Tables, false); }
void BM_AesSessionDecrypt_Hardware(benchmark::State& s) { SessionCalls(s, Engine::Hardware, true); }
void BM_AesSessionDecrypt_Narrow(benchmark::State& s) { SessionCalls(s, Engine::Narrow, true); }
void BM_AesOpenSslEcbDecrypt(benchmark::State& s) { OpenSslCalls(s, true); }
void BM_AesSessionDecrypt_Tables(benchmark::State& s) { SessionCalls(s, Engine::Tables, true); }

// Each case warms up first so that the first one in the run is not measured on a cold processor.
BENCHMARK(BM_AesSessionEncrypt_Hardware)->Arg(512)->Arg(131072)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesSessionEncrypt_Narrow)->Arg(512)->Arg(131072)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesOpenSslEcbEncrypt)->Arg(512)->Arg(131072)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesSessionEncrypt_Tables)->Arg(512)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesSessionDecrypt_Hardware)->Arg(512)->Arg(131072)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesSessionDecrypt_Narrow)->Arg(512)->Arg(131072)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesOpenSslEcbDecrypt)->Arg(512)->Arg(131072)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesSessionDecrypt_Tables)->Arg(512)->MinWarmUpTime(0.3);

void BM_Sha1(benchmark::State& state)
{
    const auto data = Buffer(static_cast<size_t>(state.range(0)));
    unsigned char digest[20];
    for (auto _ : state) {
        // A new context per pass puts the setup and the final padding inside the timing. They
        // weigh most on short input: 64 bytes take two SHA-1 blocks, because the padding and
        // length need a second one, while 16384 bytes take 257.
        SHAContext context;
        SHAInit(&context);
        SHAUpdate(&context, data.data(), static_cast<int>(data.size()));
        SHAFinal(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha1OpenSsl(benchmark::State& state)
{
    const auto data = Buffer(static_cast<size_t>(state.range(0)));
    unsigned char digest[20];
    // The context is allocated once and started again by EVP_DigestInit_ex in every pass, so
    // allocation stays out of the timing, as it does for the stack context in BM_Sha1.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const EVP_MD* sha1 = EVP_sha1();
    for (auto _ : state) {
        EVP_DigestInit_ex(context, sha1, nullptr);
        EVP_DigestUpdate(context, data.data(), data.size());
        EVP_DigestFinal_ex(context, digest, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    EVP_MD_CTX_free(context);
}

BENCHMARK(BM_Sha1)->Arg(64)->Arg(512)->Arg(16384);
BENCHMARK(BM_Sha1OpenSsl)->Arg(64)->Arg(512)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
