// Drivers, devices, file objects and request packets.
#pragma once

#include <atomic>

#include "kernel/nt_memory.h"
#include "kernel/nt_object.h"
#include "kernel/nt_sync.h"
#include "kernel/nt_types.h"

// Describes how I/O requests reach drivers. A driver object carries a table of dispatch routines
// indexed by major function, its devices point back to it, and a request packet carries an array
// of stack locations, one for each driver layer it passes. A sender fills the next location, may
// attach a completion routine there, and hands the packet to a device with IofCallDriver;
// IofCompleteRequest later sends the result back up. The inline helpers do no bounds checks and
// take no locks, so whoever holds the packet at the moment must be the only one moving through its
// locations.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0A
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0D
// The minor function of a file-system control request that a caller sent.
#define IRP_MN_USER_FS_REQUEST 0x00
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1B

#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_VIRTUAL_DISK 0x00000024
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_TAPE 0x0000001F

// The Type field that begins each I/O record, by kind of record.
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6
#define IO_TYPE_VPB 10

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040

// Alignment values are masks, one less than the alignment itself: with FILE_WORD_ALIGNMENT an
// address fits when address & 1 is 0, and a mask of 0 accepts any address.
#define FILE_BYTE_ALIGNMENT 0x00000000
#define FILE_WORD_ALIGNMENT 0x00000001

// Device flags.
#define DO_VERIFY_VOLUME 0x00000002
// Chooses how read and write data reach the driver: on the platform, buffered I/O uses
// AssociatedIrp.SystemBuffer, direct I/O uses MdlAddress, and with neither flag the driver gets
// the caller's own address in UserBuffer.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_HAS_NAME 0x00000040
#define DO_DEVICE_INITIALIZING 0x00000080

// Volume parameter block flags.
#define VPB_MOUNTED 0x0001
#define VPB_LOCKED 0x0002

// Stack location control bits and flags.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80
// On the platform this bit belongs in a location's Flags byte, while the SL_ bits above belong in
// Control, so the two groups must not be mixed in one field.
#define SL_OVERRIDE_VERIFY_VOLUME 0x02

// Packet flags.
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400

#define IO_NO_INCREMENT 0
#define IO_DISK_INCREMENT 1

// Declared ahead because the records point at one another and the routine types below need the
// pointer names before the records are defined.
struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
typedef DRIVER_OBJECT* PDRIVER_OBJECT;
typedef DEVICE_OBJECT* PDEVICE_OBJECT;
typedef FILE_OBJECT* PFILE_OBJECT;
typedef IRP* PIRP;

typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);
typedef void (*PDRIVER_UNLOAD)(PDRIVER_OBJECT driver);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this layer and leaves the packet
// with the routine's owner, who must complete or free it later.
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Volume parameter block, given to disk-type devices.
struct VPB {
    CSHORT Type;
    CSHORT Size;
    // Atomic so that one thread setting VPB_MOUNTED with |= can't lose a VPB_LOCKED that another
    // thread sets at the same time.
    std::atomic<USHORT> Flags;
    USHORT VolumeLabelLength;
    DEVICE_OBJECT* DeviceObject;
    DEVICE_OBJECT* RealDevice;
    ULONG SerialNumber;
    ULONG ReferenceCount;
    WCHAR VolumeLabel[32];
};
typedef VPB* PVPB;

struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;  // open file objects
    DRIVER_OBJECT* DriverObject;
    // Links the devices of one driver; the chain starts at DRIVER_OBJECT::DeviceObject.
    DEVICE_OBJECT* NextDevice;
    DEVICE_OBJECT* AttachedDevice;
    IRP* CurrentIrp;
    std::atomic<ULONG> Flags;  // changed by more than one thread at once: |= and &= are atomic
    ULONG Characteristics;
    PVPB Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // Stack locations a packet needs to travel from this device down to the lowest one; a packet
    // allocated with fewer runs off its array on the way.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    USHORT SectorSize;
};

struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVPB Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    KEVENT Event;
};

#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FO_RANDOM_ACCESS 0x00100000

struct DRIVER_EXTENSION {
    DRIVER_OBJECT* DriverObject;
    UNICODE_STRING ServiceKeyName;
};

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    DRIVER_EXTENSION* DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    // The extra element makes the highest code a valid index: codes 0 to 0x1B need 28 entries.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct IO_SECURITY_CONTEXT {
    ACCESS_MASK DesiredAccess;
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // The members share storage, so MajorFunction must be checked before one is read; reading the
    // wrong one gives another request's fields under false names.
    union {
        struct {
            IO_SECURITY_CONTEXT* SecurityContext;
            // For example, 0x01000020 splits into disposition 1 (Options >> 24) and create options
            // 0x20 (Options & 0x00FFFFFF).
            ULONG Options;  // create options in the low 24 bits, disposition in the high 8
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            ULONG FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            ULONG FileInformationClass;
            PFILE_OBJECT FileObject;
        } SetFile;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        // The same layout as DeviceIoControl, for IRP_MJ_FILE_SYSTEM_CONTROL.
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG FsControlCode;
            PVOID Type3InputBuffer;
        } FileSystemControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
typedef IO_STACK_LOCATION* PIO_STACK_LOCATION;

struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // One pointer-sized slot with three uses: storing a count or a master packet here overwrites
    // the system buffer's address.
    union {
        IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    // Moves in step with Tail.Overlay.CurrentStackLocation; code that changes one must change the
    // other.
    CCHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4];
            PETHREAD Thread;
            LIST_ENTRY ListEntry;
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    // Bookkeeping of the executive; drivers leave it alone.
    ULONG ExecutiveFlags;
    ULONG ExecutiveOutputLength;  // most bytes that buffered completion copies back
    // The id request traces follow it by (kernel/request_trace.h); 0 when not traced.
    ULONGLONG RequestId;
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
// Locations are used from high addresses to low, so the next layer's is one element below. The
// result lies outside the array when no location is left.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoSetNextIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
// Steps back up so that the step down made for the next driver lands on this same location again,
// which lets a layer pass the packet on unchanged. Don't call IoSetCompletionRoutine afterwards:
// the "next" location is then this layer's own, and the routine stored there by the layer above
// would be overwritten.
inline void IoSkipCurrentIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
// Gives the next driver the same parameters while this layer keeps its own location, as is needed
// when it wants a completion routine. Call IoSetCompletionRoutine after this, not before, because
// the copy clears the routine.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // The copied routine, context and control bits belong to the layer above; left in place, its
    // routine would be called once for each of the two locations.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}
// Marks the current location, so it must run before the packet is passed on or queued, while that
// location is still this layer's. The |= keeps the invoke bits that the layer above set in the
// same byte. The dispatch routine must then return STATUS_PENDING.
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel)
{
    // The routine goes into the lower driver's location, since it is to run when that driver
    // completes the packet; a packet without a further location can't take one.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Drops bits from an earlier use, so only the outcomes asked for now count. Success and error
    // without cancel give 0x40 | 0x80 = 0xC0; with all three false the routine is stored but no
    // outcome selects it.
    next->Control = 0;
    if (onSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

KSAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, DEVICE_TYPE type,
                              ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
KSAPI void IoDeleteDevice(PDEVICE_OBJECT device);
// Fails with STATUS_OBJECT_NAME_COLLISION when the link name exists.
KSAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING targetName);
KSAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName);

// Pass at least the target device's StackSize, plus one if the caller wants a location of its own.
KSAPI PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
KSAPI void IoFreeIrp(PIRP irp);
KSAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
// The packet may be freed during this call, so the caller must not touch it afterwards; set
// IoStatus first and save anything still needed.
KSAPI void IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
#define IoCallDriver(d, i) IofCallDriver(d, i)
#define IoCompleteRequest(i, b) IofCompleteRequest(i, b)

// Builds a device-control packet for the device's stack with the platform's buffer handling
// for the method in the code; completing it copies back, releases and signals the event.
KSAPI PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                         ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                         BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatus);
// The reference handed out is on the file object: release that one when done, and use the device
// only while it is held.
KSAPI NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, PFILE_OBJECT* fileObject,
                                        PDEVICE_OBJECT* device);
KSAPI PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT fileObject);
KSAPI void IoSetHardErrorOrVerifyDevice(PIRP irp, PDEVICE_OBJECT device);
// The device recorded by the last IoSetHardErrorOrVerifyDevice on this packet's thread.
KSAPI PDEVICE_OBJECT IoGetDeviceToVerify(PETHREAD thread);
