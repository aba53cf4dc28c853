// Several workers serving one disk, in both transfer methods: requests that do not overlap are
// under way at once, requests that overlap land in the order they arrived whatever thread sent
// them, a flush waits for the writes before it and a device-control request stands alone, a
// delete with requests in service and queued ends every worker and completes each request
// exactly once, and so does the loss of the image. The host file system's hold keeps
// transfers in service for as long as a test needs to look at them.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "counted_requests.h"
#include "method_fixture.h"
#include "wait_until.h"

namespace {

constexpr int64_t kSize = 64 * 1024 + 512;
constexpr ULONG kWorkers = 4;
constexpr auto kPatience = std::chrono::seconds(60);

// Waits until at least count transfers are held in the host file system.
bool HeldReaches(ULONG count)
{
    return WaitUntil([&] { return KsHostFsTransfersHeld() >= count; });
}

bool Overlap(const CountedRequest& a, const CountedRequest& b)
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

    static CountedRequest* Write(CountedBatch& batch, int64_t offset, Bytes data)
    {
        CountedRequest* r = batch.Send(IRP_MJ_WRITE, offset, std::move(data));
        EXPECT_TRUE(r && r->returned == STATUS_PENDING);
        return r;
    }

    static CountedRequest* Read(CountedBatch& batch, int64_t offset, size_t length)
    {
        CountedRequest* r = batch.Send(IRP_MJ_READ, offset, Bytes(length, 0xEE));
        EXPECT_TRUE(r && r->returned == STATUS_PENDING);
        return r;
    }

    // Every request of the batch has completed exactly once, with the status.
    static void ExpectEachOnce(CountedBatch& batch, NTSTATUS status)
    {
        ASSERT_TRUE(batch.WaitAll(kPatience));
        for (auto& r : batch.Requests()) {
            EXPECT_EQ(r->completions.load(), 1);
            EXPECT_EQ(r->status.load(), status);
        }
    }
};

TEST_P(WorkersTest, RequestsThatDoNotOverlapAreServedAtOnce)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    ASSERT_EQ(DiskOf(d.device)->WorkerCount, kWorkers);
    Bytes model = Volume(d);
    CountedBatch batch(d.device, nullptr);
    std::vector<CountedRequest*> writes;
    KsHoldHostFsTransfers(true);
    for (ULONG i = 0; i < kWorkers; ++i) {
        writes.push_back(Write(batch, 8192 * i, RandomBytes(4096, 300 + i)));
        ASSERT_NE(writes.back(), nullptr);
        std::copy(writes[i]->data.begin(), writes[i]->data.end(), model.begin() + 8192 * i);
    }
    // One worker per write, every one of them inside the file system at the same time.
    ASSERT_TRUE(HeldReaches(kWorkers)) << KsHostFsTransfersHeld() << " held";
    for (ULONG w = 0; w < kWorkers; ++w)
        EXPECT_EQ(KsThreadPriority(DiskOf(d.device)->WorkerThreads[w]), 16) << w;
    // Behind them, a read of what the second write changes and a write over the first: they
    // wait for the requests they overlap.
    CountedRequest* read = Read(batch, 8192 + 1024, 2048);
    CountedRequest* overwrite = Write(batch, 512, RandomBytes(1024, 400));
    ASSERT_TRUE(read && overwrite);
    std::copy(overwrite->data.begin(), overwrite->data.end(), model.begin() + 512);
    KsHoldHostFsTransfers(false);
    ExpectEachOnce(batch, STATUS_SUCCESS);
    EXPECT_TRUE(read->data == Slice(writes[1]->data, 1024, 2048)) << "the read sees the write it overlaps";
    EXPECT_GT(read->completedAs, writes[1]->completedAs);
    EXPECT_GT(overwrite->completedAs, writes[0]->completedAs);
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
    CountedBatch batch(d.device, nullptr);
    std::mutex arrival;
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
                // The batch lists requests in the order they reach the disk.
                std::lock_guard<std::mutex> guard(arrival);
                if (write)
                    Write(batch, at, std::move(data));
                else
                    Read(batch, at, data.size());
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(HeldReaches(1));
    KsHoldHostFsTransfers(false);
    ExpectEachOnce(batch, STATUS_SUCCESS);

    const auto& requests = batch.Requests();
    ASSERT_EQ(requests.size(), size_t{kThreads * kPerThread});
    int checkedPairs = 0;
    for (size_t j = 0; j < requests.size(); ++j) {
        const CountedRequest& r = *requests[j];
        for (size_t i = 0; i < j; ++i)
            if ((requests[i]->write || r.write) && Overlap(*requests[i], r)) {
                EXPECT_LT(requests[i]->completedAs, r.completedAs) << i << " before " << j;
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
    // The batches keep the device's memory: the packets come back after the device is gone.
    CountedBatch served(d.device, nullptr), waiting(d.device, nullptr);
    KsHoldHostFsTransfers(true);
    for (ULONG i = 0; i < kWorkers; ++i)
        Write(served, 8192 * i, RandomBytes(4096, 500 + i));
    ASSERT_TRUE(HeldReaches(kWorkers));
    for (ULONG i = 0; i < 2 * kWorkers; ++i) {
        if (i % 2 == 0)
            Write(waiting, 8192 * (i % kWorkers), Bytes(4096, 0x5A));
        else
            Read(waiting, 8192 * (i % kWorkers), 4096);
    }
    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    std::atomic<NTSTATUS> deleted{STATUS_PENDING};
    std::thread deleter([&] { deleted = Delete(u'E'); });
    DiskExtension* disk = DiskOf(d.device);
    WaitUntil([&] { return ReadFlag(disk->StopWorker); });
    ASSERT_TRUE(ReadFlag(disk->StopWorker));
    EXPECT_EQ(deleted.load(), STATUS_PENDING) << "the delete waits for the workers";
    KsHoldHostFsTransfers(false);
    deleter.join();
    EXPECT_EQ(deleted.load(), STATUS_SUCCESS);
    ExpectEachOnce(served, STATUS_SUCCESS);
    ExpectEachOnce(waiting, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(DiskDevice(u'E'), nullptr);
    // The last worker drops its thread references just after it has signalled its end.
    WaitUntil([&] { return KsCountObjects(PsThreadType) == threadsBefore; });
    EXPECT_EQ(KsCountObjects(PsThreadType), threadsBefore);
    EXPECT_EQ(PoolSnapshot::Take().hostFiles, hostFilesBefore) << "the image is closed";
}

// A device-control request stands alone: it waits for a write already in service, and a write
// and a read behind it that overlap nothing wait for it.
TEST_P(WorkersTest, DeviceControlWaitsForEarlierRequestsAndHoldsBackLaterOnes)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    CountedBatch batch(d.device, nullptr);
    KsHoldHostFsTransfers(true);
    CountedRequest* first = Write(batch, 0, RandomBytes(4096, 800));
    ASSERT_TRUE(HeldReaches(1));
    CountedRequest* control = batch.Send(IRP_MJ_DEVICE_CONTROL, 0, {}, veldra::kIoctlDiskIsWritable);
    CountedRequest* write = Write(batch, 32768, RandomBytes(4096, 801));
    CountedRequest* read = Read(batch, 16384, 4096);
    ASSERT_TRUE(first && control && write && read);
    EXPECT_EQ(control->returned, STATUS_PENDING);
    KsHoldHostFsTransfers(false);
    ExpectEachOnce(batch, STATUS_SUCCESS);
    EXPECT_LT(first->completedAs, control->completedAs);
    EXPECT_LT(control->completedAs, write->completedAs);
    EXPECT_LT(control->completedAs, read->completedAs);
}

// A flush waits for every write queued before it: with two writes in service it is not served,
// while a write queued after it may pass it; it completes only after both earlier writes.
TEST_P(WorkersTest, FlushWaitsForTheWritesBeforeIt)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    CountedBatch batch(d.device, nullptr);
    KsHoldHostFsTransfers(true);
    CountedRequest* first = Write(batch, 0, RandomBytes(4096, 900));
    CountedRequest* second = Write(batch, 8192, RandomBytes(4096, 901));
    ASSERT_TRUE(HeldReaches(2));
    CountedRequest* flush = batch.Send(IRP_MJ_FLUSH_BUFFERS, 0, {});
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(flush->returned, STATUS_PENDING);
    CountedRequest* later = Write(batch, 16384, RandomBytes(4096, 902));
    // The later write reaches the file system past the waiting flush.
    ASSERT_TRUE(HeldReaches(3));
    EXPECT_EQ(flush->completions.load(), 0) << "the flush waits while earlier writes are in service";
    KsHoldHostFsTransfers(false);
    ExpectEachOnce(batch, STATUS_SUCCESS);
    EXPECT_GT(flush->completedAs, first->completedAs);
    EXPECT_GT(flush->completedAs, second->completedAs);
    ASSERT_NE(later, nullptr);
}

// The image is lost while every worker is inside the file system and more writes wait: each
// write, served or still queued, fails as not ready exactly once, the disk is marked lost and
// for verification, later requests are refused at the intake, and the image is untouched.
TEST_P(WorkersTest, ImageLostUnderSeveralWorkersFailsEveryWriteOnce)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    Bytes image = ReadHostFile(d.image);
    CountedBatch batch(d.device, nullptr);
    KsHoldHostFsTransfers(true);
    for (ULONG i = 0; i < kWorkers; ++i)
        Write(batch, 8192 * i, RandomBytes(4096, 600 + i));
    ASSERT_TRUE(HeldReaches(kWorkers));
    for (ULONG i = 0; i < kWorkers; ++i)
        Write(batch, 8192 * i + 1024, RandomBytes(1024, 700 + i));
    KsInjectFault(KsFaultFileWrite, 1, 0, STATUS_UNEXPECTED_NETWORK_ERROR, true);
    KsHoldHostFsTransfers(false);
    ExpectEachOnce(batch, STATUS_DEVICE_NOT_READY);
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
