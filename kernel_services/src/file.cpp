// File objects, opening by name, and reads and writes through handles.
#include <cstring>

#include "internal.h"

namespace kernel_services {
namespace {

// Turns names and handles into packets for a device stack and waits for their outcome. An open
// looks the name up, builds a file object, sends it a create and may then add a handle; reads,
// writes, flushes and control calls go from a handle through HandlePacket to SendAndWait. The last
// handle closing sends a cleanup and the last reference going sends a close, both only after an
// accepted create. The FILE_OBJECT comes first in the block, so a pointer to one is also a pointer
// to the other, and the name lies in the same allocation.
struct FileBlock {
    FILE_OBJECT file;
    bool opened;  // the device accepted the create; it gets cleanup and close
    alignas(8) WCHAR name[1];
};

// Takes no reference on the device it returns.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

// Sends a packet without a buffer (cleanup, close) for the file object and waits for it.
void SendFileNotice(FileBlock* block, UCHAR major)
{
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(&block->file);
    PIRP irp = AllocateIrp(device->StackSize);
    if (!irp)
        return;  // the device is told nothing; the executive's own state stays right
    // The event and status block live on this stack frame, which is sound only because SendAndWait
    // does not return before the packet is finished.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    irp->Flags = major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0;
    irp->Tail.Overlay.OriginalFileObject = &block->file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &block->file;
    SendAndWait(device, irp, &event, &iosb);
}

void FileLastHandleClosed(void* body)
{
    auto* block = static_cast<FileBlock*>(body);
    if (block->opened)
        SendFileNotice(block, IRP_MJ_CLEANUP);
}

void DeleteFileBody(void* body)
{
    auto* block = static_cast<FileBlock*>(body);
    // Cleaning up mirrors the opening: the decrement undoes the count SendCreate took, and the
    // dereference undoes the one CreateFileObject made. The dereference comes last because the
    // close packet and the count both still need the device.
    PDEVICE_OBJECT device = block->file.DeviceObject;
    if (block->opened) {
        SendFileNotice(block, IRP_MJ_CLOSE);
        InterlockedDecrement(&device->ReferenceCount);
    }
    ObfDereferenceObject(device);
}

OBJECT_TYPE g_fileType{"File", DeleteFileBody, FileLastHandleClosed};

// Replaces generic bits with the specific ones that SendCreate and the handle checks test, and
// keeps the other bits. GENERIC_READ | GENERIC_WRITE becomes 0x00120089 | 0x00120116 = 0x0012019F.
ACCESS_MASK MapGeneric(ACCESS_MASK access)
{
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        mapped |= 0x00120089;  // read data, attributes and extended attributes, synchronise
    if (access & GENERIC_WRITE)
        mapped |= 0x00120116;  // write and append data, attributes, extended attributes
    if (access & GENERIC_EXECUTE)
        mapped |= 0x001200A0;
    if (access & GENERIC_ALL)
        mapped |= FILE_ALL_ACCESS;
    return mapped;
}

// A packet for a call through a handle that grants access: the caller's event and status
// block, the caller's mode, and the file object, referenced, whose reference the completion
// drops. On failure returns the status and makes no packet.
NTSTATUS HandlePacket(HANDLE handle, ACCESS_MASK access, KEVENT* event, IO_STATUS_BLOCK* iosb, PFILE_OBJECT* fileOut,
                      PDEVICE_OBJECT* deviceOut, PIRP* irpOut)
{
    PVOID object;
    NTSTATUS status =
        ObReferenceObjectByHandle(handle, access, IoFileObjectType, ExGetPreviousMode(), &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    // The packet gets as many stack locations as the top device asks for, so it must be sent to
    // this same device; that is why the device is handed back with it.
    PIRP irp = AllocateIrp(device->StackSize);
    if (!irp) {
        // With no packet there is no completion to drop the reference, so it is dropped here.
        ObfDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeEvent(event, NotificationEvent, FALSE);
    irp->ExecutiveFlags |= kIrpFreeOnCompletion;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    irp->RequestorMode = ExGetPreviousMode();
    irp->Tail.Overlay.OriginalFileObject = file;
    *fileOut = file;
    *deviceOut = device;
    *irpOut = irp;
    return STATUS_SUCCESS;
}

// Shared body of reads and writes. The device's flags choose how data travels: an MDL over the
// caller's own memory for direct I/O, a system copy for buffered I/O, or just the raw UserBuffer
// pointer. Direct I/O wins if both flags are set, and a zero length needs neither. A failure
// before the packet is sent leaves ioStatus unwritten.
NTSTATUS Transfer(HANDLE handle, bool write, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                  PLARGE_INTEGER byteOffset, ULONG* key)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    PIRP irp;
    NTSTATUS status =
        HandlePacket(handle, write ? FILE_WRITE_DATA : FILE_READ_DATA, &event, &iosb, &file, &device, &irp);
    if (!NT_SUCCESS(status))
        return status;
    // The caller waits for the outcome: a driver may serve the packet in this thread.
    irp->Flags = (write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION) | IRP_SYNCHRONOUS_API |
                 ((file->Flags & FO_NO_INTERMEDIATE_BUFFERING) ? IRP_NOCACHE : 0);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = write ? IRP_MJ_WRITE : IRP_MJ_READ;
    next->FileObject = file;
    // The Read member is filled for writes too, which relies on the write parameters having the
    // same layout.
    next->Parameters.Read.Length = length;
    next->Parameters.Read.Key = key ? *key : 0;
    next->Parameters.Read.ByteOffset.QuadPart =
        byteOffset ? byteOffset->QuadPart : __atomic_load_n(&file->CurrentByteOffset.QuadPart, __ATOMIC_RELAXED);
    irp->UserBuffer = buffer;
    if ((device->Flags & DO_DIRECT_IO) && length) {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (!mdl) {
            // The packet was never sent, so the reference that completion would have dropped is
            // dropped here. The field is cleared so that the packet is not freed while pointing at
            // a file object that may be gone.
            ObfDereferenceObject(file);
            irp->Tail.Overlay.OriginalFileObject = nullptr;
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The access is named from the memory's side: a write to the device reads the buffer, and
        // a read from the device writes into it.
        MmProbeAndLockPages(mdl, irp->RequestorMode, write ? IoReadAccess : IoWriteAccess);
    } else if ((device->Flags & DO_BUFFERED_IO) && length) {
        void* system = PacketAlloc(length, PoolTag("SysB"));
        if (!system) {
            ObfDereferenceObject(file);
            irp->Tail.Overlay.OriginalFileObject = nullptr;
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Data for a write is copied in before sending. A read goes the other way:
        // IRP_INPUT_OPERATION asks completion to copy the result to UserBuffer, with length as
        // ExecutiveOutputLength.
        if (write)
            std::memcpy(system, buffer, length);
        irp->AssociatedIrp.SystemBuffer = system;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (write ? 0 : IRP_INPUT_OPERATION);
        irp->ExecutiveOutputLength = write ? 0 : length;
    }
    // Saved now because the packet is freed on completion, and next points into it. A transfer of
    // 512 bytes from offset 4096 leaves the position at 4608, whether the offset came from the
    // caller or from the file object.
    LONGLONG start = next->Parameters.Read.ByteOffset.QuadPart;
    ObfReferenceObject(file);  // kept past completion to update the position
    status = SendAndWait(device, irp, &event, &iosb);
    if (ioStatus)
        *ioStatus = iosb;
    // Several threads may use one file object; the position is stored whole.
    if (NT_SUCCESS(status) && (file->Flags & FO_SYNCHRONOUS_IO))
        __atomic_store_n(&file->CurrentByteOffset.QuadPart, start + static_cast<LONGLONG>(iosb.Information),
                         __ATOMIC_RELAXED);
    ObfDereferenceObject(file);
    return status;
}

}  // namespace

void InitIoTypes() {}

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName)
{
    // The block is sized for the name and its terminator: a name of 3 characters takes 4 * 2 = 8
    // bytes from the start of the name field.
    size_t size = offsetof(FileBlock, name) + (fileName.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<FileBlock*>(CreateObject(&g_fileType, size));
    if (!block)
        return nullptr;
    ObfReferenceObject(device);
    block->file.Type = IO_TYPE_FILE;
    block->file.Size = sizeof(FILE_OBJECT);
    block->file.DeviceObject = device;
    block->file.Vpb = device->Vpb;
    std::memcpy(block->name, fileName.c_str(), (fileName.size() + 1) * sizeof(WCHAR));
    // FileName points into the block itself, so it stays valid exactly as long as the file object
    // and is never freed on its own.
    RtlInitUnicodeString(&block->file.FileName, block->name);
    KeInitializeEvent(&block->file.Event, NotificationEvent, FALSE);
    return &block->file;
}

// Any status but STATUS_PENDING is taken as final, and the event is not waited for. A driver that
// will finish a packet later must therefore return STATUS_PENDING, or the caller's event and
// status block would go out of scope while still in use.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb)
{
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    }
    return status;
}

NTSTATUS SendCreate(PFILE_OBJECT file, ACCESS_MASK access, ULONG shareAccess, ULONG disposition, ULONG options,
                    KPROCESSOR_MODE mode, ULONG_PTR* information)
{
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    auto* block = reinterpret_cast<FileBlock*>(file);
    bool wholeDevice = file->FileName.Length == 0;
    // The count belongs to the device that was named, not to the top of the stack that receives
    // the packet. DeleteFileBody decrements the same one.
    LONG* opens = &file->DeviceObject->ReferenceCount;
    // An exclusive device admits one open file object. Its count is taken from 0 to 1 before
    // the create is sent, so that two opens at once cannot both pass the test.
    bool exclusive = wholeDevice && (file->DeviceObject->Flags & DO_EXCLUSIVE);
    if (exclusive) {
        LONG none = 0;
        if (!__atomic_compare_exchange_n(opens, &none, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return STATUS_ACCESS_DENIED;
    }
    PIRP irp = AllocateIrp(device->StackSize);
    if (!irp) {
        if (exclusive)
            InterlockedDecrement(opens);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    IO_SECURITY_CONTEXT security{access};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CREATE;
    next->FileObject = file;
    next->Parameters.Create.SecurityContext = &security;
    // Disposition and options share one word: the options keep the bits under the mask and the
    // disposition is shifted in beside them.
    next->Parameters.Create.Options = (disposition << kCreateDispositionShift) | (options & kCreateOptionsMask);
    next->Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
    next->Parameters.Create.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // The access and share fields are set before the packet goes out, so the driver can read them
    // while it handles the create. Append access alone already counts as write access.
    file->ReadAccess = (access & FILE_READ_DATA) != 0;
    file->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (access & DELETE) != 0;
    file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT))
        file->Flags |= FO_SYNCHRONOUS_IO;
    if (options & FILE_NO_INTERMEDIATE_BUFFERING)
        file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    if (options & FILE_RANDOM_ACCESS)
        file->Flags |= FO_RANDOM_ACCESS;
    NTSTATUS status = SendAndWait(device, irp, &event, &iosb);
    if (information)
        *information = iosb.Information;
    if (NT_SUCCESS(status)) {
        // From here on the file object owes the device a cleanup and a close. An exclusive open
        // was counted before sending, so counting it again would leave the count at 1 after the
        // close and lock the device.
        block->opened = true;
        if (!exclusive)
            InterlockedIncrement(opens);
    } else if (exclusive) {
        InterlockedDecrement(opens);
    }
    return status;
}

// Opens a name in the current process; the file object is returned referenced, and a handle
// is made when handle is not null.
NTSTATUS OpenByName(const std::u16string& name, ACCESS_MASK access, ULONG shareAccess, ULONG disposition, ULONG options,
                    ULONG attributes, KPROCESSOR_MODE mode, PFILE_OBJECT* fileOut, HANDLE* handle,
                    ULONG_PTR* information)
{
    void* object;
    std::u16string remainder;
    NTSTATUS status = LookupName(name, &object, &remainder);
    if (!NT_SUCCESS(status))
        return status;
    if (TypeOf(object) != IoDeviceObjectType) {
        ObfDereferenceObject(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(object);
    PFILE_OBJECT file = CreateFileObject(device, remainder);
    // The file object holds its own reference to the device, so the one from the lookup can go,
    // even if creation failed.
    ObfDereferenceObject(device);
    if (!file)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Mapped before both uses, so the driver and the handle are given the same specific rights.
    access = MapGeneric(access);
    status = SendCreate(file, access, shareAccess, disposition, options, mode, information);
    if (!NT_SUCCESS(status)) {
        // opened is still false here, so deleting the object sends the device nothing and only
        // releases it.
        ObfDereferenceObject(file);
        return status;
    }
    if (handle) {
        ObfReferenceObject(file);
        status = InsertHandle(CurrentProcess(), file, access, attributes, handle);
        if (!NT_SUCCESS(status)) {
            // One reference was meant for the handle and one for the caller. Dropping both deletes
            // the object, and as the create had succeeded, the device is sent its close.
            ObfDereferenceObject(file);
            ObfDereferenceObject(file);
            return status;
        }
    }
    *fileOut = file;
    return STATUS_SUCCESS;
}

}  // namespace kernel_services

using namespace kernel_services;

POBJECT_TYPE IoFileObjectType = &kernel_services::g_fileType;

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER, ULONG, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID, ULONG)
{
    if (!fileHandle || !attributes || !attributes->ObjectName || !ioStatus)
        return STATUS_INVALID_PARAMETER;
    *fileHandle = nullptr;
    if (attributes->RootDirectory)
        return STATUS_NOT_SUPPORTED;  // names are always full here
    if (createDisposition > FILE_OVERWRITE_IF ||
        ((createOptions & FILE_DIRECTORY_FILE) && (createOptions & FILE_NON_DIRECTORY_FILE)))
        return STATUS_INVALID_PARAMETER;
    PFILE_OBJECT file;
    // Stays 0 when the open fails before a create is sent.
    ULONG_PTR information = 0;
    NTSTATUS status =
        OpenByName(ToU16(attributes->ObjectName), desiredAccess, shareAccess, createDisposition, createOptions,
                   attributes->Attributes, ExGetPreviousMode(), &file, fileHandle, &information);
    ioStatus->Status = status;
    ioStatus->Information = information;
    // The new handle keeps the file object alive, so the caller's reference from OpenByName is not
    // needed.
    if (NT_SUCCESS(status))
        ObfDereferenceObject(file);
    return status;
}

// The event and APC arguments are ignored: the call returns only once the transfer is finished.
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK ioStatus, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byteOffset, ULONG* key)
{
    return Transfer(fileHandle, false, ioStatus, buffer, length, byteOffset, key);
}

NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK ioStatus, PVOID buffer,
                     ULONG length, PLARGE_INTEGER byteOffset, ULONG* key)
{
    return Transfer(fileHandle, true, ioStatus, buffer, length, byteOffset, key);
}

NTSTATUS ZwFlushBuffersFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus)
{
    if (!ioStatus)
        return STATUS_INVALID_PARAMETER;
    *ioStatus = {};
    // As on the platform, only a handle that may write may flush.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    PIRP irp;
    NTSTATUS status = HandlePacket(fileHandle, FILE_WRITE_DATA, &event, &iosb, &file, &device, &irp);
    if (!NT_SUCCESS(status))
        return status;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    next->FileObject = file;
    irp->Flags |= IRP_SYNCHRONOUS_API;
    // On return the packet has been completed and the file reference dropped with it, so neither
    // irp nor file may be used below.
    status = SendAndWait(device, irp, &event, &iosb);
    *ioStatus = iosb;
    return status;
}

NTSTATUS ZwFsControlFile(HANDLE fileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK ioStatus, ULONG code,
                         PVOID input, ULONG inputLength, PVOID output, ULONG outputLength)
{
    if (!ioStatus || (inputLength && !input) || (outputLength && !output))
        return STATUS_INVALID_PARAMETER;
    *ioStatus = {};
    // Bits 14 and 15 of the code state the access it needs. With both set, the shifted value ends
    // in binary 11 and the handle must grant read and write; with neither, a valid file handle is
    // enough.
    ACCESS_MASK needed = 0;
    if ((code >> 14) & FILE_READ_ACCESS)
        needed |= FILE_READ_DATA;
    if ((code >> 14) & FILE_WRITE_ACCESS)
        needed |= FILE_WRITE_DATA;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    PIRP irp;
    NTSTATUS status = HandlePacket(fileHandle, needed, &event, &iosb, &file, &device, &irp);
    if (!NT_SUCCESS(status))
        return status;
    // Buffered both ways, as the platform does for METHOD_BUFFERED codes.
    ULONG size = inputLength > outputLength ? inputLength : outputLength;
    // One buffer serves both directions, so it takes the larger size. With 16 bytes in and 64 out
    // it is 64 bytes long, the input fills the first 16 and the other 48 are zero, so no old
    // memory contents reach the caller. With both lengths zero there is no buffer.
    if (size) {
        void* system = PacketAlloc(size, PoolTag("SysB"));
        if (!system) {
            ObfDereferenceObject(file);
            irp->Tail.Overlay.OriginalFileObject = nullptr;
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(system, 0, size);
        if (inputLength)
            std::memcpy(system, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = system;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength ? IRP_INPUT_OPERATION : 0);
        irp->ExecutiveOutputLength = outputLength;
    }
    irp->UserBuffer = output;
    irp->Flags |= IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_USER_FS_REQUEST;
    next->FileObject = file;
    next->Parameters.FileSystemControl.FsControlCode = code;
    next->Parameters.FileSystemControl.InputBufferLength = inputLength;
    next->Parameters.FileSystemControl.OutputBufferLength = outputLength;
    status = SendAndWait(device, irp, &event, &iosb);
    *ioStatus = iosb;
    return status;
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* device)
{
    *fileObject = nullptr;
    *device = nullptr;
    PFILE_OBJECT file;
    HANDLE handle;
    // Opened through a handle that is closed at once, as the platform does: the device sees a
    // create and a cleanup now and the close when the file object is released.
    NTSTATUS status = OpenByName(ToU16(name), access, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE, OBJ_KERNEL_HANDLE,
                                 KernelMode, &file, &handle, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // Drops the handle's reference; the one from OpenByName passes to the caller, who must release
    // it. The device pointer carries no reference of its own.
    ZwClose(handle);
    *fileObject = file;
    *device = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}

// Prefers the device mounted through the Vpb to the one that was named, then climbs to the top of
// that stack. The answer is worked out afresh on each call, so a device attached after the open
// receives the packets sent from then on.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT fileObject)
{
    if (fileObject->Vpb && fileObject->Vpb->DeviceObject)
        return TopOfStack(fileObject->Vpb->DeviceObject);
    return TopOfStack(fileObject->DeviceObject);
}
