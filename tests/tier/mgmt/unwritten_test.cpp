// What the reports, the state dumps and the information logs show of a drive must have been written by
// someone. The pool hands out blocks filled with 0xA5, so a field read from memory nothing wrote shows as
// a5a5... (or its decimal) in a text, or as a run of 0xA5 bytes in a log. The drive is made by the
// product's creation and found again by a restart (the import path), the two ways its blocks are taken.
#include <cstring>
#include <string>
#include <vector>

#include "mgmt_fixture.h"
#include "qx_meta_update.h"
#include "qx_reports.h"
#include "qx_vmap.h"

namespace mgmt_test {
namespace {

// Texts a field of 16, 32 or 64 bits filled with 0xA5 prints as: hexadecimal either case, the hex dumps'
// spaced bytes, decimal and signed decimal.
const char* const kFillTexts[] = {"a5a5", "A5A5", "a5 a5 a5 a5", "A5 A5 A5 A5", "42405", "2779096485",
                                  "-1515870811", "11936128518282651045", "-6510615555426900571"};

// The first line of `text` that shows the fill; empty when none does.
std::string fill_line(const std::string& text) {
    for (const char* f : kFillTexts) {
        size_t at = text.find(f);
        if (at == std::string::npos) continue;
        size_t from = text.rfind('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        size_t to = text.find('\n', at);
        return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    return "";
}

bool fill_run(const std::vector<uint8_t>& b) {
    for (size_t i = 0; i + 4 <= b.size(); i++)
        if (b[i] == 0xA5 && b[i + 1] == 0xA5 && b[i + 2] == 0xA5 && b[i + 3] == 0xA5) return true;
    return false;
}

std::string printed_text() {
    std::string all;
    for (const std::string& l : th::printed_lines()) all += l;
    return all;
}

// A history row as get code 5 prints it.
std::string history_row(bool next, uint32_t index, const uint32_t (&w)[7]) {
    char b[128];
    snprintf(b, sizeof b, "%c[%2d] %7x   %3x       %7x   %3x %7x   %7x    %7x\n", next ? '*' : ' ', (int)index, w[0],
             w[1], w[2], w[3], w[4], w[5], w[6]);
    return b;
}

class Unwritten : public MgmtTest {
  public:
    tdisk* td = nullptr;

    // A tiered drive of 128 pages of 1 MiB, 8 pages per map region, made by the product's creation.
    void SetUp() override {
        MgmtTest::SetUp();
        th::CreateDesc d;
        d.page_bytes = 0x100000;
        d.pages_per_region = 8;
        d.tier[0].members.push_back(member(64));
        d.tier[1].members.push_back(member(64));
        d.tier[1].media = 0;
        th::Created c = th::create_drive(d);
        ASSERT_EQ(c.rc, 0);
        td = c.td;
        ASSERT_EQ(td->maxpages, 128u);
    }
    void restart() {
        ASSERT_EQ(qx_ddf_update_all(z), 0);
        th::shutdown_root();
        z = th::start_engine();
        ASSERT_NE(z, nullptr);
        td = &z->tdisks[0];
        ASSERT_EQ(td->status, QX_TD_ONLINE);
    }
    // Directed exchanges of the first slow page with the first fast page: (slow, fast) of each.
    std::vector<std::pair<uint32_t, uint32_t>> promote(int times) {
        std::vector<std::pair<uint32_t, uint32_t>> done;
        send("-s c=50 t=0 s=0");
        for (int i = 0; i < times; i++) {
            uint32_t slow = first_on_tier(td, 1), fast = first_on_tier(td, 0);
            Reply r = send("-s c=147 t=0 p=" + hex(slow) + " b=" + hex(fast));
            EXPECT_EQ(last_rc, 0) << r.text;
            EXPECT_EQ(qx_tpage_get_tier(td, slow), 0) << "the slow page moved up";
            done.push_back({slow, fast});
        }
        return done;
    }
    // Get code 5 shows one row per exchange made, with its two pages, then the empty next row and nothing
    // else.
    void expect_history(const std::vector<std::pair<uint32_t, uint32_t>>& made) {
        std::string text = send("-g c=5 t=0").text;
        const std::string head = "Promote History (Q size=128):\n"
                                 "idx    ma_page ma_val <-> la_page  la_val  ma_reads  ma_writes  ma_blks\n";
        const uint32_t empty[7] = {td->maxpages, 0, td->maxpages, 0, 0, 0, 0};
        const std::string tail = history_row(true, (uint32_t)made.size(), empty) + "* - next update\n";
        ASSERT_EQ(text.substr(0, head.size()), head) << text;
        ASSERT_GE(text.size(), head.size() + tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        std::string rows = text.substr(head.size(), text.size() - head.size() - tail.size());
        size_t at = 0;
        for (size_t i = 0; i < made.size(); i++) {
            size_t end = rows.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "row " << i << " missing: " << text;
            unsigned index = 0, ma = 0, la = 0, w1 = 0, w3 = 0;
            ASSERT_EQ(sscanf(rows.c_str() + at, " [%u] %x %x %x %x", &index, &ma, &w1, &la, &w3), 5) << text;
            EXPECT_EQ(index, i);
            EXPECT_EQ(ma, made[i].first) << text;
            EXPECT_EQ(la, made[i].second) << text;
            at = end + 1;
        }
        EXPECT_EQ(at, rows.size()) << "rows nothing wrote: " << text;
    }

    // Every get code with each of a table of option sets, every information log page by page, and every
    // state dump; the lines that show the fill, each named by what showed it.
    std::vector<std::string> sweep() {
        static const char* const kOptions[] = {"", " t=0", " d=0", " v=0", " l=0", " t=0 d=0", " t=0 p=0",
                                               " t=0 d=0 p=0", " t=0 r=0", " t=0 s=2", " d=0 s=1", " d=0 s=2",
                                               " t=0 n=4", " d=0 b=0 n=1", " t=6", " v=14", " d=126", " l=7",
                                               " d=1", " v=1", " t=0 s=4"};
        std::vector<std::string> found;
        for (int32_t code = 0; code <= 410; code++) {
            if (code == 138) continue;  // changes the drive slots' settings
            for (const char* options : kOptions) {
                // s=1 of code 15 clears the history and s=3 of code 46 runs a scan: both only read here
                if ((code == 15 || code == 46) && strstr(options, "s=")) continue;
                std::string line = "-g c=" + std::to_string(code) + options;
                th::clear_printed();
                std::string shown = fill_line(send(line).text);
                if (!shown.empty()) found.push_back(line + ": " + shown);
                shown = fill_line(printed_text());
                if (!shown.empty()) found.push_back(line + " (print): " + shown);
            }
        }
        hlun* lun = &z->hluns[td->lun];
        for (uint32_t log = QX_LOG_FIRST_VENDOR; log <= 0xBA; log++) {
            if (log == QX_LOG_PATTERN) continue;  // a test pattern by design
            for (uint32_t page = 0; page < 16; page++) {
                std::vector<uint8_t> b(QX_LOG_PAGE_BYTES, 0x5A);
                qx_log_read_command(lun, log, page, 0, b.data(), (uint32_t)b.size());
                if (fill_run(b)) found.push_back("log " + hex(log) + " page " + std::to_string(page));
            }
        }
        th::clear_printed();
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) qx_syslog_tdisk_settings(&z->tdisks[t], t);
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) qx_syslog_vdisk_settings(&z->vdisks[v], v);
        for (uint32_t d = 0; d < QX_MAX_PDISKS; d++) qx_syslog_pdisk_settings(&z->pdisks[d], d);
        qx_syslog_primary_settings(z);
        qx_syslog_promote_history(td);
        qx_syslog_recent_promotes(td, 10);
        qx_syslog_promote_queues(td);
        qx_syslog_promote_cycle(td);
        qx_syslog_device_tree(z);
        qx_syslog_tdisk_summary(td);
        qx_syslog_tdisk_debug_ext(td);
        qx_syslog_tpage_bounds(td);
        qx_syslog_attached_devices(z);
        qx_syslog_active_tdisks(z);
        qx_syslog_vdisks_found(z);
        qx_syslog_tdisks_found(z);
        qx_syslog_ddf_scan_summary(z);
        qx_syslog_device_boundaries(td);
        qx_syslog_page_map_check(td);
        for (uint32_t d = 0; d < 2; d++) qx_syslog_pdisk_ddf_layout(z, &z->pdisks[d]);
        qx_syslog_curvmap(td->cvmap);
        qx_syslog_zid_errors(z);
        for (const std::string& l : th::printed_lines()) {
            std::string shown = fill_line(l);
            if (!shown.empty()) found.push_back("dump: " + shown);
        }
        return found;
    }
};

std::string first_of(const std::vector<std::string>& found) { return found.empty() ? "" : found.front(); }

// A drive found again at start-up has a history only as far as its counter record holds one: the rest of
// the ring is empty, not whatever its block held.
TEST_F(Unwritten, PromoteHistoryOfAnImportedDrive) {
    restart();
    expect_history({});
    expect_history(promote(3));
}

TEST_F(Unwritten, PromoteHistoryOfANewDrive) {
    expect_history({});
    expect_history(promote(3));
}

// No request holds a page of a drive just made or just found: its reference words start at 0.
TEST_F(Unwritten, PagesOfANewDriveHoldNoRequests) {
    const std::string none = "tDrive global host refs: RD=0 WR=0\ntDrive non-zero host ref page counts:\n"
                             "  All counts are zero\n";
    EXPECT_EQ(th::held_refs(td), 0u);
    EXPECT_EQ(send("-g c=45 t=0").text, none);
    restart();
    EXPECT_EQ(th::held_refs(td), 0u);
    EXPECT_EQ(send("-g c=45 t=0").text, none);
}

TEST_F(Unwritten, NothingShowsTheFillOfANewDrive) {
    std::vector<std::string> found = sweep();
    EXPECT_TRUE(found.empty()) << found.size() << " places, the first: " << first_of(found);
}

TEST_F(Unwritten, NothingShowsTheFillOfAnImportedDrive) {
    restart();
    std::vector<std::string> found = sweep();
    EXPECT_TRUE(found.empty()) << found.size() << " places, the first: " << first_of(found);
    promote(2);
    restart();  // the history saved from a ring that held only what was written
    found = sweep();
    EXPECT_TRUE(found.empty()) << found.size() << " places, the first: " << first_of(found);
}

}  // namespace
}  // namespace mgmt_test
