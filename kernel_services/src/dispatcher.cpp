// Events, semaphores and waits, and the interrupt level of each thread.
//
// An object's kind, its "waiters queued" flag and its signal state are one atomic word. A
// setter that finds the flag clear changes the state in the same atomic step and is done: it
// never touches the object again, so a waiter that returns at once may release it. Waiters
// set the flag, in a step that also checks the state is still clear, and queue under the
// object's dispatcher lock; a setter that finds the flag set does its work under that lock,
// which a woken waiter needs before it can return. The dispatcher locks are a small table
// indexed by the object's address, so waits on unrelated objects (the queues and requests of
// different disks) do not contend for one lock.
#include <chrono>

#include "internal.h"

struct KsWaitBlock {
    KsWaitBlock* next;
    std::condition_variable wake;
    bool satisfied;
};

namespace kernel_services {
namespace {

constexpr unsigned kDispatcherLockBits = 6;
constexpr size_t kDispatcherLocks = size_t(1) << kDispatcherLockBits;
struct alignas(64) DispatcherLock {
    std::mutex mutex;
};
DispatcherLock g_dispatcherLocks[kDispatcherLocks];

std::mutex& LockOf(const DISPATCHER_HEADER* h)
{
    auto address = reinterpret_cast<uintptr_t>(h);
    // The top bits of a multiplicative hash, so that neighbouring objects spread out.
    return g_dispatcherLocks[((address >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - kDispatcherLockBits)].mutex;
}

constexpr uint64_t kWaitersFlag = uint64_t(1) << 8;

uint64_t Load(const DISPATCHER_HEADER* h) { return __atomic_load_n(&h->Word, __ATOMIC_SEQ_CST); }
UCHAR KindOf(uint64_t word) { return static_cast<UCHAR>(word & 0xFF); }
LONG StateOf(uint64_t word) { return static_cast<LONG>(static_cast<uint32_t>(word >> 32)); }
uint64_t WithState(uint64_t word, LONG state)
{
    return (word & 0xFFFFFFFFu) | (uint64_t(static_cast<uint32_t>(state)) << 32);
}
bool Exchange(DISPATCHER_HEADER* h, uint64_t* expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(&h->Word, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Takes the signal if the object is signalled, as its kind consumes it: a synchronisation
// event resets, a semaphore counts down, the others stay signalled.
bool TryAcquire(DISPATCHER_HEADER* h)
{
    uint64_t word = Load(h);
    for (;;) {
        LONG state = StateOf(word);
        if (state <= 0)
            return false;
        UCHAR kind = KindOf(word);
        if (kind != kSynchronizationEvent && kind != kSemaphore)
            return true;
        if (Exchange(h, &word, WithState(word, kind == kSemaphore ? state - 1 : 0)))
            return true;
    }
}

void Enqueue(DISPATCHER_HEADER* h, KsWaitBlock* w)
{
    w->next = nullptr;
    KsWaitBlock** p = &h->WaitList;
    while (*p)
        p = &(*p)->next;
    *p = w;
}

// Under the lock: clears the flag once nobody is queued.
void ClearFlagIfIdle(DISPATCHER_HEADER* h)
{
    if (!h->WaitList)
        __atomic_fetch_and(&h->Word, ~kWaitersFlag, __ATOMIC_SEQ_CST);
}

void Unlink(DISPATCHER_HEADER* h, KsWaitBlock* w)
{
    for (KsWaitBlock** p = &h->WaitList; *p; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            break;
        }
    ClearFlagIfIdle(h);
}

// Under the lock: hands the signal to queued waiters, first come first served.
void Satisfy(DISPATCHER_HEADER* h)
{
    while (h->WaitList && TryAcquire(h)) {
        KsWaitBlock* w = h->WaitList;
        h->WaitList = w->next;
        w->satisfied = true;
        w->wake.notify_one();
    }
    ClearFlagIfIdle(h);
}

// Changes the state with update(old state); wakes waiters when there are any. Returns the
// old state.
template <typename Update>
LONG Signal(DISPATCHER_HEADER* h, Update update)
{
    uint64_t word = Load(h);
    while (!(word & kWaitersFlag)) {
        if (Exchange(h, &word, WithState(word, update(StateOf(word)))))
            return StateOf(word);
    }
    std::lock_guard<std::mutex> guard(LockOf(h));
    word = Load(h);
    while (!Exchange(h, &word, WithState(word, update(StateOf(word)))))
        ;
    Satisfy(h);
    return StateOf(word);
}

}  // namespace

void InitDispatcherHeader(DISPATCHER_HEADER* header, DispatcherType type, LONG state)
{
    header->Word = WithState(type, state);
    header->WaitList = nullptr;
}

void SignalForever(DISPATCHER_HEADER* header)
{
    Signal(header, [](LONG) { return 1; });
}

}  // namespace kernel_services

using namespace kernel_services;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    InitDispatcherHeader(&event->Header, type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent,
                         state ? 1 : 0);
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN)
{
    return Signal(&event->Header, [](LONG) { return 1; });
}

LONG KeResetEvent(PKEVENT event)
{
    uint64_t word = Load(&event->Header);
    while (!Exchange(&event->Header, &word, WithState(word, 0)))
        ;
    return StateOf(word);
}

void KeClearEvent(PKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PKEVENT event) { return StateOf(Load(&event->Header)); }

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit)
{
    InitDispatcherHeader(&semaphore->Header, kSemaphore, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    LONG limit = semaphore->Limit;
    return Signal(&semaphore->Header, [&](LONG previous) {
        if (adjustment <= 0 || previous > limit - adjustment)
            BugCheck("semaphore released beyond its limit");
        return previous + adjustment;
    });
}

LONG KeReadStateSemaphore(PKSEMAPHORE semaphore) { return StateOf(Load(&semaphore->Header)); }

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
    std::unique_lock<std::mutex> lock(LockOf(header));
    // Set the flag while the state is clear; a signal that came first is taken instead.
    uint64_t word = Load(header);
    for (;;) {
        if (StateOf(word) > 0) {
            if (TryAcquire(header))
                return STATUS_SUCCESS;
            word = Load(header);
            continue;
        }
        if ((word & kWaitersFlag) || Exchange(header, &word, word | kWaitersFlag))
            break;
    }
    KsWaitBlock block;
    block.satisfied = false;
    Enqueue(header, &block);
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
        deadline =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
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
