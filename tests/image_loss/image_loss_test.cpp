// Disks whose image lives on a file system that loses its connection (failing_fs, a FUSE
// pass-through): the first transfer that meets the loss fails with STATUS_DEVICE_NOT_READY,
// the disk stays lost, it can still be taken down, and every write acknowledged before the
// loss is in the backing file in its stored form.
#include <latch>
#include <thread>

#include "fuse_disk_fixture.h"

namespace {

// Two parameterized tests run disks over an image on the FUSE file system and keep `expected`, a
// byte copy of the backing file that is updated with each acknowledged write. Both write while the
// file system works, tell it to fail through `fs_.Command`, and check the statuses that follow.
// Then the order matters: the disk is taken down, the pool is compared with its snapshot, the file
// system is unmounted, and the backing file is compared with `expected`. Volume offset x lies at
// file offset 512 + x, after the header.
constexpr int64_t kSize = 256 * 1024 + 512;  // DiskSize, and the image file's length

using FuseLossTest = FuseDiskTest;

// ---- the loss met by one request ------------------------------------------------------------

struct LossCase {
    const char* name;
    Method method;
    int32_t algorithm;
    bool metByRead;  // the first request after the loss is a read, not a write
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the struct's raw bytes.
void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class LossTest : public FuseLossTest, public ::testing::WithParamInterface<LossCase> {};

// Takes one disk through acknowledged writes, the request that meets the loss, refusals at the
// intake, check-verify and device control, then takedown. The pool snapshot is taken after the key
// is created, so the key's blocks count on both sides of the later comparison.
TEST_P(LossTest, LostDiskRefusesTransfersAndKeepsAcknowledgedWrites)
{
    const LossCase& c = GetParam();
    material_ = Material(c.algorithm, 300);
    kh_ = CreateKey(material_);  // the key's own blocks stay until it is freed
    PoolSnapshot before = PoolSnapshot::Take();
    std::string backingImage;
    TestDisk d = MakeFuseDisk(c.method, u'L', &backingImage, kSize);
    ASSERT_NE(d.device, nullptr);
    Bytes expected = ReadHostFile(backingImage);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kSize));
    const Bytes header = Slice(expected, 0, 512);

    // Acknowledged writes, the fourth over part of the first, the last at the end of the disk.
    struct Write {
        int64_t offset;
        size_t bytes;
    };
    // Offsets are within the volume. The fourth write covers 3072 to 5119, so it replaces the last
    // 1024 bytes of the first and runs 1024 past it; the last starts at 261120 and ends at 262144,
    // the volume's end.
    const Write writes[] = {{0, 4096}, {8192, 512}, {65536, 32768}, {3072, 2048}, {kSize - 512 - 1024, 1024}};
    uint32_t seed = 1;
    for (const Write& w : writes) {
        SCOPED_TRACE(w.offset);
        Bytes data = RandomBytes(w.bytes, seed++);
        Reply r = WriteDisk(d.handle, data, w.offset);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.returned, w.bytes);
        // Updating in write order leaves the fourth write's bytes where it overlaps the first, as
        // in the image.
        Store(&expected, w.offset, data);
        Bytes back(w.bytes);
        // The read-back has to come before the next write: after the fourth, the first would no
        // longer read back as its own data.
        ASSERT_EQ(ReadDisk(d.handle, &back, w.offset).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    }
    EXPECT_EQ(CheckVerify(d), STATUS_SUCCESS) << "the image is reachable";
    EXPECT_FALSE(DiskOf(d.device)->ImageLost);

    ASSERT_TRUE(fs_.Command("lose"));
    // The fill pattern makes a stray copy into the caller's buffer visible. It matters for the
    // cases where a read meets the loss; a write does not touch this buffer.
    Bytes buffer(4096, 0xEE);
    // The data of seed 99 is not stored in `expected`, so if this write reached the image, the
    // final comparison would fail.
    Reply r = c.metByRead ? ReadDisk(d.handle, &buffer, 0) : WriteDisk(d.handle, RandomBytes(4096, 99), 0);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(buffer, Bytes(4096, 0xEE)) << "nothing reaches the caller of a failed read";
    EXPECT_TRUE(DiskOf(d.device)->ImageLost);
    EXPECT_TRUE(d.device->Flags & DO_VERIFY_VOLUME);
    EXPECT_EQ(IoGetDeviceToVerify(KeGetCurrentThread()), d.device);

    // Refused at the intake from now on, also once the volume's verification has been done.
    for (bool verified : {false, true}) {
        SCOPED_TRACE(verified ? "after verification" : "before verification");
        if (verified)
            d.device->Flags &= ~DO_VERIFY_VOLUME;
        // The status tells the two failures apart: the transfer that met the loss got
        // STATUS_DEVICE_NOT_READY, while one refused at the intake gets STATUS_VERIFY_REQUIRED.
        r = ReadDisk(d.handle, &buffer, 8192);
        EXPECT_EQ(r.status, STATUS_VERIFY_REQUIRED);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(buffer, Bytes(4096, 0xEE));
        r = WriteDisk(d.handle, RandomBytes(512, 98), 8192);
        EXPECT_EQ(r.status, STATUS_VERIFY_REQUIRED);
        EXPECT_EQ(r.returned, 0u);
    }
    EXPECT_FALSE(d.device->Flags & DO_VERIFY_VOLUME) << "an unmounted volume is not marked by the intake";

    // Check-verify is answered at the intake: mounted or not.
    EXPECT_EQ(CheckVerify(d), STATUS_IO_DEVICE_ERROR);
    EXPECT_FALSE(d.device->Flags & DO_VERIFY_VOLUME);
    // Setting the flag by hand stands in for a mounted file system, which changes the check-verify
    // answer and makes the intake mark the volume.
    d.device->Vpb->Flags |= VPB_MOUNTED;
    EXPECT_EQ(CheckVerify(d), STATUS_VERIFY_REQUIRED);
    EXPECT_TRUE(d.device->Flags & DO_VERIFY_VOLUME);
    r = ReadDisk(d.handle, &buffer, 0);
    EXPECT_EQ(r.status, STATUS_VERIFY_REQUIRED);
    // Check-verify has already set the flag, so it is cleared here to show that the refused write
    // sets it by itself.
    d.device->Flags &= ~DO_VERIFY_VOLUME;
    r = WriteDisk(d.handle, RandomBytes(512, 97), 0);
    EXPECT_EQ(r.status, STATUS_VERIFY_REQUIRED);
    EXPECT_TRUE(d.device->Flags & DO_VERIFY_VOLUME) << "a mounted volume is marked again";
    d.device->Vpb->Flags &= ~VPB_MOUNTED;
    d.device->Flags &= ~DO_VERIFY_VOLUME;

    // Other device-control requests are still served: those that need no image succeed, a
    // header read meets the lost file system.
    veldra::DiskGeometry g{};
    EXPECT_EQ(DiskControl(d, veldra::kIoctlDiskGetDriveGeometry, &g, 0, sizeof g).status, STATUS_SUCCESS);
    // Integer division drops the header's 512 bytes: 262656 / 65536 gives 4, the same as for the
    // 262144 bytes of the volume.
    EXPECT_EQ(g.Cylinders, kSize / 65536);
    veldra::PartitionInformation p{};
    r = DiskControl(d, veldra::kIoctlDiskGetPartitionInfo, &p, 0, sizeof p);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(r.returned, 0u);

    TakeDown(d);
    EXPECT_EQ(PoolSnapshot::Take(), before);
    EXPECT_EQ(Mask(), 0u);

    ASSERT_TRUE(fs_.Unmount()) << fs_.Log();
    Bytes image = ReadHostFile(backingImage);
    ASSERT_EQ(image.size(), static_cast<size_t>(kSize));
    EXPECT_EQ(Slice(image, 0, 512), header) << "the header is unchanged";
    for (const Write& w : writes) {
        SCOPED_TRACE(w.offset);
        EXPECT_EQ(Slice(image, 512 + static_cast<size_t>(w.offset), w.bytes),
                  Slice(expected, 512 + static_cast<size_t>(w.offset), w.bytes));
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both images. This also covers
    // bytes outside the writes, which the loop above does not look at.
    EXPECT_TRUE(image == expected) << "nothing but the acknowledged writes changed the image";
}

// Four of the eight combinations are enough to pair each method with each algorithm, and each of
// those with both a read and a write.
const LossCase kLossCases[] = {
    {"ByHandleAesWrite", Method::ByHandle, korrin::kAes, false},
    {"DirectXorWrite", Method::Direct, korrin::kXor, false},
    {"ByHandleXorRead", Method::ByHandle, korrin::kXor, true},
    {"DirectAesRead", Method::Direct, korrin::kAes, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LossTest, ::testing::ValuesIn(kLossCases),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// ---- the loss in the middle of a burst ------------------------------------------------------

class BurstLossTest : public FuseLossTest, public ::testing::WithParamInterface<Method> {};

// Six threads send 48 writes to separate 4096-byte slots while the file system accepts just 17 of
// them. Since the slots do not overlap, the expected image does not depend on the order in which
// the writes finish.
TEST_P(BurstLossTest, EachWriteIsKeptOrFailsWithALossStatus)
{
    constexpr int kThreads = 6;
    constexpr int kWritesPerThread = 8;
    constexpr size_t kBytes = 4096;  // one file-system write each
    constexpr long kPassing = 17;    // writes that the file system still takes
    // The burst takes 48 * 4096 = 196608 bytes; with 4096 more for the early write that is 200704,
    // within the volume's 262144.
    static_assert(int64_t{kThreads} * kWritesPerThread * kBytes + 4096 <= kSize - 512);

    material_ = Material(korrin::kAes, 400);
    kh_ = CreateKey(material_);
    PoolSnapshot before = PoolSnapshot::Take();
    std::string backingImage;
    TestDisk d = MakeFuseDisk(GetParam(), u'M', &backingImage, kSize);
    ASSERT_NE(d.device, nullptr);
    Bytes expected = ReadHostFile(backingImage);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kSize));
    const Bytes original = expected;

    // One write before the burst, at the end of the volume, clear of the burst's range.
    constexpr int64_t kEarlyOffset = kSize - 512 - 4096;
    Bytes early = RandomBytes(4096, 7);
    ASSERT_EQ(WriteDisk(d.handle, early, kEarlyOffset).status, STATUS_SUCCESS);
    Store(&expected, kEarlyOffset, early);

    // Sent after the early write, which would otherwise use up one of the 17 and upset the exact
    // count below.
    ASSERT_TRUE(fs_.Command("lose-after " + std::to_string(kPassing)));
    struct Outcome {
        // A slot that no thread filled keeps STATUS_PENDING and fails the status check below, as
        // it is neither success nor a loss status.
        NTSTATUS status = STATUS_PENDING;
        ULONG returned = 0;
    };
    // Sized before the threads start, so each thread fills its own elements without a lock and
    // nothing reallocates.
    std::vector<Outcome> outcomes(kThreads * kWritesPerThread);
    auto offsetOf = [](int k) { return static_cast<int64_t>(k) * static_cast<int64_t>(kBytes); };
    // The data follows from k alone, so it can be made again after the join instead of being kept.
    auto dataOf = [](int k) { return RandomBytes(kBytes, 1000 + static_cast<uint32_t>(k)); };
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            UserClient client = Connect("writer");
            UcHandle h = OpenDisk(d.letter, &client);
            // Waits until every thread has its client and handle, so that the writes overlap.
            start.arrive_and_wait();
            for (int i = 0; i < kWritesPerThread; ++i) {
                // Thread 2 at i = 3 gets k = 19, which is volume offset 77824.
                int k = t * kWritesPerThread + i;
                Bytes data = dataOf(k);
                Outcome& o = outcomes[static_cast<size_t>(k)];
                o.status = UcWrite(client, h, data.data(), kBytes, offsetOf(k), &o.returned);
            }
            EXPECT_EQ(UcClose(client, h), STATUS_SUCCESS);
        });
    for (auto& t : threads)
        t.join();

    int succeeded = 0, notReady = 0, refused = 0;
    for (size_t k = 0; k < outcomes.size(); ++k) {
        SCOPED_TRACE(k);
        const Outcome& o = outcomes[k];
        if (o.status == STATUS_SUCCESS) {
            ++succeeded;
            EXPECT_EQ(o.returned, kBytes);
            Store(&expected, offsetOf(static_cast<int>(k)), dataOf(static_cast<int>(k)));
        } else {
            EXPECT_TRUE(o.status == STATUS_DEVICE_NOT_READY || o.status == STATUS_VERIFY_REQUIRED)
                << "status " << Hex8(static_cast<uint32_t>(o.status));
            EXPECT_EQ(o.returned, 0u);
            ++(o.status == STATUS_DEVICE_NOT_READY ? notReady : refused);
        }
    }
    EXPECT_EQ(succeeded, kPassing) << "every write that the file system took was acknowledged";
    // More than one is allowed, because other writes may already be past the intake when the loss
    // is noticed.
    EXPECT_GE(notReady, 1) << "the write that met the loss";
    EXPECT_EQ(succeeded + notReady + refused, kThreads * kWritesPerThread);
    EXPECT_TRUE(DiskOf(d.device)->ImageLost);

    TakeDown(d);
    EXPECT_EQ(PoolSnapshot::Take(), before);

    ASSERT_TRUE(fs_.Unmount()) << fs_.Log();
    Bytes image = ReadHostFile(backingImage);
    ASSERT_EQ(image.size(), static_cast<size_t>(kSize));
    EXPECT_EQ(Slice(image, 0, 512), Slice(original, 0, 512)) << "the header is unchanged";
    EXPECT_EQ(Slice(image, 512 + kEarlyOffset, 4096), Slice(expected, 512 + kEarlyOffset, 4096));
    // For a failed write `expected` still holds the bytes from before the burst, so this also
    // shows that none of its data landed.
    for (size_t k = 0; k < outcomes.size(); ++k) {
        SCOPED_TRACE(k);
        size_t at = 512 + static_cast<size_t>(offsetOf(static_cast<int>(k)));
        EXPECT_EQ(Slice(image, at, kBytes), Slice(expected, at, kBytes))
            << (outcomes[k].status == STATUS_SUCCESS ? "an acknowledged write is missing"
                                                     : "a failed write reached the image");
    }
    EXPECT_TRUE(image == expected);
}

INSTANTIATE_TEST_SUITE_P(Methods, BurstLossTest, ::testing::Values(Method::ByHandle, Method::Direct),
                         [](const ::testing::TestParamInfo<Method>& info) {
                             return info.param == Method::ByHandle ? "ByHandle" : "Direct";
                         });

}  // namespace
