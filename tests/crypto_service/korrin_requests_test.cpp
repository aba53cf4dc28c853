// The crypto service's request protocol: replies, refusals, statuses and traces.
#include <gmock/gmock.h>

#include "korrin_client.h"

using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// Sends control codes to the crypto service and judges the answer by its status, its returned byte
// count and the contents of the output buffer, often by the trace lines too. Ioctl passes
// arbitrary buffers and lengths, while the other helpers send create, key and transform requests
// in their proper form. Traces() hands over the lines logged since it was last read, so a test has
// to read them after one step before it can judge the next. Handles come from a create request and
// work until a free request names them.
TEST_F(KorrinTest, ProbeRepliesWithSignatureAndFlags)
{
    korrin::CryptoRequestHeader probe{};
    std::memcpy(probe.Signature, korrin::kRequestSignature, 8);
    uint8_t out[11];
    // The fill differs from the expected reply bytes, so the zero at out[8] must have been written
    // by the service.
    std::memset(out, 0xEE, sizeof out);
    KorrinReply r = Ioctl(korrin::kIoctlProbe, &probe, 11, out, 11);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 11u);
    EXPECT_EQ(std::memcmp(out, korrin::kReplySignature, 8), 0);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(out[9], 1);
    EXPECT_EQ(out[10], 1);
    EXPECT_TRUE(Traces().empty());
}

// A request with the right signature but wrong lengths is refused; key requests still carry
// the reply signature and a zero ErrorCode in their first nine bytes.
TEST_F(KorrinTest, WrongLengthsAreRefused)
{
    // Each pair misses the accepted lengths by one byte: the probe takes 11 in and 11 out,
    // create-key 600 and 600, test-key and free-key 16 and 16. A transform request is 28 bytes, so
    // 27 and 29 fall on either side.
    struct Case {
        ULONG code;
        ULONG in, out;
        bool headerWritten;
    } cases[] = {
        {korrin::kIoctlProbe, 11, 12, true},       {korrin::kIoctlProbe, 12, 11, true},
        {korrin::kIoctlCreateKey, 600, 599, true}, {korrin::kIoctlCreateKey, 599, 600, true},
        {korrin::kIoctlTestKey, 16, 17, true},     {korrin::kIoctlFreeKey, 15, 16, true},
        {korrin::kIoctlEncrypt, 27, 512, false},   {korrin::kIoctlDecrypt, 29, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex8(c.code) + " in " + std::to_string(c.in) + " out " + std::to_string(c.out));
        std::vector<uint8_t> in(c.in, 0), out(c.out, 0xEE);
        std::memcpy(in.data(), korrin::kRequestSignature, 8);
        KorrinReply r = Ioctl(c.code, in.data(), c.in, out.data(), c.out);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.returned, 0u);
        // The returned count is 0 even where the header was written, so it does not tell a caller
        // whether the buffer changed. The write ends with ErrorCode at out[8]; out[9] keeps its
        // fill. For a transform the output buffer holds the data itself, which a refusal must
        // leave alone.
        if (c.headerWritten) {
            EXPECT_EQ(std::memcmp(out.data(), korrin::kReplySignature, 8), 0);
            EXPECT_EQ(out[8], 0);
            EXPECT_EQ(out[9], 0xEE);
        } else {
            EXPECT_EQ(out[0], 0xEE);
        }
    }
}

TEST_F(KorrinTest, CodeRangeSignatureAndUnknownCodes)
{
    // The rows fix the order of the checks. Codes outside the range from probe to decrypt are
    // refused first and silently, even with a bad signature; then the signature is compared; only
    // then is an unknown code within the range reported. Probe + 4 shows both later steps, ending
    // in a different status for each signature.
    struct Case {
        ULONG code;
        bool goodSignature;
        NTSTATUS status;
        std::vector<std::string> traces;
    } cases[] = {
        {korrin::kIoctlProbe - 1, true, STATUS_INVALID_DEVICE_REQUEST, {}},
        {korrin::kIoctlDecrypt + 4, true, STATUS_INVALID_DEVICE_REQUEST, {}},
        {korrin::kIoctlDecrypt + 4, false, STATUS_INVALID_DEVICE_REQUEST, {}},
        {korrin::kIoctlProbe + 4, false, STATUS_INVALID_PARAMETER, {"Korrin: Bad IOCTL signature"}},
        {korrin::kIoctlProbe, false, STATUS_INVALID_PARAMETER, {"Korrin: Bad IOCTL signature"}},
        {korrin::kIoctlProbe + 4,
         true,
         STATUS_INVALID_DEVICE_REQUEST,
         {"Korrin: Unknown IOCTL code: " + Hex8(korrin::kIoctlProbe + 4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex8(c.code));
        uint8_t in[11] = {};
        if (c.goodSignature)
            std::memcpy(in, korrin::kRequestSignature, 8);
        else
            std::memcpy(in, "KORRINXX", 8);
        uint8_t out[11] = {};
        KorrinReply r = Ioctl(c.code, in, 11, out, 11);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(Traces(), c.traces);
    }
}

TEST_F(KorrinTest, MissingOrShortRequestCopyIsRefusedWithoutReadingPastIt)
{
    uint8_t out[11] = {};
    EXPECT_EQ(Ioctl(korrin::kIoctlProbe, nullptr, 0, out, 11).status, STATUS_INVALID_DEVICE_REQUEST);
    // Four bytes of input: the signature cannot be compared, the request is refused.
    auto* four = static_cast<uint8_t*>(std::malloc(4));
    // These four bytes match the start of the signature, so a comparison cut to the input length
    // would accept them.
    std::memcpy(four, korrin::kRequestSignature, 4);
    EXPECT_EQ(Ioctl(korrin::kIoctlProbe, four, 4, out, 11).status, STATUS_INVALID_PARAMETER);
    std::free(four);
    // A full-length request with a wrong signature gets the same STATUS_INVALID_PARAMETER but logs
    // a line; the short one must be refused before that point.
    EXPECT_TRUE(Traces().empty());
}

TEST_F(KorrinTest, KeyLifecycleAndItsTraces)
{
    auto key = Pattern<64>(1);
    auto whitening = Pattern<512>(2);
    auto record = CreateRecord(korrin::kXor, key, whitening);
    KorrinReply r = Create(&record);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 600u);
    EXPECT_EQ(record.Header.ErrorCode, 0);
    EXPECT_EQ(std::memcmp(record.Header.Signature, korrin::kReplySignature, 8), 0);
    uint32_t kh = record.KeyHandle;
    ASSERT_NE(kh, 0u);
    auto lines = Traces();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], CreateKeyStartTrace(korrin::kXor, 128));
    EXPECT_EQ(lines[1], "GetSecureLibraryState: stInitOK");
    EXPECT_THAT(lines[2], StartsWith("LoadCryptoModule: Linden.dll: "));
    EXPECT_EQ(lines[3], "CreateKey: KH " + Hex8(kh) + " return 00000001");

    korrin::KeyHandleRequest reply;
    r = KeyRequest(korrin::kIoctlTestKey, kh, &reply);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 16u);
    EXPECT_EQ(reply.Header.ErrorCode, 0);
    EXPECT_EQ(reply.Header.Success, 1);
    EXPECT_TRUE(Traces().empty());

    r = KeyRequest(korrin::kIoctlFreeKey, kh, &reply);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.Header.Success, 1);
    EXPECT_THAT(Traces(), ElementsAre("FreeKey: " + Hex8(kh) + "=1"));

    // A freed handle fails in the status and in the reply together: all 16 bytes still come back,
    // with ErrorCode and Success filled in.
    r = KeyRequest(korrin::kIoctlTestKey, kh, &reply);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 16u);
    EXPECT_EQ(reply.Header.ErrorCode, 0x10);
    EXPECT_EQ(reply.Header.Success, 0);
    EXPECT_THAT(Traces(), ElementsAre("KH: " + Hex8(kh) + " not found", "TestKey: " + Hex8(kh) + " PKE: 00000000",
                                      "TestKey: " + Hex8(kh) + " failed with C000009A"));

    // A second free runs the same handle test first, which is why a TestKey line precedes the
    // FreeKey line ending in 0.
    r = KeyRequest(korrin::kIoctlFreeKey, kh, &reply);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(reply.Header.ErrorCode, 0x10);
    EXPECT_EQ(reply.Header.Success, 0);
    EXPECT_THAT(Traces(), ElementsAre("KH: " + Hex8(kh) + " not found", "TestKey: " + Hex8(kh) + " PKE: 00000000",
                                      "FreeKey: " + Hex8(kh) + "=0"));

    std::vector<uint8_t> data(512, 0x5A);
    r = Encrypt(kh, data);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.returned, 28u);
    EXPECT_EQ(data, std::vector<uint8_t>(512, 0x5A));
    // The handle is looked up twice, once for the transform and once inside the handle test, hence
    // two "not found" lines. The zero-length call below logs just one: it skips the test and so
    // succeeds even on a freed key.
    EXPECT_THAT(Traces(), ElementsAre("KH: " + Hex8(kh) + " not found", "KH: " + Hex8(kh) + " not found",
                                      "TestKey: " + Hex8(kh) + " PKE: 00000000"));

    // Length 0 does not test the handle.
    r = Transform(korrin::kIoctlEncrypt, kh, data.data(), 0, 512);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, 28u);
    EXPECT_THAT(Traces(), ElementsAre("KH: " + Hex8(kh) + " not found"));
}

TEST_F(KorrinTest, AlgorithmsWithoutModuleCreateNoKey)
{
    // Only a number within 0 to 7 reaches the module loader, whose library-state check traces.
    struct Case {
        int32_t algorithm;
        bool reachesLoader;
    } cases[] = {{-1, false}, {5, true}, {8, false}, {100, false}, {INT32_MIN, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        auto record = CreateRecord(c.algorithm, Pattern<64>(3), Pattern<512>(4));
        KorrinReply r = Create(&record);
        // The request succeeds although no key was made; a caller has to look at ErrorCode and the
        // zero handle.
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.returned, 600u);
        EXPECT_EQ(record.Header.ErrorCode, 1);
        EXPECT_EQ(record.KeyHandle, 0u);
        auto lines = Traces();
        // The start and closing lines appear in each case; only algorithm 5 adds the loader's line
        // between them, making three.
        ASSERT_EQ(lines.size(), c.reachesLoader ? 3u : 2u);
        if (c.reachesLoader) {
            EXPECT_EQ(lines[1], "GetSecureLibraryState: stInitOK");
        }
        // The closing line reads "return 00000001" after a successful create as well, so only the
        // zero handle marks the failure.
        EXPECT_EQ(lines.back(), "CreateKey: KH 00000000 return 00000001");
    }
    // The refused creates must leave no pool block behind under either tag.
    EXPECT_EQ(KsQueryPoolTag(PoolTag("EFS2")).blocks, 0u);
    EXPECT_EQ(KsQueryPoolTag(PoolTag("Ddk ")).blocks, 0u);
}

TEST_F(KorrinTest, EncryptNeverTransformsOutsideTheOutputBuffer)
{
    uint32_t kh = CreateKey(korrin::kXor, Pattern<64>(5), Pattern<512>(6));
    std::vector<uint8_t> data(1024, 0x11);
    // Length beyond the output buffer.
    KorrinReply r = Transform(korrin::kIoctlEncrypt, kh, data.data(), 1024, 512);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(data, std::vector<uint8_t>(1024, 0x11));
    // No output buffer at all: nothing may be transformed in the request copy.
    r = Transform(korrin::kIoctlDecrypt, kh, nullptr, 512, 0);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.returned, 0u);
    // A longer output buffer is fine: only Length bytes change.
    r = Transform(korrin::kIoctlEncrypt, kh, data.data(), 100, 1024);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_NE(std::vector<uint8_t>(data.begin(), data.begin() + 100), std::vector<uint8_t>(100, 0x11));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 100, data.end()), std::vector<uint8_t>(924, 0x11));
}

TEST_F(KorrinTest, ControlDeviceOpensAndClosesFreelyFromManyProcesses)
{
    for (int i = 0; i < 3; ++i) {
        UserClient other = Connect("other");
        for (int k = 0; k < 5; ++k) {
            UcHandle h;
            // Fifteen opens, five from each of three clients, each closed before the next: a
            // device still claimed after a close would fail the following open.
            ASSERT_EQ(UcOpen(other, korrin::kUserName, GENERIC_READ, 0, &h), STATUS_SUCCESS);
            EXPECT_EQ(UcClose(other, h), STATUS_SUCCESS);
        }
    }
    UcHandle second;
    EXPECT_EQ(UcOpen(app_, korrin::kUserName, GENERIC_READ, 0, &second), STATUS_SUCCESS);
}

}  // namespace
