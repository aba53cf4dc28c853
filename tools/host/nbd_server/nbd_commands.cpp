/*
 * Checks and carries out the commands of an NBD client against an open disk, answering 0 or an
 * errno value. Check holds the rules on flags, alignment and range, and Execute does not repeat
 * them, so a command must pass Check first. Hold gives a command its data buffer, counted against
 * the server's byte budget, and Release returns both. Transfers end in Finish, which marks the
 * disk gone when the status says so; Execute then refuses later commands.
 */
#include "nbd_commands.h"

#include <cerrno>
#include <new>

#include "disk_probe.h"
#include "nbd_wire.h"
#include "status_errno.h"
#include "veldra_disk/protocol.h"

namespace hostnbd {
namespace {

using veldra::kSectorBytes;

bool Whole(uint64_t offset, uint64_t length) { return offset % kSectorBytes == 0 && length % kSectorBytes == 0; }

// Written without offset + length, which could wrap: with size 1000, offset 2^64 - 8 and length 16
// would add up to 8 and seem to fit.
bool Within(const Disk& disk, uint64_t offset, uint64_t length)
{
    uint64_t size = disk.open->facts.length;
    return offset <= size && length <= size - offset;
}

// A successful but short transfer counts as EIO. Nothing here clears gone once it is set; relaxed
// order is enough, since the flag publishes no other data.
int Finish(Disk* disk, NTSTATUS status, ULONG transferred, uint32_t length)
{
    if (NT_SUCCESS(status))
        return transferred == length ? 0 : EIO;
    if (tools_common::StatusMeansGone(status))
        disk->gone.store(true, std::memory_order_relaxed);
    return tools_common::ErrnoFromTransferStatus(status);
}

int Flush(Disk* disk) { return Finish(disk, UcFlush(disk->open->client, disk->open->handle), 0, 0); }

int Write(Disk* disk, const void* data, uint32_t length, uint64_t offset)
{
    ULONG transferred = 0;
    NTSTATUS status =
        UcWrite(disk->open->client, disk->open->handle, data, length, static_cast<int64_t>(offset), &transferred);
    return Finish(disk, status, transferred, length);
}

// Zeros of any length, written a piece at a time.
int Zero(Disk* disk, uint64_t length, uint64_t offset)
{
    // Zeros in untouched memory: its pages stay the kernel's one zero page.
    static uint8_t zeros[4u << 20];
    // 10 MiB goes out as 4, 4 and 2 MiB. An error stops the loop, and the pieces before it stay
    // written.
    while (length) {
        uint32_t piece = length < sizeof zeros ? static_cast<uint32_t>(length) : static_cast<uint32_t>(sizeof zeros);
        if (int error = Write(disk, zeros, piece, offset))
            return error;
        length -= piece;
        offset += piece;
    }
    return 0;
}

// The whole sectors inside the range (a trim may leave any part untouched); the disk gives
// back the image blocks wholly inside those.
int Trim(Disk* disk, uint64_t length, uint64_t offset)
{
    // Start rounds up and end rounds down. With 512-byte sectors, offset 100 and length 1500 give
    // 512 to 1536, while length 300 gives 512 to 0, which holds no whole sector and succeeds
    // without a request.
    uint64_t start = (offset + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    uint64_t end = (offset + length) / kSectorBytes * kSectorBytes;
    if (end <= start)
        return 0;
    veldra::TrimOneRange trim = tools_common::TrimRecord(end - start, start);
    ULONG returned = 0;
    NTSTATUS status =
        UcDeviceIoControl(disk->open->client, disk->open->handle, veldra::kIoctlStorageManageDataSetAttributes, &trim,
                          sizeof trim, nullptr, 0, &returned);
    return Finish(disk, status, 0, 0);
}

}  // namespace

bool Command::Hold()
{
    // Reserved before the allocation and noted in held, so that Release returns the right amount
    // even when the allocation fails. A second Hold without a Release would lose the first count.
    ReserveBytes(server, length);
    held = length;
    data.reset(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!data) {
        Release();
        return false;
    }
    return true;
}

// May be called again: held is 0 by then, so no bytes are returned twice.
void Command::Release()
{
    data.reset();
    if (held)
        ReleaseBytes(server, held);
    held = 0;
}

int Check(const Disk& disk, const Command& c)
{
    const tools_common::DiskFacts& facts = disk.open->facts;
    bool writes = c.type == kCmdWrite || c.type == kCmdWriteZeroes || c.type == kCmdTrim;
    if (writes && !facts.writable)
        return EPERM;
    switch (c.type) {
    case kCmdRead:
    case kCmdWrite:
        if (c.flags & ~kCmdFlagFua)
            return EINVAL;
        if (!Whole(c.offset, c.length) || c.length > kMaximumBlock)
            return EINVAL;
        // The same overrun is ENOSPC for a write and EINVAL for a read.
        if (!Within(disk, c.offset, c.length))
            return c.type == kCmdWrite ? ENOSPC : EINVAL;
        return 0;
    case kCmdWriteZeroes:
        if (c.flags & kCmdFlagFastZero)
            return ENOTSUP;  // zeroing is not fast here: the client writes the zeros itself
        if (c.flags & ~(kCmdFlagFua | kCmdFlagNoHole))
            return EINVAL;
        // No kMaximumBlock limit here, since Zero splits the range and needs no buffer of the
        // command's length.
        if (!Whole(c.offset, c.length))
            return EINVAL;
        return Within(disk, c.offset, c.length) ? 0 : ENOSPC;
    // Trim takes unaligned ranges, because Trim narrows them to whole sectors.
    case kCmdTrim:
        if (!facts.trims || (c.flags & ~kCmdFlagFua))
            return EINVAL;
        return Within(disk, c.offset, c.length) ? 0 : EINVAL;
    case kCmdFlush:
        // A read-only connection holds nothing to flush, and flush is not advertised there.
        return facts.writable ? 0 : EINVAL;
    case kCmdDisc:
        return 0;
    default:
        return EINVAL;
    }
}

int Execute(Disk* disk, Command* c)
{
    if (c->type == kCmdDisc)
        return 0;
    if (disk->gone.load(std::memory_order_relaxed))
        return ESHUTDOWN;
    int error = 0;
    switch (c->type) {
    case kCmdRead: {
        ULONG transferred = 0;
        NTSTATUS status = UcRead(disk->open->client, disk->open->handle, c->data.get(), c->length,
                                 static_cast<int64_t>(c->offset), &transferred);
        // Returns directly, so FUA, which Check accepts on a read, causes no flush.
        return Finish(disk, status, transferred, c->length);
    }
    case kCmdWrite:
        error = Write(disk, c->data.get(), c->length, c->offset);
        break;
    case kCmdWriteZeroes:
        error = Zero(disk, c->length, c->offset);
        break;
    case kCmdTrim:
        error = Trim(disk, c->length, c->offset);
        break;
    case kCmdFlush:
        return Flush(disk);
    default:
        return EINVAL;
    }
    // FUA: the write and then a flush, so the command is answered only once it is durable.
    if (!error && (c->flags & kCmdFlagFua))
        error = Flush(disk);
    return error;
}

}  // namespace hostnbd
