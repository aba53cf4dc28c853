// Requests to the crypto service from a user-mode application, for tests.
#pragma once

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "kernel_fixture.h"
#include "korrin/protocol.h"

// The line a key creation traces first: it begins with the operation's name and gives the
// algorithm number and the key length in bits; its other words are the driver's own.
inline ::testing::Matcher<std::string> CreateKeyStartTrace(int algorithm, int bits)
{
    // The guards on both sides make the number match only as a whole, so 8 is not found inside
    // "80" or "128".
    auto number = [](int n) { return "(^|[^0-9])" + std::to_string(n) + "([^0-9]|$)"; };
    return ::testing::AllOf(::testing::StartsWith("CreateKey: "), ::testing::ContainsRegex(number(algorithm)),
                            ::testing::ContainsRegex(number(bits)));
}

struct KorrinReply {
    NTSTATUS status;
    ULONG returned;
};

// SetUp opens one client and one handle, and every helper sends through them by way of Ioctl.
// Tests that work from several threads connect a client of their own in each.
class KorrinTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        LoadKorrin();
        app_ = Connect("manager");
        // A fatal failure here keeps the test body from running, so tests can rely on an open
        // handle.
        ASSERT_EQ(UcOpen(app_, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &handle_), STATUS_SUCCESS);
        // Drops the lines traced so far, so that Traces()[0] in a test is the first line of its
        // own request.
        Traces();
    }

    KorrinReply Ioctl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength)
    {
        KorrinReply r{};
        r.status = UcDeviceIoControl(app_, handle_, code, in, inLength, out, outLength, &r.returned);
        return r;
    }

    // KeyLength places one zero byte in the record: with the default 16 that is Key[16].
    static korrin::CreateKeyRequest CreateRecord(int32_t algorithm, const std::array<uint8_t, 64>& key,
                                                 const std::array<uint8_t, 512>& whitening, uint32_t keyLength = 16)
    {
        korrin::CreateKeyRequest r;
        korrin::FillCreateKeyRequest(&r, algorithm, keyLength, key.data(), whitening.data());
        return r;
    }

    // Sends create-key with the record as input and output; the reply lands in the record.
    KorrinReply Create(korrin::CreateKeyRequest* record)
    {
        return Ioctl(korrin::kIoctlCreateKey, record, sizeof *record, record, sizeof *record);
    }

    // A refused creation also completes with STATUS_SUCCESS and shows only as ErrorCode 1 and
    // handle 0, so a caller that needs the key must compare the result with 0.
    uint32_t CreateKey(int32_t algorithm, const std::array<uint8_t, 64>& key, const std::array<uint8_t, 512>& whitening,
                       uint32_t keyLength = 16)
    {
        auto record = CreateRecord(algorithm, key, whitening, keyLength);
        KorrinReply r = Create(&record);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return record.KeyHandle;
    }

    // The reply starts as a copy of the request, so it has defined contents even if the call
    // writes nothing to it.
    KorrinReply KeyRequest(ULONG code, uint32_t keyHandle, korrin::KeyHandleRequest* out)
    {
        korrin::KeyHandleRequest request{};
        std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
        request.KeyHandle = keyHandle;
        *out = request;
        return Ioctl(code, &request, sizeof request, out, sizeof *out);
    }

    // The data travels in the output buffer and is transformed in place; the input is only the
    // request record. Length and outLength are separate so that they can be made to differ.
    KorrinReply Transform(ULONG code, uint32_t keyHandle, void* data, uint32_t length, ULONG outLength,
                          uint8_t startValue = 0)
    {
        korrin::TransformRequest request{};
        std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
        request.KeyHandle = keyHandle;
        request.StartValue[0] = startValue;
        request.Length = length;
        return Ioctl(code, &request, sizeof request, data, outLength);
    }

    KorrinReply Encrypt(uint32_t keyHandle, std::vector<uint8_t>& data, uint8_t startValue = 0)
    {
        return Transform(korrin::kIoctlEncrypt, keyHandle, data.data(), static_cast<uint32_t>(data.size()),
                         static_cast<ULONG>(data.size()), startValue);
    }

    // KorrinCipherTest encrypts with start values 0 to 2, decrypts with the default 0 and expects
    // the plain bytes back.
    KorrinReply Decrypt(uint32_t keyHandle, std::vector<uint8_t>& data, uint8_t startValue = 0)
    {
        return Transform(korrin::kIoctlDecrypt, keyHandle, data.data(), static_cast<uint32_t>(data.size()),
                         static_cast<ULONG>(data.size()), startValue);
    }

    UserClient app_{};
    UcHandle handle_ = 0;
};

// The same seed gives the same bytes, and a shorter array is a prefix of a longer one, so key and
// whitening need different seeds to be unrelated.
template <size_t N>
std::array<uint8_t, N> Pattern(uint8_t seed)
{
    std::array<uint8_t, N> a{};
    // Unsigned arithmetic wraps modulo 2^32; the added 1 gives seed 0 a nonzero start.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : a) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat quickly. For seed 0,
        // x becomes 1103527590 and the first byte is 0xC6.
        b = static_cast<uint8_t>(x >> 16);
    }
    return a;
}
