// Keeping the host's memory out of swap: the key table, whitening blocks, sessions and
// transfer buffers all live in the executive's pools, so the whole process is locked
// (mlockall, each page as it is first touched). That needs CAP_IPC_LOCK or an unlimited
// RLIMIT_MEMLOCK (the service unit sets LimitMEMLOCK=infinity); with a finite limit the pools
// would not fit, so nothing is locked and the host says so to the tool, which then refuses to
// mount unless told --allow-swap-secrets.
#pragma once

#include <string>

namespace veldrahost {

// Raises the soft RLIMIT_MEMLOCK to the hard one and locks the process when the limit allows
// it. False with why (one phrase naming the limit and the fix) when memory stays pageable.
bool LockHostMemory(std::string* why);

// What LockHostMemory achieved.
bool HostMemoryLocked();

}  // namespace veldrahost
