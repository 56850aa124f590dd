// The return log's writers: limits, the full message, error lines and concurrent appenders.
#include <atomic>

#include "mgmt_fixture.h"
#include "simkernel.h"

namespace mgmt_test {
namespace {

using RetLog = MgmtTest;

// Fills the text to exactly `len` bytes.
void fill_to(zid* z, uint32_t len) {
    qx_log_ret_clear(z);
    std::string chunk(100, 'a');
    while (qx_log_ret_len(z) + 101 <= len) qx_log_ret_printf("%s\n", chunk.c_str());
    while (qx_log_ret_len(z) < len) qx_log_ret_putc('b');
}

TEST_F(RetLog, ALineThatDoesNotFitIsDroppedWholeAndAShorterOneStillFits) {
    fill_to(z, 49100);
    ASSERT_EQ(qx_log_ret_len(z), 49100u);
    EXPECT_EQ(qx_log_ret_printf("%s", std::string(30, 'x').c_str()), QX_ERROR_RANGE);
    EXPECT_EQ(qx_log_ret_len(z), 49100u);
    EXPECT_EQ(qx_log_ret_printf("%s", std::string(15, 'y').c_str()), 0);
    EXPECT_EQ(qx_log_ret_len(z), 49115u);
    EXPECT_EQ(std::string(qx_log_ret_text(z)).substr(49100), std::string(15, 'y'));
    EXPECT_EQ(th::count_printed("*** qx_log: error, return log is full"), 1u);
    // Writers other than the formatted one report each refusal.
    fill_to(z, QX_RET_LOG_MAX);
    th::clear_printed();
    EXPECT_EQ(qx_log_ret_putc('z'), QX_ERROR_RANGE);
    EXPECT_EQ(qx_log_ret_puts(z->user_bufwrite, "z"), QX_ERROR_RANGE);
    EXPECT_EQ(th::count_printed("return log is full"), 2u);
}

TEST_F(RetLog, ErrorLines) {
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_log_ret_error(1, -1, "x"), 0);
    EXPECT_EQ(qx_log_ret_status(z), 1);
    EXPECT_EQ(qx_log_ret_errors(z), 0u);
    EXPECT_EQ(qx_log_ret_len(z), 0u);

    EXPECT_EQ(qx_log_ret_error(22, 256, "Bad Logsize"), 0);
    EXPECT_STREQ(qx_log_ret_text(z), "Error [  22] Bad Logsize 256\n\r");
    EXPECT_EQ(qx_log_ret_errors(z), 1u);
    EXPECT_EQ(qx_log_ret_status(z), 22);

    qx_log_ret_clear(z);
    EXPECT_EQ(qx_log_ret_error(4, -1, "CMD Line Header"), 0);
    EXPECT_EQ(qx_log_ret_len(z), 30u);
    qx_log_ret_printf("next\n");
    EXPECT_STREQ(qx_log_ret_text(z), "Error [   4] CMD Line Header\n\rnext\n");
}

// The fit test takes the line as it will be appended: a line that would end past the readable log is
// refused, while the status and count are recorded.
TEST_F(RetLog, AnErrorLineNeverEndsPastTheLog) {
    fill_to(z, QX_RET_LOG_MAX - 20);
    EXPECT_EQ(qx_log_ret_error(7, 12345, "Some text"), QX_ERROR_RANGE);
    EXPECT_EQ(qx_log_ret_len(z), QX_RET_LOG_MAX - 20);
    EXPECT_EQ(qx_log_ret_status(z), 7);
    EXPECT_EQ(qx_log_ret_errors(z), 1u);
    EXPECT_EQ(z->user_bufwrite[QX_RET_LOG_BYTES], 0);
}

TEST_F(RetLog, SmallWriters) {
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_log_ret_putc(0), 0);
    EXPECT_EQ(qx_log_ret_puts(z->user_bufwrite, "ab"), 0);
    EXPECT_EQ(qx_log_ret_printf("%c%c", 'c', 0), 0);  // a NUL inside a line becomes a blank
    EXPECT_STREQ(qx_log_ret_text(z), ".abc ");
    EXPECT_EQ(qx_log_ret_len(z), 5u);
    z->init_complete = 0;
    EXPECT_EQ(qx_log_ret_printf("dropped\n"), 0);
    EXPECT_EQ(qx_log_ret_len(z), 5u);
    z->init_complete = 1;
    std::string long_line(200, 'q');
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_log_ret_printf("%s", long_line.c_str()), 0);
    EXPECT_EQ(qx_log_ret_len(z), 119u);
}

// A command's lines and the scan's lines appended at the same time on free-running processors: every line
// lands whole, none is lost, and the text stays within the limit.
TEST(RetLogRace, ConcurrentAppendersKeepTheirLinesWhole) {
    sim::MachineConfig config;
    config.mode = sim::Mode::FreeRunning;
    config.processors = 3;
    sim::boot(config);
    zid* z = th::boot_root();
    qx_log_ret_clear(z);
    constexpr int kLines = 3000;  // 2 x 3000 x 16 bytes pass the limit: the tail is refused whole
    std::atomic<int> refused{0};
    auto writer = [&](char tag) {
        for (int i = 0; i < kLines; i++)
            if (qx_log_ret_printf("%c%013d\n", tag, i) != 0) refused++;
    };
    sim::ThreadId a = sim::spawn([&] { writer('A'); });
    sim::ThreadId b = sim::spawn([&] { writer('B'); });
    ASSERT_TRUE(sim::join(a));
    ASSERT_TRUE(sim::join(b));
    std::string text = qx_log_ret_text(z);
    EXPECT_EQ(text.size(), qx_log_ret_len(z));
    EXPECT_LE(text.size(), QX_RET_LOG_MAX);
    EXPECT_EQ(text.size() % 15, 0u);
    EXPECT_EQ(text.size() / 15 + refused.load(), (size_t)(2 * kLines));
    int last[2] = {-1, -1};
    for (size_t at = 0; at + 15 <= text.size(); at += 15) {
        std::string line = text.substr(at, 15);
        ASSERT_TRUE(line[0] == 'A' || line[0] == 'B') << line;
        ASSERT_EQ(line[14], '\n');
        int n = std::stoi(line.substr(1, 13));
        int& prev = last[line[0] - 'A'];
        EXPECT_GT(n, prev);  // each writer's lines keep their order
        prev = n;
    }
    th::shutdown_root();
    sim::shutdown();
}

}  // namespace
}  // namespace mgmt_test
