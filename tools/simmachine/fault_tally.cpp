/*
 * Counts what injected faults did and checks the failures the host saw against them. The layers
 * fitted by arm report failed requests and finished flushes to a FireLog, from which own_failures
 * lets a disk claim a failure as the rules' doing. Separately, collect compares the running totals
 * of layers and disks with those it saw last and books the difference under the current stage.
 * enter and end_boot collect before they change anything, while report and json read only what is
 * already booked, so a collecting call must come before them. FireLog guards its lists with a
 * mutex; FaultTally's own maps have none, so calls on it must not overlap.
 */
#include "fault_tally.h"

#include <algorithm>
#include <mutex>

#include "figures.h"
#include "simkernel.h"

namespace simmachine {
namespace {

uint64_t sum(const std::map<std::string, uint64_t>& counts)
{
    uint64_t n = 0;
    for (auto& [stage, count] : counts)
        n += count;
    return n;
}

std::string times(uint64_t n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

}  // namespace

// Fires are appended in the order they are reported, and claim relies on that order to find the
// earliest.
void FireLog::failed(const std::string& member, sim::IoOp op, uint64_t at)
{
    std::lock_guard<std::mutex> g(mu_);
    fires_.push_back({member, op, at});
}

// Looks first for an unclaimed fire at or after `since` and uses it up. Only a request that saves
// may then fall back on an older failed flush, which is not used up.
bool FireLog::claim(const std::vector<std::string>& members, uint8_t ops, uint64_t since, bool saves)
{
    const auto ours = [&](const Fire& f) {
        return members.empty() || std::find(members.begin(), members.end(), f.member) != members.end();
    };
    std::lock_guard<std::mutex> g(mu_);
    // The earliest one in the window: requests are claimed as they end, so the earliest leaves the most to
    // those still in flight.
    for (Fire& f : fires_)
        if (!f.claimed && f.at >= since && (ops & op_bit(f.op)) != 0 && ours(f)) {
            // A claimed fire explains nothing else in this pass: with a single fire at 50, of two
            // host requests issued at 40 and 45 only the first to ask gets it.
            f.claimed = true;
            return true;
        }
    // The fire is not marked here, because one failed flush can explain several refusals. If a
    // member's flush failed at 100 and its next one was done at 200, a host flush issued at 150 is
    // explained and one issued at 250 is not.
    if (saves)
        for (const Fire& f : fires_)
            if (f.op == sim::IoOp::kFlush && f.at <= since && ours(f) && !flushed_between(f.member, f.at, since))
                return true;
    return false;
}

void FireLog::flushed(const std::string& member, uint64_t at)
{
    std::lock_guard<std::mutex> g(mu_);
    flushed_[member].push_back(at);
}

// Both ends are exclusive. claim calls this with mu_ held, so it must not lock the mutex again:
// std::mutex is not recursive.
bool FireLog::flushed_between(const std::string& member, uint64_t after, uint64_t before) const
{
    auto it = flushed_.find(member);
    return it != flushed_.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](uint64_t t) { return t > after && t < before; });
}

// Claimed fires count as well, and nothing is used up by asking.
bool FireLog::failed_on(const std::vector<std::string>& members, uint8_t ops)
{
    std::lock_guard<std::mutex> g(mu_);
    return std::any_of(fires_.begin(), fires_.end(), [&](const Fire& f) {
        return (ops & op_bit(f.op)) != 0 &&
               (members.empty() || std::find(members.begin(), members.end(), f.member) != members.end());
    });
}

std::function<bool(const Below&)> own_failures(const std::shared_ptr<FireLog>& log, std::vector<std::string> members)
{
    // The closure shares ownership of the log and keeps its own member list, so it can outlive the
    // caller's. An empty list is how claim is told that any member will do.
    return [log, members = std::move(members)](const Below& b) {
        return log->claim(b.any_member ? std::vector<std::string>{} : members, b.ops, b.since, b.saves);
    };
}

// A rule whose status is kOk lets the request succeed, so its catches are counted as flipped reads
// rather than failures.
bool FaultTally::failing(size_t rule) const { return rules_[rule].rule.status != sim::IoStatus::kOk; }

// A stage entered again in a later boot keeps its first place, so its counts add up under one
// name.
void FaultTally::note_stage(const std::string& stage)
{
    if (std::find(order_.begin(), order_.end(), stage) == order_.end())
        order_.push_back(stage);
}

// Needs the previous boot's catches to be booked already, which end_boot does: what is left of a
// rule's count is worked out from fired_ alone.
void FaultTally::arm(const std::string& member, const std::shared_ptr<sim::FaultInjectStorage>& layer)
{
    for (size_t i = 0; i < rules_.size(); i++) {
        if (!rules_[i].disk.empty() && rules_[i].disk != member)
            continue;
        sim::FaultInjectStorage::Rule r = rules_[i].rule;
        const uint64_t before = sum(fired_[i][member]);  // the member is listed from now on, fired or not
        // A rule asking for 5 that fired 3 times on this member before gets 2 here. The count is
        // kept per member, so fires on another member do not shorten it.
        if (r.times > 0)
            r.times = std::max<int64_t>(0, r.times - int64_t(before));
        // The number of rules already in the layer is the place the next one takes, so this must
        // be read before add_rule.
        const size_t index = layer->fired_by_rule().size();
        layer->add_rule(r);
        std::shared_ptr<FireLog> log = fires_;
        // The observers hold the log itself and not this tally. Before the simulated kernel is
        // booted there is no clock to read, so such events are stamped 0.
        layer->set_fail_observer([log, member](sim::IoOp op, uint64_t, uint32_t) { log->failed(member, op, sim::booted() ? sim::now() : 0); });
        layer->set_flushed_observer([log, member] { log->flushed(member, sim::booted() ? sim::now() : 0); });
        armed_.push_back({i, member, layer, index});
    }
}

void FaultTally::watch(const std::shared_ptr<DiskState>& disk, const std::vector<std::string>& members)
{
    std::lock_guard<std::mutex> g(disk->mu);
    // The present totals become the starting point, so failures from before the watch are not
    // booked to any stage.
    watched_.push_back({disk, disk->failed_total - disk->failed_by_operator - disk->failed_held, disk->failed_held});
    disk_members_[disk->name] = members;
}

// Books only the growth since the last look, so calling it twice in a row adds nothing the second
// time. A layer count that went from 3 to 5 adds 2 to the current stage.
void FaultTally::collect()
{
    // Catches made before the first enter still need a stage to be booked under.
    if (stage_.empty())
        note_stage(stage_ = kBringUpStage);
    for (Armed& a : armed_) {
        const std::vector<uint64_t> now = a.layer->fired_by_rule();
        if (a.index < now.size() && now[a.index] > a.seen) {
            fired_[a.rule][a.member][stage_] += now[a.index] - a.seen;
            a.seen = now[a.index];
        }
    }
    for (Watched& w : watched_) {
        // What failed as the operator asked is neither the rules' nor the driver's.
        std::lock_guard<std::mutex> g(w.disk->mu);
        // The three totals are read under the disk's lock so that they belong to the same moment;
        // the subtraction is unsigned and would wrap if they did not match.
        const uint64_t failed = w.disk->failed_total - w.disk->failed_by_operator - w.disk->failed_held;
        if (failed > w.seen) {
            host_failed_[w.disk->name][stage_] += failed - w.seen;
            w.seen = failed;
        }
        if (w.disk->failed_held > w.seen_held) {
            host_held_[w.disk->name][stage_] += w.disk->failed_held - w.seen_held;
            w.seen_held = w.disk->failed_held;
        }
    }
}

void FaultTally::enter(const std::string& stage)
{
    // Must come before the stage changes, or the catches of the stage that ends would be booked to
    // the one that begins.
    collect();
    note_stage(stage_ = stage);
}

void FaultTally::end_boot()
{
    collect();
    // Dropping these lists releases the layers and disks. The booked counts, the stage order and
    // the member lists stay, so totals run on over the next boot.
    armed_.clear();
    watched_.clear();
}

// Collects first, so the answer includes catches made since the last change of stage.
uint64_t FaultTally::caught(bool failed)
{
    collect();
    uint64_t n = 0;
    for (size_t i = 0; i < rules_.size(); i++)
        for (auto& [member, counts] : fired_[i])
            n += failing(i) == failed ? sum(counts) : 0;
    return n;
}

uint64_t FaultTally::caught_by(const std::function<bool(const FaultOption&)>& which)
{
    collect();
    uint64_t n = 0;
    for (size_t i = 0; i < rules_.size(); i++)
        for (auto& [member, counts] : fired_[i])
            n += which(rules_[i]) ? sum(counts) : 0;
    return n;
}

uint64_t FaultTally::flushes_failed()
{
    return caught_by([](const FaultOption& f) { return f.rule.op == sim::IoOp::kFlush && f.rule.status != sim::IoStatus::kOk; });
}

uint64_t FaultTally::caught_in(const std::string& stage, const std::function<bool(const FaultOption&)>& which)
{
    collect();
    uint64_t n = 0;
    for (size_t i = 0; i < rules_.size(); i++)
        for (auto& [member, counts] : fired_[i]) {
            // Uses find rather than the index operator, so that asking about a stage does not add
            // an empty entry that json would then print.
            auto it = counts.find(stage);
            n += which(rules_[i]) && it != counts.end() ? it->second : 0;
        }
    return n;
}

// Walks order_ because the map itself is sorted by name. Stages with a count of zero are left out.
std::string FaultTally::stages(const ByStage& counts) const
{
    std::string out;
    for (const std::string& stage : order_) {
        auto it = counts.find(stage);
        if (it != counts.end() && it->second != 0)
            out += (out.empty() ? "" : ", ") + stage + " " + std::to_string(it->second);
    }
    return out;
}

void FaultTally::report_rule(size_t rule, std::vector<std::string>& lines, std::vector<std::string>& failures,
                             bool complete, bool workload_ran) const
{
    const FaultOption& f = rules_[rule];
    const int64_t asked = f.rule.times;
    std::string per_member, short_of;
    std::vector<std::string> members;
    uint64_t total = 0;
    ByStage all;
    // Members are listed here even if nothing fired on them, since arm creates their entry.
    for (auto& [member, counts] : fired_[rule]) {
        const uint64_t n = sum(counts);
        total += n;
        members.push_back(member);
        for (auto& [stage, count] : counts)
            all[stage] += count;
        // With 5 asked and 3 fired this reads like "3 of 5 times on X (workload 3)"; a rule
        // without a positive count gives just the number of times.
        per_member += (per_member.empty() ? "" : "; ") +
                      (asked > 0 ? std::to_string(n) + " of " + times(uint64_t(asked)) : times(n)) + " on " + member +
                      (n != 0 ? " (" + stages(counts) + ")" : "");
        if (asked > 0 && n < uint64_t(asked))
            short_of += (short_of.empty() ? "" : ", ") + std::to_string(n) + " of " + std::to_string(asked) + " on " +
                        member;
    }
    if (total == 0) {
        // A rule that never fired fails a complete run, but is only a warning when the run stopped
        // early, as the request it waits for may not have come yet.
        const std::string why = "fault rule " + f.text + " never fired: no request of " + joined(members) +
                                " matched it, so the run did not try it";
        (complete ? failures : lines).push_back(complete ? why : "warning: " + why);
        return;
    }
    lines.push_back("fault rule " + f.text + ": fired " + per_member);
    if (!short_of.empty())
        lines.push_back("warning: fault rule " + f.text + " fired fewer times than it asked: " + short_of);
    // The index operator may add a zero entry for the workload here, which stages then skips.
    if (workload_ran && all["workload"] == 0)
        lines.push_back("warning: fault rule " + f.text + " fired only outside the workload (" + stages(all) +
                        "): the workload met none of what it injected");
}

void FaultTally::report_disk(const std::string& disk, std::vector<std::string>& lines,
                             std::vector<std::string>& failures) const
{
    // Throws for a disk that was never watched; report passes only names taken from this map.
    const std::vector<std::string>& members = disk_members_.at(disk);
    ByStage injected, flipped;
    const auto count_in = [](const ByStage& counts, const std::string& stage) {
        auto it = counts.find(stage);
        return it != counts.end() ? it->second : 0;
    };
    uint64_t engine_wide = 0;  // injected on other members in the shutdown, which reaches them all
    for (size_t i = 0; i < rules_.size(); i++)
        for (auto& [member, counts] : fired_[i])
            if (std::count(members.begin(), members.end(), member) != 0) {
                for (auto& [stage, n] : counts)
                    (failing(i) ? injected : flipped)[stage] += n;
            } else if (failing(i)) {
                // Counted apart from `injected`, so the line for this disk does not claim requests
                // that failed on other members.
                engine_wide += count_in(counts, kShutdownStage);
            }
    auto seen = host_failed_.find(disk);
    const ByStage& host = seen != host_failed_.end() ? seen->second : ByStage{};
    auto held_seen = host_held_.find(disk);
    const ByStage& held = held_seen != host_held_.end() ? held_seen->second : ByStage{};
    // A disk with nothing injected, flipped, failed or held gets no line at all.
    if (sum(injected) + sum(flipped) + sum(host) + sum(held) == 0)
        return;
    const bool one = members.size() == 1 && members[0] == disk;
    std::string did;
    if (sum(injected) != 0)
        did = std::to_string(sum(injected)) + " requests failed as injected (" + stages(injected) + ")";
    if (sum(flipped) != 0)
        did += (did.empty() ? "" : ", ") + std::to_string(sum(flipped)) +
               " reads returned a flipped byte as injected (" + stages(flipped) + ")";
    const std::string seen_by_host = sum(host) != 0 ? "the host saw " + std::to_string(sum(host)) +
                                                          " of its requests fail (" + stages(host) + ")"
                                                    : "the host saw none of its requests fail";
    const std::string beside = engine_wide == 0 ? "" : " (" + std::to_string(engine_wide) + " failed as injected on "
                                                       "the other members in the shutdown, which saves on them all)";
    // Pages a broken page move left locked refuse every request until the next start recovers them: those
    // failures are the rules' doing without a fire of their own, and are said apart.
    const std::string on_held = sum(held) == 0 ? "" : "; " + std::to_string(sum(held)) + " more failed on pages the "
                                "driver holds for the next start's recovery, a page move's roll-back having failed "
                                "under the rules (" + stages(held) + ")";
    lines.push_back(disk + ": " + (one ? "" : "below it, on " + joined(members) + ": ") +
                    (did.empty() ? "nothing injected" : did) + beside + "; " + seen_by_host + on_held);
    // A failure the host saw before the rules had done anything below the disk is the driver's own.
    uint64_t so_far = 0;
    // The sum runs on over the stages, so an injection in an earlier stage also excuses host
    // failures in a later one. With 1 injected in bring-up and 2 host failures in the workload,
    // so_far is 1 and nothing is reported. Only the first unexplained stage is named.
    for (const std::string& stage : order_) {
        so_far += count_in(injected, stage) + count_in(flipped, stage) + (stage == kShutdownStage ? engine_wide : 0);
        if (count_in(host, stage) != 0 && so_far == 0) {
            failures.push_back(disk + ": the host saw " + std::to_string(count_in(host, stage)) +
                               " of its requests fail in the " + stage + " while no fault rule had acted on " +
                               (one ? "it" : "its members") + ": the failures are the driver's");
            return;
        }
    }
}

void FaultTally::report(bool complete, bool workload_ran, std::vector<std::string>& lines,
                        std::vector<std::string>& failures) const
{
    for (size_t i = 0; i < rules_.size(); i++)
        report_rule(i, lines, failures, complete, workload_ran);
    // Without rules there is nothing to hold the host's failures against, so the disks are not
    // judged here.
    if (rules_.empty())
        return;
    for (auto& [disk, members] : disk_members_)
        report_disk(disk, lines, failures);
}

std::string FaultTally::json() const
{
    // One object per rule and member, including members on which the rule fired zero times;
    // "asked" is null when the rule has no positive count.
    std::string out = "[";
    for (size_t i = 0; i < rules_.size(); i++)
        for (auto& [member, counts] : fired_[i]) {
            std::string by_stage;
            for (const std::string& stage : order_) {
                auto it = counts.find(stage);
                if (it != counts.end())
                    by_stage += (by_stage.empty() ? "" : ", ") + json_string(stage) + ": " + std::to_string(it->second);
            }
            out += std::string(out.size() > 1 ? ", " : "") + "{\"rule\": " + json_string(rules_[i].text) +
                   ", \"member\": " + json_string(member) + ", \"asked\": " +
                   (rules_[i].rule.times > 0 ? std::to_string(rules_[i].rule.times) : "null") +
                   ", \"fired\": " + std::to_string(sum(counts)) + ", \"stages\": {" + by_stage + "}}";
        }
    return out + "]";
}

}  // namespace simmachine
