// An image on a block device (a loop device over a file here): create writes the header over
// its start and the volume is the rest of it; mount serves it like an image file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tool_process.h"

namespace {

// Runs create, info and mount on a loop device whose backing file the tests can read directly, so
// they see both what the tool reports and which bytes reached the device. SetUp makes a zeroed 1
// MiB file and attaches it, or skips the test without root or a loop device; TearDown detaches it.
// The tests go from refused creates, which must leave the file all zeros, to forced ones, and then
// check the volume through a mounted disk or in the stored bytes.
class BlockDeviceTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to attach a loop device";
        backing_ = Image("backing.img");
        WriteFileBytes(backing_, Bytes(kDeviceBytes, 0));
        // losetup -f takes the first free loop device and --show prints its path, followed by a
        // newline that is cut off below.
        RunResult r = RunProgram("/bin/sh", {"-c", "exec losetup --show -f '" + backing_ + "'"});
        if (r.exitCode != 0)
            GTEST_SKIP() << "no loop device here (losetup --show -f: " << r.err << ")";
        device_ = r.out.substr(0, r.out.find('\n'));
    }

    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp; device_ is then still empty and there is
        // nothing to detach.
        if (!device_.empty())
            RunProgram("/bin/sh", {"-c", "exec losetup -d '" + device_ + "'"});
        HostTest::TearDown();
    }

    RunResult CreateOnDevice(const std::vector<std::string>& more)
    {
        // --force is left to the caller, because creating without it is one of the refusals under
        // test.
        return Tool(With(With({"create", device_, "--passphrase-file", pass_, "--force-password"}, kFastKdf), more));
    }

    static constexpr size_t kDeviceBytes = 1 << 20;
    // The default cipher, aes-xts, starts the volume at 4096.
    static constexpr size_t kVolumeOffset = 4096;
    std::string backing_, device_;
};

TEST_F(BlockDeviceTest, TheVolumeIsTheDeviceAfterTheHeaderAndMountServesIt)
{
    StartHost();
    const std::string volume = std::to_string(kDeviceBytes - kVolumeOffset);
    // The three refusals of this test differ in exit code: 1 without --force, 2 for a --size, 6
    // while the device is mounted.
    RunResult refused = CreateOnDevice({});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(Contains(refused.err, device_ + " is a block device: create writes the header over its first 512 "
                                                "bytes"))
        << refused.err;
    RunResult sized = CreateOnDevice({"--force", "--size", "64K"});
    EXPECT_EQ(sized.exitCode, 2);
    EXPECT_TRUE(Contains(sized.err, volume + " bytes for " + device_ + ": leave out --size")) << sized.err;
    EXPECT_EQ(ReadFileBytes(backing_), Bytes(kDeviceBytes, 0)) << "a refused create wrote to the device";

    RunResult made = CreateOnDevice({"--force"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    RunResult info = Tool({"info", device_, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_TRUE(Contains(info.out, "\"volume_size\": " + volume)) << info.out;

    Mount(device_, "K");
    const Bytes data = Pattern(64 << 10, 23);
    Bytes written = data;
    // The last 64 KiB of the volume: offset 1048576 - 4096 - 65536 = 978944, which lies at 983040
    // on the device and ends exactly at its end.
    ASSERT_EQ(DiskIo('K', true, &written, kDeviceBytes - kVolumeOffset - data.size()), STATUS_SUCCESS);
    EXPECT_EQ(ListRows(Tool({"list"}).out), ListRow("K", "1020.0 KiB", "aes-xts", "passphrase", 0, device_));
    Unmount("K");
    // The volume's last bytes are the device's last bytes, encrypted.
    Bytes stored = ReadFileBytes(backing_);
    EXPECT_FALSE(std::equal(data.begin(), data.end(), stored.end() - static_cast<long>(data.size())));
    Mount(device_, "K");
    Bytes back(data.size());
    ASSERT_EQ(DiskIo('K', false, &back, kDeviceBytes - kVolumeOffset - data.size()), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    // While it serves the device, nothing else rewrites the header.
    RunResult again = CreateOnDevice({"--force"});
    EXPECT_EQ(again.exitCode, 6) << again.err;
    EXPECT_TRUE(Contains(again.err, device_ + " is in use as K:")) << again.err;
    Unmount("K");
}

TEST_F(BlockDeviceTest, ADeviceTheSystemHoldsIsRefusedAndFillCoversTheWholeDevice)
{
    // On Linux, O_EXCL without O_CREAT claims a block device, as a mount does, and even --force
    // must not override that. The claim is dropped right after the attempt, since the fill below
    // needs the device free.
    int held = open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0);
    RunResult busy = CreateOnDevice({"--force"});
    close(held);
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_EQ(busy.err, "veldractl: " + device_ +
                            " is in use by the system (mounted, or held by another program); nothing was written\n");
    EXPECT_EQ(ReadFileBytes(backing_), Bytes(kDeviceBytes, 0));

    StartHost();
    RunResult filled = CreateOnDevice({"--force", "--fill", "--progress", "none"});
    ASSERT_EQ(filled.exitCode, 0) << filled.err;
    // Every volume sector now holds encrypted zeros: no plain zero sector is left.
    Bytes stored = ReadFileBytes(backing_);
    const Bytes zeros(512, 0);
    // Starts at 4096, as the bytes before it are not part of the volume; 2040 sectors are checked.
    for (size_t at = kVolumeOffset; at < stored.size(); at += 512)
        ASSERT_FALSE(std::equal(zeros.begin(), zeros.end(), stored.begin() + static_cast<long>(at))) << at;
}

}  // namespace
