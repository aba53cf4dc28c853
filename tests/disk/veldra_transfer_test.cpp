// Reads and writes through a disk: the stored form in the image, the intake's bounds, the
// order of one disk's requests, and what happens when the image or the crypto service fails.
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include "disk_extension.h"
#include "kernel/request_trace.h"
#include "veldra_client.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Every image begins with a 512-byte header, so volume offset n lies at image offset n + 512. Here
// 262656 bytes leave a volume of 262144 bytes, or 512 sectors.
constexpr int64_t kSize = 256 * 1024 + 512;

// Copies n bytes out of b without checking bounds: from + n must not exceed b.size().
Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// MakeDisk fills the fields that the tests share. A test that needs another key, image or client
// builds its own disk and leaves these fields at their defaults.
class DiskTest : public VeldraTest {
protected:
    // One disk at E over a fresh image, opened by the manager.
    void MakeDisk(int32_t algorithm, int64_t imageBytes = kSize, int64_t diskSize = kSize)
    {
        material_ = Material(algorithm, 21);
        kh_ = CreateKey(material_);
        image_ = MakeImage(imageBytes);
        // Copied before the disk exists, so that a later comparison is against bytes no driver
        // code has touched.
        header_ = Slice(ReadHostFile(image_), 0, 512);
        // An ASSERT leaves only the function it stands in, which must return void. If the creation
        // fails, the test is marked failed but its body still runs on, with disk_ at 0.
        ASSERT_EQ(CreateDisk(u'E', image_, diskSize, kh_), STATUS_SUCCESS);
        disk_ = OpenDisk(u'E');
        Traces();
    }

    KeyMaterial material_{};
    uint32_t kh_ = 0;
    std::string image_;
    Bytes header_;
    // Opened by app_. It stays 0 until MakeDisk has run, and a test that takes the disk down
    // closes it first.
    UcHandle disk_ = 0;
};

// The stored form does not depend on how the host caches the image.
class DiskCacheTest : public DiskTest, public ::testing::WithParamInterface<CacheMode> {
protected:
    // The mode is set before the base class's SetUp runs, so that the whole environment is built
    // with it.
    void SetUp() override
    {
        cacheMode_ = GetParam();
        DiskTest::SetUp();
    }
};

// The result becomes part of the test's name, so gtest needs it to be unique among the cases and
// made of letters, digits and underscores.
std::string CacheCaseName(const ::testing::TestParamInfo<CacheMode>& info) { return CacheModeName(info.param); }

TEST_P(DiskCacheTest, EndToEndTheImageHoldsEverySectorInItsStoredForm)
{
    // Both algorithms use the letter E in turn, which is why each pass must end by removing and
    // deleting its disk.
    for (int32_t algorithm : {korrin::kXor, korrin::kAes}) {
        SCOPED_TRACE(algorithm);
        MakeDisk(algorithm);
        Bytes plain = RandomBytes(kSize - 512, static_cast<uint32_t>(algorithm));
        // Writes of several sizes, out of order, covering the whole volume.
        struct Piece {
            int64_t offset;
            size_t length;
        } pieces[] = {{131072, 131072}, {0, 4096}, {4096, 512}, {4608, 126464}};
        // The pieces join without gap or overlap: 0 to 4096, on to 4608, on to 131072, on to
        // 262144. One is a single sector and another starts right after it, so transfers also
        // begin at offsets that are not multiples of 4096.
        for (const Piece& p : pieces) {
            Bytes data = Slice(plain, static_cast<size_t>(p.offset), p.length);
            Reply r = WriteDisk(disk_, data, p.offset);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.returned, p.length);
            EXPECT_EQ(data, Slice(plain, static_cast<size_t>(p.offset), p.length)) << "the caller's data stay";
        }
        Bytes image = ReadHostFile(image_);
        ASSERT_EQ(image.size(), static_cast<size_t>(kSize));
        EXPECT_EQ(Slice(image, 0, 512), header_) << "the header is not touched";
        // The whole volume is compared with the form computed from the plain data alone. How the
        // writes were cut up or ordered must therefore leave no mark in the image.
        EXPECT_TRUE(Slice(image, 512, plain.size()) == StoredForm(material_, plain));

        Bytes back(plain.size());
        Reply r = ReadDisk(disk_, &back, 0);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.returned, back.size());
        EXPECT_TRUE(back == plain);
        // Sector 255 was the 256th sector of the large read and is now the first of its own. It
        // must decrypt the same both times, so its number has to come from its place on the volume
        // and not from its place in the request.
        Bytes sector(512);
        ASSERT_EQ(ReadDisk(disk_, &sector, 255 * 512).status, STATUS_SUCCESS);
        EXPECT_EQ(sector, Slice(plain, 255 * 512, 512));

        ASSERT_EQ(UcClose(app_, disk_), STATUS_SUCCESS);
        ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
        ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);
        EXPECT_TRUE(ReadHostFile(image_) == image) << "deleting the disk changes nothing in the image";
    }
}

INSTANTIATE_TEST_SUITE_P(CacheModes, DiskCacheTest, ::testing::Values(CacheMode::None, CacheMode::Writeback),
                         CacheCaseName);

TEST_F(DiskTest, WorkersRunAtRaisedPriority)
{
    MakeDisk(korrin::kXor);
    PDEVICE_OBJECT device = DiskDevice(u'E');
    ASSERT_NE(device, nullptr);
    DiskExtension* disk = DiskOf(device);
    // Without this check a disk with no workers would pass, since the loop below would have
    // nothing to look at.
    ASSERT_GE(disk->WorkerCount, 2u);
    for (ULONG w = 0; w < disk->WorkerCount; ++w)
        EXPECT_EQ(KsThreadPriority(disk->WorkerThreads[w]), 16) << w;
}

// Each case sends a read and then a write with the same offset and length. The two outcomes are
// listed apart because a read that meets the end of the file fails, while a write there makes the
// file longer.
TEST_F(DiskTest, IntakeBounds)
{
    // DiskSize 1536 over an image of exactly that size: the volume holds two sectors, yet the
    // bound is DiskSize itself.
    MakeDisk(korrin::kXor, 1536, 1536);
    struct Case {
        const char* what;
        int64_t offset;
        ULONG length;
        NTSTATUS read, write;
    } cases[] = {
        {"whole volume", 0, 1024, STATUS_SUCCESS, STATUS_SUCCESS},
        {"up to DiskSize: queued, short read", 512, 1024, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS},
        {"last sector below DiskSize: at the file's end", 1024, 512, STATUS_END_OF_FILE, STATUS_SUCCESS},
        {"past DiskSize", 1024, 1024, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"starting at DiskSize", 1536, 512, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"length not whole sectors", 0, 100, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"offset not on a sector", 256, 512, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"negative offset", -512, 512, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"offset near 2^63", INT64_MAX - 511, 1024, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"length 0", 0, 0, STATUS_SUCCESS, STATUS_SUCCESS},
        {"length 0 at DiskSize", 1536, 0, STATUS_SUCCESS, STATUS_SUCCESS},
    };
    // Offset 512 with length 1024 ends at 1536 and is admitted, but in the image it covers 1024 to
    // 2048 while the file ends at 1536: the read finds one sector of two, the write extends the
    // file. In the case near 2^63 the offset is 2^63 - 512, a whole sector; adding 1024 would
    // overflow a signed 64-bit sum, so a bound checked by that sum alone could let it through.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeImage(1536);  // the same file afresh, so every case starts from the same image
        Bytes image = ReadHostFile(image_);
        // The fill differs from what the write below sends, and any byte delivered by a failing
        // read would show against it.
        Bytes buffer(c.length, 0xC3);
        Reply r = ReadDisk(disk_, &buffer, c.offset);
        EXPECT_EQ(r.status, c.read);
        // A failed read reports no bytes at all, even where part of the range was there to be
        // read.
        EXPECT_EQ(r.returned, c.read == STATUS_SUCCESS ? c.length : 0u);
        if (c.read != STATUS_SUCCESS || c.length == 0) {
            EXPECT_EQ(buffer, Bytes(buffer.size(), 0xC3)) << "the caller's buffer is not touched";
        }
        Bytes data(c.length, 0x3C);
        r = WriteDisk(disk_, data, c.offset);
        EXPECT_EQ(r.status, c.write);
        EXPECT_EQ(r.returned, c.write == STATUS_SUCCESS ? c.length : 0u);
        if (c.write != STATUS_SUCCESS || c.length == 0) {
            EXPECT_EQ(ReadHostFile(image_), image) << "the image is not touched";
        }
    }
}

// The first four checks look only at the low byte of the number; the last one compares all of it.
TEST_F(DiskTest, SectorNumbersWrapAtThirtyTwoBits)
{
    EXPECT_EQ(SectorNumber(0, 0) & 0xFF, 0u);
    EXPECT_EQ(SectorNumber(254 * 512, 1) & 0xFF, 255u);
    EXPECT_EQ(SectorNumber(255 * 512, 1) & 0xFF, 0u);
    EXPECT_EQ(SectorNumber(int64_t(1) << 32, 0) & 0xFF, 0u);
    // It is the byte position that wraps, not the sector count: 2^32 - 512 plus two sectors is
    // 2^32 + 512, whose low 32 bits are 512, which is sector 1. Dividing before cutting to 32 bits
    // would give 8388609. A change here would make sectors past 4 GiB in existing images
    // unreadable.
    EXPECT_EQ(SectorNumber((int64_t(1) << 32) - 512, 2), 1u);
}

// Requests sent from kernel mode without waiting, so that many are queued at once.
struct PendingRequest {
    // The test owns the IRP from IoAllocateIrp to IoFreeIrp, because the completion routine stops
    // the I/O manager from finishing it.
    PIRP irp;
    // The MDL describes this buffer in place, so it must not be resized or moved while the request
    // is under way.
    Bytes data;
    int index;
};

// Guards g_completionOrder, as requests may be completed on different worker threads.
std::mutex g_orderLock;
std::vector<int> g_completionOrder;

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* request = static_cast<PendingRequest*>(context);
    {
        std::lock_guard<std::mutex> guard(g_orderLock);
        g_completionOrder.push_back(request->index);
    }
    // The index is recorded before the event is set, because the test reads the list as soon as it
    // has seen all the events. Nothing of the request is used after this but the returned status,
    // since the waiting test may go on to free the IRP.
    KeSetEvent(irp->UserEvent, 0, FALSE);
    // Ends completion processing here, which leaves the IRP, its status and its MDL for the test
    // to inspect and free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(DiskTest, RequestsOfOneDiskCompleteInArrivalOrder)
{
    MakeDisk(korrin::kAes);
    PDEVICE_OBJECT device = DiskDevice(u'E');
    ASSERT_NE(device, nullptr);
    constexpr int kRequests = 64;
    // Sized once and never grown: the IRPs hold pointers to these elements and to the events below
    // until they complete.
    std::vector<PendingRequest> requests(kRequests);
    std::vector<KEVENT> events(kRequests);
    g_completionOrder.clear();
    // Writes of distinct contents to one sector, each followed by a read of it.
    for (int i = 0; i < kRequests; ++i) {
        PendingRequest& r = requests[i];
        bool write = i % 2 == 0;
        r.index = i;
        r.data = write ? RandomBytes(1024, 100 + i) : Bytes(1024, 0);
        r.irp = IoAllocateIrp(device->StackSize, FALSE);
        ASSERT_NE(r.irp, nullptr);
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        r.irp->UserEvent = &events[i];
        // Passing the IRP with the secondary flag FALSE also stores the MDL in irp->MdlAddress,
        // from where the clean-up loop takes it.
        PMDL mdl = IoAllocateMdl(r.data.data(), 1024, FALSE, FALSE, r.irp);
        ASSERT_NE(mdl, nullptr);
        // The access is named from the device's side: a disk write reads the buffer, a disk read
        // writes to it.
        MmProbeAndLockPages(mdl, KernelMode, write ? IoReadAccess : IoWriteAccess);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
        next->MajorFunction = write ? IRP_MJ_WRITE : IRP_MJ_READ;
        // Used for writes too, since Read and Write have the same layout in the Parameters union.
        next->Parameters.Read.Length = 1024;
        next->Parameters.Read.ByteOffset.QuadPart = 8192;
        IoSetCompletionRoutine(r.irp, RecordCompletion, &r, TRUE, TRUE, TRUE);
    }
    // All the requests are built before the first is sent, so that they arrive close together and
    // a queue can form.
    for (auto& r : requests)
        EXPECT_EQ(IofCallDriver(device, r.irp), STATUS_PENDING);
    for (auto& e : events)
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    std::vector<int> expected(kRequests);
    for (int i = 0; i < kRequests; ++i)
        expected[i] = i;
    EXPECT_EQ(g_completionOrder, expected);
    for (int i = 0; i < kRequests; ++i) {
        PendingRequest& r = requests[i];
        EXPECT_EQ(r.irp->IoStatus.Status, STATUS_SUCCESS) << i;
        // Read 1 must return what write 0 stored, read 3 what write 2 stored. A read overtaking
        // its write, or overtaken by the next one, would return other random bytes.
        if (i % 2) {
            EXPECT_EQ(r.data, requests[i - 1].data) << "read " << i << " sees the write just before it";
        }
        // The pages are unlocked before their MDL is freed, and the MDL goes before the IRP that
        // holds its address.
        MmUnlockPages(r.irp->MdlAddress);
        IoFreeMdl(r.irp->MdlAddress);
        IoFreeIrp(r.irp);
    }
}

NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // As in RecordCompletion, the IRP stays with its sender, who waits for the event and then
    // frees it. The context is unused and may be null.
    KeSetEvent(irp->UserEvent, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The hops of the request traced under its id, in order ("req 7.9 HOP: ..." lines).
std::vector<std::string> HopsOf(const std::vector<std::string>& lines, const std::string& id)
{
    std::vector<std::string> hops;
    std::string prefix = "req ";
    prefix += id;
    // The space after the id keeps a search for "7.1" from matching lines of "7.10". For "req 7.9
    // intake: ..." the prefix is 8 characters long and the colon is at 14, so the 6 characters
    // between them, "intake", are the hop.
    prefix += ' ';
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            hops.push_back(line.substr(prefix.size(), line.find(':') - prefix.size()));
    return hops;
}

// A request queued for a worker (its sender does not wait in the call) is traced by the worker,
// the transfer, the crypto client and the host file layer under the id it was built with,
// though the sending thread has moved on to another id; untraced, it leaves no line.
TEST_F(DiskTest, AQueuedRequestCarriesItsTraceIdToTheWorkerAndBelow)
{
    MakeDisk(korrin::kAes);
    PDEVICE_OBJECT device = DiskDevice(u'E');
    ASSERT_NE(device, nullptr);
    struct Case {
        UCHAR major;
        bool traced;
        // The text form is the upper 32 bits, a dot and the lower 32 bits, both in decimal:
        // 0x70000000A is "7.10".
        ULONGLONG id;
        const char* idText;
        // A write is encrypted before it goes to the file, a read is decrypted after it comes from
        // there; hence the last two hops change places.
        std::vector<std::string> hops;
    } cases[] = {
        {IRP_MJ_WRITE, true, 0x700000009, "7.9", {"intake", "worker", "transfer", "crypto", "host-file"}},
        {IRP_MJ_READ, true, 0x70000000A, "7.10", {"intake", "worker", "transfer", "host-file", "crypto"}},
        {IRP_MJ_WRITE, false, 0x70000000B, "7.11", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idText);
        Bytes data = RandomBytes(1024, 7);
        KsSetRequestTracing(c.traced);
        // The id is set on the thread just for the allocation and put back before the request is
        // sent. A later line with this id can thus have got it only from the IRP.
        ULONGLONG outer = KsExchangeThreadRequestId(c.id);
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        KsExchangeThreadRequestId(outer);
        ASSERT_NE(irp, nullptr);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        irp->UserEvent = &event;
        PMDL mdl = IoAllocateMdl(data.data(), 1024, FALSE, FALSE, irp);
        ASSERT_NE(mdl, nullptr);
        MmProbeAndLockPages(mdl, KernelMode, c.major == IRP_MJ_WRITE ? IoReadAccess : IoWriteAccess);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = c.major;
        next->Parameters.Read.Length = 1024;
        next->Parameters.Read.ByteOffset.QuadPart = 4096;
        IoSetCompletionRoutine(irp, SignalCompletion, nullptr, TRUE, TRUE, TRUE);
        // Reading the trace also empties it, so the lines collected below belong to this request
        // alone.
        Traces();
        EXPECT_EQ(IofCallDriver(device, irp), STATUS_PENDING);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        KsSetRequestTracing(false);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        IoFreeIrp(irp);
        std::vector<std::string> lines = Traces();
        EXPECT_EQ(HopsOf(lines, c.idText), c.hops) << ::testing::PrintToString(lines);
        if (c.traced) {
            std::string intake = "req ";
            intake += c.idText;
            intake += " intake: ";
            EXPECT_THAT(lines, Contains(HasSubstr(intake)));
            EXPECT_THAT(lines, Contains(HasSubstr(" queued")));
        } else {
            EXPECT_THAT(lines, Not(Contains(HasSubstr("req "))));
        }
    }
}

TEST_F(DiskTest, RequestWithoutABufferIsFailedWithoutTouchingTheImage)
{
    MakeDisk(korrin::kXor);
    PDEVICE_OBJECT device = DiskDevice(u'E');
    ASSERT_NE(device, nullptr);
    Bytes image = ReadHostFile(image_);
    for (UCHAR major : {IRP_MJ_WRITE, IRP_MJ_READ}) {
        SCOPED_TRACE(static_cast<int>(major));
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // No completion routine is set here, so the I/O manager finishes the IRP itself and the
        // outcome arrives in this block. The test neither frees the IRP nor looks at it after the
        // call.
        IO_STATUS_BLOCK iosb{};
        irp->UserEvent = &event;
        irp->UserIosb = &iosb;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->Parameters.Read.Length = 512;
        next->Parameters.Read.ByteOffset.QuadPart = 0;
        // Either answer is accepted, a refusal at once or one from a worker; only the second needs
        // the wait.
        if (IofCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(iosb.Information, 0u);
    }
    EXPECT_EQ(ReadHostFile(image_), image);
}

TEST_F(DiskTest, KeyHandleThatKorrinDoesNotKnow)
{
    std::string image = MakeImage(kSize);
    Bytes before = ReadHostFile(image);
    // The creation succeeds with an unknown key handle, which shows up only when a transfer needs
    // the key.
    ASSERT_EQ(CreateDisk(u'E', image, kSize, 0x0BADF00D), STATUS_SUCCESS);
    UcHandle e = OpenDisk(u'E');
    Traces();
    Bytes data(1024, 0x11);
    Reply r = ReadDisk(e, &data, 0);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(data, Bytes(1024, 0x11));
    auto lines = Traces();
    EXPECT_THAT(lines, Contains("Veldra::Decrypt: return C000009A"));
    // The request covers two sectors, so going on after the first refusal would leave two such
    // lines.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Veldra::Decrypt: return C000009A"), 1)
        << "the first refused sector ends the transfer";
    EXPECT_EQ(WriteDisk(e, data, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_THAT(Traces(), Contains("Veldra::Encrypt: return C000009A"));
    EXPECT_EQ(ReadHostFile(image), before);
}

TEST_F(DiskTest, FailuresOnTheWayLeaveImageAndCallerAlone)
{
    MakeDisk(korrin::kXor);
    Bytes plain = RandomBytes(4096, 31);
    ASSERT_EQ(WriteDisk(disk_, plain, 0).status, STATUS_SUCCESS);
    Bytes image = ReadHostFile(image_);
    // Compared again after all the faults: each failing path must have freed whatever it had
    // allocated by then.
    PoolSnapshot before = PoolSnapshot::Take();
    Traces();

    // The transfer's encrypt request cannot be built.
    KsInjectFault(KsFaultIrp, 1, 0, STATUS_SUCCESS, false);
    // The contents differ from what is stored, so a write that got through in spite of its failure
    // would change the image.
    Bytes other = RandomBytes(4096, 32);
    Reply r = WriteDisk(disk_, other, 0);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_THAT(Traces(), Contains("Veldra::Encrypt: IRP fail"));
    EXPECT_EQ(ReadHostFile(image_), image);

    // No transfer buffer.
    KsInjectFault(KsFaultPool, 1, PoolTag("Ddk "), STATUS_SUCCESS, false);
    EXPECT_EQ(WriteDisk(disk_, other, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    // Set again for the read, as the write above has used up the first fault.
    KsInjectFault(KsFaultPool, 1, PoolTag("Ddk "), STATUS_SUCCESS, false);
    Bytes back(4096, 0xAA);
    EXPECT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(back, Bytes(4096, 0xAA));

    // A decrypt request that cannot be built fails the read before the caller's buffer.
    KsInjectFault(KsFaultIrp, 1, 0, STATUS_SUCCESS, false);
    EXPECT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(back, Bytes(4096, 0xAA));

    // A write that the image's file system refuses for another reason than a lost network.
    KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_DISK_FULL, false);
    // This status and the one below reach the caller unchanged, unlike a network error, which is
    // turned into another status and costs the disk.
    EXPECT_EQ(WriteDisk(disk_, other, 0).status, STATUS_DISK_FULL);
    KsInjectFault(KsFaultFileRead, 1, 0, STATUS_IO_DEVICE_ERROR, false);
    EXPECT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_IO_DEVICE_ERROR);

    KsClearFaults();
    EXPECT_EQ(ReadHostFile(image_), image);
    EXPECT_EQ(PoolSnapshot::Take(), before);
    // The disk is not lost.
    ASSERT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(back, plain);
}

TEST_F(DiskTest, NetworkLossMarksTheDiskLost)
{
    MakeDisk(korrin::kXor);
    PDEVICE_OBJECT device = DiskDevice(u'E');
    ASSERT_NE(device, nullptr);
    Bytes data = RandomBytes(2048, 41);
    ASSERT_EQ(WriteDisk(disk_, data, 0).status, STATUS_SUCCESS);
    ULONG returned = 0;
    constexpr ULONG kCheckVerify = 0x74800;
    EXPECT_EQ(UcDeviceIoControl(app_, disk_, kCheckVerify, nullptr, 0, nullptr, 0, &returned), STATUS_SUCCESS)
        << "answered by the worker while the image is reachable";

    // One failed write is enough. Its sender gets STATUS_DEVICE_NOT_READY; the requests after it
    // get STATUS_VERIFY_REQUIRED.
    KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_UNEXPECTED_NETWORK_ERROR, false);
    Reply r = WriteDisk(disk_, data, 0);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_TRUE(device->Flags & DO_VERIFY_VOLUME);
    EXPECT_EQ(IoGetDeviceToVerify(KeGetCurrentThread()), device) << "recorded on the sender's thread";

    Bytes back(2048);
    EXPECT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_VERIFY_REQUIRED);
    EXPECT_EQ(WriteDisk(disk_, data, 0).status, STATUS_VERIFY_REQUIRED);
    // Once the volume has been verified the disk stays lost.
    device->Flags &= ~DO_VERIFY_VOLUME;
    EXPECT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_VERIFY_REQUIRED);
    // A lost disk answers this control by whether a volume is mounted. Unmounted, it reports a
    // device error and leaves DO_VERIFY_VOLUME clear; mounted, it sets the flag again and asks for
    // verification.
    EXPECT_EQ(UcDeviceIoControl(app_, disk_, kCheckVerify, nullptr, 0, nullptr, 0, &returned), STATUS_IO_DEVICE_ERROR)
        << "no file system is mounted";
    EXPECT_FALSE(device->Flags & DO_VERIFY_VOLUME);
    // The test sets the mounted flag by hand to reach the second answer, and clears it again
    // before the disk is taken down.
    device->Vpb->Flags |= VPB_MOUNTED;
    EXPECT_EQ(UcDeviceIoControl(app_, disk_, kCheckVerify, nullptr, 0, nullptr, 0, &returned), STATUS_VERIFY_REQUIRED);
    EXPECT_TRUE(device->Flags & DO_VERIFY_VOLUME);
    device->Vpb->Flags &= ~VPB_MOUNTED;
    // The disk can still be taken down.
    ASSERT_EQ(UcClose(app_, disk_), STATUS_SUCCESS);
    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);
}

TEST_F(DiskTest, VerifyVolumeIsAnsweredUnlessOverridden)
{
    MakeDisk(korrin::kXor);
    PDEVICE_OBJECT device = DiskDevice(u'E');
    ASSERT_NE(device, nullptr);
    // The flag alone makes the disk refuse the read, though its image can be reached. This disk is
    // not lost, so clearing the flag is enough to make reads work again.
    device->Flags |= DO_VERIFY_VOLUME;
    Bytes back(512);
    EXPECT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_VERIFY_REQUIRED);
    EXPECT_EQ(IoGetDeviceToVerify(KeGetCurrentThread()), device);
    device->Flags &= ~DO_VERIFY_VOLUME;
    EXPECT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_SUCCESS);
}

TEST_F(DiskTest, OpeningAndClosingADiskChangesNothing)
{
    MakeDisk(korrin::kXor);
    // disk_ stays open throughout, so closing these other handles must not take the image or the
    // workers away from it.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(UcClose(app_, OpenDisk(u'E')), STATUS_SUCCESS);
    Bytes data = RandomBytes(512, 51);
    EXPECT_EQ(WriteDisk(disk_, data, 0).status, STATUS_SUCCESS);
    Bytes back(512);
    EXPECT_EQ(ReadDisk(disk_, &back, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(back, data);
}

TEST_F(DiskTest, ImageThatDoesNotOpen)
{
    uint32_t kh = CreateKey(Material(korrin::kXor, 61));
    // A missing image does not stop the creation; the transfers report it, and repeated ones keep
    // getting the same answer.
    ASSERT_EQ(CreateDisk(u'E', DosPath(TempDir() + "/missing.img"), kSize, kh), STATUS_SUCCESS);
    UcHandle e = OpenDisk(u'E');
    Bytes data(512, 0x77);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadDisk(e, &data, 0).status, STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(WriteDisk(e, data, 512).status, STATUS_DEVICE_NOT_READY);
    }
    EXPECT_EQ(data, Bytes(512, 0x77));
    // The handle e is still open here, and the disk must come down all the same.
    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);
}

// The system process is denied an image that the creating application may open.
class CreatorProcessTest : public DiskTest {
protected:
    // The settings keep a pointer, so the identity is a fixture member that lives as long as the
    // test.
    void ConfigureExecutive(KsSettings* settings) override { settings->systemIdentity = &nobody_; }
    KsIdentity nobody_{65534, 65534};
};

TEST_F(CreatorProcessTest, ImageOpenedInTheCreatorsProcessOutlivesIt)
{
    KeyMaterial m = Material(korrin::kAes, 71);
    uint32_t kh = CreateKey(m);
    std::string image = MakeImage(kSize);
    // Only the file's owner may open it now. That is the user running the test, whose identity the
    // creator takes, and not the identity given to the system process.
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    KsIdentity self{static_cast<uint32_t>(getuid()), static_cast<uint32_t>(getgid())};
    // Connected by hand: this application ends in the middle of the test.
    UserClient creator{};
    ASSERT_EQ(UcConnectLocal("creator", &self, &creator), STATUS_SUCCESS);
    UcHandle control = 0;
    // The manager steps aside so that the creator can open the control device.
    CloseControl();
    ASSERT_EQ(UcOpen(creator, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control), STATUS_SUCCESS);
    auto request = Request(u'E', DosPath(image), kSize, kh);
    ULONG returned;
    ASSERT_EQ(
        UcDeviceIoControl(creator, control, veldra::kIoctlCreate, &request, sizeof request, nullptr, 0, &returned),
        STATUS_SUCCESS);
    UcHandle e = OpenDisk(u'E', &creator);
    Bytes plain = RandomBytes(8192, 72);
    ASSERT_EQ(WriteDisk(e, plain, 4096, &creator).status, STATUS_SUCCESS);
    // Counted while the creator is still connected. A reference left on its process would keep the
    // object alive, and the count would not drop by one.
    ULONG processes = KsCountObjects(PsProcessType);
    UcDisconnect(creator);
    // The disk kept no reference on the creator's process once its image was open.
    EXPECT_EQ(KsCountObjects(PsProcessType), processes - 1);

    // Another application reaches the disk after the creator has gone.
    UserClient later = Connect("later", &self);
    UcHandle e2 = OpenDisk(u'E', &later);
    Bytes back(8192);
    ASSERT_EQ(ReadDisk(e2, &back, 4096, &later).status, STATUS_SUCCESS);
    EXPECT_EQ(back, plain);
    // Volume offset 4096 lies at 4608 in the image, past the header.
    EXPECT_TRUE(Slice(ReadHostFile(image), 4096 + 512, 8192) == StoredForm(m, plain));
    ASSERT_EQ(UcClose(later, e2), STATUS_SUCCESS);
    UcHandle control2 = 0;
    ASSERT_EQ(UcOpen(later, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control2), STATUS_SUCCESS);
    auto letter = Request(u'E');
    // These two controls are sent just the first 10 bytes of the record, where the creation sent
    // all of it.
    ASSERT_EQ(UcDeviceIoControl(later, control2, veldra::kIoctlRemove, &letter, 10, nullptr, 0, &returned),
              STATUS_SUCCESS);
    ASSERT_EQ(UcDeviceIoControl(later, control2, veldra::kIoctlDelete, &letter, 10, nullptr, 0, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("HFil")).blocks, 0u) << "the image is closed";
    EXPECT_EQ(UcClose(later, control2), STATUS_SUCCESS);
}

TEST_F(CreatorProcessTest, ImageThatNeitherProcessMayOpen)
{
    uint32_t kh = CreateKey(Material(korrin::kXor, 81));
    std::string image = MakeImage(kSize);
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    // The manager acts as nobody too.
    UserClient nobody = Connect("nobody", &nobody_);
    CloseControl();
    UcHandle control = 0;
    ASSERT_EQ(UcOpen(nobody, veldra::kControlUserName, GENERIC_READ | GENERIC_WRITE, 0, &control), STATUS_SUCCESS);
    auto request = Request(u'E', DosPath(image), kSize, kh);
    ULONG returned;
    ASSERT_EQ(UcDeviceIoControl(nobody, control, veldra::kIoctlCreate, &request, sizeof request, nullptr, 0, &returned),
              STATUS_SUCCESS);
    UcHandle e = OpenDisk(u'E', &nobody);
    Bytes data(512);
    EXPECT_EQ(ReadDisk(e, &data, 0, &nobody).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(UcClose(nobody, control), STATUS_SUCCESS);
}

}  // namespace
