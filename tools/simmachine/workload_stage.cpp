// The workload stage: the workload, then the idle periods (idle.cpp) and the verify pass, and the figures
// of what the workload did, per disk and per tier (for a tiered drive: per member, below the driver).

#include "machine_internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host_transport.h"
#include "mgmt_client.h"
#include "simkernel.h"

namespace simmachine {

namespace {

// A tiered drive's members as they served it below the driver, one row per tier, over the drive's span.
std::vector<FigureRow> member_rows(const Rig& rig, const DiskState& d, const FigureRow& drive)
{
    const std::vector<std::string> members = d.members;
    std::vector<FigureRow> rows;
    uint64_t total = 0;
    for (const Tier tier : {Tier::kFast, Tier::kSlow})
        for (auto& tap : rig.taps) {
            std::lock_guard<std::mutex> g(tap->mu);
            if ((tap->below != tier && tap->above != tier) ||
                (!members.empty() && std::find(members.begin(), members.end(), tap->name) == members.end()))
                continue;
            FigureRow row;
            row.tier = tier_name(tier);
            row.member = tap->name;
            row.drive = drive.name;
            row.serial = d.identity;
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

// The figures of the workload, per disk, and per tier (for a tiered drive: per member, below the driver,
// each drive's members after its own line).
void report_figures(Run& run, const Rig& rig)
{
    const std::vector<Pause>& pauses = run.workload.pauses;
    run.rows.clear();
    for (auto& d : rig.disks) {
        std::lock_guard<std::mutex> g(d->mu);
        FigureRow row;
        row.name = d->name;
        row.serial = d->identity;
        row.tier = d->tier;
        if (const tdisk* td = product_drive(*d->host, d->disk))
            row.mode = drive_mode_word(td);
        row.stats = d->stats;
        row.span_100ns = active_span(d->stats.first_op_at, d->stats.last_op_at, pauses, row.paused_100ns);
        run.rows.push_back(row);
    }
    for (auto& row : run.rows) {
        row.injected = !run.o.faults.empty();
        say("%s", format_row(row).c_str());
    }
    const bool tiered = !rig.taps.empty();
    run.tiers = tiered ? std::vector<FigureRow>{} : tier_rows(run.rows, pauses);
    run.plotted = tiered ? std::vector<FigureRow>{} : run.tiers;
    for (size_t i = 0; tiered && i < run.rows.size(); i++) {
        run.plotted.push_back(run.rows[i]);
        // A stand-alone tier device shares its member with a drive: the member's line is the drive's.
        if (rig.disks[i]->tier != "tiered")
            continue;
        std::vector<FigureRow> members = member_rows(rig, *rig.disks[i], run.rows[i]);
        run.plotted.insert(run.plotted.end(), members.begin(), members.end());
        std::string shares;
        for (auto& row : members)
            shares += (shares.empty() ? "" : ", ") + row.name + " " + std::to_string(int(row.byte_share * 100 + 0.5)) + " %";
        say("%s's members below the driver (the engine's metadata and page moves included; latency is the "
            "device's own): %s of the bytes",
            run.rows[i].name.c_str(), shares.c_str());
        for (auto& row : members) {
            row.injected = !run.o.faults.empty();
            say("%s", format_row(row).c_str());
        }
        run.tiers.insert(run.tiers.end(), members.begin(), members.end());
    }
    for (size_t i = 0; !tiered && i < run.tiers.size(); i++) {
        run.tiers[i].injected = !run.o.faults.empty();
        say("%s", format_row(run.tiers[i]).c_str());
    }
    uint64_t span = 0, paused = 0;
    for (auto& row : run.rows)
        if (row.span_100ns + row.paused_100ns >= span + paused)
            span = row.span_100ns, paused = row.paused_100ns;
    const WorkloadResult& w = run.workload;
    double vt = double(span) / double(sim::kSecond), mb = double(w.bytes) / kBytesPerMB;
    char hibernating[160] = "";
    if (paused != 0)
        std::snprintf(hibernating, sizeof hibernating, ", not counting %.3f s %s hibernating",
                      double(paused) / double(sim::kSecond), clock_word());
    if (w.failed != 0)
        std::snprintf(hibernating + std::strlen(hibernating), sizeof hibernating - std::strlen(hibernating),
                      "%s %" PRIu64 " requests that failed", paused != 0 ? ", nor" : ", not counting", w.failed);
    say("workload: %" PRIu64 " requests, %.1f MB in %.3f s %s (%.0f IOPS, %.2f MB/s)%s; %.2f s real (%.0f IOPS, "
        "%.2f MB/s real)",
        w.completed(), mb, vt, clock_word(), vt > 0 ? double(w.completed()) / vt : 0.0, vt > 0 ? mb / vt : 0.0,
        hibernating, w.real_s, w.real_s > 0 ? double(w.completed()) / w.real_s : 0.0, w.real_s > 0 ? mb / w.real_s : 0.0);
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

// The power was cut, in the workload or in the idle periods after it: the machine stops and restarts.
bool say_power_cut(const Run& run)
{
    const WorkloadResult& w = run.workload;
    if (!w.cut_moved.empty())
        say("the power cut's point moved: %s", w.cut_moved.c_str());
    say("POWER CUT (%s%s) after %" PRIu64 " requests, at %.3f s virtual: the machine stops and restarts on its images",
        run.o.power_cut == PowerCut::kTear ? "tear" : "drop", run.o.cut_apart ? ", controllers apart" : "", w.requests,
        double(w.cut_at) / double(sim::kSecond));
    return true;
}

// A power cut or crash asked for that did not fall (`after_idle`: the idle periods are over too): the run
// tried nothing of it, which fails it, as a fault rule that never fired does. A stop the signals asked for
// is said as such instead.
void note_untried(Run& run, const Rig& rig, bool after_idle)
{
    const Options& o = run.o;
    const WorkloadResult& w = run.workload;
    const bool in_moves = o.cut_in_moves != 0 || o.crash_in_moves != 0;
    if (w.interrupted || stop_signal() != 0 || w.cut || in_moves != after_idle)
        return;
    const std::string where =
        in_moves ? "a page move (the watch found moves running in " + std::to_string(rig.move_looks) + " of its looks, " +
                       std::to_string(o.cut_in_moves + o.crash_in_moves) + " asked)"
                 : "the workload (" + std::to_string(w.requests) + " requests)";
    if (o.power_cut != PowerCut::kNone)
        run.fail("the power cut asked for (--power-cut " + std::string(o.power_cut == PowerCut::kTear ? "tear" : "drop") +
                 ") never fell in " + where + ": the run tried nothing of it");
    else if (o.crash_after != 0 || o.crash_in_moves != 0)
        run.fail("the crash asked for (" +
                 (o.crash_after ? "--crash-after " + std::to_string(o.crash_after)
                                : "--crash-in-moves " + std::to_string(o.crash_in_moves)) +
                 ") never came in " + where + ": the run tried nothing of it");
}

// --mgmt-script: the operator's lines, sent by the machine itself on a thread of its own beside the
// workload, so that the seed replays them with everything else. The sender stops at the power cut (the
// line in flight ends in the world after it); its replies are said, and its failures kept for the run, once
// it has ended.
struct ScriptSender {
    static constexpr uint32_t kBusyTries = 200;      // as an operator's qxmgmt --busy-tries 200
    static constexpr int32_t kTryAgain = 16;         // "busy - try again": a page the host is writing
    static constexpr uint32_t kTryAgainTimes = 20;
    static constexpr uint64_t kTryAgainPause = sim::kSecond / 10;
    static constexpr uint64_t kHoldStep = sim::kSecond / 1000;  // while a socket's client holds the channel
    struct Answer {
        std::string line;
        pellmor::mgmt::Reply reply;
        bool after_cut = false;  // the power failed while it ran: its answer is the world's after the cut
        uint64_t failed_own = 0;  // its own requests to the members the fault rules failed
        uint64_t flushes_failed = 0;  // members' flushes the fault rules had failed by its answer
    };
    // A member whose flush the rules failed may have lost its cache's writes; its driver then refuses its
    // flushes without sending them, so none of the line's own requests fails below the member. The line is
    // the rules' doing where its answer names a member refusing flushes and the rules had failed flushes.
    static std::string refused_flushes(const Answer& a)
    {
        for (const std::string& l : a.reply.lines)
            if (a.flushes_failed != 0 && l.find("refuses flushes") != std::string::npos)
                return "; the fault rules failed " + std::to_string(a.flushes_failed) +
                       " flushes of the members before its answer, and the driver has refused that member's flushes since (" +
                       l.substr(l.find_first_not_of(' ')) + ")";
        return "";
    }
    std::vector<Answer> answers;
    std::atomic<bool> cut{false};
    sim::ThreadId thread{};

    void start(Run& run, Rig& rig)
    {
        Run* pr = &run;
        Rig* r = &rig;
        thread = sim::spawn([this, pr, r] { send_all(*pr, *r); }, sim::ThreadOptions{});
    }
    // One line with its reply, the channel held as a socket's client holds it: no client's command runs
    // between the line's page and the reading of its reply, nor this line between a client's.
    static pellmor::mgmt::Reply held_command(pellmor::mgmt::Client& client, pellmor::mgmt::MgmtServer* server,
                                             const std::string& line)
    {
        while (server != nullptr && !server->try_hold_local())
            sim::run_for(kHoldStep);
        pellmor::mgmt::Reply reply = client.command(line);
        if (server != nullptr)
            server->end_local_hold();
        return reply;
    }
    // The lines are the operator's as a socket's are: watched, so that what each declares is recorded.
    void send_all(Run& run, Rig& rig)
    {
        pellmor::mgmt::HostTransport host(*rig.controllers[0].host, kDriveTarget);
        const std::unique_ptr<pellmor::mgmt::Transport> transport = watched(run, rig, host);
        pellmor::mgmt::ClientOptions co;
        co.carrier = pellmor::mgmt::Carrier::Control;
        co.busy_tries = kBusyTries;
        pellmor::mgmt::Client client(*transport, co);
        for (const std::string& line : run.o.mgmt_lines) {
            if (cut)
                return;
            const uint64_t failed_before = run.driver_failures.load();
            Answer a{line, held_command(client, rig.server.get(), line)};
            for (uint32_t t = 1; t < kTryAgainTimes && !cut && a.reply.outcome == pellmor::mgmt::Outcome::Ok &&
                                 a.reply.status() == kTryAgain;
                 t++) {
                sim::run_for(kTryAgainPause);
                a.reply = held_command(client, rig.server.get(), line);
            }
            a.after_cut = cut;
            a.failed_own = run.driver_failures.load() - failed_before;
            a.flushes_failed = run.tally.flushes_failed();
            answers.push_back(std::move(a));
        }
    }
    // After the workload: waits for the last line, says the answers, and fails the run for each line that
    // failed before the cut, with what the fault rules did to the line's own requests.
    void finish(Run& run)
    {
        sim::join(thread);
        for (const Answer& a : answers) {
            say_reply(a.line, a.reply);
            if (a.after_cut)
                say("management: \"%s\" was under way at the power cut: its answer does not count", a.line.c_str());
            else if (a.reply.outcome != pellmor::mgmt::Outcome::Ok || a.reply.status() != 0)
                run.fail(line_failure(a.line, a.reply) +
                         (a.failed_own ? "; the fault rules failed " + std::to_string(a.failed_own) +
                                             " of its own requests to the members"
                                       : refused_flushes(a)));
        }
        say("management: %zu of %zu lines of %s sent", answers.size(), run.o.mgmt_lines.size(), run.o.mgmt_script.c_str());
        drain_debug(run.o);
    }
};

}  // namespace

// Every disk read back and checked; false when the pass or the workload found wrong data or failed requests.
static bool verify_pass(Run& run, Rig& rig)
{
    const Options& o = run.o;
    note_untried(run, rig, true);
    run.tally.enter("verify");
    say("stage: verify pass");
    auto t0 = std::chrono::steady_clock::now();
    const CheckResult verified = check_disks(rig.disks, "verify", run.generation, !o.faults.empty());
    const bool ok = verified.ok && disks_clean(rig.disks, !o.faults.empty());
    note_verified(run, rig);
    say("verify: %" PRIu64 " blocks read back and checked in %.2f s real%s", verified.blocks, real_since(t0),
        ok ? "" : ": FAILED");
    say_unread(verified);
    print_problems(rig.disks);
    drain_debug(o);
    if (!ok)
        run.fail("the verify pass or the workload found wrong data or failed requests");
    return ok;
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
    // Written before the first request: a run that dies from here on is checked on the next start. The
    // flushes the last run's members failed are that run's: what they left in doubt is checked by now.
    run.plan.manifest.failed_flushes.clear();
    run.plan.manifest.operator_lines.clear();  // named by the check of this start
    std::string error;
    if (!save_manifest(run, rig, true) || !new_journal(run, rig))
        return false;
    if (stop_signal() != 0) {
        note_stop(run, "before the workload");
        return settle_images(run, rig);
    }
    WorkloadConfig wc = workload_config(run, rig);
    say("stage: workload (run %" PRIu64 ") at %.3f s %s: %" PRIu64 " requests per disk, %u outstanding per disk, "
        "up to %u KiB%s%s",
        run.generation, double(sim::now()) / double(sim::kSecond), clock_word(), o.ios, o.queue_depth, o.max_kib,
        wc.cut_after || wc.cut_at_vt ? ", power cut on the way" : "",
        o.mgmt_lines.empty() ? "" : ", the management script beside it");
    ScriptSender sender;
    if (!o.mgmt_lines.empty()) {
        if (wc.cut) {
            std::function<void()> cut = wc.cut;
            wc.cut = [cut, &sender] {
                sender.cut = true;
                cut();
            };
        }
        sender.start(run, rig);
    }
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
    if (!o.mgmt_lines.empty())
        sender.finish(run);
    const WorkloadResult& w = run.workload;
    run.stopped = w.cut            ? "power cut"
                  : w.stuck        ? "stuck"
                  : w.limit_reached ? "time limit"
                  : w.interrupted  ? "stopped by a signal"
                                   : "finished";
    report_figures(run, rig);
    print_problems(rig.disks);  // the workload's own, before a cut or the verify pass
    const bool journaled = !run.journal->failed(error);
    if (!journaled)
        run.fail(error);
    if (w.sleep_failed && run.failures.empty())  // the steps that failed are said as they fail
        run.fail("the hibernation in the middle of the workload failed");
    if (w.stuck) {
        run.fail("the workload made no progress for " + std::to_string(kStallLimit / sim::kSecond) +
                 " s of " + clock_word() + " time after " + std::to_string(w.requests) + " requests: stuck");
        return false;
    }
    if (w.limit_reached)
        say("the workload reached its time limit of %" PRIu64 " ms %s after %" PRIu64 " of %" PRIu64
            " requests: stopped, and what it wrote is checked", o.time_limit_ms, clock_word(), w.requests,
            o.ios * rig.disks.size());
    if (w.cut)
        return say_power_cut(run);
    note_untried(run, rig, false);
    if (w.interrupted)
        note_stop(run, "during the workload",
                  " after " + std::to_string(w.requests) + " of " + std::to_string(o.ios * rig.disks.size()) +
                      " requests",
                  "; what it wrote is checked");
    const bool drives = rig.drive != nullptr || rig.client_drive;
    const uint32_t periods = rig.drive != nullptr || o.idle_periods_given ? o.idle_periods : 0;
    const std::string not_moved =
        drives && periods != 0 && stop_signal() == 0 ? stage_scan_periods(run, rig, periods) : std::string();
    if (run.workload.cut)
        return say_power_cut(run);
    const bool ok = verify_pass(run, rig);
    // The run ended in order, whatever it found: it closes its images, so that the next start checks what
    // it left (and finds the same), not a run that did not finish. A journal that failed is kept instead.
    const bool settled = journaled && settle_images(run, rig);
    // Where the pages lie is no fault of the data: the images are finished, and the next run takes them.
    if (!not_moved.empty())
        run.fail(not_moved);
    return ok && settled && run.failures.empty() && not_moved.empty();
}

}  // namespace simmachine
