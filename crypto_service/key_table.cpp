// The key table: creation, lookup, test and removal of keys. An entry is found with a
// reference taken under the list lock, so a free-key that overtakes a running transform only
// makes later requests fail; the last reference wipes and releases the key.
#include "key_table.h"

#include <cstring>

#include "cipher/wipe.h"
#include "key_handles.h"
#include "korrin/sector_tag.h"
#include "service_modules.h"

// Keeps the service's keys in one locked list and ties each key's lifetime to a reference count.
// CreateKey builds an entry while no other thread can see it and lists it as its last step, so a
// lookup never meets a half-built key. Requests borrow entries through FindInList and give them
// back through ReleaseKey, while RemoveFromList gives up the list's own reference. InitKeyList
// must run on the list before any of the others use it.
KeyList g_keyList;

void InitKeyList(KeyList* list)
{
    InitializeListHead(&list->Head);
    ExInitializeFastMutex(&list->Lock);
}

KeyEntry* FindInList(KeyList* list, uint32_t handle)
{
    if (!list)
        return nullptr;
    KeyEntry* found = nullptr;
    ExAcquireFastMutex(&list->Lock);
    for (LIST_ENTRY* p = list->Head.Flink; p != &list->Head; p = p->Flink) {
        KeyEntry* entry = CONTAINING_RECORD(p, KeyListNode, Links)->Entry;
        if (entry->Handle == handle) {
            // Taken before the lock is dropped: the list's own reference keeps the count at 1 or
            // more while the entry is linked, so a removal cannot free it in between.
            InterlockedIncrement(&entry->References);
            found = entry;
            break;
        }
    }
    ExReleaseFastMutex(&list->Lock);
    return found;
}

// Wipes the whitening block with zeros, ends the session and releases the entry's memory.
static void DestroyKey(KeyEntry* entry)
{
    // Each member is tested because CreateKey also passes entries that were only partly built.
    if (entry->Whitening) {
        cipher::SecureWipe(entry->Whitening, korrin::kWhiteningBytes, 0);
        ExFreePool(entry->Whitening);
    }
    if (entry->Module) {
        // The session ends through the module's table, so the table is freed after it. Tweaked
        // points to a shared constant and is not freed.
        entry->Module->EndSession(entry->Session);
        FreeCryptoModule(entry->Module);
    }
    if (entry->Tweaked)
        entry->Tweaked->EndSession(entry->Session);
    if (entry->TagState)
        EndTagState(entry->TagKind, entry->TagState);
    ExFreePool(entry);
}

void ReleaseKey(KeyEntry* entry)
{
    // With a request still running, a removal takes the count from 2 to 1 and the request's own
    // release takes it to 0 and destroys the key.
    if (entry && InterlockedDecrement(&entry->References) == 0)
        DestroyKey(entry);
}

// Takes ownership only on success: after false the entry is unlisted and the caller still has to
// destroy it. The duplicate test compares entry pointers, not handles.
bool AddToList(KeyList* list, KeyEntry* entry)
{
    ExAcquireFastMutex(&list->Lock);
    bool listed = false;
    for (LIST_ENTRY* p = list->Head.Flink; p != &list->Head; p = p->Flink)
        listed |= CONTAINING_RECORD(p, KeyListNode, Links)->Entry == entry;
    ExReleaseFastMutex(&list->Lock);
    if (listed)
        return false;
    auto* node = static_cast<KeyListNode*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KeyListNode), DriverTag()));
    if (!node) {
        DbgPrint("AddToList: not enough memory\n");
        return false;
    }
    node->Entry = entry;
    entry->References = 1;
    ExAcquireFastMutex(&list->Lock);
    InsertTailList(&list->Head, &node->Links);
    ExReleaseFastMutex(&list->Lock);
    return true;
}

bool RemoveFromList(KeyList* list, uint32_t handle)
{
    KeyListNode* removed = nullptr;
    ExAcquireFastMutex(&list->Lock);
    for (LIST_ENTRY* p = list->Head.Flink; p != &list->Head; p = p->Flink) {
        auto* node = CONTAINING_RECORD(p, KeyListNode, Links);
        if (node->Entry->Handle == handle) {
            // Unlinking under the lock lets just one of two concurrent removals of a handle find
            // the node, so the list's reference is dropped once.
            RemoveEntryList(&node->Links);
            removed = node;
            break;
        }
    }
    ExReleaseFastMutex(&list->Lock);
    if (!removed)
        return false;
    KeyEntry* entry = removed->Entry;
    ExFreePool(removed);
    ReleaseKey(entry);
    return true;
}

NTSTATUS TestKey(uint32_t handle)
{
    KeyEntry* entry = FindInList(&g_keyList, handle);
    if (!entry)
        DbgPrint("KH: %08X not found\n", handle);
    // Evaluated while the reference is held; after the release the pointer is only printed, never
    // followed.
    bool valid = entry && HasModule(entry);
    ReleaseKey(entry);
    if (valid)
        return STATUS_SUCCESS;
    DbgPrint("TestKey: %08X PKE: %08X\n", handle, static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)));
    return STATUS_INSUFFICIENT_RESOURCES;
}

static bool InitKeySession(const unsigned char* key, KeyEntry* entry)
{
    ExInitializeFastMutex(&entry->Lock);
    // The session always gets the full kKeyBytes, whatever KeyLength the client gave.
    entry->Session = entry->Tweaked ? entry->Tweaked->InitSession(key, korrin::kKeyBytes)
                                    : entry->Module->InitSession(key, korrin::kKeyBytes);
    return entry->Session != nullptr;
}

NTSTATUS CreateKey(korrin::CreateKeyRequest* reply)
{
    // One private copy, so the caller cannot change a field between its check and its use.
    korrin::CreateKeyRequest record;
    std::memcpy(&record, reply, sizeof record);
    KeyEntry* entry = nullptr;
    bool created = false;
    do {
        entry = static_cast<KeyEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KeyEntry), KeyTag()));
        if (!entry)
            break;
        // Null pointers tell DestroyKey what was never set up.
        std::memset(entry, 0, sizeof *entry);
        // From 576 on the zero byte would land in Algorithm and could turn a cipher request
        // into a pass-through key: such lengths are refused.
        uint32_t keyLength = record.KeyLength;
        if (keyLength >= offsetof(korrin::CreateKeyRequest, Algorithm) - offsetof(korrin::CreateKeyRequest, Key)) {
            DbgPrint("CreateKey: Algorithm %d KeyLength %u bits refused\n", record.Algorithm, keyLength * 8u);
            break;
        }
        // Stored images depend on this byte being zero, in the key or in the whitening block.
        size_t zeroAt = offsetof(korrin::CreateKeyRequest, Key) + keyLength;
        // KeyLength 32 clears Key[32], for example. This must precede the tag state, the whitening
        // copy and the session, which all read the record.
        reinterpret_cast<unsigned char*>(&record)[zeroAt] = 0;
        reinterpret_cast<unsigned char*>(reply)[zeroAt] = 0;
        DbgPrint("CreateKey: Algorithm %d KeyLength %u bits\n", record.Algorithm, keyLength * 8u);
        if (korrin::IsSealedAlgorithm(record.Algorithm)) {
            entry->Tweaked = TweakedModuleByAlgorithm(korrin::SealedDataAlgorithm(record.Algorithm));
            entry->TagKind = korrin::SectorTagOf(record.Algorithm);
            entry->TagState = NewTagState(entry->TagKind, record.Whitening + korrin::kMacKeyOffset);
            if (!entry->Tweaked || !entry->TagState)
                break;
        } else if (korrin::IsTweakedAlgorithm(record.Algorithm)) {
            entry->Tweaked = TweakedModuleByAlgorithm(record.Algorithm);
            if (!entry->Tweaked)
                break;
        } else {
            // A negative number passes this test, but the loader converts it to unsigned and
            // refuses it as too large.
            entry->Module = record.Algorithm <= 7 ? LoadModuleByAlgorithm(record.Algorithm) : nullptr;
            if (!entry->Module)
                break;
            entry->Traits = ModuleTraitsByAlgorithm(record.Algorithm);
        }
        entry->Whitening =
            static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, korrin::kWhiteningBytes, DriverTag()));
        if (!entry->Whitening)
            break;
        std::memcpy(entry->Whitening, record.Whitening, korrin::kWhiteningBytes);
        if (!InitKeySession(record.Key, entry))
            break;
        entry->Handle = NextKeyHandle();
        if (!AddToList(&g_keyList, entry))
            break;
        created = true;
    } while (false);

    if (created) {
        reply->KeyHandle = entry->Handle;
        reply->Header.ErrorCode = korrin::kErrorNone;
    } else {
        reply->Header.ErrorCode = korrin::kErrorKeyNotCreated;
        reply->KeyHandle = 0;
        // Destroyed directly: the count is still 0 here, so ReleaseKey would take it to -1 and
        // free nothing.
        if (entry)
            DestroyKey(entry);
    }
    // The copy on the stack holds the key and whitening, so it is wiped on success and failure
    // alike.
    cipher::SecureWipe(&record, sizeof record, 0);
    return STATUS_SUCCESS;
}
