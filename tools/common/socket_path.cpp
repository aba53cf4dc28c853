#include "socket_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vtools {

std::string DefaultSocketPathFor(uid_t uid, const char* runtimeDir, const std::string& runUser)
{
    if (uid == 0)
        return "/run/veldra/host.sock";
    if (runtimeDir && runtimeDir[0] == '/')
        return std::string(runtimeDir) + "/veldra/host.sock";
    // A user can never make /run/veldra: the user's own runtime folder when the system keeps
    // one, else a folder of the user's in /tmp (its owner and mode are checked before use).
    std::string own = runUser + "/" + std::to_string(uid);
    struct stat st;
    if (stat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0077) == 0)
        return own + "/veldra/host.sock";
    return "/tmp/veldra-" + std::to_string(uid) + "/host.sock";
}

std::string DefaultSocketPath() { return DefaultSocketPathFor(geteuid(), std::getenv("XDG_RUNTIME_DIR"), "/run/user"); }

}  // namespace vtools
