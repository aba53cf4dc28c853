// Events, semaphores, waits with time-outs, thread objects, fast mutexes, spin locks and
// interrupt levels.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"

namespace {

// Checks the waitable objects from several threads at once: a helper starts waiters on one object,
// signals it once and counts the waits that succeeded, which tells an object that stays signalled
// from one that a wait uses up. A zero time-out serves as a poll of the state left behind. The
// mutex tests share plain, non-atomic variables between threads, so lost exclusion shows in their
// totals. The objects live on the test's stack, so the threads using them are joined or waited for
// before the test returns.
LARGE_INTEGER Relative(int milliseconds)
{
    LARGE_INTEGER t;
    // Kernel time-outs count units of 100 nanoseconds, and a negative value means relative to now:
    // 30 ms becomes -300000. A positive value would be taken as an absolute time.
    t.QuadPart = -10000LL * milliseconds;
    return t;
}

// Waits on the object from n threads for up to the given time and counts the waits satisfied.
int SatisfiedWaiters(void* object, int n, int milliseconds, std::function<void()> signal)
{
    std::atomic<int> satisfied{0}, started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            started++;
            LARGE_INTEGER t = Relative(milliseconds);
            // The time-out bounds the wait, so waiters the signal does not release still return
            // and the joins below finish.
            if (KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
                satisfied++;
        });
    while (started < n)
        std::this_thread::yield();
    // A thread counts itself before it enters the wait, so a full count does not yet mean that all
    // are blocked; the pause gives them time to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal();
    for (auto& t : threads)
        t.join();
    return satisfied;
}

TEST_F(KernelTest, NotificationEventReleasesEveryWaiterAndStaysSet)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A satisfied wait leaves a notification event set, so one set lets all four through.
    EXPECT_EQ(SatisfiedWaiters(&event, 4, 500, [&] { KeSetEvent(&event, 0, FALSE); }), 4);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
}

TEST_F(KernelTest, SynchronizationEventReleasesOneWaiterPerSet)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // The first waiter released resets the event; the other two run out their 150 ms.
    EXPECT_EQ(SatisfiedWaiters(&event, 3, 150, [&] { KeSetEvent(&event, 0, FALSE); }), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    KeSetEvent(&event, 0, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // The poll before this one used up the signal, so the same call now times out at once.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(KernelTest, SemaphoreCountsReleases)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 0x7FFFFFFF);
    // Two units satisfy two of the four waiters and leave the count at zero.
    EXPECT_EQ(SatisfiedWaiters(&semaphore, 4, 150, [&] { KeReleaseSemaphore(&semaphore, 0, 2, FALSE); }), 2);
    // The release returns the count from before it, which is 0 because the two waiters took both
    // units.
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
    // The limit is 5 ms under the 30 ms asked for, so a wait that ends slightly early passes.
    // There is no upper limit, so a busy machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

// Shared by the test and its system thread. The thread stays blocked on go until the test sets it,
// and the plain fields are read only after the wait on the thread has succeeded.
struct ThreadProbe {
    KEVENT go;
    std::atomic<bool> ranPastTerminate{false};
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
                      // Ends the calling thread and does not return, so the flag on the next line
                      // stays false.
                      PsTerminateSystemThread(STATUS_SUCCESS);
                      p->ranPastTerminate = true;
                  },
                  &probe),
              STATUS_SUCCESS);
    PVOID thread;
    // Takes a reference of its own on the thread object, so the handle can be closed at once and
    // the pointer stays valid until ObfDereferenceObject.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    LARGE_INTEGER t = Relative(20);
    // The thread is still waiting for go, so its object is not signalled yet.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    KeSetEvent(&probe.go, 0, FALSE);
    // A thread object becomes signalled when its thread ends, so everything the thread wrote to
    // probe is complete from here on.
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
    // A count of 1 means the mutex is free.
    EXPECT_EQ(mutex.Count, 1);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                ExAcquireFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
                // Reading, yielding and then writing back widens the gap between load and store.
                // Two threads inside at once would store the same value and lose an increment,
                // leaving the total under 4 * 2000 = 8000.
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
    int inside = 0, most = 0, rounds = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 25; ++k) {
                ExAcquireFastMutex(&mutex);
                // These counters have no protection but the mutex. A second thread inside would
                // raise inside to 2, and most would keep that value.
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
    EXPECT_EQ(mutex.Count, 1);
    EXPECT_EQ(mutex.Owner, nullptr);
    // How often a thread had to wait depends on scheduling, so only a count above zero is
    // required.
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
    // Inserting at the tail and removing from the head gives first in, first out, and the pointers
    // returned are the entries themselves, not copies.
    for (auto& e : entries)
        EXPECT_EQ(ExfInterlockedRemoveHeadList(&head, &lock), &e);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Acquiring raises the level and returns the previous one, which must be handed back on
    // release to restore it.
    KIRQL old = KfAcquireSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KfReleaseSpinLock(&lock, old);
}

TEST_F(KernelTest, BlockingAtDispatchLevelIsCaught)
{
    // The statement runs in a child process, so its abort does not end the test program. Nobody
    // sets the event and there is no time-out, so without the level check the wait would not end.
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
