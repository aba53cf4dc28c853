// Processes with their handle tables and identities; system threads on real host threads.
#include <sched.h>

#include <cstring>
#include <thread>

#include "internal.h"

namespace kernel_services {
namespace {

// Thrown by PsTerminateSystemThread and caught only by the thread's own start frame.
struct ThreadExit {};

// Closes the handles before freeing the table and its lock, since CloseAllHandles uses both. After
// KsTerminateProcess the table is already empty and only the two allocations remain to be freed.
void DeleteProcess(void* body)
{
    auto* process = static_cast<EPROCESS*>(body);
    CloseAllHandles(process);
    delete process->handles;
    delete process->handleLock;
}

// Drops the reference on the owner that NewThreadObject took, which can in turn destroy the
// process.
void DeleteThread(void* body)
{
    auto* thread = static_cast<KTHREAD*>(body);
    if (thread->ownerProcess)
        ObfDereferenceObject(thread->ownerProcess);
}

OBJECT_TYPE g_processType{"Process", DeleteProcess, nullptr};
OBJECT_TYPE g_threadType{"Thread", DeleteThread, nullptr};

// Returns the record with one pointer reference for the caller and takes one on the owner. Thread
// and process ids come from the same counter in steps of 4, so a thread and a process never share
// an id while it does not wrap.
KTHREAD* NewThreadObject(EPROCESS* owner, bool system)
{
    auto* thread = static_cast<KTHREAD*>(CreateObject(&g_threadType, sizeof(KTHREAD)));
    if (!thread)
        return nullptr;
    InitDispatcherHeader(&thread->Header, kThread, 0);
    thread->id = Exec().nextId.fetch_add(4);
    thread->ownerProcess = owner;
    ObfReferenceObject(owner);
    thread->priority = 8;
    thread->irql = PASSIVE_LEVEL;
    thread->systemThread = system;
    thread->previousMode = KernelMode;
    return thread;
}

// Threads that the executive did not start (a test's main thread, a tool's threads) get a
// record on first use, in the system process; it is released by a second thread-local
// object, made only when a thread is adopted.

struct AdoptedRelease {
    ~AdoptedRelease()
    {
        // The record is released only if the executive that made it is still running. After a
        // restart the generation differs, and the old record's memory went with the earlier
        // executive's pool.
        if (t_current.thread && Running() && t_current.generation == Exec().generation &&
            !t_current.thread->systemThread)
            ObfDereferenceObject(t_current.thread);
        t_current.thread = nullptr;
    }
};

struct StartBlock {
    KTHREAD* thread;
    PKSTART_ROUTINE routine;
    PVOID context;
};

// Start frame of each system thread. It takes over one reference to the thread record, and both
// ways out, returning from the routine or PsTerminateSystemThread, meet after the try block.
void ThreadMain(StartBlock start)
{
    t_current.thread = start.thread;
    t_current.generation = Exec().generation;
    try {
        start.routine(start.context);
        // Reached only when the routine returns. On the exception path exitStatus keeps the value
        // PsTerminateSystemThread stored before throwing.
        start.thread->exitStatus = STATUS_SUCCESS;
    } catch (const ThreadExit&) {
    }
    KTHREAD* thread = start.thread;
    t_current.thread = nullptr;
    // The exit status is already in place here, so a waiter woken by the signal can read it.
    SignalForever(&thread->Header);
    ObfDereferenceObject(thread);  // the running thread's own reference
    // The count goes down last, after the thread's own reference is gone, so whoever waits for it
    // to reach 0 knows that no system thread still has a record to release.
    std::lock_guard<std::mutex> guard(Exec().threadLock);
    if (--Exec().runningSystemThreads == 0)
        Exec().threadsDone.notify_all();
}

}  // namespace

__attribute__((tls_model("initial-exec"))) thread_local CurrentSlot t_current = {nullptr, 0};

KTHREAD* AdoptCurrentThread()
{
    // A cached record counts only for the generation that created it. After a restart the pointer
    // is stale, and the code below replaces it without touching the old record.
    if (t_current.thread && t_current.generation == Exec().generation.load(std::memory_order_relaxed))
        return t_current.thread;
    if (!Running())
        BugCheck("kernel service called while no executive runs");
    // Constructed when control first passes here on a thread, which registers the destructor to
    // run as the thread ends. Threads that never come here pay nothing for it.
    static thread_local AdoptedRelease release;
    (void)&release;
    t_current.thread = NewThreadObject(SystemProcess(), false);
    if (!t_current.thread)
        BugCheck("no memory for a thread record");
    t_current.generation = Exec().generation;
    return t_current.thread;
}

// An attached process takes precedence over the owner. Handle lookups go through this function, so
// attaching also changes which handle table plain handles refer to.
EPROCESS* CurrentProcess()
{
    KTHREAD* t = CurrentThread();
    return t->attachedProcess ? t->attachedProcess : t->ownerProcess;
}

EPROCESS* SystemProcess() { return Exec().systemProcess; }

EPROCESS* CreateProcessObject(const char* name, const KsIdentity& identity)
{
    auto* process = static_cast<EPROCESS*>(CreateObject(&g_processType, sizeof(EPROCESS)));
    if (!process)
        return nullptr;
    InitDispatcherHeader(&process->Header, kProcess, 0);
    process->id = Exec().nextId.fetch_add(4);
    // Copies at most one byte less than the field holds. CreateObject zeroed the body, so a longer
    // name is cut but still ends in a null.
    std::strncpy(process->name, name ? name : "", sizeof process->name - 1);
    process->identity = identity;
    process->handleLock = new std::mutex;
    process->handles = new std::vector<HandleEntry>;
    return process;
}

// For shutdown, where ForgetAllObjects skips the delete routines: the tables and locks come from
// new, not from the pool, and would otherwise stay allocated. It must run before ForgetAllObjects
// empties the list it walks. The entries are discarded without releasing their objects.
void ReleaseProcessTables()
{
    ForEachObject(&g_processType, [](void* body) {
        auto* process = static_cast<EPROCESS*>(body);
        delete process->handles;
        delete process->handleLock;
        process->handles = nullptr;
        process->handleLock = nullptr;
    });
}

}  // namespace kernel_services

using namespace kernel_services;

POBJECT_TYPE PsProcessType = &kernel_services::g_processType;
POBJECT_TYPE PsThreadType = &kernel_services::g_threadType;

// Creates the record, puts a handle to it in the current process (or the system process for
// OBJ_KERNEL_HANDLE), then starts a detached host thread in ThreadMain. Each failure undoes the
// steps before it, and the handle is null on return.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES attributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE routine, PVOID context)
{
    *threadHandle = nullptr;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // An injected fault may leave status at 0, which would read as success, so that case is turned
    // into an error.
    if (ShouldFail(KsFaultThread, 0, &status))
        return status ? status : STATUS_INSUFFICIENT_RESOURCES;
    EPROCESS* owner = SystemProcess();
    if (processHandle) {
        PVOID object;
        status = ObReferenceObjectByHandle(processHandle, 0, PsProcessType, KernelMode, &object, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        owner = static_cast<EPROCESS*>(object);
        ObfDereferenceObject(object);
    }
    KTHREAD* thread = NewThreadObject(owner, true);
    if (!thread)
        return STATUS_INSUFFICIENT_RESOURCES;
    // One reference for the handle, one for the running thread.
    ObfReferenceObject(thread);
    ULONG handleAttributes = attributes ? attributes->Attributes : 0;
    status = InsertHandle(CurrentProcess(), thread, desiredAccess ? desiredAccess : 0x1F03FF, handleAttributes,
                          threadHandle);
    if (!NT_SUCCESS(status)) {
        // No handle took over its reference and no thread will run, so both are dropped here; the
        // second call destroys the record.
        ObfDereferenceObject(thread);
        ObfDereferenceObject(thread);
        return status;
    }
    // Filled in before the thread starts, so its routine can already read the ids.
    if (clientId) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(owner->id));
        clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(thread->id));
    }
    {
        std::lock_guard<std::mutex> guard(Exec().threadLock);
        // Counted before the host thread exists. If it were counted afterwards, a short routine
        // could finish first and ThreadMain would take the count below its true value.
        ++Exec().runningSystemThreads;
    }
    try {
        // The start block is passed by value, because this function may return before ThreadMain
        // reads it.
        std::thread(ThreadMain, StartBlock{thread, routine, context}).detach();
    } catch (...) {
        {
            std::lock_guard<std::mutex> guard(Exec().threadLock);
            --Exec().runningSystemThreads;
        }
        // Closing the handle drops one of the two references. The other was meant for ThreadMain,
        // which never ran, so it is dropped separately below.
        ZwClose(*threadHandle);
        *threadHandle = nullptr;
        ObfDereferenceObject(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Does not return: the exception unwinds the routine's frames, running their destructors, up to
// ThreadMain. A catch-all handler in the routine that does not rethrow would stop it on the way.
void PsTerminateSystemThread(NTSTATUS exitStatus)
{
    KTHREAD* thread = CurrentThread();
    if (!thread->systemThread)
        BugCheck("PsTerminateSystemThread outside a system thread");
    thread->exitStatus = exitStatus;
    throw ThreadExit{};
}

PKTHREAD KeGetCurrentThread() { return CurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    if (priority < 0 || priority > 31)
        BugCheck("thread priority out of range");
    KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

// Counts the processors this process may run on, so a process limited to 2 of 8 gets 2. If the
// mask cannot be read, the host's own figure is used, and the result is never 0.
ULONG KeQueryActiveProcessorCount(PVOID)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<ULONG>(CPU_COUNT(&set));
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}
KPRIORITY KsThreadPriority(PKTHREAD thread) { return thread->priority; }

PEPROCESS IoGetCurrentProcess() { return CurrentProcess(); }
PEPROCESS PsGetCurrentProcess() { return CurrentProcess(); }
PEPROCESS PsInitialSystemProcess() { return SystemProcess(); }

// Attachments do not nest. The reference keeps the process alive until KeDetachProcess, which does
// nothing when the thread is not attached.
void KeAttachProcess(PKPROCESS process)
{
    KTHREAD* thread = CurrentThread();
    if (thread->attachedProcess)
        BugCheck("KeAttachProcess while attached");
    ObfReferenceObject(process);
    thread->attachedProcess = process;
}

void KeDetachProcess()
{
    KTHREAD* thread = CurrentThread();
    EPROCESS* process = thread->attachedProcess;
    thread->attachedProcess = nullptr;
    if (process)
        ObfDereferenceObject(process);
}

KPROCESSOR_MODE ExGetPreviousMode() { return CurrentThread()->previousMode; }

// Without an identity the process gets the host's. The caller owns the one reference the new
// object has and must drop it.
NTSTATUS KsCreateProcess(const char* name, const KsIdentity* identity, PEPROCESS* process)
{
    *process = CreateProcessObject(name, identity ? *identity : Exec().hostIdentity);
    return *process ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Handles are closed before the signal, so a waiter finds them already released. The object itself
// lives on until its last reference goes, but InsertHandle refuses new handles from now on.
void KsTerminateProcess(PEPROCESS process)
{
    CloseAllHandles(process);
    SignalForever(&process->Header);
}

void KsSetProcessIdentity(PEPROCESS process, const KsIdentity* identity) { process->identity = *identity; }
KsIdentity KsGetProcessIdentity(PEPROCESS process) { return process->identity; }

ULONG KsProcessHandleCount(PEPROCESS process)
{
    std::lock_guard<std::mutex> guard(*process->handleLock);
    ULONG n = 0;
    // Closed handles leave empty slots in the table, so its size is not the count.
    for (auto& e : *process->handles)
        n += e.object != nullptr;
    return n;
}

// Makes the calling thread act as part of the given process until KsLeaveProcess. Attachment is
// cleared because CurrentProcess would otherwise prefer it to the new owner. The thread keeps its
// reference on the former owner, which is why the scope can hold a plain pointer.
void KsEnterProcess(PEPROCESS process, KPROCESSOR_MODE mode, KsProcessScope* scope)
{
    KTHREAD* thread = CurrentThread();
    scope->previousProcess = thread->ownerProcess;
    scope->previousAttached = thread->attachedProcess;
    scope->previousMode = thread->previousMode;
    ObfReferenceObject(process);
    thread->ownerProcess = process;
    thread->attachedProcess = nullptr;
    thread->previousMode = mode;
}

// Must run on the thread that entered, with nested scopes left in reverse order, because it
// releases whichever process is the owner now. The saved state is restored before that release,
// which may destroy the process.
void KsLeaveProcess(const KsProcessScope* scope)
{
    KTHREAD* thread = CurrentThread();
    EPROCESS* process = thread->ownerProcess;
    thread->ownerProcess = scope->previousProcess;
    thread->attachedProcess = scope->previousAttached;
    thread->previousMode = scope->previousMode;
    ObfDereferenceObject(process);
}
