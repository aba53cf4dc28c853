// What both transfer methods do before they move any data: answer device-control and
// unknown requests, pass over empty transfers, and find the caller's buffer.
#include "disk_extension.h"

void* CallerBuffer(PIRP irp, ULONG length)
{
    PMDL mdl = irp->MdlAddress;
    if (!mdl || MmGetMdlByteCount(mdl) < length)
        return nullptr;
    return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
}

void ServeTransfer(PDEVICE_OBJECT device, PIRP irp, MoveSectors write, MoveSectors read)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = stack->MajorFunction;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        CompleteRequest(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
        return;
    }
    if (major != IRP_MJ_READ && major != IRP_MJ_WRITE) {
        CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0, IO_NO_INCREMENT);
        return;
    }
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    // Nothing to move: the image is not touched.
    if (length == 0) {
        CompleteRequest(irp, STATUS_SUCCESS, 0, IO_DISK_INCREMENT);
        return;
    }
    auto* caller = static_cast<UCHAR*>(CallerBuffer(irp, length));
    if (!caller) {
        CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0, IO_NO_INCREMENT);
        return;
    }
    (major == IRP_MJ_WRITE ? write : read)(device, irp, caller, length, offset);
}
