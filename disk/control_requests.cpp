// The requests of the control device, carried out one at a time in the sender's thread.
#include <cstring>

#include "disk_extension.h"

namespace {

using veldra::DiskRequest;

// BuildName puts the letter and a colon after this prefix, so letter D gives the link name
// \DosDevices\D: for the disk.
constexpr WCHAR kLinkPrefix[] = u"\\DosDevices\\";

// A request's system buffer with the two lengths the handlers test before they touch it. Without a
// buffer both lengths are 0, so those tests refuse the request before data is read.
struct ControlBuffer {
    UCHAR* data;
    ULONG length;       // the system buffer holds the larger of the input and output lengths
    ULONG inputLength;  // of those, the bytes that the sender put there
};

// With 20 bytes of input and 4 of output, length and inputLength are both 20; with no input and 4
// bytes of output they are 4 and 0. Data from the sender is therefore bounded by inputLength, room
// for an answer by length.
ControlBuffer BufferOf(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* data = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    return {data, data ? (in > out ? in : out) : 0, data ? in : 0};
}

// Reads at a fixed offset without a test of its own, so the caller must first have checked that
// the buffer reaches past the letter.
WCHAR ReadLetter(const ControlBuffer& buffer)
{
    WCHAR letter;
    std::memcpy(&letter, buffer.data + offsetof(DiskRequest, DriveLetter), sizeof letter);
    return letter;
}

// Copies the request's image path into path (kImagePathChars characters). False when the field
// within the buffer holds no NUL or the path is longer than the driver can open.
bool ReadImagePath(const ControlBuffer& buffer, WCHAR* path)
{
    // The subtraction is unsigned and would wrap for a buffer that ends before the path, so
    // callers check the length first. The division rounds down: 7 bytes of path leave room for 3
    // characters and the odd byte is ignored.
    ULONG room = (buffer.length - offsetof(DiskRequest, ImagePath)) / sizeof(WCHAR);
    if (room > veldra::kImagePathChars)
        room = veldra::kImagePathChars;
    const UCHAR* field = buffer.data + offsetof(DiskRequest, ImagePath);
    for (ULONG i = 0; i < room; ++i) {
        std::memcpy(&path[i], field + i * sizeof(WCHAR), sizeof(WCHAR));
        // At the NUL, i is the path's length without it. An empty path gives 0 and passes; when
        // the result is false, path may hold an unterminated piece and must not be used.
        if (path[i] == 0)
            return i <= veldra::kMaxImagePathLength;
    }
    return false;
}

// The letter becomes a one-character string so that it can be appended like the other parts.
// Nothing here checks the room in out, which must hold the prefix, the letter, the suffix and a
// NUL.
void BuildName(WCHAR* out, PCWSTR prefix, WCHAR letter, PCWSTR suffix)
{
    wcscpy16(out, prefix);
    WCHAR middle[2] = {letter, 0};
    wcscat16(out, middle);
    wcscat16(out, suffix);
}

// Checks the whole request before anything is made, then picks a free slot and hands over to
// CreateDisk. No refusal before that call needs anything undone.
NTSTATUS IoctlCreate(PDEVICE_OBJECT controlDevice, const ControlBuffer& buffer)
{
    auto* control = static_cast<DiskControlExtension*>(controlDevice->DeviceExtension);
    if (buffer.length < sizeof(DiskRequest))
        return STATUS_INVALID_PARAMETER;
    DiskRequest request;
    std::memcpy(&request.DiskSize, buffer.data + offsetof(DiskRequest, DiskSize), sizeof request.DiskSize);
    std::memcpy(&request.KeyHandle, buffer.data + offsetof(DiskRequest, KeyHandle), sizeof request.KeyHandle);
    WCHAR letter = ReadLetter(buffer);
    DbgPrint("Veldra::IOCTL_CREATE: on enter KH: %08X\n", request.KeyHandle);
    if (request.KeyHandle == 0)
        return STATUS_UNSUCCESSFUL;
    // Only capitals pass, and the letter goes unchanged into the link and device names.
    if (letter < u'A' || letter > u'Z')
        return STATUS_INVALID_PARAMETER;
    if (!ReadImagePath(buffer, request.ImagePath))
        return STATUS_INVALID_PARAMETER;
    // The image holds its header and at least one sector of volume.
    if (request.DiskSize < static_cast<LONGLONG>(veldra::kImageHeaderBytes + veldra::kSectorBytes))
        return STATUS_INVALID_PARAMETER;
    // Options follow the fixed request and may be absent, which means none are set. The test uses
    // inputLength because length may count output room that the sender never filled.
    uint32_t options = 0;
    if (buffer.inputLength >= veldra::kCreateRequestWithOptionsBytes)
        std::memcpy(&options, buffer.data + sizeof(DiskRequest), sizeof options);
    // An unknown bit fails the request instead of being ignored, so a sender never gets a disk
    // that lacks an option it asked for.
    if (options & ~veldra::kKnownCreateOptions)
        return STATUS_INVALID_PARAMETER;
    // The layout field comes after the options; a request that ends before it gets the volume
    // directly behind the image header.
    uint32_t dataOffset = veldra::kImageHeaderBytes;
    if (buffer.inputLength >= veldra::kCreateRequestWithLayoutBytes)
        std::memcpy(&dataOffset, buffer.data + veldra::kCreateRequestWithOptionsBytes, sizeof dataOffset);
    // The header area and at least one sector of volume fit in the image.
    const bool sealed = (options & veldra::kCreateOptionIntegrity) != 0;
    // The last comparison is made in 64 bits and also keeps the subtraction below from going
    // negative, which the cast to unsigned would turn into a huge sector count.
    if (dataOffset < veldra::kImageHeaderBytes || dataOffset % veldra::kSectorBytes ||
        dataOffset > (sealed ? veldra::kMaxSealedDataOffset : veldra::kMaxDataOffset) ||
        request.DiskSize < static_cast<LONGLONG>(dataOffset) + veldra::kSectorBytes)
        return STATUS_INVALID_PARAMETER;
    // A sealed volume: full sector numbers, and a tag area that holds a slot pair for each of
    // its sectors.
    const auto volumeSectors = static_cast<uint64_t>(request.DiskSize - dataOffset) / veldra::kSectorBytes;
    // The sector count is rounded down, so a partial sector at the end of the image needs no tag
    // slots.
    if (sealed &&
        (!(options & veldra::kCreateOptionFullSectorNumbers) || dataOffset < veldra::SealedDataOffset(volumeSectors)))
        return STATUS_INVALID_PARAMETER;
    // A trimmed sector of a sealed disk would lose its tags' ciphertext: the two do not mix.
    if (sealed && (options & veldra::kCreateOptionAllowDiscards))
        return STATUS_INVALID_PARAMETER;

    // The address of the free entry is kept, not its value, because CreateDisk stores the new
    // device through it.
    PDEVICE_OBJECT* slot = nullptr;
    for (auto& candidate : control->DiskSlots)
        if (!candidate) {
            slot = &candidate;
            break;
        }
    if (!slot)
        return STATUS_UNSUCCESSFUL;
    if (FindSlot(control, letter, false))
        return STATUS_UNSUCCESSFUL;

    // The link needs 12 characters of prefix, the letter, the colon and a NUL, 15 of the 32.
    WCHAR linkText[32];
    WCHAR deviceText[40];
    BuildName(linkText, kLinkPrefix, letter, u":");
    BuildName(deviceText, veldra::kDiskDevicePrefix, letter, u"");
    // Both names only point into the arrays above. That is enough because CreateDisk copies them
    // into buffers owned by the disk.
    UNICODE_STRING linkName, deviceName;
    RtlInitUnicodeString(&linkName, linkText);
    RtlInitUnicodeString(&deviceName, deviceText);
    DbgPrint("Veldra::IOCTL_CREATE: link: %ws name: %ws\n", linkText, deviceText);
    // CreateDisk fills the slot as soon as the device exists and empties it again if a later step
    // fails, so a failed create leaves the slot free for the next one.
    NTSTATUS status = CreateDisk(controlDevice->DriverObject, &linkName, request.ImagePath, request.DiskSize,
                                 &deviceName, request.KeyHandle, control->WorkersPerDisk, options, dataOffset, slot);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// First of the two steps that take a disk down: only the link goes. The device, its workers and
// its slot stay until IoctlDelete.
NTSTATUS IoctlRemove(DiskControlExtension* control, const ControlBuffer& buffer)
{
    if (buffer.length < veldra::kLetterRequestBytes)
        return STATUS_INVALID_PARAMETER;
    WCHAR letter = ReadLetter(buffer);
    PDEVICE_OBJECT* slot = FindSlot(control, letter, false);
    DiskExtension* disk = slot ? DiskOf(*slot) : nullptr;
    DbgPrint("Veldra::IOCTL_REMOVE: DrvLetter: %wC devExt=%p\n", letter, static_cast<void*>(disk));
    if (!disk)
        return STATUS_UNSUCCESSFUL;
    // IoctlMask and IoctlCheckImage read the link name under this same lock, so they see it whole
    // or gone. The link is deleted before its buffer is freed because LinkName still points there.
    ExAcquireFastMutex(&disk->NameLock);
    IoDeleteSymbolicLink(&disk->LinkName);
    ExFreePoolWithTag(disk->LinkName.Buffer, kDiskPoolTag);
    // The null pointer is the mark by which IoctlDelete knows that the link is gone. The letter is
    // kept separately since the name that held it no longer exists.
    disk->LinkName.Buffer = nullptr;
    disk->RemovedLetter = letter;
    ExReleaseFastMutex(&disk->NameLock);
    return STATUS_SUCCESS;
}

// Second step: refuses a disk that still has its link, so IoctlRemove must have succeeded first.
NTSTATUS IoctlDelete(DiskControlExtension* control, const ControlBuffer& buffer)
{
    if (buffer.length < veldra::kLetterRequestBytes)
        return STATUS_INVALID_PARAMETER;
    WCHAR letter = ReadLetter(buffer);
    PDEVICE_OBJECT* slot = FindSlot(control, letter, true);
    DiskExtension* disk = slot ? DiskOf(*slot) : nullptr;
    DbgPrint("Veldra::IOCTL_DELETE: DrvLetter: %wC devExt=%p\n", letter, static_cast<void*>(disk));
    if (!disk)
        return STATUS_UNSUCCESSFUL;
    ExAcquireFastMutex(&disk->NameLock);
    bool linked = disk->LinkName.Buffer != nullptr;
    ExReleaseFastMutex(&disk->NameLock);
    if (linked)
        return STATUS_UNSUCCESSFUL;

    // The workers run on this device and its extension, so they must have ended before anything
    // below is released.
    StopWorkers(disk);
    // The workers ended without serving what was still queued.
    DrainQueue(disk, STATUS_DEVICE_NOT_READY);

    ExFreePoolWithTag(disk->DeviceName.Buffer, kDiskPoolTag);
    disk->DeviceName.Buffer = nullptr;
    // Gives back the reference GetCO obtained together with the crypto device, which no request
    // may use from here on.
    ObfDereferenceObject(disk->CryptoFileObject);
    disk->CryptoFileObject = nullptr;
    FreeTagCache(disk);
    // Comes last because the extension, and with it disk, goes with the device. Clearing the slot
    // then lets IoctlCreate use it again.
    IoDeleteDevice(*slot);
    *slot = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS IoctlOpenCount(DiskControlExtension* control, const ControlBuffer& buffer, PIRP irp)
{
    if (buffer.length < veldra::kLetterRequestBytes || buffer.length < sizeof(uint32_t))
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT* slot = FindSlot(control, ReadLetter(buffer), false);
    if (!slot)
        return STATUS_NO_SUCH_DEVICE;
    // Every open file object of the disk holds one reference; opens and closes change it
    // atomically.
    uint32_t opens = static_cast<uint32_t>(__atomic_load_n(&(*slot)->ReferenceCount, __ATOMIC_ACQUIRE));
    // Input and output share one buffer, so the answer overwrites the request; the letter had to
    // be read before this.
    std::memcpy(buffer.data, &opens, sizeof opens);
    irp->IoStatus.Information = sizeof opens;
    return STATUS_SUCCESS;
}

// Tests inputLength, as both the letter and the size must come from the sender. The size is passed
// on as sent, and GrowDisk's status is the answer.
NTSTATUS IoctlSetSize(DiskControlExtension* control, const ControlBuffer& buffer)
{
    if (buffer.inputLength < veldra::kLetterRequestBytes)
        return STATUS_INVALID_PARAMETER;
    LONGLONG size;
    std::memcpy(&size, buffer.data + offsetof(DiskRequest, DiskSize), sizeof size);
    PDEVICE_OBJECT* slot = FindSlot(control, ReadLetter(buffer), false);
    if (!slot)
        return STATUS_NO_SUCH_DEVICE;
    return GrowDisk(DiskOf(*slot), size);
}

NTSTATUS IoctlMask(DiskControlExtension* control, const ControlBuffer& buffer, PIRP irp)
{
    if (buffer.length < sizeof(uint32_t))
        return STATUS_INVALID_PARAMETER;
    uint32_t mask = 0;
    for (PDEVICE_OBJECT device : control->DiskSlots) {
        if (!device)
            continue;
        DiskExtension* disk = DiskOf(device);
        ExAcquireFastMutex(&disk->NameLock);
        // A disk whose link was removed yields 0 and sets no bit. A is bit 0, so C gives 0x43 -
        // 0x41 = 2, and disks C and D together give 0xC.
        if (WCHAR letter = LinkLetter(disk->LinkName))
            mask |= 1u << ((static_cast<UCHAR>(letter) - 0x41u) % 32u);
        ExReleaseFastMutex(&disk->NameLock);
    }
    DbgPrint("Veldra::IOCTL_MASK: %X\n", mask);
    std::memcpy(buffer.data, &mask, sizeof mask);
    irp->IoStatus.Information = sizeof mask;
    return STATUS_SUCCESS;
}

// Answers with one byte, 1 when the disk found for the letter uses exactly this image path. A 0
// stands both for a different path and for no disk found.
NTSTATUS IoctlCheckImage(DiskControlExtension* control, const ControlBuffer& buffer, PIRP irp)
{
    if (buffer.length < veldra::kLetterRequestBytes + sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    WCHAR letter = ReadLetter(buffer);
    WCHAR path[veldra::kImagePathChars];
    if (!ReadImagePath(buffer, path))
        return STATUS_INVALID_PARAMETER;
    UCHAR same = 0;
    for (PDEVICE_OBJECT device : control->DiskSlots) {
        if (!device)
            continue;
        DiskExtension* disk = DiskOf(device);
        ExAcquireFastMutex(&disk->NameLock);
        // A disk without a readable letter (a removed one) answers for every letter.
        WCHAR own = LinkLetter(disk->LinkName);
        bool match = own == 0 || own == letter;
        if (match)
            same = wcscmp16(disk->ImagePath, path) == 0;
        ExReleaseFastMutex(&disk->NameLock);
        // The first matching slot decides; later ones are not compared.
        if (match)
            break;
    }
    buffer.data[0] = same;
    irp->IoStatus.Information = 1;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ManageDeviceControl(PDEVICE_OBJECT controlDevice, PIRP irp)
{
    auto* control = static_cast<DiskControlExtension*>(controlDevice->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    irp->IoStatus.Information = 0;
    ControlBuffer buffer = BufferOf(irp);

    // Held across the whole handler, which lets the handlers search, fill and clear the slots
    // without a lock of their own. Each of them returns to this function, so the event is set
    // again on success and failure alike.
    KeWaitForSingleObject(&control->ControlLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status;
    switch (code) {
    case veldra::kIoctlCreate:
        status = IoctlCreate(controlDevice, buffer);
        break;
    case veldra::kIoctlOpenCount:
        status = IoctlOpenCount(control, buffer, irp);
        break;
    case veldra::kIoctlRemove:
        status = IoctlRemove(control, buffer);
        break;
    case veldra::kIoctlDelete:
        status = IoctlDelete(control, buffer);
        break;
    case veldra::kIoctlSetSize:
        status = IoctlSetSize(control, buffer);
        break;
    case veldra::kIoctlMask:
        status = IoctlMask(control, buffer, irp);
        break;
    case veldra::kIoctlCheckImage:
        status = IoctlCheckImage(control, buffer, irp);
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    KeSetEvent(&control->ControlLock, 0, FALSE);

    DbgPrint("ManageDeviceControl: PDO %p Code %d Return: %X\n", static_cast<void*>(controlDevice),
             static_cast<int>(code), static_cast<unsigned>(status));
    // A failed request reports no output bytes, whatever its handler had stored.
    if (!NT_SUCCESS(status))
        irp->IoStatus.Information = 0;
    // The trace and the last use of the request come before this, since a completed request no
    // longer belongs to the driver.
    return CompleteRequest(irp, status, irp->IoStatus.Information, IO_NO_INCREMENT);
}
