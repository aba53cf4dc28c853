// The NBD server's records, shared by its listener, handshake and transmission.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "disk_probe.h"
#include "kernel/executive.h"
#include "kernel/user_client.h"
#include "nbd_server.h"

struct VrListeningSocket;

namespace hostnbd {

struct NbdConnection {
    NbdServer* server = nullptr;
    int fd = -1;  // closed by the connection's thread under the server's lock
    KsIdentity identity{};
    uint64_t number = 0;
    bool refused = false;  // beyond the most served at once: told so, then closed
    std::thread thread;
    std::atomic<bool> finished{false};
};

struct NbdServer {
    NbdServerOptions options;
    VrListeningSocket* socket = nullptr;
    int listenFd = -1;
    int wakeRead = -1;  // readable once stop began
    int wakeWrite = -1;
    std::thread acceptThread;
    std::mutex lock;  // the list, and each connection's fd
    std::list<std::unique_ptr<NbdConnection>> connections;
    bool stopping = false;
    uint64_t nextNumber = 1;

    // Payload bytes held by requests now, against options.maxBytesInFlight.
    std::mutex bytesLock;
    std::condition_variable bytesFreed;
    uint64_t bytes = 0;
};

// A disk opened for one connection, in its own executive process.
struct NbdDisk {
    UserClient client{};
    UcHandle handle = 0;
    char letter = 0;
    tools_common::DiskFacts facts{};
};

// The handshake: options until the client picks an export (the disk then open in *disk) or
// leaves. False when the connection is to end.
bool Negotiate(NbdConnection* connection, NbdDisk* disk, bool* noZeroes);

// Tells a connection beyond the most served at once, in the handshake, that it is refused and
// why (message); returns when the connection is to be closed, within a few seconds.
void Refuse(NbdConnection* connection, const std::string& message);

// The transmission phase until the client disconnects or the connection breaks; returns once
// every request it read is done.
void Transmit(NbdConnection* connection, NbdDisk* disk);

// Takes bytes of the server's payload budget, waiting while others hold too much; a request
// alone always gets its share. Release gives them back.
void ReserveBytes(NbdServer* server, uint64_t bytes);
void ReleaseBytes(NbdServer* server, uint64_t bytes);

// Says a line in the server's log.
void LogLine(NbdServer* server, const std::string& line);

}  // namespace hostnbd
