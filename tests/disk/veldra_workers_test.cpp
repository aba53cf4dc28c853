// Several workers serving one disk, in both transfer methods: requests that do not overlap are
// under way at once, requests that overlap land in the order they arrived whatever thread sent
// them, a delete with requests in service and queued ends every worker and completes each
// request exactly once, and so does the loss of the image. The host file system's hold keeps transfers in service for as long as
// a test needs to look at them.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "method_fixture.h"

namespace {

constexpr int64_t kSize = 64 * 1024 + 512;
constexpr ULONG kWorkers = 4;

// A read or write sent from kernel mode without waiting, completed into its own record.
struct AsyncTransfer {
    bool write = false;
    int64_t offset = 0;
    Bytes data;
    PIRP irp = nullptr;
    KEVENT done;
    std::atomic<int> completions{0};
    int completedAs = -1;  // place in the order of completions
    NTSTATUS status = STATUS_PENDING;
};

std::atomic<int> g_completed{0};

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* t = static_cast<AsyncTransfer*>(context);
    t->completedAs = g_completed.fetch_add(1);
    t->status = irp->IoStatus.Status;
    t->completions.fetch_add(1);
    KeSetEvent(&t->done, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Builds the packet; Send hands it to the disk.
void Prepare(PDEVICE_OBJECT device, AsyncTransfer* t, bool write, int64_t offset, Bytes data)
{
    t->write = write;
    t->offset = offset;
    t->data = std::move(data);
    KeInitializeEvent(&t->done, NotificationEvent, FALSE);
    t->irp = IoAllocateIrp(device->StackSize, FALSE);
    ASSERT_NE(t->irp, nullptr);
    PMDL mdl = IoAllocateMdl(t->data.data(), static_cast<ULONG>(t->data.size()), FALSE, FALSE, t->irp);
    ASSERT_NE(mdl, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, write ? IoReadAccess : IoWriteAccess);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
    next->MajorFunction = write ? IRP_MJ_WRITE : IRP_MJ_READ;
    next->Parameters.Read.Length = static_cast<ULONG>(t->data.size());
    next->Parameters.Read.ByteOffset.QuadPart = offset;
    IoSetCompletionRoutine(t->irp, RecordCompletion, t, TRUE, TRUE, TRUE);
}

// A request without data: a device-control code, or a flush when code is 0.
void PrepareBare(PDEVICE_OBJECT device, AsyncTransfer* t, UCHAR major, ULONG code)
{
    KeInitializeEvent(&t->done, NotificationEvent, FALSE);
    t->irp = IoAllocateIrp(device->StackSize, FALSE);
    ASSERT_NE(t->irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
    next->MajorFunction = major;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    IoSetCompletionRoutine(t->irp, RecordCompletion, t, TRUE, TRUE, TRUE);
}

NTSTATUS Send(PDEVICE_OBJECT device, AsyncTransfer* t) { return IofCallDriver(device, t->irp); }

void Finish(AsyncTransfer* t)
{
    KeWaitForSingleObject(&t->done, Executive, KernelMode, FALSE, nullptr);
    if (t->irp->MdlAddress) {
        MmUnlockPages(t->irp->MdlAddress);
        IoFreeMdl(t->irp->MdlAddress);
    }
    IoFreeIrp(t->irp);
    t->irp = nullptr;
}

// Waits until at least count transfers are held in the host file system; false after 20 s.
bool HeldReaches(ULONG count)
{
    for (int i = 0; i < 2000; ++i) {
        if (KsHostFsTransfersHeld() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool Overlap(const AsyncTransfer& a, const AsyncTransfer& b)
{
    return a.offset < b.offset + static_cast<int64_t>(b.data.size()) &&
           b.offset < a.offset + static_cast<int64_t>(a.data.size());
}

class WorkersTest : public MethodTest, public ::testing::WithParamInterface<Method> {
protected:
    void SetUp() override
    {
        workersPerDisk_ = kWorkers;
        MethodTest::SetUp();
        g_completed = 0;
    }

    void TearDown() override
    {
        KsHoldHostFsTransfers(false);
        MethodTest::TearDown();
    }

    // The whole volume as the disk reads it now (a fresh image reads as the decryption of its
    // zeros).
    Bytes Volume(const TestDisk& d)
    {
        Bytes volume(kSize - 512);
        EXPECT_EQ(ReadDisk(d.handle, &volume, 0).status, STATUS_SUCCESS);
        return volume;
    }
};

TEST_P(WorkersTest, RequestsThatDoNotOverlapAreServedAtOnce)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    ASSERT_EQ(DiskOf(d.device)->WorkerCount, kWorkers);
    Bytes model = Volume(d);
    std::vector<AsyncTransfer> writes(kWorkers);
    KsHoldHostFsTransfers(true);
    for (ULONG i = 0; i < kWorkers; ++i) {
        int64_t at = 8192 * i;
        Prepare(d.device, &writes[i], true, at, RandomBytes(4096, 300 + i));
        ASSERT_EQ(Send(d.device, &writes[i]), STATUS_PENDING);
        std::copy(writes[i].data.begin(), writes[i].data.end(), model.begin() + at);
    }
    // One worker per write, every one of them inside the file system at the same time.
    ASSERT_TRUE(HeldReaches(kWorkers)) << KsHostFsTransfersHeld() << " held";
    for (ULONG w = 0; w < kWorkers; ++w)
        EXPECT_EQ(KsThreadPriority(DiskOf(d.device)->WorkerThreads[w]), 16) << w;
    // Behind them, a read of what the second write changes and a write over the first: they
    // wait for the requests they overlap.
    AsyncTransfer read, overwrite;
    Prepare(d.device, &read, false, 8192 + 1024, Bytes(2048, 0xEE));
    Prepare(d.device, &overwrite, true, 512, RandomBytes(1024, 400));
    ASSERT_EQ(Send(d.device, &read), STATUS_PENDING);
    ASSERT_EQ(Send(d.device, &overwrite), STATUS_PENDING);
    std::copy(overwrite.data.begin(), overwrite.data.end(), model.begin() + 512);
    KsHoldHostFsTransfers(false);
    for (auto& w : writes)
        Finish(&w);
    Finish(&read);
    Finish(&overwrite);
    for (auto& w : writes) {
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        EXPECT_EQ(w.completions.load(), 1);
    }
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(overwrite.status, STATUS_SUCCESS);
    EXPECT_TRUE(read.data == Slice(writes[1].data, 1024, 2048)) << "the read sees the write it overlaps";
    EXPECT_GT(overwrite.completedAs, writes[0].completedAs);
    EXPECT_TRUE(Volume(d) == model);
    EXPECT_TRUE(Slice(ReadHostFile(d.image), 512, model.size()) == StoredForm(material_, model));
}

// Threads send reads and writes over a few sectors, each request's place in the queue taken
// under one lock, while the file system holds the first ones so that the workers meet a full
// queue. Every pair that overlaps (not two reads) completes in arrival order, every read sees
// exactly the writes that arrived before it, and the image ends as the last writes left it.
TEST_P(WorkersTest, OverlappingRequestsFromManyThreadsLandInArrivalOrder)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    Bytes model = Volume(d);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 24;
    constexpr int64_t kFirstSector = 16;
    constexpr int kSpanSectors = 8;
    std::vector<AsyncTransfer> requests(kThreads * kPerThread);
    std::mutex arrival;
    int next = 0;
    KsHoldHostFsTransfers(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(1000 + t);
            for (int i = 0; i < kPerThread; ++i) {
                int sectors = 1 + static_cast<int>(rng() % 3);
                int64_t at = (kFirstSector + rng() % (kSpanSectors - sectors + 1)) * 512;
                bool write = rng() % 10 < 7;
                Bytes data = write ? RandomBytes(sectors * 512, rng()) : Bytes(sectors * 512, 0xEE);
                std::lock_guard<std::mutex> guard(arrival);
                AsyncTransfer& r = requests[next++];
                Prepare(d.device, &r, write, at, std::move(data));
                EXPECT_EQ(Send(d.device, &r), STATUS_PENDING);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(HeldReaches(1));
    KsHoldHostFsTransfers(false);
    for (auto& r : requests)
        Finish(&r);

    int checkedPairs = 0;
    for (size_t j = 0; j < requests.size(); ++j) {
        AsyncTransfer& r = requests[j];
        ASSERT_EQ(r.status, STATUS_SUCCESS) << j;
        ASSERT_EQ(r.completions.load(), 1) << j;
        for (size_t i = 0; i < j; ++i)
            if ((requests[i].write || r.write) && Overlap(requests[i], r)) {
                EXPECT_LT(requests[i].completedAs, r.completedAs) << i << " before " << j;
                checkedPairs++;
            }
        auto at = model.begin() + r.offset;
        if (r.write)
            std::copy(r.data.begin(), r.data.end(), at);
        else
            EXPECT_TRUE(r.data == Bytes(at, at + static_cast<std::ptrdiff_t>(r.data.size()))) << "read " << j;
    }
    EXPECT_GT(checkedPairs, 1000) << "the requests overlap often enough to show the order";
    EXPECT_TRUE(Volume(d) == model);
    EXPECT_TRUE(Slice(ReadHostFile(d.image), 512, model.size()) == StoredForm(material_, model));
}

// A delete while every worker is inside the file system and more requests wait: it returns
// once the workers have finished what they serve and ended; the waiting requests are
// completed as not ready, each request exactly once, and nothing of the disk is left.
TEST_P(WorkersTest, DeleteEndsEveryWorkerAndCompletesEachRequestOnce)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    ASSERT_EQ(UcClose(app_, d.handle), STATUS_SUCCESS);
    // With the disk: its workers' threads and the image's host file.
    ULONG threadsBefore = KsCountObjects(PsThreadType) - kWorkers;
    uint64_t hostFilesBefore = PoolSnapshot::Take().hostFiles - 1;
    std::vector<AsyncTransfer> served(kWorkers), waiting(2 * kWorkers);
    KsHoldHostFsTransfers(true);
    for (ULONG i = 0; i < kWorkers; ++i) {
        Prepare(d.device, &served[i], true, 8192 * i, RandomBytes(4096, 500 + i));
        ASSERT_EQ(Send(d.device, &served[i]), STATUS_PENDING);
    }
    ASSERT_TRUE(HeldReaches(kWorkers));
    for (size_t i = 0; i < waiting.size(); ++i) {
        Prepare(d.device, &waiting[i], i % 2 == 0, 8192 * (i % kWorkers), Bytes(4096, 0x5A));
        ASSERT_EQ(Send(d.device, &waiting[i]), STATUS_PENDING);
    }
    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    std::atomic<NTSTATUS> deleted{STATUS_PENDING};
    std::thread deleter([&] { deleted = Delete(u'E'); });
    DiskExtension* disk = DiskOf(d.device);
    for (int i = 0; i < 2000 && !ReadFlag(disk->StopWorker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ReadFlag(disk->StopWorker));
    EXPECT_EQ(deleted.load(), STATUS_PENDING) << "the delete waits for the workers";
    KsHoldHostFsTransfers(false);
    deleter.join();
    EXPECT_EQ(deleted.load(), STATUS_SUCCESS);
    for (auto& r : served) {
        Finish(&r);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.completions.load(), 1);
    }
    for (auto& r : waiting) {
        Finish(&r);
        EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(r.completions.load(), 1);
    }
    EXPECT_EQ(DiskDevice(u'E'), nullptr);
    // The last worker drops its thread references just after it has signalled its end.
    for (int i = 0; i < 500 && KsCountObjects(PsThreadType) != threadsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(KsCountObjects(PsThreadType), threadsBefore);
    EXPECT_EQ(PoolSnapshot::Take().hostFiles, hostFilesBefore) << "the image is closed";
}

// A device-control request stands alone: it waits for a write already in service, and a write
// and a read behind it that overlap nothing wait for it.
TEST_P(WorkersTest, DeviceControlWaitsForEarlierRequestsAndHoldsBackLaterOnes)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    AsyncTransfer first, control, write, read;
    KsHoldHostFsTransfers(true);
    Prepare(d.device, &first, true, 0, RandomBytes(4096, 800));
    ASSERT_EQ(Send(d.device, &first), STATUS_PENDING);
    ASSERT_TRUE(HeldReaches(1));
    PrepareBare(d.device, &control, IRP_MJ_DEVICE_CONTROL, veldra::kIoctlDiskIsWritable);
    Prepare(d.device, &write, true, 32768, RandomBytes(4096, 801));
    Prepare(d.device, &read, false, 16384, Bytes(4096, 0));
    for (AsyncTransfer* r : {&control, &write, &read})
        ASSERT_EQ(Send(d.device, r), STATUS_PENDING);
    KsHoldHostFsTransfers(false);
    for (AsyncTransfer* r : {&first, &control, &write, &read}) {
        Finish(r);
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        EXPECT_EQ(r->completions.load(), 1);
    }
    EXPECT_LT(first.completedAs, control.completedAs);
    EXPECT_LT(control.completedAs, write.completedAs);
    EXPECT_LT(control.completedAs, read.completedAs);
}

// The image is lost while every worker is inside the file system and more writes wait: each
// write, served or still queued, fails as not ready exactly once, the disk is marked lost and
// for verification, later requests are refused at the intake, and the image is untouched.
TEST_P(WorkersTest, ImageLostUnderSeveralWorkersFailsEveryWriteOnce)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    Bytes image = ReadHostFile(d.image);
    std::vector<AsyncTransfer> served(kWorkers), waiting(kWorkers);
    KsHoldHostFsTransfers(true);
    for (ULONG i = 0; i < kWorkers; ++i) {
        Prepare(d.device, &served[i], true, 8192 * i, RandomBytes(4096, 600 + i));
        ASSERT_EQ(Send(d.device, &served[i]), STATUS_PENDING);
    }
    ASSERT_TRUE(HeldReaches(kWorkers));
    for (ULONG i = 0; i < kWorkers; ++i) {
        Prepare(d.device, &waiting[i], true, 8192 * i + 1024, RandomBytes(1024, 700 + i));
        ASSERT_EQ(Send(d.device, &waiting[i]), STATUS_PENDING);
    }
    KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_UNEXPECTED_NETWORK_ERROR, true);
    KsHoldHostFsTransfers(false);
    for (auto* batch : {&served, &waiting})
        for (auto& r : *batch) {
            Finish(&r);
            EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
            EXPECT_EQ(r.completions.load(), 1);
        }
    KsClearFaults();
    EXPECT_TRUE(ReadFlag(DiskOf(d.device)->ImageLost));
    EXPECT_TRUE(d.device->Flags & DO_VERIFY_VOLUME);
    Bytes back(512);
    EXPECT_EQ(ReadDisk(d.handle, &back, 0).status, STATUS_VERIFY_REQUIRED);
    EXPECT_EQ(ReadHostFile(d.image), image);
}

INSTANTIATE_TEST_SUITE_P(Methods, WorkersTest, ::testing::Values(Method::ByHandle, Method::Direct),
                         [](const auto& info) { return info.param == Method::ByHandle ? "ByHandle" : "Direct"; });

}  // namespace
