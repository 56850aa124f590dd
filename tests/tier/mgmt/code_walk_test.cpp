// Every code of the management commands, walked from the code table itself (a code added to it joins the
// walk): each code, and each value of an option that changes what it does, on drive 0 while the host reads
// it (with the host's requests running beside the line), on the drive taken offline, and with numbers that
// name nothing; with and without f; followed at once by a restart, or first by a metadata write. The restart
// must find the drive on its one host LUN with the data the host wrote, and the engine's counts right; a
// line that names nothing is refused. A drive the line deletes on purpose may be gone; a map an offline
// drive is given on purpose may show other data, but is whole.
//
// The walk over a shard of the table runs in one test: the drive is made once, and each line's writes to
// the members are taken back afterwards. CI walks every code in every state with one of the four f and
// restart combinations, drawn per line; PELLMOR_SWEEP above 1 walks all four.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "code_lines.h"
#include "drive_check.h"
#include "mgmt_fixture.h"
#include "ntkrnl.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "storage.h"
#include "sweep.h"

namespace mgmt_test {
namespace {

// A member whose writes since the last mark can be taken back: the first write of each block keeps what the
// block held before.
class UndoStorage final : public sim::StorageFilter {
  public:
    using StorageFilter::StorageFilter;
    sim::IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override {
        keep(lba, count);
        return lower_->write(lba, count, buf, fua);
    }
    sim::IoResult trim(uint64_t lba, uint32_t count) override {
        keep(lba, count);
        return lower_->trim(lba, count);
    }
    bool changed() {
        std::lock_guard<std::mutex> g(mu_);
        return !kept_.empty();
    }
    void take_back() {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [lba, data] : kept_) lower_->write(lba, 1, data.data(), true);
        kept_.clear();
    }
    void mark() {
        std::lock_guard<std::mutex> g(mu_);
        kept_.clear();
    }

  private:
    void keep(uint64_t lba, uint32_t count) {
        std::lock_guard<std::mutex> g(mu_);
        for (uint64_t b = lba; b < lba + count && b < block_count(); b++) {
            if (kept_.count(b)) continue;
            std::vector<uint8_t> old(block_size());
            lower_->read(b, 1, old.data());
            kept_.emplace(b, std::move(old));
        }
    }
    std::mutex mu_;
    std::map<uint64_t, std::vector<uint8_t>> kept_;
};

using namespace codelines;

constexpr uint64_t kBeside = 10 * sim::kMillisecond;  // the host's requests before and after the line
constexpr uint64_t kMemberRead = sim::kMillisecond / 10;

// A shard of the walk: the rows [first, end) of one command's table.
struct Shard {
    char command;
    uint32_t first, end;
};
void PrintTo(const Shard& s, std::ostream* os) { *os << s.command << s.first; }

// Drive 0 tiered over a 16 MiB fast and a 16 MiB slow member, 20h pages of 1 MiB (1Eh for the host),
// promotes off, every host page's first sector stamped; then found again by the engine's own start-up, as
// every line finds it.
class CodeWalk : public MgmtTest, public ::testing::WithParamInterface<Shard> {
  public:
    std::vector<std::shared_ptr<UndoStorage>> undo;
    uint32_t tref = 0, pages = 0, pagesize = 0;

    void SetUp() override {
        MgmtTest::SetUp();
        // A command that reads members without sleeping (the read check of 111) lets the clock move on as
        // the members' reads take time on a machine.
        NtkrnlEngineSleepHook = [] { sim::run_for(kMemberRead); };
        qx_set_vendor_info(z);
        z->run = 1;
        th::CreateDesc d;
        for (int tier = 0; tier < 2; tier++) {
            std::shared_ptr<th::Member> m = member(16);
            auto u = std::make_shared<UndoStorage>(m->stack.top);
            m->stack.top = u;
            undo.push_back(u);
            d.tier[tier].members.push_back(m);
        }
        d.tier[1].media = 0;
        th::Created c = th::create_drive(d);
        ASSERT_EQ(c.rc, 0);
        c.td->on = 0;
        ASSERT_EQ(qx_ddf_update_all(z), 0);
        tref = c.td->tref;
        pages = c.td->pages;
        pagesize = c.td->pagesize;
        for (uint32_t tp = 0; tp < pages; tp++) {
            std::vector<uint8_t> s = stamp(tp);
            ASSERT_EQ(th::io(c.lun, QX_RW_WRITE, (uint64_t)tp * pagesize, s), 0);
        }
        restart();
        ASSERT_NE(z, nullptr);
        ASSERT_EQ(drive_faults(false), "");
        for (auto& u : undo) u->mark();
    }

    void TearDown() override {
        NtkrnlEngineSleepHook = nullptr;
        MgmtTest::TearDown();
    }

    static std::vector<uint8_t> stamp(uint32_t tp) {
        std::vector<uint8_t> s(512, 0);
        snprintf((char*)s.data(), s.size(), "walk page %u", tp);
        return s;
    }
    tdisk* drive() const {
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
            if (tdisk* td = qx_get_configured_tdisk(z, t); td && td->tref == tref) return td;
        return nullptr;
    }
    hlun* lun_of(tdisk* td) const {
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++)
            if (hlun* l = th::path(n).lun; l && l->type == QX_LUN_TDISK && l->t == td->num) return l;
        return nullptr;
    }
    // A request of the host, retried while busy as the port retries it.
    static int32_t host_io(hlun* lun, uint32_t rw, uint64_t lba, std::vector<uint8_t>& data) {
        int32_t rc = QX_ERROR_BUSY;
        for (int i = 0; i < 2000 && rc == QX_ERROR_BUSY; i++) {
            rc = th::io(lun, rw, lba, data, 1);
            if (rc == QX_ERROR_BUSY) sim::run_for(sim::kMillisecond);
        }
        return rc;
    }

    // The engine's counts and its drives on their LUNs, and (data) drive 0's pages as stamped.
    std::string drive_faults(bool data) {
        std::string out;
        uint32_t configured = 0, shown = 0;
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) configured += qx_get_configured_tdisk(z, t) != nullptr;
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) shown += th::path(n).lun != nullptr;
        if (z->numt != configured) out += "numt " + std::to_string(z->numt) + ", drives " + std::to_string(configured) + "\n";
        if (z->luns != shown) out += "luns " + std::to_string(z->luns) + ", shown " + std::to_string(shown) + "\n";
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
            tdisk* td = qx_get_configured_tdisk(z, t);
            if (!td) continue;
            uint32_t on_paths = 0;
            for (uint32_t n = 0; n < QX_MAX_HLUNS; n++)
                if (hlun* l = th::path(n).lun; l && l->type == QX_LUN_TDISK && l->t == td->num) on_paths++;
            const bool online = td->status == QX_TD_ONLINE || td->status == QX_TD_DEGRADED;
            if (on_paths != (online ? 1u : 0u))
                out += "tDrive[" + std::to_string(t) + "] status " + std::to_string(td->status) + " on " +
                       std::to_string(on_paths) + " LUNs\n";
        }
        tdisk* td = drive();
        if (!td) return out + "drive 0 not found\n";
        if (td->status != QX_TD_ONLINE) out += "drive 0 status " + std::to_string(td->status) + "\n";
        if (std::string f = th::map_fault(td); !f.empty()) return out + f;
        hlun* lun = lun_of(td);
        if (!data || !lun) return out;
        if (td->pages < pages) return out + "drive 0 has " + std::to_string(td->pages) + " pages\n";
        for (uint32_t tp = 0; tp < pages; tp++) {
            std::vector<uint8_t> s(512);
            if (host_io(lun, QX_RW_READ, (uint64_t)tp * pagesize, s) != 0) return out + "page " + std::to_string(tp) + " unreadable\n";
            if (s != stamp(tp)) return out + "page " + std::to_string(tp) + " shows other data\n";
        }
        return out;
    }

    // The host's requests beside a line: reads that check the stamps, writes that put them back.
    struct Workload {
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> done{0}, failed{0}, wrong{0};
        std::vector<sim::ThreadId> threads;
    };
    void start_workload(Workload& w, tdisk* td) {
        hlun* lun = lun_of(td);
        if (!lun) return;
        const uint32_t n = pages, ps = pagesize;
        for (uint32_t k = 0; k < 2; k++)
            w.threads.push_back(sim::spawn([&w, lun, n, ps, k] {
                for (uint32_t i = k; !w.stop; i += 7) {
                    const uint32_t tp = i % n;
                    std::vector<uint8_t> s(512);
                    if (host_io(lun, QX_RW_READ, (uint64_t)tp * ps, s) != 0) w.failed++;
                    else if (s != stamp(tp)) w.wrong++;
                    s = stamp(tp);
                    if (host_io(lun, QX_RW_WRITE, (uint64_t)tp * ps, s) != 0) w.failed++;
                    w.done++;
                    sim::run_for(2 * sim::kMillisecond);
                }
            }));
    }
    static void stop_workload(Workload& w) {
        w.stop = true;
        for (sim::ThreadId t : w.threads) sim::join(t);
    }

    // One line, its restart and its checks; the members taken back and the engine started again after it.
    void walk(const Line& l) {
        SCOPED_TRACE(describe(l));
        start_service();
        tdisk* td = drive();
        ASSERT_NE(td, nullptr);
        if (l.state == State::kOffline) ASSERT_EQ((send("-s c=121 t=0"), last_rc), 0);
        Workload w;
        if (l.state == State::kOnline) start_workload(w, td);
        sim::run_for(kBeside);
        Reply r = send(l.text);
        const int32_t rc = last_rc;
        sim::run_for(kBeside);
        stop_workload(w);
        if (getenv("PELLMOR_WALK_SHOW")) printf("%s => %d, %u requests\n%s", describe(l).c_str(), rc, w.done.load(), r.text.c_str());
        // The workload's requests fail only where the line takes the drive away on purpose.
        const bool takes_away = l.effect == QX_FX_RESTART || (rc == 0 && l.row->names & QX_NAMES_T &&
                                                              (l.effect == QX_FX_HOST || l.effect == QX_FX_REMOVES));
        if (!takes_away) EXPECT_EQ(w.failed, 0u) << r.text;
        EXPECT_EQ(w.wrong, 0u) << r.text;
        // A get answers 0 once its code ran, whatever the code said (a number naming nothing reads nothing).
        if (l.state == State::kNothing && l.effect != QX_FX_READS && l.command != 'g') EXPECT_NE(rc, 0) << r.text;
        const bool removed = rc == 0 && l.effect == QX_FX_REMOVES && (l.row->names & QX_NAMES_T) && l.state != State::kNothing;
        const bool relaid = rc == 0 && l.effect == QX_FX_MAP && l.state == State::kOffline;
        if (!removed) {
            std::string counts = drive_faults(false);
            if (l.state == State::kOffline || takes_away) counts.clear();  // drive 0 is away on purpose
            EXPECT_EQ(counts, "") << "after the line:\n" << r.text;
        }
        if (l.rewrite) send("-s c=99");
        restart();
        ASSERT_NE(z, nullptr);
        if (!(removed && !drive())) EXPECT_EQ(drive_faults(!relaid), "") << "after the restart; the line answered " << rc << ":\n" << r.text;
        bool changed = false;
        for (auto& u : undo) changed = changed || u->changed();
        if (!changed) return;
        stop_service();
        th::shutdown_root();
        for (auto& u : undo) u->take_back();
        z = th::start_engine();
        ASSERT_NE(z, nullptr);
        ASSERT_EQ(drive_faults(false), "") << "the members taken back";
    }
};

TEST_P(CodeWalk, EveryLineKeepsTheHostsDataAndItsDrive) {
    const Shard& s = GetParam();
    tdisk* td = drive();
    ASSERT_NE(td, nullptr);
    Machine m;
    m.lun = td->lun;
    m.tref = tref;
    const pdisk& member = z->pdisks[m.member];
    m.member_name.assign(member.name, strnlen(member.name, sizeof member.name));
    for (const Line& l : lines_of(s.command, s.first, s.end, m, 1, pellmor::sweep_factor() > 1)) {
        walk(l);
        if (HasFatalFailure()) return;
    }
}

std::vector<Shard> shards() {
    constexpr uint32_t kRowsPerShard = 16;
    std::vector<Shard> out;
    for (char c : {'s', 'g', 'r', 'i', 'c', 'd'}) {
        const uint32_t n = qx_code_table_of(c).count;
        for (uint32_t f = 0; f < n; f += kRowsPerShard) out.push_back({c, f, f + kRowsPerShard});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, CodeWalk, ::testing::ValuesIn(shards()), [](const ::testing::TestParamInfo<Shard>& i) {
    return std::string(1, i.param.command) + std::to_string(i.param.first);
});

}  // namespace
}  // namespace mgmt_test
