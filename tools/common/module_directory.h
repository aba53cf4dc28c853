// Where a program finds the driver modules (korrin.so, veldra.so).
#pragma once

#include <string>

namespace vtools {

// $VELDRA_MODULE_DIR when set; else buildModuleDir, the build tree's module folder, when it
// holds korrin.so; else lib/veldra beside the bin folder of the running program.
std::string DriverModuleDirectory(const char* buildModuleDir);

}  // namespace vtools
