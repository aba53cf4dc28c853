// The tool's derivation cost for a new key slot: the default measured on this machine, the
// test cost that takes its place, and the option checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

#include "image_format/kdf_calibration.h"
#include "verbs/key_options.h"

namespace {

using namespace veldractl;

// The default, measured on this machine: the stated bounds hold whatever its speed.
TEST(DefaultKdfTest, TheCostChosenHereStaysWithinTheBoundsAndTheCap)
{
    // The variable replaces the measurement, so it has to be gone for the real default to be
    // tested.
    unsetenv("VELDRACTL_KDF_DEFAULT");
    KdfParameters kdf{};
    std::string error;
    ASSERT_TRUE(ResolveKdf(KdfOptions{}, &kdf, &error)) << error;
    const MachineMemory memory = ReadMachineMemory();
    EXPECT_LE(kdf.memLimitKiB, kKdfDefaultMaxMemKiB);
    // A quarter of this machine's memory: one with half of it still derives it in half of its own.
    EXPECT_LE(kdf.memLimitKiB, memory.physicalKiB / 4);
    // Lanes are bounded by the smaller of the fixed maximum and the processors online, so a
    // two-processor machine may get at most two.
    EXPECT_LE(kdf.parallelism, std::min(kKdfDefaultMaxLanes, OnlineProcessors()));
    EXPECT_GE(kdf.opsLimit, 2u);
    EXPECT_TRUE(ValidKdfParameters(kdf));
    EXPECT_TRUE(WithinCap(kdf, kAcceptedKdfCap));
}

TEST(DefaultKdfTest, TheTestCostTakesThePlaceOfTheMeasurement)
{
    // The value reads passes:KiB:lanes, as the three checks below confirm.
    setenv("VELDRACTL_KDF_DEFAULT", "1:8192:1", 1);
    KdfParameters kdf{};
    std::string error;
    ASSERT_TRUE(ResolveKdf(KdfOptions{}, &kdf, &error)) << error;
    EXPECT_EQ(kdf.opsLimit, 1u);
    EXPECT_EQ(kdf.memLimitKiB, 8192u);
    EXPECT_EQ(kdf.parallelism, 1u);
    // Lanes asked for get their memory.
    KdfOptions lanes;
    // Memory is left unset, so it follows the lanes: 8192 KiB for one lane becomes 2 * 8192 =
    // 16384 for two.
    lanes.parallelism = 2;
    ASSERT_TRUE(ResolveKdf(lanes, &kdf, &error)) << error;
    EXPECT_EQ(kdf.memLimitKiB, 16384u);
    unsetenv("VELDRACTL_KDF_DEFAULT");
}

// One refused request. The message is only a fragment that the error has to contain, and laneLimit
// is the most lanes the caller of ResolveKdf accepts.
struct OptionCase {
    const char* name;
    KdfOptions options;
    uint32_t laneLimit;
    const char* environment;
    const char* message;
};

// Arguments are KiB, passes, lanes and milliseconds, in that order; all are int64_t, so the
// compiler will not notice a swap.
KdfOptions Options(int64_t memory, int64_t passes, int64_t lanes, int64_t time, bool above = false)
{
    KdfOptions o;
    o.memoryKiB = memory;
    o.passes = passes;
    o.parallelism = lanes;
    o.timeMs = time;
    o.allowAbove = above;
    return o;
}

// Marks an option the user did not give, which is different from 0: zero passes is a given value
// and is refused.
constexpr int64_t U = KdfOptions::kUnset;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in OptionCase's namespace;
// without it a failure would print the parameter's raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class KdfOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(KdfOptionTest, IsRefusedWithOneLine)
{
    const OptionCase& c = GetParam();
    // Set for each case, since the last two rows test the variable's own checks and the others
    // need a known base cost.
    setenv("VELDRACTL_KDF_DEFAULT", c.environment, 1);
    KdfParameters kdf{};
    std::string error;
    EXPECT_FALSE(ResolveKdf(c.options, &kdf, &error, c.laneLimit));
    unsetenv("VELDRACTL_KDF_DEFAULT");
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// The rows separate limits that lie close together. 16384 KiB over 4 lanes leaves 4096 each, too
// little although the total is enough for two lanes. 17 passes are out of range, while 11 pass
// that check and fail at the cap. A time with both memory and passes given leaves nothing to pick.
INSTANTIATE_TEST_SUITE_P(
    Refused, KdfOptionTest,
    ::testing::Values(
        OptionCase{"NoPasses", Options(U, 0, U, U), 16, "1:8192:1", "out of range"},
        OptionCase{"TooManyPasses", Options(U, 17, U, U), 16, "1:8192:1", "out of range"},
        OptionCase{"TooLittleMemory", Options(4096, U, U, U), 16, "1:8192:1", "out of range"},
        OptionCase{"TooLittleMemoryPerLane", Options(16384, U, 4, U), 16, "1:8192:1", "out of range"},
        OptionCase{"TooManyLanes", Options(U, U, 17, U), 16, "1:8192:1", "--kdf-parallelism must be"},
        OptionCase{"LanesOnAVersionOneHeader", Options(U, U, 2, U), 1, "1:8192:1", "one lane"},
        OptionCase{"TimeTooShort", Options(U, U, U, 5), 16, "1:8192:1", "--kdf-time must be"},
        OptionCase{"TimeWithNothingToPick", Options(8192, 1, U, 100), 16, "1:8192:1", "without one of"},
        OptionCase{"AboveTheCap", Options(8192, 11, U, U), 16, "1:8192:1", "above the accepted cap"},
        OptionCase{"AboveTheCapPicked", Options(U, 11, U, U), 16, "", "above the accepted cap"},
        OptionCase{"MalformedTestCost", Options(U, U, U, U), 16, "1:8192", "VELDRACTL_KDF_DEFAULT must be"},
        OptionCase{"TestCostOutOfRange", Options(U, U, U, U), 16, "1:4096:1", "VELDRACTL_KDF_DEFAULT must be"}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

}  // namespace
