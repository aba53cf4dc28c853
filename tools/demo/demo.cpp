// Demonstration: starts the executive, loads the crypto service, makes an XOR key, encrypts
// and decrypts one sector through the service's requests and shows what happened.
// `make demo` runs `veldractl demo` (the whole system through the host); this one needs no host
// and no tool, which makes it the installed tree's self-check (tests/install).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/executive.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"
#include "module_directory.h"

namespace {

// The label is padded to 12 columns so that successive dumps line up byte under byte. The dots
// stand for the rest of the data: main passes 24 bytes of a 512-byte sector.
void Hex(const char* label, const uint8_t* bytes, size_t n)
{
    std::printf("%-12s", label);
    for (size_t i = 0; i < n; ++i)
        std::printf("%02x", bytes[i]);
    std::printf("...\n");
}

// Shuts the executive down before returning, so it is for failures after KsStartExecutive has
// succeeded; main reports a failed start itself. The 1 it returns becomes main's exit code.
int Fail(const char* what, NTSTATUS status)
{
    std::fprintf(stderr, "veldra-demo: %s failed: %08X\n", what, static_cast<unsigned>(status));
    KsShutdownExecutive();
    return 1;
}

}  // namespace

int main()
{
    KsSettings settings;
    KsDefaultSettings(&settings);
    settings.traceSink = [](void*, const char* line) { std::printf("  trace| %s\n", line); };
    if (KsStartExecutive(&settings) != STATUS_SUCCESS) {
        std::fprintf(stderr, "veldra-demo: the executive did not start\n");
        return 1;
    }
    // The driver modules: $VELDRA_MODULE_DIR, those installed with the program, or the build tree's.
    std::string korrin = tools_common::DriverModuleDirectory(VELDRA_BUILD_MODULE_DIR) + "/korrin.so";
    std::printf("Loading the crypto service from %s\n", korrin.c_str());
    if (NTSTATUS s = KsLoadDriver(korrin.c_str(), u"Korrin", nullptr); s != STATUS_SUCCESS)
        return Fail("loading korrin.so", s);

    UserClient app;
    UcHandle h;
    if (NTSTATUS s = UcConnectLocal("veldra-demo", nullptr, &app); s != STATUS_SUCCESS)
        return Fail("connecting", s);
    if (NTSTATUS s = UcOpen(app, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &h); s != STATUS_SUCCESS)
        return Fail("opening \\\\.\\KORRIN", s);

    uint8_t key[korrin::kKeyBytes];
    uint8_t whitening[korrin::kWhiteningBytes];
    for (int i = 0; i < 64; ++i)
        key[i] = static_cast<uint8_t>(0x40 + i);
    // The product is cut to a byte, so the values wrap: i = 36 gives 252, i = 37 gives 259 - 256 =
    // 3. Key and whitening are fixed patterns, the same on each run.
    for (int i = 0; i < 512; ++i)
        whitening[i] = static_cast<uint8_t>(i * 7);
    korrin::CreateKeyRequest record;
    korrin::FillCreateKeyRequest(&record, korrin::kXor, 16, key, whitening);
    ULONG returned = 0;
    std::printf("Creating an XOR key\n");
    // The record is both input and output: the new key handle and the service's own error code are
    // read from it afterwards. The call can succeed while ErrorCode is nonzero; s is then 0, so
    // STATUS_UNSUCCESSFUL is reported in its place.
    if (NTSTATUS s = UcDeviceIoControl(app, h, korrin::kIoctlCreateKey, &record, sizeof record, &record, sizeof record,
                                       &returned);
        s != STATUS_SUCCESS || record.Header.ErrorCode != 0)
        return Fail("create-key", s ? s : STATUS_UNSUCCESSFUL);
    std::printf("Key handle %08X\n", record.KeyHandle);

    // The text fills 52 bytes and the rest stay zero; the first of those zeros ends the string
    // when the decrypted sector is printed with %s.
    std::vector<uint8_t> sector(512);
    const char* text = "Every sector is encrypted on its way into the image.";
    std::memcpy(sector.data(), text, std::strlen(text));
    // Kept for the comparison at the end, because both requests below transform the sector in
    // place.
    std::vector<uint8_t> original = sector;
    korrin::TransformRequest request{};
    std::memcpy(request.Header.Signature, korrin::kRequestSignature, 8);
    request.KeyHandle = record.KeyHandle;
    request.Length = 512;
    Hex("plaintext", sector.data(), 24);
    // The sector is passed as the output buffer, yet its present contents are the data to
    // transform. Decryption reuses the same request record, so both directions run with the same
    // key handle and length.
    if (NTSTATUS s =
            UcDeviceIoControl(app, h, korrin::kIoctlEncrypt, &request, sizeof request, sector.data(), 512, &returned);
        s != STATUS_SUCCESS)
        return Fail("encrypt", s);
    Hex("stored form", sector.data(), 24);
    if (NTSTATUS s =
            UcDeviceIoControl(app, h, korrin::kIoctlDecrypt, &request, sizeof request, sector.data(), 512, &returned);
        s != STATUS_SUCCESS)
        return Fail("decrypt", s);
    Hex("decrypted", sector.data(), 24);
    // Compares all 512 bytes, where the dumps show 24.
    bool same = sector == original;
    std::printf("Round trip %s: \"%s\"\n", same ? "exact" : "DIFFERS", reinterpret_cast<char*>(sector.data()));

    korrin::KeyHandleRequest free{};
    std::memcpy(free.Header.Signature, korrin::kRequestSignature, 8);
    free.KeyHandle = record.KeyHandle;
    // A failed free does not go through Fail: it is printed, the handle and the connection are
    // still closed, and the exit code becomes 1.
    NTSTATUS freed =
        UcDeviceIoControl(app, h, korrin::kIoctlFreeKey, &free, sizeof free, &free, sizeof free, &returned);
    std::printf("Key freed: %s\n", freed == STATUS_SUCCESS ? "yes" : "no");
    UcClose(app, h);
    UcDisconnect(app);
    KsShutdownExecutive();
    return same && freed == STATUS_SUCCESS ? 0 : 1;
}
