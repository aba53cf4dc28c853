// Sequential 128 KiB writes and reads through encrypted disks on images in tmpfs, by one
// writer per disk: one disk alone beside four disks written at once (each its own AES key),
// so that the aggregate shows whether anything shared by all disks caps the path; and one disk
// with four writers on separate ranges, served by the disk's several workers.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"
#include "veldra_disk/protocol.h"

namespace {

constexpr ULONG kChunk = 128 * 1024;
constexpr int kDisks = 4;
constexpr int64_t kVolume = 64 * 1024 * 1024;
constexpr int64_t kImageSize = kVolume + 512;

std::string ImagePath(int i) { return "/dev/shm/veldra-disks-bench-" + std::to_string(i) + ".img"; }

std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 37 + seed);
    return v;
}

// One executive for the whole run, with four disks at V, W, X and Y.
struct Environment {
    bool ready = false;
    std::string error;
    UserClient app{};
    UcHandle disks[kDisks] = {};

    Environment() { ready = Make(); }

    bool Make()
    {
        KsSettings settings;
        KsDefaultSettings(&settings);
        settings.checkIrql = false;
        if (!NT_SUCCESS(KsStartExecutive(&settings)))
            return Fail("executive");
        std::string dir = VELDRA_MODULE_DIR;
        if (!NT_SUCCESS(KsLoadDriver((dir + "/korrin.so").c_str(), u"Korrin", nullptr)) ||
            !NT_SUCCESS(KsLoadDriver((dir + "/veldra.so").c_str(), u"Veldra", nullptr)) ||
            !NT_SUCCESS(UcConnectLocal("bench", nullptr, &app)))
            return Fail("drivers");
        UcHandle korrin, control;
        if (!NT_SUCCESS(UcOpen(app, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &korrin)) ||
            !NT_SUCCESS(UcOpen(app, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control)))
            return Fail("control devices");
        for (int i = 0; i < kDisks; ++i) {
            int fd = ::open(ImagePath(i).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::ftruncate(fd, kImageSize) != 0)
                return Fail("cannot make the images in /dev/shm");
            ::close(fd);
            auto material = Pattern(64 + 512, 11 + i);
            korrin::CreateKeyRequest key;
            korrin::FillCreateKeyRequest(&key, korrin::kAes, 64, material.data(), material.data() + 64);
            ULONG returned;
            UcDeviceIoControl(app, korrin, korrin::kIoctlCreateKey, &key, sizeof key, &key, sizeof key, &returned);
            std::u16string path;
            KsHostPathToDosPath(ImagePath(i).c_str(), &path);
            veldra::DiskRequest request{};
            request.DiskSize = kImageSize;
            request.DriveLetter = static_cast<char16_t>(u'V' + i);
            std::memcpy(request.ImagePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
            request.KeyHandle = key.KeyHandle;
            char16_t name[] = {u'\\', u'\\', u'.', u'\\', request.DriveLetter, u':', 0};
            if (key.KeyHandle == 0 ||
                !NT_SUCCESS(UcDeviceIoControl(app, control, veldra::kIoctlCreate, &request, sizeof request, nullptr, 0,
                                              &returned)) ||
                !NT_SUCCESS(
                    UcOpen(app, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &disks[i])))
                return Fail("disk");
        }
        KsTakeTraceLines();
        return true;
    }

    bool Fail(const char* what)
    {
        error = what;
        return false;
    }

    // The executive is left running at exit (the disks' workers stay until shutdown); only the
    // images go.
    ~Environment()
    {
        for (int i = 0; i < kDisks; ++i)
            ::unlink(ImagePath(i).c_str());
    }
};

Environment& Env()
{
    static Environment env;
    return env;
}

// Each benchmark thread moves 128 KiB at a time through its disk (disk per thread) or through
// its own range of disk V (shared disk), one request at a time.
void Transfer(benchmark::State& state, bool write, bool sharedDisk)
{
    Environment& env = Env();
    if (!env.ready) {
        state.SkipWithError(env.error.c_str());
        return;
    }
    int t = state.thread_index();
    UcHandle disk = env.disks[sharedDisk ? 0 : t];
    int64_t span = sharedDisk ? kVolume / state.threads() : kVolume;
    int64_t base = sharedDisk ? span * t : 0;
    auto buffer = Pattern(kChunk, 5 + t);
    int64_t at = 0;
    for (auto _ : state) {
        ULONG done = 0;
        NTSTATUS status = write ? UcWrite(env.app, disk, buffer.data(), kChunk, base + at, &done)
                                : UcRead(env.app, disk, buffer.data(), kChunk, base + at, &done);
        if (status != STATUS_SUCCESS || done != kChunk) {
            state.SkipWithError("transfer failed");
            break;
        }
        at = (at + kChunk) % span;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void BM_DisksWrittenAtOnce(benchmark::State& s) { Transfer(s, true, false); }
void BM_DisksReadAtOnce(benchmark::State& s) { Transfer(s, false, false); }
void BM_OneDiskWritersAtOnce(benchmark::State& s) { Transfer(s, true, true); }
void BM_OneDiskReadersAtOnce(benchmark::State& s) { Transfer(s, false, true); }

// Threads(n): n disks (or n writers of one disk) at once; the rate is the aggregate.
BENCHMARK(BM_DisksWrittenAtOnce)->Threads(1)->Threads(kDisks)->UseRealTime();
BENCHMARK(BM_DisksReadAtOnce)->Threads(1)->Threads(kDisks)->UseRealTime();
BENCHMARK(BM_OneDiskWritersAtOnce)->Threads(kDisks)->UseRealTime();
BENCHMARK(BM_OneDiskReadersAtOnce)->Threads(kDisks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
