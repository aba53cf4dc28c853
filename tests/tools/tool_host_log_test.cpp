// The host's log as a user reads it: plain lines for what happened beside the drivers' traces,
// a cap on its size, and status telling which disks a host that died took with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>

#include "held_disk.h"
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

// One request's traces: its hops in order, and each hop's text.
struct RequestTrace {
    std::vector<std::string> hops;
    std::vector<std::string> texts;
};

// The host's request traces by id ("req C.I HOP: TEXT").
std::map<std::string, RequestTrace> RequestTraces(const std::string& log)
{
    static const std::regex line(R"(req (\d+\.\d+) ([a-z-]+): (.*)$)");
    std::map<std::string, RequestTrace> traces;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);)
        if (std::smatch m; std::regex_search(text, m, line)) {
            traces[m[1]].hops.push_back(m[2]);
            traces[m[1]].texts.push_back(m[3]);
        }
    return traces;
}

// The id of the one request whose remote hop matches.
std::string IdOfRemote(const std::map<std::string, RequestTrace>& traces, const std::regex& remote)
{
    std::string found;
    for (const auto& [id, trace] : traces)
        if (!trace.texts.empty() && trace.hops[0] == "remote" && std::regex_match(trace.texts[0], remote)) {
            EXPECT_TRUE(found.empty()) << "two requests: " << found << " and " << id;
            found = id;
        }
    return found;
}

// How request tracing is switched on, if at all.
struct TraceSwitch {
    const char* name;
    std::vector<std::string> hostArgs;
    const char* environment;  // VELDRA_TRACE_REQUESTS for the host, or null
    bool traced;
};

void PrintTo(const TraceSwitch& sw, std::ostream* out) { *out << sw.name; }

class RequestTraceTest : public HostLogTest, public ::testing::WithParamInterface<TraceSwitch> {
protected:
    void TearDown() override
    {
        unsetenv("VELDRA_TRACE_REQUESTS");
        HostLogTest::TearDown();
    }
};

TEST_P(RequestTraceTest, AReadAndAWriteAreTracedHopByHopUnderOneIdOnlyWhenSwitchedOn)
{
    const TraceSwitch& sw = GetParam();
    if (sw.environment)
        setenv("VELDRA_TRACE_REQUESTS", sw.environment, 1);
    StartHost(-1, sw.hostArgs);
    unsetenv("VELDRA_TRACE_REQUESTS");
    const std::string image = Image("disk.img");
    Create(image, "aes");
    Mount(image, "K");
    {
        HeldDisk disk(socket_, 'K');
        ASSERT_EQ(disk.opened, STATUS_SUCCESS);
        Bytes data(4096, 0x5A);
        ASSERT_EQ(disk.Transfer(true, &data, 8192), STATUS_SUCCESS);
        Bytes back(4096, 0);
        ASSERT_EQ(disk.Transfer(false, &back, 8192), STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    }
    // Every hop traces before the reply goes back, so the lines are in the log by now.
    const std::map<std::string, RequestTrace> traces = RequestTraces(ReadText(log_));
    if (!sw.traced) {
        EXPECT_TRUE(traces.empty()) << ReadText(log_);
        return;
    }
    // The tool's mount reads the first sector too; these are the test's own.
    const std::string write = IdOfRemote(traces, std::regex(R"(write handle \d+ offset 8192 length 4096)"));
    const std::string read = IdOfRemote(traces, std::regex(R"(read handle \d+ offset 8192 length 4096)"));
    ASSERT_FALSE(write.empty()) << ReadText(log_);
    ASSERT_FALSE(read.empty()) << ReadText(log_);
    EXPECT_NE(write, read);
    const RequestTrace& w = traces.at(write);
    const RequestTrace& r = traces.at(read);
    EXPECT_EQ(w.hops, (std::vector<std::string>{"remote", "intake", "worker", "transfer", "crypto", "host-file"}))
        << ReadText(log_);
    EXPECT_EQ(r.hops, (std::vector<std::string>{"remote", "intake", "worker", "transfer", "host-file", "crypto"}))
        << ReadText(log_);
    // Each hop says what it does with the request: the same range all the way down, and the
    // image offset the transfer names is the one the host file is written and read at.
    const std::regex imageOffset(R"(at image offset (\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(w.texts[3], m, imageOffset)) << w.texts[3];
    const std::string at = m[1];
    for (const auto& [trace, verb, cipher, file] :
         {std::tuple{&w, "write", "encrypt", "pwrite"}, std::tuple{&r, "read", "decrypt", "pread"}}) {
        ASSERT_EQ(trace->texts.size(), 6u);
        EXPECT_TRUE(
            Contains(trace->texts[3], std::string(verb) + " volume offset 8192 length 4096 at image offset " + at))
            << trace->texts[3];
        const std::string& crypto = trace->texts[std::string(verb) == "write" ? 4 : 5];
        EXPECT_TRUE(Contains(crypto, std::string(cipher) + " 8 sector(s)")) << crypto;
        const std::string& host = trace->texts[std::string(verb) == "write" ? 5 : 4];
        EXPECT_EQ(host, std::string(file) + " offset " + at + " length 4096");
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, RequestTraceTest,
                         ::testing::Values(TraceSwitch{"Option", {"--trace-requests"}, nullptr, true},
                                           TraceSwitch{"Environment", {}, "1", true},
                                           TraceSwitch{"Off", {}, nullptr, false},
                                           TraceSwitch{"OffInTheEnvironment", {}, "0", false}),
                         [](const ::testing::TestParamInfo<TraceSwitch>& info) { return info.param.name; });

}  // namespace
