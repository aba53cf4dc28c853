// Requests sent with libnbd: alignment, read-only, several connections, a disk that goes away.
#include <cerrno>
#include <cstring>
#include <thread>

#include "libnbd_handle.h"
#include "nbd_fixture.h"

namespace nbdtest {
namespace {

// Checks what an NBD client gets back, and what reaches the image, when requests are valid,
// refused or cut off. SetUp starts the host and nbdkit with disk E (aes) and disk G (xor), and the
// tests use blocking libnbd calls on one or more connections. They look at the return code and
// errno, at data read back, and at the image file itself. Failures are provoked through
// HostCommand or by stopping a process, which TearDown tolerates.
constexpr uint64_t kVolume = 4 << 20;

class NbdRequestsTest : public NbdTest {
protected:
    void SetUp() override
    {
        NbdTest::SetUp();
        MakeImages({{'E', "aes", 21, kVolume}, {'G', "xor", 22, kVolume}});
        StartHost();
        // A failed ASSERT leaves only the function it stands in, so the caller has to ask before
        // it goes on. The tests do the same after Connect.
        if (!HasFatalFailure())
            StartNbdkit();
    }

    // Both servers started again, with what the test set for them.
    void RestartServers()
    {
        StopNbdkit();
        StopHost();
        StartHost();
        StartNbdkit();
    }

    // Connected to an export; strict mode off, so that the server sees what the test sends.
    void Connect(Nbd* n, char letter)
    {
        ASSERT_NE(n->h, nullptr);
        // With strict mode on, libnbd itself would reject some of these requests and the server's
        // errno would not be tested.
        ASSERT_EQ(nbd_set_strict_mode(n->h, 0), 0);
        ASSERT_EQ(nbd_connect_uri(n->h, Uri(letter).c_str()), 0) << nbd_get_error();
    }
};

TEST_F(NbdRequestsTest, UnalignedRequestsFailWithEinvalAndChangeNothing)
{
    Nbd n;
    Connect(&n, 'E');
    if (HasFatalFailure())
        return;
    // Fills 4096 to 12287, which covers the three write cases below, so a refused write that still
    // stored something would overwrite known data.
    Bytes data = SeededBytes(8192, 5);
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 4096, 0), 0) << nbd_get_error();
    Bytes imageBefore = ReadFile(ImagePath('E'));

    // Offset and length are tested apart: 4096 is a multiple of 512 but 513 is not, while 4100 is
    // 8 * 512 + 4 with a length of one whole sector.
    struct Case {
        const char* what;
        bool write;
        uint64_t offset;
        size_t length;
    } cases[] = {
        {"read of 3 bytes at 100", false, 100, 3},      {"read of a sector at 100", false, 100, 512},
        {"read of 513 bytes", false, 4096, 513},        {"write of 3 bytes at 4097", true, 4097, 3},
        {"write of a sector at 4100", true, 4100, 512}, {"write of 1000 bytes", true, 4096, 1000},
    };
    // Large enough for the longest case, 1000 bytes.
    Bytes buffer(1024, 0xEE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = c.write ? nbd_pwrite(n.h, buffer.data(), c.length, c.offset, 0)
                         : nbd_pread(n.h, buffer.data(), c.length, c.offset, 0);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(nbd_get_errno(), EINVAL) << nbd_get_error();
    }
    // Beyond the end: refused before the plugin is asked.
    EXPECT_EQ(nbd_pread(n.h, buffer.data(), 512, kVolume, 0), -1);

    // Compared before the aligned write below, which does change the image.
    EXPECT_TRUE(ReadFile(ImagePath('E')) == imageBefore) << "a refused request changed the image";
    Bytes back(8192);
    ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 4096, 0), 0) << nbd_get_error();
    EXPECT_TRUE(back == data);
    // The connection is still good for aligned requests at the end of the disk.
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), 512, kVolume - 512, 0), 0) << nbd_get_error();
    EXPECT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
}

TEST_F(NbdRequestsTest, ParallelConnectionsSeeOneDisk)
{
    // Four connections write interleaved stripes in parallel; each then reads the others'.
    constexpr int kConnections = 4;
    // 4 MiB / 64 KiB = 64 stripes, 16 for each connection. Connection 1 writes stripes 1, 5, 9 and
    // so on up to 61.
    constexpr size_t kStripe = 64 * 1024;
    std::vector<std::thread> threads;
    // Each thread touches its own element, so no lock is needed, and the vector is compared after
    // the joins.
    std::vector<int> failures(kConnections, 0);
    for (int t = 0; t < kConnections; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            nbd_handle* h = nbd_create();
            if (!h || nbd_connect_uri(h, Uri('G').c_str()) != 0) {
                failures[t]++;
                nbd_close(h);
                return;
            }
            for (uint64_t s = t; s * kStripe < kVolume; s += kConnections) {
                // The stripe number is the seed, so a lost or misplaced stripe shows up under its
                // own number in the check below.
                Bytes data = SeededBytes(kStripe, static_cast<uint32_t>(s));
                if (nbd_pwrite(h, data.data(), kStripe, s * kStripe, 0) != 0)
                    failures[t]++;
            }
            nbd_close(h);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(kConnections, 0));

    // One new connection reads the whole volume after the writers have closed theirs.
    Nbd n;
    Connect(&n, 'G');
    // With this flag the server promises that a flush on one connection covers writes completed on
    // the others.
    EXPECT_EQ(nbd_can_multi_conn(n.h), 1);
    Bytes all(kVolume);
    ASSERT_EQ(nbd_pread(n.h, all.data(), all.size(), 0, 0), 0) << nbd_get_error();
    for (uint64_t s = 0; s * kStripe < kVolume; ++s) {
        Bytes expected = SeededBytes(kStripe, static_cast<uint32_t>(s));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), all.begin() + s * kStripe)) << "stripe " << s;
    }
}

TEST_F(NbdRequestsTest, FlushedWritesAreInTheImageAndFlushFailuresReachTheClient)
{
    // Two connections, so that the data read back does not come from the one that wrote it.
    Nbd writer, reader;
    Connect(&writer, 'E');
    Connect(&reader, 'E');
    ASSERT_EQ(nbd_can_flush(writer.h), 1);
    Bytes data = SeededBytes(256 * 1024, 61);
    ASSERT_EQ(nbd_pwrite(writer.h, data.data(), data.size(), 8192, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(writer.h, 0), 0) << nbd_get_error();
    Bytes back(data.size());
    ASSERT_EQ(nbd_pread(reader.h, back.data(), back.size(), 8192, 0), 0) << nbd_get_error();
    EXPECT_TRUE(back == data) << "another connection reads what was flushed";
    // Volume offset 8192 is file offset 8704, after the header. The image must hold the encrypted
    // form under E's key; E is the first disk given to MakeImages.
    EXPECT_TRUE(ReadFileRange(ImagePath('E'), 512 + 8192, data.size()) == StoredForm(disks_[0].Material(), data));

    // A write with FUA is a write and a flush.
    Bytes fua = SeededBytes(4096, 62);
    ASSERT_EQ(nbd_pwrite(writer.h, fua.data(), fua.size(), 0, LIBNBD_CMD_FLAG_FUA), 0) << nbd_get_error();

    // The image's flush fails: the client hears the errno, and the export stays usable.
    struct Failure {
        // Hexadecimal text, as the host parses it.
        const char* status;
        int error;
    } failures[] = {{"C0000185", EIO}, {"C000007F", ENOSPC}};
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.status);
        // The host answers once the fault is set, so the next flush meets it.
        ASSERT_EQ(HostCommand(std::string("fail-flush ") + f.status), "ok");
        EXPECT_EQ(nbd_flush(writer.h, 0), -1);
        EXPECT_EQ(nbd_get_errno(), f.error);
        // The fault covers a single flush, so a new write and flush on the same connection must
        // succeed.
        ASSERT_EQ(nbd_pwrite(writer.h, data.data(), 4096, 0, 0), 0) << nbd_get_error();
        EXPECT_EQ(nbd_flush(writer.h, 0), 0) << nbd_get_error();
    }
}

TEST_F(NbdRequestsTest, ReadOnlyExportRefusesWrites)
{
    StopNbdkit();
    // The host keeps running; only nbdkit is replaced, on the same socket path.
    StartNbdkit({"--readonly"});
    Nbd n;
    Connect(&n, 'E');
    if (HasFatalFailure())
        return;
    EXPECT_EQ(nbd_is_read_only(n.h), 1);
    Bytes imageBefore = ReadFile(ImagePath('E'));
    Bytes data(4096, 0x42);
    // With strict mode off libnbd sends the write although the export is read-only, so EPERM is
    // the server's answer.
    EXPECT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 0, 0), -1);
    EXPECT_EQ(nbd_get_errno(), EPERM) << nbd_get_error();
    EXPECT_EQ(nbd_pread(n.h, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    EXPECT_TRUE(ReadFile(ImagePath('E')) == imageBefore);
}

TEST_F(NbdRequestsTest, DeletedDiskFailsItsConnectionsAndRefusesNewOnes)
{
    Nbd e, g;
    Connect(&e, 'E');
    Connect(&g, 'G');
    if (HasFatalFailure())
        return;
    Bytes data(65536, 0x5A);
    // Shows that the connection works, so the later errors come from the deletion.
    ASSERT_EQ(nbd_pwrite(e.h, data.data(), data.size(), 0, 0), 0) << nbd_get_error();

    ASSERT_EQ(HostCommand("delete E"), "ok");
    // Taken after the deletion, which may itself touch the image; the requests that follow must
    // not.
    Bytes imageAfterDelete = ReadFile(ImagePath('E'));
    // Every request of the open connection fails: reads, writes, and again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nbd_pread(e.h, data.data(), data.size(), 0, 0), -1);
        EXPECT_EQ(nbd_get_errno(), ESHUTDOWN) << nbd_get_error();
        EXPECT_EQ(nbd_pwrite(e.h, data.data(), data.size(), 0, 0), -1);
        EXPECT_EQ(nbd_get_errno(), ESHUTDOWN) << nbd_get_error();
    }
    EXPECT_TRUE(ReadFile(ImagePath('E')) == imageAfterDelete);

    // A new connection to the letter is refused; it is no longer listed; the other disk works.
    Nbd again;
    ASSERT_NE(again.h, nullptr);
    EXPECT_EQ(nbd_connect_uri(again.h, Uri('E').c_str()), -1);
    CommandResult list = Shell("nbdinfo --list " + Quote("nbd+unix://?socket=" + nbdSocket_) + " | grep export=");
    // An exact match: a second line for E would fail it as well as a missing G.
    EXPECT_EQ(list.output, "export=\"G\":\n") << list.output;
    // data may have been altered by the failed reads above. That does not matter, as the same
    // buffer is written and compared.
    EXPECT_EQ(nbd_pwrite(g.h, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    Bytes back(data.size());
    EXPECT_EQ(nbd_pread(g.h, back.data(), back.size(), 0, 0), 0) << nbd_get_error();
    EXPECT_TRUE(back == data);
}

// A first sector that looks like a FAT boot sector without its jump is read as it was
// written, also by the blocksize filter's read-modify-write of a part of it.
TEST_F(NbdRequestsTest, TheFirstSectorIsReadAsWritten)
{
    // As in veldra-host: the image opens in the host's own name, the path that looks at the
    // first sector.
    StopNbdkit();
    StopHost();
    systemNobody_ = true;
    StartHost();
    Bytes sector = SeededBytes(4096, 81);
    sector[0] = 0;
    std::memcpy(&sector[54], "FAT16   ", 8);
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter ? "blocksize filter" : "no filter");
        StopNbdkit();
        StartNbdkit(filter ? std::vector<std::string>{"--filter=blocksize"} : std::vector<std::string>{});
        Nbd n;
        Connect(&n, 'E');
        if (HasFatalFailure())
            return;
        ASSERT_EQ(nbd_pwrite(n.h, sector.data(), sector.size(), 0, 0), 0) << nbd_get_error();
        Bytes expected = sector;
        if (filter) {
            // Unaligned: the filter reads the sector, changes 3 bytes and writes it back.
            const uint8_t patch[3] = {1, 2, 3};
            ASSERT_EQ(nbd_pwrite(n.h, patch, sizeof patch, 100, 0), 0) << nbd_get_error();
            std::copy(patch, patch + 3, expected.begin() + 100);
        }
        Bytes back(sector.size());
        ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 0, 0), 0) << nbd_get_error();
        EXPECT_TRUE(back == expected) << "bytes 0-2 read as " << int(back[0]) << " " << int(back[1]) << " "
                                      << int(back[2]);
        EXPECT_TRUE(ReadFileRange(ImagePath('E'), 512, expected.size()) == StoredForm(disks_[0].Material(), expected));
    }
}

TEST_F(NbdRequestsTest, ZeroingCoversAnExportOfAnySizeInOneRequest)
{
    constexpr uint64_t kGiB = 1ull << 30;
    MakeImages({{'H', "xor", 23, kGiB}});
    RestartServers();
    Nbd n;
    Connect(&n, 'H');
    if (HasFatalFailure())
        return;
    EXPECT_EQ(nbd_can_zero(n.h), 1);
    EXPECT_EQ(nbd_can_fast_zero(n.h), 0) << "zeros are written, which is not fast";
    EXPECT_EQ(nbd_can_trim(n.h), 0);
    Bytes data = SeededBytes(1 << 20, 91);
    const uint64_t places[] = {0, (32 << 20) - 4096, 32 << 20, 100 << 20, kGiB - data.size()};
    for (uint64_t at : places)
        ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), at, 0), 0) << at << ": " << nbd_get_error();

    // Beyond the largest write, in one request; and a piece that ends unaligned is refused.
    ASSERT_EQ(nbd_zero(n.h, kGiB, 0, 0), 0) << nbd_get_error();
    EXPECT_EQ(nbd_zero(n.h, 1000, 4096, 0), -1);
    EXPECT_EQ(nbd_get_errno(), EINVAL);
    Bytes zeros(data.size(), 0);
    for (uint64_t at : places) {
        SCOPED_TRACE(at);
        Bytes back(data.size(), 0xEE);
        ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), at, 0), 0) << nbd_get_error();
        EXPECT_TRUE(back == zeros);
        EXPECT_TRUE(ReadFileRange(ImagePath('H'), 512 + at, zeros.size()) == StoredForm(disks_[0].Material(), zeros));
    }
    // With FUA it is flushed as well.
    EXPECT_EQ(nbd_zero(n.h, 64 << 20, 0, LIBNBD_CMD_FLAG_FUA), 0) << nbd_get_error();
}

TEST_F(NbdRequestsTest, ConnectionsOutliveTheHostsIdleTimeOut)
{
    hostIdleTimeoutMs_ = 300;
    RestartServers();
    Nbd n;
    Connect(&n, 'E');
    if (HasFatalFailure())
        return;
    Bytes data = SeededBytes(16 * 4096, 71);
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 0, 0), 0) << nbd_get_error();
    ASSERT_TRUE(WaitIdleTimeOuts(3));

    // A burst of parallel reads, then a write and a flush, on the connection that rested.
    std::vector<Bytes> back(16, Bytes(4096));
    std::vector<int64_t> cookies;
    for (size_t i = 0; i < back.size(); ++i)
        cookies.push_back(nbd_aio_pread(n.h, back[i].data(), 4096, i * 4096, NBD_NULL_COMPLETION, 0));
    for (size_t i = 0; i < cookies.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GT(cookies[i], 0) << nbd_get_error();
        int done = 0;
        for (int waits = 0; (done = nbd_aio_command_completed(n.h, cookies[i])) == 0 && waits < 3000; ++waits)
            ASSERT_NE(nbd_poll(n.h, 10000), -1) << nbd_get_error();
        EXPECT_EQ(done, 1) << nbd_get_error();
        EXPECT_TRUE(std::equal(back[i].begin(), back[i].end(), data.begin() + i * 4096));
    }
    ASSERT_TRUE(WaitIdleTimeOuts(2));
    EXPECT_EQ(nbd_pwrite(n.h, data.data(), 4096, 8192, 0), 0) << nbd_get_error();
    EXPECT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
}

TEST_F(NbdRequestsTest, StoppedHostFailsRequestsWithEshutdown)
{
    Nbd e;
    Connect(&e, 'E');
    if (HasFatalFailure())
        return;
    // Also expects exit code 0 while a client is still connected. nbdkit keeps running, so it is
    // the one that answers below.
    StopHost();
    Bytes data(4096);
    EXPECT_EQ(nbd_pread(e.h, data.data(), data.size(), 0, 0), -1);
    EXPECT_EQ(nbd_get_errno(), ESHUTDOWN) << nbd_get_error();
    Nbd again;
    EXPECT_EQ(nbd_connect_uri(again.h, Uri('E').c_str()), -1);
}

}  // namespace
}  // namespace nbdtest
