/*
 * Raises the soft memory-lock limit to the hard one, locks the process's present and future pages,
 * and records success for HostMemoryLocked.
 */
#include "locked_memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veldrahost {
namespace {

bool locked = false;

}  // namespace

bool LockHostMemory(std::string* why)
{
    // Zeroed, so if getrlimit fails the limit reads as 0 and a non-root host is refused.
    struct rlimit limit {};
    getrlimit(RLIMIT_MEMLOCK, &limit);
    // Raising the soft limit up to the hard one needs no privilege.
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_MEMLOCK, &limit);
    }
    // Root holds CAP_IPC_LOCK, to which the limit does not apply.
    if (limit.rlim_cur != RLIM_INFINITY && geteuid() != 0) {
        *why = "RLIMIT_MEMLOCK is " + std::to_string(limit.rlim_cur / 1024) +
               " KiB, too little for the host's pools (run it with LimitMEMLOCK=infinity or ulimit -l unlimited)";
        return false;
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
        *why = std::string("mlockall failed: ") + std::strerror(errno);
        return false;
    }
    locked = true;
    return true;
}

bool HostMemoryLocked() { return locked; }

}  // namespace veldrahost
