// The key table: every key a client created, found by its handle.
#pragma once

#include <cstdint>

#include "cipher/module.h"
#include "cipher/module_names.h"
#include "cipher/sector_tag.h"
#include "cipher/tweaked_module.h"
#include "kernel/ntddk.h"
#include "korrin/protocol.h"

struct KeyEntry {
    void* Session;
    CryptoModule* Module;          // null for a tweaked key
    const TweakedModule* Tweaked;  // the tweaked module of an XTS key, else null
    FAST_MUTEX Lock;              // held around each call into a session whose calls may not overlap
    cipher::ModuleTraits Traits;  // what the module allows beyond its five operations
    unsigned char* Whitening;     // 512 bytes
    // A sealed key's tag kind and its state, keyed once from the MAC key; else both null.
    const SectorTagKind* TagKind;
    void* TagState;
    uint32_t Handle;
    LONG References;  // one for the list, one for each request using the entry
};

struct KeyListNode {
    LIST_ENTRY Links;
    KeyEntry* Entry;
};

struct KeyList {
    LIST_ENTRY Head;
    FAST_MUTEX Lock;  // guards the links and the taking of references
};

extern KeyList g_keyList;

// A key with a module of either kind: one a transform can use.
inline bool HasModule(const KeyEntry* entry) { return entry->Module || entry->Tweaked; }

void InitKeyList(KeyList* list);
// The entry of the handle with a reference taken under the list lock, or null.
KeyEntry* FindInList(KeyList* list, uint32_t handle);
// Drops a reference; the last one wipes and releases the key.
void ReleaseKey(KeyEntry* entry);
bool AddToList(KeyList* list, KeyEntry* entry);
// Unlists the handle and drops the list's reference; false when it was not listed.
bool RemoveFromList(KeyList* list, uint32_t handle);
NTSTATUS TestKey(uint32_t handle);
// Runs create-key on a private copy of the record; writes back ErrorCode, KeyHandle and the
// byte that KeyLength places at zero. Always STATUS_SUCCESS.
NTSTATUS CreateKey(korrin::CreateKeyRequest* reply);
NTSTATUS EncryptSectors(uint32_t handle, const uint8_t* startValue, unsigned char* source, unsigned char* destination,
                        uint32_t length);
NTSTATUS DecryptSectors(uint32_t handle, const uint8_t* startValue, unsigned char* source, unsigned char* destination,
                        uint32_t length);
// The authenticated transforms of a sealed key over a seal or unseal buffer (korrin/protocol.h)
// that begins with `length` bytes of sectors.
NTSTATUS SealSectors(uint32_t handle, const uint8_t* startValue, unsigned char* buffer, uint32_t length);
NTSTATUS UnsealSectors(uint32_t handle, const uint8_t* startValue, unsigned char* buffer, uint32_t length);
// A state of the tag kind keyed from a sealed key's 32-byte MAC key, or null when memory is
// short; the end wipes and frees it.
void* NewTagState(const SectorTagKind* kind, const unsigned char* macKey);
void EndTagState(const SectorTagKind* kind, void* state);

inline ULONG DriverTag() { return PoolTag("Ddk "); }
inline ULONG KeyTag() { return PoolTag("EFS2"); }
