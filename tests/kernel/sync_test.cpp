// Events, semaphores, waits with time-outs, thread objects, fast mutexes, spin locks and
// interrupt levels.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"
#include "wait_until.h"

namespace {

// Sets host threads against the kernel's waitable objects and locks, and checks how many waits
// each signal satisfies and what state is left behind. Waiters puts several threads on one object
// and counts their satisfied waits; a test signals the object, then waits for a count or joins
// them all. Relative gives time-outs in 100-nanosecond units, negative because they run from now:
// 30 ms is -300000. A time-out of zero polls an object without blocking, which is how leftover
// signals are found.
LARGE_INTEGER Relative(int milliseconds)
{
    LARGE_INTEGER t;
    t.QuadPart = -10000LL * milliseconds;
    return t;
}

// n threads that wait on the object, each until it is satisfied (the generous bound only ends a
// wait that a fault would leave hanging), and the count of their waits satisfied so far.
class Waiters {
public:
    // Returns without knowing that any thread has reached its wait, so a test may signal first;
    // the object has to keep that signal for those still to come. The threads use both this and
    // object, which must outlive them.
    Waiters(void* object, int n)
    {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this, object] {
                LARGE_INTEGER t = Relative(static_cast<int>(kGenerousWait.count()));
                // A wait that times out is not counted, so a lost wake-up shows as a low count and
                // not as a hang.
                if (KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
                    satisfied_++;
            });
    }
    // Destroying a std::thread that is still joinable ends the program. The tests declare the
    // object before its Waiters, so these threads are finished before the object goes.
    ~Waiters() { Join(); }

    // Waits until count waits are satisfied, then a moment more, in which a release of one
    // waiter too many would show; the count then.
    int SatisfiedAfter(int count)
    {
        WaitUntil([&] { return satisfied_ >= count; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return satisfied_;
    }

    // Once every thread has ended: the count.
    int Join()
    {
        // The joinable check allows repeated calls: tests call Join themselves and the destructor
        // calls it again.
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
        return satisfied_;
    }

private:
    // Atomic because the waiting threads add to it while the test reads it.
    std::atomic<int> satisfied_{0};
    std::vector<std::thread> threads_;
};

TEST_F(KernelTest, NotificationEventReleasesEveryWaiterAndStaysSet)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Waiters waiters(&event, 4);
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(waiters.Join(), 4);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    // This wait succeeds at once, though four waits were satisfied before it: none of them reset
    // the event.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
}

TEST_F(KernelTest, SynchronizationEventReleasesOneWaiterPerSet)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    Waiters waiters(&event, 3);
    // Each set releases one waiter (or, set before anyone waits, the next to come) and the
    // event is reset by that release.
    for (int set = 1; set <= 3; ++set) {
        SCOPED_TRACE(set);
        KeSetEvent(&event, 0, FALSE);
        EXPECT_EQ(waiters.SatisfiedAfter(set), set);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
    EXPECT_EQ(waiters.Join(), 3);
    // Nobody is waiting now, so the set is kept. The first poll takes it and resets the event, and
    // the second finds nothing.
    KeSetEvent(&event, 0, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(KernelTest, SemaphoreCountsReleases)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 0x7FFFFFFF);
    Waiters waiters(&semaphore, 4);
    // The return value is the count before the release. Two units free two of the four threads and
    // leave the others blocked.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    EXPECT_EQ(waiters.SatisfiedAfter(2), 2);
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
    EXPECT_EQ(waiters.Join(), 4);
    // The waiters took all four units, so the earlier count is 0 again. These three stay stored:
    // three polls take one each and the fourth times out.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 3, FALSE), 0);
    LARGE_INTEGER zero{};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(KernelTest, WaitTimesOut)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER t = Relative(30);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    // The bound lies 5 ms under the 30 asked for, which allows for timer and clock granularity.
    // There is no upper bound, as a busy host may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

struct ThreadProbe {
    KEVENT go;
    std::atomic<bool> ranPastTerminate{false};
    // Plain fields are enough: the thread writes them before it ends and the test reads them after
    // its wait on the thread object.
    KPRIORITY priority = 0;
    PEPROCESS process = nullptr;
};

TEST_F(KernelTest, SystemThreadsRunInTheSystemProcessAndCanBeWaitedFor)
{
    ThreadProbe probe;
    KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, 0, nullptr, nullptr, nullptr,
                  [](PVOID context) {
                      auto* p = static_cast<ThreadProbe*>(context);
                      KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, nullptr);
                      KeSetPriorityThread(KeGetCurrentThread(), 16);
                      p->priority = KsThreadPriority(KeGetCurrentThread());
                      p->process = IoGetCurrentProcess();
                      // Does not return, so the assignment after it must never run.
                      PsTerminateSystemThread(STATUS_SUCCESS);
                      p->ranPastTerminate = true;
                  },
                  &probe),
              STATUS_SUCCESS);
    PVOID thread;
    // The wait takes an object, not a handle. This reference keeps the thread object valid after
    // the handle is closed and the thread has ended.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    LARGE_INTEGER t = Relative(20);
    // A thread object is signalled only when its thread ends, and this one is still held at go.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    KeSetEvent(&probe.go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObfDereferenceObject(thread);
    EXPECT_EQ(probe.priority, 16);
    EXPECT_EQ(probe.process, PsInitialSystemProcess());
    EXPECT_FALSE(probe.ranPastTerminate);
}

TEST_F(KernelTest, FastMutexExcludesAndRaisesToApcLevel)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    EXPECT_EQ(mutex.Count, 1);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                ExAcquireFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
                // Reading, yielding and then writing back invites lost updates: two threads inside
                // together could store the same value, and the total would fall short of 4 * 2000
                // = 8000.
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                ExReleaseFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
}

// Holders that keep the mutex far longer than the brief spin make the others sleep: every sleeper
// is woken, exclusion holds, and the mutex ends free with its contention counted.
TEST_F(KernelTest, FastMutexSleepersAreWokenAndItEndsFree)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    // Plain integers, as they change only while the mutex is held and are checked after the joins.
    int inside = 0, most = 0, rounds = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 25; ++k) {
                ExAcquireFastMutex(&mutex);
                // Records the largest number of threads ever inside together, so a single overlap
                // leaves it above 1.
                most = std::max(most, ++inside);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
                ++rounds;
                ExReleaseFastMutex(&mutex);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(rounds, 100);
    EXPECT_EQ(most, 1);
    // 1 is the value set at initialisation, so no sleeper has left its mark in the count.
    EXPECT_EQ(mutex.Count, 1);
    EXPECT_EQ(mutex.Owner, nullptr);
    EXPECT_GT(mutex.Contention, 0u);
}

TEST_F(KernelTest, InterlockedListsKeepOrderUnderTheirSpinLock)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    LIST_ENTRY entries[3];
    EXPECT_EQ(ExfInterlockedRemoveHeadList(&head, &lock), nullptr);
    for (auto& e : entries)
        ExfInterlockedInsertTailList(&head, &e, &lock);
    for (auto& e : entries)
        EXPECT_EQ(ExfInterlockedRemoveHeadList(&head, &lock), &e);
    // The list calls take and release the lock themselves, so the interrupt level must be back
    // where it began. The explicit acquire then shows the raise, and old is what the release
    // restores.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = KfAcquireSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KfReleaseSpinLock(&lock, old);
}

TEST_F(KernelTest, BlockingAtDispatchLevelIsCaught)
{
    // The statement runs in a child process, so its end and the lock it still holds do not touch
    // this one. The event is never set and the wait has no time-out, so only the level check can
    // end it.
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KfAcquireSpinLock(&lock);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "wait at DISPATCH_LEVEL");
}

}  // namespace
