// NTFS through nbdfuse and ntfs-3g while files are copied in continuously, and the host is
// SIGKILLed: after a restart ntfsfix finds the volume sound, and the files that were synced
// before the kill read back whole.
#include <sys/stat.h>

#include <cinttypes>
#include <random>

#include "crash_fixture.h"
#include "mft_record.h"
#include "wait_until.h"

namespace crashtest {
namespace {

bool IsMounted(const std::string& path)
{
    std::string mounts = ReadText("/proc/self/mounts");
    return mounts.find(" " + path + " ") != std::string::npos;
}

class NtfsCrashTest : public CrashTest {
protected:
    void SetUp() override
    {
        CrashTest::SetUp();
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "/dev/fuse is not usable here: FUSE cannot be mounted";
        fuseDir_ = dir_ + "/fuse";
        mountDir_ = dir_ + "/mnt";
        treeDir_ = dir_ + "/tree";
        std::filesystem::create_directories(fuseDir_);
        std::filesystem::create_directories(mountDir_);
        // Many small files in nested directories (metadata) and one larger file (data runs).
        for (int i = 0; i < 48; ++i) {
            std::string where = treeDir_ + "/d" + std::to_string(i % 4) + "/e" + std::to_string(i % 3);
            std::filesystem::create_directories(where);
            WriteFileBytes(where + "/f" + std::to_string(i), Pattern(700 + 1500 * i, 1000 + i));
        }
        WriteFileBytes(treeDir_ + "/large.bin", Pattern(384 << 10, 7));
    }

    void TearDown() override
    {
        copier_.End(SIGKILL);
        UnmountNtfs();
        StopFuse();
        CrashTest::TearDown();
    }

    // The export of E as the file fuseDir_/disk.
    void StartFuse()
    {
        std::string pidFile = dir_ + "/nbdfuse.pid";
        std::filesystem::remove(pidFile);
        ASSERT_TRUE(fuse_.Start({"nbdfuse", "-P", pidFile, DiskFile(), Uri('E')}, dir_ + "/nbdfuse.out"));
        WaitUntil([&] { return std::filesystem::exists(pidFile) || fuse_.Wait(0) >= 0; });
        ASSERT_GE(fuse_.pid, 0) << "nbdfuse ended: " << ReadText(dir_ + "/nbdfuse.out");
        ASSERT_TRUE(std::filesystem::exists(pidFile)) << "nbdfuse did not mount";
    }

    void StopFuse()
    {
        if (IsMounted(fuseDir_) && Shell("fusermount3 -u " + Quote(fuseDir_)).exitCode != 0)
            Shell("fusermount3 -u -z " + Quote(fuseDir_));
        fuse_.End(SIGTERM, 20000);
    }

    // ntfs-3g in the foreground (no_detach), so that the test knows its process.
    void MountNtfs(const std::string& device, const std::string& options)
    {
        ASSERT_TRUE(ntfs_.Start({"ntfs-3g", "-o", "no_detach" + options, device, mountDir_}, dir_ + "/ntfs-3g.out"));
        WaitUntil([&] { return IsMounted(mountDir_) || ntfs_.Wait(0) >= 0; });
        ASSERT_GE(ntfs_.pid, 0) << "ntfs-3g ended: " << ReadText(dir_ + "/ntfs-3g.out");
        ASSERT_TRUE(IsMounted(mountDir_)) << "ntfs-3g did not mount";
    }

    void UnmountNtfs()
    {
        if (IsMounted(mountDir_) && Shell("fusermount3 -u " + Quote(mountDir_)).exitCode != 0)
            Shell("fusermount3 -u -z " + Quote(mountDir_));
        ntfs_.End(SIGTERM, 20000);
    }

    std::string DiskFile() const { return fuseDir_ + "/disk"; }

    std::string fuseDir_, mountDir_, treeDir_;
    ChildProcess fuse_, ntfs_, copier_;
};

TEST_F(NtfsCrashTest, SyncedFilesAndASoundVolumeSurviveSigkillOfTheHostDuringCopying)
{
    REQUIRE_PROGRAM("nbdkit", "nbdkit");
    REQUIRE_PROGRAM("nbdfuse", "libnbd-bin");
    REQUIRE_PROGRAM("mkntfs", "ntfs-3g");
    REQUIRE_PROGRAM("ntfs-3g", "ntfs-3g");
    REQUIRE_PROGRAM("ntfsfix", "ntfs-3g");
    REQUIRE_PROGRAM("fusermount3", "fuse3");
    StartHost();
    ASSERT_FALSE(HasFatalFailure());
    std::string image = Image("ntfs.img");
    Create(image, "aes", "64M");
    ASSERT_FALSE(HasFatalFailure());
    const Bytes header = ImageHeader(image);
    Mount(image, "E");
    ASSERT_FALSE(HasFatalFailure());
    // nbdfuse passes on the byte ranges that FUSE asks for: the blocksize filter makes sectors.
    ASSERT_GT(StartServe({"--blocksize-filter"}), 0);
    StartFuse();
    ASSERT_FALSE(HasFatalFailure());
    RunResult mk = Shell("mkntfs -F -f -q -L crash " + Quote(DiskFile()));
    ASSERT_EQ(mk.exitCode, 0) << mk.out;
    MountNtfs(DiskFile(), "");
    ASSERT_FALSE(HasFatalFailure());

    // Files written and synced through ntfs-3g (fsync of each, and of their directories)
    // before the copying starts.
    struct Synced {
        std::string name;
        Bytes data;
    };
    std::vector<Synced> synced = {{"synced/one.bin", Pattern(1 << 20, 11)},
                                  {"synced/two.txt", Pattern(200 << 10, 12)},
                                  {"synced/deep/three.bin", Pattern(5000, 13)}};
    std::filesystem::create_directories(mountDir_ + "/synced/deep");
    std::string syncArgs;
    for (const auto& f : synced) {
        WriteFileBytes(mountDir_ + "/" + f.name, f.data);
        ASSERT_FALSE(HasFatalFailure());
        syncArgs += " " + Quote(mountDir_ + "/" + f.name);
    }
    syncArgs += " " + Quote(mountDir_ + "/synced/deep") + " " + Quote(mountDir_ + "/synced") + " " + Quote(mountDir_);
    RunResult sync = Shell("sync" + syncArgs);
    ASSERT_EQ(sync.exitCode, 0) << sync.out;

    // Copies of the tree, one after another, until a copy fails.
    std::string loop =
        "i=0; while cp -r " + Quote(treeDir_) + " " + Quote(mountDir_) + "/copy$i; do i=$((i+1)); echo copied $i; done";
    ASSERT_TRUE(copier_.Start({"/bin/sh", "-c", loop}, dir_ + "/copier.out", true));
    WaitUntil([&] { return std::filesystem::exists(mountDir_ + "/copy2"); });
    ASSERT_TRUE(std::filesystem::exists(mountDir_ + "/copy2")) << ReadText(dir_ + "/copier.out");
    const uint64_t seed = std::random_device{}();
    std::this_thread::sleep_for(std::chrono::microseconds(std::mt19937_64(seed)() % 1500000));
    ASSERT_EQ(copier_.Wait(0), -1) << "the copying stopped before the kill: " << ReadText(dir_ + "/copier.out");
    KillHost();

    // The copying fails on its own; then the dead mounts go, the file system first.
    EXPECT_NE(copier_.Wait(60000), -1) << "the copying did not fail after the kill";
    copier_.End(SIGKILL);
    std::string copied = ReadText(dir_ + "/copier.out");
    size_t copies = 0;
    for (size_t at = copied.find("copied "); at != std::string::npos; at = copied.find("copied ", at + 1))
        ++copies;
    std::printf("killed after a delay from seed %" PRIu64 "; %zu copies finished before\n", seed, copies);
    UnmountNtfs();
    EXPECT_FALSE(IsMounted(mountDir_));
    StopFuse();
    EXPECT_FALSE(IsMounted(fuseDir_));
    StopServe();

    RestartHost();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ImageHeader(image), header) << "the header changed";
    Mount(image, "E");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(StartServe({"--blocksize-filter"}), 0);
    StartFuse();
    ASSERT_FALSE(HasFatalFailure());

    // What ntfsfix -n says (seen on this system's ntfs-3g 2022.10.3): a sound volume, dirty or
    // not, exits 0 with "was processed successfully"; a damaged $MFT record, boot sector or
    // $Bitmap record gives "FAILED", "Volume is corrupt" and exit 1. One more state comes from
    // ntfs-3g itself: it writes $MFT record 0 and then its copy in $MFTMirr as two separate
    // writes, so a writer that dies between them leaves "Comparing $MFTMirr to $MFT... FAILED"
    // (exit 1, and ntfs-3g refuses to mount) with $MFT itself read "OK". That is accepted when
    // the mirror is the older copy (the size of $MFT's data never shrinks while files are
    // added: a mirror that states more would mean that an acknowledged write of $MFT was lost),
    // and when the routine repair, on a plaintext copy of the volume, leaves a volume that
    // ntfsfix -n passes.
    std::string volume = DiskFile();
    RunResult fix = Shell("ntfsfix -n " + Quote(DiskFile()));
    std::printf("ntfsfix -n after the kill, exit %d:\n%s", fix.exitCode, fix.out.c_str());
    if (fix.exitCode != 0 && fix.out.find("Comparing $MFTMirr to $MFT... FAILED") != std::string::npos) {
        EXPECT_NE(fix.out.find("Reading $MFT... OK"), std::string::npos) << fix.out;
        EXPECT_EQ(fix.out.find("corrupt"), std::string::npos) << fix.out;
        MftRecordZero record{};
        ASSERT_TRUE(ReadMftRecordZero(DiskFile(), &record)) << "record 0 of $MFT or $MFTMirr is unreadable";
        EXPECT_LE(record.inMirror, record.inMft) << "$MFTMirr is newer than $MFT: a write of $MFT was lost";
        volume = dir_ + "/repaired.img";
        ASSERT_EQ(Shell("cp " + Quote(DiskFile()) + " " + Quote(volume)).exitCode, 0);
        RunResult repair = Shell("ntfsfix " + Quote(volume));
        EXPECT_EQ(repair.exitCode, 0) << repair.out;
        fix = Shell("ntfsfix -n " + Quote(volume));
    }
    EXPECT_EQ(fix.exitCode, 0) << fix.out;
    EXPECT_NE(fix.out.find("was processed successfully"), std::string::npos) << fix.out;
    EXPECT_EQ(fix.out.find("FAILED"), std::string::npos) << fix.out;
    EXPECT_EQ(fix.out.find("corrupt"), std::string::npos) << fix.out;

    MountNtfs(volume, ",ro");
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& f : synced)
        EXPECT_TRUE(ReadFileBytes(mountDir_ + "/" + f.name) == f.data) << f.name << " is not what was synced";
}

}  // namespace
}  // namespace crashtest
