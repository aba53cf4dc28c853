// What an NBD client hears when the image cannot serve it: an image cut short, an image on
// storage that fails, is full or refuses writes (nbdkit's error filter in front of the image,
// shown as a file by nbdfuse), and an image on a store that turns read-only (failing_fs). Each
// failure comes with the errno a client acts on, and the export serves again once the storage
// does.
#include <cerrno>
#include <cstring>

#include "libnbd_handle.h"
#include "nbd_fixture.h"
#include "test_mount.h"

namespace nbdtest {
namespace {

constexpr uint64_t kVolume = 4 << 20;

class NbdErrorsTest : public NbdTest {
protected:
    void SetUp() override
    {
        NbdTest::SetUp();
        MakeImages({{'E', "aes", 41, kVolume}});
    }

    void TearDown() override
    {
        StopNbdkit();
        StopHost();
        UnmountFuseFile(&fuse_, dir_ + "/store");
        store_.Stop();
        NbdTest::TearDown();
    }

    // Host and nbdkit started, n connected, and data written at 0 and flushed.
    void ServeAndWrite(Nbd* n, const Bytes& data)
    {
        StartHost();
        StartNbdkit();
        ASSERT_NE(n->h, nullptr);
        ASSERT_EQ(nbd_connect_uri(n->h, Uri('E').c_str()), 0) << nbd_get_error();
        ASSERT_EQ(nbd_pwrite(n->h, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
        ASSERT_EQ(nbd_flush(n->h, 0), 0) << nbd_get_error();
    }

    // The image moves behind nbdkit's file plugin with the error filter, which fails every
    // `op` with `error` while the file failFile_ exists; the disk reaches it through nbdfuse.
    void PutImageOnFailingStorage(const std::string& op, const std::string& error)
    {
        std::string backing = dir_ + "/backing.img", storeSocket = dir_ + "/store.sock";
        ASSERT_EQ(std::rename(ImagePath('E').c_str(), backing.c_str()), 0);
        failFile_ = dir_ + "/store.fail";
        // nbdkit writes its pid file once it accepts connections (its socket exists from bind on).
        std::string storePid = dir_ + "/store-nbdkit.pid";
        ASSERT_TRUE(store_.Start({"nbdkit", "-f", "-U", storeSocket, "-P", storePid, "--filter=error", "file",
                                  "file=" + backing, "error-" + op + "=" + error, "error-" + op + "-rate=100%",
                                  "error-" + op + "-file=" + failFile_},
                                 false));
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(storePid); })) << "the store's nbdkit did not start";
        std::filesystem::create_directories(dir_ + "/store");
        ASSERT_TRUE(
            MountFuseFile(&fuse_, dir_ + "/store/image", "nbd+unix://?socket=" + storeSocket, dir_ + "/store.pid"));
        ASSERT_EQ(::symlink((dir_ + "/store/image").c_str(), ImagePath('E').c_str()), 0);
    }

    void StorageFails(bool fails)
    {
        if (fails)
            WriteFile(failFile_, {});
        else
            ::unlink(failFile_.c_str());
    }

    Child store_, fuse_;
    std::string failFile_;
};

TEST_F(NbdErrorsTest, ReadsBeyondTheEndOfACutShortImageFailWithEio)
{
    Nbd n;
    Bytes data = SeededBytes(65536, 42);
    ServeAndWrite(&n, data);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(::truncate(ImagePath('E').c_str(), 512 + (2 << 20)), 0);
    Bytes back(65536);
    struct Case {
        const char* what;
        uint64_t offset;
    } cases[] = {{"across the end", (2 << 20) - 32768}, {"beyond the end", 3 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nbd_pread(n.h, back.data(), back.size(), c.offset, 0), -1);
        EXPECT_EQ(nbd_get_errno(), EIO) << nbd_get_error();
    }
    ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 0, 0), 0) << nbd_get_error();
    EXPECT_TRUE(back == data);
}

TEST_F(NbdErrorsTest, ATransformTheCryptoServiceRefusesFailsWithEio)
{
    Nbd n;
    Bytes data = SeededBytes(4096, 44);
    ServeAndWrite(&n, data);
    if (HasFatalFailure())
        return;
    Bytes image = ReadFile(ImagePath('E'));
    ASSERT_EQ(HostCommand("free-key E"), "ok");
    EXPECT_EQ(nbd_pread(n.h, data.data(), data.size(), 0, 0), -1);
    EXPECT_EQ(nbd_get_errno(), EIO) << nbd_get_error();
    EXPECT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 0, 0), -1);
    EXPECT_EQ(nbd_get_errno(), EIO) << nbd_get_error();
    EXPECT_TRUE(ReadFile(ImagePath('E')) == image) << "a write that could not be encrypted changed the image";
}

struct StorageCase {
    const char* name;
    const char* op;       // the error filter's name of the failing request
    const char* error;    // what the storage answers
    const char* request;  // what the NBD client sends: read, write, zero or trim
    int expected;         // what the NBD client hears
};

void PrintTo(const StorageCase& c, std::ostream* out) { *out << c.name; }

class NbdStorageErrorsTest : public NbdErrorsTest, public ::testing::WithParamInterface<StorageCase> {
protected:
    void SetUp() override
    {
        NbdErrorsTest::SetUp();
        discards_ = true;
    }
};

TEST_P(NbdStorageErrorsTest, TheClientHearsWhatTheStorageSaid)
{
    REQUIRE_PROGRAM("nbdfuse", "libnbd-bin");
    REQUIRE_PROGRAM("fusermount3", "fuse3");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/fuse is not usable here: nbdfuse cannot run";
    const StorageCase& c = GetParam();
    PutImageOnFailingStorage(c.op, c.error);
    if (HasFatalFailure())
        return;
    Nbd n;
    Bytes data = SeededBytes(65536, 43);
    ServeAndWrite(&n, data);
    if (HasFatalFailure())
        return;

    StorageFails(true);
    Bytes back(65536);
    int rc, error;
    const std::string request = c.request;
    if (request == "read") {
        // A range not read before, which no cache holds.
        rc = nbd_pread(n.h, back.data(), back.size(), 1 << 20, 0);
        error = nbd_get_errno();
    } else {
        // Refused by the request itself or, where the host's cache took a write, by the flush
        // after it.
        rc = request == "trim"   ? nbd_trim(n.h, data.size(), 1 << 20, 0)
             : request == "zero" ? nbd_zero(n.h, data.size(), 1 << 20, 0)
                                 : nbd_pwrite(n.h, data.data(), data.size(), 1 << 20, 0);
        error = nbd_get_errno();
        if (rc == 0) {
            rc = nbd_flush(n.h, 0);
            error = nbd_get_errno();
        }
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, c.expected) << std::strerror(error) << ": " << nbd_get_error();

    StorageFails(false);
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 2 << 20, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 2 << 20, 0), 0) << nbd_get_error();
    EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(Storage, NbdStorageErrorsTest,
                         ::testing::Values(StorageCase{"FailingReads", "pread", "EIO", "read", EIO},
                                           StorageCase{"FailingWrites", "pwrite", "EIO", "write", EIO},
                                           StorageCase{"Full", "pwrite", "ENOSPC", "write", ENOSPC},
                                           StorageCase{"FullWhileZeroing", "pwrite", "ENOSPC", "zero", ENOSPC},
                                           StorageCase{"ReadOnly", "pwrite", "EPERM", "write", EPERM},
                                           StorageCase{"ReadOnlyWhileZeroing", "pwrite", "EPERM", "zero", EPERM},
                                           StorageCase{"ReadOnlyWhileTrimming", "trim", "EPERM", "trim", EPERM},
                                           StorageCase{"FailingTrims", "trim", "EIO", "trim", EIO}),
                         [](const ::testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

// A store that turns read-only under the open image (an ext4 remounted read-only after an
// error): failing_fs answers every write of the image EROFS. NBD has no EROFS, so a client of
// either server hears EPERM, not EIO; the image stays as it was, reads go on, and once the
// store takes writes again so does the export.
struct ReadOnlyStoreCase {
    const char* name;
    bool inHost;          // the host's own NBD server; else nbdkit with the plugin
    const char* request;  // write, zero or trim
};

void PrintTo(const ReadOnlyStoreCase& c, std::ostream* out) { *out << c.name; }

class NbdReadOnlyStoreTest : public NbdTest, public ::testing::WithParamInterface<ReadOnlyStoreCase> {
protected:
    void SetUp() override
    {
        NbdTest::SetUp();
        MakeImages({{'E', "aes", 45, kVolume}});
        discards_ = true;
    }

    void TearDown() override
    {
        // The store goes last: the servers hold the image open on it.
        StopNbdkit();
        StopHost();
        store_.Unmount();
        NbdTest::TearDown();
    }

    FailingMount store_;
};

TEST_P(NbdReadOnlyStoreTest, WritesAreRefusedWithEpermAndTheImageIsKept)
{
    if (!*VELDRA_FAILING_FS)
        GTEST_SKIP() << "failing_fs is not built (no libfuse3)";
    const ReadOnlyStoreCase& c = GetParam();
    std::string backing = dir_ + "/store";
    std::filesystem::create_directories(backing);
    MOUNT_TEST_FS_OR_SKIP(store_, VELDRA_FAILING_FS, backing);
    std::string stored = backing + "/diskE.img";
    ASSERT_EQ(std::rename(ImagePath('E').c_str(), stored.c_str()), 0);
    ASSERT_EQ(::symlink(store_.Path("diskE.img").c_str(), ImagePath('E').c_str()), 0);
    std::string inHost = dir_ + "/in-host.sock";
    if (c.inHost)
        hostExtra_ = {"--nbd-socket", inHost};
    StartHost();
    if (!c.inHost)
        StartNbdkit();
    if (HasFatalFailure())
        return;
    Nbd n;
    ASSERT_NE(n.h, nullptr);
    std::string uri = c.inHost ? std::string("nbd+unix:///E?socket=") + inHost : Uri('E');
    ASSERT_EQ(nbd_connect_uri(n.h, uri.c_str()), 0) << nbd_get_error();
    Bytes data = SeededBytes(65536, 46);
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();

    ASSERT_TRUE(store_.Command(std::string("refuse-writes ") + std::to_string(EROFS)));
    Bytes before = ReadFile(stored);
    const std::string request = c.request;
    int rc = request == "trim"   ? nbd_trim(n.h, data.size(), 1 << 20, 0)
             : request == "zero" ? nbd_zero(n.h, data.size(), 1 << 20, 0)
                                 : nbd_pwrite(n.h, data.data(), data.size(), 1 << 20, 0);
    int error = nbd_get_errno();
    if (rc == 0) {
        // Taken into a cache on the way: then refused by the flush.
        rc = nbd_flush(n.h, 0);
        error = nbd_get_errno();
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EPERM) << std::strerror(error) << ": " << nbd_get_error();
    EXPECT_TRUE(ReadFile(stored) == before) << "the refused request changed the image";
    Bytes back(data.size());
    ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 0, 0), 0) << nbd_get_error();
    EXPECT_TRUE(back == data);

    ASSERT_TRUE(store_.Command("accept-writes"));
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 2 << 20, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 2 << 20, 0), 0) << nbd_get_error();
    EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NbdReadOnlyStoreTest,
    ::testing::Values(ReadOnlyStoreCase{"PluginWrite", false, "write"}, ReadOnlyStoreCase{"PluginZero", false, "zero"},
                      ReadOnlyStoreCase{"PluginTrim", false, "trim"}, ReadOnlyStoreCase{"InHostWrite", true, "write"},
                      ReadOnlyStoreCase{"InHostZero", true, "zero"}, ReadOnlyStoreCase{"InHostTrim", true, "trim"}),
    [](const ::testing::TestParamInfo<ReadOnlyStoreCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nbdtest
