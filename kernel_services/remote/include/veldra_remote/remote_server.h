// The server side of the remote user-mode client: listens on a Unix stream socket and runs
// each connection's calls in an executive process of its own, with the identity (uid and gid)
// of the connecting process. Peers whose uid is neither this process's nor 0 are refused.
#pragma once

#include <cstdint>

#include "kernel/executive.h"
#include "kernel/nt_types.h"

struct VrServer;

// Sees the device-control calls of every connection, for a host that keeps its own record of
// what the calls made (which key serves which disk). Any function may be null. A connection's
// number is unique for the life of the server.
struct VrCallObserver {
    void* context;
    // Before a call runs; any status but STATUS_SUCCESS answers the call with it instead.
    NTSTATUS (*before)
    (void* context, uint64_t connection, KsIdentity identity, ULONG code, const void* input, ULONG inputLength);
    // After it ran, with the output buffer (outputLength bytes) its caller gets back.
    void (*after)(void* context, uint64_t connection, KsIdentity identity, ULONG code, const void* input,
                  ULONG inputLength, const void* output, ULONG outputLength, ULONG returned, NTSTATUS status);
    // Once the connection's process has ended and every handle it held is closed.
    void (*ended)(void* context, uint64_t connection);
};

struct VrServerOptions {
    // Connections served at once; later ones are refused until one ends. 0: 128.
    uint32_t maxConnections;
    // Once the first byte of a message has come, the rest must follow within this time, or
    // the connection is ended. The same bound applies to sending a reply. 0: 10 s.
    uint32_t messageTimeoutMs;
    // Null: no observer.
    const VrCallObserver* observer;
    // Connections one uid may hold at once, so that one user cannot take every place. 0: 3/4
    // of maxConnections.
    uint32_t maxConnectionsPerUid;
    // A connection that holds no handle and sends nothing for this long between messages is
    // closed; one that holds a handle is never closed for silence. 0: 10 min.
    uint32_t idleTimeoutMs;
    // Payload bytes held for requests at once, over all connections. A request that would go
    // beyond it is answered STATUS_INSUFFICIENT_RESOURCES (its payload read past). 0: 256 MiB.
    uint64_t maxBufferedBytes;
};

struct VrServerStats {
    uint32_t active;          // connections with an executive process now
    uint64_t accepted;        // connections that got an executive process
    uint64_t refused;         // peers turned away: identity, hello or too many connections
    uint64_t protocolErrors;  // connections ended for a malformed or oversized message
    uint64_t idleClosed;      // connections closed after the idle time-out
    uint64_t bufferedBytes;   // payload bytes held for requests now (against maxBufferedBytes)
};

// Starts listening at socketPath; the executive must be running. A missing directory of the
// socket is created with mode 0700; the socket gets mode 0600. A stale socket left by an
// ended server is replaced; a live one, or any other file, is not (OBJECT_NAME_COLLISION).
NTSTATUS VrStartServer(const char* socketPath, const VrServerOptions* options, VrServer** server);

// Serves a listening socket made by whoever started this process (a service manager's, for
// one), exactly as one made by VrStartServer. fd must be a listening AF_UNIX SOCK_STREAM
// socket: STATUS_OBJECT_TYPE_MISMATCH for any other file or socket, STATUS_INVALID_DEVICE_STATE
// for one that does not listen, STATUS_INVALID_HANDLE for a descriptor that is not open. On
// success the server owns fd (made close-on-exec and non-blocking) and closes it at stop, but
// leaves the socket's file, which it did not make; on failure fd stays open, the caller's.
NTSTATUS VrServeListeningSocket(int fd, const VrServerOptions* options, VrServer** server);

// The check VrServeListeningSocket makes, with the same statuses, for a caller that wants to know
// before it starts anything else.
NTSTATUS VrCheckListeningSocket(int fd);

// Closes the listener, removes the socket it made, ends every connection (disconnecting its client, so
// its handles close) and joins every thread. Call before the executive shuts down.
void VrStopServer(VrServer* server);

void VrQueryServer(VrServer* server, VrServerStats* stats);

// A listening Unix stream socket made as VrStartServer makes its own (directory 0700 if
// missing, socket 0600, a stale socket replaced, a live one left alone), for another server of
// the same process. *fd is the listening descriptor (close-on-exec, non-blocking), owned by the
// record until VrCloseListeningSocket closes it and removes the socket file it made.
struct VrListeningSocket;
NTSTATUS VrOpenListeningSocket(const char* socketPath, VrListeningSocket** socket, int* fd);
void VrCloseListeningSocket(VrListeningSocket* socket);

// Accepts connections on listenFd until wakeRead turns readable: admit(context, fd) takes each
// accepted descriptor (opened close-on-exec, with acceptFlags added, e.g. SOCK_NONBLOCK), and
// reap(context) runs after every wake of the loop and at least once a second. When the process
// is out of descriptors it backs off instead of spinning on the pending connection.
void VrAcceptUntilWoken(int listenFd, int wakeRead, int acceptFlags, void (*reap)(void* context),
                        void (*admit)(void* context, int fd), void* context);

// The identity of the peer of an accepted connection (SO_PEERCRED), checked as the server
// checks its own peers: STATUS_ACCESS_DENIED unless its uid is this process's or 0.
NTSTATUS VrAdmitPeer(int fd, KsIdentity* identity);
