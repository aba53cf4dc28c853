// The servers `serve --background` started, one small JSON file each in "<socket>.servers/"
// (directory mode 0700): process id, URI, pid file and Unix socket. status shows them, stop
// ends them, and a record whose nbdkit has died (killed, say) is removed together with the pid
// file and socket it left behind, so that nothing stale confuses the next run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace veldractl {

struct ServeRecord {
    pid_t pid = 0;
    std::string uri;
    std::string pidFile;
    std::string unixSocket;  // empty for TCP
    std::string letter;      // empty when every letter is served
};

std::string ServeRecordDirectory(const std::string& hostSocket);

bool SaveServeRecord(const std::string& hostSocket, const ServeRecord& record, std::string* error);

// The records of servers still running; the others are cleaned up as described above.
std::vector<ServeRecord> LiveServeRecords(const std::string& hostSocket);

// Whether pid is a running process (not a zombie) named name (any name when null).
bool ProcessRuns(pid_t pid, const char* name = nullptr);
// Whether pid is a running nbdkit (not one that reused the number).
inline bool NbdkitRuns(pid_t pid) { return ProcessRuns(pid, "nbdkit"); }

// How long nbdkit has to end after SIGTERM before it is ended by force. nbdkit waits for its
// clients to disconnect, which an idle client never does; what its requests wrote is already
// with the host, so ending it loses nothing acknowledged (the clients' next requests fail).
constexpr int kStopGraceMs = 3000;

// Ends a recorded server: SIGTERM, up to kStopGraceMs, then SIGKILL; removes its files and
// record. True when it is gone.
bool StopServer(const std::string& hostSocket, const ServeRecord& record);

// Removes the files of a server that no longer runs, and its record.
void ForgetServer(const std::string& hostSocket, const ServeRecord& record);

}  // namespace veldractl
