// A disk created read-only and the count of handles open on a disk, as the driver answers them.
#include "veldra_client.h"
#include "veldra_disk/disk_records.h"

namespace {

// The image is a 512-byte header followed by a 64 KiB volume, so the size given to the driver is
// 66048 bytes while the volume itself ends at 65536.
constexpr int64_t kSize = 64 * 1024 + 512;

class ReadOnlyDiskTest : public VeldraTest {
protected:
    // Sends the ordinary create request with the 32-bit options word directly behind it. The two
    // copies fill sizeof r plus four bytes, which kCreateRequestWithOptionsBytes has to cover.
    NTSTATUS CreateWithOptions(char16_t letter, const std::string& image, uint32_t keyHandle, uint32_t options)
    {
        auto r = Request(letter, DosPath(image), kSize, keyHandle);
        uint8_t record[veldra::kCreateRequestWithOptionsBytes];
        std::memcpy(record, &r, sizeof r);
        std::memcpy(record + sizeof r, &options, sizeof options);
        return Control(veldra::kIoctlCreate, record, sizeof record, 0).status;
    }

    // The driver's count for a letter, or UINT32_MAX when it refuses.
    uint32_t Opens(char16_t letter)
    {
        // One record serves as input and output: the letter goes in, and the four-byte count comes
        // back over the start of r. A reply of another length counts as a refusal, so leftover
        // request bytes are not read as a count.
        auto r = Request(letter);
        Reply reply = Control(veldra::kIoctlOpenCount, &r, veldra::kLetterRequestBytes, sizeof(uint32_t));
        if (reply.status != STATUS_SUCCESS || reply.returned != sizeof(uint32_t))
            return UINT32_MAX;
        uint32_t opens;
        std::memcpy(&opens, &r, sizeof opens);
        return opens;
    }

    // Sends a control code without an output buffer, so the status is the whole answer; the
    // returned length is needed by the call and then dropped.
    NTSTATUS Ask(UcHandle disk, ULONG code, void* in = nullptr, ULONG inLength = 0)
    {
        ULONG returned = 0;
        return UcDeviceIoControl(app_, disk, code, in, inLength, nullptr, 0, &returned);
    }
};

TEST_F(ReadOnlyDiskTest, AReadOnlyDiskRefusesWritesAndSaysSoWhileItsImageKeepsItsBytes)
{
    uint32_t key = CreateKey(Material(korrin::kAes, 5));
    std::string writable = MakeImage(kSize, "rw.img"), readOnly = MakeImage(kSize, "ro.img");
    ASSERT_EQ(CreateWithOptions(u'E', writable, key, 0), STATUS_SUCCESS);
    ASSERT_EQ(CreateWithOptions(u'F', readOnly, key, veldra::kCreateOptionReadOnly), STATUS_SUCCESS);
    const Bytes stored = ReadHostFile(readOnly);
    UcHandle e = OpenDisk(u'E'), f = OpenDisk(u'F');
    Bytes data = RandomBytes(4096, 6), back(4096);
    veldra::SetPartitionInformation type{0x07};
    struct Case {
        UcHandle disk;
        NTSTATUS write, writable, setType;
    } cases[] = {
        {e, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        {f, STATUS_MEDIA_WRITE_PROTECTED, STATUS_MEDIA_WRITE_PROTECTED, STATUS_MEDIA_WRITE_PROTECTED},
    };
    // After the writable disk's pass, back equals data. The read-only disk's read must therefore
    // really replace those bytes with its own for the comparison to come out false.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk == e ? "writable" : "read-only");
        EXPECT_EQ(WriteDisk(c.disk, data, 0).status, c.write);
        EXPECT_EQ(ReadDisk(c.disk, &back, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(back == data, c.write == STATUS_SUCCESS);
        EXPECT_EQ(Ask(c.disk, veldra::kIoctlDiskIsWritable), c.writable);
        EXPECT_EQ(Ask(c.disk, veldra::kIoctlDiskSetPartitionInfo, &type, sizeof type), c.setType);
    }
    EXPECT_EQ(ReadHostFile(readOnly), stored);
    EXPECT_EQ(UcClose(app_, e), STATUS_SUCCESS);
    EXPECT_EQ(UcClose(app_, f), STATUS_SUCCESS);
}

TEST_F(ReadOnlyDiskTest, TheOpenCountFollowsOpensAndCloses)
{
    uint32_t key = CreateKey(Material(korrin::kAes, 7));
    ASSERT_EQ(CreateWithOptions(u'G', MakeImage(kSize), key, 0), STATUS_SUCCESS);
    EXPECT_EQ(Opens(u'G'), 0u);
    // Two handles of one application count separately, and each close takes off one: the count
    // goes 0, 2, 1, 0.
    UcHandle first = OpenDisk(u'G'), second = OpenDisk(u'G');
    EXPECT_EQ(Opens(u'G'), 2u);
    EXPECT_EQ(UcClose(app_, first), STATUS_SUCCESS);
    EXPECT_EQ(Opens(u'G'), 1u);
    EXPECT_EQ(UcClose(app_, second), STATUS_SUCCESS);
    EXPECT_EQ(Opens(u'G'), 0u);
    EXPECT_EQ(Opens(u'H'), UINT32_MAX) << "no disk at H:";
    auto shortRequest = Request(u'G');
    // The disk at G still exists here, so the input length of 2 is what gets refused.
    EXPECT_EQ(Control(veldra::kIoctlOpenCount, &shortRequest, 2, sizeof(uint32_t)).status, STATUS_INVALID_PARAMETER);
}

}  // namespace
