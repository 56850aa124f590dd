/*
 * Turns the counts and latencies gathered per disk into text lines, JSON and an SVG plot. Each
 * finished request goes into an OpFigures with its histogram and into a Timeline, whose buckets
 * double in width as the run grows; both can be merged, which is how tier_rows builds one row from
 * several disks. Times are kept in 100 ns units and converted only on output, and rates are taken
 * over a span without the pauses. plot_svg puts a throughput panel per row, one latency panel and
 * an optional hot set panel under each other, cutting the curves where a pause lies. A timeline's
 * start must be set before requests are added, since buckets count from it.
 */
#include "figures.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

namespace simmachine {
namespace {

constexpr double kUnitsPerSecond = 1e7;     // the virtual clock counts 100 ns
constexpr double kUnitsPerMicrosecond = 10;
constexpr uint64_t kInitialBucketWidth = 1000;  // 100 us

// 500 requests over 25,000,000 units (2.5 s) give 200 per second. An empty span gives 0 instead of
// a division by zero.
double per_second(uint64_t amount, uint64_t span_100ns)
{
    return span_100ns == 0 ? 0.0 : double(amount) * kUnitsPerSecond / double(span_100ns);
}

double us(uint64_t v) { return double(v) / kUnitsPerMicrosecond; }

constexpr uint32_t kBinaryStep = 1024;

}  // namespace

std::string binary_size(uint64_t bytes)
{
    char text[32];
    // Only GiB keeps a decimal; the smaller units are cut down to whole numbers, so 2047 bytes
    // print as "1 KiB".
    const uint64_t kib = bytes / kBinaryStep, mib = kib / kBinaryStep, gib = mib / kBinaryStep;
    if (gib != 0)
        std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / kBinaryStep / kBinaryStep / kBinaryStep);
    else if (mib != 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " MiB", mib);
    else if (kib != 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " KiB", kib);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
}

namespace {

std::string op_text(const char* what, const OpFigures& f, uint64_t span)
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s %" PRIu64 " (%.1f MB): %.0f IOPS, %.2f MB/s, latency p50 %.0f us, p99 %.0f us, max %.0f us",
                  what, f.ops, double(f.bytes) / kBytesPerMB, per_second(f.ops, span),
                  per_second(f.bytes, span) / kBytesPerMB, us(f.latency.percentile(0.5)),
                  us(f.latency.percentile(0.99)), us(f.latency.max()));
    return buf;
}

std::string op_json(const OpFigures& f, uint64_t span)
{
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "{\"ops\": %" PRIu64 ", \"bytes\": %" PRIu64 ", \"iops\": %.3f, \"mb_per_s\": %.6f, "
                  "\"latency_us\": {\"p50\": %.1f, \"p99\": %.1f, \"max\": %.1f}}",
                  f.ops, f.bytes, per_second(f.ops, span), per_second(f.bytes, span) / kBytesPerMB,
                  us(f.latency.percentile(0.5)), us(f.latency.percentile(0.99)), us(f.latency.max()));
    return buf;
}

}  // namespace

// Values below L = kLinear get a bucket each. Above that, every doubling of the value is split
// into L buckets, so the relative error stays about the same at any size. The ranges join without
// a gap: L to 2L - 1 have shift 0 and map to themselves, and 2L and 2L + 1 share index 2L.
uint32_t LatencyHistogram::index(uint64_t v)
{
    constexpr uint64_t kLinear = uint64_t(1) << kSubBucketBits;
    if (v < kLinear)
        return uint32_t(v);
    // The early return also keeps 0 away from __builtin_clzll, whose result is undefined for it.
    uint32_t exponent = 63 - uint32_t(__builtin_clzll(v));
    uint32_t shift = exponent - kSubBucketBits;
    return ((shift + 1) << kSubBucketBits) + uint32_t((v >> shift) - kLinear);
}

// The inverse of index, giving the largest value that falls in the bucket: for index 2L the shift
// is 1 and the result ((L + 1) << 1) - 1 = 2L + 1. Percentiles are thus rounded up, never down.
uint64_t LatencyHistogram::value(uint32_t i)
{
    constexpr uint64_t kLinear = uint64_t(1) << kSubBucketBits;
    if (i < kLinear)
        return i;
    uint32_t shift = (i >> kSubBucketBits) - 1;
    uint64_t top = kLinear + (i & (kLinear - 1));
    return ((top + 1) << shift) - 1;
}

void LatencyHistogram::add(uint64_t v)
{
    counts_[index(v)]++;
    count_++;
    // Kept exactly, because the buckets know a large value only roughly.
    max_ = std::max(max_, v);
}

// Adding the counts bucket by bucket gives true percentiles of the joined samples, which averaging
// two percentiles would not.
void LatencyHistogram::merge(const LatencyHistogram& o)
{
    for (uint32_t i = 0; i < kBuckets; i++)
        counts_[i] += o.counts_[i];
    count_ += o.count_;
    max_ = std::max(max_, o.max_);
}

uint64_t LatencyHistogram::percentile(double fraction) const
{
    if (count_ == 0)
        return 0;
    // The rank counts from 1: half of 5 samples is 2.5, so the third smallest is taken. A fraction
    // of 0 still asks for the first sample.
    uint64_t rank = std::max<uint64_t>(1, uint64_t(std::ceil(fraction * double(count_))));
    uint64_t seen = 0;
    for (uint32_t i = 0; i < kBuckets; i++) {
        seen += counts_[i];
        if (seen >= rank)
            return std::min(value(i), max_);
    }
    return max_;
}

void OpFigures::add(uint64_t bytes_moved, uint64_t latency_100ns)
{
    ops++;
    bytes += bytes_moved;
    latency.add(latency_100ns);
}

void OpFigures::merge(const OpFigures& o)
{
    ops += o.ops;
    bytes += o.bytes;
    latency.merge(o.latency);
}

// Joins neighbours in place: buckets 0 and 1 become 0, 2 and 3 become 1, and an odd last one moves
// alone, so 5 buckets become 3. Writing to b / 2 never overwrites a bucket still to be read. The
// start stays put, so only the width changes what an index means.
void Timeline::widen()
{
    for (size_t b = 0; b < buckets.size(); b += 2) {
        Bucket m = buckets[b];
        if (b + 1 < buckets.size()) {
            m.ops += buckets[b + 1].ops;
            m.bytes += buckets[b + 1].bytes;
            m.latency_sum += buckets[b + 1].latency_sum;
            m.latency_max = std::max(m.latency_max, buckets[b + 1].latency_max);
        }
        buckets[b / 2] = m;
    }
    buckets.resize((buckets.size() + 1) / 2);
    width *= 2;
}

void Timeline::add(uint64_t at, uint64_t bytes_moved, uint64_t latency_100ns)
{
    // A width of 0 marks a timeline nothing was added to; merge and time_axis rely on that as
    // well.
    if (width == 0)
        width = kInitialBucketWidth;
    // An earlier time is put in the first bucket. The subtraction below is unsigned and would
    // otherwise wrap to a huge offset.
    if (at < start)
        at = start;
    // Widening before the index is taken keeps the list at no more than 2 * kTimelineBuckets
    // entries, however long the run. At the initial width an offset of 5500 units falls in bucket
    // 5, and after one widening in bucket 2.
    while ((at - start) / width >= 2 * kTimelineBuckets)
        widen();
    const uint64_t i = (at - start) / width;
    if (buckets.size() <= i)
        buckets.resize(i + 1);
    Bucket& b = buckets[i];
    b.ops++;
    b.bytes += bytes_moved;
    b.latency_sum += latency_100ns;
    b.latency_max = std::max(b.latency_max, latency_100ns);
}

void Timeline::merge(const Timeline& o)
{
    // An empty side has to be dealt with first: widening doubles the width, so the loops below
    // would never end on a width of 0.
    if (o.width == 0)
        return;
    if (width == 0) {
        *this = o;
        return;
    }
    assert(o.start == start);  // a tier's disks start their workload together
    Timeline other = o;
    // Widths are the initial width doubled some number of times, so widening the finer side always
    // arrives at the other's width. The argument is const, hence the copy.
    while (width < other.width)
        widen();
    while (other.width < width)
        other.widen();
    if (buckets.size() < other.buckets.size())
        buckets.resize(other.buckets.size());
    for (size_t i = 0; i < other.buckets.size(); i++) {
        Bucket& b = buckets[i];
        const Bucket& x = other.buckets[i];
        b.ops += x.ops;
        b.bytes += x.bytes;
        b.latency_sum += x.latency_sum;
        b.latency_max = std::max(b.latency_max, x.latency_max);
    }
    while (buckets.size() > 2 * kTimelineBuckets)
        widen();
}

// Time from the first to the last request less the pauses within it; `paused` returns what was
// taken off. For a span of 0 to 100 and a pause of 90 to 120, paused is 10 and the result 90. The
// pauses must not overlap one another, or the shared part is taken off twice.
uint64_t active_span(uint64_t first, uint64_t last, const std::vector<Pause>& pauses, uint64_t& paused)
{
    paused = 0;
    if (last <= first)
        return 0;
    for (const Pause& p : pauses) {
        const uint64_t from = std::max(first, p.from), to = std::min(last, p.to);
        if (to > from)
            paused += to - from;
    }
    // The limit keeps the unsigned result from wrapping below zero.
    return last - first - std::min(paused, last - first);
}

namespace {
// Atomic, so the word can be asked for on one thread while another sets the clock.
std::atomic<bool> g_host_clock{false};
}  // namespace

void set_host_clock(bool host) { g_host_clock = host; }
const char* clock_word() { return g_host_clock ? "real" : "virtual"; }

std::string format_row(const FigureRow& row)
{
    const DiskStats& s = row.stats;
    char tail[240];
    char failed[64] = "";
    // Stays empty without errors, so the line then says nothing about failures.
    if (s.errors != 0)
        std::snprintf(failed, sizeof failed, ", %" PRIu64 " requests %s", s.errors,
                      row.injected ? "failed as injected" : "FAILED");
    int n = std::snprintf(tail, sizeof tail, "; %" PRIu64 " %s, %" PRIu64 " flushes%s, over %.3f s %s", s.unmaps,
                          row.member.empty() ? "unmaps" : "trims", s.flushes, failed,
                          double(row.span_100ns) / kUnitsPerSecond, clock_word());
    // snprintf returns the length it wanted to write, which may exceed the buffer. The suffix is
    // added only if the first part fitted, as tail + n would otherwise point past the end.
    if (row.paused_100ns != 0 && n > 0 && size_t(n) < sizeof tail)
        std::snprintf(tail + n, sizeof tail - size_t(n), " (not counting %.3f s %s hibernating)",
                      double(row.paused_100ns) / kUnitsPerSecond, clock_word());
    std::string who = row.disks > 1 ? row.name + " (" + std::to_string(row.disks) + " disks)" : row.name;
    return who + ": " + op_text("reads", s.reads, row.span_100ns) + "; " + op_text("writes", s.writes, row.span_100ns) +
           tail;
}

std::vector<FigureRow> tier_rows(const std::vector<FigureRow>& disks, const std::vector<Pause>& pauses)
{
    std::map<std::string, FigureRow> by_tier;
    for (const FigureRow& d : disks) {
        // The map keeps one row per tier and sorts them by tier name, which is also the order of
        // the result.
        auto [it, fresh] = by_tier.try_emplace(d.tier);
        FigureRow& t = it->second;
        // The first request time is seeded from the tier's first disk, so that the minimum taken
        // below starts from a disk's own value. The row's disk count starts at 0 because each disk
        // adds itself.
        if (fresh) {
            t.name = "tier " + d.tier;
            t.tier = d.tier;
            t.disks = 0;
            t.stats.first_op_at = d.stats.first_op_at;
            t.stats.timeline.start = d.stats.timeline.start;
        }
        t.disks++;
        t.stats.reads.merge(d.stats.reads);
        t.stats.writes.merge(d.stats.writes);
        t.stats.unmaps += d.stats.unmaps;
        t.stats.flushes += d.stats.flushes;
        t.stats.verified_blocks += d.stats.verified_blocks;
        t.stats.errors += d.stats.errors;
        t.stats.mismatches += d.stats.mismatches;
        t.stats.first_op_at = std::min(t.stats.first_op_at, d.stats.first_op_at);
        t.stats.last_op_at = std::max(t.stats.last_op_at, d.stats.last_op_at);
        t.stats.timeline.merge(d.stats.timeline);
        // Worked out again after each disk; the value left after the last one covers the whole
        // tier. It runs from the earliest first request to the latest last one, so the tier's rate
        // is not a sum of the disks' rates.
        t.span_100ns = active_span(t.stats.first_op_at, t.stats.last_op_at, pauses, t.paused_100ns);
    }
    std::vector<FigureRow> rows;
    for (auto& [tier, row] : by_tier)
        rows.push_back(row);
    return rows;
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (uint8_t(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(uint8_t(c)));
            out += esc;
        } else
            out += c;
    }
    return out + "\"";
}

std::string json_rows(const std::vector<FigureRow>& rows)
{
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); i++) {
        const FigureRow& r = rows[i];
        const DiskStats& s = r.stats;
        char counts[400];
        std::snprintf(counts, sizeof counts,
                      "\"disks\": %u, \"%s\": %" PRIu64 ", \"flushes\": %" PRIu64 ", \"verified_blocks\": %" PRIu64
                      ", \"mismatches\": %" PRIu64 ", \"errors\": %" PRIu64 ", \"virtual_s\": %.7f, \"hibernating_s\": %.7f",
                      r.disks, r.member.empty() ? "unmaps" : "trims", s.unmaps, s.flushes, s.verified_blocks,
                      s.mismatches, s.errors, double(r.span_100ns) / kUnitsPerSecond,
                      double(r.paused_100ns) / kUnitsPerSecond);
        std::string member;
        // Rows of a tier's member carry extra keys, and their serial number goes under
        // "drive_serial"; other rows use "serial". Empty drive, serial and mode strings leave
        // their key out.
        if (!r.member.empty()) {
            char share[64];
            std::snprintf(share, sizeof share, ", \"share_of_member_bytes\": %.4f", r.byte_share);
            member = ", \"member\": " + json_string(r.member) +
                     (r.drive.empty() ? "" : ", \"drive\": " + json_string(r.drive)) +
                     (r.serial.empty() ? "" : ", \"drive_serial\": " + json_string(r.serial)) + ", \"below_driver\": true" +
                     share;
        }
        const std::string serial = r.member.empty() && !r.serial.empty() ? ", \"serial\": " + json_string(r.serial) : "";
        const std::string mode = r.mode.empty() ? "" : ", \"drive_mode\": " + json_string(r.mode);
        out += std::string(i ? ", " : "") + "{\"name\": " + json_string(r.name) + serial + mode + ", \"tier\": " + json_string(r.tier) +
               member + ", " + counts + ", \"reads\": " + op_json(s.reads, r.span_100ns) +
               ", \"writes\": " + op_json(s.writes, r.span_100ns) + "}";
    }
    return out + "]";
}

bool write_text_file(const std::string& path, const std::string& text, std::string& error)
{
    // Replaces whatever the file held, so a failed write can leave it cut short.
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered data may reach the disk only then, and a full disk can show up here for the
    // first time.
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

namespace {

constexpr double kPlotLeft = 80, kPlotTop = 40, kCurveWidth = 620, kLegendWidth = 300;
constexpr double kPanelHeight = 140, kPanelGap = 64, kTickLength = 5, kLabelGap = 14;
constexpr int kTimeTicks = 8, kValueTicks = 4;
constexpr double kMinLatencyUs = 0.1;
constexpr int kFewDecades = 2;  // a latency axis this short also gets ticks at 2 and 5 times a decade
constexpr const char* kGridColour = "#d8d8d8";
constexpr const char* kPauseColour = "#ececec";
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};

// Works character by character on the input, so the ampersands it puts in are not escaped again.
std::string xml_text(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
    return out;
}

// Declared apart from the definition because GCC does not take the attribute after the declarator
// of a definition. It lets the compiler check the arguments against the format.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Any length: a curve's points run long.
std::string fmt(const char* format, ...)
{
    va_list ap, again;
    va_start(ap, format);
    // The measuring call uses up the first argument list, so the call that writes needs a copy
    // made beforehand.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about `target` pieces.
double nice_step(double span, int target)
{
    // Written as a negation so that a NaN span ends here too, along with zero and negative ones.
    if (!(span > 0))
        return 1;
    // A span of 7 in 4 pieces gives raw 1.75 and power 1, so the step is 2. A raw value of 6 is
    // above 5 times the power and falls through to 10.
    const double raw = span / target, power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * power >= raw * (1 - 1e-9))
            return m * power;
    return 10 * power;
}

// Digits needed to print multiples of the step exactly: 0.2 needs 1 and 0.05 needs 2. The small
// allowance keeps rounding noise in log10 from adding a digit.
int decimals(double step) { return step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9)); }

double seconds(uint64_t at) { return double(at) / kUnitsPerSecond; }

// The panels' common time axis (machine clock, seconds) and the pauses on it.
struct TimeAxis {
    // to_s must stay above from_s, as x divides by the difference; the code that builds an axis
    // enforces at least one initial bucket width. x does not clamp, so an instant off the axis
    // lands outside the plot.
    double from_s = 0, to_s = 1;
    std::vector<Pause> pauses;
    double x(double t_s) const { return kPlotLeft + kCurveWidth * (t_s - from_s) / (to_s - from_s); }
    // A pause lies between the two instants: no curve joins them.
    bool apart(double a_s, double b_s) const
    {
        for (const Pause& p : pauses)
            if (seconds(p.from) < b_s && seconds(p.to) > a_s)
                return true;
        return false;
    }
};

// One bucket as the plot sees it: where its point lies (the middle of its longest stretch outside the
// pauses) and how long it was not paused. False when the pauses cover it whole.
bool bucket_point(const Timeline& t, size_t i, const TimeAxis& axis, double& at_s, double& active_s)
{
    // Starts with the whole bucket and lets each pause cut the pieces left so far. A bucket of 0
    // to 1000 with a pause of 200 to 500 leaves 0 to 200 and 500 to 1000: 700 units active, with
    // the point at 750.
    std::vector<std::pair<uint64_t, uint64_t>> pieces{{t.start + i * t.width, t.start + (i + 1) * t.width}};
    for (const Pause& p : axis.pauses) {
        std::vector<std::pair<uint64_t, uint64_t>> next;
        for (auto [a, b] : pieces) {
            if (p.to <= a || p.from >= b) {
                next.push_back({a, b});
                continue;
            }
            // A pause inside the piece leaves both ends, one over an edge leaves one, and one that
            // covers it leaves none.
            if (p.from > a)
                next.push_back({a, p.from});
            if (p.to < b)
                next.push_back({p.to, b});
        }
        pieces = next;
    }
    uint64_t active = 0, longest = 0;
    for (auto [a, b] : pieces) {
        active += b - a;
        if (b - a > longest) {
            longest = b - a;
            at_s = seconds(a + (b - a) / 2);
        }
    }
    active_s = seconds(active);
    // When nothing is left, at_s has not been set and the caller must not use it.
    return active != 0;
}

// The points of a curve, cut where a pause lies between two of them; `value` gives a bucket's value
// (false: the bucket has none, and the curve goes on past it).
template <typename Value>
std::vector<std::vector<std::pair<double, double>>> curve(const Timeline& t, const TimeAxis& axis, Value value)
{
    std::vector<std::vector<std::pair<double, double>>> segments;
    double last_s = 0;
    for (size_t i = 0; i < t.buckets.size(); i++) {
        double at_s = 0, active_s = 0, v = 0;
        // The test order matters: `value` is asked only for buckets with some active time, so
        // mb_per_s never divides by zero.
        if (!bucket_point(t, i, axis, at_s, active_s) || !value(t.buckets[i], active_s, v))
            continue;
        // Compared with the last point kept and not the last bucket, so a pause that swallowed
        // whole buckets still cuts the curve.
        if (segments.empty() || axis.apart(last_s, at_s))
            segments.emplace_back();
        segments.back().push_back({at_s, v});
        last_s = at_s;
    }
    return segments;
}

// A panel's frame: the pauses shaded, the grid and ticks of both axes with their labels, its title.
struct Panel {
    double y0 = 0;
    std::string svg;
    void line(const char* cls, double x1, double y1, double x2, double y2, const char* colour)
    {
        svg += fmt("<line class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", cls, x1, y1,
                   x2, y2, colour);
    }
    // The caller gives a finished pixel position, since each panel has its own scale. The label is
    // set 4 lower so that it sits level with its tick.
    void y_tick(double y, const std::string& label)
    {
        line("grid y", kPlotLeft, y, kPlotLeft + kCurveWidth, y, kGridColour);
        line("tick y", kPlotLeft - kTickLength, y, kPlotLeft, y, "#444");
        svg += fmt("<text class=\"tick-label y\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                   kPlotLeft - kTickLength - 2, y + 4, label.c_str());
    }
};

// Leaves the group element open: the caller adds its ticks and curves to the returned panel and
// must finish with close_panel, or the SVG is not well formed.
Panel open_panel(const char* kind, const std::string& series, const std::string& title, double y0,
                 const TimeAxis& axis)
{
    Panel p;
    p.y0 = y0;
    p.svg = fmt("<g class=\"panel\" data-kind=\"%s\" data-series=\"%s\" data-top=\"%.1f\" data-height=\"%.1f\">\n",
                kind, xml_text(series).c_str(), y0, kPanelHeight);
    p.svg += fmt("<text class=\"title\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", kPlotLeft, y0 - 8, xml_text(title).c_str());
    for (const Pause& ps : axis.pauses) {
        // A pause can reach past the axis, so its shade is cut to the plot area; one wholly
        // outside has no width left and is dropped.
        const double a = std::max(axis.x(seconds(ps.from)), kPlotLeft);
        const double b = std::min(axis.x(seconds(ps.to)), kPlotLeft + kCurveWidth);
        if (b > a)
            p.svg += fmt("<rect class=\"powered-down\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                         "fill=\"%s\" data-from-s=\"%.7f\" data-to-s=\"%.7f\"/>\n",
                         a, y0, b - a, kPanelHeight, kPauseColour, seconds(ps.from), seconds(ps.to));
    }
    const double step = nice_step(axis.to_s - axis.from_s, kTimeTicks);
    // Starts at the first multiple of the step on the axis: for 0 to 20 s the step is 5 and the
    // ticks are 0, 5, 10, 15 and 20. The allowances keep the end ticks when repeated addition is
    // off by a rounding error.
    for (double t = std::ceil(axis.from_s / step - 1e-9) * step; t <= axis.to_s + step * 1e-9; t += step) {
        const double x = axis.x(t);
        p.line("grid x", x, y0, x, y0 + kPanelHeight, kGridColour);
        p.line("tick x", x, y0 + kPanelHeight, x, y0 + kPanelHeight + kTickLength, "#444");
        p.svg += fmt("<text class=\"tick-label x\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.*f</text>\n", x,
                     y0 + kPanelHeight + kTickLength + kLabelGap - 2, decimals(step), t);
    }
    p.svg += fmt("<text class=\"axis-label x\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s time, s (the machine's "
                 "clock)</text>\n",
                 kPlotLeft + kCurveWidth, y0 + kPanelHeight + kTickLength + 2 * kLabelGap, clock_word());
    return p;
}

std::string close_panel(Panel& p)
{
    // The frame is added last because SVG paints in document order, so it stays visible over grid,
    // shades and curves.
    p.svg += fmt("<rect class=\"frame\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
                 "stroke=\"#444\"/>\n</g>\n",
                 kPlotLeft, p.y0, kCurveWidth, kPanelHeight);
    return p.svg;
}

constexpr double kCurveStroke = 1.5;
constexpr double kUnderStroke = 5;  // a drive's curve under its members': it shows on both sides of theirs
constexpr double kLegendStroke = 2;

// Draws each segment as a polyline of its own, which leaves the pauses open. `scale` is handed on
// untyped, so it must point to what `frac` casts it to: a double for linear_frac, a LogScale for
// log_frac. SVG's y grows downwards, hence the 1 - fraction: 0.25 in a panel at 40 lies at 40 +
// 140 * 0.75 = 145.
std::string polylines(const std::vector<std::vector<std::pair<double, double>>>& segments, const std::string& series,
                      const char* colour, const TimeAxis& axis, double y0, double (*frac)(double, const void*),
                      const void* scale, double stroke = kCurveStroke)
{
    std::string out;
    for (const auto& seg : segments) {
        std::string points;
        for (auto [t, v] : seg)
            points += fmt("%.1f,%.1f ", axis.x(t), y0 + kPanelHeight * (1 - std::clamp(frac(v, scale), 0.0, 1.0)));
        // A lone point shows as a dot.
        out += fmt("<polyline class=\"series\" data-series=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\" "
                   "stroke-linecap=\"round\" points=\"%s\"/>\n",
                   xml_text(series).c_str(), colour, stroke, points.c_str());
    }
    return out;
}

double linear_frac(double v, const void* top) { return v / *static_cast<const double*>(top); }

struct LogScale {
    // `low` is the power of ten at the bottom of the axis, not a latency.
    double low = 0, span = 1;  // decades
};
double log_frac(double v, const void* s)
{
    const LogScale& l = *static_cast<const LogScale*>(s);
    // With low 1 and span 2 the axis runs from 10 to 1000, and 100 gives (2 - 1) / 2 = 0.5.
    // Raising the value to the minimum first keeps log10 away from 0.
    return (std::log10(std::max(v, kMinLatencyUs)) - l.low) / l.span;
}

bool mb_per_s(const Timeline::Bucket& b, double active_s, double& v)
{
    // Divides by the active time and not the bucket's width, so a bucket that was half paused does
    // not show half the rate. A bucket without requests is a true 0 and is drawn.
    v = double(b.bytes) / kBytesPerMB / active_s;
    return true;
}

bool mean_latency_us(const Timeline::Bucket& b, double, double& v)
{
    // No requests means no latency, which is not a latency of 0: the curve passes over the bucket.
    if (b.ops == 0)
        return false;
    v = us(b.latency_sum / b.ops);
    return true;
}

std::string throughput_panel(const FigureRow& row, const char* colour, double y0, const TimeAxis& axis)
{
    const auto segments = curve(row.stats.timeline, axis, mb_per_s);
    double top = 0;
    for (auto& seg : segments)
        for (auto [t, v] : seg)
            top = std::max(top, v);
    // linear_frac divides by the top of the scale, so it must not be 0.
    if (top == 0)
        top = 1;  // nothing moved: an axis of 0 to 1 MB/s
    const double step = nice_step(top, kValueTicks);
    // The axis ends on a whole step at or above the peak: a peak of 7 gives step 2 and a top of 8,
    // with ticks from 0 to 8.
    const double scale_top = std::max(step, std::ceil(top / step - 1e-9) * step);
    Panel p = open_panel("throughput", row.name, row.titled() + ": throughput, MB/s (its own scale)", y0, axis);
    for (double v = 0; v <= scale_top * (1 + 1e-9); v += step)
        p.y_tick(y0 + kPanelHeight * (1 - v / scale_top), fmt("%.*f", decimals(step), v));
    p.svg += polylines(segments, row.name, colour, axis, y0, linear_frac, &scale_top);
    return close_panel(p);
}

// A tiered drive's own row among its members' rows: its latency is mostly one member's, and its curve would
// lie hidden under that member's.
bool under_members(const std::vector<FigureRow>& series, const FigureRow& row)
{
    // False for every row when the series has no member rows at all.
    return row.member.empty() &&
           std::any_of(series.begin(), series.end(), [](const FigureRow& r) { return !r.member.empty(); });
}

std::string latency_panel(const std::vector<FigureRow>& series, double y0, const TimeAxis& axis)
{
    // Kept in the order of `series`, as the drawing loop below pairs them by index. All curves are
    // needed first because they share one scale.
    std::vector<std::vector<std::vector<std::pair<double, double>>>> curves;
    double low = 1e300, high = 0;
    for (const FigureRow& row : series) {
        curves.push_back(curve(row.stats.timeline, axis, mean_latency_us));
        for (auto& seg : curves.back())
            for (auto [t, v] : seg)
                low = std::min(low, std::max(v, kMinLatencyUs)), high = std::max(high, v);
    }
    // No curve has a value above 0, so `low` may still be its huge starting value; the axis then
    // runs from 1 to 10.
    if (high == 0)
        low = high = 1;
    LogScale scale;
    scale.low = std::floor(std::log10(low));
    // The axis is widened to whole decades: means of 30 to 800 us give low 1 and span 2, so 10 to
    // 1000. At least one decade is kept, since log_frac divides by the span when all means equal
    // the same power of ten.
    scale.span = std::max(1.0, std::ceil(std::log10(std::max(high, kMinLatencyUs))) - scale.low);
    Panel p = open_panel("latency", "", "mean latency per interval, microseconds (log scale)", y0, axis);
    for (int d = 0; d <= int(scale.span); d++)
        for (double m : {1.0, 2.0, 5.0}) {
            // With span 2 from 10 the ticks are 10, 20, 50, 100, 200, 500 and 1000. The last
            // decade gets only its first tick, as 2 and 5 times it would lie above the panel.
            if (m != 1 && (scale.span > kFewDecades || d == int(scale.span)))
                continue;
            const double v = m * std::pow(10, scale.low + d);
            p.y_tick(y0 + kPanelHeight * (1 - log_frac(v, &scale)), fmt("%g", v));
        }
    // Curves are painted in the order of the rows, so the wide one lies under only those that come
    // after it.
    for (size_t i = 0; i < series.size(); i++)
        p.svg += polylines(curves[i], series[i].name, kColours[i % std::size(kColours)], axis, y0, log_frac, &scale,
                           under_members(series, series[i]) ? kUnderStroke : kCurveStroke);
    return close_panel(p);
}

std::string legend(const std::vector<FigureRow>& series, double y0)
{
    std::string out = "<g class=\"legend\">\n";
    for (size_t i = 0; i < series.size(); i++) {
        const double y = y0 + 16 * double(i + 1);
        // The same index and modulo as the panels use, so the colours match; a seventh row takes
        // the first colour again.
        const char* colour = kColours[i % std::size(kColours)];
        out += fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"%.0f\"/>"
                   "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s</text>\n",
                   kPlotLeft + kCurveWidth + 10, y - 4, kPlotLeft + kCurveWidth + 26, y - 4, colour,
                   under_members(series, series[i]) ? kUnderStroke : kLegendStroke, kPlotLeft + kCurveWidth + 30, y,
                   colour, xml_text(series[i].titled()).c_str());
    }
    return out + "</g>\n";
}

constexpr double kPercentTop = 100;
constexpr double kPercentStep = 25;
constexpr double kPointRadius = 2.5;

// The hot set's share of the fast tier over the workload and the idle phase after it, which the
// throughput panels' axis does not reach: the idle phase is where the scan moves the hot set.
std::string hot_set_panel(const HotSetTrack& hot, const std::vector<Pause>& pauses, double y0)
{
    // Needs at least one point, as it reads the first and the last; plot_svg checks that before
    // calling.
    TimeAxis axis;
    axis.pauses = pauses;
    axis.from_s = seconds(std::min(hot.workload_from, hot.points.front().at));
    axis.to_s = std::max(seconds(hot.points.back().at), axis.from_s + seconds(kInitialBucketWidth));
    const uint32_t pages = hot.points.back().pages;
    Panel p = open_panel("hot-set", "hot set",
                         "hot set on the fast tier, % of its " + std::to_string(pages) +
                             " pages: the workload, then the idle scan periods",
                         y0, axis);
    // Clamped to the plot area, so the width of the idle shade cannot become negative when the
    // workload ends off the axis.
    const double idle_x = std::clamp(axis.x(seconds(hot.workload_to)), kPlotLeft, kPlotLeft + kCurveWidth);
    p.svg += fmt("<rect class=\"idle\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f4f8ff\" "
                 "data-from-s=\"%.7f\"/>\n<text class=\"phase-label\" x=\"%.1f\" y=\"%.1f\" fill=\"#666\">idle: the "
                 "scan moves the hot set</text>\n",
                 idle_x, y0, kPlotLeft + kCurveWidth - idle_x, kPanelHeight, seconds(hot.workload_to), idle_x + 4,
                 y0 + kLabelGap);
    for (double v = 0; v <= kPercentTop; v += kPercentStep)
        p.y_tick(y0 + kPanelHeight * (1 - v / kPercentTop), fmt("%.0f", v));
    std::string points, dots;
    for (const HotSetPoint& h : hot.points) {
        // 30 of 40 pages give 75. The constant is a double, so the division keeps its fraction,
        // and a sample without pages counts as 0.
        const double share = h.pages ? kPercentTop * h.fast_pages / h.pages : 0;
        const double x = axis.x(seconds(h.at)), y = y0 + kPanelHeight * (1 - share / kPercentTop);
        points += fmt("%.1f,%.1f ", x, y);
        dots += fmt("<circle class=\"sample\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"%s\" data-at-s=\"%.7f\" "
                    "data-fast-pages=\"%u\" data-pages=\"%u\"/>\n",
                    x, y, kPointRadius, kColours[0], seconds(h.at), h.fast_pages, h.pages);
    }
    p.svg += fmt("<polyline class=\"series\" data-series=\"hot set\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" "
                 "points=\"%s\"/>\n",
                 kColours[0], points.c_str());
    p.svg += dots;
    return close_panel(p);
}

TimeAxis time_axis(const std::vector<FigureRow>& series, const std::vector<Pause>& pauses)
{
    TimeAxis axis;
    axis.pauses = pauses;
    // Starting at the largest value makes the first used timeline win the minimum, and also shows
    // afterwards that none was used.
    uint64_t from = UINT64_MAX, to = 0;
    for (const FigureRow& row : series) {
        const Timeline& t = row.stats.timeline;
        if (t.width == 0)
            continue;
        from = std::min(from, t.start);
        to = std::max(to, t.end());
    }
    if (from == UINT64_MAX)
        from = to = 0;
    axis.from_s = seconds(from);
    // Keeps the axis at least 100 us long, so TimeAxis::x never divides by zero, even for a plot
    // without requests.
    axis.to_s = std::max(seconds(to), axis.from_s + seconds(kInitialBucketWidth));
    return axis;
}

}  // namespace

std::string plot_svg(const std::vector<FigureRow>& series, const std::vector<Pause>& pauses, const HotSetTrack& hot)
{
    const TimeAxis axis = time_axis(series, pauses);
    // One panel per row, the shared latency panel and the hot set if sampled. Two rows without
    // samples make 3 panels and a height of 40 + 3 * 204 = 652.
    const size_t panels = series.size() + 1 + (hot.points.empty() ? 0 : 1);
    const double height = kPlotTop + double(panels) * (kPanelHeight + kPanelGap);
    std::string svg = fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                          "font-family=\"sans-serif\" font-size=\"11\">\n<rect width=\"100%%\" height=\"100%%\" "
                          "fill=\"white\"/>\n",
                          kPlotLeft + kCurveWidth + kLegendWidth, height);
    for (const Pause& p : pauses)
        svg += fmt("<text class=\"powered-down-label\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#666\">"
                   "hibernating %.3f s</text>\n",
                   axis.x((seconds(p.from) + seconds(p.to)) / 2), kPlotTop - 24, seconds(p.to - p.from));
    double y0 = kPlotTop;
    for (size_t i = 0; i < series.size(); i++, y0 += kPanelHeight + kPanelGap)
        svg += throughput_panel(series[i], kColours[i % std::size(kColours)], y0, axis);
    svg += latency_panel(series, y0, axis);
    // Takes the latency panel's y0, so the legend stands beside that panel in the space right of
    // the curves, and y0 does not move on.
    svg += legend(series, y0);
    if (!hot.points.empty())
        svg += hot_set_panel(hot, pauses, y0 + kPanelHeight + kPanelGap);
    return svg + "</svg>\n";
}

}  // namespace simmachine
