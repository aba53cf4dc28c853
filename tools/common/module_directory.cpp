#include "module_directory.h"

#include <unistd.h>

#include <cstdlib>

namespace vtools {

std::string DriverModuleDirectory(const char* buildModuleDir)
{
    if (const char* dir = std::getenv("VELDRA_MODULE_DIR"))
        return dir;
    if (access((std::string(buildModuleDir) + "/korrin.so").c_str(), R_OK) == 0)
        return buildModuleDir;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
    return exe.substr(0, exe.rfind('/')) + "/../lib/veldra";
}

}  // namespace vtools
