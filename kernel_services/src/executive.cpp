// Start and shutdown of the executive.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace kernel_services {
namespace {

// Starts and stops the one shared executive state, and supplies its default settings and the fatal
// stop. KsStartExecutive and KsShutdownExecutive both hold g_lifecycleLock, so a start and a
// shutdown cannot overlap, and g_running tells which of the two came last. Shutdown waits for the
// system threads, then stops the host file system, and only then releases the objects and memory
// they may use.
std::atomic<bool> g_running{false};
std::mutex g_lifecycleLock;

void SinkToStderr(void*, const char* line) { std::fprintf(stderr, "%s\n", line); }

// A program may end without shutting the executive down: its own service thread is stopped
// before static destructors run, so the process can exit.
void StopAtExit()
{
    if (g_running)
        StopHostFs();
}

}  // namespace

State g_state;

bool Running() { return g_running.load(); }

// Does not return. abort skips the atexit handlers, so StopAtExit does not run on this path.
void BugCheck(const char* what)
{
    std::fprintf(stderr, "veldra kernel stop: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kernel_services

using namespace kernel_services;

void KsDefaultSettings(KsSettings* settings)
{
    *settings = {};
#ifndef NDEBUG
    settings->checkIrql = true;
#endif
    // Only the first character counts: "1" and "10" both turn tracing on.
    if (const char* trace = std::getenv("VELDRA_TRACE"); trace && *trace == '1')
        settings->traceSink = SinkToStderr;
}

NTSTATUS KsStartExecutive(const KsSettings* settings)
{
    std::lock_guard<std::mutex> guard(g_lifecycleLock);
    if (g_running)
        return STATUS_DEVICE_BUSY;
    KsSettings defaults;
    KsDefaultSettings(&defaults);
    State& s = Exec();
    // A caller's settings replace the defaults whole, so VELDRA_TRACE counts here only if the
    // caller began with KsDefaultSettings.
    s.settings = settings ? *settings : defaults;
    s.zRoot = s.settings.zDriveRoot ? s.settings.zDriveRoot : "/";
    s.hostIdentity = {static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())};
    s.checkIrql = s.settings.checkIrql;
    s.generation.fetch_add(1);
    s.runningSystemThreads = 0;
    ResetTraces();
    KsClearFaults();
    ResetNamespace();
    ResetRegistry();
    KsSetTraceSink(s.settings.traceSink, s.settings.traceContext);
    s.systemProcess =
        CreateProcessObject("System", s.settings.systemIdentity ? *s.settings.systemIdentity : s.hostIdentity);
    if (!s.systemProcess)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A function static is initialised once, so repeated starts register the hook a single time.
    static bool exitHook = std::atexit(StopAtExit) == 0;
    (void)exitHook;
    g_running = true;
    NTSTATUS status = StartHostFs();
    if (NT_SUCCESS(status))
        status = MapHostDrive(u'Z', s.zRoot);
    if (!NT_SUCCESS(status)) {
        g_running = false;
        StopHostFs();
        return status;
    }
    return STATUS_SUCCESS;
}

void KsShutdownExecutive()
{
    std::lock_guard<std::mutex> guard(g_lifecycleLock);
    if (!g_running)
        return;
    State& s = Exec();
    {
        std::unique_lock<std::mutex> lock(s.threadLock);
        // A thread that outlives the 30 seconds stops the process, since the teardown below would
        // pull state from under it.
        if (!s.threadsDone.wait_for(lock, std::chrono::seconds(30), [&] { return s.runningSystemThreads == 0; }))
            BugCheck("system threads still running at shutdown");
    }
    StopHostFs();
    g_running = false;
    KsSetTraceSink(nullptr, nullptr);
    ReleaseDeviceRecords();
    ReleaseProcessTables();
    ForgetAllObjects();
    FreeAllPoolBlocks();
    ResetNamespace();
    ResetRegistry();
    s.systemProcess = nullptr;
    s.generation.fetch_add(1);
    // Modules stay mapped: a driver has no unload routine, and a new executive starts them
    // again through DriverEntry.
}

bool KsExecutiveRunning() { return Running(); }
