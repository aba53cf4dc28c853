// The crypto service's request path against the bare module call, on a 512-byte sector and on a
// 128 KiB transfer: a kernel-mode encrypt request as the disk driver sends it
// (IoBuildDeviceIoControlRequest, IofCallDriver, wait) beside one call of the module's
// EncryptData over the same bytes, for the pass-through and the AES modules, side by side in
// one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "aes/rijndael_session.h"
#include "crypto_service_fixture.h"
#include "korrin/protocol.h"
#include "service_modules.h"

namespace {

struct Service : CryptoServiceFixture {
    uint32_t keys[8] = {};

    Service()
    {
        for (int algorithm : {korrin::kPassThrough, korrin::kAes}) {
            uint8_t key[korrin::kKeyBytes];
            uint8_t whitening[korrin::kWhiteningBytes];
            std::memset(key, 0x42, sizeof key);
            std::memset(whitening, 0x17, sizeof whitening);
            keys[algorithm] = CreateKey(algorithm, 16, key, whitening);
        }
    }
};

Service& TheService()
{
    static Service service;
    return service;
}

// One encrypt request of state.range(0) bytes (512: a sector; 131072: a disk transfer of 256
// sectors) as the disk driver sends it.
void KernelRequest(benchmark::State& state, int algorithm)
{
    Service& s = TheService();
    if (!s.device || !s.keys[algorithm]) {
        state.SkipWithError("crypto service not available");
        return;
    }
    const auto length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(length, 0x5A);
    korrin::TransformRequest request{};
    std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
    request.KeyHandle = s.keys[algorithm];
    request.Length = length;
    for (auto _ : state) {
        KEVENT event;
        IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(korrin::kIoctlEncrypt, s.device, &request, sizeof request, data.data(),
                                                 length, FALSE, &event, &iosb);
        if (IofCallDriver(s.device, irp) != STATUS_SUCCESS) {
            state.SkipWithError("request failed");
            break;
        }
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// The module's EncryptData called directly, once over the same bytes.
void DirectModule(benchmark::State& state, void* (*init)(const unsigned char*, uint32_t),
                  void (*encrypt)(void*, const unsigned char*, uint32_t, unsigned char*, uint32_t*), void (*end)(void*))
{
    TheService();  // the same executive, so the pass-through session comes from the same pool
    unsigned char key[64];
    std::memset(key, 0x42, sizeof key);
    void* session = init(key, 64);
    const auto length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(length, 0x5A);
    for (auto _ : state) {
        uint32_t out;
        encrypt(session, data.data(), length, data.data(), &out);
        benchmark::DoNotOptimize(data.data());
    }
    end(session);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// The AES session's whitened transform, as the service calls it for whole sectors: the same
// bytes XORed with a 512-byte whitening block in the same pass.
void BM_Aes_DirectSessionWhitened(benchmark::State& state)
{
    TheService();
    unsigned char key[64];
    std::memset(key, 0x42, sizeof key);
    unsigned char whitening[512];
    std::memset(whitening, 0x17, sizeof whitening);
    void* session = Rijndael::InitSession(key, 64);
    const auto length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(length, 0x5A);
    for (auto _ : state) {
        Rijndael::EncryptMasked(session, whitening, sizeof whitening, data.data(), length);
        benchmark::DoNotOptimize(data.data());
    }
    Rijndael::EndSession(session);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_PassThrough_KernelRequest(benchmark::State& state) { KernelRequest(state, korrin::kPassThrough); }
void BM_PassThrough_DirectModule(benchmark::State& state)
{
    DirectModule(state, PassThrough::InitSession, PassThrough::Transform, PassThrough::EndSession);
}
void BM_Aes_KernelRequest(benchmark::State& state) { KernelRequest(state, korrin::kAes); }
void BM_Aes_DirectSession(benchmark::State& state)
{
    DirectModule(state, Rijndael::InitSession, Rijndael::EncryptData, Rijndael::EndSession);
}

BENCHMARK(BM_PassThrough_KernelRequest)->Arg(512)->Arg(131072);
BENCHMARK(BM_PassThrough_DirectModule)->Arg(512)->Arg(131072);
BENCHMARK(BM_Aes_KernelRequest)->Arg(512)->Arg(131072);
// Several disk workers on one key: requests meet only at the key table's lock (and the
// executive's request machinery).
BENCHMARK(BM_Aes_KernelRequest)->Arg(512)->Arg(131072)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(BM_Aes_DirectSession)->Arg(512)->Arg(131072);
BENCHMARK(BM_Aes_DirectSessionWhitened)->Arg(512)->Arg(131072);

}  // namespace

BENCHMARK_MAIN();
