// What the fault rules did in a run: for each rule and each member it applies to, the requests it caught
// in each stage of the run (bring-up, the check of the last run, the workload, the scan's idle periods, the
// verify pass, serving, the end), and for each disk the failed requests the host saw in each stage. A rule
// that catches nothing, or fewer requests than its TIMES asked, or nothing in the workload, is said: a run
// must not pass as if faults had been tried that never reached it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "storage.h"
#include "workload.h"

namespace simmachine {

// The stage in which each disk's shutdown request has the engine save its state on every member: a
// request the rules fail on any member there fails every disk's shutdown.
inline constexpr char kShutdownStage[] = "shutdown";
// The bring-up of the restart a power cut makes: the recovery the cut left runs there, so the rules' requests
// failed there are told apart from those of the first boot's bring-up.
inline constexpr char kBringUpStage[] = "bring-up";
inline constexpr char kCutBringUpStage[] = "bring-up after the cut";

// Every member request the rules failed, with its virtual time: a host request's failure is the rules' only
// where one of them fell on its disk's members while it was in flight, of an operation it makes below,
// and none other claimed it first (one failed member request fails at most one host request). A host
// flush may also fail on a member whose flush the rules failed before: its cache may have lost writes, and
// the driver refuses the host's flushes over it until one of its flushes succeeds; a failed flush explains
// the refusals up to that member's next flush done, not those after it.
class FireLog {
public:
    void failed(const std::string& member, sim::IoOp op, uint64_t at);
    void flushed(const std::string& member, uint64_t at);  // a flush of the member done
    // Claims such a request for a host request of `members` (empty: any member) issued at `since`, failing
    // now (`saves`: it flushes them); false when none is left for it.
    bool claim(const std::vector<std::string>& members, uint8_t ops, uint64_t since, bool saves);
    // The rules failed a request of `ops` on one of `members` (empty: any) so far.
    bool failed_on(const std::vector<std::string>& members, uint8_t ops);

private:
    struct Fire {
        std::string member;
        sim::IoOp op;
        uint64_t at;
        bool claimed = false;
    };
    bool flushed_between(const std::string& member, uint64_t after, uint64_t before) const;
    std::mutex mu_;
    std::vector<Fire> fires_;
    std::map<std::string, std::vector<uint64_t>> flushed_;  // per member: when its flushes were done
};

// A disk's DiskState::rules_failed_own: claims from `log` for the disk over `members`.
std::function<bool(const Below&)> own_failures(const std::shared_ptr<FireLog>& log, std::vector<std::string> members);

class FaultTally {
public:
    explicit FaultTally(const std::vector<FaultOption>& rules) : rules_(rules), fired_(rules.size()) {}

    bool empty() const { return rules_.empty(); }
    // A member's fault layer, new at each boot: the rules that apply to it are added, each with what is
    // left of its TIMES after the boots before (the restart after a power cut does not fire it afresh).
    void arm(const std::string& member, const std::shared_ptr<sim::FaultInjectStorage>& layer);
    // A disk the host found, with the members below it; its failed requests are counted from now on.
    void watch(const std::shared_ptr<DiskState>& disk, const std::vector<std::string>& members);
    // Everything caught since the last call counts for the stage that ends; then `stage` begins.
    void enter(const std::string& stage);
    // The boot is over: the count is brought up to date and its disks are let go.
    void end_boot();

    // Requests the rules failed so far, and reads whose byte they flipped.
    uint64_t failures() { return caught(true); }
    uint64_t flips() { return caught(false); }
    // Members' flushes the rules failed so far: the driver may refuse that member's flushes, and with them
    // every save that reaches it, from then on.
    uint64_t flushes_failed();
    // Requests caught so far (failed or flipped) by the rules `which` picks.
    uint64_t caught_by(const std::function<bool(const FaultOption&)>& which);
    // ... in `stage` (of every boot so far) only.
    uint64_t caught_in(const std::string& stage, const std::function<bool(const FaultOption&)>& which);
    // Said after the run (`lines`): what each rule did, per member and stage, and per disk what the host
    // saw of it; `failures` gets why the run fails: a rule that never fired (when the run is `complete`,
    // not stopped early), or failures the host saw before any was injected below the disk.
    // `workload_ran`: a rule that fired only outside a workload that ran is warned of.
    void report(bool complete, bool workload_ran, std::vector<std::string>& lines,
                std::vector<std::string>& failures) const;
    std::string json() const;  // per rule and member: asked, fired, and by stage
    const std::shared_ptr<FireLog>& fires() const { return fires_; }

private:
    struct Armed {
        size_t rule;
        std::string member;
        std::shared_ptr<sim::FaultInjectStorage> layer;
        size_t index;       // the rule's place in the layer
        uint64_t seen = 0;  // what the layer had counted at the last look
    };
    struct Watched {
        std::shared_ptr<DiskState> disk;
        uint64_t seen = 0;
        uint64_t seen_held = 0;
    };
    using ByStage = std::map<std::string, uint64_t>;  // stage -> count
    void collect();  // brings the counts up to now, for the current stage
    uint64_t caught(bool failed);
    bool failing(size_t rule) const;
    std::string stages(const ByStage& counts) const;   // "bring-up 2, workload 18", in stage order
    void note_stage(const std::string& stage);
    void report_rule(size_t rule, std::vector<std::string>& lines, std::vector<std::string>& failures,
                     bool complete, bool workload_ran) const;
    void report_disk(const std::string& disk, std::vector<std::string>& lines,
                     std::vector<std::string>& failures) const;

    std::vector<FaultOption> rules_;
    std::shared_ptr<FireLog> fires_ = std::make_shared<FireLog>();
    std::vector<std::map<std::string, ByStage>> fired_;  // per rule: member -> stage -> requests caught
    std::vector<Armed> armed_;
    std::vector<Watched> watched_;
    std::map<std::string, std::vector<std::string>> disk_members_;
    std::map<std::string, ByStage> host_failed_;          // per disk name
    std::map<std::string, ByStage> host_held_;            // ... failed on pages held after a broken move
    std::vector<std::string> order_;                      // the stages in the order they came
    std::string stage_;
};

}  // namespace simmachine
