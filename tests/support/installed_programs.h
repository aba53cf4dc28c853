// The shipped programs as installed into the tests' prefix: the test InstallForProcessTests puts
// them there before any test that runs them (a test program made with veldra_test INSTALLED,
// which compiles these paths in).
#pragma once

#include <cstdlib>
#include <string>

#ifndef VELDRA_INSTALLED_TOOL
#error "a test program that runs the installed programs is made with veldra_test(NAME INSTALLED ...)"
#endif

inline std::string ToolPath() { return VELDRA_INSTALLED_TOOL; }
inline std::string HostPath() { return VELDRA_INSTALLED_HOST; }
inline std::string PluginPath() { return VELDRA_INSTALLED_PLUGIN; }

// The programs started from here find their host, driver modules, plugin and libraries as a
// user's do: the overrides that could point them elsewhere (into a build tree, say) are cleared.
inline void ClearProgramOverrides()
{
    for (const char* name : {"VELDRA_HOST", "VELDRA_MODULE_DIR", "VELDRA_NBD_PLUGIN", "LD_LIBRARY_PATH"})
        unsetenv(name);
}
