// Several disks busy at once from several threads, and disks made and taken down while others
// work, with every pool block accounted for afterwards.
#include <gmock/gmock.h>

#include <atomic>
#include <random>
#include <thread>

#include "veldra_client.h"

namespace {

// Keeps several disks busy from several threads and compares the data read back with copies held
// in memory. MakeDisks builds the disks and Zero gives them known contents; the worker threads
// then open their own handles and call Exercise on regions that no other thread touches, so the
// models need no lock. Failures are counted in atomics and checked on the main thread after the
// joins, together with pool counts taken while the disks were idle.
constexpr int64_t kSize = 1024 * 1024 + 512;
constexpr int kThreadsPerDisk = 2;
// The header's 512 bytes are not part of the volume: 1049088 - 512 leaves 1048576 bytes, so each
// of the two threads gets 524288 bytes, or 1024 sectors.
constexpr size_t kRegion = (kSize - 512) / kThreadsPerDisk;

struct Disk {
    char16_t letter;
    KeyMaterial material;
    std::string image;
};

// Writes and reads random runs of sectors within one region of a disk, keeping the region's
// expected contents in model and checking every read against it.
void Exercise(UserClient client, UcHandle h, size_t regionStart, int rounds, uint32_t seed, Bytes* model,
              std::atomic<int>* failures)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; ++i) {
        size_t sectors = 1 + rng() % 32;
        // The start is drawn so that the run ends inside the region: a run of 32 sectors can start
        // at sectors 0 to 992, and 992 + 32 is exactly 1024.
        size_t at = (rng() % (kRegion / 512 - sectors + 1)) * 512;
        Bytes data = RandomBytes(sectors * 512, static_cast<uint32_t>(rng()));
        NTSTATUS status = UcWrite(client, h, data.data(), static_cast<ULONG>(data.size()),
                                  static_cast<int64_t>(regionStart + at), nullptr);
        if (status != STATUS_SUCCESS) {
            ++*failures;
            continue;
        }
        std::copy(data.begin(), data.end(), model->begin() + static_cast<long>(at));
        size_t readAt = (rng() % (kRegion / 512 - sectors + 1)) * 512;
        Bytes back(sectors * 512);
        status = UcRead(client, h, back.data(), static_cast<ULONG>(back.size()),
                        static_cast<int64_t>(regionStart + readAt), nullptr);
        if (status != STATUS_SUCCESS ||
            !std::equal(back.begin(), back.end(), model->begin() + static_cast<long>(readAt)))
            ++*failures;
    }
}

class ConcurrencyTest : public VeldraTest {
protected:
    // Algorithms alternate by position, AES first and XOR second, so "CDEF" puts AES on C and E.
    // The seed moves by 10 for each disk because Material uses both seed and seed + 1.
    std::vector<Disk> MakeDisks(const std::u16string& letters)
    {
        std::vector<Disk> disks;
        uint32_t seed = 500;
        for (char16_t letter : letters) {
            int32_t algorithm = disks.size() % 2 ? korrin::kXor : korrin::kAes;
            Disk d{letter, Material(algorithm, seed += 10), ""};
            uint32_t kh = CreateKey(d.material);
            std::string name = std::string("disk-") + static_cast<char>(letter) + ".img";
            d.image = MakeImage(kSize, name.c_str());
            EXPECT_EQ(CreateDisk(letter, d.image, kSize, kh), STATUS_SUCCESS);
            disks.push_back(d);
        }
        return disks;
    }

    // Writes zeros through the disk over its whole volume, so that the model of every region
    // starts from plain zeros.
    void Zero(char16_t letter)
    {
        UcHandle h = OpenDisk(letter);
        Bytes zeros(kSize - 512, 0);
        EXPECT_EQ(WriteDisk(h, zeros, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(UcClose(app_, h), STATUS_SUCCESS);
    }
};

TEST_F(ConcurrencyTest, SeveralDisksInParallelFromSeveralThreads)
{
    std::vector<Disk> disks = MakeDisks(u"CDEF");
    for (auto& d : disks)
        Zero(d.letter);
    PoolSnapshot idle = PoolSnapshot::Take();

    std::atomic<int> failures{0};
    // Sized in full before the threads start, so that each thread can fill its own element without
    // moving the others.
    std::vector<std::vector<Bytes>> models(disks.size(), std::vector<Bytes>(kThreadsPerDisk));
    std::vector<std::thread> threads;
    for (size_t d = 0; d < disks.size(); ++d)
        for (int t = 0; t < kThreadsPerDisk; ++t)
            threads.emplace_back([&, d, t] {
                UserClient client = Connect("worker");
                UcHandle h = OpenDisk(disks[d].letter, &client);
                models[d][t] = Bytes(kRegion, 0);
                // Thread 1 starts at byte 524288. The seeds differ for all the threads, from 0 and
                // 1 on the first disk to 30 and 31 on the fourth.
                Exercise(client, h, t * kRegion, 60, static_cast<uint32_t>(d * 10 + t), &models[d][t], &failures);
                UcClose(client, h);
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(PoolSnapshot::Take(), idle);

    for (size_t d = 0; d < disks.size(); ++d) {
        SCOPED_TRACE(static_cast<char>(disks[d].letter));
        Bytes image = ReadHostFile(disks[d].image);
        // The host file must hold the stored form of each model, which checks the placement as
        // well as the encryption. Region 1 starts in the file at 512 + 524288 = 524800, because
        // the header comes first.
        for (int t = 0; t < kThreadsPerDisk; ++t)
            EXPECT_TRUE(Bytes(image.begin() + 512 + t * kRegion, image.begin() + 512 + (t + 1) * kRegion) ==
                        StoredForm(disks[d].material, models[d][t]));
        ASSERT_EQ(Remove(disks[d].letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(disks[d].letter), STATUS_SUCCESS);
    }
}

TEST_F(ConcurrencyTest, CreateAndDeleteChurnWhileOtherDisksAreBusy)
{
    KeyMaterial churnKey = Material(korrin::kXor, 900);
    uint32_t churnHandle = CreateKey(churnKey);
    std::string churnImage = MakeImage(kSize, "churn.img");
    std::vector<Disk> busy = MakeDisks(u"CD");
    for (auto& d : busy)
        Zero(d.letter);
    PoolSnapshot idle = PoolSnapshot::Take();

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (size_t d = 0; d < busy.size(); ++d)
        threads.emplace_back([&, d] {
            UserClient client = Connect("busy");
            UcHandle h = OpenDisk(busy[d].letter, &client);
            // The model lives across the calls of Exercise, since later calls read sectors that
            // earlier ones wrote. The stop flag is looked at between calls, so a batch of five
            // rounds that has started is finished.
            Bytes model(kRegion, 0);
            for (uint32_t round = 0; !stop; ++round)
                Exercise(client, h, 0, 5, round * 7 + static_cast<uint32_t>(d), &model, &failures);
            UcClose(client, h);
        });

    // A reader that keeps hitting the churned disk while it comes and goes.
    std::atomic<int> unexpected{0};
    std::atomic<int> served{0};
    UserClient reader = Connect("reader");
    std::mutex handleLock;
    UcHandle churnHandleOpen = 0;
    threads.emplace_back([&] {
        Bytes sector(512);
        while (!stop) {
            // The handle stays open while a read with it runs.
            std::unique_lock<std::mutex> guard(handleLock);
            if (!churnHandleOpen) {
                guard.unlock();
                std::this_thread::yield();
                continue;
            }
            // The main thread may remove or delete the disk around this read, so not-ready is an
            // accepted answer; any other failure counts as unexpected.
            NTSTATUS status = UcRead(reader, churnHandleOpen, sector.data(), 512, 0, nullptr);
            if (status == STATUS_SUCCESS)
                ++served;
            else if (status != STATUS_DEVICE_NOT_READY)
                ++unexpected;
        }
    });

    for (int round = 0; round < 40; ++round) {
        char16_t letter = static_cast<char16_t>(u'P' + round % 4);
        ASSERT_EQ(CreateDisk(letter, churnImage, kSize, churnHandle), STATUS_SUCCESS);
        UcHandle h = OpenDisk(letter, &reader);
        Bytes data = RandomBytes(4096, static_cast<uint32_t>(round));
        EXPECT_EQ(WriteDisk(h, data, 8192, &reader).status, STATUS_SUCCESS);
        {
            std::lock_guard<std::mutex> guard(handleLock);
            churnHandleOpen = h;
        }
        Bytes back(4096);
        EXPECT_EQ(ReadDisk(h, &back, 8192, &reader).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        ASSERT_EQ(Remove(letter), STATUS_SUCCESS);
        ASSERT_EQ(Delete(letter), STATUS_SUCCESS);
        EXPECT_EQ(ReadDisk(h, &back, 8192, &reader).status, STATUS_DEVICE_NOT_READY);
        {
            // Taking the lock waits for a read in progress, and the zero keeps the reader from
            // starting another with this handle, so the close below cannot pull the handle away
            // from a running read.
            std::lock_guard<std::mutex> guard(handleLock);
            churnHandleOpen = 0;
        }
        EXPECT_EQ(UcClose(reader, h), STATUS_SUCCESS);
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(served.load(), 0);
    // Bit 0 is A, so C and D give 4 + 8 = 0x0C, and no letter from P to S is left.
    EXPECT_EQ(Mask(), 0x0Cu);
    EXPECT_EQ(PoolSnapshot::Take(), idle);
}

}  // namespace
