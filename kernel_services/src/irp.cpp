// Request packets: allocation, sending down a device stack and completion back up.
#include <cstring>

#include "internal.h"
#include "kernel/request_trace.h"

namespace kernel_services {

// Builds request packets, moves them down a device stack and unwinds them once a driver is done. A
// sender fills the location below the current one, IofCallDriver steps onto it and dispatches, and
// IofCompleteRequest climbs back through the completion routines. Unless a routine stops the
// climb, FinishCompletion then settles buffers, status block and event and frees the packet.
// Progress is kept in the packet itself: CurrentLocation and CurrentStackLocation must always move
// together.
PIRP AllocateIrp(CCHAR stackSize) { return AllocateIrpWithRoom(stackSize, 0, nullptr); }

PIRP AllocateIrpWithRoom(CCHAR stackSize, size_t roomBytes, void** room)
{
    if (stackSize < 1)
        stackSize = 1;
    size_t size = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<IRP*>(PacketAlloc(size + roomBytes, PoolTag("Irp ")));
    if (!irp)
        return nullptr;
    std::memset(static_cast<void*>(irp), 0, size);
    if (room)
        *room = reinterpret_cast<char*>(irp) + size;
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    auto* stack = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    irp->Tail.Overlay.Thread = CurrentThread();
    if (KsTracingRequests()) [[unlikely]]
        irp->RequestId = ThreadRequestId();
    return irp;
}

namespace {

// What completion does once no routine stopped it: copy back buffered output, release what
// the executive attached, report to the sender and release the packet.
void FinishCompletion(PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    // NT_ERROR lets warnings through, so a status such as STATUS_BUFFER_OVERFLOW still delivers
    // its partial data.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && irp->UserBuffer &&
        irp->AssociatedIrp.SystemBuffer && irp->IoStatus.Information) {
        // A driver that reports more than the caller's buffer holds gets only that much copied.
        ULONG_PTR count = irp->IoStatus.Information;
        // If 100 bytes are reported for a 40-byte buffer, 40 are copied, yet the status block
        // below still receives 100.
        if (count > irp->ExecutiveOutputLength)
            count = irp->ExecutiveOutputLength;
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, count);
    }
    // An embedded system buffer does not carry this flag; it goes with the packet's block.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
        InternalFree(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        // Read before IoFreeMdl, after which the MDL must not be touched.
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
            MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    // Filled in before the event is set, so that a woken waiter reads the final result.
    if (irp->UserIosb) {
        irp->UserIosb->Information = irp->IoStatus.Information;
        irp->UserIosb->Status = status;
    }
    // Saved now because the packet is gone by the time the event is set.
    PKEVENT event = irp->UserEvent;
    if (irp->Tail.Overlay.OriginalFileObject && (irp->ExecutiveFlags & kIrpFreeOnCompletion)) {
        ObfDereferenceObject(irp->Tail.Overlay.OriginalFileObject);
        irp->Tail.Overlay.OriginalFileObject = nullptr;
    }
    // The packet goes before the event is set: a waiter may return and reuse its memory.
    IoFreeIrp(irp);
    if (event)
        KeSetEvent(event, 0, FALSE);
}

}  // namespace
}  // namespace kernel_services

using namespace kernel_services;

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN)
{
    NTSTATUS ignored;
    if (ShouldFail(KsFaultIrp, 0, &ignored))
        return nullptr;
    return AllocateIrp(stackSize);
}

void IoFreeIrp(PIRP irp)
{
    if (irp->Type != IO_TYPE_IRP)
        BugCheck("IoFreeIrp of something that is not a packet");
    // What the request carried (a key record, say) does not stay in a cached packet block.
    if (irp->ExecutiveFlags & kIrpEmbeddedBuffers)
        explicit_bzero(reinterpret_cast<char*>(irp) + irp->Size, irp->ExecutiveOutputLength);
    // The checks here and in IofCompleteRequest rely on a released packet no longer having the
    // packet type.
    irp->Type = 0;
    InternalFree(irp);
}

// The sender must have filled the next location first. When the dispatch routine returns, the
// packet may already be completed and freed, so only the returned status is sure to be usable.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp)
{
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0)
        BugCheck("packet sent with no stack location left");
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    // Kept for completion, which passes this device to the routine this driver may set in the
    // location below.
    stack->DeviceObject = device;
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
    return dispatch(device, irp);
}

void IofCompleteRequest(PIRP irp, CCHAR)
{
    // StackCount + 1 is allowed: a packet completed before it was sent skips the loop and is
    // finished directly.
    if (irp->CurrentLocation > irp->StackCount + 1 || irp->Type != IO_TYPE_IRP)
        BugCheck("packet completed twice");
    if (irp->IoStatus.Status == STATUS_PENDING)
        BugCheck("packet completed with STATUS_PENDING");
    // Walk from the current location to the top, calling each completion routine that asked
    // for this outcome, with the device of the location above it.
    for (PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation; irp->CurrentLocation <= irp->StackCount;
         ++stack) {
        irp->PendingReturned = stack->Control & SL_PENDING_RETURNED;
        // Stepping up first lets the routine see its own driver's location as current. The top
        // location's routine belongs to the sender, which has none, so it gets a null device.
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        NTSTATUS status = irp->IoStatus.Status;
        bool wanted = (NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                      (irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // Copied and cleared before the call, since the routine may free the packet or send it
        // again.
        stack->CompletionRoutine = nullptr;
        stack->Control = 0;
        if (routine && wanted) {
            PDEVICE_OBJECT above = irp->CurrentLocation <= irp->StackCount
                                       ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                       : nullptr;
            // The packet now belongs to the routine's side and is not touched again here. A later
            // IofCompleteRequest resumes from the location already stepped to.
            if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine called, the pending mark is carried up here; a routine that runs has
            // to do so itself.
            IoMarkIrpPending(irp);
        }
    }
    FinishCompletion(irp);
}

namespace {

// A small request record and the MDL of its data buffer go in the packet's own block, so a
// direct-method request costs one allocation; they are accounted with the packet.
constexpr ULONG kEmbeddedInputLimit = 64;

// 20 becomes 32 and 32 stays 32, which keeps the MDL behind the record aligned.
size_t RoundUp16(size_t n) { return (n + 15) & ~size_t(15); }

}  // namespace

// Only builds the request; the caller sends it. On failure it returns null with everything
// released, and neither the event nor the status block is touched.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK ioStatus)
{
    ULONG method = METHOD_FROM_CTL_CODE(code);
    bool embedded = !kExactPoolBlocks && (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && input &&
                    inputLength && inputLength <= kEmbeddedInputLimit && output && outputLength;
    NTSTATUS ignored;
    if (ShouldFail(KsFaultIrp, 0, &ignored))
        return nullptr;
    void* room = nullptr;
    PIRP irp = AllocateIrpWithRoom(device->StackSize, embedded ? RoundUp16(inputLength) + sizeof(MDL) : 0, &room);
    if (!irp)
        return nullptr;
    irp->ExecutiveFlags |= kIrpFreeOnCompletion;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = ioStatus;
    irp->UserEvent = event;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions. With 16 bytes in and 64 out it has 64, and the 48
        // after the input are zeroed so old pool contents cannot reach the caller.
        ULONG size = inputLength > outputLength ? inputLength : outputLength;
        if (size) {
            void* buffer = PacketAlloc(size, PoolTag("SysB"));
            if (!buffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memset(buffer, 0, size);
            if (input && inputLength)
                std::memcpy(buffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (output && outputLength)
                irp->Flags |= IRP_INPUT_OPERATION;
            irp->ExecutiveOutputLength = output ? outputLength : 0;
        }
        irp->UserBuffer = output;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        if (embedded) {
            // The fault an MDL allocation may meet is met here as well.
            if (ShouldFail(KsFaultMdl, 0, &ignored)) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memcpy(room, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = room;
            // Neither IRP_INPUT_OPERATION nor IRP_DEALLOCATE_BUFFER is set: the output travels
            // through the MDL, and the record is not a block that could be freed alone.
            irp->Flags = IRP_BUFFERED_IO;
            irp->ExecutiveFlags |= kIrpEmbeddedBuffers;
            irp->ExecutiveOutputLength = inputLength;  // the bytes to wipe when the packet goes
            auto* mdl = reinterpret_cast<PMDL>(static_cast<char*>(room) + RoundUp16(inputLength));
            InitializeMdl(mdl, output, outputLength);
            mdl->MdlFlags = kMdlEmbedded;
            irp->MdlAddress = mdl;
            // For METHOD_IN_DIRECT the driver reads from the output buffer, hence read access; for
            // METHOD_OUT_DIRECT it writes there.
            MmProbeAndLockPages(mdl, KernelMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
            irp->UserBuffer = output;
            break;
        }
        if (input && inputLength) {
            void* buffer = PacketAlloc(inputLength, PoolTag("SysB"));
            if (!buffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memcpy(buffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (output && outputLength) {
            // Passing the packet attaches the MDL to it, and FinishCompletion later unlocks and
            // frees it from there.
            PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            if (!mdl) {
                // IoFreeIrp releases only the packet's block, so the separate system buffer has to
                // go first.
                if (irp->AssociatedIrp.SystemBuffer)
                    InternalFree(irp->AssociatedIrp.SystemBuffer);
                IoFreeIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode,
                                METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        irp->UserBuffer = output;
        break;
    }
    default:
        // The remaining method hands over both caller pointers as they are, with no copy and no
        // MDL.
        next->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
        break;
    }
    return irp;
}

// Records the device on the thread that allocated the packet, not on the calling one. If several
// requests fail at once, the last store stays.
void IoSetHardErrorOrVerifyDevice(PIRP irp, PDEVICE_OBJECT device)
{
    if (irp->Tail.Overlay.Thread)
        irp->Tail.Overlay.Thread->deviceToVerify.store(device, std::memory_order_relaxed);
}

// Reading does not clear the record; a null thread gives null.
PDEVICE_OBJECT IoGetDeviceToVerify(PETHREAD thread)
{
    return thread ? thread->deviceToVerify.load(std::memory_order_relaxed) : nullptr;
}
