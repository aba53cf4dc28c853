// A disk's size change: a grown image is served to its new end, and the requests that would
// shrink a disk or name none are refused without changing it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "veldra_client.h"
#include "veldra_disk/disk_records.h"
#include "wait_until.h"

namespace {

constexpr int64_t kSize = 64 * 1024 + 512;
constexpr int64_t kGrown = kSize + 128 * 1024;

class GrowTest : public VeldraTest {
protected:
    NTSTATUS SetSize(char16_t letter, int64_t size, ULONG inLength = veldra::kLetterRequestBytes)
    {
        auto r = Request(letter, u"", size);
        return Control(veldra::kIoctlSetSize, &r, inLength, 0).status;
    }

    int64_t Length(UcHandle h)
    {
        int64_t length = -1;
        ULONG returned = 0;
        EXPECT_EQ(
            UcDeviceIoControl(app_, h, veldra::kIoctlDiskGetLengthInfo, nullptr, 0, &length, sizeof length, &returned),
            STATUS_SUCCESS);
        return length;
    }
};

TEST_F(GrowTest, AGrownDiskServesItsNewEndOnly)
{
    KeyMaterial material = Material(korrin::kAes, 7);
    std::string image = MakeImage(kSize);
    ASSERT_EQ(CreateDisk(u'E', image, kSize, CreateKey(material)), STATUS_SUCCESS);
    UcHandle h = OpenDisk(u'E');
    const Bytes plain = RandomBytes(4096, 9);
    Bytes back(plain.size());
    // Before the change the range past the old end is refused both ways.
    EXPECT_EQ(WriteDisk(h, plain, kSize).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ReadDisk(h, &back, kSize).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Length(h), kSize - 512);

    ASSERT_EQ(truncate(image.c_str(), kGrown), 0);
    ASSERT_EQ(SetSize(u'E', kGrown), STATUS_SUCCESS);
    EXPECT_EQ(Length(h), kGrown - 512);
    ASSERT_EQ(WriteDisk(h, plain, kSize).status, STATUS_SUCCESS);
    ASSERT_EQ(ReadDisk(h, &back, kSize).status, STATUS_SUCCESS);
    EXPECT_EQ(back, plain);
    // The sectors reach the image encrypted, right after the volume's old end.
    Bytes stored = ReadHostFile(image);
    ASSERT_EQ(static_cast<int64_t>(stored.size()), kGrown);
    EXPECT_NE(Bytes(stored.begin() + 512 + kSize, stored.begin() + 512 + kSize + 4096), plain);
    // The new end is the end: past it is still refused.
    EXPECT_EQ(ReadDisk(h, &back, kGrown).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(UcClose(app_, h), STATUS_SUCCESS);
    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);
}

// Transfers at the old end go on while the disk grows: the last sector inside is always served,
// the first one past it is refused until the change and served from the change on.
TEST_F(GrowTest, TransfersAtTheOldEndRaceTheChangeSafely)
{
    std::string image = MakeImage(kSize);
    ASSERT_EQ(CreateDisk(u'E', image, kSize, CreateKey(Material(korrin::kAes, 3))), STATUS_SUCCESS);
    ASSERT_EQ(truncate(image.c_str(), kGrown), 0);
    UserClient other = Connect("writer");
    UcHandle h = OpenDisk(u'E', &other);
    std::atomic<bool> grown{false}, stop{false}, failed{false};
    std::atomic<int> rounds{0};
    std::string failure;  // written by the writer only, read once it has ended
    std::thread writer([&] {
        const Bytes sector(512, 0x3C);
        for (int i = 0; !stop.load() && i < 100000 && failure.empty(); ++i) {
            // Read before the transfer: a change seen done here was done before it was sent.
            const bool after = grown.load();
            if (WriteDisk(h, sector, kSize - 512, &other).status != STATUS_SUCCESS)
                failure = "inside refused in round " + std::to_string(i);
            NTSTATUS past = WriteDisk(h, sector, kSize, &other).status;
            if (after && past != STATUS_SUCCESS)
                failure = "past the old end refused after the change, round " + std::to_string(i);
            if (past != STATUS_SUCCESS && past != STATUS_INVALID_PARAMETER)
                failure = "past the old end failed otherwise, round " + std::to_string(i);
            failed.store(!failure.empty());
            rounds.fetch_add(1);
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return rounds.load() > 10 || failed.load(); }));
    EXPECT_EQ(SetSize(u'E', kGrown), STATUS_SUCCESS);
    grown.store(true);
    const int at = rounds.load();
    EXPECT_TRUE(WaitUntil([&] { return rounds.load() > at + 10 || failed.load(); }));
    stop.store(true);
    writer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(UcClose(other, h), STATUS_SUCCESS);
    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);
}

TEST_F(GrowTest, RefusedChangesLeaveTheSizeAlone)
{
    std::string image = MakeImage(kSize);
    ASSERT_EQ(CreateDisk(u'E', image, kSize, CreateKey(Material(korrin::kXor, 1))), STATUS_SUCCESS);
    UcHandle h = OpenDisk(u'E');
    struct Case {
        const char* name;
        char16_t letter;
        int64_t size;
        ULONG inLength;
        NTSTATUS status;
    };
    for (const Case& c : {
             Case{"shrink", u'E', kSize - 512, veldra::kLetterRequestBytes, STATUS_INVALID_PARAMETER},
             Case{"part of a sector", u'E', kGrown + 100, veldra::kLetterRequestBytes, STATUS_INVALID_PARAMETER},
             Case{"no such disk", u'F', kGrown, veldra::kLetterRequestBytes, STATUS_NO_SUCH_DEVICE},
             Case{"short request", u'E', kGrown, veldra::kLetterRequestBytes - 2, STATUS_INVALID_PARAMETER},
             Case{"same size", u'E', kSize, veldra::kLetterRequestBytes, STATUS_SUCCESS},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SetSize(c.letter, c.size, c.inLength), c.status);
        EXPECT_EQ(Length(h), kSize - 512);
    }
    EXPECT_EQ(UcClose(app_, h), STATUS_SUCCESS);
    ASSERT_EQ(Remove(u'E'), STATUS_SUCCESS);
    ASSERT_EQ(Delete(u'E'), STATUS_SUCCESS);
}

}  // namespace
