// The calibrated cost of a new key slot: what it picks for machines of different speed and
// memory (a modelled derivation), and the memory bound it works within.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

#include "image_format/image_header.h"
#include "image_format/kdf_calibration.h"

namespace {

using namespace veldractl;

struct CalibrationCase {
    const char* name;
    double kibPassesPerMs;  // the modelled machine: time = memory x (passes + 1) / this, the first touch
                            // of the memory costing a pass
    CalibrationGoal goal;
    KdfParameters expected;
};

CalibrationGoal Goal(uint32_t lanes, uint64_t maxMem = kKdfDefaultMaxMemKiB, uint32_t memory = 0, uint32_t passes = 0)
{
    CalibrationGoal g;
    g.lanes = lanes;
    g.maxMemKiB = maxMem;
    g.memoryKiB = memory;
    g.passes = passes;
    return g;
}

void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class CalibrationTest : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationTest, PicksMemoryFirstThenPassesWithinTheBoundsAndTheCap)
{
    const CalibrationCase& c = GetParam();
    int measured = 0;
    auto model = [&](const KdfParameters& kdf) {
        ++measured;
        return double(kdf.memLimitKiB) * (kdf.opsLimit + 1) / c.kibPassesPerMs;
    };
    KdfParameters kdf{};
    ASSERT_TRUE(CalibrateKdf(c.goal, model, &kdf));
    EXPECT_EQ(kdf.opsLimit, c.expected.opsLimit);
    EXPECT_EQ(kdf.memLimitKiB, c.expected.memLimitKiB);
    EXPECT_EQ(kdf.parallelism, c.expected.parallelism);
    EXPECT_LE(measured, 2);
    EXPECT_TRUE(ValidKdfParameters(kdf));
    EXPECT_TRUE(WithinCap(kdf, kAcceptedKdfCap));
    EXPECT_LE(kdf.memLimitKiB, std::max<uint64_t>(c.goal.maxMemKiB, c.goal.memoryKiB));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, CalibrationTest,
    ::testing::Values(
        // 1 GiB a pass in 0.1 ms: all the memory and the cap's passes, never more.
        CalibrationCase{"FastMachine", 1e7, Goal(4), {10, 1u << 20, 4}},
        // 1 GiB a pass in 256 ms: 1 GiB, then seven passes (and the first touch) make two seconds.
        CalibrationCase{"Desktop", 4096, Goal(4), {7, 1u << 20, 4}},
        // 64 MiB a pass in about 0.67 s: two passes over 64 MiB.
        CalibrationCase{"SlowMachine", 98.4, Goal(1), {2, 64 * 1024, 1}},
        // Too slow for more than the format's minimum memory.
        CalibrationCase{"VerySlowMachine", 1, Goal(2), {2, 2 * kKdfMinLaneMemKiB, 2}},
        // Memory grows in whole MiB per lane.
        CalibrationCase{"FourLanesAligned", 1024, Goal(4), {2, 679936, 4}},
        // A machine that can spare 256 MiB gets 256 MiB however fast it is.
        CalibrationCase{"LittleMemory", 4096, Goal(4, 256 * 1024), {10, 256 * 1024, 4}},
        // Memory given: the passes are measured for it.
        CalibrationCase{"MemoryGiven", 1024, Goal(1, kKdfDefaultMaxMemKiB, 512 * 1024), {3, 512 * 1024, 1}},
        // Passes given: the memory is measured for them.
        CalibrationCase{"PassesGiven", 1024, Goal(4, kKdfDefaultMaxMemKiB, 0, 4), {4, 409600, 4}},
        CalibrationCase{"BothGiven", 1, Goal(1, kKdfDefaultMaxMemKiB, 8192, 3), {3, 8192, 1}}),
    [](const ::testing::TestParamInfo<CalibrationCase>& info) { return std::string(info.param.name); });

TEST(CalibrationTest, AFailedMeasurementIsReported)
{
    KdfParameters kdf{};
    EXPECT_FALSE(CalibrateKdf(
        Goal(1), [](const KdfParameters&) { return -1.0; }, &kdf));
}

TEST(CalibrationTest, TheMemoryBoundIsTheLeastOfOneGibAQuarterOfPhysicalAndHalfOfAvailable)
{
    EXPECT_EQ(CalibrationMemoryBoundKiB({64ull << 20, 32ull << 20}), 1u << 20);
    EXPECT_EQ(CalibrationMemoryBoundKiB({2ull << 20, 2ull << 20}), 512u * 1024);
    EXPECT_EQ(CalibrationMemoryBoundKiB({16ull << 20, 1ull << 20}), 512u * 1024);
}

}  // namespace
