// Object bodies with reference and handle counts, and the handle tables of processes.
#include <cstring>
#include <new>

#include "internal.h"

namespace kernel_services {
namespace {

// Guards g_objects and the prev and next links of every header on it. The mutex is not recursive,
// so delete routines and visitors run without it, since they may create or release objects
// themselves.
std::mutex g_objectLock;
ObjectHeader* g_objects = nullptr;  // every live object, for shutdown

// Marks a handle into the system process's table. InsertHandle caps a table at 0x1000000 slots, so
// the largest plain value is 0x4000000 and never reaches this bit.
constexpr uintptr_t kKernelHandleBit = 0x80000000u;

}  // namespace

// Steps back from the body pointer to the header in front of it. The magic value is set by
// CreateObject and cleared by DestroyObject, so a wrong pointer ends in a bug check rather than in
// a corrupted count.
ObjectHeader* HeaderOf(const void* body)
{
    auto* header = reinterpret_cast<ObjectHeader*>(const_cast<unsigned char*>(static_cast<const unsigned char*>(body)) -
                                                   offsetof(ObjectHeader, body));
    if (header->magic != kObjectMagic)
        BugCheck("reference to something that is not an object");
    return header;
}

OBJECT_TYPE* TypeOf(const void* body) { return HeaderOf(body)->type; }

// Returns the body with a pointer count of 1, which belongs to the caller, and no handles. Returns
// null when the pool has no memory.
void* CreateObject(OBJECT_TYPE* type, size_t bodySize)
{
    size_t total = offsetof(ObjectHeader, body) + bodySize;
    auto* header = static_cast<ObjectHeader*>(InternalAlloc(NonPagedPool, total, PoolTag("Obj ")));
    if (!header)
        return nullptr;
    // Zeroes the header and the body together. The list code relies on prev being null for a new
    // head, and type-specific constructors set only the fields that must not be zero.
    std::memset(static_cast<void*>(header), 0, total);
    header->magic = kObjectMagic;
    header->type = type;
    header->pointerCount.store(1);
    header->handleCount.store(0);
    header->bodySize = bodySize;
    std::lock_guard<std::mutex> guard(g_objectLock);
    header->next = g_objects;
    if (g_objects)
        g_objects->prev = header;
    g_objects = header;
    return header->body;
}

// Runs once the last pointer reference is gone. The delete routine comes first, while the body is
// intact, and outside g_objectLock: DeleteThread, for one, may drop the last reference to a
// process and so enter this function again.
static void DestroyObject(ObjectHeader* header)
{
    if (header->type && header->type->deleteBody)
        header->type->deleteBody(header->body);
    {
        std::lock_guard<std::mutex> guard(g_objectLock);
        if (header->prev)
            header->prev->next = header->next;
        else
            g_objects = header->next;
        if (header->next)
            header->next->prev = header->prev;
    }
    header->magic = 0;
    InternalFree(header);
}

void ForgetAllObjects()
{
    // Shutdown releases the memory of objects still referenced without running their delete
    // routines: the drivers that hold them are gone with the executive.
    std::lock_guard<std::mutex> guard(g_objectLock);
    // Only the list is dropped here. The memory came from InternalAlloc and stays on the pool's
    // block list until FreeAllPoolBlocks releases it.
    g_objects = nullptr;
}

// Collects the matching bodies under the lock and visits them after releasing it, so a visitor may
// call functions that take g_objectLock. Objects created in the meantime are not visited.
void ForEachObject(OBJECT_TYPE* type, void (*visit)(void* body))
{
    std::vector<void*> bodies;
    {
        std::lock_guard<std::mutex> guard(g_objectLock);
        for (ObjectHeader* h = g_objects; h; h = h->next)
            if (h->type == type)
                bodies.push_back(h->body);
    }
    for (void* b : bodies)
        visit(b);
}

// Takes no pointer reference of its own: on success the handle takes over one the caller already
// holds, and on failure the caller still has to drop it.
NTSTATUS InsertHandle(EPROCESS* process, void* object, ACCESS_MASK access, ULONG attributes, HANDLE* handle)
{
    bool kernel = attributes & OBJ_KERNEL_HANDLE;
    if (kernel)
        process = SystemProcess();
    std::lock_guard<std::mutex> guard(*process->handleLock);
    if (process->terminated)
        return STATUS_INVALID_HANDLE;
    auto& table = *process->handles;
    size_t index = 0;
    // The first empty slot is reused, so the value of a closed handle can soon name another
    // object.
    while (index < table.size() && table[index].object)
        ++index;
    if (index == table.size()) {
        if (table.size() >= 0x1000000)
            return STATUS_INSUFFICIENT_RESOURCES;
        table.push_back({});
    }
    table[index] = {object, access, attributes & (OBJ_INHERIT | OBJ_KERNEL_HANDLE)};
    HeaderOf(object)->handleCount.fetch_add(1);
    // Slot 0 becomes handle 4 and slot 2 becomes 12, which keeps 0 free to mean no handle. For a
    // kernel handle, slot 0 becomes 0x80000004.
    uintptr_t value = (index + 1) * 4;
    if (kernel)
        value |= kKernelHandleBit;
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

// Reverses the arithmetic of InsertHandle: 12 gives index 2, and 0x80000004 gives index 0 in the
// system process. The index is not checked against the table; callers do that under the handle
// lock.
static bool SplitHandle(HANDLE handle, EPROCESS** process, size_t* index)
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || (value & 3))
        return false;
    if (value & kKernelHandleBit) {
        *process = SystemProcess();
        value &= ~kKernelHandleBit;
    } else {
        *process = CurrentProcess();
    }
    *index = value / 4 - 1;
    return true;
}

NTSTATUS LookupHandle(HANDLE handle, HandleEntry* entry)
{
    EPROCESS* process;
    size_t index;
    if (!SplitHandle(handle, &process, &index))
        return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(*process->handleLock);
    auto& table = *process->handles;
    if (index >= table.size() || !table[index].object)
        return STATUS_INVALID_HANDLE;
    *entry = table[index];
    // The reference is taken while the table is still locked. Otherwise another thread could close
    // the handle and destroy the object before the caller got it. The caller must drop this
    // reference.
    ObfReferenceObject(entry->object);
    return STATUS_SUCCESS;
}

static void ReleaseHandleEntry(const HandleEntry& entry)
{
    ObjectHeader* header = HeaderOf(entry.object);
    // fetch_sub returns the count before the change, so 1 means this was the last handle. The
    // callback runs before the handle's pointer reference is dropped, while the body is certain to
    // exist.
    if (header->handleCount.fetch_sub(1) == 1 && header->type->lastHandleClosed)
        header->type->lastHandleClosed(entry.object);
    ObfDereferenceObject(entry.object);
}

static NTSTATUS CloseHandle(HANDLE handle)
{
    EPROCESS* process;
    size_t index;
    if (!SplitHandle(handle, &process, &index))
        return STATUS_INVALID_HANDLE;
    HandleEntry entry;
    {
        std::lock_guard<std::mutex> guard(*process->handleLock);
        auto& table = *process->handles;
        if (index >= table.size() || !table[index].object)
            return STATUS_INVALID_HANDLE;
        entry = table[index];
        // Emptying the slot under the lock lets just one of two concurrent closes succeed. The
        // release waits until the lock is gone, because it can run a delete routine that locks a
        // handle table.
        table[index] = {};
    }
    ReleaseHandleEntry(entry);
    return STATUS_SUCCESS;
}

void CloseAllHandles(EPROCESS* process)
{
    std::vector<HandleEntry> entries;
    {
        std::lock_guard<std::mutex> guard(*process->handleLock);
        // Set under the same lock that InsertHandle takes, so no handle can be added after the
        // table is emptied. A second call finds an empty table and releases nothing.
        process->terminated = true;
        for (auto& e : *process->handles)
            if (e.object)
                entries.push_back(e);
        process->handles->clear();
    }
    for (auto& e : entries)
        ReleaseHandleEntry(e);
}

}  // namespace kernel_services

using namespace kernel_services;

void ObfReferenceObject(PVOID object)
{
    // The count before the increment must be positive; an object whose count reached 0 is already
    // being destroyed and cannot be revived.
    if (HeaderOf(object)->pointerCount.fetch_add(1) <= 0)
        BugCheck("reference to a deleted object");
}

void ObfDereferenceObject(PVOID object)
{
    ObjectHeader* header = HeaderOf(object);
    long before = header->pointerCount.fetch_sub(1);
    if (before <= 0)
        BugCheck("object dereferenced more often than referenced");
    if (before == 1)
        DestroyObject(header);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation)
{
    *object = nullptr;
    // User-mode callers may not name entries of the system process's table, so the marker bit is
    // refused before any lookup.
    if (mode == UserMode && (reinterpret_cast<uintptr_t>(handle) & kKernelHandleBit))
        return STATUS_INVALID_HANDLE;
    HandleEntry entry;
    NTSTATUS status = LookupHandle(handle, &entry);
    if (!NT_SUCCESS(status))
        return status;
    if (type && TypeOf(entry.object) != type) {
        // LookupHandle has already referenced the object, so each failure from here on must give
        // that reference back.
        ObfDereferenceObject(entry.object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Kernel-mode callers are trusted with any access; user-mode callers get what they hold.
    if (mode == UserMode && (desiredAccess & ~entry.grantedAccess)) {
        ObfDereferenceObject(entry.object);
        return STATUS_ACCESS_DENIED;
    }
    if (handleInformation) {
        handleInformation->HandleAttributes = entry.attributes;
        handleInformation->GrantedAccess = entry.grantedAccess;
    }
    *object = entry.object;
    return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handleAttributes, PACCESS_STATE, ACCESS_MASK desiredAccess,
                               POBJECT_TYPE type, KPROCESSOR_MODE, PHANDLE handle)
{
    *handle = nullptr;
    if (type && TypeOf(object) != type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // This reference becomes the handle's own if InsertHandle succeeds and is dropped again if it
    // fails.
    ObfReferenceObject(object);
    NTSTATUS status = InsertHandle(CurrentProcess(), object, desiredAccess, handleAttributes, handle);
    if (!NT_SUCCESS(status))
        ObfDereferenceObject(object);
    return status;
}

NTSTATUS ZwClose(HANDLE handle) { return CloseHandle(handle); }

ULONG KsCountObjects(POBJECT_TYPE type)
{
    std::lock_guard<std::mutex> guard(g_objectLock);
    ULONG n = 0;
    for (ObjectHeader* h = g_objects; h; h = h->next)
        n += h->type == type;
    return n;
}
