// One NBD command of the transmission phase: the checks that refuse it before the disk is
// asked, and what it does to the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "nbd_server_state.h"

namespace hostnbd {

// The disk of a connection as its commands see it.
struct Disk {
    NbdDisk* open = nullptr;
    // Set once the disk answered that it is gone: every later command fails with ESHUTDOWN
    // without reaching it.
    std::atomic<bool> gone{false};
};

struct Command {
    uint64_t cookie = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> data;  // a read's or write's bytes, once held
    NbdServer* server = nullptr;
    uint64_t held = 0;  // of the server's payload budget

    Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    ~Command() { Release(); }
    // Takes the payload's share of the budget and its buffer; false when memory is short.
    bool Hold();
    // Frees the buffer and gives the share back.
    void Release();
};

// 0 when the command may go to the disk; otherwise the errno it is refused with.
int Check(const Disk& disk, const Command& command);

// Runs a command that passed its check; 0 or the errno of its reply.
int Execute(Disk* disk, Command* command);

}  // namespace hostnbd
