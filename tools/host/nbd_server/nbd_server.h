// The host's own NBD server: every mounted disk as an export named by its letter, served on a
// Unix socket from inside the host, so that a request reaches the disk without passing through
// another process. Peers are admitted as by the host's own socket (its uid or root), and each
// connection's calls run in an executive process with the peer's identity.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/nt_types.h"

namespace hostnbd {

struct NbdServer;

struct NbdServerOptions {
    uint32_t maxConnections = 64;              // NBD connections served at once; the next is refused
    uint32_t refusalMs = 3000;                 // how long a refused connection is heard before it is closed
    uint64_t maxBytesInFlight = 128ull << 20;  // payload bytes held by requests at once, over all connections
    bool readOnly = false;                     // every export read-only
    // Reads and writes quicker than this on average are served by a connection's reader one
    // after the other, without waking another thread; 0 hands every one to the pool while
    // others are under way or waiting.
    int64_t quickServiceNs = 25000;
    // Where the server's one-line notes go (a refused connection and why); null: nowhere.
    void (*log)(const char* line) = nullptr;
    // A connection (numbered uniquely for the server's life) picked the letter's export, and
    // later ended; either may be null.
    void (*opened)(uint64_t connection, char letter) = nullptr;
    void (*closed)(uint64_t connection) = nullptr;
};

// Listens at socketPath (directory 0700 if missing, socket 0600, as the host's own socket);
// the executive must be running with the disk driver loaded.
NTSTATUS StartNbdServer(const std::string& socketPath, const NbdServerOptions& options, NbdServer** server);

// Stops listening, removes the socket, ends every connection (a request under way finishes
// first) and joins every thread.
void StopNbdServer(NbdServer* server);

}  // namespace hostnbd
