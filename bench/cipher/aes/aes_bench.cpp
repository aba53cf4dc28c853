// The Rijndael session on 512-byte sectors, on the hardware and on the table path, against
// OpenSSL's AES-128-ECB on the same buffers; SHA-1 against OpenSSL's SHA-1.
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "aes/rijndael_path.h"
#include "aes/rijndael_session.h"
#include "sha1/sha1.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr size_t kSectors = 64;  // 32 KiB, cycled through one sector at a time

std::vector<unsigned char> Buffer(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 37 + 11);
    return v;
}

const unsigned char kKey[64] = {1, 2, 3, 4, 5, 6, 7, 8};

void SessionSectors(benchmark::State& state, bool tables, bool decrypt)
{
    if (!tables && !rijndael_hardwareAvailable()) {
        state.SkipWithError("processor has no AES-NI");
        return;
    }
    rijndael_forceTablePath(tables);
    void* session = Rijndael::InitSession(kKey, sizeof kKey);
    auto buffer = Buffer(kSector * kSectors);
    size_t sector = 0;
    uint32_t outLength = 0;
    for (auto _ : state) {
        unsigned char* p = buffer.data() + kSector * sector;
        if (decrypt)
            Rijndael::DecryptData(session, p, kSector, p, &outLength);
        else
            Rijndael::EncryptData(session, p, kSector, p, &outLength);
        benchmark::DoNotOptimize(p);
        sector = (sector + 1) % kSectors;
    }
    benchmark::ClobberMemory();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSector);
    Rijndael::EndSession(session);
    rijndael_forceTablePath(false);
}

void OpenSslSectors(benchmark::State& state, bool decrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr, decrypt ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto buffer = Buffer(kSector * kSectors);
    size_t sector = 0;
    int outLength = 0;
    for (auto _ : state) {
        unsigned char* p = buffer.data() + kSector * sector;
        EVP_CipherUpdate(ctx, p, &outLength, p, kSector);
        benchmark::DoNotOptimize(p);
        sector = (sector + 1) % kSectors;
    }
    benchmark::ClobberMemory();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSector);
    EVP_CIPHER_CTX_free(ctx);
}

void BM_AesSessionEncrypt_Hardware(benchmark::State& s) { SessionSectors(s, false, false); }
void BM_AesOpenSslEcbEncrypt(benchmark::State& s) { OpenSslSectors(s, false); }
void BM_AesSessionEncrypt_Tables(benchmark::State& s) { SessionSectors(s, true, false); }
void BM_AesSessionDecrypt_Hardware(benchmark::State& s) { SessionSectors(s, false, true); }
void BM_AesOpenSslEcbDecrypt(benchmark::State& s) { OpenSslSectors(s, true); }
void BM_AesSessionDecrypt_Tables(benchmark::State& s) { SessionSectors(s, true, true); }

// Each case warms up first so that the first one in the run is not measured on a cold processor.
BENCHMARK(BM_AesSessionEncrypt_Hardware)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesOpenSslEcbEncrypt)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesSessionEncrypt_Tables)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesSessionDecrypt_Hardware)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesOpenSslEcbDecrypt)->MinWarmUpTime(0.3);
BENCHMARK(BM_AesSessionDecrypt_Tables)->MinWarmUpTime(0.3);

void BM_Sha1(benchmark::State& state)
{
    const auto data = Buffer(static_cast<size_t>(state.range(0)));
    unsigned char digest[20];
    for (auto _ : state) {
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
