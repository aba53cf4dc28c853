// What an NBD client hears when the image cannot serve it: an image cut short, and an image on
// storage that fails, is full or refuses writes (nbdkit's error filter in front of the image,
// shown as a file by nbdfuse). Each failure comes with the errno a client acts on, and the
// export serves again once the storage does.
#include <cerrno>
#include <cstring>

#include "libnbd_handle.h"
#include "nbd_fixture.h"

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

}  // namespace
}  // namespace nbdtest
