// The host's log as a user reads it: plain lines for what happened beside the drivers' traces,
// a cap on its size, and status telling which disks a host that died took with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "tool_process.h"

namespace {

class HostLogTest : public HostTest {
protected:
    // The log where status looks for it: beside the socket, as for a host the tool starts.
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0700), 0);
        log_ = socket_ + ".log";
    }

    // The host's own lines, without their timestamps.
    std::vector<std::string> PlainLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadText(log_));
        for (std::string line; std::getline(in, line);)
            if (size_t at = line.find(" veldra-host: "); at != std::string::npos)
                lines.push_back(line.substr(at + 1));
        return lines;
    }
};

TEST_F(HostLogTest, MountAndUnmountAreLoggedInPlainWordsBesideTheTraces)
{
    StartHost();
    const std::string image = Image("disk.img");
    Create(image, "aes");
    Mount(image, "K");
    Unmount("K");
    std::vector<std::string> lines = PlainLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "veldra-host: mounted K: from " + image), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "veldra-host: unmounted K: (" + image + ")"), lines.end());
    // The plain lines name letters and images, never a handle or an address.
    const std::regex number("0x[0-9a-fA-F]+|[0-9A-F]{8}");
    for (const std::string& line : lines)
        EXPECT_FALSE(std::regex_search(line, number)) << line;
    // The drivers' traces stay in the log.
    const std::string log = ReadText(log_);
    EXPECT_GT(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), lines.size());
}

TEST_F(HostLogTest, StatusNamesTheDisksAHostThatDiedTookWithIt)
{
    StartHost();
    const std::string kept = Image("kept.img"), gone = Image("gone.img");
    Create(kept, "aes");
    Create(gone, "aes");
    Mount(kept, "K");
    Mount(gone, "L");
    Unmount("L");
    StopHost(SIGKILL);
    RunResult r = Tool({"status"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_TRUE(Contains(r.out, "disks:   none; the host ended without unmounting these, which are gone with it:\n"
                                "         K: " +
                                    kept + "\n"))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "L: ")) << r.out;
    nlohmann::json json = nlohmann::json::parse(Tool({"status", "--json"}).out);
    EXPECT_EQ(json["lost_disks"], nlohmann::json::parse(R"([{"letter": "K", "image": ")" + kept + R"("}])"));

    // A host that stops cleanly leaves nothing behind to report, even after one that died.
    StartHost();
    Mount(kept, "M");
    EXPECT_EQ(StopHost(), 0);
    RunResult clean = Tool({"status"});
    EXPECT_TRUE(Contains(clean.out, "disks:   none\n")) << clean.out;
}

TEST_F(HostLogTest, TheLogIsRenamedAsideOnceItPassesItsCap)
{
    StartHost(-1, {"--log-max-bytes", "4096"});
    const std::string image = Image("disk.img");
    Create(image, "aes");
    for (int i = 0; i < 20 && !std::filesystem::exists(log_ + ".1"); ++i) {
        Mount(image, "K");
        Unmount("K");
    }
    ASSERT_TRUE(std::filesystem::exists(log_ + ".1"));
    EXPECT_LE(std::filesystem::file_size(log_ + ".1"), 4096u);
    // The new log is the host's own private file and goes on receiving lines.
    struct stat st;
    ASSERT_EQ(lstat(log_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Mount(image, "K");
    EXPECT_TRUE(Contains(ReadText(log_), "veldra-host: mounted K: from " + image)) << ReadText(log_);
    // status reads across the two halves.
    StopHost(SIGKILL);
    EXPECT_TRUE(Contains(Tool({"status"}).out, "         K: " + image + "\n"));
}

}  // namespace
