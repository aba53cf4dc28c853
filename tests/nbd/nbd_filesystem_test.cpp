// Real file systems on a disk, through nbdfuse: NTFS mounted with ntfs-3g, FAT written with
// mtools. The tree written survives unmounting, stopping the servers and starting them again,
// and the image holds none of its plaintext.
#include "nbd_fixture.h"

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
    void StartFuse()
    {
        std::string pidFile = dir_ + "/nbdfuse.pid";
        ::unlink(pidFile.c_str());
        ASSERT_TRUE(fuse_.Start({"nbdfuse", "-P", pidFile, fuseDir_ + "/disk", Uri('E')}, false));
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(pidFile))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "nbdfuse did not mount";
    }

    void StopFuse()
    {
        if (fuse_.pid < 0)
            return;
        // A file system just unmounted from the disk file may still hold it open for a moment
        // (ntfs-3g closes the device after fusermount3 has returned), which makes this unmount
        // fail as busy: try again until it goes, or give up and end nbdfuse.
        bool unmounted = false;
        for (int i = 0; i < 200 && !unmounted; ++i) {
            unmounted = Shell("fusermount3 -u " + Quote(fuseDir_)).exitCode == 0;
            if (!unmounted)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(unmounted) << "nbdfuse's mount stayed busy";
        if (!unmounted)
            ::kill(fuse_.pid, SIGTERM);
        int status = 0;
        ::waitpid(fuse_.pid, &status, 0);
        fuse_.pid = -1;
    }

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
    NBD_REQUIRE_PROGRAM("nbdfuse", "libnbd-bin");
    NBD_REQUIRE_PROGRAM("mkntfs", "ntfs-3g");
    NBD_REQUIRE_PROGRAM("ntfs-3g", "ntfs-3g");
    NBD_REQUIRE_PROGRAM("fusermount3", "fuse3");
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
    NBD_REQUIRE_PROGRAM("nbdfuse", "libnbd-bin");
    NBD_REQUIRE_PROGRAM("mkfs.fat", "dosfstools");
    NBD_REQUIRE_PROGRAM("mcopy", "mtools");
    NBD_REQUIRE_PROGRAM("fusermount3", "fuse3");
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
}  // namespace nbdtest
