#include <cstdlib>

#include <gtest/gtest.h>

#include "aes/rijndael_path.h"

namespace {

TEST(AesPath, ForcingSwitchesAndReleases)
{
    RijndaelForceTablePath(true);
    EXPECT_FALSE(RijndaelHardwarePathActive());
    RijndaelForceTablePath(false);
    EXPECT_EQ(RijndaelHardwarePathActive(), RijndaelHardwareAvailable());
}

// The environment is read at the first AES call of a process; the death-test child is a fresh
// process that sets it before that call.
TEST(AesPathDeathTest, EnvironmentForcesTablesAtFirstUse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VELDRA_AES_TABLES", "1", 1);
            std::exit(RijndaelHardwarePathActive() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    if (RijndaelHardwareAvailable()) {
        EXPECT_EXIT(
            {
                unsetenv("VELDRA_AES_TABLES");
                std::exit(RijndaelHardwarePathActive() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

}  // namespace
