// The writes a sealed disk holds in memory until it writes them back: their sealed sectors,
// kept out of the image until the tags that cover them are durable, so that a sector never
// reaches the image before a slot that matches it. A write back is one sync for every write
// held since the last one instead of one for each write; a flush writes back and syncs, so
// what the disk promises at a flush is unchanged. What is held is what reads see.
#pragma once

#include "kernel/ntddk.h"

struct DiskExtension;
struct TagCache;

// One write's sectors as the crypto service sealed them (ciphertext, then the seals).
struct HeldWrite {
    HeldWrite* Next;  // in arrival order
    ULONGLONG First;
    ULONG Sectors;
    UCHAR* Buffer;
};

struct HeldSectorEntry {
    ULONGLONG SectorPlusOne;  // 0: an empty place
    HeldWrite* Write;         // the latest write held over the sector
};

// Guarded by the tag cache's lock.
struct HeldWrites {
    HeldWrite* First;
    HeldWrite* Last;
    ULONG Bytes;    // of the held writes' buffers, at most kHeldBytes
    ULONG Sectors;  // places taken in Index
    // Every sector held, by open addressing: twice as many places as kHeldBytes can hold
    // sectors, cleared only whole at a write back.
    HeldSectorEntry* Index;
    ULONGLONG WriteBacks;  // counts write backs, for reads of the image made outside the lock
};

// What a disk holds at most before it writes back.
constexpr ULONG kHeldBytes = 8u << 20;
constexpr ULONG kHeldIndexPlaces = 2 * (kHeldBytes / 512);

bool NewHeldWrites(HeldWrites* held);
// Frees what is still held (nothing of it reaches the image) and the index.
void FreeHeldWrites(HeldWrites* held);

// Under the lock. The ciphertext held for the sector, or null.
const UCHAR* HeldSector(const HeldWrites* held, ULONGLONG sector);
inline bool Holds(const HeldWrites* held, ULONGLONG sector) { return held->Sectors && HeldSector(held, sector); }
// Under the lock: whether a write of `bytes` sealed bytes fits beside what is held.
inline bool HeldRoomFor(const HeldWrites* held, ULONG bytes) { return held->Bytes + bytes <= kHeldBytes; }
// Under the lock. Holds the sealed sectors of a write (its buffer, of `bytes` bytes, is the
// disk's from now on); false when there was no memory for its record.
bool HoldWrite(HeldWrites* held, ULONGLONG first, ULONG sectors, UCHAR* buffer, ULONG bytes);
// Under the lock: copies what is held of the `sectors` sectors from `first` on over `data`.
void OverlayHeld(const HeldWrites* held, ULONGLONG first, ULONG sectors, UCHAR* data);
// Under the lock. Writes every tag block changed since the last write back, syncs, writes the
// held sectors, and, when `durable`, syncs again. The first failure; the sectors it kept out
// of the image are no longer known to the disk, and nothing stays held either way.
NTSTATUS WriteBackHeld(PDEVICE_OBJECT device, bool durable);
