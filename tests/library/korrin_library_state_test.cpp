// The crypto service's library state: one state trace for every module request, whether the
// state was still untested or already known, and none for requests that need no module.
#include <algorithm>

#include "korrin_client.h"

namespace {

size_t StateLines(const std::vector<std::string>& lines)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), "GetSecureLibraryState: stInitOK"));
}

TEST_F(KorrinTest, EveryModuleRequestTracesTheLibraryStateOnce)
{
    struct Case {
        int32_t algorithm;
        size_t stateLines;
    } cases[] = {
        {korrin::kXor, 1},  // the first request runs the self-test
        {korrin::kXor, 1},  // later ones find the state known
        {korrin::kTripleDes, 1},
        {5, 1},  // Cobalt: the loader is asked, and finds no module
        {8, 0},  // no name for the number: the loader is not asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        auto record = CreateRecord(c.algorithm, Pattern<64>(9), Pattern<512>(10));
        ASSERT_EQ(Create(&record).status, STATUS_SUCCESS);
        auto lines = Traces();
        EXPECT_EQ(StateLines(lines), c.stateLines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("GetSecureLibraryState", 0) == 0; }),
                  static_cast<long>(c.stateLines));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("SHA test failed, test '0' ")), 0);
    }
}

}  // namespace
