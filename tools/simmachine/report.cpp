// What the machine says: its lines, the debugger's, and the verdict at the end, with the JSON report and
// the plot the options ask for.

#include "machine_internal.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "simkernel.h"

namespace simmachine {

namespace {

constexpr int kExitSignalBase = 128;  // a run stopped by signal N before its end exits 128 + N, as a shell says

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
                  "{\"images\": %s, \"geometry\": %s, \"drives\": %u, \"backend\": \"%s\", \"seed\": %" PRIu64 ", "
                  "\"processors\": %u, "
                  "\"free_running\": %s, \"clock\": \"%s\", "
                  "\"ios_per_disk\": %" PRIu64 ", \"queue_depth\": %u, \"max_kib\": %u, \"time_limit_ms\": %" PRIu64
                  ", \"cache_blocks\": %" PRIu64 ", \"power_cut\": \"%s\", \"faults\": %zu, \"write_check\": %s, "
                  "\"slow_model\": \"%s\", \"hibernate\": %s, \"drive_mode\": \"%s\", \"standalone\": %s}",
                  json_string(o.images).c_str(), json_string(describe(run.plan.geometry)).c_str(),
                  o.client_drive(run.plan.geometry) ? run.plan.geometry.drives : run.plan.geometry.product_blocks ? 1u : 0u,
                  backend_name(o.backend), o.seed, o.processors,
                  o.free_running || o.backend == Backend::kQemu ? "true" : "false", clock_word(), o.ios, o.queue_depth,
                  o.max_kib, o.time_limit_ms,
                  o.cache_blocks, cut, o.faults.size(), o.write_check ? "true" : "false", slow_model_name(o.slow_model),
                  o.hibernate ? "true" : "false", drive_mode_name(o.drive_mode), o.standalone ? "true" : "false");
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

// The maker's hot set through the idle phase, as the run says it (null without one): each sample, and the
// idle phase's moves.
std::string json_hot_set(const HotSetTrack& h)
{
    if (h.points.empty())
        return "null";
    std::string points = "[";
    for (size_t i = 0; i < h.points.size(); i++) {
        char buf[112];
        std::snprintf(buf, sizeof buf, "%s{\"at_s\": %.7f, \"fast_pages\": %u, \"pages\": %u}", i ? ", " : "",
                      double(h.points[i].at) / double(sim::kSecond), h.points[i].fast_pages, h.points[i].pages);
        points += buf;
    }
    const HotSetPoint& end = h.points.back();
    char head[320];
    std::snprintf(head, sizeof head,
                  "{\"pages\": %u, \"fast_pages_at_end\": %u, \"on_fast_tier_at_end\": %s, \"idle_periods\": %u, "
                  "\"idle_scans\": %u, \"idle_promoted\": %" PRIu64 ", \"idle_demoted\": %" PRIu64
                  ", \"workload_from_s\": %.7f, \"workload_to_s\": %.7f, \"points\": ",
                  end.pages, end.fast_pages, end.fast_pages == end.pages ? "true" : "false", h.periods, h.scans,
                  h.promoted, h.demoted, double(h.workload_from) / double(sim::kSecond),
                  double(h.workload_to) / double(sim::kSecond));
    return head + points + "]}";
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
                  "{\"generation\": %" PRIu64 ", \"ended\": %s, \"requests\": %" PRIu64 ", \"failed\": %" PRIu64
                  ", \"bytes\": %" PRIu64 ", \"real_s\": %.3f, \"requests_per_s_real\": %.1f, \"mb_per_s_real\": %.3f, \"started_at_s\": %.7f, "
                  "\"power_cut_at_s\": %.7f, \"hibernations\": ",
                  run.generation, json_string(run.stopped).c_str(), w.completed(), w.failed, w.bytes, w.real_s,
                  w.real_s > 0 ? double(w.completed()) / w.real_s : 0.0, w.real_s > 0 ? double(w.bytes) / kBytesPerMB / w.real_s : 0.0,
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
           ",\n\"tiers\": " + json_rows(run.tiers) + ",\n\"hot_set\": " + json_hot_set(run.hot_set) +
           ",\n\"fault_rules\": " + run.tally.json() +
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

// "7830 blocks after the end of the run, 3452 after the hibernation's power-off".
std::string doubt_text(const Run& run)
{
    std::string out;
    for (const auto& [blocks, when] : run.doubt)
        out += (out.empty() ? "" : ", ") + std::to_string(blocks) + " blocks " + when;
    return out;
}

}  // namespace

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
    else if (!run.doubt.empty())
        say("all stages passed; failed flushes left blocks in doubt (%s): %s; each may hold its old or its new "
            "contents and is checked so", run.doubt_why.c_str(), doubt_text(run).c_str());
    else if (stop_signal() != 0)
        say("all stages passed; %s came once the run's work was done; shut down cleanly", signal_name(stop_signal()));
    else
        say("all stages passed; shut down cleanly");
    return exit_code(run, passed);
}

}  // namespace simmachine
