/*
 * Runs one storage-engine operation in a simulated world whose power, writes or I/Os can fail at a
 * chosen point, restarts the engine and judges what it finds. measure() runs the operation
 * undisturbed, to count its I/Os and record the views before and after it; run_state() repeats it
 * in a fresh World under a Cut, restarts, and has check() compare the new view with those two.
 * Each member has a Tap on top of its device stack, and the taps share one Shared record, so
 * counts and the global cut span all members. Counting begins at arm(), after the setup, so
 * positions are relative to the operation's first I/O. Views are compared as text and page maps,
 * so a description must come out the same in separate worlds.
 */
#include "op_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <set>

#include "moves_rig.h"
#include "qx_create.h"
#include "qx_ddf_vmap.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "qx_vmap.h"
#include "simkernel.h"

namespace oprig {

namespace {
// 16384 blocks, which at the 512-byte block size set in World's constructor is 8 MiB of cache per
// member.
constexpr size_t kCacheBlocks = 1u << 14;
constexpr uint64_t kServiceTick = 10 * 10000;  // 10 ms of virtual time between the service's looks
// Marks a sector written by tag_pages(). A page read back without it is reported as tag 0.
constexpr uint32_t kTagMagic = 0x7A6C0C11u;

}  // namespace

// ---- the tap ---------------------------------------------------------------------------------------

bool Tap::fault_now() {
    // Reads, writes and flushes of all members share one count from 0, so fail_io_at 0 fails the
    // first I/O after arm(). The test is for equality and the count moves on, so a retry of the
    // failed I/O passes.
    if (!s_->counting) return false;
    bool fault = s_->ios == s_->fail_io_at;
    s_->ios++;
    if (fault) s_->failed_io = true;
    return fault;
}

// The member's write that an armed refusal names, once.
bool Tap::refuse_now() {
    if (!s_->counting) return false;
    uint64_t& n = s_->writes_of[index_];
    n++;
    // A refusal that waits for another (after) ignores writes until that one is given, and only
    // then does skip count down. With skip 2, two eligible writes pass and the third is refused.
    // The write that takes a refusal returns at once, so later entries in the list do not see it.
    for (Refusal& r : s_->refusals) {
        if (r.given || r.member != index_) continue;
        if (r.after >= 0 && !s_->refusals[(size_t)r.after].given) continue;
        if (r.skip > 0) {
            r.skip--;
            continue;
        }
        r.given = true;
        return true;
    }
    return false;
}

// Whether the member still has power for this write or flush; the power fails when its budget or the
// global count runs out.
bool Tap::powered(const char* what, uint64_t lba, uint32_t count) {
    // Tested before counting, so a dead member stays dead even after counting is switched off;
    // run_state() relies on this.
    if (dead) return false;
    if (!s_->counting) return true;
    // ops is the number of writes and flushes already let through: cut_at 5 lets five pass and the
    // sixth finds every member dead. Resetting cut_at makes the global cut happen once.
    if (s_->ops == s_->cut_at) {
        s_->cut_at = ~0ull;
        for (auto* t : s_->taps) t->dead = true;
        return false;
    }
    // A budget belongs to one member and takes down that member alone. Zero means no more writes
    // or flushes, a negative value means no limit.
    if (budget == 0) {
        dead = true;
        return false;
    }
    if (budget > 0) budget--;
    if (s_->record) {
        char line[96];
        snprintf(line, sizeof line, "m%u %s %llu+%u", index_, what, (unsigned long long)lba, count);
        s_->trace.push_back(line);
    }
    s_->ops++;
    s_->per_member[index_]++;
    return true;
}

sim::IoResult Tap::read(uint64_t lba, uint32_t count, void* buf) {
    // The I/O is noted and still passed on; check() turns the note into a fault at the end.
    if (lba + count > block_count()) s_->out_of_range = true;
    // Reads do not ask for power: a member marked dead still answers them, which lets run_state()
    // view the running engine after the cut.
    if (fault_now()) return {sim::IoStatus::kReadError, 0};
    return lower_->read(lba, count, buf);
}

sim::IoResult Tap::write(uint64_t lba, uint32_t count, const void* buf, bool fua) {
    if (lba + count > block_count()) s_->out_of_range = true;
    // The order decides what is counted: a write failed by fault_now() does not reach the member's
    // writes_of count, and neither that one nor a refused one reaches ops, which powered() keeps.
    if (fault_now() || refuse_now()) return {sim::IoStatus::kWriteFault, 0};
    if (!powered("W", lba, count)) return {sim::IoStatus::kNotReady, 0};
    // Counted even while counting is off. crash_and_restart() zeroes it, so that check() can tell
    // whether the start-up wrote to a member.
    writes++;
    return lower_->write(lba, count, buf, fua);
}

sim::IoResult Tap::flush() {
    if (fault_now()) return {sim::IoStatus::kWriteFault, 0};
    if (!powered("F", 0, 0)) return {sim::IoStatus::kNotReady, 0};
    return lower_->flush();
}

// ---- the world -------------------------------------------------------------------------------------

World::World(const Cut& cut, const std::map<uint32_t, uint64_t>& member_blocks) {
    // Sized before any tap can run, since the taps index both vectors by member.
    shared->per_member.assign(kMembers, 0);
    shared->writes_of.assign(kMembers, 0);
    for (uint32_t i = 0; i < kMembers; i++) {
        sim::MemberOptions mo;
        mo.block_size = 512;
        auto sized = member_blocks.find(i);
        mo.blocks = sized != member_blocks.end() ? sized->second : kMemberBlocks;
        mo.cache_blocks = kCacheBlocks;
        mo.cut = cut.mode;
        // Gives each member its own seed, repeatable from the cut: seed 2 gives 62 for member 0
        // and 63 for member 1.
        mo.seed = cut.seed * 31 + i;
        auto m = th::make_member(mo);
        // The tap wraps the old top of the stack and takes its place, before the engine boots, so
        // that I/O entering through stack.top passes it from the start.
        auto tap = std::make_shared<Tap>(m->stack.top, shared, i);
        m->stack.top = tap;
        taps.push_back(tap.get());
        shared->taps.push_back(tap.get());
        members.push_back(m);
    }
    z = th::boot_root();
    th::reset_paths();
    qx_set_vendor_info(z);
    z->run = 1;
    start_service();
}

World::~World() {
    // The service must end first, because its loop calls into the engine that the next line shuts
    // down.
    stop_service();
    th::shutdown_root();
}

void World::start_service() {
    if (serving_) return;
    // Cleared before the spawn, or a service started after an earlier stop would leave its loop at
    // once.
    stop_ = false;
    servicer_ = sim::spawn([this] {
        while (!stop_) {
            // The global pointer is read afresh on each pass and may be null, in which case the
            // pass only waits.
            if (qx_global_zid) qx_pscan_service_metadata(qx_global_zid);
            sim::run_for(kServiceTick);
        }
    });
    serving_ = true;
}

bool World::await_rewrite() {
    constexpr uint32_t kRewriteTicks = 3000;  // 30 s of virtual time
    // Does nothing if the service already runs. After crash_and_restart() it does not, and the
    // wait needs it to get the rewrite done.
    start_service();
    for (uint32_t i = 0; i < kRewriteTicks; i++) {
        if (!qx_stat_get(z->update_meta_full)) return true;
        // Lets virtual time pass so that the service can take its turn; a plain loop would leave
        // it no time to run.
        sim::run_for(kServiceTick);
    }
    return false;
}

uint32_t World::promote_copies(uint32_t tref) {
    tdisk* td = drive(tref);
    if (!td || td->mode != QX_MODE_COPYTIER) return 0;
    // Both settings are changed for the promotions below and put back afterwards, so that the
    // drive behaves in the operation as it did before.
    const uint32_t on = qx_stat_get(td->on), depth = td->promote_q.qdepth;
    struct {
        zid* z;
        tdisk* td;
    } d{z, td};
    mv::promotes_on(d);
    uint32_t promoted = 0;
    // One free copy-tier page stays free, as the scan leaves it.
    for (uint32_t tp = 0; tp + 1 < td->ct_pages && tp < td->pages; tp++) {
        mv::queue_pair(td, 0, tp, td->cbase + tp);
        // The call's own result is not used: a page counts as promoted when its tier reads 0
        // afterwards. With ct_pages 4 the loop tries pages 0 to 2.
        qx_promote_ct(z, td, 0);
        if (qx_tpage_get_tier(td, tp) == 0) promoted++;
    }
    td->promote_q.qdepth = depth;
    qx_stat_put(td->on, on);
    // Writes the metadata and then flushes the members, so that the promotions belong to the state
    // before the operation and not to its cut points.
    qx_ddf_update_all(z);
    flush_all();
    return promoted;
}

void World::stop_service() {
    if (!serving_) return;
    stop_ = true;
    // Waits until the loop has seen stop_, which can take the rest of one tick of virtual time.
    sim::join(servicer_);
    serving_ = false;
}

int32_t World::send(const std::string& line) {
    // Builds one 512-byte command page by hand: 32 bytes of header, then the line's text, with all
    // other bytes zero.
    std::vector<uint8_t> page(512, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        // Lowest byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; i++) page[at + i] = (uint8_t)(v >> (8 * i));
    };
    put32(0, QX_LOG_MAGIC);
    put32(8, QX_CMD_LINE);
    page[12] = QX_LOG_RETURN;
    page[13] = 0xA5;
    // 480 is what remains of the page after the header (512 - 32); a longer line is cut there.
    memcpy(page.data() + 32, line.data(), std::min<size_t>(line.size(), 480));
    last_rc = qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), (uint32_t)page.size());
    reply = qx_log_ret_text(z);
    return last_rc;
}

// Base 2 and page 3 give 0x20004. The added 1 keeps page 0 of base 0 apart from tag 0, which
// stands for an unreadable or untagged page. Tags of different bases stay distinct while page
// numbers are below 65535.
uint32_t page_tag(uint32_t base, uint32_t tp) { return base * 0x10000u + tp + 1; }

// Writes the tag through the host's path into the first sector of each page, so that a later read
// also proves the page map: a page mapped elsewhere shows another tag or none. A failed write
// aborts, since no later comparison would mean anything.
void World::tag_pages(tdisk* td, uint32_t base) {
    hlun* hl = &z->hluns[td->lun];
    for (uint32_t tp = 0; tp < td->pages; tp++) {
        std::vector<uint8_t> b(512);
        uint32_t words[2] = {kTagMagic, page_tag(base, tp)};
        memcpy(b.data(), words, sizeof words);
        if (th::io(hl, QX_RW_WRITE, tp * kPageSectors, b) != 0) abort();
    }
    tags_of[td->tref] = base;
}

void World::flush_all() {
    // Goes through the taps, so while counting is on each of these flushes counts as an operation
    // and can meet a cut.
    for (auto& m : members) m->stack.top->flush();
}

// A negative slow member makes a drive of one tier, and a negative fast_stripe leaves the fast
// tier on one member. Failure aborts the run, because a setup without its drive gives check()
// nothing to judge.
uint32_t World::make_drive(int fast, int slow, uint32_t mode, uint32_t init, uint32_t fast_pages,
                           uint32_t slow_pages, uint64_t base_sectors, int fast_stripe) {
    th::CreateDesc d;
    d.mode = mode;
    d.init = init;
    d.page_bytes = kPageBytes;
    for (const int m : {fast, fast_stripe}) {
        if (m < 0) continue;
        d.tier[0].members.push_back(members[m]);
        // fast_pages is the size of the whole tier, so a stripe halves it: 8 pages on two members
        // take 4 pages' worth of sectors from each.
        d.tier[0].size.push_back(fast_pages * kPageSectors / (fast_stripe < 0 ? 1 : 2));
        d.tier[0].base.push_back(base_sectors);
    }
    if (fast_stripe >= 0) d.tier[0].mode = QX_VD_STRIPE;
    if (slow >= 0) {
        d.tier[1].members.push_back(members[slow]);
        d.tier[1].size.push_back(slow_pages * kPageSectors);
        d.tier[1].base.push_back(base_sectors);
        d.tier[1].media = 0;
    }
    th::Created c = th::create_drive(d);
    if (c.rc != 0 || !c.td) {
        fprintf(stderr, "oprig: the drive on members %d,%d could not be made: %d\n", fast, slow, c.rc);
        abort();
    }
    c.td->on = 0;  // no promotion of its own: the operations' counts stay the same from run to run
    // The base is the fast member's index plus 1. view() keys a drive by that same index and
    // check() expects key + 1, so the three must change together.
    tag_pages(c.td, (uint32_t)fast + 1);
    // Metadata first, then the flush: the finished drive must be out of the members' caches before
    // a cut is armed.
    if (qx_ddf_update_all(z) != 0) abort();
    flush_all();
    return c.td->tref;
}

tdisk* World::drive(uint32_t tref) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks[t].tref == tref && z->active_tdisks[t] != QX_NONE) return &z->tdisks[t];
    return nullptr;
}

pdisk* World::pdisk_of(uint32_t member) {
    for (auto& dev : th::devices())
        if (dev.member == members[member]) return &z->pdisks[dev.desc.device_number];
    return nullptr;
}

// Brings up a new engine on the same members, after a power cut if asked. With late set, that
// member is missing from the bus at the start, meanwhile runs without it, and it then arrives by
// hot add, or with comes false is only listed for the next start. The metadata service stays
// stopped afterwards; await_rewrite() or start_service() brings it back.
void World::crash_and_restart(bool cut_power, int32_t late, const std::function<void()>& meanwhile, bool comes) {
    stop_service();
    // Off before anything else touches the members, so that the shutdown and the start-up neither
    // use up the cut nor change the counts.
    shared->counting = false;
    for (auto& m : members)
        if (cut_power) m->power_cut();
    for (auto* t : taps) {
        // The new engine needs members that accept writes again, so both the dead mark and the
        // budget are lifted.
        t->dead = false;
        t->budget = -1;
        t->writes = 0;
    }
    th::shutdown_root();
    th::clear_printed();
    std::vector<th::Device>& devs = th::devices();
    auto held = late < 0 ? devs.end() : std::find_if(devs.begin(), devs.end(), [&](const th::Device& d) {
        return d.member == members[(size_t)late];
    });
    if (held == devs.end()) {
        z = th::start_engine();
        return;
    }
    // A copy, because the erase on the next line invalidates the iterator. The device goes back at
    // the end of the list, so its position can differ from before.
    const th::Device kept = *held;
    devs.erase(held);
    z = th::start_engine();
    if (z && meanwhile) meanwhile();
    devs.push_back(kept);
    if (!comes) return;  // back on the bus for the next start only
    if (z && (th::hot_add(kept.member, kept.desc.device_number, kept.desc.solid_state) < 0 || th::bus_rescan() < 0))
        ADD_FAILURE() << "member " << late << " arriving after the start: its add or the rescan failed";
}

// ---- what the new engine imported ---------------------------------------------------------------------

namespace {

// The reverse of pdisk_of(): device number to member to index. It gives -1 for null or for a disk
// no longer on the bus, which view() uses to fall back to another key.
int32_t member_index(World& w, const pdisk* pd) {
    if (!pd) return -1;
    for (auto& dev : th::devices())
        if (dev.desc.device_number == pd->num)
            for (uint32_t i = 0; i < w.members.size(); i++)
                if (dev.member == w.members[i]) return (int32_t)i;
    return -1;
}

// Checks a drive's map in two steps and returns the first fault, or an empty text: in memory, each
// page must lie inside a tier and no two may share a place; then every configured member's map on
// disk must say the same as memory.
std::string map_error(zid* z, tdisk* td) {
    if (!td->vpagemap) return "";
    char msg[160];
    std::set<uint64_t> seen;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        uint32_t tier = (uint32_t)qx_tpage_get_tier(td, tp), vp = qx_tpage_get_vpage(td, tp);
        // The cast to unsigned makes a negative tier a large number, so this one test catches it
        // too. It also has to come before vpages[tier], which it keeps in range.
        if (tier > 1 || vp >= td->vpages[tier]) {
            snprintf(msg, sizeof msg, "tpage %u -> (%u,%u) outside the tiers", tp, tier, vp);
            return msg;
        }
        // Tier and page together form one number, tier 1 page 5 being 0x100000005, so the same
        // page number in both tiers is not a clash.
        if (!seen.insert((uint64_t)tier << 32 | vp).second) {
            snprintf(msg, sizeof msg, "tpage %u -> (%u,%u) taken twice", tp, tier, vp);
            return msg;
        }
    }
    // For this kind of drive there is no comparison with the disk; the checks in memory above
    // still apply.
    if (td->init == QX_TD_INIT_NO_MAP) return "";
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd) continue;
        for (uint32_t i = 0; i < vd->nump; i++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
            if (!pd || pd->status != QX_PD_CONFIGURED || pd->ddf_vmap_cnt_disable) continue;
            for (uint32_t tp = 0; tp < td->maxpages; tp++) {
                int64_t w = qx_ddf_read_vmap_entry(pd, tp);
                // A negative result is tested first, since the casts that follow would cut it down
                // to an ordinary-looking 32-bit word.
                if (w < 0 || (w & QX_VMAP_FLAG) || qx_vmap_word_tier((uint32_t)w) != (uint32_t)qx_tpage_get_tier(td, tp) ||
                    qx_vmap_word_vpage((uint32_t)w) != qx_tpage_get_vpage(td, tp)) {
                    snprintf(msg, sizeof msg, "pdisk %d: tpage %u on disk %llx, in memory (%d,%u)", (int)pd->num, tp,
                             (long long)w, qx_tpage_get_tier(td, tp), qx_tpage_get_vpage(td, tp));
                    return msg;
                }
            }
        }
    }
    return "";
}

std::string field(const char* n, const char* v, size_t len) {
    // Fixed-width fields may fill their array without a terminator, hence strnlen; trailing
    // padding is dropped so that it does not count as a difference.
    std::string s(v, strnlen(v, len));
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    return std::string(n) + "=" + s + " ";
}

}  // namespace

// This text is compared whole by same_drive(), and cut by without_locks() and without_names(),
// which rely on the labels, on the space after each value and on the tiers coming last. A value
// that differs from world to world must be left out or replaced, as the creation time is.
std::string describe_drive(World& w, tdisk* td) {
    char b[512];
    // The creation time (and the serial number made from it) follow the virtual clock of each world: only
    // the date the operations set is told apart.
    const char* created = td->create_time == kUserDate ? "user" : "auto";
    snprintf(b, sizeof b,
             "mode=%u init=%u status=%u pages=%u maxpages=%u pagesize=%u cpages=%u cbase=%u vpages=%d,%d "
             "threshold=%u policy=%u hi=%llu linear=%u created=%s load_on_error=%u override=%d detach=%d ",
             td->mode, td->init, td->status, td->pages, td->maxpages, td->pagesize, td->cpages, td->cbase,
             // The page count of a tier the drive does not have means nothing.
             qx_get_tier_vdisk_ptr(w.z, td, 0) ? (int)td->vpages[0] : -1,
             qx_get_tier_vdisk_ptr(w.z, td, 1) ? (int)td->vpages[1] : -1, td->threshold, td->policy, (unsigned long long)td->hi_activity_threshold,
             td->linear_mode, created, td->load_on_error, (int)td->override_mode, (int)td->slo_detach);
    std::string s = b;
    uint32_t locked = 0;
    for (uint32_t tp = 0; tp < td->maxpages && td->vpagemap; tp++) locked += qx_tpage_is_locked(td, tp) ? 1 : 0;
    s += "locked=" + std::to_string(locked) + " ";
    s += field("name", td->name, sizeof td->name);
    s += field("vendor", td->vendor, sizeof td->vendor);
    // The product's number follows the drive's reference, which each world draws from its own clock: told
    // as "the reference's" where it is, so that only a number from anywhere else shows as a change.
    std::string product(td->productid, strnlen(td->productid, sizeof td->productid));
    char own[4];
    snprintf(own, sizeof own, "T%02u", (unsigned)(td->tref % 10));
    // With tref 17, own is "T07": a product starting with T07 is shown as T<ref> plus its
    // remainder, while one starting with T03 is shown as it stands.
    if (product.compare(0, 3, own) == 0) product.replace(0, 3, "T<ref>");
    s += field("product", product.c_str(), product.size());
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(w.z, td, t);
        if (!vd) continue;
        snprintf(b, sizeof b, "tier%u[mode=%u pages=%u size=%llu members=", t, vd->mode, vd->maxpages,
                 (unsigned long long)vd->config_size);
        s += b;
        for (uint32_t i = 0; i < vd->nump; i++) s += std::to_string(member_index(w, qx_get_pdisk_ptr(w.z, vd, i))) + ",";
        s += "] ";
    }
    return s;
}

// Each tier device by its mode, size and members: the same whether a drive holds it or it stands alone
// (its page count follows the page size of whichever holds it).
std::vector<std::string> device_list(World& w) {
    std::vector<std::string> out;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &w.z->vdisks[v];
        if (w.z->active_vdisks[v] == QX_NONE || vd->nump == 0) continue;
        std::string s = "vdisk[mode=" + std::to_string(vd->mode) + " sectors=" + std::to_string(vd->config_size) +
                        " members=";
        for (uint32_t i = 0; i < vd->nump; i++) s += std::to_string(member_index(w, qx_get_pdisk_ptr(w.z, vd, i))) + ",";
        out.push_back(s + "]");
    }
    // devices_fault() uses the standard set algorithms, which need sorted input. Sorting also
    // hides which slot a device came back in.
    std::sort(out.begin(), out.end());
    return out;
}

// The tier devices (mode and members) and every member's state, by member index.
std::string describe_config(World& w) {
    std::string s;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &w.z->vdisks[v];
        if (w.z->active_vdisks[v] == QX_NONE || vd->nump == 0) continue;
        s += "vdisk[mode=" + std::to_string(vd->mode) + " pages=" + std::to_string(vd->maxpages) + " members=";
        for (uint32_t i = 0; i < vd->nump; i++) s += std::to_string(member_index(w, qx_get_pdisk_ptr(w.z, vd, i))) + ",";
        s += "] ";
    }
    for (uint32_t m = 0; m < w.members.size(); m++) {
        pdisk* pd = w.pdisk_of(m);
        // A member bound without metadata of ours is a blank device, whatever its configuration word says.
        std::string state = "-";
        // A dash stands for a member that is off the bus or unused; the rest show status and
        // configuration word as two numbers.
        if (pd && pd->status == QX_PD_BOUND) state = "blank";
        else if (pd && pd->status != QX_PD_UNUSED) state = std::to_string(pd->status) + "/" + std::to_string(pd->config);
        s += "m" + std::to_string(m) + "=" + state + " ";
    }
    return s;
}

std::vector<uint32_t> World::page_tags(tdisk* td) {
    std::vector<uint32_t> tags;
    if (td->lun >= QX_MAX_HLUNS) return tags;
    hlun* hl = &z->hluns[td->lun];
    for (uint32_t tp = 0; tp < td->pages; tp++) {
        std::vector<uint8_t> b(512, 0);
        uint32_t words[2] = {0, 0};
        // A failed read leaves both words zero and ends as tag 0, which page_tag() does not give
        // for a drive's pages, so it shows up as a mismatch and not as an old value.
        if (th::io(hl, QX_RW_READ, tp * kPageSectors, b) == 0) memcpy(words, b.data(), sizeof words);
        tags.push_back(words[0] == kTagMagic ? words[1] : 0);
    }
    return tags;
}

// Drives by the member index of their first fast member: the same drive in every world.
std::map<uint32_t, DriveView> World::view() {
    std::map<uint32_t, DriveView> out;
    if (!z) return out;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        // Failed slots and slots without a reference are left out, so for check() such a drive is
        // absent.
        if (z->active_tdisks[t] == QX_NONE || z->active_tdisks[t] == QX_FAILED || td->tref == 0) continue;
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, 0);
        if (!vd) vd = qx_get_tier_vdisk_ptr(z, td, 1);  // a single drive may live in the slow slot
        int32_t key = vd ? member_index(*this, qx_get_pdisk_ptr(z, vd, 0)) : -1;
        // A drive whose first member cannot be found stays visible under its slot: slot 3 becomes
        // key 103.
        if (key < 0) key = 100 + (int32_t)t;
        DriveView v;
        v.desc = describe_drive(*this, td);
        for (uint32_t tp = 0; tp < td->maxpages && td->vpagemap; tp++)
            v.map.push_back((uint32_t)qx_tpage_get_tier(td, tp) << 28 | qx_tpage_get_vpage(td, tp));
        v.map_error = map_error(z, td);
        v.online = td->status == QX_TD_ONLINE && td->lun < QX_MAX_HLUNS;
        if (v.online) v.tags = page_tags(td);
        // One entry per key: a later slot with the same first member replaces the earlier one, so
        // the drives of a setup need different first members.
        out[(uint32_t)key] = v;
    }
    out[kConfigKey].desc = describe_config(*this);
    out[kConfigKey].devices = device_list(*this);
    return out;
}

// ---- one crash state -----------------------------------------------------------------------------------

std::string tags_intact(const std::vector<uint32_t>& tags, uint32_t base, size_t pages) {
    // Compares no further than the shorter of the two counts, so a list with fewer tags is judged
    // on the pages it has.
    for (size_t tp = 0; tp < pages && tp < tags.size(); tp++)
        if (tags[tp] != page_tag(base, (uint32_t)tp)) {
            char m[128];
            snprintf(m, sizeof m, "page %zu holds tag %x, not %x", tp, tags[tp], page_tag(base, (uint32_t)tp));
            return m;
        }
    return "";
}

std::string tags_intact(const DriveView& v, uint32_t base, size_t pages) {
    // An offline drive has no tags at all, and the loop over an empty list would pass it.
    if (!v.online) return "not online";
    return tags_intact(v.tags, base, pages);
}

namespace {

// Run after the setup and just before the operation. Negative positions become ~0, which the
// counts do not reach, and members beyond the end of cut.budgets get no limit. Counting is
// switched on last, once all the limits are in place.
void arm(World& w, const Cut& cut) {
    Shared& s = *w.shared;
    s.ops = s.ios = 0;
    std::fill(s.per_member.begin(), s.per_member.end(), 0);
    std::fill(s.writes_of.begin(), s.writes_of.end(), 0);
    s.refusals = cut.refusals;
    s.cut_at = cut.at >= 0 ? (uint64_t)cut.at : ~0ull;
    s.fail_io_at = cut.fail_io >= 0 ? (uint64_t)cut.fail_io : ~0ull;
    for (size_t i = 0; i < w.taps.size(); i++) w.taps[i]->budget = i < cut.budgets.size() ? cut.budgets[i] : -1;
    s.counting = true;
}

// The members the creation found blank, as they were: no metadata of ours and a zero first sector.
std::string blank_again(World& w, const Operation& op) {
    for (uint32_t m : op.blank_unless_made) {
        pdisk* pd = w.pdisk_of(m);
        if (!pd || pd->status != QX_PD_BOUND)
            return "member " + std::to_string(m) + " was blank before the creation, which the restart does not find, "
                   "and is not blank now (status " + std::to_string(pd ? (int)pd->status : -1) + ")";
        std::vector<uint8_t> first(512, 0);
        w.members[m]->stack.top->read(0, 1, first.data());
        // Status alone does not suffice: a first sector with any byte set would show that the
        // creation wrote there.
        for (uint8_t b : first)
            if (b) return "member " + std::to_string(m) + " keeps the boot image of a creation the restart does not find";
    }
    return "";
}

std::string without_locks(const std::string& desc) {
    size_t at = desc.find("locked=");
    if (at == std::string::npos) return desc;
    // Cuts from the label to the space after its number, so "locked=3 name=x" and "locked=0
    // name=x" both become " name=x".
    return desc.substr(0, at) + desc.substr(desc.find(' ', at));
}

bool same_drive(const DriveView& a, const DriveView& b) { return a.desc == b.desc && a.map == b.map; }

// A description without its host names (the name and the product id).
std::string without_names(std::string d) {
    for (const char* f : {"name=", "product="}) {
        const size_t at = d.find(std::string(" ") + f);
        // The cut runs from " name=" to the first " tier", which covers the vendor and product
        // between them; the search for the product then finds nothing and is skipped.
        if (at == std::string::npos) continue;
        const size_t end = d.find(" tier", at + 1);
        d.erase(at, (end == std::string::npos ? d.size() : end) - at);
    }
    return d;
}

std::string show(const DriveView* v) { return v ? v->desc : std::string("(absent)"); }

// A refusal of a drive: a line that says so and names the drive and one of its members.
bool line_names_drive_and_member(const std::string& l) {
    if (l.find("not imported") == std::string::npos && l.find("refused") == std::string::npos) return false;
    bool drive = l.find("tDisk") != std::string::npos || l.find("tdisk") != std::string::npos ||
                 l.find("tDrive") != std::string::npos;
    bool member = l.find("pDisk") != std::string::npos || l.find("pdisk") != std::string::npos ||
                  l.find("pDrive") != std::string::npos;
    return drive && member;
}

bool refusal_line_printed() {
    for (const std::string& l : th::printed_lines())
        if (line_names_drive_and_member(l)) return true;
    return false;
}

bool names_drive_and_member(const char* text) {
    std::string all = text ? text : "";
    size_t at = 0;
    // Tested line by line, so that a drive named in one line and a member in another do not pass
    // for one refusal. The last line needs no newline.
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        if (line_names_drive_and_member(all.substr(at, end - at))) return true;
        at = end + 1;
    }
    return false;
}

// A tier device refused by the start-up: a line of the trace naming the device and one of its members.
bool vdrive_refusal_printed() {
    for (const std::string& l : th::printed_lines()) {
        bool device = l.find("vdisk[") != std::string::npos || l.find("vDrive[") != std::string::npos;
        bool member = l.find("pdisk[") != std::string::npos || l.find("pDrive[") != std::string::npos;
        if (device && member && l.find("refused") != std::string::npos) return true;
    }
    return false;
}

// What a failed line's reply says of the change: taken back, or finished by the next start (or neither).
struct Said {
    bool back = false, forth = false;
};
Said said(const std::string& reply) {
    Said s;
    // The first phrase wins: a reply holding both counts as finished by the next start, so back
    // and forth are not both true.
    s.forth = reply.find("finished at the next start") != std::string::npos;
    s.back = !s.forth && reply.find("taken back") != std::string::npos;
    return s;
}

std::vector<std::string> key_devices(const std::map<uint32_t, DriveView>& views) {
    auto it = views.find(kConfigKey);
    return it == views.end() ? std::vector<std::string>() : it->second.devices;
}

std::string joined(const std::vector<std::string>& list) {
    std::string s;
    for (const std::string& e : list) s += e + " ";
    return s;
}

// Tier devices are neither lost nor made by a cut: every device both sides hold is there, and nothing
// that neither holds. (An operation that deletes its drive and then its devices may stop between.)
std::string devices_fault(const std::vector<std::string>& now, const std::vector<std::string>& before,
                          const std::vector<std::string>& after) {
    // With A and B before, and A and C after: A must be there, and B and C may be. Finding only A
    // is accepted, finding only B loses A, and finding A and D makes a D that neither side has.
    std::vector<std::string> both, either, lost, made;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(both));
    std::set_union(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(either));
    std::set_difference(both.begin(), both.end(), now.begin(), now.end(), std::back_inserter(lost));
    std::set_difference(now.begin(), now.end(), either.begin(), either.end(), std::back_inserter(made));
    if (lost.empty() && made.empty()) return "";
    return "the tier devices came back as " + joined(now) + "\n before: " + joined(before) + "\n after:  " + joined(after);
}

// Returns at the first fault, from the general to the particular: range and start-up, maps,
// bystanders, tier devices, then the target. The target must match one of the two references, or
// be refused in the open where the operation allows that.
Verdict check(World& w, Operation& op, const Cut& cut, const Reference& ref, int32_t rc, bool acknowledged,
              const std::string& reply) {
    Verdict v;
    if (w.shared->out_of_range) return {"an I/O outside a member", false};
    if (!w.z) return {"the start-up failed", false};
    auto now = w.view();
    for (auto& [key, d] : now)
        if (!d.map_error.empty()) return {"drive " + std::to_string(key) + ": " + d.map_error, false};
    for (auto& [key, b] : ref.before) {
        // The target under both its keys and the configuration entry may change and are judged
        // separately; each other drive must come back the same.
        if (key == op.key() || key == op.key_after() || key == kConfigKey) continue;
        auto it = now.find(key);
        if (it == now.end()) return {"bystander drive " + std::to_string(key) + " lost", false};
        const bool same = op.maker_names ? without_names(it->second.desc) == without_names(b.desc) && it->second.map == b.map
                                         : same_drive(it->second, b);
        if (!same)
            return {"bystander drive " + std::to_string(key) + " changed: " + it->second.desc + " was " + b.desc, false};
        // Also fails a bystander that came back offline, even if its description and map are
        // unchanged.
        std::string t = tags_intact(it->second, key + 1, b.tags.size());
        if (!t.empty()) return {"bystander drive " + std::to_string(key) + ": " + t, false};
    }
    if (std::string d = devices_fault(key_devices(now), key_devices(ref.before), key_devices(ref.after)); !d.empty())
        return {d, false};
    const uint32_t key = op.key();
    auto find = [&](const std::map<uint32_t, DriveView>& m, uint32_t k) -> const DriveView* {
        auto it = m.find(k);
        return it == m.end() ? nullptr : &it->second;
    };
    const DriveView *was = find(ref.before, key), *will = find(ref.after, op.key_after()), *is = find(now, key);
    if (op.key_after() != key) {
        // The target is found under one of its two keys, never under both.
        const DriveView* moved = find(now, op.key_after());
        if (is && moved) return {"the target imported twice: " + is->desc + "\n and " + moved->desc, false};
        if (!is) is = moved;
    }
    // A missing reference means the drive should be absent. For a creation, was is null, so no
    // drive counts as before; for a deletion, will is null, so no drive counts as after.
    bool as_before = was ? is && same_drive(*is, *was) : !is;
    bool as_after = will ? is && same_drive(*is, *will) : !is;
    if (!is)
        if (std::string blank = blank_again(w, op); !blank.empty()) return {blank, false};
    // An operation that returned 0 without a cut or a device fault has promised its result, so the
    // state before is no longer good enough.
    if (acknowledged && rc == 0 && !as_after)
        return {"the operation was acknowledged but the drive came back as " + show(is) + "; after: " + show(will), false};
    // Applies when the power held through the operation and it failed: the reply must then
    // foretell which of the two states the restart finds.
    if (op.says_way && cut.at < 0 && cut.budgets.empty() && rc != 0) {
        const Said s = said(reply);
        if (s.back && !as_before)
            return {"the line said the change is taken back, but the restart found " + show(is) + "; before: " + show(was), false};
        if (s.forth && !as_after)
            return {"the line said the next start finishes the change, but it found " + show(is) + "; after: " + show(will), false};
    }
    // A page-range command leaves each page as it was or as the command made it: a cut may lock a part.
    if (!as_before && !as_after && op.per_page && is && was && will && without_locks(is->desc) == without_locks(was->desc) &&
        is->map == was->map)
        return v;
    if (!as_before && !as_after) {
        if (!is && op.settles)
            return {"the target is refused by the restart: the change was left half made", false};
        if (is) return {"target is neither before nor after: " + is->desc + "\n before: " + show(was) + "\n after:  " + show(will), false};
        // A refused drive must be reported twice, in the printed trace and in the return log.
        if (!refusal_line_printed()) return {"target refused without a line naming the drive and a member", false};
        if (!names_drive_and_member(qx_log_ret_text(w.z)))
            return {"target refused without a line in the return log naming the drive and a member", false};
        for (uint32_t m : op.target_members)
            if (w.taps[m]->writes) return {"the start-up wrote to member " + std::to_string(m) + " of a refused drive", false};
        v.refused = true;
        return v;
    }
    // A tier device refused by the start-up leaves the configuration as it was, the refusal in the return
    // log too, and nothing written to the members.
    if (key == kConfigKey && vdrive_refusal_printed()) {
        if (op.settles) return {"the tier device is refused by the restart: its creation was left half made", false};
        if (std::string(qx_log_ret_text(w.z)).find("refused") == std::string::npos)
            return {"tier device refused without a line in the return log", false};
        for (uint32_t m : op.target_members)
            if (w.taps[m]->writes) return {"the start-up wrote to member " + std::to_string(m) + " of a refused tier device", false};
        v.refused = true;
    }
    if (is && op.keeps_data && key != kConfigKey) {
        // The earlier page count is used when there is one: pages added by the operation hold no
        // tags. The base comes from the old key, under which the setup wrote them, even if the
        // drive has moved.
        size_t pages = was ? was->tags.size() : is->tags.size();
        std::string t = tags_intact(*is, key + 1, pages);
        if (!t.empty()) return {"target: " + t, false};
    }
    return v;
}

}  // namespace

namespace {

std::vector<uint32_t> target_map(World& w, const Operation& op) {
    auto views = w.view();
    auto it = views.find(op.key());
    return it == views.end() ? std::vector<uint32_t>() : it->second.map;
}

}  // namespace

Verdict run_state(Operation& op, const Cut& cut, const Reference& ref, int32_t* op_rc, std::string* reply,
                  TargetMaps* maps) {
    World w(cut, op.member_blocks);
    op.setup(w);
    // Set after the setup, on the engine that runs the operation; measure() does it at the same
    // point so that both runs issue the same I/O.
    w.z->meta_test_no_anchor_barrier = op.no_anchor_barrier ? 1 : 0;
    arm(w, cut);
    int32_t rc = op.run(w);
    // The power fails the moment the operation returns at the latest: nothing it left for later is written.
    for (auto* t : w.taps) t->dead = true;
    w.shared->counting = false;
    if (op_rc) *op_rc = rc;
    // Copied now, because the restart replaces the engine that holds the text.
    const std::string reply_text = w.z ? qx_log_ret_text(w.z) : "";
    if (reply) *reply = reply_text;
    // The power fails with the operation's last write, or after it; a device error is followed by a cut too.
    bool acknowledged = cut.at < 0 && cut.budgets.empty() && cut.fail_io < 0;
    if (maps) maps->running = target_map(w, op);
    bool served = false;
    // The target under either of its keys (a drive that changes tiers may move).
    auto target = [&op](std::map<uint32_t, DriveView>& v) {
        auto it = v.find(op.key());
        return it != v.end() ? it : v.find(op.key_after());
    };
    if (op.settles && w.z) {
        // Looks at the engine before the restart. The taps are dead to writes by now, but reads
        // still pass, so the tags can be read.
        auto running = w.view();
        auto it = target(running);
        served = it != running.end() && it->second.online;
    }
    w.crash_and_restart(true);
    Verdict v = check(w, op, cut, ref, rc, acknowledged, reply_text);
    // A drive that hosts could still use after the operation must not vanish at the restart, even
    // where check() accepts its absence. An earlier fault is kept.
    if (v.fault.empty() && served && w.z) {
        auto now = w.view();
        if (target(now) == now.end())
            v.fault = "the running engine served the target after the operation (rc " + std::to_string(rc) +
                      "), and the restart does not find it";
    }
    if (maps) maps->restarted = target_map(w, op);
    if (std::getenv("PELLMOR_OPDUMP") && !v.fault.empty()) {
        fprintf(stderr, "==== fault: %s\n==== the line's reply (rc %d):\n%s", v.fault.c_str(), (int)rc, reply_text.c_str());
        for (const std::string& l : th::printed_lines()) fprintf(stderr, "| %s", l.c_str());
    }
    return v;
}

// Gives the limits for the cuts to try and the references to judge them by. If ops comes out as N,
// cuts at 0 to N - 1 fall inside the operation.
Measure measure(Operation& op, Reference& ref, bool record) {
    {
        // This world is only set up and restarted, so that before and after have both been through
        // a restart. The block ends it, and with it its engine, before the next world boots.
        World w(Cut{}, op.member_blocks);
        op.setup(w);
        w.crash_and_restart(false);
        ref.before = w.view();
    }
    World w(Cut{}, op.member_blocks);
    op.setup(w);
    w.z->meta_test_no_anchor_barrier = op.no_anchor_barrier ? 1 : 0;
    // An empty Cut sets no limits, so this arming only counts.
    arm(w, Cut{});
    w.shared->record = record;
    int32_t rc = op.run(w);
    w.shared->counting = false;
    EXPECT_EQ(rc, 0) << op.name << ": " << w.reply;
    Measure m;
    m.ops = w.shared->ops;
    m.ios = w.shared->ios;
    m.per_member = w.shared->per_member;
    m.writes_of = w.shared->writes_of;
    m.trace = w.shared->trace;
    // The caches are kept here: the reference is the completed operation, without losses from a
    // power cut.
    w.crash_and_restart(false);
    ref.after = w.view();
    // An operation whose target comes back unchanged would prove nothing (a new layout may change the map
    // alone).
    auto target = [&](const std::map<uint32_t, DriveView>& v, uint32_t key) {
        auto it = v.find(key);
        if (it == v.end()) return std::string("(absent)");
        std::string map;
        for (uint32_t w : it->second.map) map += std::to_string(w) + ",";
        // The map is added to the text because the description does not show where single pages
        // lie.
        return it->second.desc + "map=" + map;
    };
    const std::string before = target(ref.before, op.key()), after = target(ref.after, op.key_after());
    if (op.restart_unchanged)
        EXPECT_EQ(before, after) << op.name << ": a restart sees a change";
    else
        EXPECT_NE(before, after) << op.name << ": the operation changed nothing a restart sees";
    // A target that moves must be found where it went, or a refusal would pass for the operation's outcome.
    if (op.key_after() != op.key() && !op.gone_after) {
        EXPECT_NE(after, "(absent)") << op.name << ": the target is not under its key after the operation";
    }
    return m;
}

}  // namespace oprig
