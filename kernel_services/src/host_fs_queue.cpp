// The driver's worker queue: when tests ask for it, transfers are marked pending and answered
// later from the driver's own thread, as a file system that completes asynchronously would.
#include <deque>
#include <thread>

#include "host_fs_internal.h"

namespace kernel_services::hostfs {
namespace {

// Hands packets from dispatching threads to a single worker, which serves them in arrival order.
// g_queueLock guards the queue and the stop flag, and the two behaviour switches are atomics read
// at each dispatch. With g_fromThread off, packets bypass the queue and are served on the caller's
// thread.
std::mutex g_queueLock;
std::condition_variable g_queueWake;
std::deque<PIRP> g_queue;
bool g_stopping = false;
std::thread* g_worker = nullptr;  // not destroyed at exit: a process may end without shutdown
std::atomic<bool> g_fromThread{false};
std::atomic<bool> g_attachMdl{false};

void Worker()
{
    for (;;) {
        PIRP irp;
        {
            std::unique_lock<std::mutex> lock(g_queueLock);
            g_queueWake.wait(lock, [] { return g_stopping || !g_queue.empty(); });
            // Stopping alone does not end the loop; queued packets are served first.
            if (g_queue.empty())
                return;
            irp = g_queue.front();
            g_queue.pop_front();
        }
        // Served outside the lock, so dispatchers can queue more while a transfer blocks.
        Serve(irp);
    }
}

}  // namespace

NTSTATUS DispatchTransfer(PDEVICE_OBJECT, PIRP irp)
{
    if (!g_fromThread.load())
        return Serve(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool transfer = stack->MajorFunction == IRP_MJ_READ || stack->MajorFunction == IRP_MJ_WRITE;
    if (transfer && g_attachMdl.load() && !irp->MdlAddress && irp->UserBuffer && stack->Parameters.Read.Length) {
        PMDL mdl = IoAllocateMdl(irp->UserBuffer, stack->Parameters.Read.Length, FALSE, FALSE, irp);
        if (mdl) {
            // A file write reads the caller's memory and a file read fills it, hence the reversed
            // access.
            MmProbeAndLockPages(mdl, KernelMode, stack->MajorFunction == IRP_MJ_WRITE ? IoReadAccess : IoWriteAccess);
            MmMapLockedPages(mdl, KernelMode);
        }
    }
    // Marked before queueing, because the worker may complete the packet as soon as it is in the
    // queue.
    IoMarkIrpPending(irp);
    {
        std::lock_guard<std::mutex> guard(g_queueLock);
        g_queue.push_back(irp);
    }
    g_queueWake.notify_one();
    return STATUS_PENDING;
}

void StartQueue()
{
    // StopQueue leaves this set, and a new worker would quit at the first empty queue.
    g_stopping = false;
    g_fromThread = false;
    g_attachMdl = false;
    g_worker = new std::thread(Worker);
}

void StopQueue()
{
    {
        std::lock_guard<std::mutex> guard(g_queueLock);
        g_stopping = true;
    }
    g_queueWake.notify_all();
    if (g_worker) {
        g_worker->join();
        delete g_worker;
        g_worker = nullptr;
    }
}

}  // namespace kernel_services::hostfs

using namespace kernel_services::hostfs;

void KsSetHostFsBehaviour(bool completeFromThread, bool attachMdl)
{
    g_fromThread = completeFromThread;
    g_attachMdl = attachMdl;
}
