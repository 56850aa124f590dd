// The machine's bring-up: the kernel's self-check, then a controller over its images for each of the
// geometry's (the NVMe model over the members' storage stacks, or QEMU's controller over raw images), and
// their adapters started.

#include "machine_internal.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "simkernel.h"

namespace simmachine {

namespace {

constexpr uint64_t kDefaultCutCacheBlocks = 256;
constexpr uint32_t kSeedPerControllerRun = 1000;  // member seeds: seed * 1000 + controller * 100 + namespace
constexpr uint32_t kSeedPerController = 100;
constexpr uint32_t kLargeSectorBytes = 4096;
constexpr uint64_t kSelfCheckDelay = 10 * sim::kMillisecond;
// The maker's identity as its controller reports it (model, firmware revision).
constexpr const char* kProductModel = "Quolbex R410KTZ";
constexpr const char* kProductFirmware = "52P1";

sim::MemberOptions member_options(const Run& run, uint32_t c, uint32_t n, bool first_boot, const sim::Scheduler& clock)
{
    const Geometry& g = run.plan.geometry;
    const sim::LatencyStorage::Profile slow = run.o.slow_model == SlowModel::kHdd ? sim::LatencyStorage::hard_disk()
                                                                                   : sim::LatencyStorage::slow_ssd();
    sim::MemberOptions mo;
    mo.image_path = (fs::path(run.o.images) / image_name(g, c, n)).string();
    mo.create_image = run.plan.make_images && first_boot;
    mo.block_size = g.sector_bytes;
    mo.blocks = g.blocks();
    mo.latency = g.tier(c) == Tier::kFast ? sim::LatencyStorage::fast_tier() : slow;
    if (g.product_blocks) {
        mo.latency = sim::LatencyStorage::fast_tier();
        mo.latency_split_lba = product_split_lba();
        mo.latency_above = slow;
    }
    mo.clock = &clock;
    mo.seed = run.o.seed * kSeedPerControllerRun + c * kSeedPerController + n;
    mo.cache_blocks = run.o.cache_blocks;
    if (run.o.power_cut != PowerCut::kNone && mo.cache_blocks == 0)
        mo.cache_blocks = kDefaultCutCacheBlocks;
    // The counter feeds the figures of a tiered drive's members, and the watch of the members' flushes.
    mo.counter = run.o.client_drive(g) || g.product_blocks != 0 || mo.cache_blocks != 0;
    mo.cut = run.o.power_cut == PowerCut::kTear ? sim::VolatileCacheStorage::CutMode::kTear
                                                : sim::VolatileCacheStorage::CutMode::kDrop;
    mo.checker = run.o.write_check;
    mo.supply = run.o.power_cut != PowerCut::kNone;
    return mo;
}

// The member's counting layer feeds a tap of the tiered drive's figures, and the watch of its flushes.
// The simulated kernel's system worker threads, which run the driver's work items.
constexpr const char* kWorkerThreadPrefix = "worker";

void watch_member(Run& run, uint32_t c, const std::string& name, sim::MemberStack& m, Rig& rig)
{
    const Geometry& g = run.plan.geometry;
    std::shared_ptr<MemberTap> tap;
    if (run.o.client_drive(g) || g.product_blocks != 0) {
        tap = std::make_shared<MemberTap>();
        tap->name = name;
        tap->block_bytes = g.sector_bytes;
        tap->below = tap->above = g.tier(c);
        if (g.product_blocks) {
            tap->below = Tier::kFast;
            tap->above = Tier::kSlow;
            tap->split_lba = product_split_lba();
        }
        rig.taps.push_back(tap);
    }
    std::shared_ptr<FlushWatch> flushes = m.cache ? run.flushes : nullptr;
    std::atomic<uint64_t>* driver_failures = &run.driver_failures;
    m.counter->set_observer([tap, flushes, name, driver_failures](sim::IoOp op, uint64_t lba, uint32_t count,
                                                                  const sim::IoResult& r) {
        if (tap)
            tap->seen(op, lba, count, r);
        if (flushes)
            flushes->seen(name, op, r.ok());
        if (!r.ok() && sim::current_thread_name().rfind(kWorkerThreadPrefix, 0) == 0)
            driver_failures->fetch_add(1);
    });
}

// The top of a member's stack under --crash-in-lines: its writes, while a management line runs, are the
// lines' writes the crash counts.
class LineCrashStorage final : public sim::StorageFilter {
public:
    LineCrashStorage(std::shared_ptr<sim::Storage> lower, std::shared_ptr<LineCrash> crash, std::string member)
        : StorageFilter(std::move(lower)), crash_(std::move(crash)), member_(std::move(member))
    {
    }
    sim::IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override
    {
        crash_->write(member_, lba, count);
        return lower_->write(lba, count, buf, fua);
    }

private:
    std::shared_ptr<LineCrash> crash_;
    std::string member_;
};

}  // namespace

void LineCrash::write(const std::string& member, uint64_t lba, uint32_t count)
{
    if (running.load() == 0 || writes.fetch_add(1) + 1 != due)
        return;
    std::printf("simmachine: crash at member write %" PRIu64 " of the management lines, before it reached %s "
                "(blocks %" PRIu64 "-%" PRIu64 "), at %.3f s virtual\n",
                due, member.c_str(), lba, lba + count - 1, double(sim::now()) / double(sim::kSecond));
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
    for (;;)
        ::pause();
}

namespace {

// Builds one controller's members over their images; false when an image is refused.
bool build_controller(Run& run, uint32_t c, bool first_boot, Rig& rig, ControllerSlot& slot)
{
    sim::Scheduler& scheduler = *rig.scheduler;
    sim::nvme::ControllerConfig cfg;
    char serial[32];
    std::snprintf(serial, sizeof serial, "PMSIM%010u", c + 1);
    cfg.serial = slot.serial = serial;
    if (run.plan.geometry.product_blocks) {
        cfg.model = kProductModel;
        cfg.firmware = kProductFirmware;
    }
    for (uint32_t n = 0; n < run.plan.geometry.namespaces; n++) {
        sim::MemberOptions mo = member_options(run, c, n, first_boot, scheduler);
        sim::MemberStack m = sim::build_member(mo);
        if (!m.top) {
            run.fail("cannot use " + mo.image_path + ": " + m.error + size_limit_note(run));
            return false;
        }
        const std::string name = member_name(run.plan.geometry, c, n);
        if (m.counter)
            watch_member(run, c, name, m, rig);
        run.line_crash->due = run.o.crash_in_lines;
        if (run.o.crash_in_lines != 0)
            m.top = std::make_shared<LineCrashStorage>(m.top, run.line_crash, name);
        run.tally.arm(name, m.faults);
        sim::nvme::NamespaceConfig ns;
        ns.nsid = n + 1;
        ns.storage = m.top;
        ns.lba_format = run.plan.geometry.sector_bytes == kLargeSectorBytes ? 1 : 0;
        cfg.namespaces.push_back(ns);
        slot.members.push_back(std::move(m));
    }
    if (run.plan.geometry.kind(c) != MemberKind::kNvme)
        build_other_controller(run, c, rig, slot);
    else
        slot.model = std::make_unique<sim::nvme::Controller>(scheduler, cfg);
    return true;
}

// A raw image for QEMU: made sparse where this run makes the images, else it must be there at its size.
bool qemu_image(Run& run, const std::string& path, bool create)
{
    std::error_code ec;
    uint64_t bytes = run.plan.geometry.image_bytes();
    if (!fs::exists(path, ec) && create) {
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, bytes, ec);
        if (ec)
            return run.fail("cannot make " + path + ": " + ec.message()), false;
    }
    uint64_t size = fs::exists(path, ec) ? fs::file_size(path, ec) : 0;
    if (ec || size != bytes)
        return run.fail("cannot use " + path + ": missing or not " + std::to_string(bytes) + " bytes"), false;
    return true;
}

// One QEMU per controller, all over the first one's guest RAM (the machine has one physical memory).
bool build_qemu_controller(Run& run, uint32_t c, bool first_boot, Rig& rig)
{
    ControllerSlot& slot = rig.controllers[c];
    char serial[32];
    std::snprintf(serial, sizeof serial, "PMQEMU%09u", c + 1);
    sim::qtest::QemuConfig qc;
    qc.serial = slot.serial = serial;
    qc.block_bytes = run.plan.geometry.sector_bytes;
    qc.share_ram_with = c == 0 ? nullptr : rig.controllers[0].qemu.get();
    for (uint32_t n = 0; n < run.plan.geometry.namespaces; n++) {
        qc.images.push_back((fs::path(run.o.images) / image_name(c, n)).string());
        if (!qemu_image(run, qc.images.back(), run.plan.make_images && first_boot))
            return false;
    }
    slot.qemu = std::make_unique<sim::qtest::QemuNvme>(qc);
    if (!slot.qemu->started())
        return run.fail("controller " + std::to_string(c) + ": QEMU did not start: " + slot.qemu->start_error()), false;
    return true;
}

}  // namespace

// Where an image of the run outgrows the file size limit, the limit, for the line that says why the host
// refused a write.
std::string size_limit_note(const Run& run)
{
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= run.plan.geometry.image_bytes())
        return "";
    return " (the file size limit, ulimit -f, is " + std::to_string(limit.rlim_cur) + " bytes, below the image's " +
           std::to_string(run.plan.geometry.image_bytes()) + ")";
}

// Stage: the kernel itself. Checks that time, threads, DPCs and work items run, before anything is loaded.
void stage_kernel_selfcheck()
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    static KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE); }, &done);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -int64_t(kSelfCheckDelay);
    KeSetTimer(&timer, due, &dpc);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    DbgPrint("simmachine: timer DPC ran at %" PRIu64 " (100 ns)\n", sim::now());
}

// Builds the controllers over their images and starts their adapters; false on any failure. Images made
// now get their manifest before the driver writes on them, in use and recording no disk: a run that ends
// before its workload (killed in its first second) leaves images the next start takes as never used.
bool bring_up(Run& run, bool first_boot, Rig& rig)
{
    const Geometry& g = run.plan.geometry;
    rig.scheduler = std::make_unique<sim::KernelScheduler>();
    run.flushes->restart();
    if (run.o.backend == Backend::kQemu && sim::qtest::qemu_binary().empty()) {
        run.fail(std::string("--backend qemu: qemu-system-x86_64 not found (nor $PELLMOR_QEMU); install the package ") +
                 sim::qtest::kQemuPackage + " (scripts/setup.sh does), or use --backend model");
        return false;
    }
    for (uint32_t c = 0; c < g.controllers; c++) {
        rig.controllers.emplace_back();
        rig.controllers.back().name = member_name(g, c, 0);  // its first member's name, whichever the backend
        bool built = run.o.backend == Backend::kQemu
                         ? build_qemu_controller(run, c, first_boot, rig)
                         : build_controller(run, c, first_boot, rig, rig.controllers.back());
        if (!built)
            return false;
    }
    if (run.plan.make_images && first_boot) {
        const bool saved = save_manifest(run, rig, true, true);
        run.plan.have_manifest = false;  // this run goes on as one on new images: nothing to check
        if (!saved)
            return false;
    }
    for (uint32_t c = 0; c < g.controllers; c++) {
        ControllerSlot& slot = rig.controllers[c];
        if (slot.function() == nullptr) {
            say("controller %u (%s tier): %s, another driver's disk the disk class shows", c, tier_name(g.tier(c)),
                slot.name.c_str());
            continue;
        }
        if (slot.hba)
            register_ahci_adapter();
        sp::AdapterOptions ao;
        ao.function = slot.function();
        ao.bus = 1 + c;
        ao.slot = 0;
        sp::StartResult r;
        uint64_t t0 = sim::now();
        slot.adapter = sp::start_adapter(ao, &r);
        if (slot.hba)
            unregister_ahci_adapter();
        drain_debug(run.o);
        if (!r.started) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "controller %u: adapter did not start (find-adapter %u, initialize %d, passive init %d/%d)",
                          c, unsigned(r.find_status), r.initialized, r.passive_ran, r.passive_ok);
            run.fail(text);
            return false;
        }
        say("controller %u (%s tier, serial %s, %s): adapter started in %.3f ms %s", c, tier_name(g.tier(c)),
            slot.serial.c_str(), slot.qemu ? "QEMU's controller" : slot.hba ? "AHCI HBA model" : "model",
            double(sim::now() - t0) / double(sim::kMillisecond), clock_word());
    }
    return attach_other_members(run, rig);
}

}  // namespace simmachine
