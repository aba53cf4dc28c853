// The disk and storage device-control requests, answered by both methods: the records and their
// arithmetic, every length check, the partition type kept in the image header, the refused
// codes, and failures of the header sector.
#include <gmock/gmock.h>

#include <string>
#include <tuple>

#include "method_fixture.h"

namespace {

constexpr int64_t kTenMiB = 10 * 1024 * 1024;
constexpr int64_t kSize = kTenMiB + 512;
// The driver never compares DiskSize with the image file, so a small file serves.
constexpr int64_t kImageBytes = 16384;

// Codes that read the header sector, by method.
bool ReadsHeader(ULONG code, Method m)
{
    // The extended query depends on the method: by handle it answers without the image, while the
    // direct method reads the sector first. Setting a type counts as a reader too, because the
    // sector is read, changed and written back.
    return code == veldra::kIoctlDiskGetPartitionInfo || code == veldra::kIoctlDiskGetDriveLayout ||
           code == veldra::kIoctlDiskSetPartitionInfo ||
           (code == veldra::kIoctlDiskGetPartitionInfoEx && m == Method::Direct);
}

class DiskControlTest : public MethodTest, public ::testing::WithParamInterface<Method> {
protected:
    veldra::PartitionInformation PartitionInfo(const TestDisk& d)
    {
        // Zeroed first, so that after a failed request the caller compares zeros and not leftover
        // stack bytes. The EXPECT lines below do not stop the test.
        veldra::PartitionInformation p{};
        Reply r = DiskControl(d, veldra::kIoctlDiskGetPartitionInfo, &p, 0, sizeof p);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.returned, sizeof p);
        return p;
    }

    uint8_t PartitionInfoExType(const TestDisk& d)
    {
        veldra::PartitionInformationEx p{};
        EXPECT_EQ(DiskControl(d, veldra::kIoctlDiskGetPartitionInfoEx, &p, 0, sizeof p).status, STATUS_SUCCESS);
        // The type sits in the MBR part of the extended record. It can differ from what
        // PartitionInfo gives for the same disk, since by handle this query does not look at the
        // header.
        return p.Mbr.PartitionType;
    }

    Reply SetType(const TestDisk& d, uint8_t type)
    {
        // The input is a single byte holding the new type; no output is asked for.
        veldra::SetPartitionInformation s{type};
        return DiskControl(d, veldra::kIoctlDiskSetPartitionInfo, &s, sizeof s, 0);
    }
};

TEST_P(DiskControlTest, RecordsOfEveryQuery)
{
    const Method m = GetParam();
    TestDisk d = MakeDisk(m, m == Method::ByHandle ? u'E' : u'F', kImageBytes, kSize);
    alignas(8) uint8_t out[256];

    std::memset(out, 0xCC, sizeof out);
    Reply r = DiskControl(d, veldra::kIoctlDiskGetDriveGeometry, out, 0, 24);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 24u);
    veldra::DiskGeometry g;
    std::memcpy(&g, out, sizeof g);
    EXPECT_EQ(g.Cylinders, 160);
    EXPECT_EQ(g.MediaType, 12);
    EXPECT_EQ(g.TracksPerCylinder, 16u);
    EXPECT_EQ(g.SectorsPerTrack, 8u);
    EXPECT_EQ(g.BytesPerSector, 512u);

    std::memset(out, 0xCC, sizeof out);
    r = DiskControl(d, veldra::kIoctlDiskGetLengthInfo, out, 0, 8);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 8u);
    int64_t length;
    std::memcpy(&length, out, 8);
    EXPECT_EQ(length, kTenMiB);

    std::memset(out, 0xCC, sizeof out);
    r = DiskControl(d, veldra::kIoctlDiskGetPartitionInfoEx, out, 0, 144);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 144u);
    veldra::PartitionInformationEx x;
    std::memcpy(&x, out, sizeof x);
    EXPECT_EQ(x.PartitionStyle, 0);
    EXPECT_EQ(x.StartingOffset, 512);
    EXPECT_EQ(x.PartitionLength, kTenMiB);
    EXPECT_EQ(x.PartitionNumber, 0u);
    EXPECT_EQ(x.RewritePartition, 0);
    EXPECT_EQ(x.Mbr.PartitionType, 0);
    EXPECT_EQ(x.Mbr.BootIndicator, 0);
    EXPECT_EQ(x.Mbr.RecognizedPartition, 0);
    EXPECT_EQ(x.Mbr.HiddenSectors, 1u);

    // The header's type byte is 0 for this check; the type itself is tested below.
    Bytes image = ReadHostFile(d.image);
    image[492] = 0;
    WriteHostFile(d.image, image);
    for (ULONG code : {veldra::kIoctlDiskGetPartitionInfo, veldra::kIoctlDiskGetDriveLayout}) {
        SCOPED_TRACE(code);
        bool layout = code == veldra::kIoctlDiskGetDriveLayout;
        ULONG size = layout ? 40 : 32;
        std::memset(out, 0xCC, sizeof out);
        r = DiskControl(d, code, out, 0, sizeof out);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.returned, size) << "nothing reported beyond the record";
        if (layout) {
            uint32_t countAndSignature[2];
            std::memcpy(countAndSignature, out, 8);
            EXPECT_EQ(countAndSignature[0], 1u);
            EXPECT_EQ(countAndSignature[1], 0u);
        }
        veldra::PartitionInformation p;
        std::memcpy(&p, out + (layout ? 8 : 0), sizeof p);
        EXPECT_EQ(p.StartingOffset, 512);
        EXPECT_EQ(p.PartitionLength, kTenMiB);
        EXPECT_EQ(p.HiddenSectors, 1u);
        EXPECT_EQ(p.PartitionNumber, 0u);
        EXPECT_EQ(p.PartitionType, 0);
        EXPECT_EQ(p.BootIndicator, 0);
        EXPECT_EQ(p.RecognizedPartition, m == Method::ByHandle ? 1 : 0);
        EXPECT_EQ(p.RewritePartition, 0);
    }
}

TEST_P(DiskControlTest, AnswersWithoutRecords)
{
    const Method m = GetParam();
    TestDisk d = MakeDisk(m, m == Method::ByHandle ? u'E' : u'F', kImageBytes, kSize);
    Bytes image = ReadHostFile(d.image);
    // Verify touches nothing: it succeeds with every image transfer failing.
    KsInjectFault(KsFaultFileRead, 1, 0, STATUS_IO_DEVICE_ERROR, true);
    KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_IO_DEVICE_ERROR, true);
    veldra::VerifyInformation v{0, 1u << 20};
    Reply r = DiskControl(d, veldra::kIoctlDiskVerify, &v, sizeof v, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 0u);
    v = {kTenMiB * 4, 512};
    EXPECT_EQ(DiskControl(d, veldra::kIoctlDiskVerify, &v, sizeof v, 0).status, STATUS_SUCCESS)
        << "whatever range it names";
    KsClearFaults();
    EXPECT_EQ(ReadHostFile(d.image), image);

    uint8_t out[64];
    for (ULONG code : {veldra::kIoctlDiskIsWritable, veldra::kIoctlDiskCheckVerify, veldra::kIoctlStorageCheckVerify2,
                       veldra::kIoctlStorageCheckVerify}) {
        SCOPED_TRACE(code);
        r = DiskControl(d, code, out, 0, sizeof out);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.returned, 0u);
    }
}

TEST_P(DiskControlTest, PartitionTypeRoundTripThroughTheHeader)
{
    const Method m = GetParam();
    TestDisk d = MakeDisk(m, m == Method::ByHandle ? u'E' : u'F', kImageBytes, kSize);
    Bytes image = ReadHostFile(d.image);
    // A header field the driver did not write: by handle it is read afresh each time; the
    // direct method reports its own record, 0 until something sets it.
    image[492] = 0x0B;
    WriteHostFile(d.image, image);
    veldra::PartitionInformation p = PartitionInfo(d);
    EXPECT_EQ(p.PartitionType, m == Method::ByHandle ? 0x0B : 0);

    Reply r = SetType(d, 7);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 0u);
    Bytes after = ReadHostFile(d.image);
    ASSERT_EQ(after.size(), image.size());
    EXPECT_EQ(Slice(after, 492, 4), (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(Slice(after, 0, 492), Slice(image, 0, 492)) << "the rest of the header is unchanged";
    EXPECT_EQ(Slice(after, 496, 16), Slice(image, 496, 16));
    EXPECT_TRUE(Slice(after, 512, after.size() - 512) == Slice(image, 512, image.size() - 512));

    p = PartitionInfo(d);
    EXPECT_EQ(p.PartitionType, 7);
    EXPECT_EQ(p.RecognizedPartition, m == Method::ByHandle ? 1 : 0);
    EXPECT_EQ(PartitionInfoExType(d), m == Method::ByHandle ? 0 : 7);

    // Header bytes 493 to 495 go to 0 as well; the direct method keeps what it set.
    after[493] = 0x55;
    after[495] = 0x66;
    WriteHostFile(d.image, after);
    ASSERT_EQ(SetType(d, 0x83).status, STATUS_SUCCESS);
    EXPECT_EQ(Slice(ReadHostFile(d.image), 492, 4), (Bytes{0x83, 0, 0, 0}));
    EXPECT_EQ(PartitionInfo(d).PartitionType, 0x83);
    after = ReadHostFile(d.image);
    after[492] = 0x0C;
    WriteHostFile(d.image, after);
    EXPECT_EQ(PartitionInfo(d).PartitionType, m == Method::ByHandle ? 0x0C : 0x83);
}

TEST_P(DiskControlTest, HeaderSectorFailures)
{
    const Method m = GetParam();
    char16_t letter = m == Method::ByHandle ? u'E' : u'F';
    TestDisk d = MakeDisk(m, letter, kImageBytes, kSize);
    Bytes image = ReadHostFile(d.image);
    veldra::PartitionInformation p{};
    PoolSnapshot before = PoolSnapshot::Take();

    // A failing read or write of the header ends the request with its status; a type is
    // not written back over a header that was not read.
    KsInjectFault(KsFaultFileRead, 1, 0, STATUS_IO_DEVICE_ERROR, false);
    EXPECT_EQ(SetType(d, 7).status, STATUS_IO_DEVICE_ERROR);
    KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_DISK_FULL, false);
    EXPECT_EQ(SetType(d, 7).status, STATUS_DISK_FULL);
    KsInjectFault(KsFaultFileRead, 1, 0, STATUS_IO_DEVICE_ERROR, false);
    Reply r = DiskControl(d, veldra::kIoctlDiskGetPartitionInfo, &p, 0, sizeof p);
    EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(ReadHostFile(d.image), image);
    if (m == Method::Direct) {
        // No packet for the header: the application's own request takes the first.
        KsInjectFault(KsFaultIrp, 2, 0, STATUS_SUCCESS, false);
        EXPECT_EQ(DiskControl(d, veldra::kIoctlDiskGetPartitionInfo, &p, 0, sizeof p).status,
                  STATUS_INSUFFICIENT_RESOURCES);
        // Completed later from the file system's thread, with an MDL of its own.
        KsSetHostFsBehaviour(true, true);
        EXPECT_EQ(SetType(d, 9).status, STATUS_SUCCESS);
        EXPECT_EQ(PartitionInfo(d).PartitionType, 9);
        KsSetHostFsBehaviour(false, false);
        EXPECT_EQ(ReadHostFile(d.image)[492], 9);
        WriteHostFile(d.image, image);
    }
    KsClearFaults();
    EXPECT_EQ(PoolSnapshot::Take(), before);
    EXPECT_FALSE(DiskOf(d.device)->ImageLost);
    EXPECT_FALSE(d.device->Flags & DO_VERIFY_VOLUME);

    // A network-loss status on the header marks the image lost.
    KsInjectFault(KsFaultFileRead, 1, 0, STATUS_UNEXPECTED_NETWORK_ERROR, false);
    uint8_t layout[64];
    r = DiskControl(d, veldra::kIoctlDiskGetDriveLayout, layout, 0, sizeof layout);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_TRUE(DiskOf(d.device)->ImageLost);
    EXPECT_TRUE(d.device->Flags & DO_VERIFY_VOLUME);
    d.device->Flags &= ~DO_VERIFY_VOLUME;
    Bytes sector(512);
    EXPECT_EQ(ReadDisk(d.handle, &sector, 0).status, STATUS_VERIFY_REQUIRED);
    // Other device-control requests are still served.
    veldra::DiskGeometry g{};
    EXPECT_EQ(DiskControl(d, veldra::kIoctlDiskGetDriveGeometry, &g, 0, sizeof g).status, STATUS_SUCCESS);
    EXPECT_EQ(g.Cylinders, 160);
    // Check-verify on the lost image: answered at the intake.
    ULONG returned = 1;
    EXPECT_EQ(UcDeviceIoControl(app_, d.handle, veldra::kIoctlDiskCheckVerify, nullptr, 0, nullptr, 0, &returned),
              STATUS_IO_DEVICE_ERROR)
        << "no file system is mounted";
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(d.device->Flags & DO_VERIFY_VOLUME);
    d.device->Vpb->Flags |= VPB_MOUNTED;
    EXPECT_EQ(UcDeviceIoControl(app_, d.handle, veldra::kIoctlDiskCheckVerify, nullptr, 0, nullptr, 0, &returned),
              STATUS_VERIFY_REQUIRED);
    EXPECT_TRUE(d.device->Flags & DO_VERIFY_VOLUME);
    d.device->Vpb->Flags &= ~VPB_MOUNTED;
    d.device->Flags &= ~DO_VERIFY_VOLUME;
    EXPECT_EQ(UcDeviceIoControl(app_, d.handle, veldra::kIoctlStorageCheckVerify, nullptr, 0, nullptr, 0, &returned),
              STATUS_SUCCESS)
        << "only the disk's own check-verify is answered at the intake";
    ASSERT_EQ(UcClose(app_, d.handle), STATUS_SUCCESS);
    ASSERT_EQ(Remove(letter), STATUS_SUCCESS);
    ASSERT_EQ(Delete(letter), STATUS_SUCCESS);
}

TEST_P(DiskControlTest, HeaderWriteLostAndHeaderReadShort)
{
    const Method m = GetParam();
    // An image file shorter than its header: the header is never read whole.
    TestDisk shortImage = MakeDisk(m, u'G', 300, 4096);
    Bytes image = ReadHostFile(shortImage.image);
    EXPECT_EQ(SetType(shortImage, 7).status, STATUS_INSUFFICIENT_RESOURCES);
    veldra::PartitionInformation p{};
    EXPECT_EQ(DiskControl(shortImage, veldra::kIoctlDiskGetPartitionInfo, &p, 0, sizeof p).status,
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ReadHostFile(shortImage.image), image) << "nothing is written back";
    EXPECT_FALSE(DiskOf(shortImage.device)->ImageLost);

    // A network loss while the header is written back.
    TestDisk d = MakeDisk(m, u'H', kImageBytes, kSize);
    KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_VIRTUAL_CIRCUIT_CLOSED, false);
    Reply r = SetType(d, 7);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_TRUE(DiskOf(d.device)->ImageLost);
    EXPECT_TRUE(d.device->Flags & DO_VERIFY_VOLUME);

    ASSERT_EQ(UcClose(app_, shortImage.handle), STATUS_SUCCESS);
    ASSERT_EQ(UcClose(app_, d.handle), STATUS_SUCCESS);
    for (char16_t letter : {u'G', u'H'}) {
        ASSERT_EQ(Remove(letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(letter), STATUS_SUCCESS);
    }
}

std::string MethodCaseName(const ::testing::TestParamInfo<Method>& info)
{
    return info.param == Method::ByHandle ? "ByHandle" : "Direct";
}

INSTANTIATE_TEST_SUITE_P(Methods, DiskControlTest, ::testing::Values(Method::ByHandle, Method::Direct), MethodCaseName);

// One length check of a query: the smallest record a code needs, and what a shorter buffer gets.
struct LengthCheck {
    const char* name;
    ULONG code;
    ULONG need;
    bool input;
    NTSTATUS refused;
};

void PrintTo(const LengthCheck& c, std::ostream* out) { *out << c.name; }

class DiskLengthCheckTest : public MethodTest, public ::testing::WithParamInterface<std::tuple<Method, LengthCheck>> {};

// Each length check is made before anything is read: with every image read failing, a short
// buffer still gets its own status, and a long enough one the read's failure when the code
// reads the header.
TEST_P(DiskLengthCheckTest, ShortBuffersAreRefusedBeforeTheHeaderIsRead)
{
    const auto& [m, c] = GetParam();
    TestDisk d = MakeDisk(m, m == Method::ByHandle ? u'E' : u'F', kImageBytes, kSize);
    alignas(8) uint8_t out[256];
    Bytes image = ReadHostFile(d.image);
    KsInjectFault(KsFaultFileRead, 1, 0, STATUS_IO_DEVICE_ERROR, true);
    KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_IO_DEVICE_ERROR, true);
    std::memset(out, 0xCC, sizeof out);
    Reply r = c.input ? DiskControl(d, c.code, out, c.need - 1, 0) : DiskControl(d, c.code, out, 0, c.need - 1);
    EXPECT_EQ(r.status, c.refused);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(out[0], 0xCC);
    r = c.input ? DiskControl(d, c.code, out, c.need, 0) : DiskControl(d, c.code, out, 0, c.need);
    EXPECT_EQ(r.status, ReadsHeader(c.code, m) ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS);
    KsClearFaults();
    EXPECT_EQ(ReadHostFile(d.image), image);
    EXPECT_FALSE(DiskOf(d.device)->ImageLost);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DiskLengthCheckTest,
    ::testing::Combine(
        ::testing::Values(Method::ByHandle, Method::Direct),
        ::testing::Values(
            LengthCheck{"DriveGeometry", veldra::kIoctlDiskGetDriveGeometry, 24, false, STATUS_INVALID_PARAMETER},
            LengthCheck{"PartitionInfoEx", veldra::kIoctlDiskGetPartitionInfoEx, 144, false, STATUS_BUFFER_TOO_SMALL},
            LengthCheck{"PartitionInfo", veldra::kIoctlDiskGetPartitionInfo, 32, false, STATUS_INVALID_PARAMETER},
            LengthCheck{"DriveLayout", veldra::kIoctlDiskGetDriveLayout, 40, false, STATUS_BUFFER_TOO_SMALL},
            LengthCheck{"LengthInfo", veldra::kIoctlDiskGetLengthInfo, 8, false, STATUS_BUFFER_TOO_SMALL},
            LengthCheck{"SetPartitionInfo", veldra::kIoctlDiskSetPartitionInfo, 1, true, STATUS_INVALID_PARAMETER})),
    [](const ::testing::TestParamInfo<std::tuple<Method, LengthCheck>>& info) {
        return std::string(std::get<0>(info.param) == Method::ByHandle ? "ByHandle_" : "Direct_") +
               std::get<1>(info.param).name;
    });

// A code the disk does not serve: refused by the worker after the intake queued it, or at once.
struct RefusedCode {
    const char* name;
    ULONG code;
    bool queued;
};

void PrintTo(const RefusedCode& c, std::ostream* out) { *out << c.name; }

class DiskRefusedCodeTest : public MethodTest, public ::testing::WithParamInterface<std::tuple<Method, RefusedCode>> {
protected:
    // Sent from kernel mode so that the intake's answer can be told from the worker's: returns
    // what IofCallDriver returned and puts the final status in *final.
    NTSTATUS SendFromKernel(const TestDisk& d, ULONG code, NTSTATUS* final)
    {
        // The event and the status block live on this stack frame and are filled in when the
        // packet completes, so the function must not return while the request is pending.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, d.device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        EXPECT_NE(irp, nullptr);
        // EXPECT_NE records the failure but goes on, so this return keeps a null packet from being
        // sent. *final is then left as the caller set it.
        if (!irp)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The value returned here is the intake's own answer: STATUS_PENDING when the request was
        // queued, otherwise the status it was completed with on the spot.
        NTSTATUS returned = IofCallDriver(d.device, irp);
        if (returned == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        *final = iosb.Status;
        return returned;
    }
};

TEST_P(DiskRefusedCodeTest, IsRefusedWhereItIsKnown)
{
    const auto& [m, c] = GetParam();
    TestDisk d = MakeDisk(m, m == Method::ByHandle ? u'E' : u'F', kImageBytes, kSize);
    NTSTATUS final = 0;
    NTSTATUS returned = SendFromKernel(d, c.code, &final);
    EXPECT_EQ(returned, c.queued ? STATUS_PENDING : STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(final, STATUS_INVALID_DEVICE_REQUEST);
    uint8_t out[64];
    Reply r = DiskControl(d, c.code, out, 0, sizeof out);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(r.returned, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DiskRefusedCodeTest,
    ::testing::Combine(::testing::Values(Method::ByHandle, Method::Direct),
                       ::testing::Values(RefusedCode{"DiskMediaRemoval", veldra::kIoctlDiskMediaRemoval, true},
                                         RefusedCode{"DiskEjectMedia", veldra::kIoctlDiskEjectMedia, true},
                                         RefusedCode{"StorageMediaRemoval", veldra::kIoctlStorageMediaRemoval, true},
                                         RefusedCode{"Unknown70004", 0x70004, false},
                                         RefusedCode{"Unknown2D1400", 0x2D1400, false},
                                         RefusedCode{"Unknown7C000", 0x7C000, false})),
    [](const ::testing::TestParamInfo<std::tuple<Method, RefusedCode>>& info) {
        return std::string(std::get<0>(info.param) == Method::ByHandle ? "ByHandle_" : "Direct_") +
               std::get<1>(info.param).name;
    });

}  // namespace
