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
    // Its sectors are being written to the image: a write over one of them waits for the end
    // of that write back.
    BOOLEAN Storing;
};

struct HeldSectorEntry {
    ULONGLONG SectorPlusOne;  // 0: an empty place
    HeldWrite* Write;         // the latest write held over the sector
};

// Guarded by the tag cache's lock.
struct HeldWrites {
    // One write back at a time; taken before the tag cache's lock, which a write back lets go
    // while it syncs, so that reads and writes go on meanwhile.
    FAST_MUTEX WriteBackLock;
    HeldWrite* First;
    HeldWrite* Last;
    ULONG Bytes;    // of the buffers of held writes not being written back, at most kHeldBytes
    ULONG Sectors;  // places taken in Index
    // Every sector held, by open addressing: twice as many places as the writes being written
    // back and those held meanwhile can hold sectors; built again at each write back.
    HeldSectorEntry* Index;
    ULONGLONG WriteBacks;  // counts write backs, for reads of the image made outside the lock
};

// What a disk holds at most before it writes back (and as much again while it does).
constexpr ULONG kHeldBytes = 8u << 20;
constexpr ULONG kHeldIndexPlaces = 4 * (kHeldBytes / 512);

bool NewHeldWrites(HeldWrites* held);
// Frees what is still held (nothing of it reaches the image) and the index.
void FreeHeldWrites(HeldWrites* held);

// Under the lock. The ciphertext held for the sector, or null.
const UCHAR* HeldSector(const HeldWrites* held, ULONGLONG sector);
// Under the lock. The latest held write over the sector, or null.
const HeldWrite* HeldWriteOf(const HeldWrites* held, ULONGLONG sector);
// Under the lock: whether a write of `bytes` sealed bytes fits beside what is held.
inline bool HeldRoomFor(const HeldWrites* held, ULONG bytes) { return held->Bytes + bytes <= kHeldBytes; }
// Under the lock. Holds the sealed sectors of a write (its buffer, of `bytes` bytes, is the
// disk's from now on); false when there was no memory for its record.
bool HoldWrite(HeldWrites* held, ULONGLONG first, ULONG sectors, UCHAR* buffer, ULONG bytes);
// Under the lock: copies what is held of the `sectors` sectors from `first` on over `data`.
void OverlayHeld(const HeldWrites* held, ULONGLONG first, ULONG sectors, UCHAR* data);
// Not under the lock. Writes back every write held when it starts: writes every tag block
// changed so far, syncs, writes those writes' sectors (but for any a later write holds), and,
// when `durable`, syncs again. Writes held meanwhile wait for the next write back; up to
// kHeldBytes more may be held while one runs. The first failure; the sectors it kept out of
// the image are no longer known to the disk, and none of those writes stays held either way
// (after a failure before the sectors are written, no write held meanwhile either).
NTSTATUS WriteBackHeld(PDEVICE_OBJECT device, bool durable);
