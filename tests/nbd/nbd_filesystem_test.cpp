// Real file systems on a disk, through nbdfuse: NTFS mounted with ntfs-3g, FAT written with
// mtools. The tree written survives unmounting, stopping the servers and starting them again,
// and the image holds none of its plaintext. And ext4 through fuse2fs on an image whose storage
// loses its volatile write cache in a power cut: it is consistent after recovery, and what was
// flushed before the cut is there.
#include <signal.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <fstream>

#include "nbd_fixture.h"
#include "test_mount.h"
#include "wait_until.h"

namespace nbdtest {
namespace {

constexpr uint64_t kVolume = 64 << 20;
constexpr char kMarker[] = "VELDRA-NBD-PLAINTEXT-MARKER";

class NbdFileSystemTest : public NbdTest {
protected:
    void SetUp() override
    {
        NbdTest::SetUp();
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "/dev/fuse is not usable here: nbdfuse cannot run";
        fuseDir_ = dir_ + "/fuse";
        mountDir_ = dir_ + "/mnt";
        treeDir_ = dir_ + "/tree";
        std::filesystem::create_directories(fuseDir_);
        std::filesystem::create_directories(mountDir_);
        MakeTree();
        MakeImages({{'E', "aes", 31, kVolume}});
    }

    void TearDown() override
    {
        Shell("fusermount3 -u " + Quote(mountDir_));
        StopFuse();
        NbdTest::TearDown();
    }

    // Text files with the marker, nested directories, a binary file larger than a cluster run.
    void MakeTree()
    {
        std::filesystem::create_directories(treeDir_ + "/docs/deep/deeper");
        std::filesystem::create_directories(treeDir_ + "/empty");
        for (int i = 0; i < 12; ++i) {
            std::string text;
            for (int line = 0; line < 40 * (i + 1); ++line)
                text += std::string(kMarker) + " file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
            std::string where = i % 3 == 0 ? "/docs/" : i % 3 == 1 ? "/docs/deep/" : "/docs/deep/deeper/";
            WriteFile(treeDir_ + where + "note" + std::to_string(i) + ".txt", Bytes(text.begin(), text.end()));
        }
        WriteFile(treeDir_ + "/blob.bin", SeededBytes(3 << 20, 8));
        WriteFile(treeDir_ + "/tiny.txt", Bytes(kMarker, kMarker + sizeof kMarker - 1));
    }

    // nbdfuse passes on the byte ranges that FUSE asks for; nbdkit's blocksize filter turns
    // them into whole sectors (read-modify-write), as docs/nbd.md tells users to do.
    void StartServers()
    {
        StartHost();
        if (!HasFatalFailure())
            StartNbdkit({"--filter=blocksize"});
    }

    void StopServers()
    {
        StopNbdkit();
        StopHost();
    }

    // The export as the file fuseDir_/disk.
    void StartFuse() { ASSERT_TRUE(MountFuseFile(&fuse_, fuseDir_ + "/disk", Uri('E'), dir_ + "/nbdfuse.pid")); }

    void StopFuse() { UnmountFuseFile(&fuse_, fuseDir_); }

    std::string DiskFile() const { return fuseDir_ + "/disk"; }

    void ExpectImageHasNoPlaintext()
    {
        Bytes image = ReadFile(ImagePath('E'));
        ASSERT_EQ(image.size(), 512 + kVolume);
        EXPECT_FALSE(Contains(image, kMarker)) << "plaintext in the image";
        Bytes blob = ReadFile(treeDir_ + "/blob.bin");
        std::string blobStart(blob.begin(), blob.begin() + 64);
        EXPECT_FALSE(Contains(image, blobStart)) << "the binary file in the image";
    }

    std::string fuseDir_, mountDir_, treeDir_;
    Child fuse_;
};

TEST_F(NbdFileSystemTest, NtfsThroughNtfs3gSurvivesARestart)
{
    REQUIRE_PROGRAM("nbdfuse", "libnbd-bin");
    REQUIRE_PROGRAM("mkntfs", "ntfs-3g");
    REQUIRE_PROGRAM("ntfs-3g", "ntfs-3g");
    REQUIRE_PROGRAM("fusermount3", "fuse3");
    StartServers();
    StartFuse();
    if (HasFatalFailure())
        return;
    CommandResult mk = Shell("mkntfs -F -f -q -L veldra " + Quote(DiskFile()));
    ASSERT_EQ(mk.exitCode, 0) << mk.output;
    CommandResult mount = Shell("ntfs-3g " + Quote(DiskFile()) + " " + Quote(mountDir_));
    ASSERT_EQ(mount.exitCode, 0) << mount.output;
    CommandResult copy = Shell("cp -r " + Quote(treeDir_) + " " + Quote(mountDir_ + "/tree"));
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    ASSERT_EQ(Shell("fusermount3 -u " + Quote(mountDir_)).exitCode, 0);
    StopFuse();
    StopServers();
    ExpectImageHasNoPlaintext();

    // The disk comes back from its image and key alone.
    StartServers();
    StartFuse();
    if (HasFatalFailure())
        return;
    mount = Shell("ntfs-3g -o ro " + Quote(DiskFile()) + " " + Quote(mountDir_));
    ASSERT_EQ(mount.exitCode, 0) << mount.output;
    CommandResult diff = Shell("diff -r " + Quote(treeDir_) + " " + Quote(mountDir_ + "/tree"));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    Shell("fusermount3 -u " + Quote(mountDir_));
}

TEST_F(NbdFileSystemTest, FatThroughMtoolsSurvivesARestart)
{
    REQUIRE_PROGRAM("nbdfuse", "libnbd-bin");
    REQUIRE_PROGRAM("mkfs.fat", "dosfstools");
    REQUIRE_PROGRAM("mcopy", "mtools");
    REQUIRE_PROGRAM("fusermount3", "fuse3");
    StartServers();
    StartFuse();
    if (HasFatalFailure())
        return;
    std::string image = Quote(DiskFile());
    CommandResult mk = Shell("mkfs.fat -F 32 -n VELDRA " + image);
    ASSERT_EQ(mk.exitCode, 0) << mk.output;
    CommandResult copy = Shell("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " " + Quote(treeDir_) + " ::/tree");
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    StopFuse();
    StopServers();
    ExpectImageHasNoPlaintext();

    StartServers();
    StartFuse();
    if (HasFatalFailure())
        return;
    CommandResult check = Shell("fsck.fat -n " + image);
    EXPECT_EQ(check.exitCode, 0) << check.output;
    std::string out = dir_ + "/out";
    std::filesystem::create_directories(out);
    CommandResult back = Shell("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " ::/tree " + Quote(out + "/"));
    ASSERT_EQ(back.exitCode, 0) << back.output;
    // mtools creates no empty directory it did not see content in; compare files only.
    CommandResult diff = Shell("diff -r -x empty " + Quote(treeDir_) + " " + Quote(out + "/tree"));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    CommandResult dir = Shell("MTOOLS_SKIP_CHECK=1 mdir -i " + image + " ::/tree");
    EXPECT_NE(dir.output.find("empty"), std::string::npos) << dir.output;
}

}  // namespace
// Waits until something other than the parent's file system is mounted at the directory.
bool MountedAt(const std::string& dir)
{
    struct stat parent, here;
    return WaitUntil([&] {
        return ::stat((dir + "/..").c_str(), &parent) == 0 && ::stat(dir.c_str(), &here) == 0 &&
               parent.st_dev != here.st_dev;
    });
}

TEST_F(NbdFileSystemTest, Ext4ThroughFuse2fsIsConsistentAfterAPowerCut)
{
    REQUIRE_PROGRAM("nbdfuse", "libnbd-bin");
    REQUIRE_PROGRAM("mkfs.ext4", "e2fsprogs");
    REQUIRE_PROGRAM("e2fsck", "e2fsprogs");
    REQUIRE_PROGRAM("fuse2fs", "fuse2fs");
    REQUIRE_PROGRAM("fusermount3", "fuse3");
    if (!*VELDRA_VOLATILE_FS)
        GTEST_SKIP() << "volatile_fs is not built (no libfuse3)";
    // The image on storage with a volatile write cache (volatile_fs), reached through a link
    // at the image's usual path; the host keeps it in its page cache as mounts do by default.
    FailingMount storage;
    std::string backing = dir_ + "/storage";
    std::filesystem::create_directories(backing);
    MOUNT_TEST_FS_OR_SKIP(storage, VELDRA_VOLATILE_FS, backing);
    std::string stored = backing + "/diskE.img";
    ASSERT_EQ(std::rename(ImagePath('E').c_str(), stored.c_str()), 0);
    ASSERT_EQ(::symlink(storage.Path("diskE.img").c_str(), ImagePath('E').c_str()), 0);
    cachedImages_ = true;
    StartServers();
    StartFuse();
    if (HasFatalFailure())
        return;
    CommandResult mk = Shell("mkfs.ext4 -F -q " + Quote(DiskFile()));
    ASSERT_EQ(mk.exitCode, 0) << mk.output;

    // A tree copied in and made durable: fuse2fs unmounted, then the disk flushed.
    Child fs;
    ASSERT_TRUE(fs.Start({"fuse2fs", "-f", DiskFile(), mountDir_}, false));
    ASSERT_TRUE(MountedAt(mountDir_)) << "fuse2fs did not mount";
    CommandResult copy = Shell("cp -r " + Quote(treeDir_) + " " + Quote(mountDir_ + "/synced"));
    ASSERT_EQ(copy.exitCode, 0) << copy.output;
    // Unmounted, fuse2fs writes what it holds and ends by itself.
    ASSERT_EQ(Shell("fusermount3 -u " + Quote(mountDir_)).exitCode, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(fs.pid, &status, 0), fs.pid);
    fs.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fuse2fs ended with " << status;
    CommandResult sync = Shell("sync " + Quote(DiskFile()));
    ASSERT_EQ(sync.exitCode, 0) << sync.output;

    // More writes that no flush covers, then the power goes, with the file system mounted.
    ASSERT_TRUE(fs.Start({"fuse2fs", "-f", DiskFile(), mountDir_}, false));
    ASSERT_TRUE(MountedAt(mountDir_)) << "fuse2fs did not mount again";
    Shell("cp -r " + Quote(treeDir_) + " " + Quote(mountDir_ + "/unsynced"));
    ASSERT_TRUE(storage.Command("cut"));
    ::kill(fs.pid, SIGKILL);
    fs.Stop();
    Shell("fusermount3 -u -z " + Quote(mountDir_));
    StopFuse();
    StopServers();

    // Recovery: the image as the cut left it, straight from its backing file.
    ASSERT_EQ(::unlink(ImagePath('E').c_str()), 0);
    ASSERT_EQ(std::rename(stored.c_str(), ImagePath('E').c_str()), 0);
    StartServers();
    StartFuse();
    if (HasFatalFailure())
        return;
    CommandResult repair = Shell("e2fsck -fy " + Quote(DiskFile()));
    EXPECT_LE(repair.exitCode, 1) << "errors left after repair:\n" << repair.output;
    CommandResult check = Shell("e2fsck -fn " + Quote(DiskFile()));
    EXPECT_EQ(check.exitCode, 0) << "not clean after repair:\n" << check.output;
    ASSERT_TRUE(fs.Start({"fuse2fs", "-f", "-o", "ro", DiskFile(), mountDir_}, false));
    ASSERT_TRUE(MountedAt(mountDir_)) << "fuse2fs did not mount the recovered file system";
    CommandResult diff = Shell("diff -r " + Quote(treeDir_) + " " + Quote(mountDir_ + "/synced"));
    EXPECT_EQ(diff.exitCode, 0) << "what was flushed before the cut:\n" << diff.output;
    Shell("fusermount3 -u " + Quote(mountDir_));
    fs.Stop();
}

// ext4 through fuse2fs under a mixed fio load that verifies what it wrote, with the host's idle
// time-out short so that it passes many times over, and a host restart in the middle: the old
// nbdfuse cannot go on (its NBD connection's disk is gone), a new one reconnects, and every
// block fio wrote is read back as written. Bounded: fio writes a fixed amount, each program
// under `timeout`.
TEST_F(NbdFileSystemTest, Ext4UnderFioSurvivesIdleTimeOutsAndAHostRestart)
{
    REQUIRE_PROGRAM("nbdfuse", "libnbd-bin");
    REQUIRE_PROGRAM("mkfs.ext4", "e2fsprogs");
    REQUIRE_PROGRAM("e2fsck", "e2fsprogs");
    REQUIRE_PROGRAM("fuse2fs", "fuse2fs");
    REQUIRE_PROGRAM("fusermount3", "fuse3");
    REQUIRE_PROGRAM("fio", "fio");
    hostIdleTimeoutMs_ = 200;
    StartServers();
    StartFuse();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(Shell("mkfs.ext4 -F -q " + Quote(DiskFile())).exitCode, 0);
    Child fs;
    auto mountFs = [&] {
        ASSERT_TRUE(fs.Start({"fuse2fs", "-f", DiskFile(), mountDir_}, false));
        ASSERT_TRUE(MountedAt(mountDir_)) << "fuse2fs did not mount";
    };
    auto unmountFs = [&] {
        ASSERT_EQ(Shell("fusermount3 -u " + Quote(mountDir_)).exitCode, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(fs.pid, &status, 0), fs.pid);
        fs.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fuse2fs ended with " << status;
    };
    // Random 4 KiB writes and sequential 64 KiB writes in two files at once, then each read
    // back against its checksums; the same jobs with --verify_only read them again later.
    std::string jobs = "--directory=" + Quote(mountDir_) +
                       " --ioengine=psync --verify=crc32c --verify_fatal=1 --fsync_on_close=1"
                       " --name=random --rw=randwrite --bs=4k --size=12m --fsync=64"
                       " --name=sequential --rw=write --bs=64k --size=12m";
    auto fio = [&](const std::string& extra) { return Shell("timeout 300 fio --output-format=terse " + jobs + extra); };
    mountFs();
    if (HasFatalFailure())
        return;
    CommandResult load = fio("");
    ASSERT_EQ(load.exitCode, 0) << load.output;
    // At rest for several idle time-outs, then read again over the same connections.
    ASSERT_TRUE(WaitIdleTimeOuts(3));
    CommandResult rested = fio(" --verify_only");
    EXPECT_EQ(rested.exitCode, 0) << rested.output;
    unmountFs();

    // The host restarts under nbdkit and the nbdfuse of the old connection.
    StopHost();
    StartHost();
    Bytes sector(512);
    {
        std::ifstream old(DiskFile(), std::ios::binary);
        old.read(reinterpret_cast<char*>(sector.data()), 512);
        EXPECT_FALSE(old) << "the old connection still read a disk that is gone";
    }
    StopFuse();
    StartFuse();
    if (HasFatalFailure())
        return;
    CommandResult check = Shell("timeout 300 e2fsck -fn " + Quote(DiskFile()));
    EXPECT_EQ(check.exitCode, 0) << check.output;
    mountFs();
    if (HasFatalFailure())
        return;
    CommandResult again = fio(" --verify_only");
    EXPECT_EQ(again.exitCode, 0) << "what fio wrote before the restart:\n" << again.output;
    unmountFs();
}

}  // namespace nbdtest
