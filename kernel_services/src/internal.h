// Shared internals of the executive. Nothing here is seen by drivers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/executive.h"
#include "kernel/ntddk.h"
#include "kernel/testing.h"

namespace kernel_services {

// ---- objects ---------------------------------------------------------------------------
struct ObjectHeader;

}  // namespace kernel_services

struct OBJECT_TYPE {
    const char* name;
    // Runs when the last reference goes; releases what the body holds, not the body itself.
    void (*deleteBody)(void* body);
    // Runs when the last handle to the object is closed.
    void (*lastHandleClosed)(void* body);
};

namespace kernel_services {

constexpr uint32_t kObjectMagic = 0x4F424A31;  // "OBJ1"

struct ObjectHeader {
    uint32_t magic;
    OBJECT_TYPE* type;
    std::atomic<long> pointerCount;
    std::atomic<long> handleCount;
    ObjectHeader* prev;
    ObjectHeader* next;
    size_t bodySize;
    alignas(16) unsigned char body[1];
};

ObjectHeader* HeaderOf(const void* body);
// A zero-filled body with one reference.
void* CreateObject(OBJECT_TYPE* type, size_t bodySize);
OBJECT_TYPE* TypeOf(const void* body);

// ---- processes and threads ----------------------------------------------------------------
struct HandleEntry {
    void* object;  // null: free slot
    ACCESS_MASK grantedAccess;
    ULONG attributes;
};

}  // namespace kernel_services

struct EPROCESS {
    DISPATCHER_HEADER Header;
    uint32_t id;
    char name[32];
    KsIdentity identity;
    bool terminated;
    std::mutex* handleLock;
    std::vector<kernel_services::HandleEntry>* handles;
};

struct KTHREAD {
    DISPATCHER_HEADER Header;
    uint32_t id;
    EPROCESS* ownerProcess;     // referenced
    EPROCESS* attachedProcess;  // KeAttachProcess; null when not attached
    KPROCESSOR_MODE previousMode;
    KPRIORITY priority;
    KIRQL irql;
    bool systemThread;
    NTSTATUS exitStatus;
    // Set by whichever driver thread fails a request that this thread sent; several may do so
    // at once.
    std::atomic<PDEVICE_OBJECT> deviceToVerify;
};

namespace kernel_services {

EPROCESS* CurrentProcess();
EPROCESS* SystemProcess();
// A handle in the process (kernel handles always in the system process).
NTSTATUS InsertHandle(EPROCESS* process, void* object, ACCESS_MASK access, ULONG attributes, HANDLE* handle);
// The entry behind the handle, object referenced; STATUS_INVALID_HANDLE when there is none.
NTSTATUS LookupHandle(HANDLE handle, HandleEntry* entry);
void CloseAllHandles(EPROCESS* process);
EPROCESS* CreateProcessObject(const char* name, const KsIdentity& identity);

// ---- namespace ----------------------------------------------------------------------------
// Resolves a full name through links to an object and the rest of the name after it.
NTSTATUS LookupName(const std::u16string& name, void** object, std::u16string* remainder);
NTSTATUS InsertName(const std::u16string& name, void* object);
void RemoveName(const std::u16string& name);
void RemoveLinksTo(const std::u16string& target);
void ResetNamespace();
// Forgets every registry value.
void ResetRegistry();
std::u16string DeviceName(PDEVICE_OBJECT device);
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name);
void ForgetAllObjects();
void ForEachObject(OBJECT_TYPE* type, void (*visit)(void* body));
void ReleaseDeviceRecords();
void ReleaseProcessTables();
std::u16string ToU16(const UNICODE_STRING* s);
std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

// ---- pools --------------------------------------------------------------------------------
// Allocation for the executive's own records: accounted, never failed by injection.
void* InternalAlloc(POOL_TYPE type, size_t size, ULONG tag);
void InternalFree(void* block);
// The same for the blocks of every request (packets, MDLs, system buffers): served from a
// per-thread cache of released blocks.
void* PacketAlloc(size_t size, ULONG tag);
void FreeAllPoolBlocks();
// Under AddressSanitizer every pool block is its own exact-size allocation and nothing is
// cached or shares a block, so an overrun or a use after release is seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kExactPoolBlocks = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kExactPoolBlocks = true;
#else
constexpr bool kExactPoolBlocks = false;
#endif
#else
constexpr bool kExactPoolBlocks = false;
#endif

// ---- faults -------------------------------------------------------------------------------
// True when an injected fault says this operation fails; status receives its status.
bool ShouldFail(KsFaultKind kind, ULONG tag, NTSTATUS* status);

// ---- i/o ----------------------------------------------------------------------------------
// Executive bookkeeping bits in IRP::ExecutiveFlags.
constexpr ULONG kIrpFreeOnCompletion = 0x1;  // released when completion reaches the top
constexpr ULONG kIrpEmbeddedBuffers = 0x2;   // system buffer and MDL live in the packet's block
PIRP AllocateIrp(CCHAR stackSize);           // without fault injection, for the executive's own sends
// The same with room bytes after the packet and its stack locations, returned in *room.
PIRP AllocateIrpWithRoom(CCHAR stackSize, size_t roomBytes, void** room);
// An MDL's fields for the buffer, as IoAllocateMdl sets them.
void InitializeMdl(PMDL mdl, PVOID virtualAddress, ULONG length);
// MdlFlags bit of an MDL that lives in a packet's block and goes with it.
constexpr USHORT kMdlEmbedded = 0x4000;
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName);
// A create packet carries its disposition in the top byte of Parameters.Create.Options and the
// create options in the low three bytes.
constexpr ULONG kCreateDispositionShift = 24;
constexpr ULONG kCreateOptionsMask = 0x00FFFFFF;
// Sends a create to the device for the file object and waits for it.
NTSTATUS SendCreate(PFILE_OBJECT file, ACCESS_MASK access, ULONG shareAccess, ULONG disposition, ULONG options,
                    KPROCESSOR_MODE mode, ULONG_PTR* information);
// Opens a name in the current process; the file object is returned referenced, and a handle
// is made when handle is not null.
NTSTATUS OpenByName(const std::u16string& name, ACCESS_MASK access, ULONG shareAccess, ULONG disposition, ULONG options,
                    ULONG attributes, KPROCESSOR_MODE mode, PFILE_OBJECT* fileOut, HANDLE* handle,
                    ULONG_PTR* information);
// Sends a packet and waits until it is complete; result is the final status.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb);
void InitIoTypes();
NTSTATUS StartHostFs();
void StopHostFs();
NTSTATUS MapHostDrive(WCHAR letter, const std::string& root);

// ---- dispatcher ---------------------------------------------------------------------------
enum DispatcherType : UCHAR {
    kNotificationEvent = 0,
    kSynchronizationEvent = 1,
    kSemaphore = 5,
    kThread = 6,
    kProcess = 3,
};
void InitDispatcherHeader(DISPATCHER_HEADER* header, DispatcherType type, LONG state);
// Signals a notification-type object (threads, processes) and wakes every waiter.
void SignalForever(DISPATCHER_HEADER* header);

// ---- traces -------------------------------------------------------------------------------
void EmitTrace(const char* text, size_t length);
void ResetTraces();
// The request id that packets built on this thread take (kernel/request_trace.h).
ULONGLONG ThreadRequestId();

// ---- executive state ----------------------------------------------------------------------
struct State {
    KsSettings settings{};
    std::string zRoot;
    KsIdentity hostIdentity{};
    bool checkIrql = false;
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> nextId{4};
    EPROCESS* systemProcess = nullptr;
    // Running system threads, so shutdown can wait for them.
    std::mutex threadLock;
    std::condition_variable threadsDone;
    int runningSystemThreads = 0;
};
extern State g_state;
inline State& Exec() { return g_state; }
bool Running();
void BugCheck(const char* what);

// The record of the calling host thread: a plain initial-exec variable, checked against the
// executive's generation so a record from before a restart is never used. The slow path
// adopts threads the executive did not start.
struct CurrentSlot {
    KTHREAD* thread;
    uint32_t generation;
};
extern __attribute__((tls_model("initial-exec"))) thread_local CurrentSlot t_current;
KTHREAD* AdoptCurrentThread();
inline KTHREAD* CurrentThread()
{
    if (__builtin_expect(t_current.thread != nullptr, 1) &&
        t_current.generation == g_state.generation.load(std::memory_order_relaxed))
        return t_current.thread;
    return AdoptCurrentThread();
}

}  // namespace kernel_services
