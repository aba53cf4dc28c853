// Control of the executive itself: start and shutdown, settings, drive mappings, driver
// loading, processes of applications, traces, pool accounting and fault injection.
#pragma once

#include <string>
#include <vector>

#include "kernel/nt_io.h"

// Who a process is when it opens host files: a user id and a group id, checked against the
// file's owner and mode bits before the host opens it.
struct KsIdentity {
    uint32_t uid;
    uint32_t gid;
};

typedef void (*KsTraceSink)(void* context, const char* line);

struct KsSettings {
    // Host directory that the drive Z: names; null means "/".
    const char* zDriveRoot;
    // Identity of the system process; null means the host process's own.
    const KsIdentity* systemIdentity;
    // Stop with a report when a thread blocks at DISPATCH_LEVEL or above.
    bool checkIrql;
    // Receives every complete trace line (without its line end) besides the capture buffer.
    KsTraceSink traceSink;
    void* traceContext;
};

KSAPI void KsDefaultSettings(KsSettings* settings);
// One executive per process at a time; a shut-down executive may be started again.
KSAPI NTSTATUS KsStartExecutive(const KsSettings* settings);
// Waits for system threads to end, then releases every object and pool block.
KSAPI void KsShutdownExecutive();
KSAPI bool KsExecutiveRunning();

// Links "\DosDevices\X:" to a host directory (X is 'A' to 'Z').
KSAPI NTSTATUS KsMapDrive(WCHAR letter, const char* hostDirectory);
KSAPI NTSTATUS KsUnmapDrive(WCHAR letter);
// Translates a host path under a mapped drive into its "X:\..." form (Z: by default).
__attribute__((visibility("default"))) bool KsHostPathToDosPath(const char* hostPath,
                                                           std::u16string* dosPath);

// Loads a driver module and runs its DriverEntry. A failed DriverEntry leaves nothing behind.
KSAPI NTSTATUS KsLoadDriver(const char* modulePath, PCWSTR serviceName, PDRIVER_OBJECT* driver);

// Starts a driver that lives in the calling program (tests, built-in services) through its
// entry routine, with the same rules as a loaded module.
KSAPI NTSTATUS KsStartBuiltinDriver(PCWSTR serviceName, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);

// A process for a user-mode application, with its own handle table; returned referenced.
KSAPI NTSTATUS KsCreateProcess(const char* name, const KsIdentity* identity, PEPROCESS* process);
// Closes every handle of the process; the object lives on while referenced.
KSAPI void KsTerminateProcess(PEPROCESS process);
KSAPI void KsSetProcessIdentity(PEPROCESS process, const KsIdentity* identity);
KSAPI KsIdentity KsGetProcessIdentity(PEPROCESS process);
KSAPI ULONG KsProcessHandleCount(PEPROCESS process);

// Makes the calling host thread act for a process in the given mode until KsLeaveProcess.
struct KsProcessScope {
    PEPROCESS previousProcess;
    PEPROCESS previousAttached;
    KPROCESSOR_MODE previousMode;
};
KSAPI void KsEnterProcess(PEPROCESS process, KPROCESSOR_MODE mode, KsProcessScope* scope);
KSAPI void KsLeaveProcess(const KsProcessScope* scope);

// Traces: complete lines captured since the last take, oldest first.
__attribute__((visibility("default"))) std::vector<std::string> KsTakeTraceLines();
KSAPI void KsSetTraceSink(KsTraceSink sink, void* context);

// Pool accounting per tag.
struct KsPoolUsage {
    uint64_t blocks;
    uint64_t bytes;
};
KSAPI KsPoolUsage KsQueryPoolTag(ULONG tag);
// Calls visit for every live block; for tests that look for key material left in memory.
typedef void (*KsPoolVisitor)(void* context, ULONG tag, const void* block, SIZE_T size);
KSAPI void KsForEachPoolBlock(KsPoolVisitor visit, void* context);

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

// Live objects of a type (processes, threads, files, devices), for tests that look for a
// reference somebody forgot to drop.
KSAPI ULONG KsCountObjects(POBJECT_TYPE type);

// Priority of a thread, as KeSetPriorityThread recorded it.
KSAPI KPRIORITY KsThreadPriority(PKTHREAD thread);
