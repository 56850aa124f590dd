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

// Stage: the host idles while the scan runs; per scan period the moves done and where the pages lie. The
// maker's drive claims that the scan puts its whole hot set on the fast tier: why it is not, empty when
// it is. The default drive idles on request (its page moves and their metadata writes meet the fault rules
// there) and claims nothing of where its pages end. A power cut asked for here ends the stage (empty).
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
        if (idle_sleep(run, rig, period_ms)) {
            drain_debug(run.o);
            return {};
        }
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

}  // namespace simmachine
