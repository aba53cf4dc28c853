// Where a program finds the driver modules (korrin.so, veldra.so).
#pragma once

#include <string>

namespace tools_common {

// The folder of the running program's executable ("." when it cannot be read).
std::string ProgramDirectory();

// $VELDRA_MODULE_DIR when set; else the installed module folder beside the running program's
// bin folder when it holds korrin.so (an installed program loads the modules installed with
// it, even while the build tree it came from is still there); else buildModuleDir, the build
// tree's module folder, when it holds korrin.so; else the installed module folder.
std::string DriverModuleDirectory(const char* buildModuleDir);

// The same choice for a program in programDirectory.
std::string DriverModuleDirectoryFor(const std::string& programDirectory, const char* buildModuleDir);

}  // namespace tools_common
