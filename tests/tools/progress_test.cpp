// The progress reporter: what a terminal, a pipe and a script each get.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "prompts/progress.h"

namespace {

using veldractl::ProgressReporter;
using veldractl::ProgressStyle;

// Captures what a reporter writes, with a clock the test moves.
struct Capture {
    // open_memstream keeps text and size up to date only at a flush or close, and may move the
    // buffer as it grows. Both stand above out because their initializers must run before it takes
    // their addresses.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    // In seconds; the tests move it by hand, so rates and times come out exact.
    double now = 100.0;
    ~Capture()
    {
        // Closing comes first: it can still write to the buffer, which free() then releases.
        std::fclose(out);
        std::free(text);
    }
    // Returns everything written since the start, not just the new part, so an unchanged result
    // proves that nothing more was drawn.
    std::string Take()
    {
        std::fflush(out);
        return std::string(text, size);
    }
    ProgressReporter Make(ProgressStyle style, bool terminal, int64_t total)
    {
        // The clock holds this, so the Capture must outlive the reporter and stay where it is;
        // each test declares it first.
        return ProgressReporter("filling", total, style, out, terminal, [this] { return now; });
    }
};

TEST(ProgressTest, TerminalGetsABarWithRateAndTimeLeft)
{
    Capture c;
    ProgressReporter p = c.Make(ProgressStyle::Auto, true, 100 << 20);
    c.now += 2;
    p.Update(25 << 20);  // 12.5 MiB/s, 75 MiB left: 6 s
    std::string first = c.Take();
    EXPECT_NE(first.find("\rfilling ["), std::string::npos) << first;
    EXPECT_NE(first.find(" 25%"), std::string::npos) << first;
    EXPECT_NE(first.find("12.5 MiB/s"), std::string::npos) << first;
    EXPECT_NE(first.find("00:06 left"), std::string::npos) << first;
    EXPECT_EQ(first.find('\n'), std::string::npos) << "a bar redraws in place";
    // Updates closer together than a quarter second draw nothing.
    c.now += 0.1;
    p.Update(30 << 20);
    EXPECT_EQ(c.Take(), first);
    c.now += 2;
    p.Update(100 << 20);
    // 4.1 s after the start, shown as 00:04 in total.
    p.Finish(true);
    std::string all = c.Take();
    EXPECT_NE(all.find("100%"), std::string::npos) << all;
    EXPECT_NE(all.find("00:04 total"), std::string::npos) << all;
    EXPECT_EQ(all.back(), '\n');
}

TEST(ProgressTest, NothingWhenNotATerminalOrTurnedOff)
{
    for (auto [style, terminal] : {std::pair{ProgressStyle::Auto, false}, std::pair{ProgressStyle::None, true}}) {
        Capture c;
        ProgressReporter p = c.Make(style, terminal, 4096);
        // A whole second passes, so the silence cannot come from the quarter-second limit on
        // redraws.
        c.now += 1;
        p.Update(2048);
        p.Finish(true);
        EXPECT_EQ(c.Take(), "");
    }
}

TEST(ProgressTest, JsonLinesForScriptsEndWithTheOutcome)
{
    for (bool ok : {true, false}) {
        Capture c;
        ProgressReporter p = c.Make(ProgressStyle::Json, false, 1000);
        c.now += 1;
        // 250 bytes in 1 s leave 750 at 250 B/s: 3 s.
        p.Update(250);
        c.now += 1;
        // The rate is the average since the start: 400 bytes in 2 s make 200 B/s, where the last
        // second alone would make 150. The 600 left take 3 s.
        p.Update(400);
        p.Finish(ok);
        std::string text = c.Take();
        EXPECT_EQ(text, std::string("{\"progress\":\"filling\",\"done\":250,\"total\":1000,\"bytes_per_second\":250,"
                                    "\"seconds_left\":3}\n"
                                    "{\"progress\":\"filling\",\"done\":400,\"total\":1000,\"bytes_per_second\":200,"
                                    "\"seconds_left\":3}\n"
                                    "{\"progress\":\"filling\",\"done\":400,\"total\":1000,\"bytes_per_second\":200,"
                                    "\"seconds_left\":3,\"finished\":") +
                            (ok ? "true" : "false") + "}\n");
    }
}

TEST(ProgressTest, StylesAndFormats)
{
    ProgressStyle s;
    EXPECT_TRUE(veldractl::ParseProgressStyle("json", &s));
    EXPECT_EQ(s, ProgressStyle::Json);
    EXPECT_TRUE(veldractl::ParseProgressStyle("none", &s));
    EXPECT_EQ(s, ProgressStyle::None);
    EXPECT_FALSE(veldractl::ParseProgressStyle("bar", &s));
    EXPECT_EQ(veldractl::FormatRate(512), "512 B/s");
    EXPECT_EQ(veldractl::FormatRate(3.5 * (1 << 30)), "3.5 GiB/s");
    // Rounding carries into the minutes: 59.6 becomes 60 s, written 01:00 and not 00:60.
    EXPECT_EQ(veldractl::FormatDuration(59.6), "01:00");
    EXPECT_EQ(veldractl::FormatDuration(3 * 3600 + 62), "3:01:02");
}

}  // namespace
