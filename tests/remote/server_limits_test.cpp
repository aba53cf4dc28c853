// What keeps one user from exhausting the server: a share of the connections per uid, an idle
// time-out, and a budget of payload bytes held at once.
#include "remote_fixture.h"

namespace {

TEST_F(RemoteTest, OneUidHoldsOnlyItsShareOfTheConnections)
{
    options_.maxConnections = 8;
    options_.maxConnectionsPerUid = 2;
    StartServer(options_);
    UserClient first = ConnectRemote("one"), second = ConnectRemote("two");
    ASSERT_NE(first.ops, nullptr);
    ASSERT_NE(second.ops, nullptr);
    UserClient third{};
    EXPECT_EQ(UcConnectRemoteNamed(path_.c_str(), "three", &third), STATUS_TOO_MANY_OPENED_FILES);
    EXPECT_EQ(Stats().active, 2u);
    DisconnectRemote(first);
    ASSERT_TRUE(WaitActive(1));
    EXPECT_NE(ConnectRemote("three").ops, nullptr);
}

TEST_F(RemoteTest, ASilentConnectionIsClosedOnlyWhileItHoldsNoHandle)
{
    options_.idleTimeoutMs = 1000;
    StartServer(options_);
    // Silent, a handle held: in use however long it rests (an NBD client between requests).
    UserClient holder = ConnectRemote("holder");
    UcHandle held = 0;
    ASSERT_EQ(UcOpen(holder, rtest::kTestName, GENERIC_READ | GENERIC_WRITE, 0, &held), STATUS_SUCCESS);
    // Each of these holds nothing; the server closing it marks one more time-out gone by.
    for (uint64_t round = 1; round <= 3; ++round) {
        UserClient quiet = ConnectRemote("quiet");
        UcHandle h = 0;
        ASSERT_EQ(UcOpen(quiet, rtest::kTestName, GENERIC_READ, 0, &h), STATUS_SUCCESS);
        ASSERT_EQ(UcClose(quiet, h), STATUS_SUCCESS);
        ASSERT_TRUE(WaitIdleClosed(round)) << round;
        EXPECT_EQ(UcOpen(quiet, rtest::kTestName, GENERIC_READ, 0, &h), STATUS_VIRTUAL_CIRCUIT_CLOSED);
        DisconnectRemote(quiet);
    }
    uint8_t byte = 7;
    ULONG n = 0;
    EXPECT_EQ(UcWrite(holder, held, &byte, 1, 0, &n), STATUS_SUCCESS);
    // Once it closed its last handle, silence ends it as any other.
    ASSERT_EQ(UcClose(holder, held), STATUS_SUCCESS);
    ASSERT_TRUE(WaitIdleClosed(4));
    EXPECT_EQ(UcOpen(holder, rtest::kTestName, GENERIC_READ, 0, &held), STATUS_VIRTUAL_CIRCUIT_CLOSED);
}

TEST_F(RemoteTest, PayloadBeyondTheServersBudgetIsRefusedNotBuffered)
{
    options_.maxBufferedBytes = 1u << 20;
    // The stalled message below must outlast the refused request's wait for room (half of this).
    options_.messageTimeoutMs = 6000;
    StartServer(options_);
    constexpr uint32_t kLarge = 768u << 10;
    // A peer that announces a large write and stalls halfway holds its part of the budget.
    int stalled = raw::Greeted(path_);
    ASSERT_GE(stalled, 0);
    remote::Request request{};
    request.id = 1;
    request.op = remote::kOpWrite;
    request.flags = remote::kFlagInputPresent;
    request.inLength = kLarge;
    std::vector<uint8_t> payload(kLarge, 0x5A);
    ASSERT_TRUE(raw::SendRequest(stalled, request, payload.data(), kLarge / 2));
    ASSERT_TRUE(WaitUntil([&] { return Stats().bufferedBytes == kLarge; })) << "the stalled write holds no budget";

    UserClient client = ConnectRemote("second");
    UcHandle h = 0;
    ASSERT_EQ(UcOpen(client, rtest::kTestName, GENERIC_READ | GENERIC_WRITE, 0, &h), STATUS_SUCCESS);
    ULONG n = 0;
    EXPECT_EQ(UcWrite(client, h, payload.data(), kLarge, 0, &n), STATUS_INSUFFICIENT_RESOURCES);
    // Small requests still fit and the connection stays usable.
    EXPECT_EQ(UcWrite(client, h, payload.data(), 4096, 0, &n), STATUS_SUCCESS);

    // Once the stalled peer's message is done, its budget comes back.
    ASSERT_TRUE(raw::Send(stalled, payload.data() + kLarge / 2, kLarge / 2));
    remote::Reply reply;
    ASSERT_TRUE(raw::ReadReply(stalled, &reply));
    EXPECT_EQ(UcWrite(client, h, payload.data(), kLarge, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, kLarge);
    close(stalled);
}

}  // namespace
