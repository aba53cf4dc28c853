// Hooks for tests of the executive and of the drivers on it: fault injection, the host file
// system's way of answering, and views into objects, threads and pool blocks that a program
// serving real disks never needs.
#pragma once

#include "kernel/executive.h"

// Fault injection. The nth matching operation from now fails (1 = the next one); with
// sticky, that one and every later one. Pool faults match one tag or, with tag 0, any tag of
// a driver allocation. File faults fail with the given status.
enum KsFaultKind {
    KsFaultPool,
    KsFaultIrp,
    KsFaultMdl,
    KsFaultThread,
    KsFaultFileCreate,
    KsFaultFileRead,
    KsFaultFileWrite,
    KsFaultFileFlush,
};
KSAPI void KsInjectFault(KsFaultKind kind, uint32_t nth, ULONG tag, NTSTATUS status, bool sticky);
KSAPI void KsClearFaults();

// How the host file-system device answers reads and writes sent to it as packets: at once, or
// marked pending and completed from its own thread; optionally with an MDL attached.
KSAPI void KsSetHostFsBehaviour(bool completeFromThread, bool attachMdl);
// While held, every read and write that reaches the host file system waits before it touches
// the host file, until the hold is lifted; KsHostFsTransfersHeld tells how many wait now. For
// tests that need to see which transfers are under way at once.
KSAPI void KsHoldHostFsTransfers(bool hold);
KSAPI ULONG KsHostFsTransfersHeld();

// Live objects of a type (processes, threads, files, devices), for tests that look for a
// reference somebody forgot to drop.
KSAPI ULONG KsCountObjects(POBJECT_TYPE type);

// Priority of a thread, as KeSetPriorityThread recorded it.
KSAPI KPRIORITY KsThreadPriority(PKTHREAD thread);

// Open handles in a process's handle table.
KSAPI ULONG KsProcessHandleCount(PEPROCESS process);

// Calls visit for every live block; for tests that look for key material left in memory.
typedef void (*KsPoolVisitor)(void* context, ULONG tag, const void* block, SIZE_T size);
KSAPI void KsForEachPoolBlock(KsPoolVisitor visit, void* context);
