/*
 * Keeps at most one NBD server for the process and turns requests to start, describe or stop it
 * into answers. g_lock guards the server pointer, path and options together, and is held across
 * the whole start or stop, so two callers cannot both start one. The server reports back through
 * the hooks set at start, which pass its connections on to the NBD tags.
 */
#include "nbd_service.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "driver_requests.h"
#include "host_log.h"
#include "nbd_tags.h"

namespace veldrahost {
namespace {

std::mutex g_lock;
// Null means no server runs; g_path and g_options count only while this is set, as a stop leaves
// them unchanged.
hostnbd::NbdServer* g_server = nullptr;
std::string g_path;
hostnbd::NbdServerOptions g_options;

void Say(tools_common::HostAnswer* answer, int32_t result, const std::string& words)
{
    answer->result = result;
    // Words longer than the message field are cut off, still with a terminating zero.
    std::snprintf(answer->message, sizeof answer->message, "%s", words.c_str());
}

void LogRefusal(const char* line) { LogF("veldra-host: %s", line); }

// The host's record of NBD clients counts each connection of this server as a client of its
// own, numbered apart from the host's socket connections.
constexpr uint64_t kOwnConnections = 1ull << 63;
void Opened(uint64_t connection, char letter)
{
    // The top bit keeps the numbers apart: connection 5 becomes 0x8000000000000005. It serves as
    // the id too, so no two connections merge into one client.
    NoteNbdTag(kOwnConnections | connection, letter - 'A', kOwnConnections | connection);
}
void Closed(uint64_t connection) { ForgetNbdConnection(kOwnConnections | connection); }

}  // namespace

void StartNbdService(const std::string& path, const hostnbd::NbdServerOptions& options,
                     tools_common::HostAnswer* answer)
{
    std::lock_guard<std::mutex> guard(g_lock);
    *answer = {};
    if (g_server) {
        // Only these settings are compared, as the hooks are replaced below whatever the caller
        // passed.
        if (path == g_path && options.readOnly == g_options.readOnly &&
            options.maxConnections == g_options.maxConnections)
            return Say(answer, tools_common::kChangeDone, "");
        return Say(answer, tools_common::kChangeInUse,
                   "the host serves NBD at " + g_path + " already" + (path == g_path ? " with other settings" : "") +
                       "; stop the host to change it");
    }
    hostnbd::NbdServerOptions given = options;
    given.log = LogRefusal;
    given.opened = Opened;
    given.closed = Closed;
    NTSTATUS s = hostnbd::StartNbdServer(path, given, &g_server);
    if (!NT_SUCCESS(s)) {
        g_server = nullptr;
        return Say(answer, tools_common::kChangeFailed,
                   "cannot serve NBD at " + path + ": " + tools_common::StatusText(s) +
                       (s == STATUS_OBJECT_NAME_COLLISION ? " (another server is listening there)" : ""));
    }
    // Recorded only after a successful start, so a failed one leaves no path or settings for a
    // server that never ran.
    g_path = path;
    g_options = given;
    LogF("veldra-host: serving NBD at %s%s", path.c_str(), options.readOnly ? " (read-only)" : "");
}

bool ServedNbd(tools_common::HostNbdServe* served)
{
    std::lock_guard<std::mutex> guard(g_lock);
    *served = {};
    // The path must leave room for its terminating zero, which the memcpy does not copy; the reset
    // above supplies it. A longer path is answered with false.
    if (!g_server || g_path.size() >= sizeof served->socketPath)
        return false;
    std::memcpy(served->socketPath, g_path.c_str(), g_path.size());
    served->maxConnections = g_options.maxConnections;
    served->readOnly = g_options.readOnly ? 1 : 0;
    return true;
}

void StopNbdService()
{
    std::lock_guard<std::mutex> guard(g_lock);
    hostnbd::StopNbdServer(g_server);
    g_server = nullptr;
}

}  // namespace veldrahost
