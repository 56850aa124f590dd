// The power events of a run: the hibernation halfway through the workload and the power cut at a seeded
// point of it, as the workload's configuration carries them; or the power cut or crash in the idle periods.

#include "machine_internal.h"

#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "simkernel.h"

namespace simmachine {

namespace {

constexpr uint64_t kPercent = 100;
constexpr uint64_t kCutFirstPercent = 10;   // the power cut falls between 10 % and 90 % of the requests
constexpr uint64_t kCutSpanPercent = 80;
// The watch for a cut or crash inside the page moves looks this often (virtual); a page's transfers take
// longer.
constexpr uint64_t kMovesLookStep = sim::kMillisecond;

// A hibernation in the middle of the workload, as the host's power manager drives it: each disk flushed
// (the class driver does so before a system sleep), the adapters to D3, the power off (volatile caches
// lost), then D0. The workload's reads after it check that nothing acknowledged was lost, but for writes a
// member's cache held that no flush of its made stable (its flush failed): those are old or new from then
// on. A failed flush is the disk's failed request, counted with the workload's (`injected`: as the fault
// rules ask); false when a power step failed.
bool hibernate_and_resume(Run& run, Rig& rig, bool injected)
{
    const uint64_t from = sim::now();
    say("stage: hibernate in the middle of the workload at %.3f s %s", double(from) / double(sim::kSecond),
        clock_word());
    bool ok = true;
    for (auto& d : rig.disks) {
        const uint64_t since = sim::now();
        const sim::HostStatus s = d->host->flush(d->host_disk());
        if (!s.ok())
            note_failure(*d, "flush of " + d->name + " before the hibernation", s, injected,
                         below_of(false, false, 0, since));
    }
    std::vector<sp::Adapter*> adapters;
    for (auto& c : rig.controllers)
        if (c.adapter != nullptr)
            adapters.push_back(c.adapter);
    std::vector<std::string> failed;
    ok = sp::power_transition(adapters, StorPowerDeviceD3, StorPowerActionHibernate, &failed) && ok;
    for (auto& c : rig.controllers)
        c.power_cycle();
    if (run.plan.manifest.volatile_cache) {
        run.journal->caches_lost();
        if (run.flushes->unflushed() && !expect_what_lasts(run, rig, "after the hibernation's power-off"))
            ok = false;
        run.flushes->caches_lost();
    }
    ok = sp::power_transition(adapters, StorPowerDeviceD0, StorPowerActionHibernate, &failed) && ok;
    say("hibernate: resumed at %.3f s %s after %.3f s %s hibernating%s", double(sim::now()) / double(sim::kSecond),
        clock_word(), double(sim::now() - from) / double(sim::kSecond), clock_word(), ok ? "" : ": A STEP FAILED");
    for (const std::string& step : failed)
        run.fail("the hibernation in the middle of the workload failed: " + step);
    return ok;
}

}  // namespace

uint64_t mix_seed(uint64_t x)
{
    x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
}

// Apart: the seed's controller loses power at the point, the others a moment later, once what their caches
// held has reached the media (the host saw nothing after the first cut). Either way the machine does
// nothing more on its media: what it still does while it winds down stays off the images.
void cut_power(Run& run, Rig& rig)
{
    run.journal->freeze();
    const bool apart = run.o.cut_apart;
    const size_t first_cut = size_t(mix_seed(run.o.seed + 1) % std::max<size_t>(1, rig.controllers.size()));
    for (size_t k = 0; k < rig.controllers.size(); k++) {
        const size_t i = (first_cut + k) % rig.controllers.size();
        for (auto& m : rig.controllers[i].members) {
            if (apart && i != first_cut && m.cache)
                m.cache->flush();
            m.supply->fail();
        }
        if (rig.controllers[i].model)
            rig.controllers[i].model->power_cut();  // its health log counts the unsafe shutdown
    }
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
        Run* pr = &run;
        Rig* r = &rig;
        const bool injected = wc.errors_expected;
        wc.sleep = [pr, r, injected] { return hibernate_and_resume(*pr, *r, injected); };
    }
    // A cut inside the page moves falls where the watch finds them (moves_due), not at a point of its own.
    if (o.power_cut != PowerCut::kNone && o.cut_in_moves == 0 && total != 0) {
        uint64_t first = std::max<uint64_t>(1, total * kCutFirstPercent / kPercent);
        wc.cut_after = first + mix_seed(o.seed) % std::max<uint64_t>(1, total * kCutSpanPercent / kPercent);
        if (o.cut_window_ms) {
            const uint64_t window = o.cut_window_ms * sim::kMillisecond;
            wc.cut_after = 0;
            wc.cut_at_vt = window * kCutFirstPercent / kPercent +
                           mix_seed(o.seed) % std::max<uint64_t>(1, window * (kPercent - kCutFirstPercent) / kPercent);
        }
    }
    Run* pr = &run;
    Rig* r = &rig;
    if (o.power_cut != PowerCut::kNone)
        wc.cut = [pr, r] { cut_power(*pr, *r); };
    if (o.cut_in_moves != 0 || o.crash_in_moves != 0) {
        wc.due = [pr, r] { return moves_due(*pr, *r); };
        wc.due_step = kMovesLookStep;
    }
    return wc;
}

bool moves_due(Run& run, Rig& rig)
{
    const uint64_t due = run.o.cut_in_moves ? run.o.cut_in_moves : run.o.crash_in_moves;
    if (due == 0 || rig.move_looks >= due)
        return false;
    const bool moving = std::any_of(rig.disks.begin(), rig.disks.end(), [&rig](const auto& d) {
        tdisk* td = disk_drive(rig, *d);
        return td != nullptr && page_move_running(td);
    });
    return moving && ++rig.move_looks == due;
}

bool idle_sleep(Run& run, Rig& rig, uint64_t ms)
{
    const uint64_t due = run.o.cut_in_moves ? run.o.cut_in_moves : run.o.crash_in_moves;
    if (due == 0 || rig.move_looks >= due) {
        sleep_virtual_ms(ms);
        return false;
    }
    const uint64_t end = sim::now() + ms * sim::kMillisecond;
    while (sim::now() < end) {
        LARGE_INTEGER interval;
        interval.QuadPart = -int64_t(std::min(kMovesLookStep, end - sim::now()));
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        if (!moves_due(run, rig))
            continue;
        if (run.o.crash_in_moves) {
            std::printf("simmachine: crash inside a page move in the idle periods, at %.3f s %s\n",
                        double(sim::now()) / double(sim::kSecond), clock_word());
            std::fflush(stdout);
            ::kill(::getpid(), SIGKILL);
            for (;;)
                ::pause();
        }
        say("the power cut falls inside a page move in the idle periods");
        run.workload.cut = true;
        run.workload.cut_at = sim::now();
        cut_power(run, rig);
        return true;
    }
    return false;
}

}  // namespace simmachine
