#include "machine.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "host.h"
#include "host_transport.h"
#include "images.h"
#include "kernel_scheduler.h"
#include "mgmt_client.h"
#include "mgmt_server.h"
#include "nvme_model.h"
#include "physmem.h"
#include "product.h"
#include "qx_engine.h"
#include "virtstor.h"
#include "fault_tally.h"
#include "qemu_nvme.h"
#include "simkernel.h"
#include "storage.h"
#include "storport_sim.h"
#include "workload.h"

extern "C" ULONG DriverEntry(PVOID driverObject, PVOID registryPath);

namespace simmachine {
namespace {

namespace sp = sim::storport;
constexpr uint32_t kShutdownTimeoutS = 60;  // the port's time-out for SHUTDOWN, as the system gives it
namespace fs = std::filesystem;

constexpr uint64_t kDefaultCutCacheBlocks = 256;
constexpr uint64_t kPercent = 100;
constexpr uint64_t kCutFirstPercent = 10;   // the power cut falls between 10 % and 90 % of the requests
constexpr uint64_t kCutSpanPercent = 80;
constexpr uint32_t kSeedPerControllerRun = 1000;  // member seeds: seed * 1000 + controller * 100 + namespace
constexpr uint32_t kSeedPerController = 100;
constexpr uint8_t kDiskDeviceType = 0;      // INQUIRY peripheral type of a disk
constexpr uint32_t kLargeSectorBytes = 4096;
constexpr uint64_t kSelfCheckDelay = 10 * sim::kMillisecond;
// The maker's identity as its controller reports it (model, firmware revision).
constexpr const char* kProductModel = "Quolbex R410KTZ";
constexpr const char* kProductFirmware = "52P1";
constexpr uint32_t kDefaultScanPeriodMs = 2000;
constexpr uint8_t kDriveTarget = 1;          // the target id the layer's host LUNs answer on
constexpr uint32_t kSetupBusyTries = 40;     // the private interface answers busy until the scan runs
constexpr uint32_t kServeStepMs = 10;        // virtual, while the machine waits for a client's stop
constexpr uint64_t kVdriveBytes = 64ull << 20;
constexpr uint32_t kFastMember = 0, kSlowMember = 1;  // the engine numbers the namespaces as it finds them
constexpr uint8_t kInquiryOp = 0x12;
constexpr uint8_t kInquiryEvpd = 0x01;
constexpr uint8_t kUnitSerialPage = 0x80;     // VPD page: the unit serial number
constexpr uint32_t kVpdPageBytes = 255;
constexpr uint32_t kVpdHeaderBytes = 4;

// The signal (SIGINT, SIGTERM) that asked the machine to stop, 0 while none has. The stages look at it
// where they can stop in order; a second one ends the process at once, which the journal and the
// manifest (the run has not ended) let the next start check.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

extern "C" void on_stop_signal(int sig)
{
    int none = 0;
    if (g_stop_signal.compare_exchange_strong(none, sig))
        return;
    static const char kAtOnce[] = "simmachine: a second signal: the machine ends at once; the next start checks "
                                  "what the run left on the images\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, kAtOnce, sizeof kAtOnce - 1);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// SIGINT and SIGTERM stop the machine in order while it runs (not where they are ignored, as a shell
// leaves them for a command it runs in the background); the previous handlers come back at the end.
class StopSignals {
public:
    StopSignals()
    {
        g_stop_signal = 0;
        for (size_t i = 0; i < std::size(kSignals); i++) {
            struct sigaction want{};
            want.sa_handler = on_stop_signal;
            want.sa_flags = SA_RESTART;
            sigemptyset(&want.sa_mask);
            installed_[i] = ::sigaction(kSignals[i], nullptr, &previous_[i]) == 0 &&
                            previous_[i].sa_handler != SIG_IGN && ::sigaction(kSignals[i], &want, nullptr) == 0;
        }
    }
    ~StopSignals()
    {
        for (size_t i = 0; i < std::size(kSignals); i++)
            if (installed_[i])
                ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    struct sigaction previous_[std::size(kSignals)]{};
    bool installed_[std::size(kSignals)]{};
};

// A write past the file size limit (ulimit -f) raises SIGXFSZ, which would end the process; ignored, the
// write fails with EFBIG instead, which the image reports as the host's reason and the run fails on.
class FileSizeLimitSignal {
public:
    FileSizeLimitSignal()
    {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        installed_ = ::sigaction(SIGXFSZ, &ignore, &previous_) == 0;
    }
    ~FileSizeLimitSignal()
    {
        if (installed_)
            ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
    FileSizeLimitSignal(const FileSizeLimitSignal&) = delete;
    FileSizeLimitSignal& operator=(const FileSizeLimitSignal&) = delete;

private:
    struct sigaction previous_{};
    bool installed_ = false;
};

int stop_signal() { return g_stop_signal.load(); }
const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }
constexpr int kExitSignalBase = 128;  // a run stopped by signal N before its end exits 128 + N, as a shell says

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::printf("simmachine: ");
    std::vprintf(format, ap);
    std::printf("\n");
    va_end(ap);
    std::fflush(stdout);
}

double real_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What one member of a tiered drive served below the driver while the workload ran, by the tier its blocks
// belong to (the maker's device holds both). Fed from the member's counting layer on the device's thread.
struct MemberTap {
    std::string name;                  // nvme<c>n<n>
    Tier below = Tier::kFast, above = Tier::kFast;
    uint64_t split_lba = UINT64_MAX;   // blocks from here on are `above`'s; a flush counts with `below`
    uint32_t block_bytes = 0;
    std::atomic<bool> recording{false};  // looked at before the lock: most of a run is not the workload
    std::mutex mu;
    DiskStats part[2];                   // by Tier; under mu

    void start(uint64_t at)
    {
        std::lock_guard<std::mutex> g(mu);
        for (DiskStats& s : part) {
            s = DiskStats{};
            s.first_op_at = s.last_op_at = s.timeline.start = at;
        }
        recording = true;
    }
    void stop() { recording = false; }
    void seen(sim::IoOp op, uint64_t lba, uint32_t count, const sim::IoResult& r)
    {
        if (!recording.load(std::memory_order_relaxed))
            return;
        const uint64_t done_at = sim::now() + r.delay, bytes = uint64_t(count) * block_bytes;
        std::lock_guard<std::mutex> g(mu);
        DiskStats& s = part[size_t(op != sim::IoOp::kFlush && lba >= split_lba ? above : below)];
        if (!r.ok())
            s.errors++;
        else if (op == sim::IoOp::kRead)
            s.reads.add(bytes, r.delay);
        else if (op == sim::IoOp::kWrite)
            s.writes.add(bytes, r.delay);
        else if (op == sim::IoOp::kFlush)
            s.flushes++;
        else
            s.unmaps++;
        if (r.ok() && (op == sim::IoOp::kRead || op == sim::IoOp::kWrite))
            s.timeline.add(done_at, bytes, r.delay);
        s.last_op_at = std::max(s.last_op_at, done_at);
    }
};

struct ControllerSlot {
    std::unique_ptr<sim::nvme::Controller> model;  // Backend::kModel
    std::vector<sim::MemberStack> members;          // Backend::kModel
    std::unique_ptr<sim::qtest::QemuNvme> qemu;     // Backend::kQemu
    sim::PciFunction* function() const { return model ? static_cast<sim::PciFunction*>(model.get()) : qemu.get(); }
    sp::Adapter* adapter = nullptr;
    std::shared_ptr<sim::Host> host;
    std::string serial;
};

// The machine's hardware and what runs on it; torn down in reverse order of bring-up.
struct Rig {
    std::unique_ptr<sim::KernelScheduler> scheduler;
    std::vector<ControllerSlot> controllers;
    std::vector<std::shared_ptr<MemberTap>> taps;  // the members of a tiered drive, when the machine has one
    Disks disks;
    tdisk* drive = nullptr;  // --product: the tiered drive behind the one disk
    TierFigures found{};     // the tiered drive's figures when this machine found it: its moves count from here
    bool client_drive = false;  // the disk is the tiered drive the management client made
    // The management socket: its transport, server and thread; `busy` while the workload runs.
    std::unique_ptr<pellmor::mgmt::Transport> server_transport;
    std::unique_ptr<pellmor::mgmt::MgmtServer> server;
    sim::ThreadId server_thread{};
    std::atomic<bool> busy{false}, quit{false};
    std::atomic<bool> serving{false};  // after the run, until a client or a signal says stop
};

// Everything one invocation carries from stage to stage, and what the report is made of.
struct Run {
    const Options& o;
    ImagePlan plan{};
    std::vector<std::string> failures{};  // why the run failed, one line each
    std::vector<std::string> protocol_faults{}, asserts{}, violations{};
    std::vector<FigureRow> rows{};        // per disk, of the workload
    WorkloadResult workload{};
    CheckResult check{};                  // of the previous run's data
    bool checked = false;
    std::string stopped = "not run";      // how the workload ended
    bool afresh = false;                  // the images cannot be used further: say how to start afresh
    std::shared_ptr<Journal> journal{};
    uint64_t generation = 0;              // this run's
    bool drive_made = false;              // this run's management client made the tiered drive
    const std::function<int(ManagementAccess&)>* manage = nullptr;  // a management session instead of a run
    int manage_result = kExitFailed;
    const std::function<int(ExportAccess&)>* serve = nullptr;  // an export session instead of a run
    std::vector<FigureRow> tiers{};       // per tier of the disks, or per member of a tiered drive
    std::vector<FigureRow> plotted{};     // what the plot draws: per tier, or the drive and its members
    bool settled = false;                 // the session is done with the images: the manifest may close them
    int stop_signal = 0;                  // the signal that stopped the run, when one did
    bool stopped_early = false;           // ... before it had done its job (the workload, the idle periods)
    std::string stopped_in{};             // where it stopped
    HotSetTrack hot_set{};                // the maker's drive: where its hot set lay, through the idle phase
    FaultTally tally{o.faults};           // what the fault rules did, stage by stage
    void fail(const std::string& why) { failures.push_back(why); }
};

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

// Prints (with --trace) and forgets the debugger lines captured so far.
void drain_debug(const Options& o)
{
    if (o.trace) {
        for (auto& line : sim::debug_lines()) {
            std::printf("  debugger: %s", line.text.c_str());
            if (line.text.empty() || line.text.back() != '\n')
                std::printf("\n");
        }
        std::fflush(stdout);
    }
    sim::clear_debug_lines();
}

sim::MemberOptions member_options(const Run& run, uint32_t c, uint32_t n, bool first_boot, const sim::Scheduler& clock)
{
    const Geometry& g = run.plan.geometry;
    const sim::LatencyStorage::Profile slow = run.o.slow_model == SlowModel::kHdd ? sim::LatencyStorage::hard_disk()
                                                                                   : sim::LatencyStorage::slow_ssd();
    sim::MemberOptions mo;
    mo.image_path = (fs::path(run.o.images) / image_name(c, n)).string();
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
    mo.counter = run.o.client_drive(g) || g.product_blocks != 0;
    mo.seed = run.o.seed * kSeedPerControllerRun + c * kSeedPerController + n;
    mo.cache_blocks = run.o.cache_blocks;
    if (run.o.power_cut != PowerCut::kNone && mo.cache_blocks == 0)
        mo.cache_blocks = kDefaultCutCacheBlocks;
    mo.cut = run.o.power_cut == PowerCut::kTear ? sim::VolatileCacheStorage::CutMode::kTear
                                                : sim::VolatileCacheStorage::CutMode::kDrop;
    mo.checker = run.o.write_check;
    return mo;
}

// The member's counting layer feeds a tap of the tiered drive's figures.
void tap_member(const Run& run, uint32_t c, const std::string& name, sim::MemberStack& m, Rig& rig)
{
    const Geometry& g = run.plan.geometry;
    auto tap = std::make_shared<MemberTap>();
    tap->name = name;
    tap->block_bytes = g.sector_bytes;
    tap->below = tap->above = g.tier(c);
    if (g.product_blocks) {
        tap->below = Tier::kFast;
        tap->above = Tier::kSlow;
        tap->split_lba = product_split_lba();
    }
    m.counter->set_observer(
        [tap](sim::IoOp op, uint64_t lba, uint32_t count, const sim::IoResult& r) { tap->seen(op, lba, count, r); });
    rig.taps.push_back(std::move(tap));
}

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
        const std::string name = namespace_name(c, n);
        if (m.counter)
            tap_member(run, c, name, m, rig);
        run.tally.arm(name, m.faults);
        sim::nvme::NamespaceConfig ns;
        ns.nsid = n + 1;
        ns.storage = m.top;
        ns.lba_format = run.plan.geometry.sector_bytes == kLargeSectorBytes ? 1 : 0;
        cfg.namespaces.push_back(ns);
        slot.members.push_back(std::move(m));
    }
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

bool save_manifest(Run& run, const Rig& rig, bool running);

// Builds the controllers over their images and starts their adapters; false on any failure. Images made
// now get their manifest before the driver writes on them, in use and recording no disk: a run that ends
// before its workload (killed in its first second) leaves images the next start takes as never used.
bool bring_up(Run& run, bool first_boot, Rig& rig)
{
    const Geometry& g = run.plan.geometry;
    rig.scheduler = std::make_unique<sim::KernelScheduler>();
    if (run.o.backend == Backend::kQemu && sim::qtest::qemu_binary().empty()) {
        run.fail(std::string("--backend qemu: qemu-system-x86_64 not found (nor $PELLMOR_QEMU); install the package ") +
                 sim::qtest::kQemuPackage + " (scripts/setup.sh does), or use --backend model");
        return false;
    }
    for (uint32_t c = 0; c < g.controllers; c++) {
        rig.controllers.emplace_back();
        bool built = run.o.backend == Backend::kQemu
                         ? build_qemu_controller(run, c, first_boot, rig)
                         : build_controller(run, c, first_boot, rig, rig.controllers.back());
        if (!built)
            return false;
    }
    if (run.plan.make_images && first_boot) {
        run.plan.manifest.unused = true;
        const bool saved = save_manifest(run, rig, true);
        run.plan.manifest.unused = false;  // every later manifest of this run says what it did
        run.plan.have_manifest = false;    // this run goes on as one on new images: nothing to check
        if (!saved)
            return false;
    }
    for (uint32_t c = 0; c < g.controllers; c++) {
        ControllerSlot& slot = rig.controllers[c];
        sp::AdapterOptions ao;
        ao.function = slot.function();
        ao.bus = 1 + c;
        ao.slot = 0;
        sp::StartResult r;
        uint64_t t0 = sim::now();
        slot.adapter = sp::start_adapter(ao, &r);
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
            slot.serial.c_str(), slot.qemu ? "QEMU's controller" : "model",
            double(sim::now() - t0) / double(sim::kMillisecond), clock_word());
    }
    return true;
}

// What the host sees of a disk as its identity: the unit serial number (VPD page 80h), without the blanks
// that pad it. False (with `error`) when the disk does not answer it.
bool unit_serial(sim::Host& host, const sim::Disk& d, std::string& serial, std::string& error)
{
    uint8_t page[kVpdPageBytes] = {};
    const std::vector<uint8_t> cdb{kInquiryOp, kInquiryEvpd, kUnitSerialPage, 0, uint8_t(kVpdPageBytes), 0};
    const sim::HostStatus s = host.command(d, cdb, page, sizeof page, true);
    if (!s.ok() || page[1] != kUnitSerialPage) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%u:%u:%u did not answer INQUIRY for its unit serial number (SRB status 0x%02X, page 0x%02X)",
                      d.path, d.target, d.lun, unsigned(s.srb_status), unsigned(page[1]));
        return error = text, false;
    }
    const size_t length = std::min<size_t>(page[3], kVpdPageBytes - kVpdHeaderBytes);
    serial.assign(reinterpret_cast<const char*>(page + kVpdHeaderBytes), length);
    const size_t first = serial.find_first_not_of(std::string(" \0", 2));
    const size_t last = serial.find_last_not_of(std::string(" \0", 2));
    serial = first == std::string::npos ? std::string() : serial.substr(first, last - first + 1);
    return true;
}

// Records the disk's identity; false (with the run failed) when the host cannot read it.
bool note_identity(Run& run, DiskState& st)
{
    std::string error;
    if (unit_serial(*st.host, st.host_disk(), st.identity, error))
        return true;
    run.fail(st.name + ": " + error);
    return false;
}

// The maker's device: the host sees the tiered drive the start-up made of it (its namespace is the
// drive's member, hidden), and the workload runs on the hot set within it.
bool find_product_drive(Run& run, Rig& rig)
{
    ControllerSlot& slot = rig.controllers[0];
    slot.host = std::make_shared<sim::Host>(slot.adapter);
    std::vector<const sim::Disk*> found;
    for (auto& d : slot.host->enumerate())
        if (d.device_type == kDiskDeviceType)
            found.push_back(&d);
    tdisk* td = found.size() == 1 ? product_drive(*slot.host, *found[0]) : nullptr;
    if (td == nullptr) {
        run.fail("the maker's device: the host found " + std::to_string(found.size()) +
                 " disks, expected the one tiered drive the start-up makes of it");
        return false;
    }
    const sim::Disk& d = *found[0];
    const uint64_t hot_blocks = uint64_t(run.o.hot_mib) * kBytesPerMiB / d.block_size;
    if (d.blocks < hot_blocks) {
        run.fail("the tiered drive is smaller than the hot set");
        return false;
    }
    auto st = std::make_shared<DiskState>();
    st->name = "tdrive0";
    st->tier = "tiered";
    st->host = slot.host;
    st->disk = d;
    st->whole = d;
    st->lba_base = hot_set_base(td, d.blocks, hot_blocks);
    st->disk.blocks = hot_blocks;
    rig.drive = td;
    if (!note_identity(run, *st))
        return false;
    TierFigures f = tier_figures(td, st->lba_base, hot_blocks);
    rig.found = f;
    say("tiered drive at %u:%u:%u \"%s\" \"%s\" rev \"%s\", %" PRIu64 " blocks of %u bytes, pages of %u blocks, "
        "fast tier %" PRIu64 " blocks",
        d.path, d.target, d.lun, d.vendor.c_str(), d.product.c_str(), d.revision.c_str(), d.blocks, d.block_size,
        f.page_blocks, f.fast_blocks);
    say("hot set: blocks %" PRIu64 "-%" PRIu64 " of the drive (%u MiB, %u pages), %u pages on the fast tier now",
        st->lba_base, st->lba_base + hot_blocks - 1, run.o.hot_mib, f.pages, f.fast_pages);
    rig.disks.push_back(std::move(st));
    return true;
}

// The tiered drives the host finds on every controller, with the controller whose adapter shows each.
std::vector<std::pair<uint32_t, sim::Disk>> tiered_drives(Rig& rig)
{
    std::vector<std::pair<uint32_t, sim::Disk>> found;
    for (uint32_t c = 0; c < rig.controllers.size(); c++) {
        ControllerSlot& slot = rig.controllers[c];
        if (!slot.host)
            slot.host = std::make_shared<sim::Host>(slot.adapter);
        for (auto& d : slot.host->enumerate())
            if (d.device_type == kDiskDeviceType && product_drive(*slot.host, d) != nullptr)
                found.emplace_back(c, d);
    }
    return found;
}

// The disks the host finds beside the tiered drives, said once: the run neither uses nor checks them.
void say_other_disks(Rig& rig)
{
    for (uint32_t c = 0; c < rig.controllers.size(); c++) {
        ControllerSlot& slot = rig.controllers[c];
        for (auto& d : slot.host ? slot.host->disks() : std::vector<sim::Disk>{})
            if (d.device_type == kDiskDeviceType && product_drive(*slot.host, d) == nullptr)
                say("%s at %u:%u:%u on controller %u, %" PRIu64 " blocks: %s; the run neither uses nor checks it",
                    d.target == 0 ? namespace_name(c, 0).c_str() : "a disk", d.path, d.target, d.lun, c, d.blocks,
                    other_disk(*slot.host, d).c_str());
    }
}

// What may have made a step fail beside the driver: what the fault rules did to the members so far, if any.
std::string injected_so_far(Run& run)
{
    const uint64_t failed = run.tally.failures(), flipped = run.tally.flips();
    if (failed + flipped == 0)
        return "";
    std::string did = failed != 0 ? "failed " + std::to_string(failed) + " requests" : "";
    if (flipped != 0)
        did += (did.empty() ? "" : " and ") + std::string("flipped a byte of ") + std::to_string(flipped) + " reads";
    return "; the fault rules had " + did + " of the members by then";
}

// A drive the manifest recorded that is not found while the fault rules acted on its members is not lost:
// they may have hidden its metadata. The images are kept for a run without them.
bool hidden_by_faults(Run& run, const std::string& drive)
{
    if (run.tally.failures() + run.tally.flips() == 0)
        return false;
    run.fail(drive + " is not found" + injected_so_far(run) + ": they may have hidden its metadata from the "
             "driver; run the machine again without them to check the drive");
    return true;
}

void say_reply(std::string_view line, const pellmor::mgmt::Reply& r)
{
    say("management: %.*s -> %s, status %d", int(line.size()), line.data(), pellmor::mgmt::to_string(r.outcome),
        r.status());
    for (auto& l : r.lines)
        say("management:   %s", l.c_str());
}

// The vDrive's size is given (hexadecimal sectors): with the maker's small metadata reserve a whole-member
// vDrive (no s=) would take the place the drive's page map needs, and the drive would be refused. 64 MiB,
// or the room below the metadata when smaller, in whole pages: the workload and its checks stay as large as
// a plain disk's.
std::string vdrive_line(uint32_t member)
{
    const zid* z = VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr;
    uint64_t sectors = 0;
    if (z != nullptr) {
        const pdisk& pd = z->pdisks[member];
        const uint64_t page = pd.secsize ? z->default_page_size / pd.secsize : 0;
        const uint64_t room = std::min<uint64_t>({pd.free_size, pd.ddf_prihdr, kVdriveBytes / std::max<uint32_t>(pd.secsize, 1)});
        sectors = page ? room - room % page : room;
    }
    char line[64];
    std::snprintf(line, sizeof line, "-c v r=15 d=%u s=%" PRIX64, member, sectors);
    return line;
}

// Why a management line failed, in one line: the carrier's outcome, or the driver's status with its own
// reason (the reply's first error line).
std::string line_failure(const std::string& line, const pellmor::mgmt::Reply& r)
{
    if (r.outcome != pellmor::mgmt::Outcome::Ok)
        return "management: \"" + line + "\" was not answered (" + pellmor::mgmt::to_string(r.outcome) + ")";
    std::string reason;
    for (const std::string& l : r.lines)
        if (reason.empty() && (l.find("Error") != std::string::npos || l.find("error") != std::string::npos))
            reason = l.substr(l.find_first_not_of(' '));
    return "management: \"" + line + "\" failed: the driver answered status " + std::to_string(r.status()) +
           (reason.empty() ? "" : " (" + reason + ")");
}

// The vDrive the default drive takes on `member`: one a deleted drive left there (stand-alone, on that
// member alone, bound to no drive and not mounted), or -1 when the member holds none and one is made.
// False, with `why`, where the member holds vDrives the machine does not take (the operator's own).
bool member_vdrive(uint32_t member, int32_t& vnum, std::string& why)
{
    vnum = -1;
    const zid* z = VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr;
    if (z == nullptr || z->pdisks == nullptr || z->vdisks == nullptr)
        return true;
    const pdisk& pd = z->pdisks[member];
    for (uint32_t i = 0; pd.status != QX_PD_UNUSED && i < pd.numparts && i < QX_PDISK_PART_SLOTS; i++) {
        const uint32_t v = pd.vnum[i];
        if (v >= QX_MAX_VDISKS)
            continue;
        const vdisk& vd = z->vdisks[v];
        std::string taken;
        if (vd.owner != nullptr || vd.tdref != QX_NONE)
            taken = ", a tier of tDrive " + std::to_string(vd.tdref);
        else if (vd.status != QX_VD_STATUS_OK)
            taken = ", mounted or not usable (status " + std::to_string(vd.status) + ")";
        else if (vd.nump != 1)
            taken = ", over " + std::to_string(vd.nump) + " members";
        else if (vnum >= 0)
            taken = " beside vDrive " + std::to_string(vnum);
        if (taken.empty()) {
            vnum = int32_t(v);
            continue;
        }
        why = namespace_name(member, 0) + " holds vDrive " + std::to_string(v) + taken;
        return false;
    }
    return true;
}

// The management client sends the setup lines over the private control requests: no host LUN exists yet
// for the pass-through. Busy answers (before the scan runs) are waited out in virtual time. Members that
// hold the vDrives of a drive deleted earlier give them to the new drive; members that hold other vDrives
// are left as they are, and the run says what to do.
bool make_drive_by_client(Run& run, Rig& rig)
{
    say("stage: the management client makes the tiered drive (WETVLY control requests through the host)");
    pellmor::mgmt::HostTransport transport(*rig.controllers[0].host, kDriveTarget);
    pellmor::mgmt::ClientOptions co;
    co.carrier = pellmor::mgmt::Carrier::Control;
    co.busy_tries = kSetupBusyTries;
    pellmor::mgmt::Client client(transport, co);
    const auto send = [&](const std::string& line) {
        pellmor::mgmt::Reply r = client.command(line);
        say_reply(line, r);
        drain_debug(run.o);
        if (r.outcome == pellmor::mgmt::Outcome::Ok && r.status() == 0)
            return true;
        run.fail(line_failure(line, r) + injected_so_far(run) + "; the drive is not made: look at the members with qxmgmt --images " +
                 run.o.images + " -g c=0, or start afresh");
        run.afresh = true;
        return false;
    };
    // Both namespaces get metadata, a single vDrive each (the fast one first) and the tiered drive is made
    // of the two. The vDrive lines are made once the metadata is there (see vdrive_line).
    int32_t vdrives[2] = {-1, -1};
    const uint32_t members[] = {kFastMember, kSlowMember};
    std::string why;
    for (size_t i = 0; i < std::size(members); i++)
        if (!member_vdrive(members[i], vdrives[i], why)) {
            run.fail("the default tiered drive cannot be made: " + why + "; make the drive with qxmgmt --images " +
                     run.o.images + " (-c t m=32 v=FAST,SLOW), delete what is in the way (-d v=N), or start afresh");
            run.afresh = true;
            return false;
        }
    if (!send("-i c=1"))
        return false;
    for (size_t i = 0; i < std::size(members); i++) {
        if (vdrives[i] >= 0)
            say("vDrive %d on %s, left by a drive deleted earlier, becomes a tier of the new drive", vdrives[i],
                namespace_name(members[i], 0).c_str());
        else if (!send(vdrive_line(members[i])))
            return false;
        else if (!member_vdrive(members[i], vdrives[i], why) || vdrives[i] < 0)
            return run.fail("the vDrive made on " + namespace_name(members[i], 0) + " is not found" +
                            (why.empty() ? "" : ": " + why)),
                   false;
    }
    return send("-c t m=32 v=" + std::to_string(vdrives[0]) + "," + std::to_string(vdrives[1]));
}

// The default machine's one disk: the tiered drive over both namespaces.
bool find_client_drive(Run& run, Rig& rig, bool may_create)
{
    run.drive_made = false;
    auto found = tiered_drives(rig);
    // The manifest records the drive (not as gone at the end of a management session): a drive not found
    // now is lost metadata, not a machine to set up again (its data would go unchecked).
    const Manifest& m = run.plan.manifest;
    const auto live =
        std::find_if(m.disks.begin(), m.disks.end(), [](const DiskRecord& r) { return r.gone_at == 0; });
    if (found.empty() && run.plan.have_manifest && live != m.disks.end()) {
        if (hidden_by_faults(run, "the tiered drive the manifest recorded (serial \"" + live->identity + "\")"))
            return false;
        if (m.running)
            run.fail("the tiered drive run " + std::to_string(m.generation) + " made and wrote through is gone "
                     "after that run was stopped before its end (" +
                     (m.volatile_cache ? "a power cut" : "a crash or a kill") + "): its data are lost");
        else
            run.fail("the tiered drive the manifest recorded (serial \"" + live->identity + "\", " +
                     std::to_string(live->blocks) + " blocks) is not on the images after run " +
                     std::to_string(m.generation) + " ended cleanly: its data are lost (it is not made again)");
        run.afresh = true;
        return false;
    }
    if (found.empty() && may_create) {
        if (!make_drive_by_client(run, rig))
            return false;
        run.drive_made = true;
        found = tiered_drives(rig);
    }
    say_other_disks(rig);
    if (found.size() != 1) {
        run.fail("the host found " + std::to_string(found.size()) + " tiered drives, expected the one the "
                 "management client makes");
        return false;
    }
    const auto& [c, d] = found[0];
    tdisk* td = product_drive(*rig.controllers[c].host, d);
    auto st = std::make_shared<DiskState>();
    st->name = "tdrive0";
    st->tier = "tiered";
    st->host = rig.controllers[c].host;
    st->disk = d;
    rig.client_drive = true;
    if (!note_identity(run, *st))
        return false;
    TierFigures f = tier_figures(td, 0, d.blocks);
    rig.found = f;
    say("disk 0: tiered drive tdrive0 at %u:%u:%u on controller %u \"%s\" \"%s\" rev \"%s\", %" PRIu64
        " blocks of %u bytes, pages of %u blocks, fast tier %" PRIu64 " blocks%s",
        d.path, d.target, d.lun, c, d.vendor.c_str(), d.product.c_str(), d.revision.c_str(), d.blocks, d.block_size,
        f.page_blocks, f.fast_blocks, run.drive_made ? " (made now)" : " (found on the images)");
    rig.disks.push_back(std::move(st));
    return true;
}

// The drive's state at the end, read through the client over the drive's own LUN: the return log as the
// last command left it, and the log directory.
bool stage_drive_state(Run& run, Rig& rig)
{
    const DiskState& d = *rig.disks[0];
    say("stage: the drive's state through the management client (ATA PASS-THROUGH to %u:%u:%u)", d.disk.path,
        d.disk.target, d.disk.lun);
    pellmor::mgmt::HostTransport transport(*d.host, d.disk.target);
    pellmor::mgmt::ClientOptions co;
    co.carrier = pellmor::mgmt::Carrier::PassThrough;
    co.lun = d.disk.path;
    pellmor::mgmt::Client client(transport, co);
    pellmor::mgmt::Reply r = client.read_return_log();
    pellmor::mgmt::LogRead dir = client.read_log(pellmor::mgmt::kLogDirectory, 0, 1);
    drain_debug(run.o);
    // A return log no command has written since the start carries no header yet.
    const bool unwritten = r.outcome == pellmor::mgmt::Outcome::BadReply && r.parse == pellmor::mgmt::ParseError::BadMagic;
    if ((r.outcome != pellmor::mgmt::Outcome::Ok && !unwritten) || dir.outcome != pellmor::mgmt::Outcome::Ok) {
        run.fail(std::string("management: the drive's LUN did not answer the client (") +
                 pellmor::mgmt::to_string(r.outcome) + ", " + pellmor::mgmt::to_string(dir.outcome) + ")");
        return false;
    }
    say("management: return log: status %d, %u errors, %u bytes of text%s", r.log.status, unsigned(r.log.error_count),
        r.log.text_length, unwritten ? " (no command since the start)" : "; the last command's reply:");
    for (auto& l : r.lines)
        say("management:   %s", l.c_str());
    uint32_t logs = 0;
    for (size_t n = 1; n < dir.data.size() / 2; n++)
        logs += (dir.data[2 * n] | dir.data[2 * n + 1]) != 0;
    say("management: log directory version %u: %u logs, the return log %u pages", unsigned(dir.data[0] | dir.data[1] << 8),
        logs, unsigned(dir.data[2 * pellmor::mgmt::kLogCommand] | dir.data[2 * pellmor::mgmt::kLogCommand + 1] << 8));
    return true;
}

// Finds every controller's disk through the host and checks it against the geometry; the default machine's
// tiered drive is made first when `may_create` and it is not there.
bool find_disks(Run& run, Rig& rig, bool may_create)
{
    const Geometry& g = run.plan.geometry;
    if (g.product_blocks)
        return find_product_drive(run, rig);
    if (run.o.client_drive(g))
        return find_client_drive(run, rig, may_create);
    for (uint32_t c = 0; c < rig.controllers.size(); c++) {
        ControllerSlot& slot = rig.controllers[c];
        slot.host = std::make_shared<sim::Host>(slot.adapter);
        std::vector<const sim::Disk*> found;
        for (auto& d : slot.host->enumerate())
            if (d.device_type == kDiskDeviceType)
                found.push_back(&d);
        // The driver shows a controller's first namespace as its disk (path 0, target 0); further namespaces
        // are there for the tiered drives, which address them themselves.
        if (found.size() != 1) {
            run.fail("controller " + std::to_string(c) + ": the host found " + std::to_string(found.size()) +
                     " disks, expected 1");
            return false;
        }
        if (g.namespaces > 1)
            say("controller %u: namespaces 2-%u are on the controller, not shown as disks", c, g.namespaces);
        const sim::Disk& d = *found[0];
        auto st = std::make_shared<DiskState>();
        st->index = uint32_t(rig.disks.size());
        st->name = namespace_name(c, 0);
        st->tier = tier_name(g.tier(c));
        st->host = slot.host;
        st->disk = d;
        say("disk %u: %s at %u:%u:%u \"%s\" \"%s\" rev \"%s\", %" PRIu64 " blocks of %u bytes (%s tier)", st->index,
            st->name.c_str(), d.path, d.target, d.lun, d.vendor.c_str(), d.product.c_str(), d.revision.c_str(),
            d.blocks, d.block_size, st->tier.c_str());
        if (d.blocks != g.blocks() || d.block_size != g.sector_bytes) {
            run.fail("disk " + std::to_string(st->index) + ": capacity differs from the namespace (" +
                     std::to_string(g.blocks()) + " blocks of " + std::to_string(g.sector_bytes) + " bytes)");
            return false;
        }
        if (!note_identity(run, *st))
            return false;
        rig.disks.push_back(std::move(st));
    }
    return true;
}

void print_problems(const Disks& disks)
{
    for (auto& d : disks) {
        for (auto& p : d->injected)
            say("%s", p.c_str());
        if (!d->injected.empty() && d->stats.errors > d->injected.size())
            say("%s: %" PRIu64 " requests failed as injected in all, the first %zu above", d->name.c_str(),
                d->stats.errors, d->injected.size());
        for (auto& p : d->problems)
            say("%s", p.c_str());
    }
}

// Blocks a check could not read because the fault rules failed their reads: not checked, so not said to be
// as written; the next run checks them.
void say_unread(const CheckResult& r)
{
    if (r.unread != 0)
        say("%" PRIu64 " blocks not read back: their reads failed as injected; they are not checked", r.unread);
}

// The manifest's disk that a disk found now is: the one recorded with its identity (the same place
// first), or by place alone where the manifest recorded none (written before identities were) or where
// the disk is a namespace (`by_place`: its image is what it is, whichever controller serves it, and
// another backend's controller reports another serial). -1: a drive the manifest does not describe; what
// it holds is not checked.
int recorded_disk(const Manifest& m, const DiskState& d, size_t place, std::vector<bool>& taken, bool by_place = false)
{
    const auto free_with = [&](size_t k, bool any) {
        return k < m.disks.size() && !taken[k] &&
               (any || (!m.disks[k].identity.empty() && m.disks[k].identity == d.identity));
    };
    const bool recorded = !by_place && place < m.disks.size() && !m.disks[place].identity.empty();
    int found = free_with(place, !recorded) ? int(place) : -1;
    for (size_t k = 0; found < 0 && k < m.disks.size(); k++)
        found = free_with(k, false) ? int(k) : -1;
    if (found >= 0)
        taken[size_t(found)] = true;
    else if (place < m.disks.size())
        say("%s: serial \"%s\", not one the manifest recorded (\"%s\" here): a drive made since, whose old contents "
            "are not checked", d.name.c_str(), d.identity.c_str(), recorded ? m.disks[place].identity.c_str() : "");
    return found;
}

// Blocks of a disk whose contents are known, and so read by the check.
uint64_t known_blocks(const Expectation& e)
{
    uint64_t n = 0;
    for (uint64_t lba = 0; lba < e.expect.size(); lba++)
        n += e.expect[lba] != kUnknown || e.maybe.count(lba) != 0;
    return n;
}

// A drive the manifest recorded that no disk found now is: gone at the end of an earlier session (said
// then; its contents are not checked), or lost since the images were last closed or journaled: a failure.
bool missing_drive(Run& run, size_t k, const Expectation& e)
{
    const Manifest& m = run.plan.manifest;
    const DiskRecord& r = m.disks[k];
    if (r.gone_at != 0) {
        say("the drive the manifest recorded as gone at the end of run %" PRIu64 " (serial \"%s\", %" PRIu64
            " blocks) is not found: what it held is not checked", r.gone_at, r.identity.c_str(), r.blocks);
        return true;
    }
    if (hidden_by_faults(run, "the drive the manifest recorded as its disk " + std::to_string(k) + " (serial \"" +
                                  r.identity + "\")"))
        return false;
    run.fail("the drive the manifest recorded as its disk " + std::to_string(k) + " (serial \"" + r.identity +
             "\", " + std::to_string(r.blocks) + " blocks, " + std::to_string(known_blocks(e)) +
             " of them known) is not on the images after run " + std::to_string(m.generation) +
             (m.running ? ", which did not end" : " ended cleanly") + ": its data are lost");
    run.afresh = true;
    return false;
}

// The expectations of a drive found with its identity but another size: a conversion of its mode or of
// its init mode keeps the blocks below both ends; blocks past its old end hold what the added tier held,
// unknown here.
std::vector<uint64_t> resized(const std::vector<uint64_t>& expect, uint64_t blocks)
{
    std::vector<uint64_t> out(expect.begin(), expect.begin() + int64_t(std::min<uint64_t>(expect.size(), blocks)));
    out.resize(blocks, kUnknown);
    return out;
}

void say_resized(const std::string& name, const std::string& identity, uint64_t was, uint64_t now, const char* when)
{
    say("%s (serial \"%s\") has %" PRIu64 " blocks, %" PRIu64 " %s: its size changed under management commands "
        "(a mode or init-mode conversion); blocks 0-%" PRIu64 " keep what they held and are checked, %s",
        name.c_str(), identity.c_str(), now, was, when, std::min(was, now) - 1,
        now > was ? "the blocks it gained hold what the added tier held: they are not checked until written"
                  : "the blocks past its new end left the drive");
}

// Images no run has written through: made now, or made by a run that ended before it did anything (their
// manifest, written as they were made, says so). Every block holds zeros, as they were made.
bool images_unused(const ImagePlan& plan)
{
    return !plan.have_manifest || (plan.manifest.unused && plan.manifest.disks.empty());
}

// What the disks must hold now: the manifest's expectations of the same drives, with the journal of an
// unfinished run.
bool load_expectations(Run& run, const Rig& rig, uint64_t& records)
{
    const Manifest& m = run.plan.manifest;
    std::vector<Expectation> recorded(run.plan.have_manifest ? m.expect.size() : 0);
    for (size_t k = 0; k < recorded.size(); k++)
        recorded[k].expect = m.expect[k];
    records = 0;
    std::string error;
    if (run.plan.have_manifest && m.running &&
        !replay_journal(journal_path(run.o), m, journal_bounds(run.plan.geometry, m.disks.size()), recorded, records,
                        error)) {
        run.fail(error + "; keep the folder as it is and restore the journal");
        run.afresh = true;
        return false;
    }
    // A drive made now over images that held data holds what nobody here wrote: it is not checked.
    const bool unused = images_unused(run.plan);
    const bool made_now = run.drive_made && !unused;
    std::vector<bool> taken(recorded.size(), false);
    for (size_t i = 0; i < rig.disks.size(); i++) {
        DiskState& d = *rig.disks[i];
        const bool namespaces = !rig.client_drive && rig.drive == nullptr;
        const int k = run.plan.have_manifest && !made_now ? recorded_disk(m, d, i, taken, namespaces) : -1;
        if (k < 0) {
            d.exp = Expectation{};
            d.exp.expect.assign(d.disk.blocks, made_now || !unused ? kUnknown : kNeverWritten);
            d.made_at = made_now ? m.generation + 1 : 0;
            continue;
        }
        Expectation& e = recorded[size_t(k)];
        // A session that did not end may have changed a drive's size before its manifest could say so.
        if (e.expect.size() != d.disk.blocks && m.running && d.whole.blocks == 0 &&
            m.disks[size_t(k)].identity == d.identity && !d.identity.empty()) {
            say_resized(d.name, d.identity, e.expect.size(), d.disk.blocks, "in the manifest of the run that did not end");
            e.expect = resized(e.expect, d.disk.blocks);
            std::erase_if(e.maybe, [&](const auto& entry) { return entry.first >= d.disk.blocks; });
        }
        if (recorded[size_t(k)].expect.size() != d.disk.blocks) {
            run.fail(manifest_path(run.o) + ": disk " + std::to_string(k) + " has " +
                     std::to_string(recorded[size_t(k)].expect.size()) + " blocks, the disk " +
                     std::to_string(d.disk.blocks));
            return false;
        }
        if (m.disks[size_t(k)].gone_at != 0)
            say("%s (serial \"%s\"), gone at the end of run %" PRIu64 ", is back: what it held is checked",
                d.name.c_str(), d.identity.c_str(), m.disks[size_t(k)].gone_at);
        d.exp = std::move(recorded[size_t(k)]);
        d.made_at = m.disks[size_t(k)].made_at;
    }
    bool ok = true;
    for (size_t k = 0; k < taken.size(); k++)
        ok = (taken[k] || missing_drive(run, k, recorded[k])) && ok;
    return ok;
}

// The lines that say what the check leaves out and why: a check that reads nothing of what the manifest
// recorded does not pass for one that found it all. `unknown_before`: per disk, the blocks unknown before
// the check; the check itself leaves unknown the blocks it found torn across sectors.
void say_unchecked(const Run& run, const Rig& rig, const std::vector<uint64_t>& unknown_before)
{
    const Manifest& m = run.plan.manifest;
    for (size_t i = 0; i < rig.disks.size(); i++) {
        const DiskState* d = rig.disks[i].get();
        const uint64_t unknown = unknown_before[i], now = d->disk.blocks - known_blocks(d->exp);
        if (now > unknown)
            say("%s: %" PRIu64 " of %" PRIu64 " blocks torn across sectors by %s (each holds sectors of two of its "
                "writes, as a tear leaves them): taken so; from now on they are not checked until written again",
                d->name.c_str(), now - unknown, d->disk.blocks,
                m.volatile_cache ? "the power cut" : ("the end of run " + std::to_string(m.generation)).c_str());
        if (unknown == 0)
            continue;
        if (d->made_at != 0)
            say("%s: %" PRIu64 " of %" PRIu64 " blocks not checked: the drive was made anew at run %" PRIu64
                ": its old contents are not checked", d->name.c_str(), unknown, d->disk.blocks, d->made_at);
        else if (!run.plan.have_manifest || run.plan.manifest.disks.empty())
            say("%s: %" PRIu64 " blocks not checked: the manifest records no disk", d->name.c_str(), unknown);
        else
            say("%s: %" PRIu64 " of %" PRIu64 " blocks not checked: their contents are unknown here (written by an "
                "outside tool through the export, by requests that failed, left in a cache by a flush that failed, torn "
                "by a power cut, gained in a conversion, or left so by a drive made since)",
                d->name.c_str(), unknown, d->disk.blocks);
    }
}

// Stage: every block the last run left, checked against the manifest (and its journal).
bool stage_check(Run& run, const Rig& rig)
{
    const Manifest& m = run.plan.manifest;
    uint64_t records = 0;
    if (!load_expectations(run, rig, records))
        return false;
    run.tally.enter("check of the last run");
    if (images_unused(run.plan))
        say("stage: check the images, which no run has written through (the run that made them ended before its "
            "workload): every block as they were made");
    else if (m.running)
        say("stage: check what run %" PRIu64 " left on the images (it did not finish; its journal holds %" PRIu64
            " records: blocks it was writing may be old or new)", m.generation, records);
    else
        say("stage: check what run %" PRIu64 " left on the images", m.generation);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint64_t> unknown_before;
    for (auto& d : rig.disks)
        unknown_before.push_back(d->disk.blocks - known_blocks(d->exp));
    run.check = check_disks(rig.disks, "check", m.generation, !run.o.faults.empty());
    run.checked = true;
    bool ok = run.check.ok && disks_clean(rig.disks, !run.o.faults.empty());
    say_unchecked(run, rig, unknown_before);
    say("checked %" PRIu64 " blocks (%" PRIu64 " in doubt, %" PRIu64 " torn across sectors) in %.2f s real: %s",
        run.check.blocks, run.check.in_doubt, run.check.torn, real_since(t0),
        !ok                     ? "FAILED"
        : run.check.blocks == 0 ? "nothing the manifest recorded could be read back (see above)"
                                : "all as written");
    say_unread(run.check);
    print_problems(rig.disks);
    drain_debug(run.o);
    if (ok)
        return true;
    if (run.check.stale) {
        run.fail("the manifest is stale: the images hold writes of a run later than run " +
                 std::to_string(m.generation) + " it describes (a manifest restored, or one that could not be "
                 "replaced); these are not faults of the driver");
    } else if (const uint64_t flips = run.tally.flips(); flips != 0) {
        // The drive passed on wrong data, which fails the run; whether the images hold it is not known.
        run.fail("the check read data that differ from what run " + std::to_string(m.generation) +
                 " left, while the fault rules flipped a byte of " + std::to_string(flips) +
                 " reads of the members: check the images again without the rules before anything else");
        return false;
    } else {
        run.fail("the images differ from what run " + std::to_string(m.generation) + " left on them");
    }
    run.afresh = true;
    return false;
}

// The manifest of the images with the files as they are now. The contents' fingerprints are taken only
// once the adapters have stopped (`fingerprints`), when nothing writes on the images any more: they are
// what a copy of the folder must hold to be taken in the images' place.
bool save_manifest(Run& run, std::vector<std::vector<uint64_t>> expect, std::vector<DiskRecord> records,
                   bool fingerprints)
{
    Manifest m = run.plan.manifest;
    m.expect = std::move(expect);
    m.disks = std::move(records);
    m.disks.resize(m.expect.size());
    for (size_t k = 0; k < m.expect.size(); k++)
        m.disks[k].blocks = m.expect[k].size();
    m.images.clear();
    std::string error;
    for (uint32_t c = 0; c < run.plan.geometry.controllers; c++)
        for (uint32_t n = 0; n < run.plan.geometry.namespaces; n++) {
            ImageRecord r;
            r.name = image_name(c, n);
            const std::string path = (fs::path(run.o.images) / r.name).string();
            if (!stat_image(path, r, error))
                return run.fail(error), false;
            r.has_fingerprint = fingerprints && !m.running;
            if (r.has_fingerprint && !image_fingerprint(path, r.fingerprint, error))
                return run.fail(error), false;
            m.images.push_back(r);
        }
    if (!write_manifest(manifest_path(run.o), m, error))
        return run.fail(error), false;
    run.plan.manifest = m;
    run.plan.have_manifest = true;
    return true;
}

DiskRecord disk_record(const DiskState& d)
{
    DiskRecord r;
    r.blocks = d.exp.expect.size();
    r.identity = d.identity;
    r.made_at = d.made_at;
    return r;
}

// The manifest of the images as the disks' expectations stand now.
bool save_manifest(Run& run, const Rig& rig, bool running)
{
    run.plan.manifest.geometry = geometry_key(run.plan.geometry);
    run.plan.manifest.generation = run.generation;
    run.plan.manifest.running = running;
    run.plan.manifest.volatile_cache = !rig.controllers.empty() && !rig.controllers[0].members.empty() &&
                                       rig.controllers[0].members[0].cache != nullptr;
    std::vector<std::vector<uint64_t>> expect;
    std::vector<DiskRecord> records;
    for (auto& d : rig.disks) {
        expect.push_back(d->exp.expect);
        records.push_back(disk_record(*d));
    }
    return save_manifest(run, std::move(expect), std::move(records), false);
}

// A journal of this run with no record yet: the manifest written before it says what every block holds.
bool new_journal(Run& run)
{
    if (run.journal)
        run.journal->close();
    run.journal = std::make_shared<Journal>();
    std::string error;
    if (!run.journal->create(journal_path(run.o), run.generation, error))
        return run.fail(error), false;
    return true;
}

// The session is done writing through the host: every disk flushed, and the manifest says what each
// block holds now, over an empty journal. It says the run has not ended until the adapters have stopped
// (close_images): the scan's page moves, the commands of a serving machine's clients and the shutdown
// still write on the images, and a machine that dies meanwhile is checked block by block on the next start.
bool settle_images(Run& run, const Rig& rig)
{
    run.tally.enter("end of the run");
    bool ok = true;
    const bool injected = !run.o.faults.empty();
    for (auto& d : rig.disks) {
        const sim::HostStatus s = d->host->flush(d->host_disk());
        if (!s.ok())
            say("%s", note_failure(*d, "flush of " + d->name + " at the end of the run", s, injected).c_str());
        note_whole_flush(*d, s.ok());
        ok = (s.ok() || injected) && ok;
    }
    if (!ok)
        return run.fail("a flush at the end of the run failed"), false;
    if (!save_manifest(run, rig, true) || !new_journal(run))
        return false;
    run.settled = true;
    return true;
}

// The adapters have stopped and nothing writes on the images any more: the manifest says the run ended,
// with the fingerprints of the images' contents, and the journal goes.
bool close_images(Run& run)
{
    run.plan.manifest.running = false;
    if (!save_manifest(run, run.plan.manifest.expect, run.plan.manifest.disks, true))
        return false;
    if (run.journal)
        run.journal->close();
    std::error_code ec;
    fs::remove(journal_path(run.o), ec);
    if (ec)
        return run.fail("cannot remove " + journal_path(run.o) + ": " + ec.message()), false;
    return true;
}

uint64_t mix_seed(uint64_t x)
{
    x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}

// A hibernation in the middle of the workload, as the host's power manager drives it: each disk flushed
// (the class driver does so before a system sleep), the adapters to D3, the power off (volatile caches
// lost), then D0. The workload's reads after it check that nothing acknowledged was lost. A failed flush
// is the disk's failed request, counted with the workload's (`injected`: as the fault rules ask), and what
// no flush made stable is unknown from then on; false when a power step failed.
bool hibernate_and_resume(Rig& rig, bool injected)
{
    const uint64_t from = sim::now();
    say("stage: hibernate in the middle of the workload at %.3f s %s", double(from) / double(sim::kSecond),
        clock_word());
    bool ok = true;
    for (auto& d : rig.disks) {
        const sim::HostStatus s = d->host->flush(d->host_disk());
        if (!s.ok())
            note_failure(*d, "flush of " + d->name + " before the hibernation", s, injected);
        note_whole_flush(*d, s.ok());
    }
    std::vector<sp::Adapter*> adapters;
    for (auto& c : rig.controllers)
        adapters.push_back(c.adapter);
    ok = sp::power_transition(adapters, StorPowerDeviceD3, StorPowerActionHibernate) && ok;
    for (auto& c : rig.controllers)
        if (c.model)
            c.model->power_cut();
    ok = sp::power_transition(adapters, StorPowerDeviceD0, StorPowerActionHibernate) && ok;
    say("hibernate: resumed at %.3f s %s after %.3f s %s hibernating%s", double(sim::now()) / double(sim::kSecond),
        clock_word(), double(sim::now() - from) / double(sim::kSecond), clock_word(), ok ? "" : ": A STEP FAILED");
    return ok;
}

WorkloadConfig workload_config(Run& run, Rig& rig)
{
    const Options& o = run.o;
    WorkloadConfig wc;
    wc.seed = o.seed;
    wc.ios = o.ios;
    wc.queue_depth = o.queue_depth;
    wc.max_kib = o.max_kib;
    wc.time_limit = o.time_limit_ms * sim::kMillisecond;
    wc.journal = run.journal;
    wc.crash_after = o.crash_after;
    wc.errors_expected = !o.faults.empty();
    wc.interrupted = [] { return stop_signal() != 0; };
    uint64_t total = o.ios * rig.disks.size();
    if (o.hibernate && total >= 2) {
        wc.sleep_after = total / 2;
        Rig* r = &rig;
        const bool injected = wc.errors_expected;
        wc.sleep = [r, injected] { return hibernate_and_resume(*r, injected); };
    }
    if (o.power_cut != PowerCut::kNone && total != 0) {
        uint64_t first = std::max<uint64_t>(1, total * kCutFirstPercent / kPercent);
        wc.cut_after = first + mix_seed(o.seed) % std::max<uint64_t>(1, total * kCutSpanPercent / kPercent);
        if (o.cut_window_ms) {
            const uint64_t window = o.cut_window_ms * sim::kMillisecond;
            wc.cut_after = 0;
            wc.cut_at_vt = window * kCutFirstPercent / kPercent +
                           mix_seed(o.seed) % std::max<uint64_t>(1, window * (kPercent - kCutFirstPercent) / kPercent);
        }
        std::shared_ptr<Journal> journal = run.journal;
        Rig* r = &rig;
        // Apart: the seed's controller loses power at the point, the others a moment later, once what their
        // caches held has reached the media (the host saw nothing after the first cut).
        const bool apart = o.cut_apart;
        const size_t first_cut = size_t(mix_seed(o.seed + 1) % std::max<size_t>(1, rig.controllers.size()));
        wc.cut = [journal, r, apart, first_cut] {
            journal->freeze();
            if (apart)
                r->controllers[first_cut].model->power_cut();
            for (size_t i = 0; i < r->controllers.size(); i++) {
                if (apart && i == first_cut)
                    continue;
                if (apart)
                    for (auto& m : r->controllers[i].members)
                        if (m.cache)
                            m.cache->flush();
                r->controllers[i].model->power_cut();
            }
        };
    }
    return wc;
}

// The tiered drive's members as they served it below the driver, one row per tier, over the drive's span.
std::vector<FigureRow> member_rows(const Rig& rig, const FigureRow& drive)
{
    std::vector<FigureRow> rows;
    uint64_t total = 0;
    for (const Tier tier : {Tier::kFast, Tier::kSlow})
        for (auto& tap : rig.taps) {
            std::lock_guard<std::mutex> g(tap->mu);
            if (tap->below != tier && tap->above != tier)
                continue;
            FigureRow row;
            row.tier = tier_name(tier);
            row.member = tap->name;
            row.name = "tier " + row.tier + " (" + tap->name +
                       (tap->below == tap->above ? ")"
                        : tier == tap->below ? " below block " + std::to_string(tap->split_lba) + ")"
                                             : " from block " + std::to_string(tap->split_lba) + ")");
            row.stats = tap->part[size_t(tier)];
            row.span_100ns = drive.span_100ns;
            row.paused_100ns = drive.paused_100ns;
            total += row.stats.reads.bytes + row.stats.writes.bytes;
            rows.push_back(std::move(row));
        }
    for (FigureRow& row : rows)
        row.byte_share = total ? double(row.stats.reads.bytes + row.stats.writes.bytes) / double(total) : 0.0;
    return rows;
}

// The figures of the workload, per disk, and per tier (for a tiered drive: per member, below the driver).
void report_figures(Run& run, const Rig& rig)
{
    const std::vector<Pause>& pauses = run.workload.pauses;
    run.rows.clear();
    for (auto& d : rig.disks) {
        std::lock_guard<std::mutex> g(d->mu);
        FigureRow row;
        row.name = d->name;
        row.tier = d->tier;
        row.stats = d->stats;
        row.span_100ns = active_span(d->stats.first_op_at, d->stats.last_op_at, pauses, row.paused_100ns);
        run.rows.push_back(row);
    }
    for (auto& row : run.rows) {
        row.injected = !run.o.faults.empty();
        say("%s", format_row(row).c_str());
    }
    const bool tiered = !rig.taps.empty() && run.rows.size() == 1;
    run.tiers = tiered ? member_rows(rig, run.rows[0]) : tier_rows(run.rows, pauses);
    run.plotted = tiered ? run.rows : run.tiers;
    if (tiered) {
        run.plotted.insert(run.plotted.end(), run.tiers.begin(), run.tiers.end());
        std::string shares;
        for (auto& row : run.tiers)
            shares += (shares.empty() ? "" : ", ") + row.name + " " + std::to_string(int(row.byte_share * 100 + 0.5)) + " %";
        say("%s's members below the driver (the engine's metadata and page moves included; latency is the "
            "device's own): %s of the bytes",
            run.rows[0].name.c_str(), shares.c_str());
    }
    for (auto& row : run.tiers) {
        row.injected = !run.o.faults.empty();
        say("%s", format_row(row).c_str());
    }
    uint64_t span = 0, paused = 0;
    for (auto& row : run.rows)
        if (row.span_100ns + row.paused_100ns >= span + paused)
            span = row.span_100ns, paused = row.paused_100ns;
    const WorkloadResult& w = run.workload;
    double vt = double(span) / double(sim::kSecond), mb = double(w.bytes) / kBytesPerMB;
    char hibernating[80] = "";
    if (paused != 0)
        std::snprintf(hibernating, sizeof hibernating, ", not counting %.3f s %s hibernating",
                      double(paused) / double(sim::kSecond), clock_word());
    say("workload: %" PRIu64 " requests, %.1f MB in %.3f s %s (%.0f IOPS, %.2f MB/s)%s; %.2f s real (%.0f IOPS, "
        "%.2f MB/s real)",
        w.requests, mb, vt, clock_word(), vt > 0 ? double(w.requests) / vt : 0.0, vt > 0 ? mb / vt : 0.0, hibernating,
        w.real_s, w.real_s > 0 ? double(w.requests) / w.real_s : 0.0, w.real_s > 0 ? mb / w.real_s : 0.0);
}

// The verify pass's blocks join the figures (the tiers of plain disks add them up).
void note_verified(Run& run, const Rig& rig)
{
    for (size_t i = 0; i < run.rows.size() && i < rig.disks.size(); i++) {
        std::lock_guard<std::mutex> g(rig.disks[i]->mu);
        run.rows[i].stats.verified_blocks = rig.disks[i]->stats.verified_blocks;
    }
    if (rig.taps.empty())
        run.tiers = tier_rows(run.rows, run.workload.pauses);
}

void sleep_virtual_ms(uint64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -int64_t(ms * sim::kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A signal asked the machine to stop before it had done its job (`where`): it stops in order, and the
// run ends with the signal's exit code once what it did is checked and the images are settled.
void note_stop(Run& run, const std::string& where, const std::string& when = "", const std::string& then = "")
{
    if (run.stop_signal != 0)
        return;
    run.stop_signal = stop_signal();
    run.stopped_early = true;
    run.stopped_in = where;
    say("%s received %s%s: the machine stops in order%s", signal_name(run.stop_signal), where.c_str(), when.c_str(),
        then.c_str());
}

// Stage: the host idles while the scan runs; per scan period the moves done and where the pages lie. The
// maker's drive claims that the scan puts its whole hot set on the fast tier: why it is not, empty when
// it is. The default drive idles on request (its page moves and their metadata writes meet the fault rules
// there) and claims nothing of where its pages end.
std::string stage_scan_periods(Run& run, Rig& rig, tdisk* td, uint32_t periods)
{
    const DiskState& d = *rig.disks[0];
    const bool hot_set = td == rig.drive;
    const char* pages = hot_set ? "hot pages" : "pages of the drive";
    TierFigures f = tier_figures(td, d.lba_base, d.disk.blocks);
    const uint32_t period_ms = f.period_ms ? f.period_ms : kDefaultScanPeriodMs;
    run.tally.enter("idle scan periods");
    say("stage: idle for %u scan periods of %u ms %s: the scan moves %s", periods, period_ms, clock_word(),
        hot_set ? "the hot set" : "pages");
    say("tier: after the workload: %u of %u %s on the fast tier, %" PRIu64 " promoted, %" PRIu64
        " demoted, %u scans", f.fast_pages, f.pages, pages, f.promoted - rig.found.promoted,
        f.demoted - rig.found.demoted, f.scans);
    if (hot_set) {
        run.hot_set.workload_to = sim::now();
        run.hot_set.points.push_back({sim::now(), f.fast_pages, f.pages});
    }
    const TierFigures start = f;
    for (uint32_t i = 0; i < periods; i++) {
        if (stop_signal() != 0) {
            note_stop(run, "while the machine idles");
            return {};
        }
        sleep_virtual_ms(period_ms);
        drain_debug(run.o);
        TierFigures now = tier_figures(td, d.lba_base, d.disk.blocks);
        say("tier: period %u at %.1f s %s: %u of %u %s on the fast tier, %" PRIu64
            " pages promoted in the period, %u scans so far",
            i + 1, double(sim::now()) / double(sim::kSecond), clock_word(), now.fast_pages, now.pages, pages,
            now.promoted - f.promoted, now.scans);
        if (hot_set)
            run.hot_set.points.push_back({sim::now(), now.fast_pages, now.pages});
        f = now;
    }
    say("tier: %" PRIu64 " pages promoted and %" PRIu64 " demoted in %u scans while idle",
        f.promoted - start.promoted, f.demoted - start.demoted, f.scans - start.scans);
    if (!hot_set)
        return {};
    const bool moved = f.fast_pages == f.pages;
    say("hot set on the fast tier at the end: %s (%u of %u pages)", moved ? "yes" : "NO", f.fast_pages, f.pages);
    if (moved)
        return {};
    return "the hot set is not on the fast tier at the end: " + std::to_string(f.fast_pages) + " of " +
           std::to_string(f.pages) + " pages after " + std::to_string(periods) + " idle scan periods (" +
           std::to_string(f.scans - start.scans) + " scans, " + std::to_string(f.promoted - start.promoted) +
           " pages promoted)";
}

// Stage: the workload, then (unless the power was cut) the verify pass and the manifest of what it left.
bool stage_workload(Run& run, Rig& rig)
{
    const Options& o = run.o;
    run.generation = run.plan.manifest.generation + 1;
    for (auto& d : rig.disks) {
        d->generation = run.generation;
        d->stats = DiskStats{};
    }
    // Written before the first request: a run that dies from here on is checked on the next start.
    std::string error;
    if (!save_manifest(run, rig, true) || !new_journal(run))
        return false;
    if (stop_signal() != 0) {
        note_stop(run, "before the workload");
        return settle_images(run, rig);
    }
    WorkloadConfig wc = workload_config(run, rig);
    say("stage: workload (run %" PRIu64 ") at %.3f s %s: %" PRIu64 " requests per disk, %u outstanding per disk, "
        "up to %u KiB%s",
        run.generation, double(sim::now()) / double(sim::kSecond), clock_word(), o.ios, o.queue_depth, o.max_kib,
        wc.cut_after || wc.cut_at_vt ? ", power cut on the way" : "");
    for (auto& tap : rig.taps)
        tap->start(sim::now());
    run.tally.enter("workload");
    if (rig.drive != nullptr) {
        const DiskState& d = *rig.disks[0];
        const TierFigures f = tier_figures(rig.drive, d.lba_base, d.disk.blocks);
        run.hot_set = HotSetTrack{sim::now(), 0, {{sim::now(), f.fast_pages, f.pages}}};
    }
    run.workload = run_workload(rig.disks, wc);
    for (auto& tap : rig.taps)
        tap->stop();
    drain_debug(o);
    const WorkloadResult& w = run.workload;
    run.stopped = w.cut            ? "power cut"
                  : w.stuck        ? "stuck"
                  : w.limit_reached ? "time limit"
                  : w.interrupted  ? "stopped by a signal"
                                   : "finished";
    report_figures(run, rig);
    if (run.journal->failed(error))
        run.fail(error);
    if (w.sleep_failed)
        run.fail("the hibernation in the middle of the workload failed: a power request or adapter power step failed");
    if (w.stuck) {
        run.fail("the workload made no progress for " + std::to_string(kStallLimit / sim::kSecond) +
                 " s of " + clock_word() + " time after " + std::to_string(w.requests) + " requests: stuck");
        return false;
    }
    if (w.limit_reached)
        say("the workload reached its time limit of %" PRIu64 " ms %s after %" PRIu64 " of %" PRIu64
            " requests: stopped, and what it wrote is checked", o.time_limit_ms, clock_word(), w.requests,
            o.ios * rig.disks.size());
    if (w.cut) {
        say("POWER CUT (%s%s) after %" PRIu64 " requests, at %.3f s virtual: the machine stops and restarts on its images",
            o.power_cut == PowerCut::kTear ? "tear" : "drop", o.cut_apart ? ", controllers apart" : "", w.requests,
            double(w.cut_at) / double(sim::kSecond));
        return true;
    }
    if (w.interrupted)
        note_stop(run, "during the workload",
                  " after " + std::to_string(w.requests) + " of " + std::to_string(o.ios * rig.disks.size()) +
                      " requests",
                  "; what it wrote is checked");
    tdisk* idle_drive = rig.drive != nullptr   ? rig.drive
                        : rig.client_drive ? product_drive(*rig.disks[0]->host, rig.disks[0]->disk)
                                           : nullptr;
    const uint32_t periods = rig.drive != nullptr || o.idle_periods_given ? o.idle_periods : 0;
    const std::string not_moved = idle_drive != nullptr && periods != 0 && stop_signal() == 0
                                      ? stage_scan_periods(run, rig, idle_drive, periods)
                                      : std::string();
    run.tally.enter("verify");
    say("stage: verify pass");
    auto t0 = std::chrono::steady_clock::now();
    const CheckResult verified = check_disks(rig.disks, "verify", run.generation, !o.faults.empty());
    bool ok = verified.ok && disks_clean(rig.disks, !o.faults.empty());
    note_verified(run, rig);
    say("verify: %" PRIu64 " blocks read back and checked in %.2f s real%s", verified.blocks, real_since(t0),
        ok ? "" : ": FAILED");
    say_unread(verified);
    print_problems(rig.disks);
    drain_debug(o);
    if (!ok)
        run.fail("the verify pass or the workload found wrong data or failed requests");
    ok = ok && run.failures.empty() && settle_images(run, rig);
    // Where the pages lie is no fault of the data: the images are finished, and the next run takes them.
    if (!not_moved.empty())
        run.fail(not_moved);
    return ok && not_moved.empty();
}

// The write checkers' verdict on what passed through the members.
void collect_write_checks(Run& run, Rig& rig)
{
    for (auto& c : rig.controllers)
        for (auto& m : c.members) {
            if (!m.checker)
                continue;
            m.checker->verify_all();
            for (auto& v : m.checker->violations())
                run.fail("write checker: " + v);
        }
}

// Stage: the system goes down in order: each disk hears SHUTDOWN, as the operating system sends it, so
// that the tiered-drive layer stops promotion and its scan before the controllers under it stop.
void stage_shutdown(Run& run, Rig& rig)
{
    say("stage: shutdown request to every disk");
    for (auto& d : rig.disks) {
        if (!d->host)
            continue;
        const sim::Disk& disk = d->host_disk();
        sp::Request r;
        r.function = SRB_FUNCTION_SHUTDOWN;
        r.path = disk.path;
        r.target = disk.target;
        r.lun = disk.lun;
        r.timeout_s = kShutdownTimeoutS;
        const sp::Completion c = sp::execute(d->host->adapter(), r);
        if (SRB_STATUS(c.srb_status) != SRB_STATUS_SUCCESS)
            say("%s: shutdown request answered with SRB status 0x%02x", d->name.c_str(), unsigned(c.srb_status));
    }
    drain_debug(run.o);
}

// Reads and writes of an image that the host's file system refused (a full file system: ENOSPC; past the
// file size limit: EFBIG) reached the driver as media errors; the host's reason is said here, and the limit
// where the image outgrows it. No fault rule asks for them: they fail the run.
void collect_host_errors(Run& run, const Rig& rig)
{
    for (auto& c : rig.controllers)
        for (auto& m : c.members) {
            const sim::ImageFileStorage::HostErrors e = m.image ? m.image->host_errors()
                                                                : sim::ImageFileStorage::HostErrors{};
            if (e.count != 0)
                run.fail(m.image->path() + ": " + std::to_string(e.count) + " of its reads and writes failed on the "
                         "host's file system, the first a " + e.first + size_limit_note(run));
        }
}

// Stage: the adapters stop, whatever the workload did. Outstanding requests fail, so that workers blocked
// in them end before the hosts they use go away.
void stage_stop(Run& run, Rig& rig)
{
    say("stage: stop the adapters");
    for (auto& c : rig.controllers)
        if (c.adapter != nullptr)
            sp::stop_adapter(c.adapter);
    bool idle = sim::run_until_idle();
    drain_debug(run.o);
    for (auto& c : rig.controllers) {
        if (c.model)
            for (auto& f : c.model->protocol_faults())
                run.protocol_faults.push_back(c.serial + ": " + f);
        if (c.qemu)
            for (auto& e : c.qemu->errors())
                run.fail(c.serial + ": QEMU: " + e);
    }
    collect_host_errors(run, rig);
    if (run.o.backend == Backend::kQemu) {
        for (auto& f : sim::PhysMem::instance().faults())
            run.fail("DMA outside guest RAM: " + f);
        sim::PhysMem::instance().clear_faults();
    }
    // Ended threads keep their functions, and with them the disks, until the kernel shuts down: the hosts
    // must go now, while their adapters exist. A thread still blocked in a host keeps it for ever instead.
    static auto* kept_for_blocked_threads = new std::vector<std::shared_ptr<sim::Host>>;
    for (auto& d : rig.disks) {
        if (!idle)
            kept_for_blocked_threads->push_back(d->host);
        d->host.reset();
    }
    rig.disks.clear();
    for (auto& c : rig.controllers)
        c.host.reset();
    sp::reset();
    sp::clear_registry();
    // The first QEMU owns the guest RAM the others share: it goes last.
    for (size_t i = rig.controllers.size(); i-- > 0;)
        rig.controllers[i].qemu.reset();
    rig.controllers.clear();
    rig.scheduler.reset();
}

enum class Session : uint8_t { kFull, kCheckOnly, kManage, kExport };

bool save_after_management(Run& run, Rig& rig, bool quiet);

// The management socket's way to the driver: each request through the host, and after one that may
// change the drives while the machine serves after its run (`serving`), the manifest rewritten for the
// drives as they are then, still as a run that has not ended: a machine that dies while serving leaves
// a manifest of the drives its clients made or removed. It runs on the server's thread, as the requests do.
class ServingTransport : public pellmor::mgmt::Transport {
public:
    ServingTransport(sim::Host& host, std::function<void()> changed)
        : host_(host, kDriveTarget), changed_(std::move(changed))
    {
    }
    uint8_t send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                     bool data_in) override
    {
        const uint8_t status = host_.send_cdb(path, cdb, data, length, data_in);
        if (!data_in)
            changed_();
        return status;
    }
    uint8_t send_control(std::vector<uint8_t>& block) override
    {
        const uint8_t status = host_.send_control(block);
        changed_();
        return status;
    }
    void pause(uint32_t ms) override { host_.pause(ms); }

private:
    pellmor::mgmt::HostTransport host_;
    std::function<void()> changed_;
};

// The management socket: served from its own simulated thread while the machine runs.
bool start_server(Run& run, Rig& rig)
{
    sim::Host& host = rig.disks.empty() ? *rig.controllers[0].host : *rig.disks[0]->host;
    Run* pr = &run;
    Rig* r = &rig;
    rig.server_transport = std::make_unique<ServingTransport>(host, [pr, r] {
        if (r->serving.load() && pr->settled)
            save_after_management(*pr, *r, true);
    });
    rig.server = std::make_unique<pellmor::mgmt::MgmtServer>(*rig.server_transport);
    // A machine that took the path since the run began keeps it: this one fails, the other serves on.
    std::string error;
    if (!rig.server->listen(run.o.mgmt_socket, &error))
        return run.fail("management socket: " + error), false;
    pellmor::mgmt::MgmtServer* server = rig.server.get();
    rig.server_thread = sim::spawn([server, r] { server->serve([r] { return r->busy.load(); }, r->quit); },
                                   sim::ThreadOptions{});
    say("management socket: %s (qxmgmt --socket %s)", run.o.mgmt_socket.c_str(), run.o.mgmt_socket.c_str());
    return true;
}

// While a machine serves, its tiered drive's scan goes on: each change of the pages it has moved is said,
// so that who watches the machine sees when its images change.
class ServingTiers {
public:
    explicit ServingTiers(const Rig& rig)
        : drive_(rig.client_drive && !rig.disks.empty() ? product_drive(*rig.disks[0]->host, rig.disks[0]->disk)
                                                          : rig.drive),
          base_(rig.disks.empty() ? 0 : rig.disks[0]->lba_base),
          blocks_(rig.disks.empty() ? 0 : rig.disks[0]->disk.blocks), found_(rig.found)
    {
        if (drive_ != nullptr)
            last_ = tier_figures(drive_, base_, blocks_);
    }
    void look()
    {
        if (drive_ == nullptr)
            return;
        const TierFigures f = tier_figures(drive_, base_, blocks_);
        if (f.promoted == last_.promoted && f.demoted == last_.demoted)
            return;
        say("tier: while serving, at %.1f s virtual: %" PRIu64 " pages promoted and %" PRIu64 " demoted since the "
            "machine started; %u of %u pages on the fast tier",
            double(sim::now()) / double(sim::kSecond), f.promoted - found_.promoted, f.demoted - found_.demoted,
            f.fast_pages, f.pages);
        last_ = f;
    }

private:
    tdisk* drive_;
    uint64_t base_, blocks_;
    TierFigures found_, last_{};
};

// With --serve the machine goes on until a client says stop, or a signal (SIGINT, SIGTERM) says the
// same; then the socket closes. Returns the requests served, those of the serving time included.
uint64_t stop_server(Run& run, Rig& rig)
{
    if (!rig.server)
        return 0;
    if (run.o.serve && run.failures.empty() && run.stop_signal == 0) {
        say("stage: serving management requests on %s until a client says stop (or SIGINT, SIGTERM)",
            run.o.mgmt_socket.c_str());
        rig.serving = true;
        run.tally.enter("serving");
        ServingTiers tiers(rig);
        while (!rig.server->stop_requested() && stop_signal() == 0) {
            sleep_virtual_ms(kServeStepMs);
            tiers.look();
        }
        if (!rig.server->stop_requested()) {
            run.stop_signal = stop_signal();
            say("%s received while serving: the machine stops as a client's stop makes it",
                signal_name(run.stop_signal));
        }
    }
    rig.quit = true;
    sim::join(rig.server_thread);
    rig.serving = false;
    run.tally.enter("end of the run");
    const uint64_t served = rig.server->requests();
    say("management socket: %" PRIu64 " requests served", served);
    rig.server.reset();
    rig.server_transport.reset();
    return served;
}

// After management commands: the images' manifest is rewritten for the drives as they are now. A drive
// keeps its expectations where the host finds it again with the identity it had when the session began
// (resized where a conversion changed its size); a drive deleted and made again over the same tier devices
// is another drive, with another serial (its pages lie where the new page map puts them), and what it
// holds is no longer known: the next run checks nothing of it. A drive the session began with that is not
// found now stays in the manifest as gone: the next start says what it held is not checked, or checks it
// where it is back.
bool save_after_management(Run& run, Rig& rig, bool quiet)
{
    std::vector<std::vector<uint64_t>> expect;
    std::vector<DiskRecord> records;
    std::vector<const DiskState*> found_again;
    const bool drives = run.o.client_drive(run.plan.geometry) || run.plan.geometry.product_blocks;
    for (const auto& [c, d] : drives ? tiered_drives(rig) : std::vector<std::pair<uint32_t, sim::Disk>>{}) {
        std::string serial, error;
        if (!unit_serial(*rig.controllers[c].host, d, serial, error))
            return run.fail("after the management commands: " + error), false;
        const DiskState* before = nullptr;
        for (auto& st : rig.disks)
            if (before == nullptr && !serial.empty() && st->identity == serial && !st->exp.expect.empty() &&
                // a drive checked in part (the maker's hot set) is taken at its size only
                (st->host_disk().blocks == d.blocks || st->whole.blocks == 0) &&
                std::find(found_again.begin(), found_again.end(), st.get()) == found_again.end())
                before = st.get();
        DiskRecord r;
        r.identity = serial;
        if (before == nullptr) {
            if (!quiet)
                say("the drive at %u:%u:%u (serial \"%s\") is not one the session began with: the next run does "
                    "not check its old contents", d.path, d.target, d.lun, serial.c_str());
            r.made_at = run.plan.manifest.generation;
            expect.emplace_back(d.blocks, kUnknown);
            records.push_back(r);
            continue;
        }
        found_again.push_back(before);
        const uint64_t was = before->exp.expect.size();
        if (was != d.blocks && !quiet)
            say_resized(before->name, serial, was, d.blocks, "when the session began");
        expect.push_back(was == d.blocks ? before->exp.expect : resized(before->exp.expect, d.blocks));
        records.push_back(disk_record(*before));
    }
    for (auto& st : drives ? rig.disks : Disks{}) {
        if (st->exp.expect.empty() || std::find(found_again.begin(), found_again.end(), st.get()) != found_again.end())
            continue;
        if (!quiet)
            say("%s (serial \"%s\"), which the session began with, is not found after the management commands: "
                "what it held (%" PRIu64 " blocks) is lost, unless it was deleted on purpose or comes back",
                st->name.c_str(), st->identity.c_str(), st->disk.blocks);
        DiskRecord r = disk_record(*st);
        r.gone_at = run.plan.manifest.generation;
        expect.push_back(st->exp.expect);
        records.push_back(r);
    }
    if (!drives && !rig.disks.empty() && !quiet)
        say("the drives changed under management commands: the next run does not check their old contents");
    for (auto& d : rig.disks)
        d->host->flush(d->host_disk());
    run.plan.manifest.geometry = geometry_key(run.plan.geometry);
    return save_manifest(run, std::move(expect), std::move(records), false);
}

// A management session on the booted machine: the caller's commands through the host, then the manifest.
// The manifest says the images are in use until the adapters have stopped: a session killed meanwhile
// leaves images the next start checks block by block.
bool stage_manage(Run& run, Rig& rig)
{
    const Manifest& m = run.plan.manifest;
    run.generation = m.generation;
    std::vector<bool> taken(m.disks.size(), false);
    for (auto& [c, d] : tiered_drives(rig)) {
        auto st = std::make_shared<DiskState>();
        st->name = "tdrive" + std::to_string(rig.disks.size());
        st->host = rig.controllers[c].host;
        st->disk = d;
        if (!note_identity(run, *st))
            return false;
        const int k = run.plan.have_manifest ? recorded_disk(m, *st, rig.disks.size(), taken) : -1;
        if (k >= 0) {
            st->exp.expect = m.expect[size_t(k)];
            st->made_at = m.disks[size_t(k)].made_at;
        } else {
            st->exp.expect.assign(d.blocks, kUnknown);
        }
        rig.disks.push_back(std::move(st));
    }
    if (!save_manifest(run, rig, true) || !new_journal(run))
        return false;
    run.settled = true;
    const int path = rig.disks.empty() ? -1 : rig.disks[0]->disk.path;
    sim::Host& host = rig.disks.empty() ? *rig.controllers[0].host : *rig.disks[0]->host;
    pellmor::mgmt::HostTransport transport(host, kDriveTarget);
    ManagementAccess access{transport, path};
    run.manage_result = (*run.manage)(access);
    drain_debug(run.o);
    return save_after_management(run, rig, false);
}

// An export session: the first disk served to an outside tool. Its writes are no stamps of this machine:
// the blocks it is about to change are journaled as unknown before each request, so that a process killed
// while serving leaves images the next start checks, everything else as the last run left it.
bool stage_export(Run& run, Rig& rig)
{
    run.generation = run.plan.manifest.generation + 1;
    if (!save_manifest(run, rig, true) || !new_journal(run))
        return false;
    DiskState& d = *rig.disks[0];
    say("stage: serve %s (%u:%u:%u, %" PRIu64 " blocks of %u bytes) to the outside tool", d.name.c_str(),
        d.disk.path, d.disk.target, d.disk.lun, d.disk.blocks, d.disk.block_size);
    std::shared_ptr<Journal> journal = run.journal;
    DiskState* dp = &d;
    ExportAccess access{*d.host, d.host_disk(), [journal, dp](uint64_t lba, uint64_t blocks) {
                            if (lba >= dp->exp.expect.size() || blocks == 0)
                                return true;
                            blocks = std::min<uint64_t>(blocks, dp->exp.expect.size() - lba);
                            const auto first = dp->exp.expect.begin() + int64_t(lba);
                            // Blocks already unknown need no record: an outside tool rewrites the same ones often.
                            if (std::all_of(first, first + int64_t(blocks), [](uint64_t e) { return e == kUnknown; }))
                                return true;
                            if (!journal->forget(dp->index, lba, blocks))
                                return false;
                            std::fill_n(first, blocks, kUnknown);
                            return true;
                        }};
    tdisk* td = rig.client_drive ? product_drive(*d.host, d.disk) : nullptr;
    const TierFigures before = td ? tier_figures(td, 0, d.disk.blocks) : TierFigures{};
    const uint64_t t0 = sim::now();
    run.manage_result = (*run.serve)(access);
    drain_debug(run.o);
    if (td != nullptr) {
        const TierFigures f = tier_figures(td, 0, d.disk.blocks);
        say("tier: while serving (%.1f s %s, scan period %u ms): %u scans, %" PRIu64 " pages promoted, %" PRIu64
            " demoted; %u of %u pages on the fast tier now",
            double(sim::now() - t0) / double(sim::kSecond), clock_word(), f.period_ms, f.scans - before.scans,
            f.promoted - before.promoted, f.demoted - before.demoted, f.fast_pages, f.pages);
    }
    std::string error;
    if (journal->failed(error))
        run.fail(error);
    say("stage: the export ended (%s)", run.manage_result == kExitPassed ? "as asked" : "FAILED");
    return run.failures.empty() && settle_images(run, rig);
}

// The disks found are watched for the failed requests the host sees: a tiered drive's below all members,
// a namespace's below itself.
void watch_disks(Run& run, const Rig& rig)
{
    for (auto& d : rig.disks)
        run.tally.watch(d, rig.client_drive || rig.drive != nullptr ? namespace_names(run.plan.geometry)
                                                                    : std::vector<std::string>{d->name});
}

// One boot of the machine: driver, controllers, disks, the check of the last run's data and (kFull) the
// workload; then the adapters stop. False when a stage failed.
bool run_session(Run& run, Session kind, bool first_boot)
{
    say("stage: kernel self-check");
    stage_kernel_selfcheck();
    drain_debug(run.o);
    say("stage: load the driver");
    sp::reset();
    sp::clear_registry();
    static DRIVER_OBJECT driver_object;  // the port keys the registration on it; the frame keeps it for its event log
    ULONG status = DriverEntry(&driver_object, nullptr);
    drain_debug(run.o);
    if (status != STATUS_SUCCESS) {
        char text[64];
        std::snprintf(text, sizeof text, "DriverEntry failed: 0x%08X", unsigned(status));
        return run.fail(text), false;
    }
    Rig rig;
    run.settled = false;
    run.tally.enter("bring-up");
    say("stage: bring up %u NVMe controllers (%s)", run.plan.geometry.controllers, describe(run.plan.geometry).c_str());
    bool ok = bring_up(run, first_boot, rig);
    drain_debug(run.o);
    if (ok && kind == Session::kManage) {
        ok = stage_manage(run, rig);
        stage_shutdown(run, rig);
        stage_stop(run, rig);
        run.tally.end_boot();
        return ok;
    }
    if (ok) {
        say("stage: find the disks");
        ok = find_disks(run, rig, kind == Session::kFull || kind == Session::kExport);
        drain_debug(run.o);
        watch_disks(run, rig);
    }
    if (ok && !run.o.mgmt_socket.empty() && kind == Session::kFull)
        ok = start_server(run, rig);
    if (ok && run.plan.have_manifest)
        ok = stage_check(run, rig);
    uint64_t records = 0;
    if (ok && !run.plan.have_manifest)
        ok = load_expectations(run, rig, records);
    if (ok && kind == Session::kFull) {
        rig.busy = true;
        ok = stage_workload(run, rig);
        rig.busy = false;
    } else if (ok && kind == Session::kExport)
        ok = stage_export(run, rig);
    else if (ok)
        ok = settle_images(run, rig);
    if (ok && rig.client_drive && kind == Session::kFull && !run.workload.cut)
        ok = stage_drive_state(run, rig);
    const uint64_t served = stop_server(run, rig);
    if (ok && run.settled && served > 0)
        ok = save_after_management(run, rig, false);
    run.tally.enter("the write checkers' reads");  // the checkers read the members below the rules
    collect_write_checks(run, rig);
    run.tally.enter("shutdown");
    if (run.o.product || rig.client_drive || kind == Session::kExport)
        stage_shutdown(run, rig);
    stage_stop(run, rig);
    run.tally.end_boot();
    return ok;
}

// Boots a machine, runs one session on it and shuts it down, keeping what the kernel recorded.
bool boot_and_run(Run& run, Session kind, bool first_boot)
{
    const Options& o = run.o;
    sim::MachineConfig config;
    config.seed = first_boot ? o.seed : mix_seed(o.seed);
    config.processors = o.processors;
    config.mode = o.free_running ? sim::Mode::FreeRunning : sim::Mode::Deterministic;
    // QEMU's controller runs beside the machine in real time: its clock must follow the host's.
    const bool qemu = o.backend == Backend::kQemu;
    if (qemu) {
        config.mode = sim::Mode::FreeRunning;
        config.real_time = true;
    }
    set_host_clock(config.real_time);
    config.file_root = fs::absolute(o.images).string();
    say("booting: %u processors, seed %" PRIu64 ", %s, %s controllers, images in %s%s", config.processors, config.seed,
        qemu ? "free-running on the host's clock" : o.free_running ? "free-running" : "deterministic",
        qemu ? "QEMU's" : "model", config.file_root.c_str(),
        kind == Session::kManage     ? " (a management session)"
        : run.plan.have_manifest     ? " (restart: checking the previous run's data)"
                                     : "");
    sim::boot(config);
    bool ok = run_session(run, kind, first_boot);
    // The adapters are stopped: the images are as the next run will find them.
    if (ok && run.settled && !close_images(run))
        ok = false;
    bool idle = sim::run_until_idle();
    say("%s time at the end: %.7f s %s (the machine's clock, from its boot)", clock_word(),
        double(sim::now()) / double(sim::kSecond), clock_word());
    drain_debug(o);
    uint64_t hash = sim::trace_hash();
    if (o.schedule_trace) {
        std::printf("trace (%016" PRIx64 "):\n", hash);
        for (auto& e : sim::trace())
            std::printf("  %s\n", e.c_str());
    }
    sim::ShutdownReport report = sim::shutdown();
    for (auto& l : report.leaks)
        run.violations.push_back("left at shutdown: " + l);
    for (auto& t : report.threads)
        run.violations.push_back("thread not finished: " + t);
    for (auto& v : sim::violations())
        if (v.rule != sim::Rule::FailedAssert)  // listed with their message among the asserts below
            run.violations.push_back(std::string("rule violated (") + sim::rule_name(v.rule) + "): " + v.text);
    for (auto& a : sim::assertions())
        run.asserts.push_back(a.file + ":" + std::to_string(a.line) + ": " + a.expression +
                              (a.message.empty() ? "" : " (" + a.message + ")"));
    if (!idle)
        run.violations.push_back("the machine did not come to rest after the stages");
    say("trace hash %016" PRIx64, hash);
    return ok;
}

std::string json_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? ", " : "") + json_string(items[i]);
    return out + "]";
}

std::string json_config(const Run& run)
{
    const Options& o = run.o;
    const char* cut = o.power_cut == PowerCut::kTear ? "tear" : o.power_cut == PowerCut::kDrop ? "drop" : "none";
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "{\"images\": %s, \"geometry\": %s, \"backend\": \"%s\", \"seed\": %" PRIu64 ", \"processors\": %u, "
                  "\"free_running\": %s, \"clock\": \"%s\", "
                  "\"ios_per_disk\": %" PRIu64 ", \"queue_depth\": %u, \"max_kib\": %u, \"time_limit_ms\": %" PRIu64
                  ", \"cache_blocks\": %" PRIu64 ", \"power_cut\": \"%s\", \"faults\": %zu, \"write_check\": %s, "
                  "\"slow_model\": \"%s\", \"hibernate\": %s}",
                  json_string(o.images).c_str(), json_string(describe(run.plan.geometry)).c_str(),
                  backend_name(o.backend), o.seed, o.processors,
                  o.free_running || o.backend == Backend::kQemu ? "true" : "false", clock_word(), o.ios, o.queue_depth,
                  o.max_kib, o.time_limit_ms,
                  o.cache_blocks, cut, o.faults.size(), o.write_check ? "true" : "false", slow_model_name(o.slow_model),
                  o.hibernate ? "true" : "false");
    return buf;
}

std::string json_pauses(const std::vector<Pause>& pauses)
{
    std::string out = "[";
    for (size_t i = 0; i < pauses.size(); i++) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s{\"from_s\": %.7f, \"to_s\": %.7f}", i ? ", " : "",
                      double(pauses[i].from) / double(sim::kSecond), double(pauses[i].to) / double(sim::kSecond));
        out += buf;
    }
    return out + "]";
}

// A run stopped by a signal before it had done its job exits as a shell reports the signal.
int exit_code(const Run& run, bool passed)
{
    if (!passed)
        return kExitFailed;
    return run.stopped_early ? kExitSignalBase + run.stop_signal : kExitPassed;
}

// Instants (..._at_s, from_s, to_s) are read on the machine's virtual clock, from its boot.
std::string json_report(const Run& run, bool passed, double real_s)
{
    const WorkloadResult& w = run.workload;
    char workload[512];
    std::snprintf(workload, sizeof workload,
                  "{\"generation\": %" PRIu64 ", \"ended\": %s, \"requests\": %" PRIu64 ", \"bytes\": %" PRIu64
                  ", \"real_s\": %.3f, \"requests_per_s_real\": %.1f, \"mb_per_s_real\": %.3f, \"started_at_s\": %.7f, "
                  "\"power_cut_at_s\": %.7f, \"hibernations\": ",
                  run.generation, json_string(run.stopped).c_str(), w.requests, w.bytes, w.real_s,
                  w.real_s > 0 ? double(w.requests) / w.real_s : 0.0, w.real_s > 0 ? double(w.bytes) / kBytesPerMB / w.real_s : 0.0,
                  double(w.started_at) / double(sim::kSecond), double(w.cut_at) / double(sim::kSecond));
    char check[200];
    std::snprintf(check, sizeof check,
                  "{\"done\": %s, \"passed\": %s, \"blocks\": %" PRIu64 ", \"in_doubt\": %" PRIu64 ", \"torn\": %" PRIu64 "}",
                  run.checked ? "true" : "false", run.checked && run.check.ok ? "true" : "false", run.check.blocks,
                  run.check.in_doubt, run.check.torn);
    const char* verdict = !passed ? "\"failed\"" : run.stopped_early ? "\"stopped\"" : "\"passed\"";
    return std::string("{\n\"verdict\": ") + verdict +
           ",\n\"exit_code\": " + std::to_string(exit_code(run, passed)) +
           ",\n\"configuration\": " + json_config(run) + ",\n\"workload\": " + workload +
           json_pauses(w.pauses) + "},\n\"check\": " + check + ",\n\"disks\": " + json_rows(run.rows) +
           ",\n\"tiers\": " + json_rows(run.tiers) + ",\n\"fault_rules\": " + run.tally.json() +
           ",\n\"failures\": " + json_list(run.failures) + ",\n\"protocol_faults\": " + json_list(run.protocol_faults) +
           ",\n\"failed_asserts\": " + json_list(run.asserts) + ",\n\"kernel_problems\": " + json_list(run.violations) +
           ",\n\"real_s\": " + std::to_string(real_s) + "\n}\n";
}

// The last line of a run that failed: how to start afresh where that is the cure (the images are refused
// or hold what they should not), and what it costs; a folder that cannot be used is not cured by it.
void say_failed(const Options& o, bool afresh, bool exported)
{
    if (!afresh)
        say("FAILED");
    else if (exported)
        say("FAILED; to start afresh, which destroys the images in %s and makes new ones: the plugin's fresh=true "
            "(scripts/nbd_run.sh --fresh)", o.images.c_str());
    else
        say("FAILED; to start afresh, which destroys the images in %s and makes new ones: %s", o.images.c_str(),
            afresh_command(o).c_str());
}

// The last line of a run refused its images: a folder another program holds is no failure of anything,
// and nothing was done (exit 3); any other refusal is a failure, with the cure where starting afresh is one.
int say_refused(const Options& o, const ImagePlan& plan, bool exported)
{
    if (plan.in_use) {
        say("NOT RUN: the images folder %s is in use by another program; nothing was done: try again when it ends",
            o.images.c_str());
        return kExitBusy;
    }
    say_failed(o, plan.afresh_helps, exported);
    return kExitFailed;
}

// The verdict: every reason the run failed, then the files asked for.
int report(Run& run, double real_s)
{
    std::vector<std::string> lines, failures;
    // A rule that never fired fails a run that did all it was asked; one that failed or stopped before says so.
    run.tally.report(!run.stopped_early && run.failures.empty(), run.workload.requests != 0, lines, failures);
    for (auto& l : lines)
        say("%s", l.c_str());
    for (auto& f : failures)
        run.fail(f);
    for (auto& f : run.protocol_faults)
        say("protocol fault recorded by the NVMe model: %s", f.c_str());
    for (auto& a : run.asserts)
        say("failed assert: %s", a.c_str());
    for (auto& v : run.violations)
        say("%s", v.c_str());
    bool passed = run.failures.empty() && run.protocol_faults.empty() && run.asserts.empty() && run.violations.empty();
    std::string error;
    if (!run.o.json_path.empty() && !write_text_file(run.o.json_path, json_report(run, passed, real_s), error))
        run.fail(error), passed = false;
    if (!run.o.plot_path.empty() &&
        !write_text_file(run.o.plot_path, plot_svg(run.plotted, run.workload.pauses, run.hot_set), error))
        run.fail(error), passed = false;
    for (auto& f : run.failures)
        say("FAILED: %s", f.c_str());
    say("run took %.2f s real", real_s);
    if (!passed)
        say_failed(run.o, run.afresh, run.serve != nullptr);
    else if (run.stopped_early)
        say("STOPPED by %s %s: what the run wrote was checked and the images were closed in order; the run did "
            "not do all it was asked", signal_name(run.stop_signal), run.stopped_in.c_str());
    else if (run.stop_signal != 0)
        say("all stages passed; stopped by %s while serving, as a client's stop does; shut down cleanly",
            signal_name(run.stop_signal));
    else if (stop_signal() != 0)
        say("all stages passed; %s came once the run's work was done; shut down cleanly", signal_name(stop_signal()));
    else
        say("all stages passed; shut down cleanly");
    return exit_code(run, passed);
}

// A management session works on a machine's images: a folder without them (a path mistyped) is refused,
// touching nothing, unless the session is told to make new ones.
bool images_to_manage(const Options& o)
{
    std::error_code ec;
    if (o.fresh || holds_machine_files(o.images) || (fs::exists(o.images, ec) && !fs::is_directory(o.images, ec)))
        return true;  // the images' own checks say what is wrong with them
    say("FAILED: %s %s: give the folder of a machine's images, or --fresh to make new ones there", o.images.c_str(),
        fs::exists(o.images, ec) ? "holds no images (no simmachine.manifest, no nvme*.img)" : "does not exist");
    return false;
}

}  // namespace

int run_management(const Options& options, const std::function<int(ManagementAccess&)>& session)
{
    const FileSizeLimitSignal file_size_limit;
    Run run{.o = options, .manage = &session};
    if (!images_to_manage(options))
        return kExitFailed;
    if (!plan_images(options, run.plan))
        return run.plan.in_use ? kExitBusy : kExitFailed;
    if (run.plan.have_manifest && run.plan.manifest.running) {
        say("FAILED: the last run on %s did not finish: run the machine on them first, which checks what it left",
            options.images.c_str());
        return kExitFailed;
    }
    const bool ok = boot_and_run(run, Session::kManage, true);
    for (auto& f : run.failures)
        say("FAILED: %s", f.c_str());
    for (auto& a : run.asserts)
        say("failed assert: %s", a.c_str());
    for (auto& v : run.violations)
        say("%s", v.c_str());
    if (!ok || !run.failures.empty() || !run.asserts.empty() || !run.violations.empty())
        return run.manage_result == kExitPassed ? kExitFailed : run.manage_result;
    return run.manage_result;
}

std::string tiered_export_refusal(const Options& options, const Geometry& g, bool recorded)
{
    if (options.client_drive(g))
        return "";
    const std::string need = "the tiered drive needs two namespaces, fast then slow, of at least " +
                             std::to_string(kClientDriveMinMiB) + " MiB each (each member's metadata keeps a "
                             "1 GiB page-map area)";
    if (recorded)
        return "the images in " + options.images + " were made for " + describe(g) + " and hold no tiered drive: " +
               need + "; use another images folder for the tiered drive";
    if (g.namespace_mib < kClientDriveMinMiB)
        return "size " + std::to_string(g.namespace_mib) + " MiB is below the tiered drive's minimum of " +
               std::to_string(kClientDriveMinMiB) + " MiB per namespace: " + need +
               "; give a size of " + std::to_string(kClientDriveMinMiB) +
               " or more (size=, --size), or export the fast namespace alone (disk=namespace, --disk namespace)";
    return "this machine (" + describe(g) + ") has no tiered drive: " + need;
}

int run_export(const Options& options, ExportDisk disk, const std::function<int(ExportAccess&)>& session)
{
    const FileSizeLimitSignal file_size_limit;
    Run run{.o = options, .serve = &session};
    const bool tiered = disk == ExportDisk::kTieredDrive;
    // Asked for outright (or about to be made): refused before the folder is locked or emptied.
    std::string refusal = tiered && (options.fresh || options.geometry_given)
                              ? tiered_export_refusal(options, options.geometry, false)
                              : "";
    if (refusal.empty() && !plan_images(options, run.plan))
        return say_refused(options, run.plan, true);
    if (refusal.empty() && tiered)
        refusal = tiered_export_refusal(options, run.plan.geometry, run.plan.have_manifest);
    if (!refusal.empty()) {
        say("FAILED: %s; nothing in %s was touched", refusal.c_str(), options.images.c_str());
        return kExitFailed;
    }
    auto t0 = std::chrono::steady_clock::now();
    boot_and_run(run, Session::kExport, true);
    const int verdict = report(run, real_since(t0));
    return verdict == kExitPassed ? run.manage_result : verdict;
}

// The machine the run will build: the command line's, or the manifest's when the command line gives no
// geometry (plan_images decides the same; this only reads, so that a usage error changes nothing).
Geometry machine_geometry(const Options& o)
{
    Geometry g = o.geometry;
    if (o.fresh || o.geometry_given)
        return g;
    Manifest m;
    bool exists = false;
    bool malformed = false;
    std::string error;
    if (read_manifest(manifest_path(o), m, exists, error, malformed) && exists && !parse_geometry_key(m.geometry, g))
        g = o.geometry;
    return g;
}

int run_machine(const Options& options)
{
    std::string error;
    if (!check_names(options, machine_geometry(options), error)) {
        std::fprintf(stderr, "simmachine: %s\n%s", error.c_str(), usage());
        return kExitUsage;
    }
    const FileSizeLimitSignal file_size_limit;
    // A socket a machine answers on is that machine's: refused before anything is touched, as a folder in use.
    if (!options.mgmt_socket.empty() &&
        pellmor::mgmt::probe_socket(options.mgmt_socket) == pellmor::mgmt::SocketProbe::Answers) {
        std::fprintf(stderr, "simmachine: management socket in use: a running machine answers on %s until it ends "
                     "(qxmgmt --socket %s --stop ends it); give another path; nothing was done\n",
                     options.mgmt_socket.c_str(), options.mgmt_socket.c_str());
        return kExitBusy;
    }
    Run run{.o = options};
    if (!plan_images(options, run.plan))
        return say_refused(options, run.plan, false);
    const StopSignals signals;
    auto t0 = std::chrono::steady_clock::now();
    boot_and_run(run, Session::kFull, true);
    if (run.workload.cut && run.failures.empty()) {
        say("stage: restart after the power cut");
        boot_and_run(run, Session::kCheckOnly, false);
        say("power cut verdict: %s", run.failures.empty() && run.check.ok
                                         ? "every write acknowledged as stable survived, every other block is old or new"
                                         : "FAILED");
    }
    return report(run, real_since(t0));
}

}  // namespace simmachine
