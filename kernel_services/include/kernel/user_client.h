// The user-mode side: how an application opens devices by name and sends them requests.
// The same table is offered by the in-process client and by a remote one.
#pragma once

#include <cstdint>

#include "kernel/nt_types.h"

struct KsIdentity;

typedef uint32_t UcHandle;

struct UserClientOps {
    // name is "\\.\NAME", which opens "\DosDevices\NAME".
    NTSTATUS (*Open)(void* context, PCWSTR name, ACCESS_MASK access, ULONG shareAccess, UcHandle* handle);
    // returned is the request's byte count; buffered requests copy that much output back.
    NTSTATUS (*DeviceIoControl)
    (void* context, UcHandle handle, ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
     ULONG* returned);
    NTSTATUS (*Read)(void* context, UcHandle handle, void* buffer, ULONG length, int64_t offset, ULONG* transferred);
    NTSTATUS (*Write)
    (void* context, UcHandle handle, const void* buffer, ULONG length, int64_t offset, ULONG* transferred);
    // Cleanup, then close of the file object when no other handle refers to it.
    NTSTATUS (*Close)(void* context, UcHandle handle);
    // Ends the application: closes its handles and ends its process.
    void (*Disconnect)(void* context);
    // Makes every write done to the device or file durable (FlushFileBuffers).
    NTSTATUS (*Flush)(void* context, UcHandle handle);
};

struct UserClient {
    const UserClientOps* ops;
    void* context;
};

// A client whose application runs in this process, in a process of its own in the executive.
KSAPI NTSTATUS UcConnectLocal(const char* applicationName, const KsIdentity* identity, UserClient* client);

inline NTSTATUS UcOpen(const UserClient& c, PCWSTR name, ACCESS_MASK access, ULONG share, UcHandle* handle)
{
    return c.ops->Open(c.context, name, access, share, handle);
}
inline NTSTATUS UcDeviceIoControl(const UserClient& c, UcHandle h, ULONG code, const void* in, ULONG inLength,
                                  void* out, ULONG outLength, ULONG* returned)
{
    return c.ops->DeviceIoControl(c.context, h, code, in, inLength, out, outLength, returned);
}
inline NTSTATUS UcRead(const UserClient& c, UcHandle h, void* buffer, ULONG length, int64_t offset, ULONG* transferred)
{
    return c.ops->Read(c.context, h, buffer, length, offset, transferred);
}
inline NTSTATUS UcWrite(const UserClient& c, UcHandle h, const void* buffer, ULONG length, int64_t offset,
                        ULONG* transferred)
{
    return c.ops->Write(c.context, h, buffer, length, offset, transferred);
}
inline NTSTATUS UcFlush(const UserClient& c, UcHandle h) { return c.ops->Flush(c.context, h); }
inline NTSTATUS UcClose(const UserClient& c, UcHandle h) { return c.ops->Close(c.context, h); }
inline void UcDisconnect(const UserClient& c) { c.ops->Disconnect(c.context); }
