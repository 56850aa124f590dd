#include "machine.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>

#include "host.h"
#include "kernel_scheduler.h"
#include "nvme_model.h"
#include "storage.h"
#include "storport_sim.h"
#include "workload.h"

extern "C" ULONG DriverEntry(PVOID driverObject, PVOID registryPath);

namespace simmachine {
namespace {

namespace sp = sim::storport;
namespace fs = std::filesystem;

constexpr const char* kManifestName = "simmachine.manifest";

bool parse_number(const char* text, uint64_t& out)
{
    if (text == nullptr || *text == 0)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != 0 || text[0] == '-')
        return false;
    out = v;
    return true;
}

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

const char* tier_name(Tier t) { return t == Tier::kFast ? "fast" : "slow"; }

bool parse_tiers(const char* text, std::vector<Tier>& out)
{
    out.clear();
    std::string s(text);
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        std::string w = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (w == "fast")
            out.push_back(Tier::kFast);
        else if (w == "slow")
            out.push_back(Tier::kSlow);
        else
            return false;
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return !out.empty();
}

std::string image_name(uint32_t controller, uint32_t ns) { return "nvme" + std::to_string(controller) + "n" + std::to_string(ns + 1) + ".img"; }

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
    due.QuadPart = -10 * int64_t(sim::kMillisecond);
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

struct ControllerSlot {
    std::unique_ptr<sim::nvme::Controller> model;
    std::vector<sim::MemberStack> members;
    sp::Adapter* adapter = nullptr;
    std::unique_ptr<sim::Host> host;
    std::string serial;
};

// The machine's hardware and what runs on it; torn down in reverse order of bring-up.
struct Rig {
    std::unique_ptr<sim::KernelScheduler> scheduler;
    std::vector<ControllerSlot> controllers;
    std::vector<std::unique_ptr<DiskState>> disks;
};

// Removes the machine's own files from the images folder (and nothing else).
bool remove_machine_files(const std::string& dir, std::string& error)
{
    static const std::regex image(R"(nvme[0-9]+n[0-9]+\.img)");
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (std::regex_match(name, image) || name == kManifestName || name == std::string(kManifestName) + ".new") {
            fs::remove(e.path(), ec);
            if (ec) {
                error = "cannot remove " + e.path().string() + ": " + ec.message();
                return false;
            }
        }
    }
    if (ec) {
        error = "cannot list " + dir + ": " + ec.message();
        return false;
    }
    return true;
}

// Builds the controllers over their images and starts their adapters; false on any failure.
bool bring_up(const Options& o, const Geometry& g, Rig& rig)
{
    rig.scheduler = std::make_unique<sim::KernelScheduler>();
    for (uint32_t c = 0; c < g.controllers; c++) {
        ControllerSlot slot;
        sim::nvme::ControllerConfig cfg;
        char serial[32];
        std::snprintf(serial, sizeof serial, "PMSIM%010u", c + 1);
        cfg.serial = serial;
        slot.serial = serial;
        for (uint32_t n = 0; n < g.namespaces; n++) {
            sim::MemberOptions mo;
            mo.image_path = (fs::path(o.images) / image_name(c, n)).string();
            mo.block_size = g.sector;
            mo.blocks = g.blocks();
            mo.latency = g.tier(c) == Tier::kFast ? sim::LatencyStorage::fast_tier() : sim::LatencyStorage::slow_tier();
            mo.seed = o.seed * 1000 + c * 100 + n;
            sim::MemberStack m = sim::build_member(mo);
            if (!m.top) {
                say("cannot open %s: %s", mo.image_path.c_str(), m.error.c_str());
                return false;
            }
            if (m.top->block_count() != g.blocks()) {
                say("%s holds %" PRIu64 " blocks of %u bytes, the machine wants %" PRIu64, mo.image_path.c_str(),
                    m.top->block_count(), g.sector, g.blocks());
                return false;
            }
            sim::nvme::NamespaceConfig ns;
            ns.nsid = n + 1;
            ns.storage = m.top;
            ns.lba_format = g.sector == 4096 ? 1 : 0;
            cfg.namespaces.push_back(ns);
            slot.members.push_back(std::move(m));
        }
        slot.model = std::make_unique<sim::nvme::Controller>(*rig.scheduler, cfg);
        rig.controllers.push_back(std::move(slot));
    }
    for (uint32_t c = 0; c < g.controllers; c++) {
        ControllerSlot& slot = rig.controllers[c];
        sp::AdapterOptions ao;
        ao.function = slot.model.get();
        ao.bus = 1 + c;
        ao.slot = 0;
        sp::StartResult r;
        uint64_t t0 = sim::now();
        slot.adapter = sp::start_adapter(ao, &r);
        drain_debug(o);
        if (!r.started) {
            say("controller %u: adapter did not start (find-adapter %u, initialize %d, passive init %d/%d)", c,
                unsigned(r.find_status), r.initialized, r.passive_ran, r.passive_ok);
            return false;
        }
        say("controller %u (%s tier, serial %s): adapter started in %.3f ms virtual", c, tier_name(g.tier(c)),
            slot.serial.c_str(),
            double(sim::now() - t0) / double(sim::kMillisecond));
    }
    return true;
}

// Finds every controller's disks through the host and checks them against the geometry.
bool find_disks(const Geometry& g, Rig& rig)
{
    uint32_t index = 0;
    for (uint32_t c = 0; c < rig.controllers.size(); c++) {
        ControllerSlot& slot = rig.controllers[c];
        slot.host = std::make_unique<sim::Host>(slot.adapter);
        const std::vector<sim::Disk>& found = slot.host->enumerate();
        std::vector<const sim::Disk*> disks;
        for (auto& d : found)
            if (d.device_type == 0)
                disks.push_back(&d);
        // The driver shows a controller's first namespace as its disk (path 0, target 0); further namespaces
        // are there for the tiered drives, which address them themselves.
        if (disks.size() != 1) {
            say("controller %u: the host found %zu disks, expected 1", c, disks.size());
            return false;
        }
        if (g.namespaces > 1)
            say("controller %u: namespaces 2-%u are on the controller, not shown as disks", c, g.namespaces);
        for (uint32_t n = 0; n < disks.size(); n++) {
            const sim::Disk& d = *disks[n];
            auto st = std::make_unique<DiskState>();
            st->index = index++;
            st->name = "nvme" + std::to_string(c) + "n" + std::to_string(n + 1);
            st->host = slot.host.get();
            st->disk = d;
            say("disk %u: %s at %u:%u:%u \"%s\" \"%s\" rev \"%s\", %" PRIu64 " blocks of %u bytes (%s tier)", st->index,
                st->name.c_str(), d.path, d.target, d.lun, d.vendor.c_str(), d.product.c_str(), d.revision.c_str(),
                d.blocks, d.block_size, tier_name(g.tier(c)));
            if (d.blocks != g.blocks() || d.block_size != g.sector) {
                say("disk %u: capacity differs from the namespace (%" PRIu64 " blocks of %u bytes)", st->index,
                    g.blocks(), g.sector);
                return false;
            }
            rig.disks.push_back(std::move(st));
        }
    }
    return true;
}

void print_problems(std::vector<DiskState*>& disks)
{
    for (DiskState* d : disks)
        for (auto& p : d->problems)
            say("FAULT: %s", p.c_str());
}

void print_summary(std::vector<DiskState*>& disks, double real_s)
{
    uint64_t total = 0, last = 0, first = UINT64_MAX;
    for (DiskState* d : disks) {
        const DiskStats& s = d->stats;
        uint64_t ops = s.reads + s.writes + s.unmaps + s.flushes;
        double vt = double(s.last_op_at - s.first_op_at) / double(sim::kSecond);
        say("%s: %" PRIu64 " reads (%" PRIu64 " blocks), %" PRIu64 " writes (%" PRIu64 " blocks), %" PRIu64
            " unmaps, %" PRIu64 " flushes in %.3f s virtual: %.0f IOPS; %" PRIu64 " blocks verified, %" PRIu64
            " mismatches, %" PRIu64 " errors",
            d->name.c_str(), s.reads, s.blocks_read, s.writes, s.blocks_written, s.unmaps, s.flushes, vt,
            vt > 0 ? double(ops) / vt : 0.0, s.verified_blocks, s.mismatches, s.errors);
        total += ops;
        last = std::max(last, s.last_op_at);
        first = std::min(first, s.first_op_at);
    }
    if (!disks.empty()) {
        double vt = double(last - first) / double(sim::kSecond);
        say("workload: %" PRIu64 " requests, %.3f s virtual (%.0f IOPS), %.2f s real (%.0f IOPS)", total, vt,
            vt > 0 ? double(total) / vt : 0.0, real_s, real_s > 0 ? double(total) / real_s : 0.0);
    }
}

// Loads the driver, runs the workload and stops the adapters. Returns true when every stage succeeded.
bool run_stages(const Options& o, const Geometry& g, Manifest& manifest, bool have_manifest, bool images_existed)
{
    say("stage: kernel self-check");
    stage_kernel_selfcheck();
    drain_debug(o);

    say("stage: load the driver");
    sp::reset();
    sp::clear_registry();
    static int driver_object;  // only its address matters: the port keys the registration on it
    ULONG status = DriverEntry(&driver_object, nullptr);
    drain_debug(o);
    if (status != STATUS_SUCCESS) {
        say("DriverEntry failed: 0x%08X", unsigned(status));
        return false;
    }

    Rig rig;
    bool ok = true;
    say("stage: bring up %u NVMe controllers (%s)", g.controllers, describe(g).c_str());
    ok = bring_up(o, g, rig);
    drain_debug(o);
    if (ok) {
        say("stage: find the disks");
        ok = find_disks(g, rig);
        drain_debug(o);
    }
    std::vector<DiskState*> disks;
    for (auto& d : rig.disks)
        disks.push_back(d.get());
    uint64_t generation = manifest.generation + 1;
    std::string manifest_path = (fs::path(o.images) / kManifestName).string();
    if (ok) {
        for (DiskState* d : disks) {
            d->generation = generation;
            if (have_manifest && d->index < manifest.expect.size() && manifest.expect[d->index].size() == d->disk.blocks)
                d->expect = manifest.expect[d->index];
            else
                d->expect.assign(d->disk.blocks, images_existed ? kUnknown : kNeverWritten);
        }
        if (have_manifest) {
            say("stage: verify what run %" PRIu64 " left on the images", manifest.generation);
            auto t0 = std::chrono::steady_clock::now();
            ok = verify_disks(disks);
            uint64_t blocks = 0;
            for (DiskState* d : disks)
                blocks += d->stats.verified_blocks;
            say("verified %" PRIu64 " blocks in %.2f s real: %s", blocks,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                ok ? "all as written" : "FAILED");
            print_problems(disks);
            drain_debug(o);
        } else if (images_existed) {
            say("the images have no manifest (new, or left by a run that did not finish): their contents are not checked");
        }
    }
    double real_s = 0;
    if (ok) {
        // A run that dies from here on leaves no manifest, so the next one does not check stale expectations.
        std::error_code ec;
        fs::remove(manifest_path, ec);
        for (DiskState* d : disks)
            d->stats = DiskStats{};
        WorkloadConfig wc;
        wc.seed = o.seed;
        wc.ios = o.ios;
        wc.queue_depth = o.queue_depth;
        wc.max_kib = o.max_kib;
        say("stage: workload (run %" PRIu64 "): %" PRIu64 " requests per disk, %u outstanding per disk, up to %u KiB",
            generation, o.ios, o.queue_depth, o.max_kib);
        auto t0 = std::chrono::steady_clock::now();
        ok = run_workload(disks, wc);
        real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        drain_debug(o);
        if (ok) {
            say("stage: verify pass");
            ok = verify_disks(disks);
            drain_debug(o);
        }
        print_summary(disks, real_s);
        print_problems(disks);
    }
    if (ok) {
        for (auto& c : rig.controllers)
            for (uint32_t n = 0; n < c.host->disks().size(); n++)
                ok = c.host->flush(c.host->disks()[n]).ok() && ok;
        Manifest m;
        m.geometry = geometry_key(g);
        m.generation = generation;
        for (DiskState* d : disks)
            m.expect.push_back(d->expect);
        std::string error;
        if (ok && !write_manifest(manifest_path, m, error)) {
            say("%s", error.c_str());
            ok = false;
        }
    }

    say("stage: stop the adapters");
    for (auto& c : rig.controllers)
        c.host.reset();
    for (auto& c : rig.controllers)
        if (c.adapter != nullptr)
            sp::stop_adapter(c.adapter);
    sim::run_until_idle();
    drain_debug(o);
    sp::reset();
    sp::clear_registry();
    rig.controllers.clear();
    rig.scheduler.reset();
    return ok;
}

}  // namespace

// "controllers namespaces MiB sector tiers", as the manifest keeps it.
std::string geometry_key(const Geometry& g)
{
    std::string tiers;
    for (size_t i = 0; i < g.tiers.size(); i++)
        tiers += std::string(i ? "," : "") + tier_name(g.tiers[i]);
    return std::to_string(g.controllers) + " " + std::to_string(g.namespaces) + " " + std::to_string(g.namespace_mib) +
           " " + std::to_string(g.sector) + " " + tiers;
}

bool parse_geometry_key(const std::string& key, Geometry& g)
{
    unsigned c = 0, n = 0, sector = 0;
    unsigned long long mib = 0;
    char tiers[128] = {};
    if (std::sscanf(key.c_str(), "%u %u %llu %u %127s", &c, &n, &mib, &sector, tiers) != 5)
        return false;
    if (c < 1 || c > 16 || n < 1 || n > 8 || mib < 1 || mib > 4096 || (sector != 512 && sector != 4096))
        return false;
    g.controllers = c;
    g.namespaces = n;
    g.namespace_mib = mib;
    g.sector = sector;
    return parse_tiers(tiers, g.tiers);
}

std::string describe(const Geometry& g)
{
    std::string tiers;
    for (size_t i = 0; i < g.tiers.size(); i++)
        tiers += std::string(i ? "," : "") + tier_name(g.tiers[i]);
    return std::to_string(g.controllers) + " controllers, " + std::to_string(g.namespaces) + " namespaces each of " +
           std::to_string(g.namespace_mib) + " MiB, " + std::to_string(g.sector) + "-byte sectors, tiers " + tiers;
}

const char* usage()
{
    return "usage: simmachine [--images DIR] [--seed N] [--processors N] [--free-running]\n"
           "                  [--controllers N] [--namespaces N] [--size MIB] [--sector 512|4096]\n"
           "                  [--tiers fast,slow,...] [--ios N] [--queue-depth N] [--max-kib N]\n"
           "                  [--fresh] [--trace] [--schedule-trace] [--no-trace]\n"
           "Builds a machine of NVMe controllers whose namespaces are image files in DIR (default build/images),\n"
           "loads the driver on them and runs a verified read/write workload through the simulated host.\n"
           "Images that exist are reopened: what the previous run wrote is checked first. Geometry options\n"
           "default to what the images were made with (else: 2 controllers, fast and slow, one 128 MiB\n"
           "namespace each, 512-byte sectors). --fresh starts from new images.\n";
}

bool parse_options(int argc, char** argv, Options& options, std::string& error, bool& help)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        // A numeric option within [lo, hi].
        auto number = [&](const char* name, uint64_t lo, uint64_t hi, uint64_t& out) {
            const char* v = value(name);
            if (v == nullptr)
                return false;
            uint64_t n = 0;
            if (!parse_number(v, n) || n < lo || n > hi) {
                error = std::string(name) + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi);
                return false;
            }
            out = n;
            return true;
        };
        uint64_t n = 0;
        Geometry& g = options.geometry;
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            help = true;
        } else if (std::strcmp(a, "--images") == 0) {
            const char* v = value(a);
            if (v == nullptr)
                return false;
            options.images = v;
        } else if (std::strcmp(a, "--seed") == 0) {
            if (!number(a, 0, UINT64_MAX, n))
                return false;
            options.seed = n;
        } else if (std::strcmp(a, "--processors") == 0) {
            if (!number(a, 1, 64, n))
                return false;
            options.processors = uint32_t(n);
        } else if (std::strcmp(a, "--controllers") == 0) {
            if (!number(a, 1, 16, n))
                return false;
            g.controllers = uint32_t(n);
            options.geometry_given = true;
        } else if (std::strcmp(a, "--namespaces") == 0) {
            if (!number(a, 1, 8, n))
                return false;
            g.namespaces = uint32_t(n);
            options.geometry_given = true;
        } else if (std::strcmp(a, "--size") == 0) {
            if (!number(a, 1, 4096, n))
                return false;
            g.namespace_mib = n;
            options.geometry_given = true;
        } else if (std::strcmp(a, "--sector") == 0) {
            if (!number(a, 512, 4096, n) || (n != 512 && n != 4096)) {
                error = "--sector takes 512 or 4096";
                return false;
            }
            g.sector = uint32_t(n);
            options.geometry_given = true;
        } else if (std::strcmp(a, "--tiers") == 0) {
            const char* v = value(a);
            if (v == nullptr)
                return false;
            if (!parse_tiers(v, g.tiers)) {
                error = "--tiers takes a comma-separated list of fast and slow";
                return false;
            }
            options.geometry_given = true;
        } else if (std::strcmp(a, "--ios") == 0) {
            if (!number(a, 0, 100'000'000, n))
                return false;
            options.ios = n;
        } else if (std::strcmp(a, "--queue-depth") == 0) {
            if (!number(a, 1, 64, n))
                return false;
            options.queue_depth = uint32_t(n);
        } else if (std::strcmp(a, "--max-kib") == 0) {
            if (!number(a, 1, 1024, n))
                return false;
            options.max_kib = uint32_t(n);
        } else if (std::strcmp(a, "--free-running") == 0) {
            options.free_running = true;
        } else if (std::strcmp(a, "--fresh") == 0) {
            options.fresh = true;
        } else if (std::strcmp(a, "--trace") == 0) {
            options.trace = true;
        } else if (std::strcmp(a, "--schedule-trace") == 0) {
            options.schedule_trace = true;
        } else if (std::strcmp(a, "--no-trace") == 0) {
            options.trace = false;
            options.schedule_trace = false;
        } else {
            error = std::string("unknown option ") + a;
            return false;
        }
    }
    return true;
}

int run_machine(const Options& options)
{
    std::error_code ec;
    fs::create_directories(options.images, ec);
    if (ec) {
        std::fprintf(stderr, "simmachine: cannot create %s: %s\n", options.images.c_str(), ec.message().c_str());
        return 1;
    }
    std::string error;
    if (options.fresh && !remove_machine_files(options.images, error)) {
        std::fprintf(stderr, "simmachine: %s\n", error.c_str());
        return 1;
    }
    // The images decide the geometry unless the command line does; a mismatch is refused, not reformatted.
    Manifest manifest;
    std::string manifest_path = (fs::path(options.images) / kManifestName).string();
    bool have_manifest = read_manifest(manifest_path, manifest, error);
    if (!have_manifest && !error.empty()) {
        std::fprintf(stderr, "simmachine: %s\n", error.c_str());
        return 1;
    }
    Geometry g = options.geometry;
    if (have_manifest && manifest.geometry != geometry_key(g)) {
        if (options.geometry_given) {
            std::fprintf(stderr,
                         "simmachine: the images in %s were made for %s, not %s; use --fresh or another folder\n",
                         options.images.c_str(), manifest.geometry.c_str(), geometry_key(g).c_str());
            return 1;
        }
        Geometry t;
        if (!parse_geometry_key(manifest.geometry, t)) {
            std::fprintf(stderr, "simmachine: %s: unknown geometry \"%s\"\n", manifest_path.c_str(),
                         manifest.geometry.c_str());
            return 1;
        }
        g = t;
    }
    bool images_existed = false;
    for (uint32_t c = 0; c < g.controllers; c++)
        for (uint32_t n = 0; n < g.namespaces; n++)
            images_existed = images_existed || fs::exists(fs::path(options.images) / image_name(c, n));

    sim::MachineConfig config;
    config.seed = options.seed;
    config.processors = options.processors;
    config.mode = options.free_running ? sim::Mode::FreeRunning : sim::Mode::Deterministic;
    config.file_root = fs::absolute(options.images).string();
    say("booting: %u processors, seed %" PRIu64 ", %s, images in %s%s", config.processors, config.seed,
        options.free_running ? "free-running" : "deterministic", config.file_root.c_str(),
        have_manifest ? " (restart: checking the previous run's data)" : "");
    auto t0 = std::chrono::steady_clock::now();
    sim::boot(config);

    bool ok = run_stages(options, g, manifest, have_manifest, images_existed);

    bool idle = sim::run_until_idle();
    say("virtual time at the end: %" PRIu64 " (100 ns)", sim::now());
    drain_debug(options);
    uint64_t hash = sim::trace_hash();
    if (options.schedule_trace) {
        std::printf("trace (%016" PRIx64 "):\n", hash);
        for (auto& e : sim::trace())
            std::printf("  %s\n", e.c_str());
    }
    sim::ShutdownReport report = sim::shutdown();
    for (auto& l : report.leaks)
        say("left at shutdown: %s", l.c_str());
    for (auto& t : report.threads)
        say("thread not finished: %s", t.c_str());
    int violations = 0;
    for (auto& v : sim::violations()) {
        say("rule violated (%s): %s", sim::rule_name(v.rule), v.text.c_str());
        ++violations;
    }
    say("trace hash %016" PRIx64, hash);
    bool good = ok && idle && report.clean() && violations == 0;
    say("run took %.2f s real", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    say("%s; shut down%s", ok ? "all stages passed" : "FAILED",
        idle && report.clean() && violations == 0 ? " cleanly" : " with problems");
    return good ? 0 : 1;
}

}  // namespace simmachine
