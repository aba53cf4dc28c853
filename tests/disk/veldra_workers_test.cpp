// Several workers serving one disk, in both transfer methods: requests that do not overlap are
// under way at once, requests that overlap land in the order they arrived whatever thread sent
// them, a flush waits for the writes before it and a device-control request stands alone, a
// delete with requests in service and queued ends every worker and completes each request
// exactly once, and so does the loss of the image. Synchronous calls, which their senders may
// serve themselves, keep the same order, from one connection or many. The host file system's
// hold keeps transfers in service for as long as a test needs to look at them.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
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

// Requests queued for the disk now.
size_t Queued(DiskExtension* disk)
{
    size_t n = 0;
    KIRQL old = KfAcquireSpinLock(&disk->QueueLock);
    for (PLIST_ENTRY e = disk->QueueHead.Flink; e != &disk->QueueHead; e = e->Flink)
        ++n;
    KfReleaseSpinLock(&disk->QueueLock, old);
    return n;
}

// Waits until count requests are queued; false after 20 s.
bool QueuedReaches(DiskExtension* disk, size_t count)
{
    for (int i = 0; i < 2000; ++i) {
        if (Queued(disk) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Synchronous calls, which their senders' threads may serve themselves: while one write is held
// inside the file system, a write that overlaps nothing reaches the file system beside it; a
// read that overlaps the held write waits in the queue, and so does a write that overlaps only
// that queued read. The read sees the first write and not the later one.
TEST_P(WorkersTest, SynchronousCallsThatMustFollowAnEarlierRequestWaitInTheQueue)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    DiskExtension* disk = DiskOf(d.device);
    Bytes before = Volume(d);
    std::vector<UserClient> clients;
    std::vector<UcHandle> handles;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(Connect("connection"));
        handles.push_back(OpenDisk(u'E', &clients.back()));
    }
    Bytes first = RandomBytes(4096, 1100), apart = RandomBytes(4096, 1101), later = RandomBytes(1024, 1102);
    Bytes back(2048, 0xEE);
    std::atomic<NTSTATUS> status[4] = {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING, STATUS_PENDING};
    std::vector<std::thread> threads;
    auto call = [&](int i, auto body) {
        threads.emplace_back([&, i, body] { status[i] = body(clients[i], handles[i]); });
    };
    KsHoldHostFsTransfers(true);
    call(0, [&](const UserClient& c, UcHandle h) { return WriteDisk(h, first, 0, &c).status; });
    ASSERT_TRUE(HeldReaches(1));
    call(1, [&](const UserClient& c, UcHandle h) { return WriteDisk(h, apart, 16384, &c).status; });
    EXPECT_TRUE(HeldReaches(2)) << "a write that overlaps nothing is under way at once";
    call(2, [&](const UserClient& c, UcHandle h) { return ReadDisk(h, &back, 3072, &c).status; });
    EXPECT_TRUE(QueuedReaches(disk, 1)) << "the read that overlaps the held write waits in the queue";
    call(3, [&](const UserClient& c, UcHandle h) { return WriteDisk(h, later, 4608, &c).status; });
    EXPECT_TRUE(QueuedReaches(disk, 2)) << "the write that overlaps the queued read waits behind it";
    EXPECT_EQ(status[2].load(), STATUS_PENDING);
    KsHoldHostFsTransfers(false);
    for (auto& t : threads)
        t.join();
    for (auto& s : status)
        EXPECT_EQ(s.load(), STATUS_SUCCESS);
    Bytes expected = Slice(first, 3072, 1024);
    Bytes rest = Slice(before, 4096, 1024);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_TRUE(back == expected) << "the read sees the write before it and not the one after it";
    EXPECT_TRUE(Slice(Volume(d), 4608, 1024) == later);
}

// A sector as one write leaves it: who wrote it (thread, that thread's write number), the
// sector's own number, and bytes that follow from the three, so that a torn or misplaced
// sector shows.
struct Stamp {
    uint32_t writer, number, sector;
};
void StampSector(uint8_t* at, Stamp stamp)
{
    std::memcpy(at, &stamp, sizeof stamp);
    std::mt19937 fill(stamp.writer * 7919u + stamp.number * 104729u + stamp.sector);
    for (size_t i = sizeof stamp; i < 512; ++i)
        at[i] = static_cast<uint8_t>(fill());
}
// The stamp of an intact sector, or writer ~0 when the sector is not one a write left whole.
Stamp ReadStamp(const uint8_t* at, uint32_t sector)
{
    Stamp stamp;
    std::memcpy(&stamp, at, sizeof stamp);
    uint8_t expected[512];
    StampSector(expected, stamp);
    if (stamp.sector != sector || std::memcmp(expected, at, 512) != 0)
        stamp.writer = ~0u;
    return stamp;
}

// Thousands of small overlapping reads, writes and flushes from many connections, each
// waiting for its call (which the sending thread may serve itself), while two more threads
// send requests without waiting, which the workers serve. Every call and every request
// completes exactly once and succeeds; every sector a read returns is whole; a read never sees
// a sector older than one its own thread wrote or read before; and the volume ends with each
// sector as the last write of the thread that wrote it last.
TEST_P(WorkersTest, SmallOverlappingRequestsFromManyConnectionsKeepArrivalOrderAndCompleteOnce)
{
    TestDisk d = MakeDisk(GetParam(), u'E', kSize, kSize);
    constexpr uint32_t kSectors = 24;  // the region every request falls in
    constexpr uint32_t kConnections = 12, kSenders = 2, kThreads = kConnections + kSenders;
    constexpr int kPerThread = 300;
    {
        Bytes initial(kSectors * 512);
        for (uint32_t s = 0; s < kSectors; ++s)
            StampSector(&initial[s * 512], {kThreads, 0, s});
        ASSERT_EQ(WriteDisk(d.handle, initial, 0).status, STATUS_SUCCESS);
    }
    // Per thread and sector: the number of its last write there (0: none).
    std::vector<std::vector<uint32_t>> lastWrite(kThreads + 1, std::vector<uint32_t>(kSectors, 0));
    std::vector<std::unique_ptr<CountedBatch>> batches;
    for (uint32_t i = 0; i < kSenders; ++i)
        batches.push_back(std::make_unique<CountedBatch>(d.device, nullptr));
    std::atomic<int> failures{0}, calls{0};
    auto pick = [](std::mt19937& rng, uint32_t* first, uint32_t* count) {
        *count = 1 + rng() % 4;
        *first = rng() % (kSectors - *count + 1);
    };
    auto stamped = [](uint32_t writer, uint32_t number, uint32_t first, uint32_t count) {
        Bytes data(count * 512);
        for (uint32_t i = 0; i < count; ++i)
            StampSector(&data[i * 512], {writer, number, first + i});
        return data;
    };
    std::vector<UserClient> clients;
    std::vector<UcHandle> handles;
    for (uint32_t t = 0; t < kConnections; ++t) {
        clients.push_back(Connect("connection"));
        handles.push_back(OpenDisk(u'E', &clients.back()));
    }
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kConnections; ++t)
        threads.emplace_back([&, t] {
            const UserClient& client = clients[t];
            UcHandle h = handles[t];
            std::mt19937 rng(7000 + t);
            // The newest write number of each writer that this thread saw in each sector.
            std::vector<std::vector<uint32_t>> seen(kThreads + 1, std::vector<uint32_t>(kSectors, 0));
            uint32_t writes = 0;
            for (int i = 0; i < kPerThread; ++i) {
                uint32_t first, count;
                pick(rng, &first, &count);
                uint32_t kind = rng() % 20;
                calls++;
                if (kind == 0) {
                    if (UcFlush(client, h) != STATUS_SUCCESS)
                        failures++;
                } else if (kind < 10) {
                    ++writes;
                    if (WriteDisk(h, stamped(t, writes, first, count), first * 512, &client).status != STATUS_SUCCESS)
                        failures++;
                    for (uint32_t s = first; s < first + count; ++s)
                        lastWrite[t][s] = seen[t][s] = writes;
                } else {
                    Bytes back(count * 512);
                    if (ReadDisk(h, &back, first * 512, &client).status != STATUS_SUCCESS)
                        failures++;
                    for (uint32_t s = first; s < first + count; ++s) {
                        Stamp got = ReadStamp(&back[(s - first) * 512], s);
                        bool whole = got.writer <= kThreads;
                        // Own writes and what was seen before came first: nothing older shows.
                        bool inOrder = whole && got.number >= seen[got.writer][s] &&
                                       (got.writer != t || got.number == lastWrite[t][s]);
                        if (!inOrder)
                            failures++;
                        else
                            seen[got.writer][s] = got.number;
                    }
                }
            }
        });
    for (uint32_t b = 0; b < kSenders; ++b)
        threads.emplace_back([&, b] {
            uint32_t t = kConnections + b;
            std::mt19937 rng(8000 + t);
            uint32_t writes = 0;
            for (int i = 0; i < kPerThread; ++i) {
                uint32_t first, count;
                pick(rng, &first, &count);
                bool write = rng() % 2;
                ++writes;
                Bytes data = write ? stamped(t, writes, first, count) : Bytes(count * 512, 0xEE);
                CountedRequest* r = batches[b]->Send(write ? IRP_MJ_WRITE : IRP_MJ_READ, first * 512, std::move(data));
                if (!r || r->returned != STATUS_PENDING)
                    failures++;
                if (write)
                    for (uint32_t s = first; s < first + count; ++s)
                        lastWrite[t][s] = writes;
            }
        });
    for (auto& t : threads)
        t.join();
    for (auto& batch : batches) {
        ExpectEachOnce(*batch, STATUS_SUCCESS);
        for (auto& r : batch->Requests()) {
            if (r->write)
                continue;
            for (uint32_t i = 0; i < r->data.size() / 512; ++i)
                EXPECT_LE(ReadStamp(&r->data[i * 512], static_cast<uint32_t>(r->offset / 512) + i).writer, kThreads)
                    << "a torn sector at " << r->offset / 512 + i;
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(calls.load(), static_cast<int>(kConnections) * kPerThread);
    Bytes volume(kSectors * 512);
    ASSERT_EQ(ReadDisk(d.handle, &volume, 0).status, STATUS_SUCCESS);
    for (uint32_t s = 0; s < kSectors; ++s) {
        Stamp last = ReadStamp(&volume[s * 512], s);
        ASSERT_LE(last.writer, kThreads) << "sector " << s;
        EXPECT_EQ(last.number, lastWrite[last.writer][s]) << "sector " << s << " ends as its writer's last write";
    }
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
