/*
 * Builds a tiered drive on one simulated NVMe controller and sends SCSI requests to it. The
 * constructor runs its steps in dependency order and stops at the first that fails, leaving
 * `ready_` false and `failure_` naming the step. Requests then go through `scsi`, which `rw` feeds
 * with a built CDB. The scan half shares two atomics: `start_pass_lasting` sets the delay and
 * reads the running count, while `qx_wrap_pscan_pass` sleeps for the delay and keeps the count.
 */
#include "host_rig.h"

#include <cstdlib>
#include <cstring>

#include "frame_root.h"
#include "qx_cpustat.h"
#include "qx_create.h"
#include "qx_hlun.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "virtstor_hostpath.h"

namespace {
nvmetest::StackOptions stack_options(uint64_t blocks, uint32_t processors,
                                     std::function<void(sim::nvme::ControllerConfig&)> tune, sim::Mode mode)
{
    nvmetest::StackOptions o;
    o.blocks = blocks;
    o.processors = processors;
    o.tune = std::move(tune);
    o.mode = mode;
    return o;
}

// Fills the root's setup record, then has the engine find space and create the device. Returns the
// engine's nonzero code on failure, otherwise the number assigned to the new device. The record is
// cleared first so that nothing from the previous tier carries over. Sizes are in sectors, the
// page in bytes.
int32_t create_tier(zid* z, uint32_t pnum, uint64_t base, uint64_t sectors, uint32_t tier, uint32_t pageBytes)
{
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    memset(s, 0, sizeof *s);
    s->mode = QX_VD_SINGLE;
    s->pdisk[0] = pnum;
    s->base[0] = base;
    s->size[0] = sectors;
    s->page_size = pageBytes;
    s->tier = static_cast<uint8_t>(tier);
    int32_t rc = qx_find_vdisk_space(z, QX_VD_SINGLE, 1, 0);
    if (rc == 0) rc = qx_create_single_vdisk(z);
    return rc != 0 ? rc : s->assigned;
}
}  // namespace

HostRig::HostRig(uint64_t blocks, uint32_t pageBytes, uint32_t processors,
                 std::function<void(sim::nvme::ControllerConfig&)> tune, sim::Mode mode)
    : members(stack_options(blocks, processors, std::move(tune), mode), 64)
{
    if (members.discover() != 1) { failure_ = "discover"; return; }
    root_ = make_frame_root(ext(), 3);  // the maker's single-device product: small metadata
    if (root_ == nullptr) { failure_ = "malloc_zid"; return; }
    if (qx_setup_backend_devices(root_) != 0 || root_->nump != 1) { failure_ = "bind"; return; }
    if (qx_malloc_ddf_buffers(root_) != 0 || qx_malloc_vslog(root_) != 0) { failure_ = "ddf buffers"; return; }
    pdisk* pd = &root_->pdisks[0];
    if (qx_ddf_init_pdisk(root_, pd) != 0) { failure_ = "ddf init"; return; }
    root_->nump_left++;
    // A fast tier and a slow tier twice its size, both well below the member's metadata area.
    const uint64_t freeSectors = pd->free_size < pd->ddf_prihdr ? pd->free_size : pd->ddf_prihdr;
    // Rounds down to a multiple of 4096 sectors. With 8,000,000 free sectors, a quarter is
    // 2,000,000, rounded to 1,998,848; the slow tier gets 3,997,696. Together they ask for at most
    // three quarters of the space.
    const uint64_t fastSectors = (freeSectors / 4) & ~0xFFFull;
    const uint64_t slowSectors = 2 * fastSectors;
    const int32_t fast = create_tier(root_, pd->num, 0, fastSectors, 0, pageBytes);
    const int32_t slow = create_tier(root_, pd->num, fastSectors, slowSectors, 1, pageBytes);
    // Set before the check, so `failure_` is not empty even on a rig that came up. Callers must
    // test `ready()`, not the text.
    failure_ = "fast " + std::to_string(fast) + " slow " + std::to_string(slow);
    if (fast < 0 || slow < 0) { failure_ += " tiers"; return; }
    qx_tdisk_setup* t = qx_tdisk_setup_of(root_);
    t->mode = QX_MODE_TIERED;
    t->init = 0;
    t->numv = 2;
    // Slot 0 takes the device made with tier 0, slot 1 the one made with tier 1.
    t->vdisk[0] = static_cast<uint32_t>(fast);
    t->vdisk[1] = static_cast<uint32_t>(slow);
    t->page_size = pageBytes;
    if (const int32_t rc = qx_create_tdisk(root_); rc != 0) { failure_ = "create tdisk " + std::to_string(rc); return; }
    drive_ = &root_->tdisks[t->assigned];
    // Kept as a signed value until the check, because a negative path means failure and the
    // narrowing to `uint8_t` would hide it.
    const int32_t path = serve_drive_on_lun(ext(), root_, t->assigned, &lun_);
    if (path < 0) { failure_ = "hlun"; return; }
    path_ = static_cast<uint8_t>(path);
    if (!VirtStorPreparePowerWork(ext())) { failure_ = "power work"; return; }
    ready_ = true;
}

HostRig::~HostRig()
{
    // A test that stopped half way may leave the scan armed, its pass under way.
    __atomic_store_n(&HostRigPassDelayMs, 0u, __ATOMIC_SEQ_CST);
    // The delay is zeroed first so that a pass starting now does not sleep; one that has already
    // read the delay still sleeps it out.
    if (ready_ && ext()->scanTimerStarted) VirtStorDrainScan(ext());
    if (ready_) let_layer_work_end(ext());
    // This table and `qx_global_zid` are globals that outlive the rig, so both are reset before
    // the root is freed.
    VirtStorHostPath = VirtStorHostPathCalls{};
    VirtStorReleasePowerWork(ext());
    qx_global_zid = nullptr;
    // The engine's memory lives in the layer's tracked pool and large heaps, which the member rig
    // releases with the layer.
    free(root_);
}

nvmetest::sp::Completion HostRig::scsi(const std::vector<uint8_t>& cdb, void* buffer, uint32_t length, uint32_t flags, int path)
{
    nvmetest::sp::Request r;
    // Any negative `path` selects the rig's own LUN; a test names another to reach a path without
    // one.
    r.path = static_cast<uint8_t>(path < 0 ? path_ : path);
    r.target = 1;
    r.cdb = cdb;
    r.buffer = buffer;
    r.length = length;
    // A zero length overrides the caller's flags, so commands without data may pass 0 for them.
    r.srb_flags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : flags;
    return nvmetest::sp::execute(stack().adapter, r);
}

// Builds a big-endian READ or WRITE CDB. The 10-byte form holds a 32-bit LBA and a 16-bit count,
// so the caller must stay within those: 256 blocks become 01 00 in bytes 7 and 8.
nvmetest::sp::Completion HostRig::rw(bool write, uint64_t lba, uint32_t blocks, void* buffer, bool cdb16, bool fua)
{
    std::vector<uint8_t> cdb(cdb16 ? 16 : 10, 0);
    cdb[0] = cdb16 ? (write ? 0x8A : 0x88) : (write ? 0x2A : 0x28);
    cdb[1] = fua ? 0x08 : 0;
    if (cdb16) {
        for (int i = 0; i < 8; ++i) cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    } else {
        for (int i = 0; i < 4; ++i) cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
        cdb[7] = uint8_t(blocks >> 8);
        cdb[8] = uint8_t(blocks);
    }
    const uint32_t bytes = blocks * 512u;
    return scsi(cdb, buffer, bytes, write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
}

std::string HostRig::why_no_activity_pass()
{
    // The checks run in order and the first that fails gives the answer. Calling this is not free
    // of effects, since the fold below updates the drive's counters.
    if (!ready_) return "the rig is not ready: " + failure_;
    if (!root_->init_complete) return "the engine is not initialised";
    if (!root_->tiering) return "tiering is off";
    if (!drive_->on) return "the drive's promotes are off";
    if (drive_->status != QX_TD_ONLINE) return "the drive is not online";
    // As the tick does: what the processors counted, folded into the drive's fields.
    qx_cpustat_fold(drive_);
    if (__atomic_load_n(&drive_->h_cnt_ref, __ATOMIC_SEQ_CST) == 0) return "no host request touched the drive";
    const uint64_t requests = drive_->rd_ios - drive_->last_rd_ios + drive_->wr_ios - drive_->last_wr_ios;
    // Reaching the mark already counts as high activity. With a divisor of 3 and a threshold of
    // 1000 the mark is 4000, so 3999 requests pass and 4000 do not.
    const uint64_t highMark = uint64_t(drive_->scan_divisor + 1) * drive_->hi_activity_threshold;
    if (drive_->hi_active_promote_skip && requests >= highMark)
        return std::to_string(requests) + " host requests since the last tick: high activity (" + std::to_string(highMark) + ")";
    return "";
}

bool HostRig::start_pass_lasting(uint32_t passMs)
{
    const uint32_t periodMs = root_->timer;
    // The pass must still run half a period after its tick.
    if (passMs <= periodMs / 2) return false;
    // Stored before the timer is armed, so the first pass cannot start without its delay.
    __atomic_store_n(&HostRigPassDelayMs, passMs, __ATOMIC_SEQ_CST);
    VirtStorArmScanTimer(ext(), periodMs);
    LARGE_INTEGER interval;
    // Negative means relative, in units of 100 ns. With a period of 1000 ms this sleeps 1500 ms: a
    // pass of 600 ms begun at 1000 is still running, one of 500 ms would be ending just then,
    // hence the check above.
    interval.QuadPart = -int64_t(periodMs + periodMs / 2) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    return __atomic_load_n(&HostRigPassesRunning, __ATOMIC_SEQ_CST) == 1;
}

uint32_t HostRigPassDelayMs = 0;
uint32_t HostRigPassesRunning = 0;

// The layer's bring-up counts scan passes here; until it lands the rig stands in for it.
void qx_wrap_pscan_pass(zid* z)
{
    if (z == nullptr) return;
    VirtualDeviceExtension* ext = static_cast<VirtualDeviceExtension*>(z->host_context);
    __atomic_add_fetch(&ext->scanPasses, 1u, __ATOMIC_RELAXED);
    // Raised before the sleep and lowered after the scan, so the delay counts as part of the
    // running pass.
    __atomic_add_fetch(&HostRigPassesRunning, 1u, __ATOMIC_SEQ_CST);
    if (const uint32_t delayMs = __atomic_load_n(&HostRigPassDelayMs, __ATOMIC_SEQ_CST); delayMs != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = -static_cast<int64_t>(delayMs) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    qx_pscan_run(z);
    __atomic_sub_fetch(&HostRigPassesRunning, 1u, __ATOMIC_SEQ_CST);
}
