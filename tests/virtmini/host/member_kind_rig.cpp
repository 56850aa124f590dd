/*
 * Builds a tiered drive over two members: the fast tier on an NVMe controller, the slow one on a
 * simulated disk reached through an AHCI adapter or through another driver's disk device. The
 * constructor attaches the slow disk by `startAhci` or `startOtherDriver`, both of which record it
 * in `slowMember_`, and `buildDrive` uses that pointer to tell the members apart. A failed step
 * leaves `ready_` false with the reason in `failure_`. The request methods address target 1 on the
 * path that `buildDrive` obtained, so they need a ready rig.
 */
#include "member_kind_rig.h"

#include <cstdlib>
#include <cstring>

#include "ntkrnl_ahci.h"
#include "ntkrnl_nonlocal.h"
#include "frame_root.h"
#include "qx_create.h"
#include "qx_hlun.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "virtstor_hostpath.h"

namespace {
nvmetest::StackOptions nvme_blocks(uint64_t blocks)
{
    nvmetest::StackOptions o;
    o.blocks = blocks;
    return o;
}

// Returns the engine's nonzero code on failure, otherwise the new device's number. The cleared
// record leaves the base at 0 for both tiers, which do not collide because each has a member of
// its own.
int32_t create_tier(zid* z, uint32_t pnum, uint64_t sectors, uint32_t tier, uint32_t pageBytes)
{
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    memset(s, 0, sizeof *s);
    s->mode = QX_VD_SINGLE;
    s->pdisk[0] = pnum;
    s->size[0] = sectors;
    s->page_size = pageBytes;
    s->tier = static_cast<uint8_t>(tier);
    int32_t rc = qx_find_vdisk_space(z, QX_VD_SINGLE, 1, 0);
    if (rc == 0) rc = qx_create_single_vdisk(z);
    return rc != 0 ? rc : s->assigned;
}

// A tier must end before the member's metadata header, so the smaller bound wins: 1,000,000 free
// sectors with the header at 900,000 give 900,000.
uint64_t usable(const pdisk* pd) { return pd->free_size < pd->ddf_prihdr ? pd->free_size : pd->ddf_prihdr; }
}  // namespace

MemberKindRig::MemberKindRig(SlowMember kind, uint64_t blocks, uint32_t pageBytes, bool powerSteps, bool trim)
    : members(nvme_blocks(blocks), 64), powerSteps_(powerSteps), trim_(trim)
{
    if (members.discover() != 1) { failure_ = "nvme discover"; return; }
    sim::MemberOptions mo;
    mo.blocks = blocks;
    mo.cache_blocks = 4096;
    mo.checker = true;
    disk = sim::build_member(mo);
    if (!(kind == SlowMember::Ahci ? startAhci() : startOtherDriver(kind == SlowMember::Discovered))) return;
    // Catches a slow disk that was never found as well as one whose probe did not finish: the
    // start routines can return true with `slowMember_` still null.
    if (slowMember_ == nullptr || !slowMember_->signedDevice) { failure_ = "probe"; return; }
    // Geometry and marking work on the whole aggregate, so they come after both members have
    // joined it and before the engine binds them.
    VirtStorInitializeGeometry(members.aggregate());
    VirtStorMarkAggregateObjects(members.aggregate());
    ready_ = buildDrive(pageBytes);
}

// Without `discover` the disk is handed to the layer directly. With it, the layer must pick the
// disk out from among others, and success is judged by the caller through `slowMember_`.
bool MemberKindRig::startOtherDriver(bool discover)
{
    diskClass = std::make_unique<sim::DiskClass>();
    if (!discover) {
        PDEVICE_OBJECT device = diskClass->add_disk(disk.top, "SIMCORP SAS DISK");
        slowMember_ = NtkrnlAddNonLocalDevice(members.aggregate(), device, 0, "\\Device\\SimSas0");
        return true;
    }
    // One of this system's own tiered drives and one of its tier devices, which discovery must pass by.
    auto small = std::make_shared<sim::MemoryStorage>(512, 1u << 16);
    diskClass->add_disk(small, "QUOLBEX T01 SCSI Disk Device");
    diskClass->add_disk(small, "QUOLBEX VDRIVE SCSI Disk Device");
    PDEVICE_OBJECT device = diskClass->add_disk(disk.top, "SIMCORP SAS DISK");
    discovered_ = NtkrnlGetNonLocalDevices(members.aggregate());
    // The slot is not known beforehand, so the member is recognised by the device object it was
    // built on. If discovery skipped the disk, `slowMember_` stays null.
    for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
        FilterObject* f = members.aggregate()->objects[s];
        if (f != nullptr && f->pdo == device) slowMember_ = f;
    }
    return true;
}

PAhciAdapterExtension MemberKindRig::ahci() const
{
    return static_cast<PAhciAdapterExtension>(nvmetest::sp::device_extension(ahciAdapter_));
}

bool MemberKindRig::startAhci()
{
    sim::ahci::HbaConfig cfg;
    sim::ahci::PortConfig pc;
    pc.kind = sim::ahci::DeviceKind::kAta;
    pc.disk.storage = disk.top;
    pc.disk.trim = trim_;
    cfg.ports.push_back(pc);
    hba = std::make_unique<sim::ahci::Hba>(*members.stack().scheduler, cfg);
    // Registered before the adapter starts, because starting it is what runs the find-adapter
    // routine.
    AhciRegisterTestFindAdapter(&members.stack().driverObject, &create_);
    nvmetest::sp::AdapterOptions ao;
    ao.function = hba.get();
    ao.slot = 1;
    nvmetest::sp::StartResult result;
    ahciAdapter_ = nvmetest::sp::start_adapter(ao, &result);
    if (!result.started) { failure_ = "ahci start"; return false; }
    // Polls at most 100 times, 5 ms apart, so about 500 ms in all, and then goes on whatever the
    // port's state.
    for (int t = 0; t < 100 && ahci()->Ports[0]->StartState != START_COMPLETE; ++t) {
        LARGE_INTEGER interval;
        interval.QuadPart = -5 * 10000;  // 5 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    std::vector<uint8_t> luns(64);
    nvmetest::sp::Request r;
    r.cdb = {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
    r.buffer = luns.data();
    r.length = 64;
    r.srb_flags = SRB_FLAGS_DATA_IN;
    // Neither the completion nor the returned list is looked at; the request is sent only for what
    // it does to the adapter before its members are added.
    nvmetest::sp::execute(ahciAdapter_, r);
    AggregateObject* aggregate = members.aggregate();
    // One port was configured, so exactly one member must join; that also makes the coupling test
    // below unambiguous.
    if (NtkrnlAddAhciMembers(aggregate, ahci()) != 1) { failure_ = "ahci member"; return false; }
    for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
        FilterObject* f = aggregate->objects[s];
        if (f != nullptr && f->directCoupled == VIRTSTOR_COUPLED_AHCI) slowMember_ = f;
    }
    return true;
}

bool MemberKindRig::buildDrive(uint32_t pageBytes)
{
    root_ = make_frame_root(ext(), 3);  // the maker's single-device product: small metadata
    if (root_ == nullptr) { failure_ = "malloc_zid"; return false; }
    if (qx_setup_backend_devices(root_) != 0 || root_->nump != 2) { failure_ = "bind " + std::to_string(root_->nump); return false; }
    if (qx_malloc_ddf_buffers(root_) != 0 || qx_malloc_vslog(root_) != 0) { failure_ = "ddf buffers"; return false; }
    pdisk* fastDisk = nullptr;
    pdisk* slowDisk = nullptr;
    // Walks the whole table instead of stopping after two entries, since used entries need not be
    // adjacent.
    for (uint32_t i = 0; i < QX_MAX_PDISKS; ++i) {
        pdisk* pd = &root_->pdisks[i];
        if (pd->dev_handle == nullptr) continue;  // members sit at their device numbers
        if (qx_ddf_init_pdisk(root_, pd) != 0) { failure_ = "ddf init"; return false; }
        root_->nump_left++;
        (pd->dev_handle == slowMember_ ? slowDisk : fastDisk) = pd;
    }
    if (fastDisk == nullptr || slowDisk == nullptr) { failure_ = "members"; return false; }
    // Both sizes derive from the fast member. With 1,000,000 usable sectors, the quarter of
    // 250,000 rounds down to 249,856 and the slow tier asks for 499,712. The slow member must have
    // room for that; it was built with the same block count.
    const uint64_t fastSectors = (usable(fastDisk) / 4) & ~0xFFFull;
    const int32_t fast = create_tier(root_, fastDisk->num, fastSectors, 0, pageBytes);
    const int32_t slow = create_tier(root_, slowDisk->num, 2 * fastSectors, 1, pageBytes);
    // Checked after both attempts, so the text carries both results.
    if (fast < 0 || slow < 0) { failure_ = "tiers " + std::to_string(fast) + " " + std::to_string(slow); return false; }
    qx_tdisk_setup* t = qx_tdisk_setup_of(root_);
    t->mode = QX_MODE_TIERED;
    t->init = 0;
    t->numv = 2;
    t->vdisk[0] = static_cast<uint32_t>(fast);
    t->vdisk[1] = static_cast<uint32_t>(slow);
    t->page_size = pageBytes;
    if (const int32_t rc = qx_create_tdisk(root_); rc != 0) { failure_ = "create tdisk " + std::to_string(rc); return false; }
    const int32_t path = serve_drive_on_lun(ext(), root_, t->assigned, &lun_);
    if (path < 0) { failure_ = "hlun"; return false; }
    path_ = static_cast<uint8_t>(path);
    // Power work is prepared only on request; the destructor releases it in either case.
    if (powerSteps_ && !VirtStorPreparePowerWork(ext())) { failure_ = "power work"; return false; }
    return true;
}

MemberKindRig::~MemberKindRig()
{
    if (ready_) let_layer_work_end(ext());
    VirtStorReleasePowerWork(ext());
    VirtStorHostPath = VirtStorHostPathCalls{};
    qx_global_zid = nullptr;
    // The adapter holds a raw pointer to `hba`, so it must stop before `hba` is destroyed. Both go
    // while `members`, whose scheduler `hba` was built on, is still alive.
    if (ahciAdapter_ != nullptr) nvmetest::sp::stop_adapter(ahciAdapter_);
    hba.reset();
    diskClass.reset();
    free(root_);
}

nvmetest::sp::Completion MemberKindRig::rw(bool write, uint64_t lba, uint32_t blocks, void* buffer, bool cdb16)
{
    return nvmetest::sp::execute(members.stack().adapter, request(write, lba, blocks, buffer, cdb16));
}

// Builds the request without sending it, so a caller can submit it without waiting. Only the
// buffer's pointer is stored, so the memory must last until completion. A 10-byte read of 8 blocks
// at LBA 0x01020304 has 01 02 03 04 in bytes 2 to 5, 00 08 in bytes 7 and 8, and a length of 4096.
nvmetest::sp::Request MemberKindRig::request(bool write, uint64_t lba, uint32_t blocks, void* buffer, bool cdb16)
{
    std::vector<uint8_t> cdb(cdb16 ? 16 : 10, 0);
    cdb[0] = cdb16 ? (write ? 0x8A : 0x88) : (write ? 0x2A : 0x28);
    if (cdb16) {
        for (int i = 0; i < 8; ++i) cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    } else {
        for (int i = 0; i < 4; ++i) cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
        cdb[7] = uint8_t(blocks >> 8);
        cdb[8] = uint8_t(blocks);
    }
    nvmetest::sp::Request r;
    r.path = path_;
    r.target = 1;
    r.cdb = cdb;
    r.buffer = buffer;
    r.length = blocks * 512u;
    r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    return r;
}

nvmetest::sp::Completion MemberKindRig::synchronizeCache()
{
    nvmetest::sp::Request r;
    r.path = path_;
    r.target = 1;
    // LBA 0 with a count of 0 covers the whole LUN, not an empty range.
    r.cdb = {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    r.srb_flags = SRB_FLAGS_NO_DATA_TRANSFER;
    return nvmetest::sp::execute(members.stack().adapter, r);
}

nvmetest::sp::Completion MemberKindRig::unmap(uint64_t lba, uint32_t blocks)
{
    // An 8-byte header and one 16-byte descriptor make 24 bytes. The first length excludes its own
    // two bytes, giving 22. For 8 blocks at LBA 0x1000, bytes 14 and 15 hold 10 00 and byte 19
    // holds 08; the descriptor's last four bytes stay zero.
    uint8_t* list = buffer(24);
    memset(list, 0, 24);
    list[1] = 22;  // the data length after its own field
    list[3] = 16;  // one descriptor
    for (int i = 0; i < 8; ++i) list[8 + i] = uint8_t(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) list[16 + i] = uint8_t(blocks >> (24 - 8 * i));
    nvmetest::sp::Request r;
    r.path = path_;
    r.target = 1;
    r.cdb = {SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, 0, 24, 0};
    r.buffer = list;
    r.length = 24;
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    return nvmetest::sp::execute(members.stack().adapter, r);
}

std::vector<nvmetest::sp::Adapter*> MemberKindRig::controllers()
{
    // The NVMe adapter comes first. A slow disk behind another driver has no adapter here, so the
    // list then has one entry.
    std::vector<nvmetest::sp::Adapter*> list = {members.stack().adapter};
    if (ahciAdapter_ != nullptr) list.push_back(ahciAdapter_);
    return list;
}
