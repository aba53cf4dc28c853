// Fuzzes the crypto service's device-control dispatch through the user-mode client API: one
// input is a sequence of requests (code, input and output lengths, bytes), key handles from
// earlier replies are put back into later requests. The executive is started and the driver
// loaded once per process; every key an input created is freed before the next input, and the
// key pools must then be back where they were.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"

namespace {

UserClient g_app{};
UcHandle g_handle = 0;
KsPoolUsage g_keyPool{};
KsPoolUsage g_driverPool{};

constexpr uint32_t kCodes[] = {korrin::kIoctlProbe,   korrin::kIoctlCreateKey, korrin::kIoctlTestKey,
                               korrin::kIoctlFreeKey, korrin::kIoctlEncrypt,   korrin::kIoctlDecrypt};

// Mostly the six codes, often a near neighbour (other methods, the codes between), sometimes
// any code at all.
uint32_t PickCode(FuzzInput& in)
{
    uint8_t choice = in.Byte();
    uint32_t code = kCodes[choice % 6];
    if (choice < 160)
        return code;
    if (choice < 240)
        return code + static_cast<int8_t>(in.Byte() % 9) - 4;
    return in.U32();
}

// Lengths near the records' sizes, or anything up to 3 sectors and a bit.
uint32_t PickLength(FuzzInput& in)
{
    static constexpr uint32_t kSizes[] = {0, 7, 8, 9, 11, 16, 28, 600, 512, 1024};
    uint8_t choice = in.Byte();
    if (choice < 96)
        return kSizes[choice % 10];
    if (choice < 128) {
        int64_t near = int64_t(kSizes[choice % 10]) + in.Byte() % 5 - 2;
        return near < 0 ? 0 : static_cast<uint32_t>(near);
    }
    return in.U16() % 1600;
}

void PutHandle(std::vector<uint8_t>& b, size_t at, uint32_t handle)
{
    if (b.size() >= at + 4)
        std::memcpy(b.data() + at, &handle, 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KsSettings settings;
    KsDefaultSettings(&settings);
    settings.checkIrql = true;
    if (KsStartExecutive(&settings) != STATUS_SUCCESS ||
        KsLoadDriver(VELDRA_MODULE_DIR "/korrin.so", u"Korrin", nullptr) != STATUS_SUCCESS ||
        UcConnectLocal("fuzzer", nullptr, &g_app) != STATUS_SUCCESS ||
        UcOpen(g_app, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &g_handle) != STATUS_SUCCESS) {
        std::fprintf(stderr, "fuzz_korrin_dispatch: the executive or the crypto service did not start\n");
        std::abort();
    }
    KsTakeTraceLines();
    g_keyPool = KsQueryPoolTag(PoolTag("EFS2"));
    g_driverPool = KsQueryPoolTag(PoolTag("Ddk "));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    std::vector<uint32_t> handles;
    for (int n = 0; n < 16 && !in.Empty(); ++n) {
        uint32_t code = PickCode(in);
        uint32_t inLength = PickLength(in);
        uint32_t outLength = PickLength(in);
        uint8_t flags = in.Byte();
        std::vector<uint8_t> input = in.Take(inLength);
        // Most requests carry the signature, so that the handlers behind it are reached.
        if (!(flags & 1) && !input.empty())
            std::memcpy(input.data(), korrin::kRequestSignature, std::min<size_t>(8, input.size()));
        if ((flags & 6) && !handles.empty()) {
            uint32_t h = handles[in.Byte() % handles.size()];
            PutHandle(input, offsetof(korrin::KeyHandleRequest, KeyHandle), h);
            PutHandle(input, offsetof(korrin::CreateKeyRequest, KeyHandle), h);
        }
        std::vector<uint8_t> output = in.Take(outLength);
        // Create-key as the tools send it: one buffer for input and reply.
        bool shared = (flags & 8) && inLength == outLength;
        uint8_t* out = shared ? input.data() : output.data();
        ULONG returned = 0;
        NTSTATUS status = UcDeviceIoControl(g_app, g_handle, code, input.empty() ? nullptr : input.data(), inLength,
                                            outLength ? out : nullptr, outLength, &returned);
        if (code == korrin::kIoctlCreateKey && status == STATUS_SUCCESS) {
            uint32_t h;
            std::memcpy(&h, out + offsetof(korrin::CreateKeyRequest, KeyHandle), 4);
            handles.push_back(h);
        }
    }
    for (uint32_t h : handles) {
        korrin::KeyHandleRequest r{};
        std::memcpy(r.Header.Signature, korrin::kRequestSignature, 8);
        r.KeyHandle = h;
        ULONG returned = 0;
        UcDeviceIoControl(g_app, g_handle, korrin::kIoctlFreeKey, &r, sizeof r, &r, sizeof r, &returned);
    }
    KsTakeTraceLines();
    KsPoolUsage keys = KsQueryPoolTag(PoolTag("EFS2"));
    KsPoolUsage driver = KsQueryPoolTag(PoolTag("Ddk "));
    if (keys.blocks != g_keyPool.blocks || driver.blocks != g_driverPool.blocks) {
        std::fprintf(stderr, "pool blocks left after every key was freed: EFS2 %llu (was %llu), Ddk %llu (was %llu)\n",
                     static_cast<unsigned long long>(keys.blocks), static_cast<unsigned long long>(g_keyPool.blocks),
                     static_cast<unsigned long long>(driver.blocks),
                     static_cast<unsigned long long>(g_driverPool.blocks));
        std::abort();
    }
    return 0;
}
