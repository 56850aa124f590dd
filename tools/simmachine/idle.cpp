// The idle stage: the host idles while the tiered drive's scan moves its pages, period by period.

#include "machine_internal.h"

#include <cinttypes>

#include "simkernel.h"

namespace simmachine {

namespace {

constexpr uint32_t kDefaultScanPeriodMs = 2000;

}  // namespace

void sleep_virtual_ms(uint64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -int64_t(ms * sim::kMillisecond);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Stage: the host idles while the scan runs; per scan period the moves done and where the pages lie, for
// each tiered drive. The maker's drive claims that the scan puts its whole hot set on the fast tier: why it
// is not, empty when it is. The default drives idle on request (their page moves and metadata writes meet
// the fault rules there) and claim nothing of where their pages end. A power cut asked for here ends the
// stage (empty).
std::string stage_scan_periods(Run& run, Rig& rig, uint32_t periods)
{
    const bool hot_set = rig.drive != nullptr;
    const char* pages = hot_set ? "hot pages" : "pages of the drive";
    // Each drive's figures now, said with its name where there are several.
    std::vector<size_t> drives;
    for (size_t i = 0; i < rig.disks.size(); i++)
        if (disk_drive(rig, *rig.disks[i]) != nullptr)
            drives.push_back(i);
    const auto figures = [&rig](size_t i) {
        const DiskState& d = *rig.disks[i];
        tdisk* td = disk_drive(rig, d);
        return td != nullptr ? tier_figures(td, d.lba_base, d.disk.blocks) : TierFigures{};
    };
    const auto who = [&](size_t i) { return drives.size() > 1 ? rig.disks[i]->name + ": " : std::string(); };
    std::vector<TierFigures> f, start;
    for (size_t i : drives)
        f.push_back(figures(i));
    const uint32_t period_ms = !f.empty() && f[0].period_ms ? f[0].period_ms : kDefaultScanPeriodMs;
    run.tally.enter("idle scan periods");
    say("stage: idle for %u scan periods of %u ms %s: the scan moves %s", periods, period_ms, clock_word(),
        hot_set ? "the hot set" : "pages");
    for (size_t k = 0; k < drives.size(); k++)
        say("tier: %safter the workload: %u of %u %s on the fast tier, %" PRIu64 " promoted, %" PRIu64
            " demoted, %u scans", who(drives[k]).c_str(), f[k].fast_pages, f[k].pages, pages,
            f[k].promoted - rig.found[drives[k]].promoted, f[k].demoted - rig.found[drives[k]].demoted, f[k].scans);
    if (hot_set) {
        run.hot_set.workload_to = sim::now();
        run.hot_set.points.push_back({sim::now(), f[0].fast_pages, f[0].pages});
    }
    start = f;
    for (uint32_t p = 0; p < periods; p++) {
        if (stop_signal() != 0) {
            note_stop(run, "while the machine idles");
            return {};
        }
        if (idle_sleep(run, rig, period_ms)) {
            drain_debug(run.o);
            return {};
        }
        drain_debug(run.o);
        for (size_t k = 0; k < drives.size(); k++) {
            const TierFigures now = figures(drives[k]);
            say("tier: %speriod %u at %.1f s %s: %u of %u %s on the fast tier, %" PRIu64
                " pages promoted in the period, %u scans so far",
                who(drives[k]).c_str(), p + 1, double(sim::now()) / double(sim::kSecond), clock_word(), now.fast_pages,
                now.pages, pages, now.promoted - f[k].promoted, now.scans);
            f[k] = now;
        }
        if (hot_set)
            run.hot_set.points.push_back({sim::now(), f[0].fast_pages, f[0].pages});
    }
    for (size_t k = 0; k < drives.size(); k++)
        say("tier: %s%" PRIu64 " pages promoted and %" PRIu64 " demoted in %u scans while idle (the engine counts %u "
            "promoted and %u demoted)",
            who(drives[k]).c_str(), f[k].promoted - start[k].promoted, f[k].demoted - start[k].demoted,
            f[k].scans - start[k].scans, f[k].engine_promoted - start[k].engine_promoted,
            f[k].engine_demoted - start[k].engine_demoted);
    if (!hot_set)
        return {};
    run.hot_set.periods = periods;
    run.hot_set.scans = f[0].scans - start[0].scans;
    run.hot_set.promoted = f[0].promoted - start[0].promoted;
    run.hot_set.demoted = f[0].demoted - start[0].demoted;
    const bool moved = f[0].fast_pages == f[0].pages;
    say("hot set on the fast tier at the end: %s (%u of %u pages)", moved ? "yes" : "NO", f[0].fast_pages, f[0].pages);
    if (moved)
        return {};
    // How many periods the rate seen would have needed: what the operator gives --idle-periods next.
    const uint64_t promoted = f[0].promoted - start[0].promoted, left = f[0].pages - f[0].fast_pages;
    const std::string total = promoted == 0 ? "" : std::to_string(periods + (left * periods + promoted - 1) / promoted);
    const std::string needed =
        promoted == 0 ? "no page moved yet (the scan waits some periods after the resume from the hibernation): "
                        "give more than " + std::to_string(periods) + " idle periods (the default, " +
                            std::to_string(kDefaultIdlePeriods) + ", lets it move the hot set)"
                      : "at this rate about " + total + " idle periods in all would (--idle-periods " + total + ")";
    return "the hot set is not on the fast tier at the end: " + std::to_string(f[0].fast_pages) + " of " +
           std::to_string(f[0].pages) + " pages after " + std::to_string(periods) + " idle scan periods (" +
           std::to_string(f[0].scans - start[0].scans) + " scans, " + std::to_string(promoted) +
           " pages promoted); " + needed;
}

}  // namespace simmachine
