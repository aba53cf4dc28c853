// The remote client gives callers exactly what the in-process client gives them: the same
// statuses, counts and buffer contents, for every transfer method, reads and writes.
#include <cstring>

#include "remote_fixture.h"

// Three tests issue each call twice, once through an in-process client and once through a remote
// one, and require equal results. Both clients reach the same test driver in this process, so they
// share its store and a test can look into it directly. Filled supplies predictable bytes, and
// Mirror turns a case into one device-control request and returns an Outcome to compare. The other
// tests cover what only a connection has: handles released at disconnect, the peer's ids in the
// hello answer, and a round trip through a function with C linkage.
extern "C" NTSTATUS CConsumerRoundTrip(const char* socketPath, uint8_t* data, uint32_t length, uint32_t* returned);

namespace {

// All that a caller can observe from one device-control call, kept together so that two transports
// can be compared field by field.
struct Outcome {
    NTSTATUS status;
    ULONG returned;
    std::vector<uint8_t> output;
};

// Each byte is seed + i * 13 modulo 256, so seed 3 gives 3, 16, 29. As 13 is odd, the pattern
// repeats only after 256 bytes, which makes shifted or misplaced data show up in a comparison.
std::vector<uint8_t> Filled(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// Tells the driver through the input what to answer: bytes 0 to 3 hold the count to report and
// bytes 4 to 7 the completion status. With less than 8 bytes of input the driver falls back to
// count 0 and STATUS_SUCCESS, whatever report and complete say.
Outcome Mirror(const UserClient& c, UcHandle h, ULONG method, uint32_t report, NTSTATUS complete, ULONG inLength,
               ULONG outLength, bool outputPresent)
{
    std::vector<uint8_t> in = Filled(inLength, 3);
    if (inLength >= 8) {
        std::memcpy(in.data(), &report, 4);
        std::memcpy(in.data() + 4, &complete, 4);
    }
    Outcome o{};
    // The whole buffer starts with known bytes, so the comparison also covers those the call
    // should leave alone.
    o.output = Filled(outLength, 0x40);
    // A count that the call never writes stays 0xDEAD instead of passing for a real 0.
    o.returned = 0xDEAD;
    o.status = UcDeviceIoControl(c, h, rtest::MirrorCode(method), inLength ? in.data() : nullptr, inLength,
                                 outputPresent ? o.output.data() : nullptr, outLength, &o.returned);
    return o;
}

TEST_F(RemoteTest, DeviceControlMatchesTheInProcessClient)
{
    UserClient local = Connect("local");
    UserClient remote = ConnectRemote("remote");
    UcHandle lh, rh;
    ASSERT_EQ(UcOpen(local, rtest::kTestName, GENERIC_READ | GENERIC_WRITE, 0, &lh), STATUS_SUCCESS);
    ASSERT_EQ(UcOpen(remote, rtest::kTestName, GENERIC_READ | GENERIC_WRITE, 0, &rh), STATUS_SUCCESS);
    const NTSTATUS overflow = KS_STATUS(0x80000005);  // a warning: buffered output still comes back
    struct Case {
        ULONG method;
        // The count the driver reports, which does not bound what it changes: a direct request
        // with report 7 and 300 bytes of output has all 300 inverted.
        uint32_t report;
        NTSTATUS status;
        // A case with in below 8 must list report 0 and STATUS_SUCCESS, since the driver gets no
        // instructions then.
        ULONG in, out;
        bool outputPresent;
    } cases[] = {
        {METHOD_BUFFERED, 0, STATUS_SUCCESS, 8, 64, true},
        {METHOD_BUFFERED, 20, STATUS_SUCCESS, 8, 64, true},
        {METHOD_BUFFERED, 500, STATUS_SUCCESS, 8, 64, true},           // more than the buffer
        {METHOD_BUFFERED, 64, STATUS_INVALID_PARAMETER, 8, 64, true},  // an error copies nothing
        {METHOD_BUFFERED, 30, overflow, 8, 64, true},
        {METHOD_BUFFERED, 10, STATUS_SUCCESS, 100, 16, true},  // input longer than output
        {METHOD_BUFFERED, 0, STATUS_SUCCESS, 0, 0, false},
        {METHOD_IN_DIRECT, 7, STATUS_SUCCESS, 8, 300, true},
        {METHOD_IN_DIRECT, 0, STATUS_INVALID_PARAMETER, 8, 300, true},  // changed in place even so
        {METHOD_OUT_DIRECT, 300, STATUS_SUCCESS, 8, 300, true},
        {METHOD_OUT_DIRECT, 0, STATUS_SUCCESS, 8, 0, false},
        {METHOD_NEITHER, 3, STATUS_SUCCESS, 8, 10, true},
        {METHOD_NEITHER, 5, STATUS_UNSUCCESSFUL, 8, 10, true},
        {METHOD_BUFFERED, 1u << 20, STATUS_SUCCESS, 8, 3u << 20, true},
        {METHOD_IN_DIRECT, 1, STATUS_SUCCESS, 1u << 20, (3u << 20) + 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method) + " report " + std::to_string(c.report) + " out " +
                     std::to_string(c.out));
        // Mirror builds new buffers for each call, so the remote run starts from the same bytes as
        // the local one, not from bytes already inverted.
        Outcome l = Mirror(local, lh, c.method, c.report, c.status, c.in, c.out, c.outputPresent);
        Outcome r = Mirror(remote, rh, c.method, c.report, c.status, c.in, c.out, c.outputPresent);
        // Ties the result to the status the driver was told to use; agreement between the clients
        // alone would also hold if both were wrong.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.status, l.status);
        EXPECT_EQ(r.returned, l.returned);
        EXPECT_TRUE(r.output == l.output);
        // The case must have changed something, or it would not tell the transports apart.
        if (c.out && NT_SUCCESS(c.status) && c.report) {
            // Compares with the bytes Mirror started from. Report 0 is left out because a buffered
            // request then has no output to hand back, and NT_SUCCESS leaves out errors and the
            // 0x80000005 warning.
            EXPECT_NE(r.output, Filled(c.out, 0x40));
        }
    }
    // Arguments the in-process client refuses are refused the same way.
    uint8_t byte = 0;
    // Starts nonzero so that the check for 0 proves the refused call wrote the count.
    ULONG returned = 5;
    EXPECT_EQ(UcDeviceIoControl(remote, rh, rtest::MirrorCode(0), nullptr, 4, &byte, 1, &returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(UcDeviceIoControl(remote, rh, rtest::MirrorCode(0), &byte, 1, nullptr, 4, &returned),
              STATUS_INVALID_PARAMETER);
    // Only one byte really stands behind the pointer, so the length has to be refused before the
    // input is read.
    EXPECT_EQ(UcDeviceIoControl(remote, rh, rtest::MirrorCode(0), &byte, remote::kMaxBuffer + 1, &byte, 1, &returned),
              STATUS_INVALID_PARAMETER);
    // After all the requests above, failed ones included, no pool block may remain under either
    // tag.
    EXPECT_EQ(KsQueryPoolTag(PoolTag("SysB")).blocks, 0u);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Mdl ")).blocks, 0u);
}

TEST_F(RemoteTest, ReadsAndWritesMatchTheInProcessClient)
{
    UserClient local = Connect("local");
    UserClient remote = ConnectRemote("remote");
    UcHandle lh, rh;
    ASSERT_EQ(UcOpen(local, rtest::kTestName, GENERIC_READ | GENERIC_WRITE, 0, &lh), STATUS_SUCCESS);
    ASSERT_EQ(UcOpen(remote, rtest::kTestName, GENERIC_READ | GENERIC_WRITE, 0, &rh), STATUS_SUCCESS);
    // A large write, in pieces larger than a socket buffer.
    std::vector<uint8_t> data = Filled((5u << 20) + 17, 9);
    ULONG done = 0;
    ASSERT_EQ(UcWrite(remote, rh, data.data(), static_cast<ULONG>(data.size()), 4096, &done), STATUS_SUCCESS);
    EXPECT_EQ(done, data.size());
    // Looks into the driver's store itself, so the write is verified without depending on a read.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), rtest::g_store.begin() + 4096));
    // The write ended at 4096 + 5242897 = 5246993. The third case starts at 5246897 and so finds
    // 96 of its 1000 bytes; the fourth starts at 5251089, past the end.
    struct Case {
        int64_t offset;
        ULONG length;
    } cases[] = {
        {4096, static_cast<ULONG>(data.size())},
        {0, 100},
        {static_cast<int64_t>(data.size()) + 4000, 1000},  // runs past the end: fewer bytes
        {static_cast<int64_t>(data.size()) + 8192, 64},    // beyond the end: an error, nothing copied
        {10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Both buffers start alike, so bytes beyond a short read must also match.
        std::vector<uint8_t> lb = Filled(c.length, 0x77), rb = lb;
        ULONG lt = 99, rt = 99;
        NTSTATUS ls = UcRead(local, lh, lb.data(), c.length, c.offset, &lt);
        NTSTATUS rs = UcRead(remote, rh, rb.data(), c.length, c.offset, &rt);
        EXPECT_EQ(rs, ls);
        EXPECT_EQ(rt, lt);
        EXPECT_TRUE(rb == lb);
    }
    std::vector<uint8_t> back(200);
    ULONG got = 0;
    // Store offset 5096 holds data[1000], because the data was written from 4096 on.
    ASSERT_EQ(UcRead(remote, rh, back.data(), 200, 4096 + 1000, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 200u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 1000));
    // A write that only partly fits reports what it wrote.
    ULONG partial = 0;
    // This also moves the driver's end of data to the end of the store, so the end-of-file cases
    // must run before it.
    EXPECT_EQ(UcWrite(remote, rh, data.data(), 100, rtest::kStoreSize - 40, &partial), STATUS_DISK_FULL);
    EXPECT_EQ(partial, 40u);
    EXPECT_EQ(UcRead(remote, rh, nullptr, 5, 0, &got), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(UcWrite(remote, rh, nullptr, 5, 0, &got), STATUS_INVALID_PARAMETER);
}

TEST_F(RemoteTest, OpenAndCloseAnswerLikeTheInProcessClient)
{
    UserClient local = Connect("local");
    UserClient remote = ConnectRemote("remote");
    const char16_t* names[] = {u"\\\\.\\NOSUCH", u"RTEST", u"\\\\.\\", u"", u"\\\\.\\rtest"};
    for (const char16_t* name : names) {
        // Starting from 7 tells a handle set to 0 from one left untouched.
        UcHandle lh = 7, rh = 7;
        NTSTATUS ls = UcOpen(local, name, GENERIC_READ, 0, &lh);
        NTSTATUS rs = UcOpen(remote, name, GENERIC_READ, 0, &rh);
        EXPECT_EQ(rs, ls);
        // Handle values may differ between the clients, so only whether each is zero is compared.
        EXPECT_EQ(rh == 0, lh == 0);
        if (NT_SUCCESS(rs)) {
            EXPECT_EQ(UcClose(remote, rh), STATUS_SUCCESS);
        }
    }
    UcHandle h = 7;
    EXPECT_EQ(UcOpen(remote, nullptr, GENERIC_READ, 0, &h), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(h, 0u);
    // Handles belong to the application that opened them.
    ASSERT_EQ(UcOpen(remote, rtest::kTestName, GENERIC_READ, 0, &h), STATUS_SUCCESS);
    UserClient other = ConnectRemote("other");
    // The failed close must leave the owner's handle open, which the successful close after it
    // confirms.
    EXPECT_EQ(UcClose(other, h), STATUS_INVALID_HANDLE);
    EXPECT_EQ(UcClose(remote, h), STATUS_SUCCESS);
    EXPECT_EQ(UcClose(remote, h), STATUS_INVALID_HANDLE);
}

TEST_F(RemoteTest, DisconnectClosesTheApplicationsHandlesBeforeItReturns)
{
    UserClient first = ConnectRemote("first");
    UcHandle h;
    ASSERT_EQ(UcOpen(first, rtest::kLockName, GENERIC_READ, 0, &h), STATUS_SUCCESS);
    UserClient second = ConnectRemote("second");
    UcHandle h2;
    EXPECT_EQ(UcOpen(second, rtest::kLockName, GENERIC_READ, 0, &h2), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Stats().active, 2u);
    // The handle is still open here, and nothing waits for the server afterwards: the exclusive
    // device must already be free when the disconnect returns, or the next open is denied.
    DisconnectRemote(first);
    EXPECT_EQ(UcOpen(second, rtest::kLockName, GENERIC_READ, 0, &h2), STATUS_SUCCESS);
}

TEST_F(RemoteTest, ServerGivesTheApplicationThePeersIdentity)
{
    // The hello answer carries the identity; a raw peer reads it.
    int fd = raw::Connect(path_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw::SendHello(fd, "who"));
    uint8_t answer[remote::kHelloReplySize];
    ASSERT_TRUE(raw::Receive(fd, answer, sizeof answer));
    remote::HelloReply reply;
    remote::DecodeHelloReply(answer, &reply);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.version, remote::kVersion);
    EXPECT_EQ(reply.maxBuffer, remote::kMaxBuffer);
    // The peer is this test process, so its own effective ids are expected.
    EXPECT_EQ(reply.uid, geteuid());
    EXPECT_EQ(reply.gid, getegid());
    close(fd);
}

TEST_F(RemoteTest, ACProgramUsesThePublicHeader)
{
    uint8_t data[32];
    for (int i = 0; i < 32; ++i)
        data[i] = static_cast<uint8_t>(i);
    uint32_t returned = 0;
    ASSERT_EQ(CConsumerRoundTrip(path_.c_str(), data, sizeof data, &returned), STATUS_SUCCESS);
    // The count is 2 although all 32 bytes must come back inverted, 0 as 255 and 31 as 224.
    EXPECT_EQ(returned, 2u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(data[i], static_cast<uint8_t>(~i)) << i;
}

}  // namespace
