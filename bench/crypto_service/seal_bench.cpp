// The sealed transforms beside the plain XTS one, through the crypto service's request path as
// the disk driver sends it, at 4 KiB and 128 KiB: an XTS-AES encrypt request, a seal request
// (XTS and a tag per sector), an unseal request whose sectors verify against their newer slot,
// for each tag kind (BLAKE2b: algorithm 32; Poly1305 then AES: 34), side by side in one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto_service_fixture.h"

namespace {

struct Service : CryptoServiceFixture {
    uint32_t xts = 0, blake2b = 0, polyAes = 0;

    Service()
    {
        for (int32_t algorithm : {korrin::kAesXts, korrin::kAesXtsSealed, korrin::kAesXtsPolySealed}) {
            uint8_t key[korrin::kKeyBytes];
            uint8_t whitening[korrin::kWhiteningBytes];
            for (size_t i = 0; i < sizeof key; ++i)
                key[i] = static_cast<uint8_t>(i * 7 + 1);
            std::memset(whitening, 0x17, sizeof whitening);
            const uint32_t handle = CreateKey(algorithm, korrin::kTweakedKeyLength + 1, key, whitening);
            (algorithm == korrin::kAesXts ? xts : algorithm == korrin::kAesXtsSealed ? blake2b : polyAes) = handle;
        }
    }

    NTSTATUS Send(ULONG code, uint32_t key, uint64_t first, void* buffer, uint32_t length, uint32_t bytes)
    {
        korrin::TransformRequest request{};
        korrin::SignRequest(&request.Header);
        request.KeyHandle = key;
        request.Length = length;
        std::memcpy(request.StartValue, &first, sizeof first);
        KEVENT event;
        IO_STATUS_BLOCK iosb;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        PIRP irp =
            IoBuildDeviceIoControlRequest(code, device, &request, sizeof request, buffer, bytes, FALSE, &event, &iosb);
        NTSTATUS status = IofCallDriver(device, irp);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return status;
    }
};

Service& TheService()
{
    static Service service;
    return service;
}

void BM_XtsAes_Encrypt(benchmark::State& state)
{
    Service& s = TheService();
    const auto length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(length, 0x5A);
    for (auto _ : state)
        if (s.Send(korrin::kIoctlEncrypt, s.xts, 0, data.data(), length, length) != STATUS_SUCCESS) {
            state.SkipWithError("request failed");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

uint32_t KeyOf(const Service& s, benchmark::State& state) { return state.range(1) == 0 ? s.blake2b : s.polyAes; }

// Counters are set for each request, as the disk does.
void BM_XtsAesSealed_Seal(benchmark::State& state)
{
    Service& s = TheService();
    const uint32_t key = KeyOf(s, state);
    const auto length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> buffer(korrin::SealBufferBytes(length), 0x5A);
    uint64_t counter = 1;
    for (auto _ : state) {
        for (uint32_t i = 0; i < length / 512; ++i)
            std::memcpy(buffer.data() + length + i * sizeof(korrin::SectorSeal), &counter, sizeof counter);
        ++counter;
        if (s.Send(korrin::kIoctlSeal, key, 0, buffer.data(), length, korrin::SealBufferBytes(length)) !=
            STATUS_SUCCESS) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// Sealed sectors unsealed again and again (the data and slots copied back in each time, as the
// disk reads them from the image); each verifies against its newer slot.
void BM_XtsAesSealed_Unseal(benchmark::State& state)
{
    Service& s = TheService();
    const uint32_t key = KeyOf(s, state);
    const auto length = static_cast<uint32_t>(state.range(0));
    const uint32_t sectors = length / 512;
    std::vector<uint8_t> sealed(korrin::SealBufferBytes(length), 0x5A);
    for (uint32_t i = 0; i < sectors; ++i) {
        const uint64_t counter = 3;
        std::memcpy(sealed.data() + length + i * sizeof(korrin::SectorSeal), &counter, sizeof counter);
    }
    s.Send(korrin::kIoctlSeal, key, 0, sealed.data(), length, korrin::SealBufferBytes(length));
    std::vector<uint8_t> stored(korrin::UnsealBufferBytes(length), 0);
    for (uint32_t i = 0; i < sectors; ++i) {
        korrin::SectorSlots pair{};
        std::memcpy(&pair.Slot[1], sealed.data() + length + i * sizeof(korrin::SectorSeal), sizeof pair.Slot[1]);
        std::memcpy(stored.data() + length + i * sizeof pair, &pair, sizeof pair);
    }
    std::memcpy(stored.data(), sealed.data(), length);
    std::vector<uint8_t> buffer(stored.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), stored.data(), buffer.size());
        if (s.Send(korrin::kIoctlUnseal, key, 0, buffer.data(), length, korrin::UnsealBufferBytes(length)) !=
            STATUS_SUCCESS) {
            state.SkipWithError("a sector did not verify");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

BENCHMARK(BM_XtsAes_Encrypt)->Arg(4096)->Arg(131072);
// Second argument: the tag kind, 0 BLAKE2b, 1 Poly1305 then AES.
BENCHMARK(BM_XtsAesSealed_Seal)->ArgNames({"bytes", "polyaes"})->ArgsProduct({{4096, 131072}, {0, 1}});
BENCHMARK(BM_XtsAesSealed_Unseal)->ArgNames({"bytes", "polyaes"})->ArgsProduct({{4096, 131072}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
