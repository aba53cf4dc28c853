// Sequential 128 KiB reads and writes through one encrypted disk with an AES key, on an image
// in tmpfs, beside plain pread/pwrite of the same file and the bare AES session over the same
// bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "aes/rijndael_session.h"
#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"
#include "veldra_disk/protocol.h"

namespace {

constexpr ULONG kChunk = 128 * 1024;
constexpr int64_t kVolume = 64 * 1024 * 1024;
constexpr int64_t kImageSize = kVolume + 512;
const char* const kImagePath = "/dev/shm/veldra-disk-bench.img";

std::vector<unsigned char> Pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 37 + 11);
    return v;
}

// One executive for the whole run, with the crypto service, the disk driver and a disk at V.
struct Environment {
    bool ready = false;
    std::string error;
    UserClient app{};
    UcHandle disk = 0;

    Environment()
    {
        int fd = ::open(kImagePath, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, kImageSize) != 0) {
            error = "cannot make the image in /dev/shm";
            return;
        }
        ::close(fd);
        KsSettings settings;
        KsDefaultSettings(&settings);
        settings.checkIrql = false;
        if (!NT_SUCCESS(KsStartExecutive(&settings))) {
            error = "executive";
            return;
        }
        std::string dir = VELDRA_MODULE_DIR;
        if (!NT_SUCCESS(KsLoadDriver((dir + "/korrin.so").c_str(), u"Korrin", nullptr)) ||
            !NT_SUCCESS(KsLoadDriver((dir + "/veldra.so").c_str(), u"Veldra", nullptr)) ||
            !NT_SUCCESS(UcConnectLocal("bench", nullptr, &app))) {
            error = "drivers";
            return;
        }
        UcHandle korrin, control;
        ULONG returned;
        if (!NT_SUCCESS(UcOpen(app, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &korrin)) ||
            !NT_SUCCESS(UcOpen(app, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control))) {
            error = "control devices";
            return;
        }
        auto material = Pattern(64 + 512);
        korrin::CreateKeyRequest key;
        korrin::FillCreateKeyRequest(&key, korrin::kAes, 64, material.data(), material.data() + 64);
        UcDeviceIoControl(app, korrin, korrin::kIoctlCreateKey, &key, sizeof key, &key, sizeof key, &returned);
        std::u16string path;
        KsHostPathToDosPath(kImagePath, &path);
        veldra::DiskRequest request{};
        request.DiskSize = kImageSize;
        request.DriveLetter = u'V';
        std::memcpy(request.ImagePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        request.KeyHandle = key.KeyHandle;
        if (key.KeyHandle == 0 ||
            !NT_SUCCESS(UcDeviceIoControl(app, control, veldra::kIoctlCreate, &request, sizeof request, nullptr, 0,
                                          &returned)) ||
            !NT_SUCCESS(UcOpen(app, u"\\\\.\\V:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &disk))) {
            error = "disk";
            return;
        }
        KsTakeTraceLines();
        ready = true;
    }

    // The executive is left running at exit (the disk's worker stays until shutdown); only
    // the image goes.
    ~Environment() { ::unlink(kImagePath); }
};

Environment& Env()
{
    static Environment env;
    return env;
}

void DiskTransfer(benchmark::State& state, bool write)
{
    Environment& env = Env();
    if (!env.ready) {
        state.SkipWithError(env.error.c_str());
        return;
    }
    auto buffer = Pattern(kChunk);
    int64_t offset = 0;
    for (auto _ : state) {
        ULONG done = 0;
        NTSTATUS status = write ? UcWrite(env.app, env.disk, buffer.data(), kChunk, offset, &done)
                                : UcRead(env.app, env.disk, buffer.data(), kChunk, offset, &done);
        if (status != STATUS_SUCCESS || done != kChunk) {
            state.SkipWithError("transfer failed");
            break;
        }
        offset = (offset + kChunk) % kVolume;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void PlainTransfer(benchmark::State& state, bool write)
{
    Env();  // the same image file
    int fd = ::open(kImagePath, O_RDWR);
    if (fd < 0) {
        state.SkipWithError("cannot open the image");
        return;
    }
    auto buffer = Pattern(kChunk);
    int64_t offset = 0;
    for (auto _ : state) {
        ssize_t n = write ? ::pwrite(fd, buffer.data(), kChunk, offset + 512)
                          : ::pread(fd, buffer.data(), kChunk, offset + 512);
        if (n != static_cast<ssize_t>(kChunk)) {
            state.SkipWithError("transfer failed");
            break;
        }
        offset = (offset + kChunk) % kVolume;
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

// The AES session over the same 128 KiB, one sector per call as the crypto service does it,
// or in one call.
void BareSession(benchmark::State& state, bool perSector)
{
    auto key = Pattern(64);
    void* session = Rijndael::InitSession(key.data(), 64);
    auto buffer = Pattern(kChunk);
    uint32_t outLength = 0;
    for (auto _ : state) {
        if (perSector) {
            for (ULONG at = 0; at < kChunk; at += 512)
                Rijndael::EncryptData(session, buffer.data() + at, 512, buffer.data() + at, &outLength);
        } else {
            Rijndael::EncryptData(session, buffer.data(), kChunk, buffer.data(), &outLength);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    Rijndael::EndSession(session);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void BM_DiskWrite128K(benchmark::State& s) { DiskTransfer(s, true); }
void BM_DiskRead128K(benchmark::State& s) { DiskTransfer(s, false); }
void BM_PlainPwrite128K(benchmark::State& s) { PlainTransfer(s, true); }
void BM_PlainPread128K(benchmark::State& s) { PlainTransfer(s, false); }
void BM_RijndaelEncrypt128KBySector(benchmark::State& s) { BareSession(s, true); }
void BM_RijndaelEncrypt128KOneCall(benchmark::State& s) { BareSession(s, false); }

BENCHMARK(BM_DiskWrite128K)->UseRealTime();
BENCHMARK(BM_DiskRead128K)->UseRealTime();
BENCHMARK(BM_PlainPwrite128K)->UseRealTime();
BENCHMARK(BM_PlainPread128K)->UseRealTime();
BENCHMARK(BM_RijndaelEncrypt128KBySector);
BENCHMARK(BM_RijndaelEncrypt128KOneCall);

}  // namespace

BENCHMARK_MAIN();
