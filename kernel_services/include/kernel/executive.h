// Control of the executive itself: start and shutdown, settings, drive mappings, driver
// loading, processes of applications, traces and pool accounting. The hooks that only tests
// use (fault injection, object counts, memory scans) are in kernel/testing.h.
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
__attribute__((visibility("default"))) bool KsHostPathToDosPath(const char* hostPath, std::u16string* dosPath);

// Loads a driver module and runs its DriverEntry. A failed DriverEntry leaves nothing behind.
KSAPI NTSTATUS KsLoadDriver(const char* modulePath, PCWSTR serviceName, PDRIVER_OBJECT* driver);

// Sets a 32-bit value under a service's "Parameters" key, where its driver finds it with
// RtlQueryRegistryUlong; values are forgotten at shutdown.
KSAPI NTSTATUS KsSetServiceParameter(PCWSTR serviceName, PCWSTR valueName, ULONG value);

// Starts a driver that lives in the calling program (tests, built-in services) through its
// entry routine, with the same rules as a loaded module.
KSAPI NTSTATUS KsStartBuiltinDriver(PCWSTR serviceName, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);

// A process for a user-mode application, with its own handle table; returned referenced.
KSAPI NTSTATUS KsCreateProcess(const char* name, const KsIdentity* identity, PEPROCESS* process);
// Closes every handle of the process; the object lives on while referenced.
KSAPI void KsTerminateProcess(PEPROCESS process);
KSAPI void KsSetProcessIdentity(PEPROCESS process, const KsIdentity* identity);
KSAPI KsIdentity KsGetProcessIdentity(PEPROCESS process);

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
