// The crypto service as the benchmarks of this folder meet it: an executive with the crypto
// service loaded, a user handle to make keys through, and the service's device for the
// kernel-mode requests the disk driver sends.
#pragma once

#include <cstdint>

#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/user_client.h"
#include "korrin/protocol.h"

struct CryptoServiceFixture {
    PDEVICE_OBJECT device = nullptr;
    PFILE_OBJECT file = nullptr;
    UserClient app;
    UcHandle handle = 0;

    CryptoServiceFixture()
    {
        KsSettings settings;
        KsDefaultSettings(&settings);
        settings.checkIrql = false;
        KsStartExecutive(&settings);
        KsLoadDriver(VELDRA_MODULE_DIR "/korrin.so", u"Korrin", nullptr);
        UcConnectLocal("bench", nullptr, &app);
        UcOpen(app, korrin::kUserName, GENERIC_READ | GENERIC_WRITE, 0, &handle);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, korrin::kDeviceName);
        IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
    }

    // A key of the algorithm; its handle, 0 when the service refused it.
    uint32_t CreateKey(int32_t algorithm, uint32_t keyLength, const uint8_t* key, const uint8_t* whitening)
    {
        korrin::CreateKeyRequest r;
        korrin::FillCreateKeyRequest(&r, algorithm, keyLength, key, whitening);
        ULONG returned = 0;
        if (UcDeviceIoControl(app, handle, korrin::kIoctlCreateKey, &r, sizeof r, &r, sizeof r, &returned) !=
            STATUS_SUCCESS)
            return 0;
        return r.KeyHandle;
    }
};
