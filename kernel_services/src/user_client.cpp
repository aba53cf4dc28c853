// The in-process user-mode client: each connection is an application with a process of its
// own; its calls run in that process, in user mode.
#include <cstring>
#include <new>

#include "internal.h"
#include "kernel/user_client.h"

namespace kernel_services {
namespace {

// Lets code in the same program act as a user-mode application by calling through a table of
// operations. UcConnectLocal creates a process for the connection and stores it as the context;
// the calls that use a handle switch the current thread into that process in user mode, so handles
// are looked up in the application's own table. Disconnect ends the process and frees the context,
// so no call may be running then or follow it.
struct LocalClient {
    EPROCESS* process;
};

// Makes the calling thread act for the application for the duration of one call.
class AsApplication {
public:
    // Must stay in scope until the call is finished; the destructor then restores the thread's
    // former process and mode on every return path.
    explicit AsApplication(void* context)
    {
        KsEnterProcess(static_cast<LocalClient*>(context)->process, UserMode, &scope_);
    }
    ~AsApplication() { KsLeaveProcess(&scope_); }

private:
    KsProcessScope scope_;
};

HANDLE ToHandle(UcHandle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }

NTSTATUS Open(void* context, PCWSTR name, ACCESS_MASK access, ULONG shareAccess, UcHandle* handle)
{
    *handle = 0;
    if (!name)
        return STATUS_INVALID_PARAMETER;
    std::u16string text = name;
    static const std::u16string prefix = u"\\\\.\\";
    // The name needs at least one character after the prefix. It is then looked up under
    // \DosDevices\, so \\.\Disk opens \DosDevices\Disk.
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
        return STATUS_OBJECT_NAME_INVALID;
    AsApplication as(context);
    PFILE_OBJECT file;
    HANDLE h;
    NTSTATUS status =
        OpenByName(u"\\DosDevices\\" + text.substr(prefix.size()), access, shareAccess, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, 0, UserMode, &file, &h, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // OpenByName gives back both a handle and a referenced file object. The client uses just the
    // handle, so the extra reference is dropped.
    ObfDereferenceObject(file);
    *handle = static_cast<UcHandle>(reinterpret_cast<uintptr_t>(h));
    return STATUS_SUCCESS;
}

NTSTATUS DeviceIoControl(void* context, UcHandle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG* returned)
{
    if (returned)
        *returned = 0;
    // A null buffer is accepted when its length is zero.
    if ((inputLength && !input) || (outputLength && !output))
        return STATUS_INVALID_PARAMETER;
    AsApplication as(context);
    ACCESS_MASK needed = 0;
    // Bits 14 and 15 of a control code state the access it needs. A code with 0x8000 set and
    // 0x4000 clear yields 2 there, so the handle must have been opened with write access.
    if ((code >> 14) & FILE_READ_ACCESS)
        needed |= FILE_READ_DATA;
    if ((code >> 14) & FILE_WRITE_ACCESS)
        needed |= FILE_WRITE_DATA;
    PVOID object;
    NTSTATUS status = ObReferenceObjectByHandle(ToHandle(handle), needed, IoFileObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(input), inputLength, output, outputLength,
                                             FALSE, &event, &iosb);
    if (!irp) {
        // Without a request there is no completion to release the file reference, so it is
        // released here.
        ObfDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;  // released at completion
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    // The event and the status block live on this stack frame, and the request points to both, so
    // the function must not return before the request is done.
    status = SendAndWait(device, irp, &event, &iosb);
    if (returned)
        *returned = static_cast<ULONG>(iosb.Information);
    return status;
}

// The status block starts zeroed, so a call that fails before any transfer reports 0 bytes. The
// offset is passed explicitly with each call.
NTSTATUS Read(void* context, UcHandle handle, void* buffer, ULONG length, int64_t offset, ULONG* transferred)
{
    AsApplication as(context);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    NTSTATUS status = ZwReadFile(ToHandle(handle), nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
    if (transferred)
        *transferred = static_cast<ULONG>(iosb.Information);
    return status;
}

NTSTATUS Write(void* context, UcHandle handle, const void* buffer, ULONG length, int64_t offset, ULONG* transferred)
{
    AsApplication as(context);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = offset;
    NTSTATUS status = ZwWriteFile(ToHandle(handle), nullptr, nullptr, nullptr, &iosb, const_cast<void*>(buffer), length,
                                  &at, nullptr);
    if (transferred)
        *transferred = static_cast<ULONG>(iosb.Information);
    return status;
}

NTSTATUS Flush(void* context, UcHandle handle)
{
    AsApplication as(context);
    IO_STATUS_BLOCK iosb{};
    return ZwFlushBuffersFile(ToHandle(handle), &iosb);
}

NTSTATUS Close(void* context, UcHandle handle)
{
    AsApplication as(context);
    return ZwClose(ToHandle(handle));
}

void Disconnect(void* context)
{
    auto* client = static_cast<LocalClient*>(context);
    // Handles the application left open are closed first, while its process object is certainly
    // alive; then the reference from KsCreateProcess is dropped.
    KsTerminateProcess(client->process);
    ObfDereferenceObject(client->process);
    delete client;
}

// The entries are matched by position, so their order must follow the members of UserClientOps.
const UserClientOps kLocalOps = {Open, DeviceIoControl, Read, Write, Close, Disconnect, Flush};

}  // namespace
}  // namespace kernel_services

NTSTATUS UcConnectLocal(const char* applicationName, const KsIdentity* identity, UserClient* client)
{
    client->ops = nullptr;
    client->context = nullptr;
    if (!kernel_services::Running())
        return STATUS_DEVICE_NOT_READY;
    auto* local = new (std::nothrow) kernel_services::LocalClient{};
    if (!local)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = KsCreateProcess(applicationName, identity, &local->process);
    if (!NT_SUCCESS(status)) {
        delete local;
        return status;
    }
    client->ops = &kernel_services::kLocalOps;
    client->context = local;
    return STATUS_SUCCESS;
}
