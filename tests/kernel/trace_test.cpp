// DbgPrint's formats and the line capture.
#include "kernel_fixture.h"

namespace {

// Prints through DbgPrint and compares whole lines, read either from the capture or from a sink
// callback. A line counts only once its newline arrives: text without one is held and put in front
// of the next print.
TEST_F(KernelTest, DbgPrintFormats)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\KORRIN");
    void* pointer = reinterpret_cast<void*>(uintptr_t(0x1234ABCD));
    DbgPrint("%ws|%wZ|%wC|%08X|%d|%s|%X|%u\n", u"link", &name, static_cast<int>(u'E'), 0xC000009Au, -5, "text",
             0x222001u, 4000000000u);
    DbgPrint("%p\n", pointer);
    DbgPrint("%5d|%-4s|%x|%%|%c\n", 42, "ab", 255u, 'z');
    auto lines = KsTakeTraceLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "link|\\Device\\KORRIN|E|C000009A|-5|text|222001|4000000000");
    // The pointer is padded with zeros to its full width, 16 digits or 8, in upper case and
    // without 0x.
    EXPECT_EQ(lines[1], sizeof(void*) == 8 ? "000000001234ABCD" : "1234ABCD");
    EXPECT_EQ(lines[2], "   42|ab  |ff|%|z");
}

TEST_F(KernelTest, TracesWithoutLineEndJoinTheNextOne)
{
    DbgPrint("12:34:56");
    EXPECT_TRUE(KsTakeTraceLines().empty());
    DbgPrint("Korrin: DriverEntry\n");
    EXPECT_EQ(KsTakeTraceLines(), std::vector<std::string>{"12:34:56Korrin: DriverEntry"});
}

TEST_F(KernelTest, TraceSinkReceivesEveryLine)
{
    std::vector<std::string> seen;
    KsSetTraceSink(
        [](void* context, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
        &seen);
    DbgPrint("one\ntwo\n");
    // The sink holds the address of the local vector, so it is removed before that vector goes
    // away.
    KsSetTraceSink(nullptr, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
