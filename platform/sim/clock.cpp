// The virtual clock as the kernel routines show it: interrupt time in 100-ns units (starting at the
// configured clock start), tick count in steps of the 156,250-unit time increment, a 10 MHz performance
// counter, system time from the configured start and local time at a fixed offset. Also the processor
// and NUMA queries.
#include <atomic>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::detail;

namespace sim::detail {

int64_t system_time(Kernel& m)
{
    return m.config.system_time_start + int64_t(m.now.load() - m.config.clock_start);
}

}  // namespace sim::detail

namespace {

// Days since 1601-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t days_since_1601, int64_t& y, unsigned& mo, unsigned& d)
{
    // Shift to days since 0000-03-01 (the algorithm's epoch).
    int64_t z = days_since_1601 + 584694;  // 1601-01-01 is day 584,694 after 0000-03-01
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t yy = int64_t(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    mo = mp < 10 ? mp + 3 : mp - 9;
    y = yy + (mo <= 2 ? 1 : 0);
}

}  // namespace

extern "C" {

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = system_time(machine()); }

void KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    TickCount->QuadPart = LONGLONG(machine().now.load() / kTimeIncrement);
}

ULONG KeQueryTimeIncrement(void) { return kTimeIncrement; }

ULONGLONG KeQueryInterruptTime(void) { return machine().now.load(); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    Kernel& m = machine();
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = kPerformanceFrequency;
    // Follows the virtual clock, but two readings always differ, as they do on hardware.
    Lock lk(m.mu);
    uint64_t v = m.now.load();
    if (v <= m.perf_last)
        v = m.perf_last + 1;
    m.perf_last = v;
    LARGE_INTEGER r;
    r.QuadPart = LONGLONG(v);
    return r;
}

void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    LocalTime->QuadPart = SystemTime->QuadPart + machine().config.local_time_offset;
}

void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    int64_t t = Time->QuadPart < 0 ? 0 : Time->QuadPart;
    int64_t days = t / (86400LL * 10000000);
    int64_t rest = t % (86400LL * 10000000);
    int64_t y;
    unsigned mo, d;
    civil_from_days(days, y, mo, d);
    TimeFields->Year = SHORT(y);
    TimeFields->Month = SHORT(mo);
    TimeFields->Day = SHORT(d);
    TimeFields->Hour = SHORT(rest / (3600LL * 10000000));
    TimeFields->Minute = SHORT(rest / (60LL * 10000000) % 60);
    TimeFields->Second = SHORT(rest / 10000000 % 60);
    TimeFields->Milliseconds = SHORT(rest / 10000 % 1000);
    TimeFields->Weekday = SHORT((days + 1) % 7);  // 1601-01-01 was a Monday; Sunday is 0
}

// ---- processors ----------------------------------------------------------------------------------

namespace {

// A thread outside the simulated machine (a test's or a benchmark's own thread) runs on a processor of
// the host all the same, in parallel with the others: each gets a number of its own at its first ask,
// up to the 64 of one group, so that per-processor state is not shared between such threads. Users of
// the number that index the machine's processors take it modulo their count.
constexpr uint32_t kOutsideProcessors = 64;
std::atomic<uint32_t> g_outside_threads{0};

constexpr uint32_t kNoIndex = 0xFFFFFFFF;
thread_local uint32_t tls_outside_index = kNoIndex;

ULONG outside_thread_processor()
{
    if (tls_outside_index == kNoIndex)
        tls_outside_index = g_outside_threads.fetch_add(1, std::memory_order_relaxed) % kOutsideProcessors;
    return tls_outside_index;
}

}  // namespace

ULONG KeGetCurrentProcessorNumber(void)
{
    SimThread* t = self();
    if (t == nullptr)
        return outside_thread_processor();
    return t->processor != kNoProcessor ? t->processor : 0;
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber)
{
    ULONG n = KeGetCurrentProcessorNumber();
    if (ProcNumber) {
        ProcNumber->Group = 0;
        ProcNumber->Number = UCHAR(n);
        ProcNumber->Reserved = 0;
    }
    return n;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
    ULONG n = machine().config.processors;
    if (ActiveProcessors)
        *ActiveProcessors = n >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << n) - 1;
    return n;
}

ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber)
{
    if (GroupNumber != 0 && GroupNumber != ALL_PROCESSOR_GROUPS)
        return 0;
    return machine().config.processors;
}

USHORT KeQueryActiveGroupCount(void) { return 1; }

NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber)
{
    if (ProcIndex >= machine().config.processors)
        return STATUS_INVALID_PARAMETER;
    ProcNumber->Group = 0;
    ProcNumber->Number = UCHAR(ProcIndex);
    ProcNumber->Reserved = 0;
    return STATUS_SUCCESS;
}

ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER ProcNumber)
{
    if (ProcNumber->Group != 0 || ProcNumber->Number >= machine().config.processors)
        return 0xFFFFFFFF;  // INVALID_PROCESSOR_INDEX
    return ProcNumber->Number;
}

NTSTATUS KeQueryNodeActiveAffinity(USHORT NodeNumber, PGROUP_AFFINITY Affinity, PUSHORT Count)
{
    Kernel& m = machine();
    KAFFINITY mask = 0;
    USHORT count = 0;
    for (auto& p : m.procs)
        if (p.node == NodeNumber) {
            mask |= KAFFINITY(1) << p.index;
            ++count;
        }
    if (Affinity) {
        std::memset(Affinity, 0, sizeof *Affinity);
        Affinity->Mask = mask;
        Affinity->Group = 0;
    }
    if (Count)
        *Count = count;
    return NodeNumber < m.config.nodes ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

USHORT KeQueryHighestNodeNumber(void) { return USHORT(machine().config.nodes - 1); }

USHORT KeGetCurrentNodeNumber(void)
{
    Kernel& m = machine();
    return m.procs[KeGetCurrentProcessorNumber() % m.procs.size()].node;
}

}  // extern "C"
