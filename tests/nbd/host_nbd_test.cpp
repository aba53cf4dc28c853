// The host's own NBD server (the test host with --nbd-socket), driven by libnbd and by a raw
// client: the handshake and export list, round trips checked against the image's stored form,
// refusals with their errnos, connections beyond the most told why, pipelined overlapping
// requests on many connections, and a client that leaves with requests under way.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <thread>

#include "libnbd_handle.h"
#include "nbd_fixture.h"
#include "unix_socket.h"

namespace nbdtest {
namespace {

constexpr uint64_t kVolume = 4 << 20;
constexpr size_t kSector = 512;

class HostNbdTest : public NbdTest {
protected:
    void SetUp() override
    {
        NbdTest::SetUp();
        inHost_ = dir_ + "/in-host.sock";
        MakeImages({{'E', "aes", 31, kVolume}, {'G', "xor", 32, kVolume}});
    }

    void Start(const std::vector<std::string>& nbdOptions = {})
    {
        hostExtra_ = {"--nbd-socket", inHost_};
        hostExtra_.insert(hostExtra_.end(), nbdOptions.begin(), nbdOptions.end());
        StartHost();
    }

    std::string InHostUri(const std::string& name) const { return "nbd+unix:///" + name + "?socket=" + inHost_; }

    // Connected to an export; strict mode off, so that the server sees what the test sends.
    void Connect(Nbd* n, char letter)
    {
        ASSERT_NE(n->h, nullptr);
        ASSERT_EQ(nbd_set_strict_mode(n->h, 0), 0);
        ASSERT_EQ(nbd_connect_uri(n->h, InHostUri(std::string(1, letter)).c_str()), 0) << nbd_get_error();
    }

    // The image's sectors of the volume range, as stored.
    Bytes Stored(char letter, uint64_t offset, size_t length) const
    {
        return ReadFileRange(ImagePath(letter), 512 + offset, length);
    }

    Bytes StoredFormOf(char letter, const Bytes& plain) const
    {
        for (const DiskSetup& d : disks_)
            if (d.letter == letter)
                return StoredForm(d.Material(), plain);
        return {};
    }

    std::string inHost_;
};

// A client that speaks the wire itself, so that a test decides exactly what the server sees and
// when.
class RawNbd {
public:
    explicit RawNbd(const std::string& socketPath) : fd_(UnixSocket(SOCK_STREAM, "", false))
    {
        sockaddr_un address = UnixAddress(socketPath);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawNbd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    RawNbd(const RawNbd&) = delete;
    RawNbd& operator=(const RawNbd&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // Up to n bytes: fewer when the server closes, or when nothing comes for the generous wait.
    Bytes ReadExact(size_t n)
    {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(kGenerousWait.count())) != 1)
                break;
            ssize_t r = recv(fd_, b.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        b.resize(got);
        return b;
    }
    bool SendAll(const Bytes& b) { return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
    // Greeted, and answered with the client's flags (fixed newstyle, no zeroes).
    bool Greet()
    {
        Bytes flags;
        Put(&flags, 3, 4);
        return ReadExact(18).size() == 18 && SendAll(flags);
    }
    // An option of the handshake.
    bool Option(uint32_t option, const Bytes& data)
    {
        Bytes o;
        Put(&o, 0x49484156454F5054ull, 8);
        Put(&o, option, 4);
        Put(&o, data.size(), 4);
        o.insert(o.end(), data.begin(), data.end());
        return SendAll(o);
    }

    static void Put(Bytes* b, uint64_t v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            b->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static uint64_t Get(const Bytes& b, size_t at, int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | b[at + i];
        return v;
    }
    // A request's bytes, its payload after it.
    static Bytes Request(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length, const Bytes& payload)
    {
        Bytes r;
        Put(&r, 0x25609513u, 4);
        Put(&r, 0, 2);
        Put(&r, type, 2);
        Put(&r, cookie, 8);
        Put(&r, offset, 8);
        Put(&r, length, 4);
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    }
    // The error of the next reply, -1 when none came or it is not the reply to cookie.
    int64_t ReplyError(uint64_t cookie)
    {
        Bytes reply = ReadExact(16);
        if (reply.size() != 16 || Get(reply, 0, 4) != 0x67446698u || Get(reply, 8, 8) != cookie)
            return -1;
        return static_cast<int64_t>(Get(reply, 4, 4));
    }

    // The greeting and the export picked by name (fixed newstyle, no zeroes); its size, or 0.
    uint64_t PickExport(const std::string& name)
    {
        Bytes greeting = ReadExact(18);
        if (greeting.size() != 18)
            return 0;
        Bytes pick;
        Put(&pick, 3, 4);
        Put(&pick, 0x49484156454F5054ull, 8);
        Put(&pick, 1, 4);  // NBD_OPT_EXPORT_NAME
        Put(&pick, name.size(), 4);
        pick.insert(pick.end(), name.begin(), name.end());
        if (!SendAll(pick))
            return 0;
        Bytes exportInfo = ReadExact(10);
        return exportInfo.size() == 10 ? Get(exportInfo, 0, 8) : 0;
    }

private:
    int fd_;
};

int ListOne(void* user, const char* name, const char* description)
{
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(name) + "=" + description);
    return 0;
}

TEST_F(HostNbdTest, HandshakeListsTheLettersAndDescribesEachExport)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    Nbd n;
    ASSERT_EQ(nbd_set_opt_mode(n.h, true), 0);
    ASSERT_EQ(nbd_connect_uri(n.h, InHostUri("").c_str()), 0) << nbd_get_error();
    std::vector<std::string> listed;
    ASSERT_NE(nbd_opt_list(n.h, nbd_list_callback{ListOne, &listed, nullptr}), -1) << nbd_get_error();
    EXPECT_EQ(listed, (std::vector<std::string>{"E=Veldra disk E:", "G=Veldra disk G:"}));
    // INFO describes an export without picking it; GO then picks another (a lowercase letter
    // names the same disk).
    ASSERT_EQ(nbd_set_export_name(n.h, "G"), 0);
    ASSERT_EQ(nbd_opt_info(n.h), 0) << nbd_get_error();
    EXPECT_EQ(nbd_get_size(n.h), static_cast<int64_t>(kVolume));
    ASSERT_EQ(nbd_set_export_name(n.h, "e"), 0);
    ASSERT_EQ(nbd_opt_go(n.h), 0) << nbd_get_error();
    EXPECT_EQ(nbd_get_size(n.h), static_cast<int64_t>(kVolume));
    EXPECT_EQ(nbd_get_block_size(n.h, LIBNBD_SIZE_MINIMUM), 512);
    EXPECT_EQ(nbd_get_block_size(n.h, LIBNBD_SIZE_PREFERRED), 4096);
    EXPECT_EQ(nbd_get_block_size(n.h, LIBNBD_SIZE_MAXIMUM), 32 << 20);
    EXPECT_EQ(nbd_is_read_only(n.h), 0);
    EXPECT_EQ(nbd_can_flush(n.h), 1);
    EXPECT_EQ(nbd_can_fua(n.h), 1);
    EXPECT_EQ(nbd_can_zero(n.h), 1);
    EXPECT_EQ(nbd_can_fast_zero(n.h), 0);
    EXPECT_EQ(nbd_can_trim(n.h), 0) << "trim is offered only on disks mounted with discards";
    EXPECT_EQ(nbd_can_multi_conn(n.h), 1);
    EXPECT_EQ(nbd_get_structured_replies_negotiated(n.h), 0);
}

TEST_F(HostNbdTest, UnknownExportsAreRefusedAndTheServerStaysUp)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* name : {"Q", "EE", "1"}) {
        SCOPED_TRACE(name);
        Nbd n;
        EXPECT_EQ(nbd_connect_uri(n.h, InHostUri(name).c_str()), -1);
    }
    // No name: the first disk.
    Nbd n;
    ASSERT_EQ(nbd_connect_uri(n.h, InHostUri("").c_str()), 0) << nbd_get_error();
    EXPECT_EQ(nbd_get_size(n.h), static_cast<int64_t>(kVolume));
}

// The old way of picking an export, an unknown option and an unknown command, on the wire.
TEST_F(HostNbdTest, RawClientPicksByExportNameAndIsAnsweredInStep)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    RawNbd raw(inHost_);
    ASSERT_TRUE(raw.Connected());
    auto readExact = [&raw](size_t n) { return raw.ReadExact(n); };
    auto put = RawNbd::Put;
    auto get = RawNbd::Get;
    auto sendAll = [&raw](const Bytes& b) { return raw.SendAll(b); };

    Bytes greeting = readExact(18);
    ASSERT_EQ(greeting.size(), 18u);
    EXPECT_EQ(get(greeting, 0, 8), 0x4e42444d41474943ull);
    EXPECT_EQ(get(greeting, 8, 8), 0x49484156454F5054ull);
    EXPECT_EQ(get(greeting, 16, 2), 3u) << "fixed newstyle, no zeroes";
    Bytes hello;
    put(&hello, 3, 4);  // client: fixed newstyle, no zeroes
    put(&hello, 0x49484156454F5054ull, 8);
    put(&hello, 99, 4);  // an option nobody knows
    put(&hello, 0, 4);
    ASSERT_TRUE(sendAll(hello));
    Bytes refusal = readExact(20);
    ASSERT_EQ(refusal.size(), 20u);
    EXPECT_EQ(get(refusal, 0, 8), 0x3e889045565a9ull);
    EXPECT_EQ(get(refusal, 8, 4), 99u);
    EXPECT_EQ(get(refusal, 12, 4), 0x80000001u) << "NBD_REP_ERR_UNSUP";
    EXPECT_EQ(readExact(get(refusal, 16, 4)).size(), get(refusal, 16, 4));

    Bytes pick;
    put(&pick, 0x49484156454F5054ull, 8);
    put(&pick, 1, 4);  // NBD_OPT_EXPORT_NAME
    put(&pick, 1, 4);
    pick.push_back('g');
    ASSERT_TRUE(sendAll(pick));
    Bytes exportInfo = readExact(10);
    ASSERT_EQ(exportInfo.size(), 10u);
    EXPECT_EQ(get(exportInfo, 0, 8), kVolume);
    EXPECT_EQ(get(exportInfo, 8, 2) & 2u, 0u) << "writable";

    auto request = [&](uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length, const Bytes& payload) {
        return sendAll(RawNbd::Request(type, cookie, offset, length, payload));
    };
    auto replyError = [&raw](uint64_t cookie) { return raw.ReplyError(cookie); };
    Bytes data = SeededBytes(kSector, 7);
    ASSERT_TRUE(request(1, 11, 4096, kSector, data));
    EXPECT_EQ(replyError(11), 0);
    ASSERT_TRUE(request(42, 12, 0, 0, {}));
    EXPECT_EQ(replyError(12), EINVAL) << "an unknown command";
    // An unaligned write's payload is read past: the next request is answered in step.
    ASSERT_TRUE(request(1, 13, 4096, 513, SeededBytes(513, 8)));
    EXPECT_EQ(replyError(13), EINVAL);
    ASSERT_TRUE(request(0, 14, 4096, kSector, {}));
    EXPECT_EQ(replyError(14), 0);
    EXPECT_TRUE(readExact(kSector) == data);
    ASSERT_TRUE(request(2, 15, 0, 0, {}));  // NBD_CMD_DISC: the server closes
    EXPECT_TRUE(readExact(1).empty());
}

// The reader holds replies back while the next request is already in its buffer. A client that
// sends a read and the start of a write, and waits for the read's reply before sending the rest,
// must get it: held replies go out before the reader waits for more input.
TEST_F(HostNbdTest, AReplyIsNotHeldBackWhileTheClientWaitsForItBeforeSendingMore)
{
    // Every request served by the reader, which is where replies are held back.
    Start({"--nbd-reader-always"});
    ASSERT_FALSE(HasFatalFailure());
    RawNbd raw(inHost_);
    ASSERT_TRUE(raw.Connected());
    ASSERT_EQ(raw.PickExport("E"), kVolume);
    Bytes first = SeededBytes(4096, 21);
    ASSERT_TRUE(raw.SendAll(RawNbd::Request(1, 1, 0, 4096, first)));
    ASSERT_EQ(raw.ReplyError(1), 0);

    Bytes second = SeededBytes(4096, 22);
    Bytes burst = RawNbd::Request(0, 2, 0, 4096, {});
    Bytes write = RawNbd::Request(1, 3, 8192, 4096, second);
    size_t half = write.size() - 2048;
    burst.insert(burst.end(), write.begin(), write.begin() + half);
    ASSERT_TRUE(raw.SendAll(burst));
    ASSERT_EQ(raw.ReplyError(2), 0) << "the read's reply was held back";
    EXPECT_TRUE(raw.ReadExact(4096) == first);
    ASSERT_TRUE(raw.SendAll(Bytes(write.begin() + half, write.end())));
    EXPECT_EQ(raw.ReplyError(3), 0);

    // Every reply of a pipelined burst comes once (in whatever order), and each read sees the
    // write sent just before it.
    constexpr uint64_t kBurst = 40;
    Bytes many;
    for (uint64_t k = 0; k < kBurst; ++k) {
        Bytes r = RawNbd::Request(k % 2 ? 0 : 1, 100 + k, 16384 + k / 2 * 4096, 4096,
                                  k % 2 ? Bytes{} : SeededBytes(4096, static_cast<uint32_t>(k)));
        many.insert(many.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(raw.SendAll(many));
    std::vector<int> replies(kBurst, 0);
    for (uint64_t n = 0; n < kBurst; ++n) {
        Bytes head = raw.ReadExact(16);
        ASSERT_EQ(head.size(), 16u) << "reply " << n << " of the burst never came";
        ASSERT_EQ(RawNbd::Get(head, 0, 4), 0x67446698u);
        uint64_t k = RawNbd::Get(head, 8, 8) - 100;
        ASSERT_LT(k, kBurst);
        replies[k]++;
        EXPECT_EQ(RawNbd::Get(head, 4, 4), 0u) << "request " << k;
        if (k % 2) {
            EXPECT_TRUE(raw.ReadExact(4096) == SeededBytes(4096, static_cast<uint32_t>(k - 1))) << "read " << k;
        }
    }
    EXPECT_EQ(std::count(replies.begin(), replies.end(), 1), static_cast<long>(kBurst));
}

TEST_F(HostNbdTest, WritesZeroesAndFuaReachTheImageInStoredForm)
{
    Start();
    ASSERT_FALSE(HasFatalFailure());
    Nbd n;
    Connect(&n, 'E');
    ASSERT_FALSE(HasFatalFailure());
    Bytes data = SeededBytes(256 << 10, 41);
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 64 << 10, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    EXPECT_TRUE(Stored('E', 64 << 10, data.size()) == StoredFormOf('E', data));
    Bytes fua = SeededBytes(4096, 42);
    ASSERT_EQ(nbd_pwrite(n.h, fua.data(), fua.size(), kVolume - 4096, LIBNBD_CMD_FLAG_FUA), 0) << nbd_get_error();
    EXPECT_TRUE(Stored('E', kVolume - 4096, fua.size()) == StoredFormOf('E', fua));
    // Zeroing over part of the data: stored as the encryption of zeros.
    ASSERT_EQ(nbd_zero(n.h, 8192, 64 << 10, 0), 0) << nbd_get_error();
    EXPECT_TRUE(Stored('E', 64 << 10, 8192) == StoredFormOf('E', Bytes(8192, 0)));
    // Read back through the server: the zeros, then the rest of the data.
    Bytes back(data.size());
    ASSERT_EQ(nbd_pread(n.h, back.data(), back.size(), 64 << 10, 0), 0) << nbd_get_error();
    Bytes expected = data;
    std::fill(expected.begin(), expected.begin() + 8192, 0);
    EXPECT_TRUE(back == expected);

    // What the plugin wrote reads the same through the host's server.
    StartNbdkit();
    ASSERT_FALSE(HasFatalFailure());
    Nbd viaPlugin;
    ASSERT_EQ(nbd_connect_uri(viaPlugin.h, Uri('G').c_str()), 0) << nbd_get_error();
    Bytes other = SeededBytes(64 << 10, 43);
    ASSERT_EQ(nbd_pwrite(viaPlugin.h, other.data(), other.size(), 1 << 20, 0), 0) << nbd_get_error();
    Nbd g;
    Connect(&g, 'G');
    ASSERT_FALSE(HasFatalFailure());
    Bytes seen(other.size());
    ASSERT_EQ(nbd_pread(g.h, seen.data(), seen.size(), 1 << 20, 0), 0) << nbd_get_error();
    EXPECT_TRUE(seen == other);
}

TEST_F(HostNbdTest, TrimsGiveBackTheImageBlocksOnDisksMountedWithDiscards)
{
    discards_ = true;
    Start();
    ASSERT_FALSE(HasFatalFailure());
    Nbd n;
    Connect(&n, 'E');
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(nbd_can_trim(n.h), 1);
    Bytes data = SeededBytes(1 << 20, 51);
    ASSERT_EQ(nbd_pwrite(n.h, data.data(), data.size(), 1 << 20, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_trim(n.h, 512 << 10, 1 << 20, 0), 0) << nbd_get_error();
    ASSERT_EQ(nbd_flush(n.h, 0), 0) << nbd_get_error();
    int fd = ::open(ImagePath('E').c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The image blocks wholly inside the trimmed range are a hole; the rest is data.
    off_t hole = lseek(fd, 512 + (1 << 20), SEEK_HOLE);
    off_t dataAgain = lseek(fd, 512 + (1 << 20) + 4096, SEEK_DATA);
    ::close(fd);
    EXPECT_LE(hole, 512 + (1 << 20) + 4096);
    EXPECT_GE(dataAgain, 512 + (1 << 20) + (512 << 10) - 4096);
    EXPECT_TRUE(Stored('E', (1 << 20) + (512 << 10), 512 << 10) ==
                StoredFormOf('E', Bytes(data.begin() + (512 << 10), data.end())));
}

struct Refusal {
    const char* name;
    const char* request;  // read, write, zero, trim, fastzero, flush
    uint64_t offset;
    uint64_t length;
    int error;
    bool readOnlyServer;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class HostNbdRefusalTest : public HostNbdTest, public testing::WithParamInterface<Refusal> {};

TEST_P(HostNbdRefusalTest, IsRefusedWithItsErrnoAndChangesNothing)
{
    const Refusal& c = GetParam();
    Start(c.readOnlyServer ? std::vector<std::string>{"--nbd-read-only"} : std::vector<std::string>{});
    ASSERT_FALSE(HasFatalFailure());
    Nbd n;
    Connect(&n, 'E');
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(nbd_is_read_only(n.h), c.readOnlyServer ? 1 : 0);
    Bytes before = ReadFile(ImagePath('E'));
    Bytes buffer(c.length + kSector, 0xEE);
    std::string r = c.request;
    int rc = r == "read"       ? nbd_pread(n.h, buffer.data(), c.length, c.offset, 0)
             : r == "write"    ? nbd_pwrite(n.h, buffer.data(), c.length, c.offset, 0)
             : r == "zero"     ? nbd_zero(n.h, c.length, c.offset, 0)
             : r == "fastzero" ? nbd_zero(n.h, c.length, c.offset, LIBNBD_CMD_FLAG_FAST_ZERO)
             : r == "trim"     ? nbd_trim(n.h, c.length, c.offset, 0)
                               : nbd_flush(n.h, 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(nbd_get_errno(), c.error) << nbd_get_error();
    EXPECT_TRUE(ReadFile(ImagePath('E')) == before) << "a refused request changed the image";
    // The connection stays good for a request that is allowed.
    Bytes back(kSector);
    EXPECT_EQ(nbd_pread(n.h, back.data(), back.size(), kVolume - kSector, 0), 0) << nbd_get_error();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostNbdRefusalTest,
                         testing::Values(Refusal{"UnalignedRead", "read", 100, 512, EINVAL, false},
                                         Refusal{"ReadOfPartSectors", "read", 4096, 513, EINVAL, false},
                                         Refusal{"UnalignedWrite", "write", 4100, 512, EINVAL, false},
                                         Refusal{"UnalignedZero", "zero", 4096, 1000, EINVAL, false},
                                         Refusal{"ReadBeyondTheEnd", "read", kVolume, 512, EINVAL, false},
                                         Refusal{"ReadAcrossTheEnd", "read", kVolume - 512, 1024, EINVAL, false},
                                         Refusal{"WriteBeyondTheEnd", "write", kVolume - 512, 1024, ENOSPC, false},
                                         Refusal{"TrimWithoutDiscards", "trim", 0, 4096, EINVAL, false},
                                         Refusal{"FastZero", "fastzero", 0, 4096, ENOTSUP, false},
                                         Refusal{"WriteOnReadOnly", "write", 0, 4096, EPERM, true},
                                         Refusal{"ZeroOnReadOnly", "zero", 0, 4096, EPERM, true},
                                         Refusal{"FlushOnReadOnly", "flush", 0, 0, EINVAL, true}),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A peer of another uid (not root) is turned away before the handshake, as at the host's own
// socket. Needs root, to be another user.
TEST_F(HostNbdTest, PeersOfAnotherUserAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Start();
    ASSERT_FALSE(HasFatalFailure());
    // Let nobody reach the socket file; only the server's own check stands in its way.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(inHost_.c_str(), 0666), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int fd = UnixSocket(SOCK_STREAM, "", false);
        sockaddr_un address = UnixAddress(inHost_);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(4);
        uint8_t greeting[18];
        // Closed without a greeting.
        _exit(recv(fd, greeting, sizeof greeting, MSG_WAITALL) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no setuid, 4: no connect, 5: greeted";
    Nbd n;
    EXPECT_EQ(nbd_connect_uri(n.h, InHostUri("E").c_str()), 0) << nbd_get_error();
}

int CollectDebug(void* user, const char*, const char* message)
{
    *static_cast<std::string*>(user) += std::string(message) + "\n";
    return 0;
}

constexpr uint32_t kRepAck = 1;
constexpr uint32_t kRepErrPolicy = 0x80000002u;

// A connection beyond the most is told why in the handshake, and served once a place is free.
TEST_F(HostNbdTest, ConnectionsBeyondTheMostHearWhyAndAreServedOnceOneEnds)
{
    Start({"--nbd-max-connections", "2"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string why = "veldra-host: at most 2 NBD connections are served at once; this one was refused";
    Nbd first, second;
    ASSERT_EQ(nbd_connect_uri(first.h, InHostUri("E").c_str()), 0) << nbd_get_error();
    ASSERT_EQ(nbd_connect_uri(second.h, InHostUri("G").c_str()), 0) << nbd_get_error();
    {
        // libnbd puts the server's message in its debug output (newer versions also in the
        // error text).
        std::string debug;  // outlives the handle, which logs as it closes
        Nbd third;
        ASSERT_EQ(nbd_set_debug_callback(third.h, nbd_debug_callback{CollectDebug, &debug, nullptr}), 0);
        ASSERT_EQ(nbd_set_debug(third.h, true), 0);
        EXPECT_EQ(nbd_connect_uri(third.h, InHostUri("E").c_str()), -1);
        std::string said = std::string(nbd_get_error()) + "\n" + debug;
        EXPECT_NE(said.find(std::string("server error message: ") + why), std::string::npos) << said;
    }
    {
        // On the wire: every option is answered NBD_REP_ERR_POLICY with the reason, an abort
        // with an acknowledgement, and then the server closes.
        RawNbd raw(inHost_);
        ASSERT_TRUE(raw.Greet());
        Bytes info;
        RawNbd::Put(&info, 1, 4);
        info.push_back('E');
        RawNbd::Put(&info, 0, 2);
        const std::vector<std::pair<uint32_t, Bytes>> options = {{3, {}}, {6, info}, {7, info}, {8, {}}, {99, {}}};
        for (const auto& [option, data] : options) {
            SCOPED_TRACE(option);
            ASSERT_TRUE(raw.Option(option, data));
            Bytes reply = raw.ReadExact(20);
            ASSERT_EQ(reply.size(), 20u);
            EXPECT_EQ(RawNbd::Get(reply, 8, 4), option);
            EXPECT_EQ(RawNbd::Get(reply, 12, 4), kRepErrPolicy);
            Bytes message = raw.ReadExact(RawNbd::Get(reply, 16, 4));
            EXPECT_EQ(std::string(message.begin(), message.end()), why);
        }
        ASSERT_TRUE(raw.Option(2, {}));  // NBD_OPT_ABORT
        Bytes ack = raw.ReadExact(20);
        ASSERT_EQ(ack.size(), 20u);
        EXPECT_EQ(RawNbd::Get(ack, 12, 4), kRepAck);
        EXPECT_TRUE(raw.ReadExact(1).empty()) << "still open after the abort";
    }
    {
        // NBD_OPT_EXPORT_NAME has no error reply: the connection is closed without one.
        RawNbd raw(inHost_);
        ASSERT_TRUE(raw.Greet());
        ASSERT_TRUE(raw.Option(1, Bytes{'E'}));
        EXPECT_TRUE(raw.ReadExact(1).empty());
    }
    ASSERT_EQ(nbd_shutdown(first.h, 0), 0);
    // Its place is free once the server has seen it end.
    EXPECT_TRUE(WaitUntil([&] {
        Nbd again;
        return nbd_connect_uri(again.h, InHostUri("E").c_str()) == 0;
    }));
}

// Refused connections cost the server little: one that says nothing is closed once its time is
// up, and beyond a few being told at once, the next is closed without a greeting.
TEST_F(HostNbdTest, RefusedConnectionsAreHeardBriefly)
{
    Start({"--nbd-max-connections", "1", "--nbd-refusal-ms", "600000"});
    ASSERT_FALSE(HasFatalFailure());
    Nbd held;
    ASSERT_EQ(nbd_connect_uri(held.h, InHostUri("E").c_str()), 0) << nbd_get_error();
    std::vector<std::unique_ptr<RawNbd>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<RawNbd>(inHost_));
        ASSERT_TRUE(silent.back()->Connected());
        ASSERT_EQ(silent.back()->ReadExact(18).size(), 18u) << i << ": not greeted";
    }
    RawNbd beyond(inHost_);
    ASSERT_TRUE(beyond.Connected());
    EXPECT_TRUE(beyond.ReadExact(18).empty()) << "greeted beyond the refusals told at once";
    // A refused client that leaves frees its place among them.
    silent.pop_back();
    EXPECT_TRUE(WaitUntil([&] {
        RawNbd next(inHost_);
        return next.Connected() && next.ReadExact(18).size() == 18u;
    }));
    silent.clear();
    StopHost();

    Start({"--nbd-max-connections", "1", "--nbd-refusal-ms", "200"});
    ASSERT_FALSE(HasFatalFailure());
    Nbd again;
    ASSERT_EQ(nbd_connect_uri(again.h, InHostUri("E").c_str()), 0) << nbd_get_error();
    RawNbd quiet(inHost_);
    ASSERT_TRUE(quiet.Connected());
    ASSERT_EQ(quiet.ReadExact(18).size(), 18u);
    // It sends nothing: the server closes it (the read ends) once its time is up.
    EXPECT_TRUE(quiet.ReadExact(1).empty());
}

// One pipelined request and what its reply must bring.
struct Step {
    bool write;
    uint64_t offset;
    Bytes data;  // a write's payload, or what a read must return
    Bytes got;   // a read's buffer
    int calls = 0;
    int error = 0;
};

int Completed(void* user, int* error)
{
    auto* step = static_cast<Step*>(user);
    step->calls++;
    step->error = *error;
    return 1;  // the command is retired here
}

// Served by each connection's reader one after the other, or by its pool several at once.
class HostNbdPipelineTest : public HostNbdTest, public testing::WithParamInterface<bool> {};

TEST_P(HostNbdPipelineTest, OverlappingRequestsOnManyConnectionsTakeEffectInArrivalOrder)
{
    Start(GetParam() ? std::vector<std::string>{"--nbd-pool-always"} : std::vector<std::string>{});
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kConnections = 8;
    constexpr int kSteps = 400;
    constexpr uint32_t kRegionSectors = 32;
    constexpr uint64_t kRegion = kRegionSectors * kSector;
    std::vector<std::vector<Step>> plans(kConnections);
    std::vector<Bytes> models(kConnections, Bytes(kRegion));
    for (int p = 0; p < kConnections; ++p) {
        std::mt19937 rng(900 + p);
        for (int k = 0; k < kSteps; ++k) {
            // The first write covers the region, so that every read has a known answer.
            uint32_t sectors = k == 0 ? kRegionSectors : 1 + rng() % 8;
            uint64_t at = rng() % (kRegionSectors - sectors + 1) * kSector;
            Step step;
            step.write = k == 0 || rng() % 100 < 55;
            step.offset = p * kRegion + at;
            size_t length = sectors * kSector;
            if (step.write) {
                step.data = SeededBytes(length, static_cast<uint32_t>(p * 100000 + k));
                std::copy(step.data.begin(), step.data.end(), models[p].begin() + at);
            } else {
                step.data.assign(models[p].begin() + at, models[p].begin() + at + length);
                step.got.assign(length, 0xEE);
            }
            plans[p].push_back(std::move(step));
        }
    }
    std::vector<std::string> faults(kConnections);
    std::vector<std::thread> threads;
    for (int p = 0; p < kConnections; ++p) {
        threads.emplace_back([&, p] {
            Nbd n;
            if (nbd_connect_uri(n.h, InHostUri(p % 2 ? "E" : "e").c_str()) != 0) {
                faults[p] = "no connection";
                return;
            }
            // Every request is sent before its reply is waited for; libnbd sends them in order.
            for (Step& step : plans[p]) {
                nbd_completion_callback done{Completed, &step, nullptr};
                int64_t cookie = step.write
                                     ? nbd_aio_pwrite(n.h, step.data.data(), step.data.size(), step.offset, done, 0)
                                     : nbd_aio_pread(n.h, step.got.data(), step.got.size(), step.offset, done, 0);
                if (cookie < 0) {
                    faults[p] = std::string("not sent: ") + nbd_get_error();
                    return;
                }
            }
            while (nbd_aio_in_flight(n.h) > 0)
                if (nbd_poll(n.h, -1) < 0) {
                    faults[p] = std::string("poll: ") + nbd_get_error();
                    return;
                }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int p = 0; p < kConnections; ++p) {
        EXPECT_EQ(faults[p], "") << "connection " << p;
        int wrong = 0, notOnce = 0, failed = 0;
        for (const Step& step : plans[p]) {
            notOnce += step.calls != 1;
            failed += step.error != 0;
            wrong += !step.write && step.got != step.data;
        }
        EXPECT_EQ(notOnce, 0) << "connection " << p << ": replies not received exactly once";
        EXPECT_EQ(failed, 0) << "connection " << p;
        EXPECT_EQ(wrong, 0) << "connection " << p << ": reads that saw another order";
    }
    // The image holds what the last writes left, in stored form.
    for (int p = 0; p < kConnections; ++p)
        EXPECT_TRUE(Stored('E', p * kRegion, kRegion) == StoredFormOf('E', models[p])) << "connection " << p;
}

INSTANTIATE_TEST_SUITE_P(Servers, HostNbdPipelineTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Pool" : "Reader"; });

TEST_F(HostNbdTest, AClientThatLeavesMidRequestLosesNothingAcknowledged)
{
    // Several at once in the pool when the client goes.
    Start({"--nbd-pool-always"});
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kWrites = 256;
    constexpr size_t kBlock = 8192;
    std::vector<Step> steps(kWrites);
    {
        Nbd n;
        Connect(&n, 'G');
        ASSERT_FALSE(HasFatalFailure());
        for (int k = 0; k < kWrites; ++k) {
            steps[k].write = true;
            steps[k].offset = k * kBlock;
            steps[k].data = SeededBytes(kBlock, 7000 + k);
            nbd_completion_callback done{Completed, &steps[k], nullptr};
            ASSERT_GE(nbd_aio_pwrite(n.h, steps[k].data.data(), kBlock, steps[k].offset, done, 0), 0)
                << nbd_get_error();
        }
        // Some are acknowledged, others still under way when the client goes.
        while (nbd_aio_in_flight(n.h) > kWrites / 2)
            ASSERT_GE(nbd_poll(n.h, -1), 0) << nbd_get_error();
        int fd = nbd_aio_get_fd(n.h);
        ASSERT_GE(fd, 0);
        ::shutdown(fd, SHUT_RDWR);
    }
    int acknowledged = 0;
    for (const Step& s : steps)
        acknowledged += s.calls == 1 && s.error == 0;
    EXPECT_GE(acknowledged, kWrites / 2);
    Nbd again;
    Connect(&again, 'G');
    ASSERT_FALSE(HasFatalFailure());
    for (int k = 0; k < kWrites; ++k) {
        if (steps[k].calls != 1 || steps[k].error != 0)
            continue;
        Bytes back(kBlock);
        ASSERT_EQ(nbd_pread(again.h, back.data(), kBlock, steps[k].offset, 0), 0) << nbd_get_error();
        EXPECT_TRUE(back == steps[k].data) << "acknowledged write " << k << " is not there";
    }
}

}  // namespace
}  // namespace nbdtest
