// The machine's top-level sequence: one boot runs its stages in order (machine_internal.h says which file
// holds each), and the entry points a run, a management session and an export come in by.

#include "machine.h"

#include <cinttypes>
#include <cstdio>

#include "machine_internal.h"
#include "simkernel.h"

extern "C" ULONG DriverEntry(PVOID driverObject, PVOID registryPath);

namespace simmachine {

namespace {

// The disks found are watched for the failed requests the host sees: a tiered drive's below all members,
// a namespace's below itself; for the requests the rules caught below them; and for those the host's file
// system refused on their images.
void watch_disks(Run& run, const Rig& rig)
{
    for (auto& d : rig.disks) {
        const std::vector<std::string> members = disk_members(run, rig, *d);
        run.tally.watch(d, members);
        std::vector<const sim::MemberStack*> below;
        for (uint32_t c = 0; c < rig.controllers.size(); c++)
            for (uint32_t n = 0; n < rig.controllers[c].members.size(); n++)
                if (std::find(members.begin(), members.end(), member_name(run.plan.geometry, c, n)) != members.end())
                    below.push_back(&rig.controllers[c].members[n]);
        std::vector<std::shared_ptr<sim::ImageFileStorage>> images;
        for (const sim::MemberStack* m : below) {
            if (m->image)
                images.push_back(m->image);
        }
        d->rules_failed_own = own_failures(run.tally.fires(), members);
        // A broken page move holds its pages only where the rules failed writes (its metadata's) below.
        d->held_by_rules = [log = run.tally.fires(), members](const DiskState& disk, const Below& b) {
            tdisk* td = disk.host != nullptr && log->failed_on(members, op_bit(sim::IoOp::kWrite))
                            ? product_drive(*disk.host, disk.disk)
                            : nullptr;
            return td != nullptr ? held_pages(td, b.lba, b.count) : std::string();
        };
        d->host_refusal = [images] {
            for (const auto& image : images)
                if (const sim::ImageFileStorage::HostErrors e = image->host_errors(); e.count != 0)
                    return image->path() + ", " + e.first;
            return std::string();
        };
    }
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
    run.tally.enter(first_boot ? kBringUpStage : kCutBringUpStage);
    if (run.plan.geometry.slow_member == MemberKind::kNvme)
        say("stage: bring up %u NVMe controllers (%s)", run.plan.geometry.controllers, describe(run.plan.geometry).c_str());
    else
        say("stage: bring up the fast NVMe %s and the slow %s on %s (%s)",
            run.plan.geometry.drives > 1 ? "controllers" : "controller", run.plan.geometry.drives > 1 ? "tiers" : "tier",
            slow_member_place(run.plan.geometry.slow_member).c_str(), describe(run.plan.geometry).c_str());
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
    // What fails from here on (the serving, the flushes after its lines, the shutdown) fails the run where
    // nothing declared it: the workload's and the checks' own were said by their stages.
    const std::vector<uint64_t> failed_before = unexplained_failures(rig);
    const uint64_t rules_before = run.tally.failures();
    const uint64_t served = stop_server(run, rig);
    if (kind == Session::kFull && run.o.crash_in_lines != 0 && stop_signal() == 0)
        run.fail("the crash asked for (--crash-in-lines " + std::to_string(run.o.crash_in_lines) + ") never came: the "
                 "management lines made " + std::to_string(run.line_crash->writes.load()) + " member writes");
    if (ok && run.settled && served > 0)
        ok = save_after_management(run, rig, false);
    run.tally.enter("the write checkers' reads");  // the checkers read the members below the rules
    collect_write_checks(run, rig);
    run.tally.enter(kShutdownStage);
    if (run.o.product || rig.client_drive || kind == Session::kExport)
        stage_shutdown(run, rig);
    if (kind == Session::kFull && !run.workload.cut)
        fail_unexplained(run, rig, failed_before, rules_before, served > 0 ? "while the machine served and as it stopped" : "as the machine stopped");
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
    // The adapters are stopped: the images are as the next run will find them (also after a run that
    // failed once it had settled them: what it found wrong is there to find again).
    if (run.settled && !close_images(run))
        ok = false;
    say_folder_gone(run);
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
    if (o.fresh)
        return g;
    Manifest m;
    bool exists = false;
    bool malformed = false;
    std::string error;
    if (read_manifest(manifest_path(o), m, exists, error, malformed) && exists &&
        (!parse_geometry_key(m.geometry, g) || (o.geometry_given && !asks_for(o.geometry, o.geometry_fields, g))))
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
    Run run{.o = options};
    // A socket a machine answers on is that machine's: refused before anything is touched, as a folder in use.
    if (const int claimed = options.mgmt_socket.empty() ? kExitPassed : claim_socket(run); claimed != kExitPassed)
        return claimed;
    if (Geometry larger = machine_geometry(options); !options.client_drive(larger)) {
        const uint64_t mib = larger.namespace_mib;
        larger.namespace_mib = kClientDriveMinMiB;
        if (options.client_drive(larger))
            say("namespaces of %" PRIu64 " MiB hold no tiered drive: it needs %" PRIu64 " MiB or more each (--size); "
                "each namespace is a disk of its own", mib, uint64_t(kClientDriveMinMiB));
    }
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
