// Disks made with the longer create request: the volume at the image offset the request gives,
// the full 64-bit sector number carried to the crypto service for a tweaked key, and geometry,
// length and partition answers that agree with the offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "method_fixture.h"
#include "xts_reference.h"

namespace {

// 2^32 sectors and a little more: the volume reaches past a 32-bit sector number.
constexpr int64_t kVolumeBytes = (int64_t{1} << 41) + 64 * 1024;
constexpr uint32_t kOffset = veldra::kAlignedDataOffset;

class LayoutTest : public MethodTest, public ::testing::WithParamInterface<Method> {
protected:
    // A sparse image: a random header sector, then zeros.
    std::string SparseImage(int64_t bytes, const char* name)
    {
        std::string path = TempDir() + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // The executive's own identity opens what everyone may; only the creator opens the rest.
        EXPECT_EQ(fchmod(fd, GetParam() == Method::ByHandle ? 0666 : 0600), 0);
        Bytes header = RandomBytes(512, 5);
        EXPECT_EQ(pwrite(fd, header.data(), header.size(), 0), 512);
        EXPECT_EQ(ftruncate(fd, bytes), 0);
        close(fd);
        return path;
    }

    NTSTATUS CreateWithLayout(char16_t letter, const std::string& image, int64_t size, uint32_t kh, uint32_t options,
                              uint32_t dataOffset)
    {
        auto r = Request(letter, DosPath(image), size, kh);
        uint8_t record[veldra::kCreateRequestWithLayoutBytes];
        std::memcpy(record, &r, sizeof r);
        std::memcpy(record + sizeof r, &options, sizeof options);
        std::memcpy(record + veldra::kCreateRequestWithOptionsBytes, &dataOffset, sizeof dataOffset);
        return Control(veldra::kIoctlCreate, record, sizeof record, 0).status;
    }

    TestDisk XtsDisk(KeyMaterial* material)
    {
        *material = Material(korrin::kAesXts, 31);
        material->keyLength = korrin::kTweakedKeyLength;
        TestDisk d;
        d.letter = u'X';
        d.image = SparseImage(kOffset + kVolumeBytes, "xts.img");
        EXPECT_EQ(CreateWithLayout(d.letter, d.image, kOffset + kVolumeBytes, CreateKey(*material),
                                   veldra::kCreateOptionFullSectorNumbers, kOffset),
                  STATUS_SUCCESS);
        OpenAndExpectMethod(GetParam(), &d);
        return d;
    }
};

TEST_P(LayoutTest, XtsSectorsAreStoredAfterTheHeaderAreaUnderTheirFullNumbers)
{
    KeyMaterial material;
    TestDisk d = XtsDisk(&material);
    const uint64_t sectors[] = {0, 1, 255, 256, uint64_t{1} << 23, (uint64_t{1} << 32) - 1, uint64_t{1} << 32};
    int fd = open(d.image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t seed = 0;
    for (uint64_t sector : sectors) {
        SCOPED_TRACE(sector);
        const Bytes plain = RandomBytes(1024, ++seed);
        const auto offset = static_cast<int64_t>(sector * 512);
        ASSERT_EQ(WriteDisk(d.handle, plain, offset).status, STATUS_SUCCESS);
        Bytes stored(1024);
        ASSERT_EQ(pread(fd, stored.data(), stored.size(), kOffset + offset), 1024);
        EXPECT_EQ(Hex(stored), Hex(OpenSslXtsSectors(material.key.data(), sector, plain, true)));
        Bytes back(1024);
        ASSERT_EQ(ReadDisk(d.handle, &back, offset).status, STATUS_SUCCESS);
        EXPECT_EQ(back, plain);
    }
    // The header area before the volume is left as it was.
    Bytes header(kOffset);
    ASSERT_EQ(pread(fd, header.data(), header.size(), 0), static_cast<ssize_t>(kOffset));
    EXPECT_EQ(Slice(header, 0, 512), RandomBytes(512, 5));
    EXPECT_EQ(Slice(header, 512, kOffset - 512), Bytes(kOffset - 512, 0));
    close(fd);
}

TEST_P(LayoutTest, GeometryLengthAndPartitionAgreeWithTheOffset)
{
    KeyMaterial material;
    TestDisk d = XtsDisk(&material);
    veldra::GetLengthInformation length{};
    ASSERT_EQ(DiskControl(d, veldra::kIoctlDiskGetLengthInfo, &length, 0, sizeof length).status, STATUS_SUCCESS);
    EXPECT_EQ(length.Length, kVolumeBytes);
    veldra::DiskGeometry g{};
    ASSERT_EQ(DiskControl(d, veldra::kIoctlDiskGetDriveGeometry, &g, 0, sizeof g).status, STATUS_SUCCESS);
    EXPECT_EQ(g.Cylinders, kVolumeBytes / veldra::kBytesPerCylinder);
    veldra::PartitionInformation p{};
    ASSERT_EQ(DiskControl(d, veldra::kIoctlDiskGetPartitionInfo, &p, 0, sizeof p).status, STATUS_SUCCESS);
    EXPECT_EQ(p.StartingOffset, kOffset);
    EXPECT_EQ(p.PartitionLength, kVolumeBytes);
    EXPECT_EQ(p.HiddenSectors, kOffset / 512);
    veldra::PartitionInformationEx x{};
    ASSERT_EQ(DiskControl(d, veldra::kIoctlDiskGetPartitionInfoEx, &x, 0, sizeof x).status, STATUS_SUCCESS);
    EXPECT_EQ(x.StartingOffset, kOffset);
    EXPECT_EQ(x.PartitionLength, kVolumeBytes);
    EXPECT_EQ(x.Mbr.HiddenSectors, kOffset / 512);
    // The intake takes the volume's last sector and nothing beyond it.
    Bytes sector(512);
    EXPECT_EQ(ReadDisk(d.handle, &sector, kVolumeBytes - 512).status, STATUS_SUCCESS);
    EXPECT_EQ(ReadDisk(d.handle, &sector, kVolumeBytes).status, STATUS_INVALID_PARAMETER);
}

TEST_P(LayoutTest, OffsetsThatDoNotFitAreRefused)
{
    const uint32_t kh = CreateKey(Material(korrin::kAes, 3));
    const std::string image = SparseImage(64 * 1024, "small.img");
    struct Case {
        uint32_t offset;
        int64_t size;
    };
    for (Case c : {Case{0, 65536}, Case{100, 65536}, Case{4097, 65536}, Case{veldra::kMaxDataOffset + 512, 1 << 22},
                   Case{4096, 4096}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(CreateWithLayout(u'Q', image, c.size, kh, 0, c.offset), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(Mask(), 0u);
    // The smallest that fits: the header area and one sector.
    EXPECT_EQ(CreateWithLayout(u'Q', image, 4096 + 512, kh, 0, 4096), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Methods, LayoutTest, ::testing::Values(Method::ByHandle, Method::Direct),
                         [](const auto& info) { return info.param == Method::ByHandle ? "ByHandle" : "Direct"; });

}  // namespace
