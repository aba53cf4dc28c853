/*
 * Works out the driver module folder from the environment, the executable's location and a probe
 * for a readable korrin.so.
 */
#include "module_directory.h"

#include <unistd.h>

#include <cstdlib>

namespace tools_common {

namespace {

bool HoldsModules(const std::string& dir) { return access((dir + "/korrin.so").c_str(), R_OK) == 0; }

}  // namespace

std::string DriverModuleDirectoryFor(const std::string& programDirectory, const char* buildModuleDir)
{
    if (const char* dir = std::getenv("VELDRA_MODULE_DIR"))
        return dir;
    std::string installed = programDirectory + "/" VELDRA_MODULES_FROM_BIN;
    // With korrin.so in neither folder the installed path is still returned, so the result need
    // not exist.
    if (HoldsModules(installed) || !HoldsModules(buildModuleDir))
        return installed;
    return buildModuleDir;
}

std::string ProgramDirectory()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    // readlink adds no NUL, so n sets the length; "/opt/x/bin/tool" then gives "/opt/x/bin".
    std::string exe(self, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

std::string DriverModuleDirectory(const char* buildModuleDir)
{
    return DriverModuleDirectoryFor(ProgramDirectory(), buildModuleDir);
}

}  // namespace tools_common
