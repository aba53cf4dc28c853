// The data path through both methods and both cache modes: every cipher stores a transfer as
// one crypto-service request per sector would, a flush reaches the image's file system and its
// failures come back to the caller, and the cache mode decides whether the host's page cache
// holds the image's data.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <tuple>

#include "method_fixture.h"

using ::testing::Contains;

namespace {

// Large enough for a transfer that the driver cuts into two crypto-service requests.
constexpr int64_t kSize = (3 << 20) + 512;

using Case = std::tuple<Method, CacheMode>;

class DataPathTest : public MethodTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        cacheMode_ = std::get<1>(GetParam());
        MethodTest::SetUp();
    }

    Method method() const { return std::get<0>(GetParam()); }

    // A disk at E over a fresh image with its own key of the algorithm.
    TestDisk MakeCipherDisk(const KeyMaterial& material, uint32_t* keyHandle)
    {
        *keyHandle = CreateKey(material);
        TestDisk d;
        d.letter = u'E';
        d.image = MakeImage(kSize, "cipher.img");
        EXPECT_EQ(chmod(d.image.c_str(), method() == Method::ByHandle ? 0666 : 0600), 0);
        EXPECT_EQ(CreateDisk(d.letter, d.image, kSize, *keyHandle), STATUS_SUCCESS);
        d.handle = OpenDisk(d.letter);
        d.device = DiskDevice(d.letter);
        EXPECT_EQ(DiskControl(d, veldra::kIoctlDiskIsWritable, nullptr, 0, 0).status, STATUS_SUCCESS);
        Traces();
        return d;
    }

    void DropDisk(const TestDisk& d)
    {
        ASSERT_EQ(UcClose(app_, d.handle), STATUS_SUCCESS);
        ASSERT_EQ(Remove(d.letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(d.letter), STATUS_SUCCESS);
    }

    // What the crypto service makes of the volume's sectors when each is sent by itself with
    // its own start value: the stored form as one request per sector gives it.
    Bytes SectorBySector(uint32_t keyHandle, const Bytes& plain, int64_t volumeOffset)
    {
        Bytes out = plain;
        for (size_t at = 0; at < out.size(); at += 512) {
            korrin::TransformRequest request{};
            std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
            request.KeyHandle = keyHandle;
            request.StartValue[0] = static_cast<uint8_t>((volumeOffset + static_cast<int64_t>(at)) / 512);
            request.Length = 512;
            ULONG returned = 0;
            EXPECT_EQ(UcDeviceIoControl(app_, korrin_, korrin::kIoctlEncrypt, &request, sizeof request, out.data() + at,
                                        512, &returned),
                      STATUS_SUCCESS);
        }
        return out;
    }

    NTSTATUS Flush(UcHandle h) { return UcFlush(app_, h); }
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return std::string(std::get<0>(info.param) == Method::ByHandle ? "ByHandle" : "Direct") + "_" +
           CacheModeName(std::get<1>(info.param));
}

TEST_P(DataPathTest, EveryCipherStoresATransferAsOneRequestPerSectorWould)
{
    // One sector where the start value wraps, a run across that wrap, and a transfer longer
    // than one crypto-service request.
    struct Piece {
        int64_t offset;
        size_t length;
    } pieces[] = {{255 * 512, 512}, {250 * 512, 20 * 512}, {1 << 20, (1 << 20) + 8192}};
    const int32_t algorithms[] = {korrin::kPassThrough, korrin::kRc4,       korrin::kAes, korrin::kTwofish,
                                  korrin::kBlowfish,    korrin::kTripleDes, korrin::kXor};
    for (int32_t algorithm : algorithms) {
        SCOPED_TRACE(algorithm);
        KeyMaterial material = Material(algorithm, 40 + static_cast<uint32_t>(algorithm));
        uint32_t kh = 0;
        TestDisk d = MakeCipherDisk(material, &kh);
        for (const Piece& p : pieces) {
            Bytes plain = RandomBytes(p.length, static_cast<uint32_t>(p.offset) + static_cast<uint32_t>(algorithm));
            Reply w = WriteDisk(d.handle, plain, p.offset);
            ASSERT_EQ(w.status, STATUS_SUCCESS);
            EXPECT_EQ(w.returned, p.length);
            Bytes image = ReadHostFile(d.image);
            EXPECT_TRUE(Slice(image, 512 + static_cast<size_t>(p.offset), p.length) ==
                        SectorBySector(kh, plain, p.offset))
                << "a write of " << p.length << " at " << p.offset;
            Bytes back(p.length);
            Reply r = ReadDisk(d.handle, &back, p.offset);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.returned, p.length);
            EXPECT_TRUE(back == plain);
        }
        DropDisk(d);
    }
}

TEST_P(DataPathTest, FlushReachesTheImageAndItsFailuresReachTheCaller)
{
    TestDisk d = MakeDisk(method(), u'E', kSize, kSize);
    Bytes plain = RandomBytes(64 * 1024, 5);
    ASSERT_EQ(WriteDisk(d.handle, plain, 4096).status, STATUS_SUCCESS);
    PoolSnapshot before = PoolSnapshot::Take();
    EXPECT_EQ(Flush(d.handle), STATUS_SUCCESS);
    EXPECT_TRUE(Slice(ReadHostFile(d.image), 512 + 4096, plain.size()) == StoredForm(material_, plain));

    // The image's file system fails the flush: the caller hears it, and the disk stays usable.
    struct Failure {
        const char* what;
        NTSTATUS injected;
        NTSTATUS expected;
    } failures[] = {
        {"device error", STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR},
        {"disk full at writeback", STATUS_DISK_FULL, STATUS_DISK_FULL},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        for (bool fromThread : {false, true}) {
            KsSetHostFsBehaviour(fromThread, false);
            KsInjectFault(KsFaultFileFlush, 1, 0, f.injected, false);
            EXPECT_EQ(Flush(d.handle), f.expected);
            Bytes more = RandomBytes(8192, 6 + fromThread);
            ASSERT_EQ(WriteDisk(d.handle, more, 0).status, STATUS_SUCCESS) << "the disk is not lost";
            EXPECT_EQ(Flush(d.handle), STATUS_SUCCESS);
            Bytes back(8192);
            ASSERT_EQ(ReadDisk(d.handle, &back, 0).status, STATUS_SUCCESS);
            EXPECT_EQ(back, more);
        }
        KsSetHostFsBehaviour(false, false);
    }
    EXPECT_EQ(PoolSnapshot::Take(), before) << "every flush packet is released";

    // Only a handle that may write may flush; the control device holds nothing to flush.
    UcHandle reader = 0;
    ASSERT_EQ(UcOpen(app_, u"\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &reader), STATUS_SUCCESS);
    EXPECT_EQ(Flush(reader), STATUS_ACCESS_DENIED);
    EXPECT_EQ(UcClose(app_, reader), STATUS_SUCCESS);
    EXPECT_EQ(Flush(control_), STATUS_INVALID_DEVICE_REQUEST);

    // A flush that finds the image's network gone loses the disk, as a failed write does.
    KsInjectFault(KsFaultFileFlush, 1, 0, STATUS_UNEXPECTED_NETWORK_ERROR, false);
    EXPECT_EQ(Flush(d.handle), STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(DiskOf(d.device)->ImageLost);
    Bytes back(512);
    EXPECT_EQ(ReadDisk(d.handle, &back, 0).status, STATUS_VERIFY_REQUIRED);
    EXPECT_EQ(Flush(d.handle), STATUS_VERIFY_REQUIRED);
    KsClearFaults();
}

// Whether each page of the host file's range is in the page cache.
std::vector<bool> ResidentPages(const std::string& path, size_t offset, size_t length)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    void* map = ::mmap(nullptr, offset + length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> bits((offset + length + page - 1) / page);
    EXPECT_EQ(::mincore(map, offset + length, bits.data()), 0);
    ::munmap(map, offset + length);
    std::vector<bool> resident;
    for (size_t p = offset / page; p < bits.size(); ++p)
        resident.push_back(bits[p] & 1);
    return resident;
}

TEST_P(DataPathTest, CacheModeDecidesWhetherTheHostCachesTheImage)
{
    TestDisk d = MakeDisk(method(), u'E', kSize, kSize);
    struct statfs fs;
    ASSERT_EQ(::statfs(d.image.c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "the images are on tmpfs, which caches everything";
    // Out of the page cache first: written out, then dropped.
    int fd = ::open(d.image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);

    // 1 MiB at volume offset 4096 - 512, so image bytes 4096 on, page-aligned in the file.
    Bytes data = RandomBytes(1 << 20, 9);
    ASSERT_EQ(WriteDisk(d.handle, data, 4096 - 512).status, STATUS_SUCCESS);
    std::vector<bool> resident = ResidentPages(d.image, 4096, data.size());
    size_t cached = static_cast<size_t>(std::count(resident.begin(), resident.end(), true));
    if (cacheMode_ == CacheMode::Writeback)
        EXPECT_EQ(cached, resident.size()) << "a cached image keeps what was written in the page cache";
    else
        EXPECT_EQ(cached, 0u) << "an image without intermediate buffering is written past the page cache";
    Bytes back(data.size());
    ASSERT_EQ(ReadDisk(d.handle, &back, 4096 - 512).status, STATUS_SUCCESS);
    EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(MethodsAndCacheModes, DataPathTest,
                         ::testing::Combine(::testing::Values(Method::ByHandle, Method::Direct),
                                            ::testing::Values(CacheMode::None, CacheMode::Writeback)),
                         CaseName);

TEST_F(MethodTest, CreateWithAnUnknownOptionIsRefused)
{
    material_ = Material(korrin::kAes, 3);
    kh_ = CreateKey(material_);
    std::string image = MakeImage(kSize, "options.img");
    auto r = Request(u'E', DosPath(image), kSize, kh_);
    uint8_t record[veldra::kCreateRequestWithOptionsBytes];
    // A known option beside the lowest bit no option has.
    uint32_t unknown = (veldra::kKnownCreateOptions + 1) & ~veldra::kKnownCreateOptions;
    uint32_t options = veldra::kCreateOptionCachedImage | unknown;
    std::memcpy(record, &r, sizeof r);
    std::memcpy(record + sizeof r, &options, sizeof options);
    EXPECT_EQ(Control(veldra::kIoctlCreate, record, sizeof record, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Mask(), 0u) << "no disk was made";
}

}  // namespace
