// The power events of a workload: the hibernation halfway through and the power cut at a seeded point, as
// the workload's configuration carries them.

#include "machine_internal.h"

#include <cinttypes>

#include "simkernel.h"

namespace simmachine {

namespace {

constexpr uint64_t kPercent = 100;
constexpr uint64_t kCutFirstPercent = 10;   // the power cut falls between 10 % and 90 % of the requests
constexpr uint64_t kCutSpanPercent = 80;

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
        const sim::HostStatus s = d->host->flush(d->host_disk());
        if (!s.ok())
            note_failure(*d, "flush of " + d->name + " before the hibernation", s, injected);
    }
    std::vector<sp::Adapter*> adapters;
    for (auto& c : rig.controllers)
        adapters.push_back(c.adapter);
    std::vector<std::string> failed;
    ok = sp::power_transition(adapters, StorPowerDeviceD3, StorPowerActionHibernate, &failed) && ok;
    for (auto& c : rig.controllers)
        if (c.model)
            c.model->power_cut();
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

}  // namespace simmachine
