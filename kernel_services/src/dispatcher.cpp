// Events, semaphores and waits, and the interrupt level of each thread.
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

void Enqueue(DISPATCHER_HEADER* h, KsWaitBlock* w)
{
    w->next = nullptr;
    KsWaitBlock** p = &h->WaitList;
    while (*p)
        p = &(*p)->next;
    *p = w;
}

void Unlink(DISPATCHER_HEADER* h, KsWaitBlock* w)
{
    for (KsWaitBlock** p = &h->WaitList; *p; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            return;
        }
}

// Hands the signal state to waiters, first come first served, as the object's kind allows.
void Satisfy(DISPATCHER_HEADER* h)
{
    while (h->WaitList && h->SignalState > 0) {
        KsWaitBlock* w = h->WaitList;
        h->WaitList = w->next;
        w->satisfied = true;
        w->wake.notify_one();
        if (h->Type == kSynchronizationEvent)
            h->SignalState = 0;
        else if (h->Type == kSemaphore)
            h->SignalState -= 1;
    }
}

// Takes the signal if the object is signalled; true when the wait is satisfied at once.
bool TryAcquire(DISPATCHER_HEADER* h)
{
    if (h->SignalState <= 0)
        return false;
    if (h->Type == kSynchronizationEvent)
        h->SignalState = 0;
    else if (h->Type == kSemaphore)
        h->SignalState -= 1;
    return true;
}

}  // namespace

void SignalForever(DISPATCHER_HEADER* header)
{
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    header->SignalState = 1;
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
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    Satisfy(&event->Header);
    return previous;
}

LONG KeResetEvent(PKEVENT event)
{
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PKEVENT event)
{
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    return event->Header.SignalState;
}

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit)
{
    semaphore->Header.Type = kSemaphore;
    semaphore->Header.SignalState = count;
    semaphore->Header.WaitList = nullptr;
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    LONG previous = semaphore->Header.SignalState;
    if (adjustment <= 0 || previous > semaphore->Limit - adjustment)
        BugCheck("semaphore released beyond its limit");
    semaphore->Header.SignalState = previous + adjustment;
    Satisfy(&semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PKSEMAPHORE semaphore)
{
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    return semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout)
{
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    bool poll = timeout && timeout->QuadPart == 0;
    if (!poll && Exec().checkIrql && KeGetCurrentIrql() >= DISPATCH_LEVEL)
        BugCheck("wait at DISPATCH_LEVEL");
    std::unique_lock<std::mutex> lock(g_dispatcherLock);
    if (TryAcquire(header))
        return STATUS_SUCCESS;
    if (poll)
        return STATUS_TIMEOUT;
    KsWaitBlock block;
    block.satisfied = false;
    Enqueue(header, &block);
    if (!timeout) {
        block.wake.wait(lock, [&] { return block.satisfied; });
        return STATUS_SUCCESS;
    }
    std::chrono::system_clock::time_point deadline;
    if (timeout->QuadPart < 0) {
        deadline = std::chrono::system_clock::now() +
                   std::chrono::nanoseconds(-timeout->QuadPart * 100);
    } else {
        // Absolute times count 100 ns units from 1601-01-01.
        constexpr int64_t kEpochDifference = 116444736000000000LL;
        deadline = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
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
