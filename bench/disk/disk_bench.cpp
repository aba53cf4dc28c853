// Sequential 128 KiB reads and writes through one encrypted disk with an AES key, on an image
// in tmpfs, beside plain pread/pwrite of the same file and the bare AES session over the same
// bytes. And a whole 1 GiB volume written durably (flushed at the end) and read back from a
// cold page cache, through disks in both cache modes on tmpfs and on the disk (/var/tmp),
// beside plain pwrite + fdatasync and pread of the same layout: run with
// --benchmark_repetitions=3 --benchmark_report_aggregates_only=true for medians.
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
#include "kernel/request_trace.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"
#include "veldra_disk/protocol.h"

namespace {

constexpr ULONG kChunk = 128 * 1024;
constexpr int64_t kVolume = 64 * 1024 * 1024;
// The image is 512 bytes longer than the volume it carries, 67109376 bytes for the 64 MiB; code
// that goes to the file directly adds that 512 to each volume offset.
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
    // Set only as the constructor's last step. While it is false, error names the step that
    // stopped the setup, and the handles may still be 0.
    bool ready = false;
    std::string error;
    UserClient app{};
    UcHandle disk = 0;
    UcHandle control = 0;
    uint32_t keyHandle = 0;

    Environment()
    {
        int fd = ::open(kImagePath, O_RDWR | O_CREAT | O_TRUNC, 0644);
        // Truncating and then extending gives a sparse image that reads as zeros, whatever an
        // earlier run left behind.
        if (fd < 0 || ::ftruncate(fd, kImageSize) != 0) {
            error = "cannot make the image in /dev/shm";
            return;
        }
        ::close(fd);
        KsSettings settings;
        KsDefaultSettings(&settings);
        // Has to come after KsDefaultSettings, which fills the structure, and before
        // KsStartExecutive, which is given it.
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
        UcHandle korrin;
        ULONG returned;
        if (!NT_SUCCESS(UcOpen(app, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &korrin)) ||
            !NT_SUCCESS(UcOpen(app, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control))) {
            error = "control devices";
            return;
        }
        // One 576-byte pattern supplies both secrets: the first 64 bytes are the key, and the 512
        // bytes after them the whitening.
        auto material = Pattern(64 + 512);
        korrin::CreateKeyRequest key;
        korrin::FillCreateKeyRequest(&key, korrin::kAes, 64, material.data(), material.data() + 64);
        // The same structure is request and reply, so the new handle is read back from
        // key.KeyHandle. The status is not looked at here; a zero handle is what counts as failure
        // below.
        UcDeviceIoControl(app, korrin, korrin::kIoctlCreateKey, &key, sizeof key, &key, sizeof key, &returned);
        std::u16string path;
        KsHostPathToDosPath(kImagePath, &path);
        veldra::DiskRequest request{};
        request.DiskSize = kImageSize;
        request.DriveLetter = u'V';
        // The extra character copies the terminating zero too: a path of 40 characters takes 82
        // bytes. The path must fit in ImagePath, so keep kImagePath short.
        std::memcpy(request.ImagePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        request.KeyHandle = key.KeyHandle;
        keyHandle = key.KeyHandle;
        // The key has to exist before the create request that carries its handle, and the drive
        // can be opened only once the disk is made; the || chain keeps that order and stops at the
        // first failure.
        if (key.KeyHandle == 0 ||
            !NT_SUCCESS(UcDeviceIoControl(app, control, veldra::kIoctlCreate, &request, sizeof request, nullptr, 0,
                                          &returned)) ||
            !NT_SUCCESS(
                UcOpen(app, u"\\\\.\\V:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &disk))) {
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

// Built on the first call and shared from then on, so a run that selects only the bare session
// never starts the executive. A failed setup is not tried again; callers find ready false each
// time.
Environment& Env()
{
    static Environment env;
    return env;
}

// One request of `chunk` bytes at a time; small requests show what each request costs on its
// way through the hops, large ones what the bytes cost.
void DiskTransfer(benchmark::State& state, bool write, ULONG chunk = kChunk)
{
    Environment& env = Env();
    if (!env.ready) {
        state.SkipWithError(env.error.c_str());
        return;
    }
    auto buffer = Pattern(chunk);
    int64_t offset = 0;
    for (auto _ : state) {
        ULONG done = 0;
        NTSTATUS status = write ? UcWrite(env.app, env.disk, buffer.data(), chunk, offset, &done)
                                : UcRead(env.app, env.disk, buffer.data(), chunk, offset, &done);
        if (status != STATUS_SUCCESS || done != chunk) {
            state.SkipWithError("transfer failed");
            break;
        }
        offset = (offset + chunk) % kVolume;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk);
}

void PlainTransfer(benchmark::State& state, bool write)
{
    // Called for its side effect: it creates the image when this benchmark is the first or only
    // one selected.
    Env();  // the same image file
    int fd = ::open(kImagePath, O_RDWR);
    if (fd < 0) {
        state.SkipWithError("cannot open the image");
        return;
    }
    auto buffer = Pattern(kChunk);
    int64_t offset = 0;
    for (auto _ : state) {
        // The last chunk starts at 66977792 + 512 and ends at 67109376, exactly kImageSize, so
        // writes never lengthen the file and reads never come up short at its end.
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
    // Pattern depends only on the index, so these are the same 64 key bytes that Environment gave
    // the crypto service.
    auto key = Pattern(64);
    void* session = Rijndael::InitSession(key.data(), 64);
    auto buffer = Pattern(kChunk);
    uint32_t outLength = 0;
    for (auto _ : state) {
        if (perSector) {
            // 131072 / 512 makes 256 calls per iteration. Both variants cover the same bytes, so
            // the difference between their rates is the cost of splitting the work into sectors.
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

// ---- a whole volume, durably ------------------------------------------------------------------

constexpr ULONG kLargeChunk = 256 * 1024;  // what nbdcopy sends at a time
// The type is 64 bits wide because the byte totals multiply this by the iteration count, and two
// volumes already overflow a signed 32-bit integer.
constexpr int64_t kLargeVolume = int64_t{1} << 30;

struct Storage {
    const char* name;
    const char* directory;
};
// The position here is the storage index used by LargeDisks and both large transfers. The loops
// over storages stop at a literal 2, as does the first dimension of disks, so a new entry means
// changing those too.
constexpr Storage kStorages[] = {{"tmpfs", "/dev/shm"}, {"disk", "/var/tmp"}};

struct LargeDisk {
    std::string image;
    UcHandle handle = 0;
};

// Disks over 1 GiB images: for each storage, one opened without intermediate buffering (the
// create record alone) and one cached (the cached-image option), at letters K to N.
struct LargeDisks {
    bool ready = false;
    std::string error;
    LargeDisk disks[2][2];  // [storage][cached]

    LargeDisks()
    {
        // The large disks borrow the client, the control handle and the key of the shared
        // environment, so its failure is passed on as their own.
        Environment& env = Env();
        if (!env.ready) {
            error = env.error;
            return;
        }
        // The letters follow the loop order: K and L are the uncached and cached disks on tmpfs, M
        // and N those in /var/tmp.
        char16_t letter = u'K';
        for (int s = 0; s < 2; ++s)
            for (int cached = 0; cached < 2; ++cached) {
                LargeDisk& d = disks[s][cached];
                // The name is stored before anything is created, so the destructor also removes an
                // image whose disk could not be made.
                d.image =
                    std::string(kStorages[s].directory) + "/veldra-disk-bench-" + (cached ? "cached" : "none") + ".img";
                if (!MakeDisk(env, d, letter++, cached != 0))
                    return;
            }
        ready = true;
    }

    // Makes a sparse image, asks the driver for a disk over it and opens the drive, leaving the
    // handle in d. On failure it sets error and returns false, and the constructor then stops with
    // ready still false.
    bool MakeDisk(Environment& env, LargeDisk& d, char16_t letter, bool cached)
    {
        int fd = ::open(d.image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, kLargeVolume + 512) != 0) {
            error = "cannot make " + d.image;
            return false;
        }
        ::close(fd);
        std::u16string path;
        KsHostPathToDosPath(d.image.c_str(), &path);
        veldra::DiskRequest request{};
        request.DiskSize = kLargeVolume + 512;
        request.DriveLetter = letter;
        std::memcpy(request.ImagePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        request.KeyHandle = env.keyHandle;
        // The record is the plain request with a 4-byte options word directly behind it. All of
        // the array is sent, so its size has to be exactly those two parts together.
        unsigned char record[veldra::kCreateRequestWithOptionsBytes];
        // The options word is sent in both modes; the uncached disk simply has it as zero.
        uint32_t options = cached ? veldra::kCreateOptionCachedImage : 0;
        std::memcpy(record, &request, sizeof request);
        std::memcpy(record + sizeof request, &options, sizeof options);
        ULONG returned;
        std::u16string name = u"\\\\.\\";
        name += letter;
        name += u':';
        if (!NT_SUCCESS(UcDeviceIoControl(env.app, env.control, veldra::kIoctlCreate, record, sizeof record, nullptr, 0,
                                          &returned)) ||
            !NT_SUCCESS(UcOpen(env.app, name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &d.handle))) {
            error = "disk over " + d.image;
            return false;
        }
        return true;
    }

    ~LargeDisks()
    {
        // Disks that were never reached have an empty name and are passed over.
        for (auto& row : disks)
            for (auto& d : row)
                if (!d.image.empty())
                    ::unlink(d.image.c_str());
    }
};

// The four 1 GiB images and their disks are made on the first call, which LargeDiskTransfer makes
// before its timed loop.
LargeDisks& Large()
{
    static LargeDisks disks;
    return disks;
}

// Writes the file's dirty pages and drops its pages from the page cache.
void DropCache(const std::string& path)
{
    // The sync has to come first because POSIX_FADV_DONTNEED leaves dirty pages in the cache. If
    // the file cannot be opened nothing is dropped, and the caller is not told.
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The whole volume through the disk: written 256 KiB at a time and flushed, or read after its
// image left the page cache.
void LargeDiskTransfer(benchmark::State& state, int storage, bool cached, bool write)
{
    LargeDisks& large = Large();
    if (!large.ready) {
        state.SkipWithError(large.error.c_str());
        return;
    }
    Environment& env = Env();
    // The bool serves as the second index: false picks the uncached disk, true the cached one.
    LargeDisk& d = large.disks[storage][cached];
    auto buffer = Pattern(kLargeChunk);
    for (auto _ : state) {
        if (!write) {
            // The timer is stopped while the cache is emptied, so only the reads are measured.
            state.PauseTiming();
            DropCache(d.image);
            state.ResumeTiming();
        }
        // One iteration is the whole volume, 4096 transfers of 256 KiB.
        for (int64_t offset = 0; offset < kLargeVolume; offset += kLargeChunk) {
            ULONG done = 0;
            NTSTATUS status = write ? UcWrite(env.app, d.handle, buffer.data(), kLargeChunk, offset, &done)
                                    : UcRead(env.app, d.handle, buffer.data(), kLargeChunk, offset, &done);
            if (status != STATUS_SUCCESS || done != kLargeChunk) {
                state.SkipWithError("transfer failed");
                return;
            }
        }
        // The flush is inside the timed part, so data still held in a cache cannot pass for
        // written. Reads skip it.
        if (write && UcFlush(env.app, d.handle) != STATUS_SUCCESS) {
            state.SkipWithError("flush failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLargeVolume);
}

// The same layout in a plain file (the volume 512 bytes in): pwrite and fdatasync, or pread
// from a cold page cache.
void LargePlainTransfer(benchmark::State& state, int storage, bool write)
{
    std::string path = std::string(kStorages[storage].directory) + "/veldra-disk-bench-plain.img";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, kLargeVolume + 512) != 0) {
        state.SkipWithError("cannot make the plain file");
        return;
    }
    auto buffer = Pattern(kLargeChunk);
    // The file has just been truncated, so a read run first fills it, outside the timing;
    // otherwise it would read a sparse file with no data blocks.
    if (!write)
        for (int64_t offset = 0; offset < kLargeVolume; offset += kLargeChunk)
            if (::pwrite(fd, buffer.data(), kLargeChunk, offset + 512) != static_cast<ssize_t>(kLargeChunk))
                break;
    for (auto _ : state) {
        if (!write) {
            state.PauseTiming();
            DropCache(path);
            state.ResumeTiming();
        }
        for (int64_t offset = 0; offset < kLargeVolume; offset += kLargeChunk) {
            ssize_t n = write ? ::pwrite(fd, buffer.data(), kLargeChunk, offset + 512)
                              : ::pread(fd, buffer.data(), kLargeChunk, offset + 512);
            if (n != static_cast<ssize_t>(kLargeChunk)) {
                state.SkipWithError("transfer failed");
                break;
            }
        }
        // Timed like the flush in LargeDiskTransfer, so both write figures include reaching the
        // storage.
        if (write)
            ::fdatasync(fd);
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLargeVolume);
}

// Registered by name so that each row says its storage and cache mode.
int RegisterLarge()
{
    for (int s = 0; s < 2; ++s) {
        std::string where = kStorages[s].name;
        // Writes are registered before reads, so in registration order the reads find images
        // already filled. If only the reads are selected, they run over images still sparse.
        for (bool write : {true, false}) {
            std::string what = write ? "DurableWrite1G/" : "ColdRead1G/";
            // Each storage and direction gets three rows, 12 in all, with names such as
            // DurableWrite1G/tmpfs/writeback. The lambdas capture by value because they run long
            // after these loop variables are gone. One iteration is enough, as it already moves 1
            // GiB.
            for (bool cached : {true, false})
                benchmark::RegisterBenchmark((what + where + (cached ? "/writeback" : "/none")).c_str(),
                                             [=](benchmark::State& st) { LargeDiskTransfer(st, s, cached, write); })
                    ->Iterations(1)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((what + where + "/plain").c_str(),
                                         [=](benchmark::State& st) { LargePlainTransfer(st, s, write); })
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}

// The initializer is what matters, not the value: it registers the rows during static
// initialization, before main looks for benchmarks to run.
const int g_registered = RegisterLarge();

void BM_DiskWrite128K(benchmark::State& s) { DiskTransfer(s, true); }
void BM_DiskRead128K(benchmark::State& s) { DiskTransfer(s, false); }
void BM_DiskWrite512(benchmark::State& s) { DiskTransfer(s, true, 512); }
void BM_DiskRead512(benchmark::State& s) { DiskTransfer(s, false, 512); }
// With request tracing on: every hop formats its line into the trace buffer.
void BM_DiskRead512Traced(benchmark::State& s)
{
    KsSetRequestTracing(true);
    DiskTransfer(s, false, 512);
    KsSetRequestTracing(false);
}
void BM_PlainPwrite128K(benchmark::State& s) { PlainTransfer(s, true); }
void BM_PlainPread128K(benchmark::State& s) { PlainTransfer(s, false); }
void BM_RijndaelEncrypt128KBySector(benchmark::State& s) { BareSession(s, true); }
void BM_RijndaelEncrypt128KOneCall(benchmark::State& s) { BareSession(s, false); }

BENCHMARK(BM_DiskWrite128K)->UseRealTime();
BENCHMARK(BM_DiskRead128K)->UseRealTime();
BENCHMARK(BM_DiskWrite512)->UseRealTime();
BENCHMARK(BM_DiskRead512)->UseRealTime();
BENCHMARK(BM_DiskRead512Traced)->UseRealTime();
BENCHMARK(BM_PlainPwrite128K)->UseRealTime();
BENCHMARK(BM_PlainPread128K)->UseRealTime();
BENCHMARK(BM_RijndaelEncrypt128KBySector);
BENCHMARK(BM_RijndaelEncrypt128KOneCall);

}  // namespace

BENCHMARK_MAIN();
