// The buffers each transfer method gives a driver, and what an application gets back.
#include "probe_driver.h"

namespace {

// Sends requests through each transfer method to a probe driver and compares what the driver
// recorded in g_probeSeen with what the application finds in its own buffers. The first four input
// bytes carry the length the driver is to report. Output buffers start as 0x11 and the driver
// writes 0xAB, so each byte shows whether it was reached. The last tests follow opens and closes
// through the driver's counters.
TEST_F(ProbeTest, BufferedCopiesInputInAndReportedOutputBack)
{
    ULONG code = CTL_CODE(0x22, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
    struct Case {
        ULONG report;                                   // Information the driver sets
        ULONG copied;                                   // bytes the application sees changed
    } cases[] = {{0, 0}, {5, 5}, {16, 16}, {100, 16}};  // more than the buffer: only the buffer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        uint8_t in[8] = {};
        std::memcpy(in, &c.report, 4);
        // A marker behind the length, looked for at offset 4 of the system buffer to show that the
        // input was copied there.
        in[4] = 0x5C;
        std::vector<uint8_t> out(16, 0x11);
        ULONG returned = 0;
        ASSERT_EQ(UcDeviceIoControl(app_, handle_, code, in, 8, out.data(), 16, &returned), STATUS_SUCCESS);
        EXPECT_TRUE(g_probeSeen.hadSystemBuffer);
        EXPECT_EQ(g_probeSeen.systemBufferStart[4], 0x5C);
        EXPECT_FALSE(g_probeSeen.hadMdl);
        EXPECT_EQ(g_probeSeen.mode, UserMode);
        // The reported length comes back unchanged even when it exceeds the buffer: 100 is
        // returned although only 16 bytes are copied.
        EXPECT_EQ(returned, c.report);
        for (size_t i = 0; i < 16; ++i)
            EXPECT_EQ(out[i], i < c.copied ? 0xAB : 0x11) << i;
    }
}

TEST_F(ProbeTest, DirectMethodsLockTheOutputBufferAndCopyTheInput)
{
    for (ULONG method : {METHOD_IN_DIRECT, METHOD_OUT_DIRECT}) {
        SCOPED_TRACE(method);
        ULONG code = CTL_CODE(0x22, 0x901, method, FILE_ANY_ACCESS);
        // The length to report is 0 here, yet all 300 output bytes change: with these methods the
        // reported length does not limit what reaches the application.
        uint8_t in[12] = {0, 0, 0, 0, 0x77};
        std::vector<uint8_t> out(300, 0x11);
        ULONG returned = 0;
        ASSERT_EQ(UcDeviceIoControl(app_, handle_, code, in, 12, out.data(), 300, &returned), STATUS_SUCCESS);
        EXPECT_TRUE(g_probeSeen.hadSystemBuffer);
        EXPECT_EQ(g_probeSeen.systemBufferStart[4], 0x77);
        EXPECT_TRUE(g_probeSeen.hadMdl);
        EXPECT_EQ(g_probeSeen.mdlBytes, 300u);
        EXPECT_EQ(g_probeSeen.inputLength, 12u);
        EXPECT_EQ(g_probeSeen.outputLength, 300u);
        // The driver wrote through the MDL straight into the application's buffer.
        EXPECT_EQ(out, std::vector<uint8_t>(300, 0xAB));
    }
    // Once the requests are complete, no block for an MDL or a system buffer may remain allocated.
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Mdl ")).blocks, 0u);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("SysB")).blocks, 0u);
}

TEST_F(ProbeTest, NeitherPassesTheApplicationsOwnBuffers)
{
    ULONG code = CTL_CODE(0x22, 0x902, METHOD_NEITHER, FILE_ANY_ACCESS);
    uint8_t in[4] = {3, 0, 0, 0};
    std::vector<uint8_t> out(10, 0x11);
    ULONG returned = 0;
    ASSERT_EQ(UcDeviceIoControl(app_, handle_, code, in, 4, out.data(), 10, &returned), STATUS_SUCCESS);
    EXPECT_FALSE(g_probeSeen.hadSystemBuffer);
    EXPECT_FALSE(g_probeSeen.hadMdl);
    // Equal addresses show that the driver got the application's own pointers, with no copy in
    // between.
    EXPECT_EQ(g_probeSeen.type3Input, static_cast<void*>(in));
    EXPECT_EQ(g_probeSeen.userBuffer, static_cast<void*>(out.data()));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out, std::vector<uint8_t>(10, 0xAB));
}

TEST_F(ProbeTest, EntriesADriverDidNotSetAnswerInvalidDeviceRequest)
{
    uint8_t buffer[512];
    // Starts at a value other than zero, so the check below shows that the failed call did write
    // it.
    ULONG done = 99;
    EXPECT_EQ(UcRead(app_, handle_, buffer, 512, 0, &done), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(done, 0u);
}

TEST_F(ProbeTest, OpenCleanupAndCloseReachTheDriver)
{
    // One create has reached the driver before this test opens anything itself.
    EXPECT_EQ(g_probeCreates, 1);
    UcHandle second;
    ASSERT_EQ(UcOpen(app_, u"\\\\.\\probe", GENERIC_READ, 0, &second), STATUS_SUCCESS);  // any case
    EXPECT_EQ(g_probeCreates, 2);
    EXPECT_EQ(UcClose(app_, second), STATUS_SUCCESS);
    // Closing the only handle of that open brings one cleanup and one close.
    EXPECT_EQ(g_probeCleanups, 1);
    EXPECT_EQ(g_probeCloses, 1);
    EXPECT_EQ(UcClose(app_, second), STATUS_INVALID_HANDLE);
    // An application that ends closes what it left open.
    UserClient other = Connect("other");
    UcHandle h;
    ASSERT_EQ(UcOpen(other, u"\\\\.\\PROBE", GENERIC_READ, 0, &h), STATUS_SUCCESS);
    Disconnect(other);
    // The second close comes from Disconnect, as h is not closed by the test.
    EXPECT_EQ(g_probeCloses, 2);
}

}  // namespace
