// A sealed disk's tag blocks: a cache of whole 4 KiB blocks of the tag area (a block changed
// by a write is written at the next write back, or when it is evicted first), what the disk
// knows of each sector's slots, and the order of the image syncs that keeps a slot matching the
// stored sector whatever a power cut leaves.
#pragma once

#include <atomic>

#include "disk_extension.h"
#include "held_writes.h"
#include "korrin/protocol.h"

// Places in the cache: one for every block of the tag area, so that random I/O over the whole
// volume neither evicts nor reads tags again, up to 8192 (32 MiB of tag blocks, for 340 MiB of
// volume); at least 512. A place takes its 4 KiB when first used.
constexpr ULONG kMinTagCacheBlocks = 512;
constexpr ULONG kMaxTagCacheBlocks = 8192;
// Blocks gathered into one write of the tag area at most.
constexpr ULONG kTagWriteRunBlocks = 256;

struct CachedTagBlock {
    LONGLONG Block;  // index in the tag area, or -1
    // The last data write into a sector of the block was done while SyncsStarted was this:
    // only a sync started later made it durable. 0: none since the mount.
    ULONGLONG DataWrittenAt;
    UCHAR* Bytes;     // kTagBlockBytes
    BOOLEAN Changed;  // holds slots not yet written to the image
};

struct TagCache {
    FAST_MUTEX Lock;  // guards everything below; tag block I/O is done under it
    ULONGLONG VolumeSectors;
    ULONG Places;
    CachedTagBlock* Blocks;  // block b lives at b mod Places
    LONGLONG* Changed;       // room for Places block numbers, for a write back
    // DataWrittenAt of every block evicted so far, at most: a block read back gets it.
    ULONGLONG EvictedWrittenAt;
    ULONGLONG SyncsStarted;  // numbers syncs as they start
    ULONGLONG SyncedUpTo;    // the highest number of a sync that has completed
    // Bit s: the slot with the higher counter of volume sector s matches what the image holds
    // (or is about to: written by this disk), or neither does. Clear from the mount on, until a
    // read or write tells, when the image was not closed cleanly (a power cut may have kept a
    // slot whose data never arrived); all set when it was.
    UCHAR* Known;
    ULONGLONG KnownCount;  // bits set in Known; changed under Lock, read without it by reads
    // The open mark (see kOpenMarkAt): read at the first transfer, set at the first write,
    // cleared by the last worker when every sector is known and nothing was lost.
    BOOLEAN MarkRead, MarkSet;
    BOOLEAN OlderMatched;  // a read found a sector matching its older slot
    HeldWrites Held;       // the writes not yet written back
};

// The open mark: 8 bytes in the last 16 of tag block 0, 1 from a disk's first write until it
// closes the image with every sector's newer slot matching (or neither), else 0.
constexpr ULONG kOpenMarkAt = veldra::kTagBlockBytes - 16;

// Under Lock. The cached block of volume sector `sector`, read from the image on a miss; null
// when the image read failed (*status says why).
CachedTagBlock* TagBlockOf(PDEVICE_OBJECT device, ULONGLONG sector, NTSTATUS* status);
// Under Lock. Reads the uncached blocks of the sectors' range into the cache, each run of them
// in one image read; what it cannot read is left to TagBlockOf.
void FetchTagBlocks(PDEVICE_OBJECT device, ULONGLONG firstSector, ULONGLONG sectors);
// Under Lock. Writes the cached block to the image.
NTSTATUS WriteTagBlock(PDEVICE_OBJECT device, const CachedTagBlock* block);
// Under Lock. Writes every changed block to the image, runs of them in one write each, after a
// sync when data written over one of them is not yet durable (the slot it replaces may be the
// one that matches what is). On a failure the changed blocks are dropped from the cache, to be
// read again from the image.
NTSTATUS WriteChangedTagBlocks(PDEVICE_OBJECT device);
// Under Lock: whether every changed block may be written without a sync first.
bool ChangedTagBlocksDurable(const TagCache* tags);
// Not under Lock. Makes every image write done so far durable and records the sync.
NTSTATUS SyncImage(PDEVICE_OBJECT device);
// Under Lock: the same.
NTSTATUS SyncImageUnderLock(PDEVICE_OBJECT device);
// Under Lock: whether every data write recorded in the block has been made durable.
bool BlockDataDurable(const TagCache* tags, const CachedTagBlock* block);
// Under Lock: records a data write into the block's sectors that has just completed.
void NoteDataWritten(TagCache* tags, ULONGLONG firstSector, ULONGLONG sectors);
// Under Lock, before a transfer: reads the open mark at the first one, and sets it in the image
// at the first write.
NTSTATUS NoteTransfer(PDEVICE_OBJECT device, bool write);
// Not under Lock, by the last worker before the image closes: writes back what is held and
// then, when the disk knows every sector, clears the open mark.
void CloseTags(PDEVICE_OBJECT device);

inline korrin::SectorSlots* SlotsOf(CachedTagBlock* block, ULONGLONG sector)
{
    return reinterpret_cast<korrin::SectorSlots*>(block->Bytes +
                                                  (sector % veldra::kSectorsPerTagBlock) * veldra::kSlotPairBytes);
}
inline bool IsKnown(const TagCache* tags, ULONGLONG sector) { return tags->Known[sector / 8] & (1u << (sector % 8)); }
inline void SetKnown(TagCache* tags, ULONGLONG sector, bool known)
{
    if (IsKnown(tags, sector) == known)
        return;
    if (known) {
        tags->Known[sector / 8] |= static_cast<UCHAR>(1u << (sector % 8));
        std::atomic_ref<ULONGLONG>(tags->KnownCount).fetch_add(1, std::memory_order_relaxed);
    } else {
        tags->Known[sector / 8] &= static_cast<UCHAR>(~(1u << (sector % 8)));
        std::atomic_ref<ULONGLONG>(tags->KnownCount).fetch_sub(1, std::memory_order_relaxed);
    }
}
