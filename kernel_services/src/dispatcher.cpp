// Events, semaphores and waits, and the interrupt level of each thread.
//
// The signal state is changed with atomic operations, so setting an event nobody waits for
// and waiting for one already set take no lock. Waiters queue under the dispatcher lock. A
// waiter queues itself before it looks at the state a second time, and a setter changes the
// state before it looks for waiters, so one of the two always sees the other.
#include <chrono>

#include "internal.h"

struct KsWaitBlock {
    KsWaitBlock* next;
    std::condition_variable wake;
    bool satisfied;
};

namespace ks {
namespace {

std::mutex g_dispatcherLock;

LONG LoadState(const DISPATCHER_HEADER* h) { return __atomic_load_n(&h->SignalState, __ATOMIC_SEQ_CST); }

bool HasWaiters(DISPATCHER_HEADER* h) { return __atomic_load_n(&h->WaitList, __ATOMIC_SEQ_CST) != nullptr; }

void Enqueue(DISPATCHER_HEADER* h, KsWaitBlock* w)
{
    w->next = nullptr;
    KsWaitBlock** p = &h->WaitList;
    while (*p)
        p = &(*p)->next;
    __atomic_store_n(p, w, __ATOMIC_SEQ_CST);
}

void Unlink(DISPATCHER_HEADER* h, KsWaitBlock* w)
{
    for (KsWaitBlock** p = &h->WaitList; *p; p = &(*p)->next)
        if (*p == w) {
            __atomic_store_n(p, w->next, __ATOMIC_SEQ_CST);
            return;
        }
}

// Takes the signal if the object is signalled, as its kind consumes it: a synchronisation
// event resets, a semaphore counts down, the others stay signalled.
bool TryAcquire(DISPATCHER_HEADER* h)
{
    LONG state = LoadState(h);
    for (;;) {
        if (state <= 0)
            return false;
        if (h->Type != kSynchronizationEvent && h->Type != kSemaphore)
            return true;
        LONG next = h->Type == kSemaphore ? state - 1 : 0;
        if (__atomic_compare_exchange_n(&h->SignalState, &state, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
}

// Hands the signal to queued waiters, first come first served. Called under the lock.
void Satisfy(DISPATCHER_HEADER* h)
{
    while (h->WaitList && TryAcquire(h)) {
        KsWaitBlock* w = h->WaitList;
        __atomic_store_n(&h->WaitList, w->next, __ATOMIC_SEQ_CST);
        w->satisfied = true;
        w->wake.notify_one();
    }
}

void WakeWaiters(DISPATCHER_HEADER* h)
{
    if (!HasWaiters(h))
        return;
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    Satisfy(h);
}

}  // namespace

void SignalForever(DISPATCHER_HEADER* header)
{
    __atomic_store_n(&header->SignalState, 1, __ATOMIC_SEQ_CST);
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    Satisfy(header);
}

}  // namespace ks

using namespace ks;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    event->Header.Type = type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
    event->Header.SignalState = state ? 1 : 0;
    event->Header.WaitList = nullptr;
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN)
{
    LONG previous = __atomic_exchange_n(&event->Header.SignalState, 1, __ATOMIC_SEQ_CST);
    WakeWaiters(&event->Header);
    return previous;
}

LONG KeResetEvent(PKEVENT event) { return __atomic_exchange_n(&event->Header.SignalState, 0, __ATOMIC_SEQ_CST); }

void KeClearEvent(PKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PKEVENT event) { return LoadState(&event->Header); }

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit)
{
    semaphore->Header.Type = kSemaphore;
    semaphore->Header.SignalState = count;
    semaphore->Header.WaitList = nullptr;
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    LONG previous = LoadState(&semaphore->Header);
    do {
        if (adjustment <= 0 || previous > semaphore->Limit - adjustment)
            BugCheck("semaphore released beyond its limit");
    } while (!__atomic_compare_exchange_n(&semaphore->Header.SignalState, &previous, previous + adjustment, false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    WakeWaiters(&semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PKSEMAPHORE semaphore) { return LoadState(&semaphore->Header); }

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout)
{
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    bool poll = timeout && timeout->QuadPart == 0;
    if (!poll && Exec().checkIrql && KeGetCurrentIrql() >= DISPATCH_LEVEL)
        BugCheck("wait at DISPATCH_LEVEL");
    if (TryAcquire(header))
        return STATUS_SUCCESS;
    if (poll)
        return STATUS_TIMEOUT;
    std::unique_lock<std::mutex> lock(g_dispatcherLock);
    KsWaitBlock block;
    block.satisfied = false;
    Enqueue(header, &block);
    // A setter that changed the state before we queued did not see us: look again.
    if (TryAcquire(header)) {
        Unlink(header, &block);
        return STATUS_SUCCESS;
    }
    if (!timeout) {
        block.wake.wait(lock, [&] { return block.satisfied; });
        return STATUS_SUCCESS;
    }
    std::chrono::system_clock::time_point deadline;
    if (timeout->QuadPart < 0) {
        deadline = std::chrono::system_clock::now() + std::chrono::nanoseconds(-timeout->QuadPart * 100);
    } else {
        // Absolute times count 100 ns units from 1601-01-01.
        constexpr int64_t kEpochDifference = 116444736000000000LL;
        deadline = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds((timeout->QuadPart - kEpochDifference) * 100)));
    }
    if (block.wake.wait_until(lock, deadline, [&] { return block.satisfied; }))
        return STATUS_SUCCESS;
    Unlink(header, &block);
    return STATUS_TIMEOUT;
}

KIRQL KeGetCurrentIrql() { return CurrentThread()->irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql)
{
    KTHREAD* thread = CurrentThread();
    if (newIrql < thread->irql)
        BugCheck("KeRaiseIrql to a lower level");
    *oldIrql = thread->irql;
    thread->irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql)
{
    KTHREAD* thread = CurrentThread();
    if (newIrql > thread->irql)
        BugCheck("KeLowerIrql to a higher level");
    thread->irql = newIrql;
}
