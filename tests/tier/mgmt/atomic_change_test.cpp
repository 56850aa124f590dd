// Lines that change the metadata of more than one member, each with the writes to one member's metadata
// failing: the line is made on every member or on none. A line that fails says which it did: taken back
// (the next starts find the drives as they were) or left for the next start to finish (they find them as
// the line makes them), never 0 for a half. Each line and member, then two restarts through the engine's
// own start-up; what they find (the drives, and the stand-alone tier devices on host LUNs with their pages)
// is compared with the starts after the same line run without a fault.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "drive_check.h"
#include "mgmt_fixture.h"
#include "qx_convert.h"
#include "qx_create.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "sweep.h"

namespace mgmt_test {
namespace {

// What a start found: every drive with its map and host data, the tier devices and the members' places.
struct Found {
    std::string text;
    bool operator==(const Found& o) const { return text == o.text; }
};

// One multi-member line: `before` lines answer 0 first; `after` lines are sent once the line is answered
// (a drive brought back online), each answering 0 on a drive the line left whole.
struct AtomicLine {
    const char* name;
    std::vector<std::string> before;
    std::string line;
    std::vector<std::string> after = {};
    std::string create = "-c t m=32 v=0,1";  // drive 0 over tier devices 0 and 1
    std::vector<uint32_t> members = {0, 1};   // the members whose writes fail in turn
    // A line that deletes the drive and then its tier devices and their members' records: the lines after
    // whose starts a member keeps its device, and keeps its records without a device.
    std::vector<std::string> kept_states = {};
};
void PrintTo(const AtomicLine& c, std::ostream* os) { *os << c.name; }

constexpr const char* kTakenBack = "taken back";
constexpr const char* kDeletedBut = "the tDrive is deleted but";
constexpr const char* kToFinish = "finished at the next start";
constexpr uint32_t kHostPaths = 8;

class AtomicChange : public MgmtTest, public ::testing::WithParamInterface<AtomicLine> {
  public:

    // Drive 0 tiered over a 16 MiB fast and a 32 MiB slow member, each tier device leaving room on its member
    // to grow; a third member with a stand-alone tier device. Made through the lines, every host page
    // stamped, then found by the engine's own start-up.
    void make(const std::string& create) {
        stop_service();
        th::shutdown_root();
        z = th::boot_root();
        th::reset_paths();
        start_service();
        z->run = 1;
        bind(32);
        bind(64);
        bind(32);
        for (const char* line : {"-c v r=15 d=0 s=8000", "-c v r=15 d=1 s=10000", "-c v r=15 d=2 s=8000",
                                 create.c_str()})
            ASSERT_EQ((send(line), last_rc), 0) << line;
        tdisk* td = qx_get_configured_tdisk(z, 0);
        ASSERT_NE(td, nullptr);
        td->on = 0;
        hlun* lun = th::path(td->lun).lun;
        ASSERT_NE(lun, nullptr);
        for (uint32_t tp = 0; tp < td->pages; tp++) {
            std::vector<uint8_t> s(lun->sector_size, 0);
            snprintf((char*)s.data(), s.size(), "page %u", tp);
            ASSERT_EQ(th::io(lun, QX_RW_WRITE, (uint64_t)tp * td->pagesize, s), 0);
        }
        restart_serving();
    }
    // The stand-alone tier devices the host sees, each on its host LUN.
    std::vector<hlun*> device_luns() {
        std::vector<hlun*> out;
        for (uint32_t n = 0; n < kHostPaths; n++)
            if (hlun* l = th::path(n).lun; l && l->type == QX_LUN_VDISK) out.push_back(l);
        return out;
    }
    // Stamps the first sector of each page of every device on a host LUN (`read` false), or a hash of what
    // those sectors hold, each said with its device.
    std::string device_pages(bool read) {
        std::string text;
        for (hlun* l : device_luns()) {
            const vdisk* vd = static_cast<const vdisk*>(l->dev_ptr);
            uint64_t h = 1469598103934665603ull;
            for (uint64_t lba = 0; vd->pagesize && lba < l->size; lba += vd->pagesize) {
                std::vector<uint8_t> s(l->sector_size, 0);
                snprintf((char*)s.data(), s.size(), "vDrive %u page %llu", vd->num, (unsigned long long)lba);
                EXPECT_EQ(th::io(l, read ? QX_RW_READ : QX_RW_WRITE, lba, s), 0) << "vDrive " << vd->num;
                for (uint8_t b : s) h = (h ^ b) * 1099511628211ull;
            }
            char b[96];
            snprintf(b, sizeof b, "vDrive[%u] on host LUN %u: %llu sectors, pages %016llx\n", vd->num, l->lun,
                     (unsigned long long)l->size, (unsigned long long)h);
            text += b;
        }
        return text;
    }
    void restart_serving() {
        restart();
        ASSERT_NE(z, nullptr);
        start_service();
        z->run = 1;
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
            if (tdisk* td = qx_get_configured_tdisk(z, t)) td->on = 0;
    }

    // The engine as a start left it, in words that do not depend on the drive's random ref.
    Found found() {
        Found f;
        char b[160];
        snprintf(b, sizeof b, "numt %u numv %u luns %u\n", z->numt, z->numv, z->luns);
        f.text += b;
        for (const th::DriveImage& d : th::image_drives(z, true)) {
            const tdisk* td = &z->tdisks[d.slot];
            snprintf(b, sizeof b, "tDrive[%u] mode %u init %u status %u maxpages %u pages %u v %u,%u\n", d.slot, d.mode,
                     td->init, td->status, d.maxpages, d.pages, td->vdiskmap[0], td->vdiskmap[1]);
            f.text += b;
            if (std::string m = th::map_fault(&z->tdisks[d.slot]); !m.empty()) f.text += "map fault " + m;
            uint64_t h = 1469598103934665603ull;
            for (uint64_t w : d.map) h = (h ^ w) * 1099511628211ull;
            for (uint64_t w : d.data) h = (h ^ w) * 1099511628211ull;
            snprintf(b, sizeof b, "  map and data %016llx (%zu pages read)\n", (unsigned long long)h, d.data.size());
            f.text += b;
        }
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
            const vdisk* vd = &z->vdisks[v];
            if (z->active_vdisks[v] == QX_NONE && vd->config == QX_NONE) continue;
            snprintf(b, sizeof b, "vDrive[%u] config %u tdref %u status %u size %llu\n", v, vd->config, vd->tdref,
                     vd->status, (unsigned long long)vd->config_size);
            f.text += b;
        }
        for (uint32_t p = 0; p < 3; p++) {
            const pdisk* pd = &z->pdisks[p];
            snprintf(b, sizeof b, "pDrive[%u] status %u tnum %d\n", p, pd->status, (int)pd->tnum);
            f.text += b;
        }
        f.text += device_pages(true);
        return f;
    }

    // The line (or, `send_line` false, only the lines around it) on a drive made afresh, with the writes
    // past the data of each of the `failing` members failing, `times` times on each (-1: for ever); the
    // reply, the engine before and after the line, what each of two starts after it found, and (with no
    // member failing) the writes the line sent past each member's data.
    struct Run {
        int32_t rc = 0;
        std::string reply;
        Found was, now, first, second;
        std::vector<uint64_t> writes;
    };
    Run run(const AtomicLine& c, const std::vector<uint32_t>& failing, int64_t times = -1, bool send_line = true,
            int64_t skip = 0) {
        Run out;
        make(c.create);
        if (HasFatalFailure()) return out;
        for (const std::string& l : c.before) {
            Reply r = send(l);
            EXPECT_EQ(last_rc, 0) << l << "\n" << r.text;
        }
        device_pages(false);
        out.was = found();
        std::vector<sim::FaultInjectStorage*> faults;
        const bool count = failing.empty();
        for (uint32_t p : count ? std::vector<uint32_t>{0, 1, 2} : failing) {
            pdisk* pd = &z->pdisks[p];
            faults.push_back(static_cast<th::Member*>(pd->dev_handle)->stack.faults.get());
            faults.back()->add_rule({sim::IoOp::kWrite, qx_pdisk_usable_end(pd), UINT64_MAX,
                                     count ? sim::IoStatus::kOk : sim::IoStatus::kWriteFault, 0, skip, times});
        }
        if (send_line) {
            Reply r = send(c.line);
            out.rc = last_rc;
            out.reply = r.text;
        }
        for (sim::FaultInjectStorage* f : faults) {
            if (count) out.writes.push_back(f->fired());
            f->clear_rules();
        }
        out.now = found();
        for (const std::string& l : c.after) send(l);
        restart_serving();
        if (HasFatalFailure()) return out;
        out.first = found();
        restart_serving();
        if (HasFatalFailure()) return out;
        out.second = found();
        return out;
    }
};

// The lines of what a start found, each under what it names (its first two words).
std::map<std::string, std::string> lines_of(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t second = line.find(' ', line.find(' ') + 1);
        out[line.substr(0, second)] = line;
        at = end + 1;
    }
    return out;
}

// What a start finds after a clearing delete whose reply names the members that keep part of what it
// removes: each named member (and a device it keeps) as the start after `keeps_device` or
// `keeps_records` shows it, everything else as after the whole line.
std::string partly_cleared(const std::string& reply, const Found& whole, const Found& keeps_device,
                           const Found& keeps_records) {
    std::map<std::string, std::string> want = lines_of(whole.text);
    const auto device = lines_of(keeps_device.text), records = lines_of(keeps_records.text);
    // "pDrive[N] keeps vDrive[M]: ..." or "pDrive[N] keeps its records: ...".
    for (size_t at = reply.find("] keeps "); at != std::string::npos; at = reply.find("] keeps ", at + 1)) {
        const size_t open = reply.rfind("pDrive[", at);
        const std::string what = reply.substr(at + 8, reply.find(':', at) - at - 8);
        if (open == std::string::npos || (what != "its records" && what.rfind("vDrive[", 0) != 0)) continue;
        const std::string member = reply.substr(open, at + 1 - open) + " status";
        const bool has_device = what != "its records";
        want[member] = (has_device ? device : records).at(member);
        if (has_device) want[what + " config"] = device.at(what + " config");
    }
    uint32_t numv = 0;
    for (const auto& [key, line] : want) numv += key.rfind("vDrive[", 0) == 0 && key.find(" config") != std::string::npos;
    char head[64];
    snprintf(head, sizeof head, "numt 0 numv %u luns 0", numv);
    want["numt 0"] = head;
    std::string text;
    for (const auto& [key, line] : want) text += line + "\n";
    return text;
}

std::string sorted_lines(const std::string& text) {
    std::string out;
    for (const auto& [key, line] : lines_of(text)) out += line + "\n";
    return out;
}

TEST_P(AtomicChange, AFailingMemberLeavesTheChangeWholeOrNone) {
    const AtomicLine& c = GetParam();
    const Run clean = run(c, {}), unchanged = run(c, {}, -1, false);
    ASSERT_EQ(clean.rc, 0) << clean.reply;
    ASSERT_EQ(clean.first, clean.second) << "the start after the line";
    ASSERT_NE(clean.first, unchanged.first) << "the line changes what a start finds";
    // Each member refusing for ever, then every member refusing once: a member that a first rewrite left out
    // may refuse the one that takes it back.
    std::vector<std::pair<std::vector<uint32_t>, int64_t>> ways;
    for (uint32_t member : c.members) ways.push_back({{member}, -1});
    ways.push_back({c.members, 1});
    for (const auto& [failing, times] : ways) {
        SCOPED_TRACE(testing::Message() << c.line << ", " << (times < 0 ? "member " : "once on each of members ")
                                        << ::testing::PrintToString(failing) << " failing");
        const Run f = run(c, failing, times);
        if (HasFatalFailure()) return;
        if (getenv("PELLMOR_ATOMIC_SHOW")) printf("%s => %d\n%s", c.line.c_str(), f.rc, f.reply.c_str());
        EXPECT_EQ(f.first.text, f.second.text) << "the two starts after the line";
        const bool back = f.reply.find(kTakenBack) != std::string::npos;
        const bool forth = f.reply.find(kToFinish) != std::string::npos;
        if (f.rc == 0) {
            EXPECT_EQ(f.first.text, clean.first.text) << "answered 0: made\n" << f.reply;
            continue;
        }
        EXPECT_NE(back, forth) << "the reply says which\n" << f.reply;
        if (back) {
            EXPECT_EQ(f.now.text, f.was.text) << "taken back in the engine\n" << f.reply;
            EXPECT_EQ(f.first.text, unchanged.first.text) << "taken back: the drives as they were\n" << f.reply;
        } else {
            EXPECT_EQ(f.first.text, clean.first.text) << "finished by the next start\n" << f.reply;
        }
    }
}

// A member whose writes fail for good part way through the line took part of the change and refuses the
// old state: the reply says "taken back" only where the starts find the drives as they were, and otherwise
// names what holds. Each member refusing from its Nth write on: in CI from its sixth; PELLMOR_SWEEP 2 from
// each of its writes 2-13; from 3 on, from each write the line sends it up to past its last, and each pair
// of members refusing from their Nth writes at once.
TEST_P(AtomicChange, AMemberRefusingPartWaySaysWhatHolds) {
    const AtomicLine& c = GetParam();
    const Run clean = run(c, {}), unchanged = run(c, {}, -1, false);
    ASSERT_EQ(clean.rc, 0) << clean.reply;
    std::vector<Run> kept;
    for (const std::string& l : c.kept_states) {
        AtomicLine k = c;
        k.line = l;
        kept.push_back(run(k, {}));
        ASSERT_EQ(kept.back().rc, 0) << l << "\n" << kept.back().reply;
    }
    constexpr int64_t kCiSkip = 5, kSweepLast = 12;
    const uint32_t level = pellmor::sweep_factor();
    // Each way: the failing members and the writes each lets through first.
    std::vector<std::pair<std::vector<uint32_t>, int64_t>> ways;
    for (uint32_t member : c.members) {
        const int64_t last = level >= 3 ? (int64_t)clean.writes.at(member) : level == 2 ? kSweepLast : kCiSkip;
        for (int64_t skip = level >= 3 ? 0 : level == 2 ? 1 : kCiSkip; skip <= last; skip++) ways.push_back({{member}, skip});
    }
    for (size_t i = 0; level >= 3 && i < c.members.size(); i++)
        for (size_t j = i + 1; j < c.members.size(); j++) {
            const uint64_t last = std::max(clean.writes.at(c.members[i]), clean.writes.at(c.members[j]));
            for (int64_t skip = 0; skip <= (int64_t)last; skip++) ways.push_back({{c.members[i], c.members[j]}, skip});
        }
    for (const auto& [failing, skip] : ways) {
        SCOPED_TRACE(testing::Message() << c.line << ", members " << ::testing::PrintToString(failing)
                                        << " refusing from write " << skip + 1);
        const Run f = run(c, failing, -1, true, skip);
        if (HasFatalFailure()) return;
        EXPECT_EQ(f.first.text, f.second.text) << "the two starts after the line\n" << f.reply;
        if (getenv("PELLMOR_ATOMIC_SHOW"))
            printf("%s => %d\n%s\nnow:\n%sfirst:\n%sclean:\n%sunchanged:\n%s", c.line.c_str(), f.rc, f.reply.c_str(),
                   f.now.text.c_str(), f.first.text.c_str(), clean.first.text.c_str(), unchanged.first.text.c_str());
        const bool back = f.reply.find(kTakenBack) != std::string::npos;
        const bool forth = f.reply.find(kToFinish) != std::string::npos;
        if (f.rc == 0) {
            EXPECT_EQ(f.first.text, clean.first.text) << "answered 0: made\n" << f.reply;
        } else if (kept.size() == 2 && f.reply.find(kDeletedBut) != std::string::npos) {
            // The drive is gone; each member the reply names keeps what it says, the rest is cleared.
            EXPECT_EQ(sorted_lines(f.first.text), partly_cleared(f.reply, clean.first, kept[0].first, kept[1].first))
                << "the drive deleted, the members named keeping what the reply says\n" << f.reply;
            EXPECT_EQ(f.now.text, f.first.text) << "the engine as the start finds it\n" << f.reply;
        } else if (back) {
            EXPECT_FALSE(forth) << f.reply;
            EXPECT_EQ(f.first.text, unchanged.first.text) << "taken back: the drives as they were\n" << f.reply;
        } else if (forth) {
            EXPECT_EQ(f.first.text, clean.first.text) << "finished by the next start\n" << f.reply;
        } else {
            // Named: a failing member keeps the change, or took part of it and a start finds either state whole.
            bool keeps = false, part = false;
            for (uint32_t member : failing) {
                const std::string named = "*** Error, pDrive[" + std::to_string(member) + "] ";
                keeps = keeps || f.reply.find(named + "keeps the ") != std::string::npos;
                part = part || f.reply.find(named + "took part of the ") != std::string::npos;
            }
            EXPECT_TRUE(keeps || part) << "the member and what it holds named\n" << f.reply;
            if (keeps && !part)
                EXPECT_EQ(f.first.text, clean.first.text) << "kept: the drives as the line makes them\n" << f.reply;
            else
                EXPECT_TRUE(f.first.text == clean.first.text || f.first.text == unchanged.first.text)
                    << "either state, whole\n" << f.first.text << f.reply;
        }
    }
}

const std::string kOffline = "-s c=121 t=0", kOnline = "-s c=120 t=0";

INSTANTIATE_TEST_SUITE_P(
    Lines, AtomicChange,
    ::testing::Values(AtomicLine{"delete", {}, "-d t=0"}, AtomicLine{"delete_clear", {}, "-d t=0 s=2", {}, "-c t m=32 v=0,1", {0, 1}, {"-d t=0", "-d t=0 s=1"}},
                      AtomicLine{"delete_offline", {kOffline}, "-d t=0 f"},
                      AtomicLine{"delete_single", {}, "-d t=0", {}, "-c t m=15 v=1"},
                      AtomicLine{"init_mode", {kOffline}, "-s c=87 t=0 s=6 f", {kOnline}},
                      AtomicLine{"delete_device", {}, "-d v=2", {}, "-c t m=32 v=0,1", {0, 1, 2}},
                      AtomicLine{"delete_device_taken_off_host", {"-s c=150 v=2", "-s c=151 v=2"}, "-d v=2", {}, "-c t m=32 v=0,1", {0, 1, 2}},
                      AtomicLine{"give_up_tier", {}, "-s c=92 t=0 m=15", {}, "-c t m=32 v=0,1 i=6"},
                      AtomicLine{"add_tier", {kOffline}, "-s c=92 t=0 m=32 v=0", {kOnline}, "-c t m=15 v=1 i=6", {0, 1}},
                      AtomicLine{"expand", {}, "-s c=152 v=1 s=2000"},
                      AtomicLine{"expand_device", {"-s c=150 v=2"}, "-s c=152 v=2 s=2000", {}, "-c t m=32 v=0,1", {0, 1, 2}},
                      AtomicLine{"new_map_layout", {kOffline}, "-r c=8 t=0 s=1", {kOnline}}),
    [](const ::testing::TestParamInfo<AtomicLine>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mgmt_test
