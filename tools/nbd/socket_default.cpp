/*
 * Picks the socket under XDG_RUNTIME_DIR, or under /run for root or when that path isn't absolute.
 */
#include "socket_default.h"

#include <cstdlib>
#include <unistd.h>

namespace vnbd {

std::string DefaultHostSocket()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (geteuid() != 0 && runtime && runtime[0] == '/')
        return std::string(runtime) + "/veldra/host.sock";
    return "/run/veldra/host.sock";
}

}  // namespace vnbd
