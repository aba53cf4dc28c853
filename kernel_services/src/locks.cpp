// Spin locks, fast mutexes (which spin briefly before they sleep) and lists made atomic by a
// spin lock.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

using namespace kernel_services;

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(lock);
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        if (word->compare_exchange_weak(expected, 1, std::memory_order_acquire))
            break;
        // The holder may have been preempted by the host: yield after a short spin.
        if (spins > 64)
            sched_yield();
    }
    return old;
}

void KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql)
{
    auto* word = reinterpret_cast<std::atomic<ULONG_PTR>*>(lock);
    if (word->load(std::memory_order_relaxed) == 0)
        BugCheck("release of a spin lock that is not held");
    word->store(0, std::memory_order_release);
    KeLowerIrql(oldIrql);
}

namespace {

// Polls of a held fast mutex before its taker sleeps: a few microseconds, longer than the short
// sections these mutexes guard (a list walk, a counter), far shorter than a sleep and a wake-up.
constexpr int kFastMutexSpins = 200;

// Count 1 means free, 0 held, -1 held and maybe with sleepers. Takes a free mutex (1 to 0).
bool SpinToTake(std::atomic<LONG>* count)
{
    for (int spin = 0; spin < kFastMutexSpins; ++spin) {
        LONG expected = 1;
        if (count->load(std::memory_order_relaxed) == 1 && count->compare_exchange_strong(expected, 0))
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return false;
}

// A sleeper waits on the count word itself through the host's futex, not on the mutex's event:
// a release that made the mutex free must not write to it again (a woken thread competes with
// new arrivals, so the mutex can change hands and be freed before the releaser's wake-up), and
// a futex wake-up only names the address. The event stays in the record, set up as ever.
void SleepWhileHeld(LONG* count) { syscall(SYS_futex, count, FUTEX_WAIT_PRIVATE, -1, nullptr, nullptr, 0); }

void WakeOneSleeper(LONG* count) { syscall(SYS_futex, count, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace

void ExInitializeFastMutex(PFAST_MUTEX mutex)
{
    mutex->Count = 1;
    mutex->Owner = nullptr;
    mutex->Contention = 0;
    mutex->OldIrql = 0;
    KeInitializeEvent(&mutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX mutex)
{
    KTHREAD* self = CurrentThread();
    KIRQL old = self->irql;
    if (old > APC_LEVEL && Exec().checkIrql)
        BugCheck("fast mutex acquired above APC_LEVEL");
    // Owner and Contention are read by threads that do not hold the mutex, hence atomically.
    if (__atomic_load_n(&mutex->Owner, __ATOMIC_RELAXED) == self)
        BugCheck("fast mutex acquired twice by its owner");
    if (old < APC_LEVEL)
        self->irql = APC_LEVEL;
    auto* count = reinterpret_cast<std::atomic<LONG>*>(&mutex->Count);
    // After the spin: mark the mutex held with sleepers (-1), so that its release wakes one, and
    // take it if that found it free; a woken sleeper competes again with threads that arrive
    // meanwhile, so a release never leaves the mutex idle while its next owner wakes up (handing
    // it to a sleeper made every contended section wait for a wake-up: a convoy).
    if (!SpinToTake(count) && count->exchange(-1) != 1) {
        __atomic_fetch_add(&mutex->Contention, 1, __ATOMIC_RELAXED);
        do
            SleepWhileHeld(&mutex->Count);
        while (count->exchange(-1) != 1);
    }
    __atomic_store_n(&mutex->Owner, self, __ATOMIC_RELAXED);
    mutex->OldIrql = old;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex)
{
    KTHREAD* self = CurrentThread();
    if (__atomic_load_n(&mutex->Owner, __ATOMIC_RELAXED) != self)
        BugCheck("fast mutex released by a thread that does not hold it");
    KIRQL old = static_cast<KIRQL>(mutex->OldIrql);
    __atomic_store_n(&mutex->Owner, nullptr, __ATOMIC_RELAXED);
    auto* count = reinterpret_cast<std::atomic<LONG>*>(&mutex->Count);
    // Nothing of the mutex is touched after this exchange: its next owner may release it and
    // free the memory that holds it at once. The wake-up names only the address.
    if (count->exchange(1) != 0)
        WakeOneSleeper(&mutex->Count);
    self->irql = old;
}

PLIST_ENTRY ExfInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    KIRQL old = KfAcquireSpinLock(lock);
    PLIST_ENTRY previous = IsListEmpty(head) ? nullptr : head->Blink;
    InsertTailList(head, entry);
    KfReleaseSpinLock(lock, old);
    return previous;
}

PLIST_ENTRY ExfInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    KIRQL old = KfAcquireSpinLock(lock);
    PLIST_ENTRY previous = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    KfReleaseSpinLock(lock, old);
    return previous;
}

PLIST_ENTRY ExfInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock)
{
    KIRQL old = KfAcquireSpinLock(lock);
    PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KfReleaseSpinLock(lock, old);
    return entry;
}

LONG InterlockedIncrement(LONG volatile* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedDecrement(LONG volatile* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
