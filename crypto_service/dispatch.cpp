// The control device's requests: checks, the six handlers, replies and statuses.
#include <cstring>

#include "cipher/wipe.h"
#include "dispatch.h"
#include "key_table.h"

namespace {

using namespace korrin;

// A code is first tested against this range, so a code added to the protocol must lie between the
// two or move the bounds.
constexpr ULONG kFirstCode = kIoctlProbe;
constexpr ULONG kLastCode = kIoctlDecrypt;

struct Buffers {
    unsigned char* request;  // the system copy of the input
    ULONG inputLength;
    unsigned char* reply;  // the caller's output buffer in system space, or the request copy
    // The MDL's byte count when the output buffer is mapped, otherwise the input length, because
    // reply is then the request copy itself.
    ULONG replyLength;     // bytes that may be written at reply
    bool replyMapped;      // reply is the caller's output buffer
    ULONG outputLength;
};

NTSTATUS Refuse(PIRP irp)
{
    irp->IoStatus.Information = 0;
    return STATUS_INVALID_PARAMETER;
}

// DispatchDeviceControl has already written the signature and ErrorCode, so only the two flags are
// left. The stated output length and the writable length are checked separately, since the second
// comes from the MDL or from the input.
NTSTATUS Probe(const Buffers& b, PIRP irp)
{
    if (b.inputLength != sizeof(CryptoRequestHeader) || b.outputLength != sizeof(CryptoRequestHeader) ||
        b.replyLength < sizeof(CryptoRequestHeader))
        return Refuse(irp);
    auto* header = reinterpret_cast<CryptoRequestHeader*>(b.reply);
    header->Success = 1;
    header->ProbeFlag = 1;
    irp->IoStatus.Information = sizeof(CryptoRequestHeader);
    return STATUS_SUCCESS;
}

NTSTATUS CreateKeyHandler(const Buffers& b, PIRP irp)
{
    if (b.inputLength != sizeof(CreateKeyRequest) || b.outputLength != sizeof(CreateKeyRequest) ||
        b.replyLength < sizeof(CreateKeyRequest))
        return Refuse(irp);
    // CreateKey reads the record from here as well as answering in it. With a mapped output buffer
    // the key fields therefore come from that buffer, not from the system copy, and the caller
    // must have the record there too.
    auto* record = reinterpret_cast<CreateKeyRequest*>(b.reply);
    NTSTATUS status = CreateKey(record);
    irp->IoStatus.Status = status;
    // CreateKey returns STATUS_SUCCESS even when no key was made. A client learns of that from
    // ErrorCode and a zero KeyHandle.
    DbgPrint("CreateKey: KH %08X return %08X\n", record->KeyHandle, NT_SUCCESS(status) ? 1u : 0u);
    irp->IoStatus.Information = sizeof(CreateKeyRequest);
    return status;
}

// Touches only bytes 8 and 9 of the reply, and relies on the handler having checked the reply's
// size first.
void WriteValidity(const Buffers& b, NTSTATUS status)
{
    auto* header = reinterpret_cast<CryptoRequestHeader*>(b.reply);
    header->ErrorCode = NT_SUCCESS(status) ? kErrorNone : kErrorBadHandle;
    header->Success = NT_SUCCESS(status) ? 1 : 0;
}

// Call only after the input length has been checked. The handle is at offset 12, so it survives
// the reply signature and ErrorCode, bytes 0 to 8, even when reply and request are the same
// memory.
uint32_t RequestHandle(const Buffers& b)
{
    uint32_t handle;
    std::memcpy(&handle, b.request + offsetof(KeyHandleRequest, KeyHandle), sizeof handle);
    return handle;
}

NTSTATUS TestKeyHandler(const Buffers& b, PIRP irp)
{
    if (b.inputLength != sizeof(KeyHandleRequest) || b.outputLength != sizeof(KeyHandleRequest) ||
        b.replyLength < sizeof(KeyHandleRequest))
        return Refuse(irp);
    uint32_t handle = RequestHandle(b);
    NTSTATUS status = TestKey(handle);
    irp->IoStatus.Status = status;
    if (!NT_SUCCESS(status))
        DbgPrint("TestKey: %08X failed with %08X\n", handle, static_cast<unsigned>(status));
    WriteValidity(b, status);
    irp->IoStatus.Information = sizeof(KeyHandleRequest);
    return status;
}

NTSTATUS FreeKeyHandler(const Buffers& b, PIRP irp)
{
    if (b.inputLength != sizeof(KeyHandleRequest) || b.outputLength != sizeof(KeyHandleRequest) ||
        b.replyLength < sizeof(KeyHandleRequest))
        return Refuse(irp);
    uint32_t handle = RequestHandle(b);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // TestKey drops its own reference before returning, so the entry may go before the removal.
    // RemoveFromList searches again under the list lock, so of two requests racing to free one
    // handle only one succeeds.
    if (NT_SUCCESS(TestKey(handle)) && RemoveFromList(&g_keyList, handle))
        status = STATUS_SUCCESS;
    irp->IoStatus.Status = status;
    DbgPrint("FreeKey: %08X=%d\n", handle, NT_SUCCESS(status) ? 1 : 0);
    WriteValidity(b, status);
    irp->IoStatus.Information = sizeof(KeyHandleRequest);
    return status;
}

NTSTATUS TransformHandler(const Buffers& b, PIRP irp, bool encrypt)
{
    if (b.inputLength != sizeof(TransformRequest))
        return Refuse(irp);
    // For example, Length 1024 with a 512-byte output buffer is refused, while Length 0 passes
    // even with no buffer mapped.
    TransformRequest request;
    std::memcpy(&request, b.request, sizeof request);
    // Data are transformed only in the caller's output buffer and never beyond its end.
    if (request.Length > 0 && (!b.replyMapped || request.Length > b.replyLength || request.Length > b.outputLength))
        return Refuse(irp);
    NTSTATUS status = encrypt ? EncryptSectors(request.KeyHandle, request.StartValue, b.reply, b.reply, request.Length)
                              : DecryptSectors(request.KeyHandle, request.StartValue, b.reply, b.reply, request.Length);
    irp->IoStatus.Status = status;
    // Counts the 28-byte request record, not the data: it stays 28 whatever Length is or whether
    // the transform failed.
    irp->IoStatus.Information = sizeof(TransformRequest);
    return status;
}

// A seal or unseal request: the sectors and their records, all in the caller's output buffer.
NTSTATUS SealHandler(const Buffers& b, PIRP irp, bool seal)
{
    if (b.inputLength != sizeof(TransformRequest))
        return Refuse(irp);
    TransformRequest request;
    std::memcpy(&request, b.request, sizeof request);
    if (request.Length % 512 || request.Length > (1u << 24))
        return Refuse(irp);
    const uint32_t bytes = seal ? SealBufferBytes(request.Length) : UnsealBufferBytes(request.Length);
    if (request.Length > 0 && (!b.replyMapped || bytes > b.replyLength || bytes > b.outputLength))
        return Refuse(irp);
    NTSTATUS status = seal ? SealSectors(request.KeyHandle, request.StartValue, b.reply, request.Length)
                           : UnsealSectors(request.KeyHandle, request.StartValue, b.reply, request.Length);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = sizeof(TransformRequest);
    return status;
}

}  // namespace

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    Buffers b{};
    b.request = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
    b.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    b.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    do {
        const bool sealCode = code == kIoctlSeal || code == kIoctlUnseal;
        if ((!sealCode && (code < kFirstCode || code > kLastCode)) || !b.request)
            break;
        b.reply = b.request;
        b.replyLength = b.inputLength;
        if (PMDL mdl = irp->MdlAddress) {
            void* mapped = (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
                               ? mdl->MappedSystemVa
                               : MmMapLockedPages(mdl, KernelMode);
            if (mapped) {
                b.reply = static_cast<unsigned char*>(mapped);
                b.replyLength = MmGetMdlByteCount(mdl);
                b.replyMapped = true;
            }
        }
        // A copy too short to hold a signature is refused without reading past it.
        if (b.inputLength < sizeof(kRequestSignature)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (RtlCompareMemory(b.request, kRequestSignature, sizeof kRequestSignature) != sizeof kRequestSignature) {
            DbgPrint("Korrin: Bad IOCTL signature\n");
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        bool keyRequest =
            code == kIoctlProbe || code == kIoctlCreateKey || code == kIoctlTestKey || code == kIoctlFreeKey;
        // The reply signature and ErrorCode, where the reply has room for both.
        constexpr size_t kErrorCodeAt = offsetof(CryptoRequestHeader, ErrorCode);
        static_assert(kErrorCodeAt == sizeof kReplySignature);
        if (keyRequest && b.replyLength > kErrorCodeAt) {
            std::memcpy(b.reply, kReplySignature, sizeof kReplySignature);
            b.reply[kErrorCodeAt] = kErrorNone;
        }
        switch (code) {
        case kIoctlProbe:
            status = Probe(b, irp);
            break;
        case kIoctlCreateKey:
            status = CreateKeyHandler(b, irp);
            break;
        case kIoctlTestKey:
            status = TestKeyHandler(b, irp);
            break;
        case kIoctlFreeKey:
            status = FreeKeyHandler(b, irp);
            break;
        case kIoctlEncrypt:
            status = TransformHandler(b, irp, true);
            break;
        case kIoctlDecrypt:
            status = TransformHandler(b, irp, false);
            break;
        case kIoctlSeal:
            status = SealHandler(b, irp, true);
            break;
        case kIoctlUnseal:
            status = SealHandler(b, irp, false);
            break;
        default:
            DbgPrint("Korrin: Unknown IOCTL code: %08X\n", code);
            break;
        }
    } while (false);
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    // The request ran on the caller's thread, and what it did with key material stays in that
    // thread's vector registers: the whitening XOR leaves the low half of the block's last
    // 32-byte lane (16 bytes) in a register of its own, and the copies of a create-key record,
    // the sessions' key derivation and the ciphers leave theirs. The thread keeps them until
    // other code overwrites them (on a processor with AVX-512 the C library's copies use
    // registers 16-31 and overwrite none of these), and whatever saves the vector state on the
    // thread's stack puts them there: the dynamic linker binding a C++ runtime function on its
    // first call (a disk worker ends through an exception), a signal, the state a new thread
    // inherits. An ended thread's stack stays in the C library's cache. So nothing of a key
    // leaves this service in a register.
    cipher::WipeVectorRegisters();
    return status;
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
