#include "socket_path.h"

#include <unistd.h>

#include <cstdlib>

namespace vtools {

std::string DefaultSocketPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (geteuid() != 0 && runtime && runtime[0] == '/')
        return std::string(runtime) + "/veldra/host.sock";
    return "/run/veldra/host.sock";
}

}  // namespace vtools
