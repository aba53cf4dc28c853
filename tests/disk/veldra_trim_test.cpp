// Trims of a disk made with discards allowed, in both transfer methods: the image's whole 4 KiB
// blocks inside a trimmed range are given back (holes, fewer allocated blocks) while every
// byte outside them stays, header area and header copy included; a trim that is not well
// formed, or sent to a disk that does not take trims, changes nothing; and a trim keeps its
// place among overlapping writes and flushes in the disk's queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "counted_requests.h"
#include "method_fixture.h"
#include "wait_until.h"

namespace {

constexpr int64_t kVolume = 64 * 1024;
// Past the volume: the zero sector and the header copy, as images with a copy end.
constexpr int64_t kTail = 1024;
constexpr int64_t kBlock = veldra::kDiscardBlockBytes;

struct Range {
    int64_t start;
    uint64_t length;
};

// A trim request of the ranges, in the platform's layout.
Bytes TrimRequest(const std::vector<Range>& ranges, uint32_t action = veldra::kDeviceDsmActionTrim)
{
    veldra::DeviceManageDataSetAttributes a{};
    a.Size = sizeof a;
    a.Action = action;
    a.DataSetRangesOffset = 32;
    a.DataSetRangesLength = static_cast<uint32_t>(ranges.size() * sizeof(veldra::DeviceDataSetRange));
    Bytes request(32 + a.DataSetRangesLength, 0);
    std::memcpy(request.data(), &a, sizeof a);
    for (size_t i = 0; i < ranges.size(); ++i) {
        veldra::DeviceDataSetRange r{ranges[i].start, ranges[i].length};
        std::memcpy(request.data() + 32 + i * sizeof r, &r, sizeof r);
    }
    return request;
}

int64_t AllocatedBytes(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<int64_t>(st.st_blocks) * 512;
}

// Whether [from, to) of the file is one hole, as the file system tells.
bool IsHole(const std::string& path, int64_t from, int64_t to)
{
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    off_t data = lseek(fd, from, SEEK_DATA);
    close(fd);
    return data < 0 || data >= to;
}

class TrimTest : public MethodTest, public ::testing::WithParamInterface<Method> {
protected:
    void SetUp() override
    {
        workersPerDisk_ = 4;
        MethodTest::SetUp();
    }

    void TearDown() override
    {
        KsHoldHostFsTransfers(false);
        MethodTest::TearDown();
    }

    // A disk over a fully written image: header area of dataOffset random bytes, the volume,
    // then a random tail standing for the zero sector and the header copy.
    TestDisk TrimDisk(char16_t letter, uint32_t options, uint32_t dataOffset = 512)
    {
        if (!kh_) {
            material_ = Material(korrin::kAes, 91);
            kh_ = CreateKey(material_);
        }
        TestDisk d;
        d.letter = letter;
        std::string name = std::string("trim-") + static_cast<char>(letter) + ".img";
        d.image = MakeImage(dataOffset + kVolume + kTail, name.c_str());
        Bytes whole = RandomBytes(static_cast<size_t>(dataOffset + kVolume + kTail), letter);
        WriteHostFile(d.image, whole);
        EXPECT_EQ(chmod(d.image.c_str(), GetParam() == Method::ByHandle ? 0666 : 0600), 0);
        auto r = Request(letter, DosPath(d.image), dataOffset + kVolume, kh_);
        uint8_t record[veldra::kCreateRequestWithLayoutBytes];
        std::memcpy(record, &r, sizeof r);
        std::memcpy(record + sizeof r, &options, sizeof options);
        std::memcpy(record + veldra::kCreateRequestWithOptionsBytes, &dataOffset, sizeof dataOffset);
        EXPECT_EQ(Control(veldra::kIoctlCreate, record, sizeof record, 0).status, STATUS_SUCCESS);
        if (!(options & veldra::kCreateOptionReadOnly)) {
            OpenAndExpectMethod(GetParam(), &d);
            return d;
        }
        // A read-only disk answers that it is not writable; its length shows the image open.
        d.handle = OpenDisk(letter);
        d.device = DiskDevice(letter);
        veldra::GetLengthInformation length{};
        EXPECT_EQ(DiskControl(d, veldra::kIoctlDiskGetLengthInfo, &length, 0, sizeof length).status, STATUS_SUCCESS);
        return d;
    }

    NTSTATUS Trim(const TestDisk& d, Bytes request, const UserClient* client = nullptr, UcHandle handle = 0)
    {
        ULONG returned = 0;
        return UcDeviceIoControl(client ? *client : app_, handle ? handle : d.handle,
                                 veldra::kIoctlStorageManageDataSetAttributes, request.data(),
                                 static_cast<ULONG>(request.size()), nullptr, 0, &returned);
    }

    // Requests queued for the disk now.
    static size_t Queued(DiskExtension* disk)
    {
        size_t n = 0;
        KIRQL old = KfAcquireSpinLock(&disk->QueueLock);
        for (PLIST_ENTRY e = disk->QueueHead.Flink; e != &disk->QueueHead; e = e->Flink)
            ++n;
        KfReleaseSpinLock(&disk->QueueLock, old);
        return n;
    }
};

struct LayoutCase {
    const char* name;
    uint32_t dataOffset;
    Range trim;  // volume bytes
};

// The image range whose blocks the trim gives back: whole blocks inside both the range and the
// volume, in image offsets.
void BlocksOf(const LayoutCase& c, int64_t* from, int64_t* to)
{
    int64_t end = std::min<int64_t>(c.trim.start + static_cast<int64_t>(c.trim.length), kVolume);
    *from = (c.trim.start + c.dataOffset + kBlock - 1) / kBlock * kBlock;
    *to = (end + c.dataOffset) / kBlock * kBlock;
}

const LayoutCase kLayouts[] = {
    // The range starts inside a block and runs to the end the intake admits: one sector past
    // the volume, which is not the volume's and is kept with the copy behind it.
    {"HeaderSectorUnalignedToTheBound", 512, {1536, kVolume + 512 - 1536}},
    {"HeaderSectorInsideTheVolume", 512, {7 * 512, 9 * kBlock + 512}},
    {"AlignedHeaderAreaWholeVolume", 4096, {0, kVolume}},
    {"AlignedHeaderAreaUnalignedEdges", 4096, {512, kVolume - 1024}},
};

TEST_P(TrimTest, TrimGivesBackTheWholeBlocksInsideAndKeepsEveryOtherByte)
{
    char16_t letter = u'E';
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        TestDisk d = TrimDisk(letter, veldra::kCreateOptionAllowDiscards, c.dataOffset);
        Bytes plain = RandomBytes(kVolume, 40 + letter);
        ASSERT_EQ(WriteDisk(d.handle, plain, 0).status, STATUS_SUCCESS);
        Bytes before = ReadHostFile(d.image);
        int64_t allocated = AllocatedBytes(d.image);
        int64_t from, to;
        BlocksOf(c, &from, &to);
        ASSERT_GT(to, from);
        ASSERT_EQ(Trim(d, TrimRequest({c.trim})), STATUS_SUCCESS);

        Bytes after = ReadHostFile(d.image);
        ASSERT_EQ(after.size(), before.size()) << "the image keeps its size";
        EXPECT_TRUE(Slice(after, 0, from) == Slice(before, 0, from)) << "header area and the edge before";
        EXPECT_TRUE(Slice(after, to, after.size() - to) == Slice(before, to, before.size() - to))
            << "the edge after, the sector past the volume and the copy";
        EXPECT_TRUE(Slice(after, from, to - from) == Bytes(to - from, 0));
        EXPECT_TRUE(IsHole(d.image, from, to));
        EXPECT_LE(AllocatedBytes(d.image), allocated - (to - from));
        // Through the disk, the sectors outside the given-back blocks read as before.
        Bytes volume(kVolume);
        ASSERT_EQ(ReadDisk(d.handle, &volume, 0).status, STATUS_SUCCESS);
        size_t keptHead = from - c.dataOffset, keptTail = to - c.dataOffset;
        EXPECT_TRUE(Slice(volume, 0, keptHead) == Slice(plain, 0, keptHead));
        EXPECT_TRUE(Slice(volume, keptTail, kVolume - keptTail) == Slice(plain, keptTail, kVolume - keptTail));
        EXPECT_FALSE(Slice(volume, keptHead, keptTail - keptHead) == Slice(plain, keptHead, keptTail - keptHead))
            << "the given-back blocks read as the decryption of zeros";
        ASSERT_EQ(UcClose(app_, d.handle), STATUS_SUCCESS);
        ASSERT_EQ(Remove(letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(letter), STATUS_SUCCESS);
        ++letter;
    }
}

struct RefusalCase {
    const char* name;
    uint32_t options;
    std::vector<Range> ranges;
    uint32_t action;
    size_t cut;  // bytes left off the end of the request
    NTSTATUS expected;
};

constexpr uint32_t kAllow = veldra::kCreateOptionAllowDiscards;
constexpr uint32_t kTrimAction = veldra::kDeviceDsmActionTrim;

const RefusalCase kRefusals[] = {
    {"DiskWithoutDiscards", 0, {{0, 16384}}, kTrimAction, 0, STATUS_INVALID_DEVICE_REQUEST},
    {"NoRangesOnADiskWithoutDiscards", 0, {}, kTrimAction, 0, STATUS_INVALID_DEVICE_REQUEST},
    {"ReadOnlyDisk",
     kAllow | veldra::kCreateOptionReadOnly,
     {{0, 16384}},
     kTrimAction,
     0,
     STATUS_MEDIA_WRITE_PROTECTED},
    {"PastTheEnd", kAllow, {{kVolume - 4096, 8192}}, kTrimAction, 0, STATUS_INVALID_PARAMETER},
    {"WrapsAround", kAllow, {{4096, ~uint64_t{0} - 4095}}, kTrimAction, 0, STATUS_INVALID_PARAMETER},
    {"NegativeStart", kAllow, {{-512, 8192}}, kTrimAction, 0, STATUS_INVALID_PARAMETER},
    {"UnalignedStart", kAllow, {{100, 16384}}, kTrimAction, 0, STATUS_INVALID_PARAMETER},
    {"UnalignedLength", kAllow, {{0, 16000}}, kTrimAction, 0, STATUS_INVALID_PARAMETER},
    {"OneBadRangeOfTwo", kAllow, {{0, 16384}, {20480, 100}}, kTrimAction, 0, STATUS_INVALID_PARAMETER},
    {"NotATrim", kAllow, {{0, 16384}}, 2, 0, STATUS_INVALID_PARAMETER},
    {"RangesPastTheRequest", kAllow, {{0, 16384}}, kTrimAction, 8, STATUS_INVALID_PARAMETER},
    {"RecordCutShort", kAllow, {}, kTrimAction, 20, STATUS_INVALID_PARAMETER},
    // Taken: what a client sends to learn whether the disk takes trims.
    {"NoRanges", kAllow, {}, kTrimAction, 0, STATUS_SUCCESS},
};

TEST_P(TrimTest, ATrimTheDiskDoesNotTakeChangesNothing)
{
    char16_t letter = u'E';
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        TestDisk d = TrimDisk(letter, c.options);
        Bytes before = ReadHostFile(d.image);
        int64_t allocated = AllocatedBytes(d.image);
        Bytes request = TrimRequest(c.ranges, c.action);
        request.resize(request.size() - c.cut);
        EXPECT_EQ(Trim(d, request), c.expected);
        EXPECT_TRUE(ReadHostFile(d.image) == before);
        EXPECT_EQ(AllocatedBytes(d.image), allocated);
        ASSERT_EQ(UcClose(app_, d.handle), STATUS_SUCCESS);
        ASSERT_EQ(Remove(letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(letter), STATUS_SUCCESS);
        ++letter;
    }
}

// A handle opened for reading only may not trim: the request asks for write access.
TEST_P(TrimTest, AHandleThatMayNotWriteMayNotTrim)
{
    TestDisk d = TrimDisk(u'E', kAllow);
    Bytes before = ReadHostFile(d.image);
    UcHandle reader = 0;
    ASSERT_EQ(UcOpen(app_, u"\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &reader), STATUS_SUCCESS);
    EXPECT_EQ(Trim(d, TrimRequest({{0, 16384}}), nullptr, reader), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(ReadHostFile(d.image) == before);
    EXPECT_EQ(UcClose(app_, reader), STATUS_SUCCESS);
}

// While a read is held inside the file system, a trim over what it reads waits in the queue,
// and so do a write over part of the trimmed range and a flush behind them; a write elsewhere
// goes on. Once let go: the read saw the data from before the trim, the trimmed blocks are
// holes, and the write after the trim reads back whole.
TEST_P(TrimTest, ATrimKeepsItsPlaceAmongOverlappingReadsWritesAndFlushes)
{
    // Away from the volume's first sector, whose reads are ordered as writes.
    constexpr int64_t kAt = 16384;
    TestDisk d = TrimDisk(u'E', kAllow, 4096);
    DiskExtension* disk = DiskOf(d.device);
    Bytes first = RandomBytes(16384, 1), second = RandomBytes(8192, 2), apart = RandomBytes(4096, 3);
    ASSERT_EQ(WriteDisk(d.handle, first, kAt).status, STATUS_SUCCESS);
    CountedBatch batch(d.device, nullptr);
    KsHoldHostFsTransfers(true);
    CountedRequest* read = batch.Send(IRP_MJ_READ, kAt, Bytes(16384, 0xEE));
    ASSERT_TRUE(read && read->returned == STATUS_PENDING);
    ASSERT_TRUE(WaitUntil([] { return KsHostFsTransfersHeld() >= 1; }));
    std::atomic<NTSTATUS> trimmed{STATUS_PENDING};
    std::thread trimmer([&] { trimmed = Trim(d, TrimRequest({{kAt, 16384}})); });
    EXPECT_TRUE(WaitUntil([&] { return Queued(disk) >= 1; })) << "the trim waits for the read it overlaps";
    CountedRequest* write = batch.Send(IRP_MJ_WRITE, kAt + 8192, second);
    ASSERT_TRUE(write && write->returned == STATUS_PENDING);
    EXPECT_TRUE(WaitUntil([&] { return Queued(disk) >= 2; })) << "the write waits for the trim it overlaps";
    CountedRequest* flush = batch.Send(IRP_MJ_FLUSH_BUFFERS, 0, {});
    ASSERT_TRUE(flush && flush->returned == STATUS_PENDING);
    EXPECT_TRUE(WaitUntil([&] { return Queued(disk) >= 3; })) << "the flush waits for the trim and the write";
    CountedRequest* other = batch.Send(IRP_MJ_WRITE, 49152, apart);
    ASSERT_TRUE(other && other->returned == STATUS_PENDING);
    EXPECT_TRUE(WaitUntil([] { return KsHostFsTransfersHeld() >= 2; })) << "a write elsewhere is not held up";
    EXPECT_EQ(trimmed.load(), STATUS_PENDING);
    KsHoldHostFsTransfers(false);
    trimmer.join();
    ASSERT_TRUE(batch.WaitAll(std::chrono::seconds(60)));
    EXPECT_EQ(trimmed.load(), STATUS_SUCCESS);
    for (auto& r : batch.Requests())
        EXPECT_EQ(r->status.load(), STATUS_SUCCESS);
    EXPECT_TRUE(read->data == first) << "the read came before the trim";
    EXPECT_GT(flush->completedAs, write->completedAs);
    // Volume [kAt, kAt + 8192) is image [kAt + 4096, kAt + 12288): given back, not written again.
    EXPECT_TRUE(IsHole(d.image, kAt + 4096, kAt + 12288));
    Bytes back(8192);
    ASSERT_EQ(ReadDisk(d.handle, &back, kAt + 8192).status, STATUS_SUCCESS);
    EXPECT_TRUE(back == second) << "the write after the trim is kept whole";
    Bytes elsewhere(4096);
    ASSERT_EQ(ReadDisk(d.handle, &elsewhere, 49152).status, STATUS_SUCCESS);
    EXPECT_TRUE(elsewhere == apart);
}

INSTANTIATE_TEST_SUITE_P(Methods, TrimTest, ::testing::Values(Method::ByHandle, Method::Direct),
                         [](const auto& info) { return info.param == Method::ByHandle ? "ByHandle" : "Direct"; });

}  // namespace
