// The authenticated transforms of sealed keys: XTS for the data and a tag of the key's kind per
// sector over its number, the write's counter and its ciphertext, so that a sector changed,
// moved to another place or given another sector's tag never verifies.
#include <sodium.h>

#include <cstring>

#include "key_table.h"
#include "korrin/sector_tag.h"

namespace {

using korrin::SectorSeal;
using korrin::SectorSlots;

constexpr uint32_t kSector = 512;

uint64_t FirstSector(const uint8_t* startValue)
{
    uint64_t first = 0;
    for (int i = 7; i >= 0; --i)
        first = (first << 8) | startValue[i];
    return first;
}

// The entry of a sealed key with a reference, or null (released) when the handle has none.
KeyEntry* SealedKey(uint32_t handle)
{
    KeyEntry* entry = FindInList(&g_keyList, handle);
    if (entry && entry->TagState && entry->Tweaked)
        return entry;
    if (!entry)
        DbgPrint("KH: %08X not found\n", handle);
    ReleaseKey(entry);
    return nullptr;
}

}  // namespace

void* NewTagState(const SectorTagKind* kind, const unsigned char* macKey)
{
    if (!kind)
        return nullptr;
    void* keyed = ExAllocatePoolWithTag(NonPagedPool, kind->StateBytes, KeyTag());
    if (keyed && !kind->KeyState(keyed, macKey)) {
        EndTagState(kind, keyed);
        keyed = nullptr;
    }
    return keyed;
}

void EndTagState(const SectorTagKind* kind, void* state)
{
    cipher::WipeSectorTagState(state, kind->StateBytes);
    ExFreePool(state);
}

NTSTATUS SealSectors(uint32_t handle, const uint8_t* startValue, unsigned char* buffer, uint32_t length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    KeyEntry* entry = SealedKey(handle);
    if (!entry)
        return STATUS_INSUFFICIENT_RESOURCES;
    const uint64_t first = FirstSector(startValue);
    const uint32_t sectors = length / kSector;
    unsigned char* records = buffer + length;
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t i = 0; i < sectors && NT_SUCCESS(status); ++i) {
        uint64_t counter;
        std::memcpy(&counter, records + i * sizeof(SectorSeal), sizeof counter);
        if (counter == 0)
            status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status) && !entry->Tweaked->EncryptSectors(entry->Session, first, buffer, length))
        status = STATUS_INVALID_PARAMETER;
    for (uint32_t i = 0; i < sectors && NT_SUCCESS(status); ++i) {
        SectorSeal seal;
        std::memcpy(&seal, records + i * sizeof seal, sizeof seal);
        entry->TagKind->Tag(entry->TagState, first + i, seal.Counter, buffer + i * kSector, seal.Tag);
        std::memcpy(records + i * sizeof seal, &seal, sizeof seal);
    }
    ReleaseKey(entry);
    return status;
}

NTSTATUS UnsealSectors(uint32_t handle, const uint8_t* startValue, unsigned char* buffer, uint32_t length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    KeyEntry* entry = SealedKey(handle);
    if (!entry)
        return STATUS_INSUFFICIENT_RESOURCES;
    const uint64_t first = FirstSector(startValue);
    const uint32_t sectors = length / kSector;
    const unsigned char* slots = buffer + length;
    uint8_t* results = buffer + length + sectors * sizeof(SectorSlots);
    bool all = true;
    for (uint32_t i = 0; i < sectors; ++i) {
        SectorSlots pair;
        std::memcpy(&pair, slots + i * sizeof pair, sizeof pair);
        // The newer write first: it is what the sector holds unless a power cut kept the older.
        const int newer = pair.Slot[1].Counter > pair.Slot[0].Counter ? 1 : 0;
        const unsigned char* sector = buffer + i * kSector;
        uint8_t result = korrin::kNoSlot;
        if (korrin::SlotVerifies(entry->TagKind, entry->TagState, first + i, pair.Slot[newer], sector))
            result = static_cast<uint8_t>(newer);
        else if (korrin::SlotVerifies(entry->TagKind, entry->TagState, first + i, pair.Slot[1 - newer], sector))
            result = static_cast<uint8_t>(1 - newer);
        results[i] = result;
        all &= result != korrin::kNoSlot;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!all) {
        sodium_memzero(buffer, length);
        status = STATUS_DATA_CHECKSUM_ERROR;
    } else if (!entry->Tweaked->DecryptSectors(entry->Session, first, buffer, length)) {
        sodium_memzero(buffer, length);
        status = STATUS_INVALID_PARAMETER;
    }
    ReleaseKey(entry);
    return status;
}
