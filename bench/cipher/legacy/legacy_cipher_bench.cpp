// Blowfish, RC4 and Triple DES sessions on 512-byte sectors, each next to nettle's
// implementation of the same cipher doing the same work per sector.
#include <benchmark/benchmark.h>
#include <nettle/arcfour.h>
#include <nettle/blowfish.h>
#include <nettle/des.h>

#include <cstdint>
#include <vector>

#include "blowfish/blowfish_session.h"
#include "des3/des3_session.h"
#include "rc4/rc4_session.h"

namespace {

constexpr uint32_t kSector = 512;

std::vector<unsigned char> Bytes(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 151 + seed * 31 + 7);
    return v;
}

// Keys as the crypto service gives them: 64 bytes of key material.
const std::vector<unsigned char> kKey = Bytes(64, 1);

template <typename Transform>
void RunSessionSector(benchmark::State& state, void* session, Transform transform)
{
    std::vector<unsigned char> sector = Bytes(kSector, 2);
    uint32_t length = 0;
    for (auto _ : state) {
        transform(session, sector.data(), kSector, sector.data(), &length);
        benchmark::DoNotOptimize(sector.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}

// Blowfish: key set once per session on both sides; ECB over the sector.

void BM_Blowfish_Session_Encrypt(benchmark::State& state)
{
    void* session = BlowFish::InitSession(kKey.data(), 56);
    RunSessionSector(state, session, BlowFish::EncryptData);
    BlowFish::EndSession(session);
}
BENCHMARK(BM_Blowfish_Session_Encrypt);

void BM_Blowfish_Session_Decrypt(benchmark::State& state)
{
    void* session = BlowFish::InitSession(kKey.data(), 56);
    RunSessionSector(state, session, BlowFish::DecryptData);
    BlowFish::EndSession(session);
}
BENCHMARK(BM_Blowfish_Session_Decrypt);

void BM_Blowfish_Nettle_Encrypt(benchmark::State& state)
{
    blowfish_ctx context;
    blowfish_set_key(&context, 56, kKey.data());
    std::vector<unsigned char> sector = Bytes(kSector, 2);
    for (auto _ : state) {
        blowfish_encrypt(&context, kSector, sector.data(), sector.data());
        benchmark::DoNotOptimize(sector.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_Blowfish_Nettle_Encrypt);

void BM_Blowfish_Nettle_Decrypt(benchmark::State& state)
{
    blowfish_ctx context;
    blowfish_set_key(&context, 56, kKey.data());
    std::vector<unsigned char> sector = Bytes(kSector, 2);
    for (auto _ : state) {
        blowfish_decrypt(&context, kSector, sector.data(), sector.data());
        benchmark::DoNotOptimize(sector.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_Blowfish_Nettle_Decrypt);

// RC4: both sides run the key schedule on every sector, since the session restarts its
// keystream on every call.

void BM_Rc4_Session(benchmark::State& state)
{
    void* session = Rc4::InitSession(kKey.data(), 64);
    RunSessionSector(state, session, Rc4::EncryptData);
    Rc4::EndSession(session);
}
BENCHMARK(BM_Rc4_Session);

void BM_Rc4_Nettle_KeyPerSector(benchmark::State& state)
{
    std::vector<unsigned char> sector = Bytes(kSector, 2);
    for (auto _ : state) {
        arcfour_ctx context;
        arcfour_set_key(&context, 64, kKey.data());
        arcfour_crypt(&context, kSector, sector.data(), sector.data());
        benchmark::DoNotOptimize(sector.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_Rc4_Nettle_KeyPerSector);

// Triple DES: the session sets its key twice per call (six DES key schedules) and transforms
// 21 units plus one overlapping unit (536 bytes). nettle is shown keyed once per sector (three
// schedules) and keyed once for all sectors, over the plain 512 bytes in ECB.

void BM_Des3_Session_Encrypt(benchmark::State& state)
{
    void* session = DES3::InitSession(kKey.data(), 64);
    RunSessionSector(state, session, DES3::EncryptData);
    DES3::EndSession(session);
}
BENCHMARK(BM_Des3_Session_Encrypt);

void BM_Des3_Session_Decrypt(benchmark::State& state)
{
    void* session = DES3::InitSession(kKey.data(), 64);
    RunSessionSector(state, session, DES3::DecryptData);
    DES3::EndSession(session);
}
BENCHMARK(BM_Des3_Session_Decrypt);

void BM_Des3_Engine_KeyOnly(benchmark::State& state)
{
    WvDes3Context context;
    Wv3DesInit(&context);
    for (auto _ : state) {
        WvDes3Key(&context, kKey.data(), kDes3Decrypt);
        benchmark::DoNotOptimize(context.stage1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Des3_Engine_KeyOnly);

void BM_Des3_Engine_Units504(benchmark::State& state)
{
    WvDes3Context context;
    Wv3DesInit(&context);
    WvDes3Key(&context, kKey.data(), kDes3Decrypt);
    std::vector<unsigned char> sector = Bytes(kSector, 2);
    for (auto _ : state) {
        WvDes3EncDecBlock(&context, sector.data(), 504, nullptr, kDes3Decrypt);
        benchmark::DoNotOptimize(sector.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 504);
}
BENCHMARK(BM_Des3_Engine_Units504);

void BM_Des3_Nettle_KeyPerSector(benchmark::State& state)
{
    std::vector<unsigned char> sector = Bytes(kSector, 2);
    for (auto _ : state) {
        des3_ctx context;
        des3_set_key(&context, kKey.data());
        des3_encrypt(&context, kSector, sector.data(), sector.data());
        benchmark::DoNotOptimize(sector.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_Des3_Nettle_KeyPerSector);

void BM_Des3_Nettle_KeyOnce(benchmark::State& state)
{
    des3_ctx context;
    des3_set_key(&context, kKey.data());
    std::vector<unsigned char> sector = Bytes(kSector, 2);
    for (auto _ : state) {
        des3_encrypt(&context, kSector, sector.data(), sector.data());
        benchmark::DoNotOptimize(sector.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSector);
}
BENCHMARK(BM_Des3_Nettle_KeyOnce);

}  // namespace

BENCHMARK_MAIN();
