// Transfers of an image opened in the creator's process, by packets sent straight to the file
// system: the same image bytes as through the handle, file systems that complete at once or
// later from their own thread (with or without an MDL of their own), the partition type taken
// from the volume's first sector, and the failures of the packets.
#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdlib>

#include "method_fixture.h"

using ::testing::Contains;

namespace {

constexpr int64_t kSize = 64 * 1024 + 512;

// The host file system's ways of answering a packet.
struct Behaviour {
    const char* what;
    bool fromThread;
    bool attachMdl;
};
constexpr Behaviour kBehaviours[] = {
    {"completed at once", false, false},
    {"pending, completed from the file system's thread", true, false},
    {"pending, with an MDL attached by the file system", true, true},
};

class DirectTest : public MethodTest {
protected:
    // The type that the direct method reports, from the partition information.
    int ReportedType(const TestDisk& d)
    {
        veldra::PartitionInformation p{};
        Reply r = DiskControl(d, veldra::kIoctlDiskGetPartitionInfo, &p, 0, sizeof p);
        if (r.status != STATUS_SUCCESS)
            return -1;
        EXPECT_EQ(p.RecognizedPartition, 0) << "direct answers are not recognized";
        veldra::PartitionInformationEx x{};
        EXPECT_EQ(DiskControl(d, veldra::kIoctlDiskGetPartitionInfoEx, &x, 0, sizeof x).status, STATUS_SUCCESS);
        EXPECT_EQ(x.Mbr.PartitionType, p.PartitionType);
        return p.PartitionType;
    }
};

// Both methods give the same image bytes whichever way the host caches the image.
class DirectCacheTest : public DirectTest, public ::testing::WithParamInterface<CacheMode> {
protected:
    void SetUp() override
    {
        cacheMode_ = GetParam();
        DirectTest::SetUp();
    }
};

TEST_P(DirectCacheTest, BothMethodsWriteTheSameImageAndReadWhatTheOtherWrote)
{
    for (const Behaviour& b : kBehaviours) {
        SCOPED_TRACE(b.what);
        TestDisk handle = MakeDisk(Method::ByHandle, u'E', kSize, kSize);
        TestDisk direct = MakeDisk(Method::Direct, u'F', kSize, kSize);
        Bytes header = Slice(ReadHostFile(direct.image), 0, 512);
        ASSERT_EQ(Slice(ReadHostFile(handle.image), 0, 512), header) << "both images start alike";
        KsSetHostFsBehaviour(b.fromThread, b.attachMdl);
        PoolSnapshot before = PoolSnapshot::Take();

        // The same writes through both: the same image bytes, in the stored form.
        Bytes plain = RandomBytes(kSize - 512, 7);
        struct Piece {
            int64_t offset;
            size_t length;
        } pieces[] = {{32768, 32768}, {0, 512}, {512, 4096}, {4608, 28160}};
        for (const Piece& p : pieces)
            for (const TestDisk* d : {&handle, &direct}) {
                Bytes data = Slice(plain, static_cast<size_t>(p.offset), p.length);
                Reply r = WriteDisk(d->handle, data, p.offset);
                ASSERT_EQ(r.status, STATUS_SUCCESS) << MethodName(d == &handle ? Method::ByHandle : Method::Direct);
                EXPECT_EQ(r.returned, p.length);
            }
        Bytes handleImage = ReadHostFile(handle.image);
        Bytes directImage = ReadHostFile(direct.image);
        EXPECT_TRUE(handleImage == directImage);
        EXPECT_EQ(Slice(directImage, 0, 512), header) << "the header is not touched";
        EXPECT_TRUE(Slice(directImage, 512, plain.size()) == StoredForm(material_, plain));

        // Each reads what the other wrote: new data through one method, the image moved under
        // the other disk.
        Bytes viaHandle = RandomBytes(8192, 8);
        Bytes viaDirect = RandomBytes(8192, 9);
        ASSERT_EQ(WriteDisk(handle.handle, viaHandle, 8192).status, STATUS_SUCCESS);
        ASSERT_EQ(WriteDisk(direct.handle, viaDirect, 16384).status, STATUS_SUCCESS);
        handleImage = ReadHostFile(handle.image);
        directImage = ReadHostFile(direct.image);
        WriteHostFile(handle.image, directImage);
        WriteHostFile(direct.image, handleImage);
        Bytes back(8192);
        ASSERT_EQ(ReadDisk(direct.handle, &back, 8192).status, STATUS_SUCCESS);
        EXPECT_EQ(back, viaHandle) << "direct reads what the handle wrote";
        ASSERT_EQ(ReadDisk(handle.handle, &back, 16384).status, STATUS_SUCCESS);
        EXPECT_EQ(back, viaDirect) << "the handle reads what direct wrote";
        Bytes whole(plain.size());
        Reply r = ReadDisk(direct.handle, &whole, 0);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.returned, whole.size());
        EXPECT_TRUE(Slice(whole, 0, 8192) == Slice(plain, 0, 8192));
        EXPECT_EQ(Slice(whole, 8192, 8192), viaHandle);

        EXPECT_EQ(PoolSnapshot::Take(), before) << "every packet and MDL is released";
        KsSetHostFsBehaviour(false, false);
        ASSERT_EQ(UcClose(app_, handle.handle), STATUS_SUCCESS);
        ASSERT_EQ(UcClose(app_, direct.handle), STATUS_SUCCESS);
        for (char16_t letter : {u'E', u'F'}) {
            ASSERT_EQ(Remove(letter), STATUS_SUCCESS);
            ASSERT_EQ(Delete(letter), STATUS_SUCCESS);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CacheModes, DirectCacheTest, ::testing::Values(CacheMode::None, CacheMode::Writeback),
                         [](const ::testing::TestParamInfo<CacheMode>& info) { return CacheModeName(info.param); });

// Formats a fresh file with the command and returns its first sector; empty when that fails.
Bytes BootSector(const std::string& command, size_t megabytes)
{
    char path[] = "/tmp/veldra-boot-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    std::string make =
        "truncate -s " + std::to_string(megabytes) + "M " + path + " && " + command + " " + path + " >/dev/null 2>&1";
    Bytes sector;
    if (std::system(make.c_str()) == 0)
        sector = Slice(ReadHostFile(path), 0, 512);
    std::remove(path);
    return sector;
}

TEST_F(DirectTest, FirstSectorGivesThePartitionTypeAndReachesTheCallerAsStored)
{
    TestDisk handle = MakeDisk(Method::ByHandle, u'E', kSize, kSize);
    TestDisk direct = MakeDisk(Method::Direct, u'F', kSize, kSize);
    EXPECT_EQ(ReportedType(direct), 0) << "before any read of the first sector";

    Bytes fat12 = BootSector("mkfs.fat -F 12", 2);
    Bytes fat16 = BootSector("mkfs.fat -F 16", 32);
    Bytes ntfs = BootSector("mkntfs -F -Q -q", 8);
    ASSERT_EQ(fat12.size(), 512u);
    ASSERT_EQ(fat16.size(), 512u);
    ASSERT_EQ(ntfs.size(), 512u);
    ASSERT_EQ(fat16[0], 0xEB) << "the tools write the jump themselves";
    Bytes fat12Unjumped = fat12;
    Bytes fat16Unjumped = fat16;
    fat12Unjumped[0] = 0;
    fat16Unjumped[0] = 0;

    struct Case {
        const char* what;
        const Bytes* sector;
        int type;
    } cases[] = {
        {"NTFS", &ntfs, 7},
        {"FAT16 with byte 0 cleared", &fat16Unjumped, 4},
        {"FAT12 as mkfs.fat made it", &fat12, 0},
        {"FAT12 with byte 0 cleared", &fat12Unjumped, 1},
        {"FAT16 as mkfs.fat made it", &fat16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rest = RandomBytes(512, 5);
        Bytes volume = *c.sector;
        volume.insert(volume.end(), rest.begin(), rest.end());
        ASSERT_EQ(WriteDisk(direct.handle, volume, 0).status, STATUS_SUCCESS);
        Bytes stored = Slice(ReadHostFile(direct.image), 512, 1024);

        Bytes back(1024);
        Reply r = ReadDisk(direct.handle, &back, 0);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(Slice(back, 0, 512), *c.sector) << "what is read is what was written";
        EXPECT_EQ(Slice(back, 512, 512), rest);
        EXPECT_EQ(ReportedType(direct), c.type);
        EXPECT_EQ(Slice(ReadHostFile(direct.image), 512, 1024), stored) << "the image keeps the stored sector";
        EXPECT_TRUE(stored == StoredForm(material_, volume));

        // Through the handle the sector comes back as it is stored.
        ASSERT_EQ(WriteDisk(handle.handle, volume, 0).status, STATUS_SUCCESS);
        ASSERT_EQ(ReadDisk(handle.handle, &back, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(back, volume);
    }

    // NTFS at the first sector, then a FAT sector without its jump one sector further on: a
    // read that starts at 512 leaves the type and the data as they are.
    ASSERT_EQ(WriteDisk(direct.handle, ntfs, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(WriteDisk(direct.handle, fat16Unjumped, 512).status, STATUS_SUCCESS);
    Bytes sector(512);
    ASSERT_EQ(ReadDisk(direct.handle, &sector, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(ReportedType(direct), 7);
    ASSERT_EQ(ReadDisk(direct.handle, &sector, 512).status, STATUS_SUCCESS);
    EXPECT_EQ(sector, fat16Unjumped);
    EXPECT_EQ(ReportedType(direct), 7);
    // A first sector that was not read whole is not looked at.
    ASSERT_EQ(WriteDisk(direct.handle, fat16Unjumped, 0).status, STATUS_SUCCESS);
    KsInjectFault(KsFaultFileRead, 1, 0, STATUS_IO_DEVICE_ERROR, false);
    EXPECT_EQ(ReadDisk(direct.handle, &sector, 0).status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(ReportedType(direct), 7);
}

TEST_F(DirectTest, FailedPacketsLeaveImageAndCallerAlone)
{
    TestDisk d = MakeDisk(Method::Direct, u'F', kSize, kSize);
    Bytes plain = RandomBytes(4096, 11);
    ASSERT_EQ(WriteDisk(d.handle, plain, 0).status, STATUS_SUCCESS);
    Bytes image = ReadHostFile(d.image);
    PoolSnapshot before = PoolSnapshot::Take();
    Bytes other = RandomBytes(4096, 12);
    Bytes back(4096, 0xAA);

    // No packet: one write of one sector asks for the encrypt request first.
    Bytes one = Slice(other, 0, 512);
    KsInjectFault(KsFaultIrp, 2, 0, STATUS_SUCCESS, false);
    Reply r = WriteDisk(d.handle, one, 0);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 0u);
    KsInjectFault(KsFaultIrp, 1, 0, STATUS_SUCCESS, false);
    EXPECT_EQ(ReadDisk(d.handle, &back, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(back, Bytes(4096, 0xAA));

    // The crypto service's request cannot be built: nothing reaches the image.
    KsInjectFault(KsFaultIrp, 1, 0, STATUS_SUCCESS, false);
    EXPECT_EQ(WriteDisk(d.handle, other, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_THAT(Traces(), Contains("Veldra::Encrypt: IRP fail"));
    // No transfer buffer.
    KsInjectFault(KsFaultPool, 1, PoolTag("Ddk "), STATUS_SUCCESS, false);
    EXPECT_EQ(WriteDisk(d.handle, other, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    KsInjectFault(KsFaultPool, 1, PoolTag("Ddk "), STATUS_SUCCESS, false);
    EXPECT_EQ(ReadDisk(d.handle, &back, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    // The file system refuses for another reason than a lost network, at once and pending.
    for (bool fromThread : {false, true}) {
        SCOPED_TRACE(fromThread);
        KsSetHostFsBehaviour(fromThread, fromThread);
        KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_DISK_FULL, false);
        r = WriteDisk(d.handle, other, 0);
        EXPECT_EQ(r.status, STATUS_DISK_FULL);
        EXPECT_EQ(r.returned, 0u);
        KsInjectFault(KsFaultFileRead, 1, 0, STATUS_IO_DEVICE_ERROR, false);
        EXPECT_EQ(ReadDisk(d.handle, &back, 0).status, STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(back, Bytes(4096, 0xAA));
    }
    KsSetHostFsBehaviour(false, false);
    KsClearFaults();
    EXPECT_EQ(ReadHostFile(d.image), image);
    EXPECT_EQ(PoolSnapshot::Take(), before);
    ASSERT_EQ(ReadDisk(d.handle, &back, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(back, plain) << "the disk is not lost";
}

TEST_F(DirectTest, ReadsThatReachBeyondTheImageFile)
{
    // DiskSize 1536 over an image of exactly that size: the intake's bound is DiskSize.
    TestDisk d = MakeDisk(Method::Direct, u'F', 1536, 1536);
    Bytes buffer(1024, 0xC3);
    Reply r = ReadDisk(d.handle, &buffer, 512);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES) << "a short read";
    EXPECT_EQ(r.returned, 0u);
    buffer.resize(512);
    EXPECT_EQ(ReadDisk(d.handle, &buffer, 1024).status, STATUS_END_OF_FILE) << "a read at the file's end";
    EXPECT_EQ(buffer, Bytes(512, 0xC3));
    Bytes data(1024, 0x3C);
    EXPECT_EQ(WriteDisk(d.handle, data, 0).status, STATUS_SUCCESS);
}

TEST_F(DirectTest, NetworkLossMarksTheDiskLost)
{
    for (bool fromThread : {false, true}) {
        SCOPED_TRACE(fromThread);
        TestDisk d = MakeDisk(Method::Direct, u'F', kSize, kSize);
        KsSetHostFsBehaviour(fromThread, false);
        Bytes data = RandomBytes(2048, 41);
        KsInjectFault(KsFaultFileRead, 1, 0, STATUS_FILE_FORCED_CLOSED, false);
        Reply r = ReadDisk(d.handle, &data, 0);
        EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_TRUE(d.device->Flags & DO_VERIFY_VOLUME);
        EXPECT_TRUE(DiskOf(d.device)->ImageLost);
        EXPECT_EQ(IoGetDeviceToVerify(KeGetCurrentThread()), d.device);
        d.device->Flags &= ~DO_VERIFY_VOLUME;
        EXPECT_EQ(WriteDisk(d.handle, data, 0).status, STATUS_VERIFY_REQUIRED);
        KsSetHostFsBehaviour(false, false);
        ASSERT_EQ(UcClose(app_, d.handle), STATUS_SUCCESS);
        ASSERT_EQ(Remove(u'F'), STATUS_SUCCESS);
        ASSERT_EQ(Delete(u'F'), STATUS_SUCCESS);
    }
}

}  // namespace
