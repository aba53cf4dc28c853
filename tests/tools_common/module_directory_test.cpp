// Which driver modules a program loads: an installed program its own, a build-tree program the
// build's, and $VELDRA_MODULE_DIR over both.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "module_directory.h"

namespace {

namespace fs = std::filesystem;

TEST(ModuleDirectory, InstalledModulesComeBeforeTheBuildTreeAndTheEnvironmentBeforeBoth)
{
    // mkdtemp replaces the XXXXXX in place, so the array has to be writable.
    char pattern[] = "/tmp/veldra-modules-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern, bin = root + "/prefix/bin", build = root + "/build/modules";
    fs::create_directories(bin);
    // A value inherited from the caller's environment would win over both folders and spoil the
    // first lookup.
    unsetenv("VELDRA_MODULE_DIR");
    // With modules nowhere the program is pointed at its installed folder, which names it.
    const std::string installed = tools_common::DriverModuleDirectoryFor(bin, build.c_str());
    // rfind with position 0 is a prefix test. It is an ASSERT because the loop deletes and
    // recreates this path, which therefore has to lie inside the scratch tree.
    ASSERT_EQ(installed.rfind(bin + "/", 0), 0u) << installed;

    struct Case {
        bool installedHolds, buildHolds;
        const char* environment;
        std::string expected;
    } cases[] = {
        {false, false, nullptr, installed},
        {true, false, nullptr, installed},
        {false, true, nullptr, build},
        {true, true, nullptr, installed},
        {true, true, "/elsewhere/modules", "/elsewhere/modules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.installedHolds) + std::to_string(c.buildHolds) +
                     (c.environment ? c.environment : ""));
        // Both folders are rebuilt for each row, so nothing carries over from the row before. Row
        // three, for example, leaves the installed folder absent and puts korrin.so in the build
        // folder, so the build folder is expected.
        for (auto [dir, holds] : {std::pair{installed, c.installedHolds}, std::pair{build, c.buildHolds}}) {
            fs::remove_all(dir);
            if (holds) {
                fs::create_directories(dir);
                std::ofstream(dir + "/korrin.so") << "module";
            }
        }
        if (c.environment)
            setenv("VELDRA_MODULE_DIR", c.environment, 1);
        EXPECT_EQ(tools_common::DriverModuleDirectoryFor(bin, build.c_str()), c.expected);
        unsetenv("VELDRA_MODULE_DIR");
    }
    fs::remove_all(root);
}

}  // namespace
