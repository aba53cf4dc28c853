#include "socket_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tools_common {

std::string DefaultSocketPathFor(uid_t uid, const char* runtimeDir, const std::string& runUser, const std::string& tmp)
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
    return FallbackSocketDirectory(uid, tmp) + "/host.sock";
}

std::string FallbackSocketDirectory(uid_t uid, const std::string& tmp)
{
    const std::string name = "veldra-" + std::to_string(uid);
    auto mine = [uid](const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0077) == 0;
    };
    const std::string fixed = tmp + "/" + name;
    struct stat st;
    if (lstat(fixed.c_str(), &st) != 0 || mine(fixed))
        return fixed;
    // Another user made the fixed name first: a folder of the user's own with a random suffix,
    // found again by its owner and mode, or made now.
    std::string found;
    if (DIR* dir = opendir(tmp.c_str())) {
        while (struct dirent* e = readdir(dir)) {
            std::string entry = e->d_name;
            if (entry.rfind(name + "-", 0) == 0 && mine(tmp + "/" + entry) && (found.empty() || entry < found))
                found = entry;
        }
        closedir(dir);
    }
    if (!found.empty())
        return tmp + "/" + found;
    std::string pattern = fixed + "-XXXXXX";
    if (geteuid() == uid && mkdtemp(pattern.data()))
        return pattern;
    return fixed;
}

std::string DefaultSocketPath() { return DefaultSocketPathFor(geteuid(), std::getenv("XDG_RUNTIME_DIR"), "/run/user"); }

}  // namespace tools_common
