// Captured debugger output, assertions and error-log entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "simkernel.h"
#include "storport.h"

namespace {

TEST(KernelDebugger, PrintsAreCapturedWithTheirSourceAndLevel)
{
    sim::Machine m;
    DbgPrint("plain %d\n", 1);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "ex %s\n", "two");
    StorPortDebugPrint(3, "<Info> port %u\n", 3u);
    auto lines = sim::debug_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].source, sim::DebugLine::Source::DbgPrint);
    EXPECT_EQ(lines[0].text, "plain 1\n");
    EXPECT_EQ(lines[1].source, sim::DebugLine::Source::DbgPrintEx);
    EXPECT_EQ(lines[1].component, uint32_t(DPFLTR_IHVDRIVER_ID));
    EXPECT_EQ(lines[2].source, sim::DebugLine::Source::StorPort);
    EXPECT_EQ(lines[2].level, 3u);
    // The text is the captured lines joined with nothing in between; the line breaks come from the
    // prints themselves.
    EXPECT_EQ(sim::debug_text(), "plain 1\nex two\n<Info> port 3\n");
    std::string longer(600, 'x');
    DbgPrint("%s", longer.c_str());
    EXPECT_EQ(sim::debug_lines().back().text.size(), 511u);  // the debugger's limit
    sim::clear_debug_lines();
    EXPECT_TRUE(sim::debug_lines().empty());
}

TEST(KernelDebugger, TheFilterDropsLevelsAboveItUntilTheNextBoot)
{
    {
        // The inner scope ends this machine before the next is built, so the filter set here has a
        // boot to be reset by.
        sim::Machine m;
        // A lower number is more severe: error is 0 and info is 3, so this filter lets level 0
        // through and drops level 3.
        sim::set_debug_filter_level(DPFLTR_ERROR_LEVEL);
        StorPortDebugPrint(3, "info\n");
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "ex info\n");
        StorPortDebugPrint(DPFLTR_ERROR_LEVEL, "error\n");
        DbgPrint("plain\n");  // no level: always taken
        EXPECT_EQ(sim::debug_text(), "error\nplain\n");
    }
    sim::Machine next;
    // The same level 3 that was dropped above is taken now, which shows that the filter did not
    // carry over.
    StorPortDebugPrint(3, "info again\n");
    EXPECT_EQ(sim::debug_text(), "info again\n");
}

TEST(KernelDebugger, OnlyTheNewestLinesAreKeptPastTheLimit)
{
    sim::MachineConfig c;
    c.debug_line_limit = 3;
    sim::Machine m(c);
    for (int i = 0; i < 5; ++i)
        DbgPrint("%d", i);
    // Five prints against a limit of three push out "0" and "1", and those two are what the
    // dropped counter reports.
    EXPECT_EQ(sim::debug_text(), "234");
    EXPECT_EQ(sim::debug_lines_dropped(), 2u);
}

TEST(KernelDebugger, PrintsFromEveryProcessorKeepTheirOrderAndTheLimit)
{
    constexpr int kThreads = 4, kLines = 500;
    constexpr size_t kLimit = 700;
    sim::MachineConfig c;
    // The threads may interleave in any way in this mode, so the checks below rely only on what
    // holds for every interleaving: 2000 lines printed, 700 kept, 1300 dropped.
    c.mode = sim::Mode::FreeRunning;
    c.debug_line_limit = kLimit;
    sim::Machine m(c);
    for (int t = 0; t < kThreads; ++t)
        sim::spawn([t] {
            for (int i = 0; i < kLines; ++i)
                StorPortDebugPrint(3, "%d %d\n", t, i);
        });
    ASSERT_TRUE(sim::run_until_idle());
    auto lines = sim::debug_lines();
    ASSERT_EQ(lines.size(), kLimit);
    EXPECT_EQ(sim::debug_lines_dropped(), uint64_t(kThreads * kLines) - kLimit);
    // -1 means that no kept line of that thread has been seen yet. The list has one entry per
    // thread and must grow with kThreads, as entries left out would start at 0.
    int last[kThreads] = {-1, -1, -1, -1};
    std::string text;
    for (auto& l : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.text.c_str(), "%d %d", &t, &i), 2);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_GT(i, last[t]);  // each thread's lines in its order, none lost between the kept ones
        // A thread's first kept line can have any number, since its older ones may have been
        // dropped. Only from its second kept line on must the numbers be consecutive.
        if (last[t] >= 0) {
            EXPECT_EQ(i, last[t] + 1);
        }
        last[t] = i;
        text += l.text;
    }
    for (int t = 0; t < kThreads; ++t) {
        // A thread that printed early may have lost all its lines, so one with none kept is
        // skipped.
        if (last[t] >= 0) {
            EXPECT_EQ(last[t], kLines - 1);  // a thread's newest lines are those kept
        }
    }
    EXPECT_EQ(sim::debug_text(), text);
    sim::clear_debug_lines();
    EXPECT_TRUE(sim::debug_lines().empty());
    // Clearing removes the kept lines but leaves the dropped count at 1300.
    EXPECT_EQ(sim::debug_lines_dropped(), uint64_t(kThreads * kLines) - kLimit);
}

TEST(KernelDebugger, AssertionsAreRecordedAndExecutionGoesOn)
{
    sim::Machine m;
    int after = 0;
    // This is the kernel macro, not a gtest one: a false condition is recorded and the next
    // statement still runs.
    ASSERT(1 + 1 == 3);
    after = 1;
    EXPECT_EQ(after, 1);
    DbgBreakPoint();
    auto a = sim::assertions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].expression, "1 + 1 == 3");
    EXPECT_NE(a[0].file.find("debug_test.cpp"), std::string::npos);
    EXPECT_NE(sim::debug_text().find("Assertion failed"), std::string::npos);
    EXPECT_EQ(sim::breakpoints(), 1u);
    // The rule checker reports it with its place, so the test or run that hit it fails.
    ASSERT_EQ(sim::violation_count(sim::Rule::FailedAssert), 1u);
    EXPECT_NE(sim::violations()[0].text.find("debug_test.cpp:"), std::string::npos);
    // This comes last because the checks above read the violation. Without it, the recorded assert
    // would count against this test.
    sim::acknowledge_failed_asserts();
}

// A fuzz run asks for the other verdict: the process ends at the assert, naming its place.
TEST(KernelDebugger, AssertEndsTheProcessWhenAskedTo)
{
    // In this style gtest runs the test binary again for the child instead of carrying on from a
    // bare fork, so the child does not inherit a half-copied set of threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs only in the child, so neither its machine nor its abort setting reaches this
    // process. The pattern is matched against the child's error output, with the plus sign escaped
    // because it is a regular expression.
    EXPECT_DEATH(
        {
            sim::Machine m;
            sim::set_abort_on_failed_assert(true);
            ASSERT(2 + 2 == 5);
        },
        "driver assert failed: .*debug_test.cpp:[0-9]+: 2 \\+ 2 == 5");
    sim::Machine m;
    ASSERT(2 + 2 == 5);  // this process never asked: recorded, execution goes on
    EXPECT_EQ(sim::violation_count(sim::Rule::FailedAssert), 1u);
    sim::acknowledge_failed_asserts();
}

TEST(KernelErrorLog, PacketsAreCapturedWithInsertionStrings)
{
    sim::Machine m;
    DEVICE_OBJECT dev{};
    const char16_t name[] = u"\\Driver\\pellmor";
    // Bytes, not characters: 15 characters and the NUL at 2 bytes each make 32.
    size_t name_bytes = sizeof name;  // with its NUL
    auto* e = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(&dev, UCHAR(sizeof(IO_ERROR_LOG_PACKET) + name_bytes)));
    ASSERT_NE(e, nullptr);
    e->MajorFunctionCode = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    e->ErrorCode = 0x40000002;
    e->UniqueErrorValue = 7;
    e->NumberOfStrings = 1;
    // The offset counts bytes from the start of the packet and must agree with the copy below. The
    // string fills bytes 40 to 71, inside the allocated size.
    e->StringOffset = 40;
    std::memcpy(reinterpret_cast<char*>(e) + 40, name, name_bytes);
    // Writing hands the packet over, so e must not be used afterwards; the checks read the
    // captured entry instead.
    IoWriteErrorLogEntry(e);
    auto log = sim::error_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].io_object, &dev);
    EXPECT_EQ(log[0].packet.ErrorCode, 0x40000002);
    EXPECT_EQ(log[0].packet.UniqueErrorValue, 7u);
    ASSERT_EQ(log[0].strings_narrow.size(), 1u);
    EXPECT_EQ(log[0].strings_narrow[0], "\\Driver\\pellmor");
    EXPECT_EQ(log[0].bytes.size(), sizeof(IO_ERROR_LOG_PACKET) + name_bytes);
    EXPECT_TRUE(m.shutdown().clean());
}

TEST(KernelErrorLog, SizeLimitsAndUnwrittenEntries)
{
    sim::boot();
    DEVICE_OBJECT dev{};
    EXPECT_EQ(IoAllocateErrorLogEntry(&dev, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    // 40 bytes cannot hold the fixed packet, while the 48 used below can.
    EXPECT_EQ(IoAllocateErrorLogEntry(&dev, 40), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 48), nullptr);
    EXPECT_NE(IoAllocateErrorLogEntry(&dev, 48), nullptr);  // never written
    sim::ShutdownReport r = sim::shutdown();
    // Only the one successful allocation is reported; the three refused ones leave nothing behind.
    ASSERT_EQ(r.leaks.size(), 1u);
    EXPECT_NE(r.leaks[0].find("never written"), std::string::npos);
}

}  // namespace
