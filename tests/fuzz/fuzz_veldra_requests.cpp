// Fuzzes the disk driver: control requests (create, remove, delete, mask, check) with arbitrary
// disk-request bytes and lengths, then reads, writes and device-control requests with arbitrary
// offsets, lengths and codes on the disks that came up. Images live in a temporary directory
// that is the only host directory the executive can reach (Z: and Y: both name it), and the
// generated paths point there. The executive and both drivers start once per process; after
// each input every disk is taken down as the management tool would, the images get their
// sizes back, and the pools of disk traffic must be where they were.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"
#include "veldra_disk/disk_records.h"
#include "veldra_disk/protocol.h"

namespace {

// State shared by every input: the client connection, the two driver handles, the image directory
// and the keys are set once in LLVMFuzzerInitialize and then reused. Disks are the part that
// changes, so each input has to end with TakeDisksDown and ResetImages.
UserClient g_app{};
UcHandle g_control = 0;
UcHandle g_korrin = 0;
std::string g_dir;
uint32_t g_keys[2];

// The size is both the starting length and the one ResetImages puts back, since requests may
// change an image's length.
struct Image {
    const char* name;
    off_t size;
};
constexpr Image kImages[] = {{"small.img", 1024}, {"disk.img", 64 * 1024}, {"big.img", 1 << 20}};

// Beside the three real images, these name a missing file, a step above the root, a bare root, a
// drive without a slash, a letter that is not mapped here, a path below a plain file, and nothing.
constexpr const char16_t* kPaths[] = {
    u"Y:\\small.img", u"Y:\\disk.img", u"Z:\\big.img",  u"Y:\\missing.img", u"Y:\\..\\disk.img",
    u"Y:\\",          u"Y:",           u"Q:\\disk.img", u"Y:\\disk.img\\x", u"",
};

constexpr uint32_t kControlCodes[] = {veldra::kIoctlCreate, veldra::kIoctlRemove, veldra::kIoctlDelete,
                                      veldra::kIoctlMask, veldra::kIoctlCheckImage};

// Block counts per pool tag, not bytes. The defaulted comparison covers all five, so a change in a
// single tag is enough to fail an input.
struct PoolBlocks {
    uint64_t ddk, irp, mdl, sysb, files;
    bool operator==(const PoolBlocks&) const = default;
};
PoolBlocks g_pools{};

PoolBlocks Pools()
{
    return {KsQueryPoolTag(PoolTag("Ddk ")).blocks, KsQueryPoolTag(PoolTag("Irp ")).blocks,
            KsQueryPoolTag(PoolTag("Mdl ")).blocks, KsQueryPoolTag(PoolTag("SysB")).blocks,
            KsQueryPoolTag(PoolTag("HFil")).blocks};
}

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_veldra_requests: %s\n", what);
    std::abort();
}

char16_t PickLetter(FuzzInput& in)
{
    // Bytes below 200 spread evenly over A to D, the same four letters DiskRequests opens, so a
    // created disk is likely to be found. The rest try A to Z, then any 16-bit value.
    uint8_t b = in.Byte();
    if (b < 200)
        return static_cast<char16_t>(u'A' + b % 4);  // a few letters, so that requests meet
    if (b < 240)
        return static_cast<char16_t>(u'A' + b % 26);
    return static_cast<char16_t>(in.U16());
}

uint32_t PickKey(FuzzInput& in)
{
    // Mostly one of the two live keys; 200 to 219 give handle 0, and higher bytes an arbitrary
    // handle.
    uint8_t b = in.Byte();
    if (b < 200)
        return g_keys[b & 1];
    return b < 220 ? 0 : in.U32();
}

int64_t PickDiskSize(FuzzInput& in)
{
    // The first three sizes equal those in kImages, so a request can match its image exactly; the
    // others are odd, tiny, zero or negative.
    static constexpr int64_t kSizes[] = {1024, 64 * 1024, 1 << 20, 1023, 512, 0, -1, 1536};
    uint8_t b = in.Byte();
    if (b < 224)
        return kSizes[b % 8];
    return static_cast<int64_t>(uint64_t(in.U32()) << 32 | in.U32());
}

uint32_t PickLength(FuzzInput& in, const std::vector<uint32_t>& usual)
{
    // The list must not be empty, because its size is the divisor.
    uint8_t b = in.Byte();
    if (b < 160)
        return usual[b % usual.size()];
    if (b < 200) {
        // Moves a usual length by -2 to +2. The sum is 64-bit so that 0 - 2 is seen as negative
        // and becomes 0, not a length near 4 GB.
        int64_t near = int64_t(usual[b % usual.size()]) + in.Byte() % 5 - 2;
        return near < 0 ? 0 : static_cast<uint32_t>(near);
    }
    return in.U16() % 9000;
}

void ControlRequest(FuzzInput& in)
{
    uint8_t choice = in.Byte();
    uint32_t code = kControlCodes[choice % 5];
    // Shifts the code by -4 to +4. Choice 230 picks kIoctlCreate (230 % 5 is 0), and a next byte
    // of 0 turns it into kIoctlCreate - 4.
    if (choice >= 230)
        code += static_cast<int8_t>(in.Byte() % 9) - 4;
    veldra::DiskRequest request{};
    uint8_t fill = in.Byte();
    if (fill < 32) {
        // The copy reads the whole record, so Take has to return the full count even when the
        // input runs short.
        std::vector<uint8_t> raw = in.Take(sizeof request);
        std::memcpy(&request, raw.data(), sizeof request);
    } else {
        request.DiskSize = PickDiskSize(in);
        request.DriveLetter = PickLetter(in);
        std::u16string path = kPaths[in.Byte() % (sizeof kPaths / sizeof kPaths[0])];
        if (fill < 48)
            path.append(in.Byte() % 260, u'a');
        // No terminator is copied: a shorter path ends in the zeros of request{}, while one of
        // kImagePathChars or more is cut and fills all of them.
        std::memcpy(request.ImagePath, path.data(), std::min<size_t>(path.size(), veldra::kImagePathChars) * 2);
        request.KeyHandle = PickKey(in);
    }
    static const std::vector<uint32_t> kLengths = {sizeof request,     veldra::kLetterRequestBytes, 0, 4, 1,
                                                   sizeof request - 4, sizeof request + 16};
    uint32_t inLength = PickLength(in, kLengths);
    uint32_t outLength = PickLength(in, kLengths);
    // One buffer serves as input and output, so it takes the larger length, and at least one byte.
    // A buffer shorter than the record cuts it off; a longer one ends in zeros.
    std::vector<uint8_t> buffer(std::max<size_t>({inLength, outLength, 1}), 0);
    std::memcpy(buffer.data(), &request, std::min<size_t>(buffer.size(), sizeof request));
    ULONG returned = 0;
    UcDeviceIoControl(g_app, g_control, code, inLength ? buffer.data() : nullptr, inLength,
                      outLength ? buffer.data() : nullptr, outLength, &returned);
}

void DiskRequests(FuzzInput& in)
{
    std::u16string name = u"\\\\.\\";
    name += static_cast<char16_t>(u'A' + in.Byte() % 4);
    name += u':';
    UcHandle disk = 0;
    // With no disk on that letter the step ends here, having used one input byte.
    if (!NT_SUCCESS(
            UcOpen(g_app, name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &disk)))
        return;
    static const std::vector<uint32_t> kTransfer = {512, 1024, 4096, 0, 1, 511, 65536};
    static const std::vector<uint32_t> kControl = {0, 1, 4, 8, 16, 24, 32, 40, 144};
    int count = 1 + in.Byte() % 8;
    for (int i = 0; i < count && !in.Empty(); ++i) {
        uint8_t op = in.Byte();
        if (op < 160) {
            uint32_t length = PickLength(in, kTransfer);
            uint8_t where = in.Byte();
            // Most offsets are whole sectors from 0 to 127 * 512 = 65024, the last sector of a 64
            // KB image. The others are any 64-bit value, negative ones included.
            int64_t offset =
                where < 200 ? int64_t(where % 128) * 512 : static_cast<int64_t>(uint64_t(in.U32()) << 32 | in.U32());
            std::vector<uint8_t> data = in.Take(length);
            ULONG transferred = 0;
            if (op & 1)
                UcWrite(g_app, disk, length ? data.data() : nullptr, length, offset, &transferred);
            else
                UcRead(g_app, disk, length ? data.data() : nullptr, length, offset, &transferred);
            if (transferred > length)
                Fail("a transfer reported more bytes than it was given");
        } else {
            uint8_t pick = in.Byte();
            // The divisor 14 must not exceed the number of entries in kAcceptedDiskCodes.
            uint32_t code = veldra::kAcceptedDiskCodes[pick % 14];
            if (pick >= 200)
                code = pick >= 240 ? in.U32() : code + static_cast<int8_t>(in.Byte() % 9) - 4;
            uint32_t inLength = PickLength(in, kControl);
            uint32_t outLength = PickLength(in, kControl);
            std::vector<uint8_t> input = in.Take(inLength);
            // Unlike in ControlRequest, input and output are separate buffers here.
            std::vector<uint8_t> output(outLength);
            ULONG returned = 0;
            UcDeviceIoControl(g_app, disk, code, inLength ? input.data() : nullptr, inLength,
                              outLength ? output.data() : nullptr, outLength, &returned);
        }
    }
    UcClose(g_app, disk);
}

void LetterRequest(uint32_t code, char16_t letter, NTSTATUS* status)
{
    veldra::DiskRequest r{};
    r.DriveLetter = letter;
    ULONG returned = 0;
    *status = UcDeviceIoControl(g_app, g_control, code, &r, veldra::kLetterRequestBytes, &r, 0, &returned);
}

// Every disk down, as the management tool takes them down.
void TakeDisksDown()
{
    NTSTATUS status;
    // Failures are ignored, since most letters have no disk. Every letter gets its remove before
    // the first delete is sent.
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        LetterRequest(veldra::kIoctlRemove, letter, &status);
    // Delete repeats until it stops succeeding, so a letter that has more than one disk to delete
    // is emptied too.
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        do
            LetterRequest(veldra::kIoctlDelete, letter, &status);
        while (status == STATUS_SUCCESS);
}

void ResetImages()
{
    // truncate cuts a grown image and extends a shrunken one with zeros. Bytes within the size
    // stay as the input left them.
    for (const Image& image : kImages)
        if (truncate((g_dir + "/" + image.name).c_str(), image.size) != 0)
            Fail("an image could not be reset");
}

uint32_t CreateKey(int32_t algorithm, uint8_t seed)
{
    uint8_t key[korrin::kKeyBytes];
    uint8_t whitening[korrin::kWhiteningBytes];
    // Fixed bytes, so each run has the same keys: seed 1 gives key bytes 1, 8, 15 and whitening
    // bytes 3, 4, 5.
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<uint8_t>(seed + i * 7);
    for (size_t i = 0; i < sizeof whitening; ++i)
        whitening[i] = static_cast<uint8_t>(seed * 3 + i);
    korrin::CreateKeyRequest r;
    korrin::FillCreateKeyRequest(&r, algorithm, 16, key, whitening);
    ULONG returned = 0;
    if (UcDeviceIoControl(g_app, g_korrin, korrin::kIoctlCreateKey, &r, sizeof r, &r, sizeof r, &returned) !=
        STATUS_SUCCESS)
        Fail("create-key failed");
    return r.KeyHandle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/veldra-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        Fail("no temporary directory");
    g_dir = pattern;
    for (const Image& image : kImages) {
        FILE* f = std::fopen((g_dir + "/" + image.name).c_str(), "wb");
        if (!f)
            Fail("an image could not be made");
        std::fclose(f);
    }
    ResetImages();
    // Runs on a normal exit only; after Fail aborts, the directory and its images stay on disk.
    std::atexit([] { std::filesystem::remove_all(g_dir); });

    KsSettings settings;
    KsDefaultSettings(&settings);
    settings.checkIrql = true;
    settings.zDriveRoot = g_dir.c_str();
    // The order matters: the drives and drivers need a running executive, and the opens need the
    // loaded drivers. The chain stops at the first failure.
    if (KsStartExecutive(&settings) != STATUS_SUCCESS || KsMapDrive(u'Y', g_dir.c_str()) != STATUS_SUCCESS ||
        KsLoadDriver(VELDRA_MODULE_DIR "/korrin.so", u"Korrin", nullptr) != STATUS_SUCCESS ||
        KsLoadDriver(VELDRA_MODULE_DIR "/veldra.so", u"Veldra", nullptr) != STATUS_SUCCESS ||
        UcConnectLocal("fuzzer", nullptr, &g_app) != STATUS_SUCCESS ||
        UcOpen(g_app, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &g_control) != STATUS_SUCCESS ||
        UcOpen(g_app, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &g_korrin) != STATUS_SUCCESS)
        Fail("the executive or the drivers did not start");
    g_keys[0] = CreateKey(korrin::kXor, 1);
    g_keys[1] = CreateKey(korrin::kAes, 2);
    KsTakeTraceLines();
    // The baseline is taken after the keys and handles exist, because they live as long as the
    // process and their blocks must not count as left over.
    g_pools = Pools();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    // At most 24 steps per input. Disks created in one step stay up for the later ones.
    for (int n = 0; n < 24 && !in.Empty(); ++n) {
        if (in.Byte() < 128)
            ControlRequest(in);
        else
            DiskRequests(in);
    }
    // Disks go down before the images are resized and the pools counted; a disk still up could
    // hold blocks and fail the comparison.
    TakeDisksDown();
    ResetImages();
    KsTakeTraceLines();
    // Any difference fails, a lower count as well as a higher one. The second query only fills the
    // message, which prints the current count before the baseline.
    if (!(Pools() == g_pools)) {
        PoolBlocks p = Pools();
        std::fprintf(stderr, "Ddk %llu/%llu Irp %llu/%llu Mdl %llu/%llu SysB %llu/%llu HFil %llu/%llu\n",
                     (unsigned long long)p.ddk, (unsigned long long)g_pools.ddk, (unsigned long long)p.irp,
                     (unsigned long long)g_pools.irp, (unsigned long long)p.mdl, (unsigned long long)g_pools.mdl,
                     (unsigned long long)p.sysb, (unsigned long long)g_pools.sysb, (unsigned long long)p.files,
                     (unsigned long long)g_pools.files);
        Fail("pool blocks left after every disk was deleted");
    }
    return 0;
}
