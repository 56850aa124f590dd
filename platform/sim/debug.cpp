// What the driver tells the debugger and the event log, captured for tests: DbgPrint, DbgPrintEx and
// StorPortDebugPrint output, RtlAssert (recorded; execution goes on), DbgBreakPoint, and error-log
// entries with their insertion strings.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "adaptive_mutex.h"
#include "kernel_internal.h"
#include "storport.h"

using namespace sim;
using namespace sim::detail;

namespace {

constexpr size_t kDebuggerLimit = 512;  // the debugger takes at most this much of one print

sim::AdaptiveMutex g_mu;  // every processor prints on its request path
std::atomic<uint64_t> g_failed_asserts{0};               // process-wide, never reset
std::atomic<uint64_t> g_failed_asserts_acknowledged{0};  // the total when a test last acknowledged
std::deque<DebugLine> g_lines;
uint64_t g_dropped = 0;

void keep(DebugLine line, size_t limit)
{
    g_lines.push_back(std::move(line));
    while (g_lines.size() > limit && !g_lines.empty()) {
        g_lines.pop_front();
        ++g_dropped;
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

void capture(DebugLine::Source source, uint32_t component, uint32_t level, const char* format, va_list ap)
{
    char buf[kDebuggerLimit];
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0)
        buf[0] = 0;
    Kernel* m = machine_if_booted();
    DebugLine line{source, component, level, buf, m ? m->now.load() : 0};
    std::lock_guard<std::mutex> g(g_mu);
    if (m && m->config.echo_debug_output)
        std::fputs(buf, stderr);
    keep(std::move(line), m ? m->config.debug_line_limit : size_t(1) << 18);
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
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_lines.clear();
        g_dropped = 0;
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
    std::lock_guard<std::mutex> g(g_mu);
    return std::vector<DebugLine>(g_lines.begin(), g_lines.end());
}

uint64_t debug_lines_dropped()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_dropped;
}

std::string debug_text()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::string s;
    for (auto& l : g_lines)
        s += l.text;
    return s;
}

void clear_debug_lines()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.clear();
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
    Kernel* m = machine_if_booted();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_asserts.push_back(std::move(a));
        keep(DebugLine{DebugLine::Source::DbgPrint, 0, 0, text, m ? m->now.load() : 0},
             m ? m->config.debug_line_limit : size_t(1) << 18);
        if (m && m->config.echo_debug_output)
            std::fputs(text.c_str(), stderr);
    }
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
