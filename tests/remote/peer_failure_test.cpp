// Peers the server must turn away or outlive: another user, a peer that dies half-way
// through a request or while its request runs, and a server stopped under live connections.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "exec_program.h"
#include "remote_fixture.h"

namespace {

// Runs body in a child process and returns its exit code (or 128 + signal).
template <typename Body>
int InChild(Body body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return ExitCodeOf(status);
}

// Codes a child reports its connect status by.
int Code(NTSTATUS status)
{
    if (status == STATUS_SUCCESS)
        return 0;
    if (status == STATUS_ACCESS_DENIED)
        return 1;
    return 2;
}

bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

TEST_F(RemoteTest, SocketAndItsDirectoryAreForTheOwnerOnly)
{
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string dir = path_.substr(0, path_.rfind('/'));
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RemoteTest, PeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // Through the socket's own modes another user cannot even connect.
    EXPECT_EQ(InChild([&] {
                  UserClient c;
                  return BecomeNobody() ? Code(UcConnectRemoteNamed(path_.c_str(), "nobody", &c)) : 3;
              }),
              1);
    EXPECT_EQ(Stats().refused, 0u);
    // With the modes opened up, the server itself turns the peer away by its credentials.
    std::string dir = path_.substr(0, path_.rfind('/'));
    ASSERT_EQ(chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755), 0);  // the test's own temp dir
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    EXPECT_EQ(InChild([&] {
                  UserClient c;
                  return BecomeNobody() ? Code(UcConnectRemoteNamed(path_.c_str(), "nobody", &c)) : 3;
              }),
              1);
    EXPECT_EQ(Stats().refused, 1u);
    EXPECT_EQ(Stats().accepted, 0u);
    // The owner is still welcome.
    UserClient mine = ConnectRemote("mine");
    EXPECT_NE(mine.ops, nullptr);
    EXPECT_EQ(Stats().accepted, 1u);
}

// A child holds the exclusive device and then fails in one of these ways; the server must end
// its application so that the device can be opened again.
enum class Death {
    HalfHeader,
    HalfPayload,
    KilledWhileRunning,
    ExitsWithoutGoodbye
};

class PeerDeathTest : public RemoteTest, public ::testing::WithParamInterface<Death> {};

TEST_P(PeerDeathTest, ApplicationEndsAndItsHandlesClose)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Death death = GetParam();
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = raw::Greeted(path_, "doomed");
        UcHandle h = fd >= 0 ? raw::Open(fd, rtest::kLockName) : 0;
        if (!h)
            _exit(2);
        remote::Request request{};
        request.id = 9;
        request.op = remote::kOpDeviceIoControl;
        request.handle = h;
        uint8_t head[remote::kRequestSize];
        if (death == Death::HalfHeader) {
            remote::EncodeRequest(request, head);
            raw::Send(fd, head, sizeof head / 2);
        } else if (death == Death::HalfPayload) {
            request.code = rtest::MirrorCode(METHOD_BUFFERED);
            request.flags = remote::kFlagInputPresent;
            request.inLength = 4096;
            std::vector<uint8_t> part(1000, 1);
            raw::SendRequest(fd, request, part.data(), part.size());
        } else if (death == Death::KilledWhileRunning) {
            request.code = rtest::kBlockCode;
            raw::SendRequest(fd, request);
        }
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(3);
        if (death == Death::ExitsWithoutGoodbye)
            _exit(0);
        pause();  // until killed
        _exit(0);
    }
    close(ready[1]);
    ASSERT_GT(pid, 0);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    if (death == Death::KilledWhileRunning) {
        ASSERT_TRUE(rtest::WaitEntered(1));
    }
    // While the child lives, its handle keeps the device.
    UserClient other = ConnectRemote("other");
    UcHandle h;
    if (death != Death::ExitsWithoutGoodbye) {
        EXPECT_EQ(UcOpen(other, rtest::kLockName, GENERIC_READ, 0, &h), STATUS_ACCESS_DENIED);
    }
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The blocked request can only notice after it returns.
    if (death == Death::KilledWhileRunning)
        rtest::Release();
    ASSERT_TRUE(WaitActive(1));
    EXPECT_EQ(UcOpen(other, rtest::kLockName, GENERIC_READ, 0, &h), STATUS_SUCCESS);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("SysB")).blocks, 0u);
    bool cutOff = death == Death::HalfHeader || death == Death::HalfPayload;
    EXPECT_EQ(Stats().protocolErrors, cutOff ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Deaths, PeerDeathTest,
                         ::testing::Values(Death::HalfHeader, Death::HalfPayload, Death::KilledWhileRunning,
                                           Death::ExitsWithoutGoodbye));

TEST_F(RemoteTest, StoppingTheServerEndsLiveConnections)
{
    // With the message and idle time-outs an hour long, a stop that waited for either to end
    // a peer would hang here rather than pass.
    VrServerOptions patient = options_;
    patient.messageTimeoutMs = 3600 * 1000;
    patient.idleTimeoutMs = 3600 * 1000;
    StartServer(patient);
    UserClient idle = ConnectRemote("idle");
    UcHandle h;
    ASSERT_EQ(UcOpen(idle, rtest::kLockName, GENERIC_READ, 0, &h), STATUS_SUCCESS);
    // One peer in the middle of a message, one that never said hello.
    int half = raw::Greeted(path_);
    ASSERT_GE(half, 0);
    remote::Request request{};
    uint8_t head[remote::kRequestSize];
    remote::EncodeRequest(request, head);
    ASSERT_TRUE(raw::Send(half, head, 10));
    int silent = raw::Connect(path_);
    ASSERT_GE(silent, 0);
    VrStopServer(server_);
    server_ = nullptr;
    struct stat st;
    EXPECT_NE(stat(path_.c_str(), &st), 0);  // the socket is gone
    EXPECT_TRUE(raw::ClosedByServer(half));
    EXPECT_TRUE(raw::ClosedByServer(silent));
    close(half);
    close(silent);
    // The application ended: its device is free, and its client reports the lost connection.
    UserClient local = Connect("local");
    UcHandle lh;
    EXPECT_EQ(UcOpen(local, rtest::kLockName, GENERIC_READ, 0, &lh), STATUS_SUCCESS);
    EXPECT_EQ(UcClose(idle, h), STATUS_VIRTUAL_CIRCUIT_CLOSED);
    EXPECT_EQ(UcOpen(idle, rtest::kTestName, GENERIC_READ, 0, &h), STATUS_VIRTUAL_CIRCUIT_CLOSED);
    UserClient late{};
    EXPECT_EQ(UcConnectRemoteNamed(path_.c_str(), "late", &late), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
