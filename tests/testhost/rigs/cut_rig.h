// What both exchange rigs share: the member write counter that cuts the power, the cut point on a member's
// stack, the checks of a drive after a restart, and the promote cycles as the pass runs them. The rigs differ
// in how their drives are made and restarted (rig.h: the product's creation and start-up; hand_rig.h: any
// layout, built by hand); the checks and cycles take either drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_pio.h"
#include "qx_recover.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"
#include "testhost.h"

namespace cutrig {

// The kinds of member operation a fault picks.
enum class OpKind { kRead, kWrite, kFlush };
constexpr int kOpKinds = 3;

// A member fault: from the `at`-th operation of `kind` on `member` (-1: counted over every member) on,
// `times` of them fail with `status` and change nothing (~0u: every one from there on). Reads and writes
// count (and fail) only where they reach blocks `first`-`last` of the member.
struct Fault {
    int member = -1;
    OpKind kind = OpKind::kWrite;
    uint64_t at = ~0ull;
    uint32_t times = 0;
    sim::IoStatus status = sim::IoStatus::kWriteFault;
    uint64_t first = 0, last = ~0ull;
    uint64_t seen = 0;   // operations of the kind counted so far
    uint64_t fired = 0;  // operations it failed
};

// Counts every write and flush reaching a member; once the member's budget is spent the member is dead
// (the power is off for it): writes and flushes fail and change nothing. A hook may run before each
// counted operation (for host I/O interleaved with the exchange). Reads are counted apart, for the faults.
struct Counter {
    std::atomic<uint64_t> ops{0};
    uint64_t fail_at = ~0ull;  // this operation fails with a media error (write fault) instead
    int member = -1;  // the member whose operation the hook sees
    std::function<void(uint64_t)> hook;
    bool in_hook = false;
    Fault fault;
    std::mutex fault_mu;
    // Whether operation `kind` of member `index` is one the fault fails.
    bool faulted(int index, OpKind kind, uint64_t lba = 0, uint64_t count = 0) {
        std::lock_guard<std::mutex> g(fault_mu);
        Fault& f = fault;
        if (f.times == 0 || f.kind != kind || (f.member >= 0 && f.member != index)) return false;
        if (kind != OpKind::kFlush && (lba > f.last || lba + count <= f.first)) return false;
        uint64_t n = f.seen++;
        if (n < f.at || (f.times != ~0u && n - f.at >= f.times)) return false;
        f.fired++;
        return true;
    }
    void clear_fault() {
        std::lock_guard<std::mutex> g(fault_mu);
        fault.times = 0;
    }
};

class CutPoint final : public sim::StorageFilter {
  public:
    CutPoint(std::shared_ptr<sim::Storage> lower, std::shared_ptr<Counter> c, int index)
        : StorageFilter(std::move(lower)), c_(c), index_(index) {}
    std::atomic<int64_t> budget{-1};  // operations of this member still allowed; -1 unlimited
    std::atomic<uint64_t> own_ops{0};
    std::atomic<uint64_t> kind_ops[kOpKinds] = {};  // this member's operations by kind
    sim::IoResult read(uint64_t lba, uint32_t count, void* buf) override {
        kind_ops[(int)OpKind::kRead]++;
        if (c_->faulted(index_, OpKind::kRead, lba, count)) return {c_->fault.status, 0};
        return lower_->read(lba, count, buf);
    }
    sim::IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override {
        bool fault = c_->ops == c_->fail_at;
        if (!tick()) return {sim::IoStatus::kNotReady, 0};
        kind_ops[(int)OpKind::kWrite]++;
        if (fault) return {sim::IoStatus::kWriteFault, 0};
        if (c_->faulted(index_, OpKind::kWrite, lba, count)) return {c_->fault.status, 0};
        return lower_->write(lba, count, buf, fua);
    }
    sim::IoResult flush() override {
        bool fault = c_->ops == c_->fail_at;
        if (!tick()) return {sim::IoStatus::kNotReady, 0};
        kind_ops[(int)OpKind::kFlush]++;
        if (fault) return {sim::IoStatus::kWriteFault, 0};
        if (c_->faulted(index_, OpKind::kFlush)) return {c_->fault.status, 0};
        return lower_->flush();
    }

  private:
    bool tick() {
        if (budget == 0) return false;
        if (c_->hook && !c_->in_hook) {
            c_->in_hook = true;
            c_->member = index_;
            c_->hook(c_->ops);
            c_->in_hook = false;
        }
        if (budget == 0) return false;  // the hook may have cut the power
        if (budget > 0) budget--;
        c_->ops++;
        own_ops++;
        return true;
    }
    std::shared_ptr<Counter> c_;
    int index_;
};


// One simulated machine for all the engine restarts of a test: the engine restarts, the machine need not.
struct Machine {
    Machine() { sim::boot({}); }
    explicit Machine(const sim::MachineConfig& c) { sim::boot(c); }
    ~Machine() { sim::shutdown(); }
};

// What both rigs' drives are: members behind their cut points (fast tier 1 or 2, then slow), the host
// path with its model of acknowledged writes, the power cut and the restart. A rig says how its drive is
// made and brought back (boot) and how its engine stops (teardown); its constructor boots fresh and its
// destructor tears down.
template <class Options>
class DriveBase {
  public:
    explicit DriveBase(const Options& o) : opt(o) {
        counter = std::make_shared<Counter>();
        uint32_t nfast = o.mirror_fast ? 2 : 1;
        for (uint32_t i = 0; i < nfast + 1; i++) {
            sim::MemberOptions mo;
            mo.block_size = 512;
            mo.blocks = (8ull << 30) / 512;
            mo.cache_blocks = 1u << 14;
            mo.cut = o.cut;
            mo.seed = o.seed * 31 + i;
            auto m = th::make_member(mo, o.member_max_transfer);
            auto cp = std::make_shared<CutPoint>(m->stack.top, counter, (int)i);
            m->stack.top = cp;
            cuts.push_back(cp.get());
            members.push_back(m);
        }
    }
    virtual ~DriveBase() = default;
    DriveBase(const DriveBase&) = delete;
    DriveBase& operator=(const DriveBase&) = delete;

    Options opt;
    std::shared_ptr<Counter> counter;
    std::vector<std::shared_ptr<th::Member>> members;  // fast (1 or 2), then slow
    std::vector<CutPoint*> cuts;
    zid* z = nullptr;
    tdisk* td = nullptr;
    hlun* hl = nullptr;
    int32_t restore_rc = 0;
    std::vector<uint32_t> model;  // generation of each visible page

    uint32_t page_bytes() const { return opt.page_sectors * 512; }
    uint32_t visible() const { return td->pages; }
    uint32_t ctp() const { return td->cbase; }
    uint32_t htp() const { return td->cbase + td->c_cpages; }

    static std::vector<uint8_t> pattern(uint32_t tp, uint32_t gen, uint32_t bytes) {
        std::vector<uint8_t> b(bytes);
        for (uint32_t i = 0; i < bytes; i++) b[i] = (uint8_t)(tp * 131 + gen * 17 + i * 7 + (i >> 8));
        return b;
    }

    // Host write of a page; the model follows acknowledged writes only.
    int32_t host_write(uint32_t tp, uint32_t gen) {
        auto b = pattern(tp, gen, page_bytes());
        int32_t rc = th::io(hl, QX_RW_WRITE, (uint64_t)tp * opt.page_sectors, b);
        if (rc == 0) model[tp] = gen;
        return rc;
    }
    int32_t host_read(uint32_t tp, std::vector<uint8_t>& out) {
        out.assign(page_bytes(), 0);
        return th::io(hl, QX_RW_READ, (uint64_t)tp * opt.page_sectors, out);
    }

    void flush_all() {
        for (auto& m : members) m->stack.top->flush();
    }

    // Members of the drive's tiers (a one-tier drive has no device in the other slot).
    std::vector<pdisk*> pdisks() {
        std::vector<pdisk*> v;
        for (uint32_t t = 0; t < 2; t++) {
            if (td->vdiskmap[t] >= QX_MAX_VDISKS) continue;
            vdisk* vd = &z->vdisks[td->vdiskmap[t]];
            for (uint32_t i = 0; i < vd->nump; i++) v.push_back(qx_get_pdisk_ptr(z, vd, i));
        }
        return v;
    }

    // Power off for every member at its own point (operations it still completes); -1 keeps it alive.
    void arm(const std::vector<int64_t>& budgets) {
        for (size_t i = 0; i < cuts.size(); i++) cuts[i]->budget = i < budgets.size() ? budgets[i] : -1;
    }

    // The crash: every volatile cache loses or tears what it held; then the engine starts again over the
    // same members and the drive comes back as the rig brings it back.
    void crash_and_restart() {
        for (auto& m : members) m->power_cut();
        for (auto* c : cuts) c->budget = -1;
        teardown();
        boot(false);
    }

  protected:
    virtual void teardown() = 0;
    virtual void boot(bool fresh) = 0;
};

// Every visible page read through the host path holds its last acknowledged write; with `origin`, page tp
// holds what page origin[tp] last had written (a move that exchanged contents).
template <class Drive>
inline std::string check_host_data(Drive& d, const std::vector<uint32_t>* origin = nullptr) {
    char msg[256];
    for (uint32_t tp = 0; tp < d.td->pages; tp++) {
        std::vector<uint8_t> out;
        int32_t rc = d.host_read(tp, out);
        if (rc != 0) {
            snprintf(msg, sizeof msg, "host read of page %u failed %d", tp, rc);
            return msg;
        }
        uint32_t from = origin ? (*origin)[tp] : tp;
        if (out != Drive::pattern(from, d.model[from], d.page_bytes())) {
            int other = -1;
            for (uint32_t o = 0; o < d.td->pages; o++)
                if (out == Drive::pattern(o, d.model[o], d.page_bytes())) other = (int)o;
            snprintf(msg, sizeof msg, "page %u does not hold page %u's generation %u (holds page %d's)", tp, from,
                     d.model[from], other);
            return msg;
        }
    }
    return "";
}

// Checks of a drive after recovery: every member's map a permutation with no flag, equal to memory, no
// recovery pointers on disk or in memory, host data as acknowledged. An empty string when sound.
template <class Drive>
inline std::string check_consistent(Drive& d, const std::vector<uint32_t>* origin = nullptr) {
    tdisk* td = d.td;
    char msg[256];
    for (pdisk* pd : d.pdisks()) {
        std::map<uint64_t, uint32_t> seen;
        for (uint32_t tp = 0; tp < td->maxpages; tp++) {
            int64_t w = qx_ddf_read_vmap_entry(pd, tp);
            if (w < 0) {
                snprintf(msg, sizeof msg, "pdisk %d: tpage %u unreadable", pd->num, tp);
                return msg;
            }
            uint32_t tier = qx_vmap_word_tier((uint32_t)w), vp = qx_vmap_word_vpage((uint32_t)w);
            if (w & QX_VMAP_FLAG) {
                snprintf(msg, sizeof msg, "pdisk %d: tpage %u flag set", pd->num, tp);
                return msg;
            }
            if (tier > 1 || vp >= td->vpages[tier]) {
                snprintf(msg, sizeof msg, "pdisk %d: tpage %u -> bad (%u,%u)", pd->num, tp, tier, vp);
                return msg;
            }
            uint64_t key = ((uint64_t)tier << 32) | vp;
            if (seen.count(key)) {
                snprintf(msg, sizeof msg, "pdisk %d: tpages %u and %u share (%u,%u)", pd->num, seen[key], tp, tier, vp);
                return msg;
            }
            seen[key] = tp;
            if ((uint32_t)qx_tpage_get_tier(td, tp) != tier || qx_tpage_get_vpage(td, tp) != vp) {
                snprintf(msg, sizeof msg, "pdisk %d: tpage %u on disk (%u,%u), in memory (%d,%u)", pd->num, tp, tier, vp,
                         qx_tpage_get_tier(td, tp), qx_tpage_get_vpage(td, tp));
                return msg;
            }
        }
        qx_cnt_log rec;
        if (qx_ddf_read_counters(pd, &rec, d.z->ddf_buf) > 0 && rec.matp < td->maxpages) {
            snprintf(msg, sizeof msg, "pdisk %d: recovery pointers still set (matp %x)", pd->num, rec.matp);
            return msg;
        }
    }
    if (td->matp < td->maxpages) return "recovery pointers set in memory";
    return check_host_data(d, origin);
}

// What every cycle does before its exchange: `active`, the pair lock, the pages named. 0, or -1000 when
// `active` is taken, -1001 when the pair is locked (and `active` given back).
inline int32_t begin_cycle(tdisk* td, uint32_t ma, uint32_t la) {
    if (!qx_promote_take_active(td)) return -1000;
    if (qx_promote_lock_pair(td, ma, la) != 0) {
        qx_promote_release_active(td);
        return -1001;
    }
    qx_stat_put(td->ma_promote_page, ma);
    qx_stat_put(td->la_promote_page, la);
    return 0;
}

// One two-cache-page cycle as the promote pass runs it: `active`, the pair lock, the exchange and the
// steps after it. The exchange's result, or the first failure after it.
template <class Drive>
inline int32_t cycle_two(Drive& d, uint32_t ma, uint32_t la) {
    tdisk* td = d.td;
    if (int32_t held = begin_cycle(td, ma, la); held != 0) return held;
    uint32_t htp = d.htp(), ctp = d.ctp();
    int32_t rc = qx_promote_exchange(d.z, td, 1, ma, 0, la, 0, QX_PX_KIND_CYCLE);
    if (rc == 0) {
        rc = qx_promote_finish_exchange(d.z, td, ma, la, htp, ctp);
    } else if (rc < -100 && d.z->promote_test_fail_recovery_mode == 0) {
        qx_error_promote_handler(td, -rc, -1, ma, la);
        qx_stat_put(td->ma_promote_page, td->maxpages);
        qx_stat_put(td->la_promote_page, td->maxpages);
    } else if (rc == QX_PX_PROMOTES_OFF) {
        qx_promote_unlock_pair(td, ma, la);
    }
    qx_promote_release_active(td);
    return rc;
}

template <class Drive>
inline int32_t cycle_one(Drive& d, uint32_t ma, uint32_t la) {
    tdisk* td = d.td;
    if (int32_t held = begin_cycle(td, ma, la); held != 0) return held;
    int32_t rc = qx_promote_exchange_one_cache(d.z, td, ma, la);
    qx_promote_release_active(td);
    return rc;
}

// Pages of the drive on each tier.
inline uint32_t first_on_tier(tdisk* td, uint32_t tier) {
    for (uint32_t tp = 0; tp < td->pages; tp++)
        if ((uint32_t)qx_tpage_get_tier(td, tp) == tier) return tp;
    return td->maxpages;
}


}  // namespace cutrig
