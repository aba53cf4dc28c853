// Dispatcher objects, waits, locks and interlocked lists.
#pragma once

#include <atomic>

#include "kernel/nt_types.h"

enum EVENT_TYPE {
    NotificationEvent = 0,
    SynchronizationEvent = 1
};
enum KWAIT_REASON {
    Executive = 0,
    UserRequest = 6
};

struct KsWaitBlock;

// Common head of every object that can be waited for. The object's kind (bits 0-7), whether
// waiters are queued (bits 8-15) and its signal state (bits 32-63) share one word, changed
// atomically as a whole, so a setter that finds no waiter never touches the object again.
struct DISPATCHER_HEADER {
    uint64_t Word;
    KsWaitBlock* WaitList;
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
typedef KEVENT* PKEVENT;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
typedef KSEMAPHORE* PKSEMAPHORE;

KSAPI void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
KSAPI LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
KSAPI LONG KeResetEvent(PKEVENT event);
KSAPI void KeClearEvent(PKEVENT event);
KSAPI LONG KeReadStateEvent(PKEVENT event);
KSAPI void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit);
// Returns the previous count; raises no error beyond the limit but refuses to pass it.
KSAPI LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
KSAPI LONG KeReadStateSemaphore(PKSEMAPHORE semaphore);

// Waits for an event, a semaphore or a thread. The time-out is in 100 ns units: negative is
// relative, positive absolute (host real time), null waits for ever. STATUS_SUCCESS or
// STATUS_TIMEOUT.
KSAPI NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                     PLARGE_INTEGER timeout);

// Interrupt level of the calling thread.
KSAPI KIRQL KeGetCurrentIrql();
KSAPI void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
KSAPI void KeLowerIrql(KIRQL newIrql);

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
KSAPI void KeInitializeSpinLock(PKSPIN_LOCK lock);
KSAPI KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock);
KSAPI void KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);

struct KTHREAD;
struct FAST_MUTEX {
    LONG Count;
    KTHREAD* Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
};
typedef FAST_MUTEX* PFAST_MUTEX;

// Count 1, no owner, no contention, a synchronisation event not signalled.
KSAPI void ExInitializeFastMutex(PFAST_MUTEX mutex);
KSAPI void ExAcquireFastMutex(PFAST_MUTEX mutex);
KSAPI void ExReleaseFastMutex(PFAST_MUTEX mutex);

// List operations made atomic by the given spin lock.
KSAPI PLIST_ENTRY ExfInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
KSAPI PLIST_ENTRY ExfInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
// The removed entry, or null when the list is empty.
KSAPI PLIST_ENTRY ExfInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

KSAPI LONG InterlockedIncrement(LONG volatile* value);
KSAPI LONG InterlockedDecrement(LONG volatile* value);
