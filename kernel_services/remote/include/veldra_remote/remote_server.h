// The server side of the remote user-mode client: listens on a Unix stream socket and runs
// each connection's calls in an executive process of its own, with the identity (uid and gid)
// of the connecting process. Peers whose uid is neither this process's nor 0 are refused.
#pragma once

#include <cstdint>

#include "kernel/nt_types.h"

struct VrServer;

struct VrServerOptions {
    // Connections served at once; later ones are refused until one ends. 0: 128.
    uint32_t maxConnections;
    // Once the first byte of a message has come, the rest must follow within this time, or
    // the connection is ended. The same bound applies to sending a reply. 0: 10 s.
    uint32_t messageTimeoutMs;
};

struct VrServerStats {
    uint32_t active;          // connections with an executive process now
    uint64_t accepted;        // connections that got an executive process
    uint64_t refused;         // peers turned away: identity, hello or too many connections
    uint64_t protocolErrors;  // connections ended for a malformed or oversized message
};

// Starts listening at socketPath; the executive must be running. A missing directory of the
// socket is created with mode 0700; the socket gets mode 0600. A stale socket left by an
// ended server is replaced; a live one, or any other file, is not (OBJECT_NAME_COLLISION).
NTSTATUS VrStartServer(const char* socketPath, const VrServerOptions* options, VrServer** server);

// Closes the listener, removes the socket, ends every connection (disconnecting its client, so
// its handles close) and joins every thread. Call before the executive shuts down.
void VrStopServer(VrServer* server);

void VrQueryServer(VrServer* server, VrServerStats* stats);
