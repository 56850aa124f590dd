// What the driver tells the debugger and the event log, captured for tests: DbgPrint, DbgPrintEx and
// StorPortDebugPrint output, RtlAssert (recorded; execution goes on), DbgBreakPoint, and error-log
// entries with their insertion strings.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <shared_mutex>

#include "adaptive_mutex.h"
#include "kernel_internal.h"
#include "storport.h"

using namespace sim;
using namespace sim::detail;

namespace {

constexpr size_t kDebuggerLimit = 512;  // the debugger takes at most this much of one print

sim::AdaptiveMutex g_mu;  // assertions, breakpoints, the error log; the echo of prints
std::atomic<uint64_t> g_failed_asserts{0};               // process-wide, never reset
std::atomic<uint64_t> g_failed_asserts_acknowledged{0};  // the total when a test last acknowledged
std::atomic<bool> g_abort_on_failed_assert{false};

// The captured lines. Every processor prints on its request path (a line per command), so each simulated
// processor keeps its own lines, numbered from one sequence, and a read puts them back in that order. The
// limit holds exactly where it shows: a read first drops the oldest lines beyond it, as does a writer
// once the lines pass it by a margin (which bounds the memory).
constexpr size_t kOutsideShard = 64;  // threads of no processor, and callers outside the machine
constexpr size_t kShards = kOutsideShard + 1;
constexpr size_t kDefaultLineLimit = size_t(1) << 18;
constexpr size_t kTrimMarginDivisor = 8;  // a writer trims at limit + limit / 8 (and a few) lines
constexpr size_t kTrimMarginMin = 64;

struct Numbered {
    uint64_t seq;
    DebugLine line;
};
struct Shard {
    sim::AdaptiveMutex mu;
    std::deque<Numbered> lines;
};
Shard g_shards[kShards];
std::atomic<uint64_t> g_seq{0};
std::atomic<size_t> g_kept{0};  // lines in all shards
// The limit the kept lines follow (the latest print's; changed with all shards locked), and what went
// past it (all shards locked).
std::atomic<size_t> g_limit{kDefaultLineLimit};
uint64_t g_dropped = 0;

// Prints hold it shared (and their shard's lock); what reads or trims every shard holds it alone.
sim::SpinSharedMutex g_shards_mu;

class AllShards {
public:
    AllShards() { g_shards_mu.lock(); }
    ~AllShards() { g_shards_mu.unlock(); }
    AllShards(const AllShards&) = delete;
    AllShards& operator=(const AllShards&) = delete;
};

// All shards locked: the oldest lines beyond `limit` dropped. Lines are numbered when kept and leave
// oldest first (or all at once), so the kept ones are the last numbers handed out.
void trim_locked(size_t limit)
{
    const uint64_t next = g_seq.load(std::memory_order_relaxed);
    if (g_kept.load(std::memory_order_relaxed) <= limit)
        return;
    const uint64_t first_kept = next - limit;
    size_t kept = 0;
    for (auto& s : g_shards) {
        while (!s.lines.empty() && s.lines.front().seq < first_kept) {
            s.lines.pop_front();
            ++g_dropped;
        }
        kept += s.lines.size();
    }
    g_kept.store(kept, std::memory_order_relaxed);
}

// All shards locked: the kept lines, oldest first, past the limit dropped first.
std::vector<const DebugLine*> merged_locked()
{
    trim_locked(g_limit.load(std::memory_order_relaxed));
    const size_t kept = g_kept.load(std::memory_order_relaxed);
    const uint64_t first = g_seq.load(std::memory_order_relaxed) - kept;
    std::vector<const DebugLine*> out(kept, nullptr);
    for (auto& s : g_shards)
        for (auto& n : s.lines)
            out[size_t(n.seq - first)] = &n.line;
    return out;
}

void clear_lines_locked()
{
    for (auto& s : g_shards)
        s.lines.clear();
    g_kept.store(0, std::memory_order_relaxed);
}

size_t line_limit(Kernel* m) { return m ? m->config.debug_line_limit : kDefaultLineLimit; }

void keep(DebugLine line, size_t limit)
{
    if (limit != g_limit.load(std::memory_order_relaxed)) {
        // Rare: a print under another limit than the one before (no machine, or another machine's) finds
        // what the old limit kept, then follows its own.
        AllShards all;
        trim_locked(g_limit.load(std::memory_order_relaxed));
        g_limit.store(limit, std::memory_order_relaxed);
    }
    SimThread* t = tls_self;
    const size_t shard = t != nullptr && t->processor < kOutsideShard ? t->processor : kOutsideShard;
    size_t kept;
    {
        std::shared_lock<sim::SpinSharedMutex> r(g_shards_mu);
        Shard& s = g_shards[shard];
        std::lock_guard<std::mutex> g(s.mu);
        // Numbered under the shard's lock: a shard's lines stay in sequence order.
        s.lines.push_back(Numbered{g_seq.fetch_add(1, std::memory_order_relaxed), std::move(line)});
        kept = g_kept.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    const size_t margin = std::max(kTrimMarginMin, limit / kTrimMarginDivisor);
    if (kept > limit + margin) {
        AllShards all;
        trim_locked(g_limit.load(std::memory_order_relaxed));
    }
}

std::vector<Assertion> g_asserts;
std::vector<ErrorLogEntry> g_errorlog;
uint32_t g_breaks = 0;

struct PendingEntry {
    const void* io_object;
    size_t size;
};
std::unordered_map<void*, PendingEntry> g_pending;  // allocated, not yet written

std::atomic<uint32_t> g_filter_level{kDebugKeepEveryLevel};
std::function<void(const std::string&)> g_line_hook;  // set by a test between runs of the machine

void capture(DebugLine::Source source, uint32_t component, uint32_t level, const char* format, va_list ap)
{
    if (source != DebugLine::Source::DbgPrint && level > g_filter_level.load(std::memory_order_relaxed))
        return;
    char buf[kDebuggerLimit];
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0)
        buf[0] = 0;
    Kernel* m = machine_if_booted();
    DebugLine line{source, component, level, buf, m ? m->now.load() : 0};
    if (m && m->config.echo_debug_output) {
        std::lock_guard<std::mutex> g(g_mu);
        std::fputs(buf, stderr);
    }
    keep(std::move(line), line_limit(m));
    if (g_line_hook)
        g_line_hook(buf);
}

std::string narrow(const std::u16string& s)
{
    std::string r;
    for (char16_t c : s)
        r.push_back(c < 0x80 ? char(c) : '?');
    return r;
}

}  // namespace

namespace sim::detail {

void reset_captures()
{
    g_filter_level.store(kDebugKeepEveryLevel, std::memory_order_relaxed);
    g_line_hook = nullptr;
    {
        AllShards all;
        clear_lines_locked();
        g_dropped = 0;
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_asserts.clear();
        g_errorlog.clear();
        g_breaks = 0;
    }
    reset_violations();
}

std::vector<std::string> errorlog_leaks_and_free()
{
    std::vector<std::string> out;
    std::vector<void*> entries;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto& [p, e] : g_pending) {
            out.push_back(fmt("error-log entry %p of %zu bytes allocated but never written", p, e.size));
            entries.push_back(p);
        }
        g_pending.clear();
    }
    for (void* p : entries)
        pool_free(p);
    return out;
}

}  // namespace sim::detail

namespace sim {

std::vector<DebugLine> debug_lines()
{
    AllShards all;
    std::vector<DebugLine> out;
    for (const DebugLine* l : merged_locked())
        out.push_back(*l);
    return out;
}

uint64_t debug_lines_dropped()
{
    AllShards all;
    trim_locked(g_limit.load(std::memory_order_relaxed));
    return g_dropped;
}

std::string debug_text()
{
    AllShards all;
    std::string s;
    for (const DebugLine* l : merged_locked())
        s += l->text;
    return s;
}

void set_debug_filter_level(uint32_t max_level) { g_filter_level.store(max_level, std::memory_order_relaxed); }

void set_debug_line_hook(std::function<void(const std::string&)> hook) { g_line_hook = std::move(hook); }

void clear_debug_lines()
{
    AllShards all;
    trim_locked(g_limit.load(std::memory_order_relaxed));  // what went past the limit stays counted
    clear_lines_locked();
}

std::vector<Assertion> assertions()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_asserts;
}

void clear_assertions()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_asserts.clear();
}

uint64_t failed_asserts_total() { return g_failed_asserts.load(); }
void acknowledge_failed_asserts() { g_failed_asserts_acknowledged.store(g_failed_asserts.load()); }
uint64_t failed_asserts_acknowledged() { return g_failed_asserts_acknowledged.load(); }
void set_abort_on_failed_assert(bool abort) { g_abort_on_failed_assert.store(abort); }

uint32_t breakpoints()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_breaks;
}

std::vector<ErrorLogEntry> error_log()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_errorlog;
}

void clear_error_log()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_errorlog.clear();
}

}  // namespace sim

extern "C" {

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    capture(DebugLine::Source::DbgPrint, 0, 0, Format, ap);
    va_end(ap);
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    capture(DebugLine::Source::DbgPrintEx, ComponentId, Level, Format, ap);
    va_end(ap);
    return STATUS_SUCCESS;
}

void StorPortDebugPrint(ULONG DebugPrintLevel, PCSTR DebugMessage, ...)
{
    va_list ap;
    va_start(ap, DebugMessage);
    capture(DebugLine::Source::StorPort, 0, DebugPrintLevel, DebugMessage, ap);
    va_end(ap);
}

void DbgBreakPoint(void)
{
    std::lock_guard<std::mutex> g(g_mu);
    ++g_breaks;
}

void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message)
{
    Assertion a{FailedAssertion ? static_cast<const char*>(FailedAssertion) : "",
                FileName ? static_cast<const char*>(FileName) : "", Message ? Message : "", LineNumber};
    std::string text = fmt("*** Assertion failed: %s%s%s\n***   Source File: %s, line %u\n\n", a.message.c_str(),
                           a.message.empty() ? "" : " ", a.expression.c_str(), a.file.c_str(), LineNumber);
    std::string where = fmt("%s:%u: %s", a.file.c_str(), LineNumber, a.expression.c_str());
    if (g_abort_on_failed_assert.load()) {
        // Here, not after the caller returns, so that the stack still shows who passed what.
        std::fprintf(stderr, "simkernel: driver assert failed: %s\n", where.c_str());
        std::abort();
    }
    Kernel* m = machine_if_booted();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_asserts.push_back(std::move(a));
        if (m && m->config.echo_debug_output)
            std::fputs(text.c_str(), stderr);
    }
    keep(DebugLine{DebugLine::Source::DbgPrint, 0, 0, text, m ? m->now.load() : 0}, line_limit(m));
    g_failed_asserts.fetch_add(1);
    // Execution goes on, as the product's answer after the assert must be exercised; the checker's
    // record is what fails the test or the run.
    violation(Rule::FailedAssert, where);
}

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize)
{
    if (IoObject == nullptr || EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE)
        return nullptr;
    SimThread* t = self();
    if (t && t->irql > DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("IoAllocateErrorLogEntry at IRQL %d", KIRQL(t->irql)));
    void* p = pool_alloc(EntrySize, tag("IoEL"), kAllocErrorLog, true);
    if (p == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> g(g_mu);
    g_pending[p] = PendingEntry{IoObject, EntrySize};
    return p;
}

void IoWriteErrorLogEntry(PVOID ElEntry)
{
    PendingEntry e;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_pending.find(ElEntry);
        if (it == g_pending.end()) {
            violation(Rule::Other, fmt("IoWriteErrorLogEntry of %p, which IoAllocateErrorLogEntry did not give", ElEntry));
            return;
        }
        e = it->second;
        g_pending.erase(it);
    }
    ErrorLogEntry out;
    out.io_object = e.io_object;
    const auto* bytes = static_cast<const uint8_t*>(ElEntry);
    out.bytes.assign(bytes, bytes + e.size);
    std::memcpy(&out.packet, ElEntry, sizeof out.packet);
    Kernel* m = machine_if_booted();
    out.time = m ? m->now.load() : 0;
    // Insertion strings: NumberOfStrings NUL-terminated UTF-16 strings from StringOffset, inside the entry.
    size_t off = out.packet.StringOffset;
    for (unsigned i = 0; i < out.packet.NumberOfStrings && off + 2 <= e.size; ++i) {
        std::u16string s;
        while (off + 2 <= e.size) {
            char16_t c = char16_t(bytes[off] | bytes[off + 1] << 8);
            off += 2;
            if (c == 0)
                break;
            s.push_back(c);
        }
        out.strings_narrow.push_back(narrow(s));
        out.strings.push_back(std::move(s));
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_errorlog.push_back(std::move(out));
    }
    pool_free(ElEntry);
}

}  // extern "C"
