// The rule checker's record: what Windows would punish (a wait at raised IRQL, a recursive spin lock,
// leaks at unload...) is collected here for tests to read, and can abort the run instead.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel_internal.h"

namespace sim::detail {
namespace {

// Guards the record and the abort flag below. handle_deadlock and thread_exit report with
// Kernel::mu held, so g_mu nests inside it: code holding g_mu must not take Kernel::mu.
std::mutex g_mu;
std::vector<Violation> g_violations;  // the first kKept of them
std::map<Rule, size_t> g_counts;      // all of them
std::map<Rule, uint64_t> g_totals;    // all of them since the process started: never cleared
// The value g_totals had when the rule was last acknowledged, not a number of acknowledgements.
std::map<Rule, uint64_t> g_acknowledged;
bool g_abort = false;
constexpr size_t kKept = 1 << 16;

}  // namespace

// Text past 1023 characters is cut silently; describe_threads calls this once per thread, so the
// limit applies to each piece and not to the whole description.
std::string fmt(const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// May run with no machine booted; the time is then recorded as 0.
void violation(Rule rule, const std::string& text)
{
    Kernel* m = machine_if_booted();
    Violation v{rule, text, m ? m->now.load() : 0, current_thread_name()};
    std::lock_guard<std::mutex> g(g_mu);
    // Either switch is enough to abort. It happens before anything is recorded, so the fatal
    // violation appears on stderr only.
    if (g_abort || (m && m->config.abort_on_violation)) {
        std::fprintf(stderr, "simkernel: rule violated (%s) in %s: %s\n", rule_name(rule), v.thread.c_str(), text.c_str());
        std::abort();
    }
    ++g_counts[rule];
    ++g_totals[rule];
    // Only the stored texts are bounded: after 65,536 entries violation_count keeps growing while
    // violations() stays the same size.
    if (g_violations.size() < kKept)
        g_violations.push_back(std::move(v));
}

// Leaves the totals, the acknowledged marks and the abort flag as they are.
void reset_violations()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_violations.clear();
    g_counts.clear();
}

}  // namespace sim::detail

namespace sim {

const char* rule_name(Rule rule)
{
    switch (rule) {
    case Rule::WaitAtRaisedIrql: return "wait at raised IRQL";
    case Rule::WaitHoldingSpinLock: return "wait holding a spin lock";
    case Rule::RecursiveSpinLock: return "recursive spin lock";
    case Rule::SpinLockNotHeld: return "release of a spin lock not held";
    case Rule::BadIrql: return "bad IRQL";
    case Rule::WorkItemQueuedTwice: return "work item queued twice";
    case Rule::WorkItemMisuse: return "work item misuse";
    case Rule::PoolMisuse: return "pool misuse";
    case Rule::PoolLeak: return "pool leak";
    case Rule::MappingLeak: return "mapping leak";
    case Rule::MdlLeak: return "MDL leak";
    case Rule::HandleLeak: return "handle leak";
    case Rule::LeftAtShutdown: return "left at shutdown";
    case Rule::ThreadExitRaised: return "ended at raised IRQL";
    case Rule::Deadlock: return "deadlock";
    case Rule::ForeignThread: return "foreign thread";
    case Rule::StorPort: return "StorPort";
    case Rule::FailedAssert: return "failed assert";
    case Rule::IrpMisuse: return "IRP misuse";
    case Rule::IrpLeak: return "IRP leak";
    case Rule::UnmappedMemory: return "physical address of unmapped memory";
    case Rule::Other: return "other";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // about a rule without a name.
    return "?";
}

// Returns a copy made under the lock, so the caller can walk it while other threads report.
std::vector<Violation> violations()
{
    std::lock_guard<std::mutex> g(detail::g_mu);
    return detail::g_violations;
}

size_t violation_count(Rule rule)
{
    std::lock_guard<std::mutex> g(detail::g_mu);
    auto it = detail::g_counts.find(rule);
    return it == detail::g_counts.end() ? 0 : it->second;
}

void clear_violations()
{
    std::lock_guard<std::mutex> g(detail::g_mu);
    detail::g_violations.clear();
    detail::g_counts.clear();
}

void report_violation(Rule rule, const std::string& text) { detail::violation(rule, text); }

uint64_t violations_total(Rule rule)
{
    std::lock_guard<std::mutex> g(detail::g_mu);
    auto it = detail::g_totals.find(rule);
    return it == detail::g_totals.end() ? 0 : it->second;
}

// With 3 violations so far the mark becomes 3; one more makes the total 4, and the difference of 1
// shows it came after the acknowledgement.
void acknowledge_violations(Rule rule)
{
    std::lock_guard<std::mutex> g(detail::g_mu);
    detail::g_acknowledged[rule] = detail::g_totals[rule];
}

uint64_t violations_acknowledged(Rule rule)
{
    std::lock_guard<std::mutex> g(detail::g_mu);
    auto it = detail::g_acknowledged.find(rule);
    return it == detail::g_acknowledged.end() ? 0 : it->second;
}

// Passing false does not override a machine configured with abort_on_violation.
void set_abort_on_violation(bool abort)
{
    std::lock_guard<std::mutex> g(detail::g_mu);
    detail::g_abort = abort;
}

}  // namespace sim
