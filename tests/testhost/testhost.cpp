// The engine's test host: block I/O, the piece-completion driver and the builders (see testhost.h).
#include "testhost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "qx_create.h"
#include "qx_ddf_io.h"
#include "qx_hlun.h"
#include "qx_hotplug.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "qx_remap.h"
#include "qx_vmap.h"
#include "physmem.h"

namespace th {

namespace {
// Plays the host side of the engine for tests: it builds a root, drives and LUNs over simulated
// members, and answers the engine's calls for block I/O, device binding and LUN registration. Host
// I/O starts in submit, where the engine queues pieces on the Request through qx_bio_set_range;
// complete_piece then moves the data and the last piece ends the request. The engine's direct
// block calls go through block_call instead, where queued faults apply. boot_root or start_engine
// has to run before the builders, which work on qx_global_zid, and shutdown_root takes the root
// down again.
std::vector<std::shared_ptr<Member>> g_members;  // kept alive while a root uses them
std::vector<Device> g_devices;                    // what the host layer binds at start-up
std::vector<qx_adapter_ids> g_adapters;           // the loaded-controller table
std::function<void(zid*)> g_start_params;          // build-time parameters of the test's own, or null
bool g_root_from_engine = false;                  // the root came from qx_tier_init (engine memory)
// Keyed by device number for a RAM tier device and by 1000 + drive number for a RAM drive. The
// engine holds raw pointers into these vectors, so an entry must not be resized while its drive is
// in use.
std::map<uint32_t, std::vector<uint8_t>> g_ram;  // RAM drive and RAM tier-device memory
std::mutex g_path_mu;
// A registered LUN's host_handle points at its entry here, so the entries must stay where they
// are.
PathEntry g_paths[QX_MAX_HLUNS];
std::vector<BusChange> g_bus_changes;
std::vector<HideEvent> g_hide_events;
std::set<uint32_t> g_host_reads;  // members whose own device the host reads
HostLunFaults g_lun_faults;

// Tells memory owned by g_ram from memory the engine allocated, as only the latter may go to
// qx_wrap_dealloc. It matches the start of a buffer, not an address inside one.
bool from_test_memory(const uint8_t* p) {
    for (auto& kv : g_ram)
        if (kv.second.data() == p) return true;
    return false;
}

// Rounds down: 512 and 768 both give 9, and 0 and 1 both give 0.
uint32_t ilog2(uint64_t x) {
    uint32_t r = 0;
    while (x > 1) {
        x >>= 1;
        r++;
    }
    return r;
}
}  // namespace

uint32_t g_max_transfer = 0x100000;

// The engine keeps only a raw pointer to the member in dev_handle, so the entry in g_members is
// what keeps it alive until shutdown_root. The result is null when the storage stack could not be
// built.
std::shared_ptr<Member> make_member(const sim::MemberOptions& options, uint32_t max_transfer) {
    auto m = std::make_shared<Member>();
    m->stack = sim::build_member(options);
    if (!m->stack.top) return nullptr;
    m->sector_size = m->stack.top->block_size();
    m->sectors = m->stack.top->block_count();
    m->max_transfer = max_transfer;
    g_members.push_back(m);
    return m;
}

// With backed false the member has a geometry but no storage stack, so medium_read and
// medium_write answer -1 and its pieces fail with -1 too.
std::shared_ptr<Member> make_member(uint64_t sectors, uint32_t sector_size, uint32_t max_transfer, bool backed) {
    if (backed) {
        sim::MemberOptions o;
        o.block_size = sector_size;
        o.blocks = sectors;
        return make_member(o, max_transfer);
    }
    auto m = std::make_shared<Member>();
    m->sector_size = sector_size;
    m->sectors = sectors;
    m->max_transfer = max_transfer;
    g_members.push_back(m);
    return m;
}

namespace {
// Whatever is not success, out of range or not ready becomes -6, the code complete_piece also
// gives for a member's error range.
int32_t host_status(sim::IoStatus s) {
    switch (s) {
        case sim::IoStatus::kOk: return 0;
        case sim::IoStatus::kOutOfRange: return -1;
        case sim::IoStatus::kNotReady: return -16;
        default: return -6;
    }
}

// Whole sectors through the stack; a partial last sector is read, merged and written back.
int32_t medium_read(Member& m, uint64_t lba, uint8_t* out, uint64_t bytes) {
    if (!m.backed()) return -1;
    const uint32_t ss = m.sector_size;
    const uint64_t whole = bytes / ss;
    if (whole) {
        int32_t rc = host_status(m.stack.top->read(lba, (uint32_t)whole, out).status);
        if (rc) return rc;
    }
    // A scratch sector keeps the read from running past the caller's buffer: 1300 bytes on
    // 512-byte sectors read 2 sectors directly and copy 276 bytes out of the third.
    if (bytes % ss) {
        std::vector<uint8_t> sector(ss);
        int32_t rc = host_status(m.stack.top->read(lba + whole, 1, sector.data()).status);
        if (rc) return rc;
        memcpy(out + whole * ss, sector.data(), bytes % ss);
    }
    return 0;
}

int32_t medium_write(Member& m, uint64_t lba, const uint8_t* in, uint64_t bytes) {
    if (!m.backed()) return -1;
    const uint32_t ss = m.sector_size;
    const uint64_t whole = bytes / ss;
    if (whole) {
        int32_t rc = host_status(m.stack.top->write(lba, (uint32_t)whole, in, false).status);
        if (rc) return rc;
    }
    if (bytes % ss) {
        std::vector<uint8_t> sector(ss);
        // Without this read, the part of the sector behind the tail would be overwritten with the
        // zeros of the scratch buffer.
        int32_t rc = host_status(m.stack.top->read(lba + whole, 1, sector.data()).status);
        if (rc) return rc;
        memcpy(sector.data(), in + whole * ss, bytes % ss);
        rc = host_status(m.stack.top->write(lba + whole, 1, sector.data(), false).status);
        if (rc) return rc;
    }
    return 0;
}
}  // namespace

void Member::read(uint64_t lba, void* out, uint64_t bytes) {
    // A failed read is not reported but gives all zeros, even for sectors that had been read
    // before the failure.
    if (medium_read(*this, lba, static_cast<uint8_t*>(out), bytes) != 0) memset(out, 0, bytes);
}
// Goes straight to the storage stack: the queued faults, the call counters and the gone mark that
// block_call looks at play no part, and a failure is not reported.
void Member::write(uint64_t lba, const void* in, uint64_t bytes) {
    medium_write(*this, lba, static_cast<const uint8_t*>(in), bytes);
}
// Adds one entry for each failure wanted; block_call removes an entry when it fires. Pieces of
// host requests do not look at this list, and fail through the member's error range instead.
void Member::fail_next(Dir d, int32_t result, int times) {
    std::lock_guard<std::mutex> g(mu);
    for (int i = 0; i < times; i++) {
        BlockFault f;
        f.when = d;
        f.result = result;
        faults.push_back(f);
    }
}
void Member::power_cut() {
    if (stack.top) stack.top->power_cut();
}

// The default transfer of 0x100000 bytes gives 3 * (256 + 2) = 774. Once that many pieces are
// queued, qx_bio_set_range refuses more with -12.
uint32_t piece_list_size(uint32_t max_transfer) { return 3 * (max_transfer / 4096 + 2); }

// The completed mark goes up before the engine is told, and maybe_finish returns early on it, so
// the last piece cannot end a request twice. end_calls lets a test check that.
static void end_request(Request& r) {
    r.completed = true;
    r.end_calls++;
    qx_remap_io_end(r.lun, &r, r.rw, r.lba, r.bytes);
}

static void maybe_finish(Request& r) {
    if (r.completed || r.in_flight) return;
    for (auto& p : r.pieces)
        if (!p.done) return;
    // A request the engine refused after it had queued some pieces still gets its end call; one
    // refused with no pieces is only marked completed.
    if (r.remap_rc == 0 || !r.pieces.empty())
        end_request(r);
    else
        r.completed = true;
}

// Puts the request to the engine and leaves its pieces waiting; no member is touched until
// complete_piece runs. The return value is the engine's answer alone. A Request can be submitted
// again, but end_calls and direct are not reset and add up.
int32_t submit(Request& r) {
    r.pieces.clear();
    // Room for the full cap is reserved up front, and qx_bio_set_range stops at the cap, so the
    // pieces do not move in memory while more are added.
    r.pieces.reserve(piece_list_size(g_max_transfer));
    r.max_pieces = piece_list_size(g_max_transfer);
    r.in_flight = 0;
    r.completed = false;
    r.transferred = 0;
    r.status = 0;
    if (r.buffer.size() < r.bytes) r.buffer.resize(r.bytes);
    r.remap_rc = qx_remap_io(r.lun, &r, r.rw, r.lba, r.bytes);
    // With no pieces, complete_piece will not run for this request, so it has to be finished here.
    // A request served wholly by qx_bio_set_buffer ends this way.
    if (r.pieces.empty()) {
        if (r.remap_rc == 0) end_request(r);
        else r.completed = true;
    }
    return r.remap_rc;
}

// The caller picks the order in which pieces finish. A piece on a held member stays in flight, and
// a piece already done is left as it is, so both calls do nothing.
void complete_piece(Request& r, size_t i) {
    Piece& p = r.pieces[i];
    if (p.done || p.member->hold) return;
    Member* m = p.member;
    // The length is rounded up to whole sectors: 1300 bytes on 512-byte sectors reach over 3, so a
    // piece at LBA 98 of a 100-sector member is out of range.
    if (!m->backed() || p.lba + (p.length + m->sector_size - 1) / m->sector_size > m->sectors) {
        p.status = -1;
    } else if (p.lba <= m->error_lba_last && p.lba + (p.length + m->sector_size - 1) / m->sector_size > m->error_lba_first) {
        // The error range includes both its ends, and any overlap fails the whole piece before
        // data moves. With errors from LBA 40 to 47, a piece of 4 sectors at 36 passes and one of
        // 5 sectors fails.
        p.status = -6;
    } else if (r.rw == QX_RW_READ) {
        p.status = medium_read(*m, p.lba, r.buffer.data() + p.offset, p.length);
    } else if (r.rw == QX_RW_WRITE) {
        p.status = medium_write(*m, p.lba, r.buffer.data() + p.offset, p.length);
    } else if (r.rw == QX_RW_TRIM) {
        const uint32_t ss = m->sector_size;
        if (p.length / ss) p.status = host_status(m->stack.top->trim(p.lba, p.length / ss).status);
        // The storage trims whole sectors only, so the rest is overwritten with zeros: 1300 bytes
        // on 512-byte sectors trim 2 sectors and zero the first 276 bytes of the third.
        if (!p.status && p.length % ss) {
            std::vector<uint8_t> zeros(p.length % ss, 0);
            p.status = medium_write(*m, p.lba + p.length / ss, zeros.data(), zeros.size());
        }
    }
    // The first failure is kept; a later one does not replace it.
    if (p.status && !r.status) r.status = p.status;
    // Pieces with the secondary tag are left out, so transferred adds up only the others. A failed
    // piece is counted as well, so look at status before trusting the sum.
    if (!(p.tag & QX_BIO_TAG_SECONDARY) && r.rw != QX_RW_TRIM) r.transferred += p.length;
    p.done = true;
    r.in_flight--;
    maybe_finish(r);
}

// Pieces on a held member are passed over; call again once the hold is lifted to finish them.
void complete_all(Request& r) {
    for (size_t i = 0; i < r.pieces.size(); i++) complete_piece(r, i);
}

// Returns only the engine's answer to the submit. An error from the medium is in r.status, which
// io folds into its result.
int32_t run(Request& r) {
    int32_t rc = submit(r);
    complete_all(r);
    return rc;
}

// Only a busy answer is tried again, with a new Request each time; with tries of 0 nothing is sent
// and busy comes back. The caller's buffer is replaced only after a read that succeeded.
int32_t io(hlun* lun, uint32_t rw, uint64_t lba, std::vector<uint8_t>& buffer, int tries) {
    int32_t rc = QX_ERROR_BUSY;
    for (int i = 0; i < tries && rc == QX_ERROR_BUSY; i++) {
        Request r;
        r.lun = lun;
        r.rw = rw;
        r.lba = lba;
        r.bytes = (uint32_t)buffer.size();
        r.buffer = buffer;
        rc = run(r);
        if (rc == 0 && r.status) rc = r.status;
        if (rc == 0 && rw == QX_RW_READ) buffer = r.buffer;
    }
    return rc;
}

// ---- root and drives -------------------------------------------------------------------------------

zid* boot_root() {
    host_start();
    // What was set up for an earlier root is dropped here, so plug_device, set_adapters and
    // set_start_params have to be called after boot_root, not before it.
    g_devices.clear();
    g_adapters.clear();
    g_start_params = nullptr;
    g_root_from_engine = false;
    zid* z = static_cast<zid*>(calloc(1, sizeof(zid)));
    z->host_context = root_host_context();
    qx_global_zid = z;
    if (qx_malloc_zid(z) != 0) abort();
    qx_zid_set_defaults(z);
    qx_zid_bind_params(z);
    qx_reset_bios_params(z);
    z->save = 1;
    qx_zid_clear_tables(z);
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) {
        memset(&z->hluns[i], 0, sizeof(hlun));
        z->hluns[i].lun = i;
        z->hluns[i].status = QX_NONE;
        // Zero is a usable number for a drive, a device and a member, so the zeros from memset
        // would link an unused LUN to the first of each.
        z->hluns[i].t = z->hluns[i].v = z->hluns[i].p = QX_NONE;
    }
    qx_log_init_sizes(z);
    z->init_complete = 1;
    return z;
}

// Unlike boot_root, this keeps the listed devices, adapters and start parameters, because
// qx_setup_backend_devices takes them up when the engine starts. shutdown_root leaves them in
// place too, which is what makes a restart over the same members possible.
zid* start_engine() {
    host_start();
    zid* z = qx_tier_init(root_host_context(), 0);
    g_root_from_engine = z != nullptr;
    return z;
}

void plug_device(std::shared_ptr<Member> m, const qx_device_desc& d) { g_devices.push_back(Device{m, d}); }
std::vector<Device>& devices() { return g_devices; }
void set_adapters(const std::vector<qx_adapter_ids>& a) { g_adapters = a; }
void set_start_params(std::function<void(zid*)> params) { g_start_params = std::move(params); }

// Drives and buffers go first, then the root, and the host last, because host_stop tears down the
// allocator they came from and reports what is still held. With no root this does nothing, and the
// host keeps running.
void shutdown_root() {
    zid* z = qx_global_zid;
    if (!z) return;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks[t].memalloc) free_drive(t);
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &z->vdisks[v];
        // Memory that belongs to g_ram is only unhooked here and goes with g_ram.clear() further
        // down.
        if (vd->ram_buf && !from_test_memory(vd->ram_buf)) qx_wrap_dealloc(nullptr, vd->ram_buf);
        vd->ram_buf = nullptr;
    }
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        if (td->mode == QX_MODE_SINGLE && td->cvmap) qx_wrap_dealloc(nullptr, td->cvmap);
        td->cvmap = nullptr;
    }
    qx_free_vslog(z);
    qx_free_ddf_buffers(z);
    reset_paths();
    qx_free_zid(z);
    qx_global_zid = nullptr;
    // A root from qx_tier_init is engine memory, while boot_root takes its root from calloc; each
    // has to go back the way it came.
    if (g_root_from_engine)
        qx_wrap_dealloc(z->host_context, z);
    else
        free(z);
    g_root_from_engine = false;
    // The engine's member table held raw pointers to these, so they may go only after the root.
    g_members.clear();
    g_ram.clear();
    host_stop();
}

// A slot counts as free while its pd_order entry is QX_NO_REF. bind_member fills that entry, so it
// has to run before the next call, or the same slot comes back. A full table aborts the test.
static uint32_t next_pdisk(zid* z) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (z->pd_order[p] == QX_NO_REF) return p;
    abort();
}

// Fills the slot by hand, without qx_wrap_bind_pdisk and with nothing written to the member. The
// ref is built from the slot number, so it differs from slot to slot.
static pdisk* bind_member(zid* z, std::shared_ptr<Member> m, uint32_t p) {
    pdisk* pd = &z->pdisks[p];
    qx_clear_pdisk(pd, p);
    snprintf(pd->name, sizeof pd->name, "mem%u", p);
    pd->ref = 0x1000 + p;
    z->pd_order[p] = pd->ref;
    pd->status = QX_PD_CONFIGURED;
    pd->secsize = (uint16_t)m->sector_size;
    pd->addr_shift = (uint16_t)ilog2(m->sector_size);
    pd->raw_size = m->sectors;
    pd->maxaddr = m->sectors * m->sector_size;
    pd->max_transfer_size = m->max_transfer;
    pd->media = 1;
    // Metadata: the last 16 sectors stand in for the member's metadata area.
    pd->ddf_prihdr = m->sectors > 16 ? m->sectors - 16 : 0;
    pd->dev_handle = m.get();
    z->nump++;
    return pd;
}

static void setup_vdisk(zid* z, vdisk* vd, uint32_t v, const TierDesc& s, uint32_t drive_ss) {
    qx_clear_vdisk(vd, v);
    vd->vref = 0x2000 + v;
    vd->mode = (uint8_t)s.mode;
    vd->status = 0;
    vd->media = s.media;
    // The first member sets the device's sector size; a device with no members, such as a RAM one,
    // takes the drive's.
    uint32_t vss = s.members.empty() ? drive_ss : s.members[0]->sector_size;
    vd->sector_size = (uint16_t)vss;
    vd->addr_shift = (int16_t)ilog2(vss);
    // Turns drive sectors into device sectors: 4096-byte drive sectors on a 512-byte device give a
    // ratio of 8 and a shift of 3. Equal sizes give 0.
    vd->lba_shift = (uint8_t)(drive_ss > vss ? ilog2(drive_ss / vss) : 0);
    vd->nump = (uint8_t)s.members.size();
    vd->first_page = s.first_page;
    for (size_t i = 0; i < s.members.size(); i++) {
        uint32_t p = next_pdisk(z);
        pdisk* pd = bind_member(z, s.members[i], p);
        pd->lba_shift = (uint16_t)(vss > s.members[i]->sector_size ? ilog2(vss / s.members[i]->sector_size) : 0);
        vd->disk_map[i] = pd->ref;
        vd->disk_base[i] = i < s.base.size() ? s.base[i] : 0;
        // With no size given, the device takes the member from its base to its end: a base of 2048
        // on 10240 sectors leaves 8192.
        vd->disk_size[i] = i < s.size.size() ? s.size[i] : s.members[i]->sectors - vd->disk_base[i];
        if (i < s.rsvd_pages.size()) pd->rsvd_pages = s.rsvd_pages[i];
        pd->media = (uint16_t)s.media;
        pd->numparts = 1;
        pd->vnum[0] = v;
    }
    z->numv++;
}

// Builds a drive by writing the engine's tables directly, with no creation code and no metadata on
// the members. Its devices take the fixed numbers tnum * 2 and tnum * 2 + 1, so drive 3 owns 6 and
// 7, and a device from make_vdisk_lun must use another number.
hlun* make_drive(uint32_t tnum, const DriveDesc& s, uint32_t lun) {
    zid* z = qx_global_zid;
    tdisk* td = &z->tdisks[tnum];
    qx_clear_tdisk(td, tnum);
    td->tref = 0x100 + tnum;
    td->mode = s.mode;
    td->init = s.init;
    td->sector_size = (uint16_t)s.sector_size;
    td->addr_shift = (int16_t)ilog2(s.sector_size);
    td->raw_sectsize = td->logical_sectsize = (uint16_t)s.sector_size;
    td->pagesize = s.page_sectors;
    // Only a power of two gets a shift: 128 sectors give 7, while 96 give 0.
    td->pshift = (s.page_sectors & (s.page_sectors - 1)) == 0 ? ilog2(s.page_sectors) : 0;
    td->pages = s.pages;
    // The extra pages are mapped and count in rawsize, but they stay out of usedsize, which is the
    // size the LUN shows.
    td->maxpages = s.pages + s.extra_pages;
    td->usedsize = (uint64_t)s.pages * s.page_sectors;
    td->rawsize = (uint64_t)td->maxpages * s.page_sectors;
    td->maxaddr = td->usedsize * s.sector_size;
    td->vmap_numpages_per_region = s.ppr;
    qx_layout_page_regions(td);
    td->max_transfer_size = s.max_transfer_size;
    td->page_look_ahead = s.look_ahead;
    td->status = QX_TD_ONLINE;
    td->on = 1;
    uint32_t ntiers = s.two_tiers ? 2 : 1;
    td->numv = (uint8_t)ntiers;
    if (s.mode == QX_MODE_RAM) {
        auto& mem = g_ram[1000 + tnum];
        mem.assign(td->maxaddr, 0);
        td->ram_buf = mem.data();
        td->vmap_numregions = 0;
    } else {
        for (uint32_t t = 0; t < ntiers; t++) {
            uint32_t v = tnum * 2 + t;
            vdisk* vd = &z->vdisks[v];
            setup_vdisk(z, vd, v, s.tier[t], s.sector_size);
            vd->config = 2;
            vd->tdref = (uint8_t)tnum;
            vd->tier = (uint8_t)t;
            vd->owner = td;
            // The page size is kept in device sectors: a page of 16 drive sectors with a shift of
            // 3 is 128 device sectors.
            vd->pagesize = s.page_sectors << vd->lba_shift;
            vd->maxpages = s.tier[t].vpages;
            vd->maxaddr = ((uint64_t)s.tier[t].vpages * s.page_sectors) * s.sector_size;
            if (s.tier[t].mode == QX_VD_RAM) {
                auto& mem = g_ram[v];
                mem.assign(vd->maxaddr, 0);
                vd->ram_buf = mem.data();
            }
            td->vdiskmap[t] = (uint8_t)v;
            td->vdisks_found[t] = vd->vref;
            td->sub_mode[t] = (uint8_t)s.tier[t].mode;
            td->vpages[t] = s.tier[t].vpages;
            // Integer division rounds down, so 9 pages put the alert at 7.
            td->lockedpagesalert[t] = s.tier[t].vpages * 80 / 100;
            td->vsize[t] = (uint64_t)s.tier[t].vpages * s.page_sectors;
            z->active_vdisks[v] = v;
        }
    }
    if (qx_malloc_tdisk_all(td, tnum) != 0) abort();
    // These maps hold one bit for each of the numpr units, hence the division by 8. numpr must be
    // in place by now.
    memset(td->global_touched_pregion_map, 0, td->numpr / 8);
    memset(td->rd_touched_pregion_map, 0, td->numpr / 8);
    memset(td->wr_touched_pregion_map, 0, td->numpr / 8);
    memset(td->scanrdpregionmap, 0, td->numpr / 8);
    memset(td->scanwrpregionmap, 0, td->numpr / 8);
    for (uint32_t tp = 0; tp < td->maxpages && s.mode != QX_MODE_RAM; tp++) {
        std::pair<uint32_t, uint32_t> m;
        // A layout function decides when there is one. Otherwise a concatenated drive fills device
        // 0 and goes on at page 0 of device 1: with 5 pages on the first, drive page 7 is page 2
        // of device 1. Other two-tier drives alternate, which puts page 7 on page 3 of device 1,
        // and with one tier the number stays the same.
        if (s.layout)
            m = s.layout(tp);
        else if (s.mode == QX_MODE_CONCAT)
            m = (uint64_t)tp * s.page_sectors < td->vsize[0]
                    ? std::make_pair(0u, tp)
                    : std::make_pair(1u, (uint32_t)(tp - td->vsize[0] / s.page_sectors));
        else
            m = ntiers == 2 ? std::make_pair(tp & 1u, tp / 2) : std::make_pair(0u, tp);
        qx_tpage_set_vpage(td, tp, m.second);
        uint32_t r = tp >> td->vmap_region_shift;
        // The device number is stored per region, under the page's offset in it: with 1024 pages
        // to a region, page 1500 is entry 476 of region 1.
        td->vdevmap[r][tp - r * td->vmap_numpages_per_region] = (uint8_t)m.first;
        qx_tpage_set_rigidity(td, tp, 0);
        qx_tpage_href_set(td, tp, 0);
    }
    if (s.mode != QX_MODE_RAM) {
        qx_tier_reset_page_counters(td);
        qx_tier_reset_prog_counts(td);
        qx_tier_reset_region_stats(td);
    }
    td->vmap_initialized = 1;
    z->active_tdisks[tnum] = tnum;
    z->numt++;
    hlun* hl = &z->hluns[lun];
    hl->lun = lun;
    hl->type = s.mode == QX_MODE_RAM ? QX_LUN_RAM : QX_LUN_TDISK;
    hl->dev_ptr = td;
    hl->t = (uint8_t)tnum;
    hl->status = 1;
    hl->size = td->usedsize;
    hl->sector_size = td->sector_size;
    hl->sector_shift = (uint16_t)td->addr_shift;
    td->lun = lun;
    return hl;
}

void free_drive(uint32_t tnum) {
    zid* z = qx_global_zid;
    tdisk* td = &z->tdisks[tnum];
    // RAM the engine allocated for the drive is released here, while memory from g_ram has to stay
    // until shutdown_root clears the map.
    if (td->mode == QX_MODE_RAM && td->ram_buf && !from_test_memory(td->ram_buf)) {
        qx_wrap_dealloc(nullptr, td->ram_buf);
        td->ram_buf = nullptr;
        td->memalloc = 0;
    }
    qx_free_tdisk_all(td, tnum);
    z->active_tdisks[tnum] = QX_NONE;
}

// Shows a bare device as a LUN with no drive above it, which is why config is QX_DETACHED and no
// owner is set. With no members the sector size is 512.
hlun* make_vdisk_lun(uint32_t v, const TierDesc& s, uint32_t page_sectors, uint32_t lun) {
    zid* z = qx_global_zid;
    vdisk* vd = &z->vdisks[v];
    uint32_t ss = s.members.empty() ? 512 : s.members[0]->sector_size;
    setup_vdisk(z, vd, v, s, ss);
    vd->config = QX_DETACHED;
    vd->pagesize = page_sectors;
    vd->maxpages = s.vpages;
    vd->maxaddr = (uint64_t)s.vpages * page_sectors * ss;
    if (s.mode == QX_VD_RAM) {
        auto& mem = g_ram[v];
        mem.assign(vd->maxaddr, 0);
        vd->ram_buf = mem.data();
    }
    hlun* hl = &z->hluns[lun];
    hl->lun = lun;
    hl->type = QX_LUN_VDISK;
    hl->dev_ptr = vd;
    hl->v = (uint8_t)v;
    hl->status = 1;
    hl->size = (uint64_t)s.vpages * page_sectors;
    hl->sector_size = (uint16_t)ss;
    return hl;
}

// pnum must be a free slot: bind_member clears whatever is there and counts one more member.
hlun* make_pdisk_lun(std::shared_ptr<Member> m, uint32_t lun, uint32_t pnum) {
    zid* z = qx_global_zid;
    pdisk* pd = bind_member(z, m, pnum);
    hlun* hl = &z->hluns[lun];
    hl->lun = lun;
    hl->type = QX_LUN_PDISK;
    hl->dev_ptr = pd;
    hl->p = (uint8_t)pnum;
    hl->status = 1;
    hl->size = m->sectors;
    hl->sector_size = (uint16_t)m->sector_size;
    return hl;
}

// ---- drives through the product's creation ---------------------------------------------------------

pdisk* bind_new_member(std::shared_ptr<Member> m, uint32_t media, bool init) {
    zid* z = qx_global_zid;
    // The metadata buffers and the log are allocated along with the first member and serve all
    // later ones; shutdown_root frees them.
    if (!z->ddf_pd_entries && qx_malloc_ddf_buffers(z) != 0) return nullptr;
    if (!z->ddf_vslog && qx_malloc_vslog(z) != 0) return nullptr;
    int32_t slot = qx_find_free_pdisk_slot(z);
    if (slot < 0) return nullptr;
    qx_device_desc d = {};
    d.device_number = (uint32_t)slot;
    snprintf(d.name, sizeof d.name, "mem%d", (int)slot);
    memcpy(d.vendor, "SIMDISK ", 8);
    snprintf(d.product, sizeof d.product, "SIM%-12d", (int)slot);
    memcpy(d.revision, "1.0     ", 8);
    // The serial number is built from the slot, so members bound here in different slots can be
    // told apart.
    snprintf(d.serialnum, sizeof d.serialnum, "SN%017d", (int)slot);
    d.sector_size = d.phys_sector_size = d.logical_sector_size = (uint16_t)m->sector_size;
    d.sectors = m->sectors;
    d.bytes = m->sectors * m->sector_size;
    d.max_transfer = m->max_transfer;
    d.handle = m.get();
    d.solid_state = media;
    // Listed with its slot number, so that a later start_engine binds the member into the same
    // slot.
    g_devices.push_back(Device{m, d});
    if (qx_wrap_bind_pdisk(z, &d) != 0) {
        fprintf(stderr, "th: member %d cannot be bound\n", (int)slot);
        return nullptr;
    }
    pdisk* pd = &z->pdisks[slot];
    // Without init the member is only bound: no metadata is written, and nump and nump_left stay
    // as they were.
    if (!init) return pd;
    if (int32_t rc = qx_ddf_init_pdisk(z, pd); rc != 0) {
        fprintf(stderr, "th: member %d metadata init refused %d\n", (int)slot, (int)rc);
        return nullptr;
    }
    z->nump++;
    z->nump_left++;
    return pd;
}

// Binds the members, lets qx_find_vdisk_space look for room on them and then creates the device.
// The result is the new device's slot, or a negative error, which is how create_drive tells the
// two apart.
int32_t create_tier(const CreateTier& t, uint32_t tier, uint32_t page_bytes) {
    zid* z = qx_global_zid;
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    // The setup record belongs to the root and is used for each tier in turn, so values left by
    // the one before must not show through.
    memset(s, 0, sizeof *s);
    for (size_t i = 0; i < t.members.size(); i++) {
        pdisk* pd = bind_new_member(t.members[i], t.media);
        if (!pd) return QX_ERROR_NODEV;
        s->pdisk[i] = pd->num;
        s->size[i] = i < t.size.size() ? t.size[i] : 0;
        s->base[i] = i < t.base.size() ? t.base[i] : 0;
    }
    s->page_size = page_bytes;
    s->tier = (uint8_t)tier;
    int32_t rc = qx_find_vdisk_space(z, t.mode, (uint32_t)t.members.size(), 0);
    if (rc) return rc;
    rc = t.mode == QX_VD_SINGLE && t.members.size() == 1 ? qx_create_single_vdisk(z) : qx_create_vdisk(z);
    return rc ? rc : s->assigned;
}

// The page-map init mode that reserves the map's space, as a single drive is made.
constexpr uint32_t kSingleDriveInit = 6;

CreateDesc one_member_per_tier(uint32_t mode, uint64_t fast_mib, uint64_t slow_mib,
                               const std::function<std::shared_ptr<Member>(uint64_t)>& make) {
    CreateDesc d;
    d.mode = mode;
    d.init = mode == QX_MODE_SINGLE ? kSingleDriveInit : 0;
    d.tier[0].members.push_back(make(fast_mib));
    if (mode != QX_MODE_SINGLE) {
        d.tier[1].members.push_back(make(slow_mib));
        // bind_new_member passes media on as solid_state, so 0 makes the second tier's member a
        // device that is not solid state. A single-mode drive skips this tier and ignores
        // slow_mib.
        d.tier[1].media = 0;
    }
    return d;
}

// Stops at the first step that fails and puts its code in rc; what the earlier steps made stays in
// the root. td is filled in once the drive exists, and lun only after its registration has
// succeeded, so check rc before using either.
Created create_drive(const CreateDesc& d) {
    zid* z = qx_global_zid;
    Created out;
    uint32_t tiers = d.mode == QX_MODE_SINGLE ? 1 : 2;
    int32_t v[2] = {0, 0};
    for (uint32_t t = 0; t < tiers; t++) {
        v[t] = create_tier(d.tier[t], t, d.page_bytes);
        if (v[t] < 0) {
            out.rc = v[t];
            return out;
        }
    }
    // These defaults are written to the root and stay for drives created later; a pages_per_region
    // of 0 keeps the value already in force.
    if (d.pages_per_region) z->numpagespermallocregion_default = d.pages_per_region;
    z->default_cache_pages = d.cache_pages;
    qx_tdisk_setup* s = qx_tdisk_setup_of(z);
    s->mode = d.mode;
    s->init = d.init;
    s->numv = (uint8_t)tiers;
    s->vdisk[0] = (uint32_t)v[0];
    s->vdisk[1] = (uint32_t)v[1];
    s->page_size = d.page_bytes;
    s->sector_size = d.sector_size;
    out.rc = qx_create_tdisk(z);
    if (out.rc) return out;
    out.slot = s->assigned;
    out.td = &z->tdisks[out.slot];
    // Without mount the drive has no LUN, and its status stays as the creation left it.
    if (!d.mount) return out;
    int32_t n = qx_find_free_hlun(z);
    if (n < 0) {
        out.rc = n;
        return out;
    }
    hlun* e = &z->hluns[n];
    e->lun = (uint32_t)n;
    qx_build_hlun_names(out.td, (uint32_t)out.slot);
    qx_prep_tdisk_hlun(e, out.td);
    out.rc = qx_register_hlun(e);
    if (out.rc) return out;
    out.td->status = QX_TD_ONLINE;
    z->luns++;
    out.lun = e;
    return out;
}

// ---- host LUN registration ---------------------------------------------------------------------------

HostLunFaults& lun_faults() { return g_lun_faults; }
// A number out of range gives entry 0 instead of reading past the table.
const PathEntry& path(uint32_t n) { return g_paths[n < QX_MAX_HLUNS ? n : 0]; }
// Returns a copy made under the lock, so a test can walk the list while further changes are
// recorded.
std::vector<BusChange> bus_changes() {
    std::lock_guard<std::mutex> g(g_path_mu);
    return g_bus_changes;
}
std::vector<HideEvent> hide_events() {
    std::lock_guard<std::mutex> g(g_path_mu);
    return g_hide_events;
}
void set_host_reads(uint32_t pdisk, bool reads) {
    std::lock_guard<std::mutex> g(g_path_mu);
    if (reads)
        g_host_reads.insert(pdisk);
    else
        g_host_reads.erase(pdisk);
}
// Clears the entries in place but does not touch LUNs that still point at them, so it belongs at
// the end of a root's life, where shutdown_root calls it.
void reset_paths() {
    std::lock_guard<std::mutex> g(g_path_mu);
    for (auto& p : g_paths) p = PathEntry{};
    g_bus_changes.clear();
    g_hide_events.clear();
    g_host_reads.clear();
    g_lun_faults = HostLunFaults{};
}

uint64_t held_refs(tdisk* td) {
    uint64_t sum = 0;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        int64_t w = qx_tpage_href_get(td, tp);
        // Negative words are not counted, and the mask keeps only the I/O count of the others. The
        // extra pages behind the visible ones are included.
        if (w > 0) sum += (uint64_t)w & QX_HREF_IO_MASK;
    }
    return sum;
}

// ---- hot plug --------------------------------------------------------------------------------------

namespace {

// The member's description as it was first bound (a device keeps its name across a removal), or a new one.
qx_device_desc describe(const std::shared_ptr<Member>& m, uint32_t media) {
    for (const Device& d : g_devices)
        if (d.member == m) return d.desc;
    static uint32_t next_name = 0;
    // The counter is not reset with the root, so each newly described member gets its own name and
    // serial number for as long as the process runs.
    uint32_t id = 200 + next_name++;
    qx_device_desc d = {};
    snprintf(d.name, sizeof d.name, "hot%u", id);
    snprintf(d.model, sizeof d.model, "SIM HOT PLUG DEVICE %u", id);
    memcpy(d.vendor, "SIMDISK ", 8);
    snprintf(d.product, sizeof d.product, "SIMH%-12u", id);
    memcpy(d.revision, "1.0     ", 8);
    snprintf(d.serialnum, sizeof d.serialnum, "SNH%016u", id);
    d.sector_size = d.phys_sector_size = d.logical_sector_size = (uint16_t)m->sector_size;
    d.sectors = m->sectors;
    d.bytes = m->sectors * m->sector_size;
    d.max_transfer = m->max_transfer;
    d.handle = m.get();
    d.solid_state = media;
    g_devices.push_back(Device{m, d});
    return d;
}

// The frame's record of a new device put into the slot the test chose (the frame's own pick is the first
// free slot); false when that slot is taken.
bool move_to_slot(zid* z, pdisk*& pd, uint32_t number) {
    if (number == QX_ADD_FIRST_FREE || number == pd->num) return true;
    if (number >= QX_MAX_PDISKS || z->pd_order[number] != QX_NO_REF || z->pdisks[number].status != QX_PD_UNUSED)
        return false;
    z->pdisks[number] = *pd;
    z->pdisks[number].num = (uint8_t)number;
    // The old slot is cleared only after the copy and while pd still points at it. pd is a
    // reference, so the caller goes on with the new slot.
    qx_clear_pdisk(pd, pd->num);
    pd = &z->pdisks[number];
    return true;
}

}  // namespace

int32_t hot_add(std::shared_ptr<Member> m, uint32_t number, uint32_t media) {
    zid* z = qx_global_zid;
    if (!z) return QX_ERROR_NOROOT;
    // This has to come first: while the member is marked gone, block_call answers -1 and the
    // engine could not read its metadata.
    m->gone = false;
    qx_device_desc d = describe(m, media);
    pdisk* pd = qx_add_pdisk(root_host_context(), z, m.get(), number, &d);
    if (!pd) return QX_ERROR_GENERIC;
    // A member that was unplugged earlier comes back to the entry the engine kept for it, so it is
    // not moved to the slot the test named.
    bool returning = pd->status == QX_PD_UNPLUGGED;
    if (!returning && !move_to_slot(z, pd, number)) return QX_ERROR_INVALID;
    // A restart binds the device into the slot it holds now, not slot 0 of a description never numbered.
    for (Device& dev : g_devices)
        if (dev.member == m) dev.desc.device_number = pd->num;
    qx_pdisk_add_desc a = {};
    a.device_number = number == QX_ADD_FIRST_FREE ? pd->num : number;
    memcpy(a.name, d.name, sizeof d.name);
    return qx_ddf_add_pdisk_to_controller(z, &a, 0);
}

int32_t hot_remove(pdisk* pd) {
    zid* z = qx_global_zid;
    if (!z || !pd) return QX_ERROR_NOROOT;
    // Marked before the engine hears of it, so whatever the engine still sends to the member
    // during the unplug fails, as with a device that has been pulled.
    if (pd->dev_handle) static_cast<Member*>(pd->dev_handle)->gone = true;
    return qx_ddf_unplug_pdisk(z, pd);
}

int32_t bus_rescan() {
    zid* z = qx_global_zid;
    return z ? qx_scan_new_vdevs(z, 0) : QX_ERROR_NOROOT;
}

}  // namespace th

// ---- the host interface ------------------------------------------------------------------------------

using th::Request;

int32_t qx_bio_set_range(void* request, void* device, uint64_t lba, uint32_t length, uint32_t offset, uint16_t tag) {
    Request* r = static_cast<Request*>(request);
    th::Member* m = static_cast<th::Member*>(device);
    if (!m) {
        qx_printk("[bio] No device!\n");
        return -19;
    }
    if (m->gone) {
        qx_printk("[bio] Device not seen!\n");
        return -16;
    }
    // The plain load keeps the counter from sinking below zero in ordinary calls; the check on the
    // fetched value keeps two threads from both using the last refusal.
    if (m->refuse_next.load() > 0 && m->refuse_next.fetch_sub(1) > 0) return -16;
    if (r->pieces.size() >= r->max_pieces) return -12;
    r->pieces.push_back(th::Piece{m, lba, length, offset, tag});
    r->in_flight++;
    return 0;
}

// Copies data straight into the request's buffer with no piece and no member involved. A trim
// carries no data, so it is refused, as is a range past the end of the buffer.
int32_t qx_bio_set_buffer(void* request, const void* source, uint64_t, uint32_t length, uint32_t offset) {
    Request* r = static_cast<Request*>(request);
    if (r->rw == QX_RW_TRIM || offset + length > r->buffer.size()) return -6;
    memcpy(r->buffer.data() + offset, source, length);
    r->direct++;
    return 0;
}

bool qx_srb_in_flight(void* request) { return static_cast<Request*>(request)->in_flight > 0; }

namespace {
// The port takes the physical address of every page of a buffer it is handed, as the frame's member
// commands make it do: a buffer the engine keeps outside the memory the port knows (its stack, static
// data) is a rule violation here as on the machine, and the call fails as the device's would.
bool port_maps(const void* buffer, uint32_t bytes) {
    if (bytes == 0) return true;
    const uintptr_t first = reinterpret_cast<uintptr_t>(buffer), last = first + bytes - 1;
    const uintptr_t page = sim::PhysMem::kPageSize;
    // After the first address the walk goes from page start to page start, so a buffer that is not
    // aligned has its last page checked too. With 4096-byte pages, 10 bytes at 4090 check 4090 and
    // 4096.
    for (uintptr_t at = first; at / page <= last / page; at = (at / page + 1) * page)
        if (sim::PhysMem::instance().phys(reinterpret_cast<const void*>(at)) == 0) return false;
    return true;
}

}  // namespace

// Makes a test's own buffer, such as one on the stack, known to the simulated memory so that
// port_maps lets it through.
void th::port_knows(const void* buffer, size_t bytes) {
    if (bytes) sim::PhysMem::instance().map(buffer, bytes);
}

namespace {
// One block call: its queued fault first, then the medium.
int32_t block_call(th::Member* m, uint64_t lba, uint8_t* out, const uint8_t* in, uint32_t bytes) {
    if (!m || m->gone) return -1;
    if (!port_maps(out ? static_cast<const void*>(out) : in, bytes)) return -6;
    const bool is_read = out != nullptr;
    th::BlockFault f;
    bool faulted = false;
    {
        // The lock covers the counters and the fault list only; the storage is called after it is
        // released.
        std::lock_guard<std::mutex> g(m->mu);
        (is_read ? m->reads : m->writes)++;
        if (lba + (bytes + m->sector_size - 1) / m->sector_size > m->sectors) return -1;
        for (auto it = m->faults.begin(); it != m->faults.end(); ++it) {
            if (it->when != (is_read ? th::Dir::read : th::Dir::write) && it->when != th::Dir::any) continue;
            // Only the first entry that matches the direction is looked at. With after at 2, two
            // calls go through and the third meets the fault; entries behind it wait their turn.
            if (it->after > 0) {
                it->after--;
                break;
            }
            f = *it;
            m->faults.erase(it);
            faulted = true;
            break;
        }
        // A fault with result 0 does not fail the call here; it goes on and may be cut short or
        // have a byte changed below.
        if (faulted && f.result != 0) return f.result;
        // The lists take only calls that go on to the medium. A call that is out of range or
        // failed by a fault shows in the counters alone.
        if (is_read) {
            m->read_lbas.push_back(lba);
            m->read_sizes.push_back(bytes);
        } else {
            m->write_lbas.push_back(lba);
        }
    }
    // A short transfer moves fewer bytes and returns that number: 512 for a call of 4096, which
    // block_batch then counts as failed.
    uint32_t n = faulted && f.short_bytes >= 0 ? (uint32_t)f.short_bytes : bytes;
    int32_t rc = is_read ? th::medium_read(*m, lba, out, n) : th::medium_write(*m, lba, in, n);
    if (rc) return rc;
    // XOR with a value that is not zero changes the byte whatever it holds. Only the caller's copy
    // is altered; the medium keeps the good data.
    if (is_read && faulted && f.corrupt_byte >= 0 && (uint32_t)f.corrupt_byte < n) out[f.corrupt_byte] ^= 0x5A;
    return (int32_t)n;
}
}  // namespace

int32_t qx_block_read(void* device, uint64_t lba, void* buffer, uint32_t bytes) {
    return block_call(static_cast<th::Member*>(device), lba, static_cast<uint8_t*>(buffer), nullptr, bytes);
}

int32_t qx_block_write(void* device, uint64_t lba, const void* buffer, uint32_t bytes) {
    return block_call(static_cast<th::Member*>(device), lba, nullptr, static_cast<const uint8_t*>(buffer), bytes);
}

namespace {
std::atomic<uint64_t> g_batches{0};

// The pieces go out in order, all of them (a failed one stops nothing); the member's batch mark tells the
// layers below which calls were in flight together.
uint32_t block_batch(th::Member* m, qx_block_piece* pieces, uint32_t count, bool write) {
    // The counter is raised before it is used, so marks start at 1, and 0 is left to mean that no
    // batch is running.
    if (m) m->batch = ++g_batches;
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; i++) {
        qx_block_piece& p = pieces[i];
        p.result = block_call(m, p.lba, write ? nullptr : p.buffer, write ? p.buffer : nullptr, p.bytes);
        if (p.result != (int32_t)p.bytes) failed++;
    }
    if (m) {
        m->batch = 0;
        m->batches++;
    }
    return failed;
}
}  // namespace

uint32_t qx_block_read_batch(void* device, qx_block_piece* pieces, uint32_t count) {
    return block_batch(static_cast<th::Member*>(device), pieces, count, false);
}

uint32_t qx_block_write_batch(void* device, qx_block_piece* pieces, uint32_t count) {
    return block_batch(static_cast<th::Member*>(device), pieces, count, true);
}

// syncs counts the calls even where there is no storage to flush, and such a member answers
// success, as does a null device.
int32_t qx_wrap_sync_pdisk(void* device) {
    th::Member* m = static_cast<th::Member*>(device);
    if (!m) return 0;
    m->syncs++;
    return m->backed() ? th::host_status(m->stack.top->flush().status) : 0;
}

// The test members' flushes answer as their storage does; none reports a lost cache.
bool qx_wrap_pdisk_flush_lost(void*) { return false; }

// Device discovery, registration and bus changes belong to the frame; engine tests bind members through
// the builders, so these stand in as the mount hooks.
int32_t qx_setup_backend_devices(zid* z) {
    for (const th::Device& d : th::g_devices) {
        // shutdown_root has emptied g_members, so a restart enters the members again for the time
        // the new root points at them.
        th::g_members.push_back(d.member);
        qx_wrap_bind_pdisk(z, &d.desc);
    }
    // The bind has taken the product's parameters by now; a test's own replace them for this start.
    if (th::g_start_params) th::g_start_params(z);
    return 0;
}
int32_t open_backend_file(zid*, pdisk*, uint32_t) { return 0; }
void close_backend_file(pdisk*) {}
void qx_backend_release(void*) {}
uint32_t qx_wrap_take_back_devices(zid*) { return 0; }
void* qx_wrap_get_adapter(uint32_t slot) {
    return slot < th::g_adapters.size() && slot < QX_MAX_LOADED_CONTROLLERS ? &th::g_adapters[slot] : nullptr;
}
// Hiding a device also ends the host's reads of it, and unhiding does not bring them back.
void qx_wrap_hide_device(pdisk* pd) {
    std::lock_guard<std::mutex> g(th::g_path_mu);
    th::g_hide_events.push_back({pd->num, true});
    th::g_host_reads.erase(pd->num);
}
bool qx_wrap_device_host_reads(const pdisk* pd) {
    std::lock_guard<std::mutex> g(th::g_path_mu);
    return pd && th::g_host_reads.count(pd->num) != 0;
}
void qx_wrap_unhide_device(pdisk* pd) {
    std::lock_guard<std::mutex> g(th::g_path_mu);
    th::g_hide_events.push_back({pd->num, false});
}

// The frame's path table: a LUN goes on the first free of the 8 paths; each change is a bus change.
int32_t qx_register_tdisk(hlun* lun, uint64_t capacity, uint32_t sector_size, void* descriptor) {
    std::lock_guard<std::mutex> g(th::g_path_mu);
    // The set result is used up by one call, so the next registration goes through. The fault is
    // checked before the table, which stays unchanged.
    if (int32_t f = th::g_lun_faults.register_result) {
        th::g_lun_faults.register_result = 0;
        return f;
    }
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) {
        th::PathEntry& p = th::g_paths[i];
        if (p.lun) continue;
        const qx_hlun_descriptor* d = static_cast<const qx_hlun_descriptor*>(descriptor);
        p.lun = lun;
        p.capacity = capacity;
        p.sector_size = sector_size;
        // The descriptor's text is taken at fixed lengths, padding included, and not up to a
        // terminator, so a test has to compare with the padded strings.
        p.vendor.assign(d->vendor, 8);
        p.product.assign(d->product, 16);
        p.revision.assign(d->revision, 4);
        p.serial.assign(d->serialnum, 8);
        p.wwn = d->wwn;
        p.trim = d->trim;
        lun->host_handle = &p;
        th::g_bus_changes.push_back({true, i});
        return 0;
    }
    return -1;
}

// Finds the entry by its address, from host_handle, and empties it, which frees the path for the
// next LUN. A LUN that is not registered gives -1, and a handle that is not in the table gives -2.
int32_t qx_unregister_tdisk(hlun* lun) {
    std::lock_guard<std::mutex> g(th::g_path_mu);
    if (int32_t f = th::g_lun_faults.unregister_result) {
        th::g_lun_faults.unregister_result = 0;
        return f;
    }
    if (!lun->host_handle) return -1;
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) {
        if (&th::g_paths[i] != lun->host_handle) continue;
        th::g_paths[i] = th::PathEntry{};
        lun->host_handle = nullptr;
        th::g_bus_changes.push_back({false, i});
        return 0;
    }
    return -2;
}
void qx_wrap_config_change(void) {}

// Binding of host devices into the member table (the frame's routine, here over descriptions the test
// passes in).
int32_t qx_wrap_bind_pdisk(zid* z, const qx_device_desc* d) {
    if (!z || !d) return QX_ERROR_INVALID;
    if (d->device_number >= QX_MAX_PDISKS) {
        qx_printk("qx_wrap_bind_pdisk: *** device number %u has no member slot\n", d->device_number);
        return QX_ERROR_INVALID;
    }
    pdisk* pd = &z->pdisks[d->device_number];
    // The slot named by the description is cleared whatever it held, so the caller has to pick a
    // number that is free.
    qx_clear_pdisk(pd, d->device_number);
    qx_fill_pdisk_from_device(pd, d, QX_PD_BOUND);
    qx_reset_pdisk_entry(pd, d->device_number);
    z->pd_order[d->device_number] = 0;
    qx_assign_pdisk_ref(z, d->device_number);
    z->nump_f++;
    return 0;
}

// The scan work item's pass (a test that drives the scan itself may define its own).
__attribute__((weak)) void qx_wrap_pscan_pass(zid* z) { qx_pscan_run(z); }
