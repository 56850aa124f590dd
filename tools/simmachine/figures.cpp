#include "figures.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace simmachine {
namespace {

constexpr double kUnitsPerSecond = 1e7;     // the virtual clock counts 100 ns
constexpr double kUnitsPerMicrosecond = 10;
constexpr uint64_t kInitialBucketWidth = 1000;  // 100 us

double per_second(uint64_t amount, uint64_t span_100ns)
{
    return span_100ns == 0 ? 0.0 : double(amount) * kUnitsPerSecond / double(span_100ns);
}

double us(uint64_t v) { return double(v) / kUnitsPerMicrosecond; }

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

uint32_t LatencyHistogram::index(uint64_t v)
{
    constexpr uint64_t kLinear = uint64_t(1) << kSubBucketBits;
    if (v < kLinear)
        return uint32_t(v);
    uint32_t exponent = 63 - uint32_t(__builtin_clzll(v));
    uint32_t shift = exponent - kSubBucketBits;
    return ((shift + 1) << kSubBucketBits) + uint32_t((v >> shift) - kLinear);
}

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
    max_ = std::max(max_, v);
}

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

void Timeline::add(uint64_t at, uint64_t bytes_moved, uint64_t latency_100ns)
{
    if (width == 0)
        width = kInitialBucketWidth;
    if (at < start)
        at = start;
    uint64_t i = (at - start) / width;
    while (i >= 2 * kTimelineBuckets) {
        // Twice as wide: pairs of buckets become one.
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
        i = (at - start) / width;
    }
    if (buckets.size() <= i)
        buckets.resize(i + 1);
    Bucket& b = buckets[i];
    b.ops++;
    b.bytes += bytes_moved;
    b.latency_sum += latency_100ns;
    b.latency_max = std::max(b.latency_max, latency_100ns);
}

std::string format_row(const FigureRow& row)
{
    const DiskStats& s = row.stats;
    char tail[200];
    std::snprintf(tail, sizeof tail, "; %" PRIu64 " unmaps, %" PRIu64 " flushes, over %.3f s virtual", s.unmaps,
                  s.flushes, double(row.span_100ns) / kUnitsPerSecond);
    std::string who = row.disks > 1 ? row.name + " (" + std::to_string(row.disks) + " disks)" : row.name;
    return who + ": " + op_text("reads", s.reads, row.span_100ns) + "; " + op_text("writes", s.writes, row.span_100ns) +
           tail;
}

std::vector<FigureRow> tier_rows(const std::vector<FigureRow>& disks)
{
    std::map<std::string, FigureRow> by_tier;
    for (const FigureRow& d : disks) {
        auto [it, fresh] = by_tier.try_emplace(d.tier);
        FigureRow& t = it->second;
        if (fresh) {
            t.name = "tier " + d.tier;
            t.tier = d.tier;
            t.disks = 0;
            t.stats.first_op_at = d.stats.first_op_at;
        }
        t.disks++;
        t.stats.reads.merge(d.stats.reads);
        t.stats.writes.merge(d.stats.writes);
        t.stats.unmaps += d.stats.unmaps;
        t.stats.flushes += d.stats.flushes;
        t.stats.first_op_at = std::min(t.stats.first_op_at, d.stats.first_op_at);
        t.stats.last_op_at = std::max(t.stats.last_op_at, d.stats.last_op_at);
        t.span_100ns = t.stats.last_op_at - t.stats.first_op_at;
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
        char counts[320];
        std::snprintf(counts, sizeof counts,
                      "\"disks\": %u, \"unmaps\": %" PRIu64 ", \"flushes\": %" PRIu64 ", \"verified_blocks\": %" PRIu64
                      ", \"mismatches\": %" PRIu64 ", \"errors\": %" PRIu64 ", \"virtual_s\": %.7f",
                      r.disks, s.unmaps, s.flushes, s.verified_blocks, s.mismatches, s.errors,
                      double(r.span_100ns) / kUnitsPerSecond);
        out += std::string(i ? ", " : "") + "{\"name\": " + json_string(r.name) + ", \"tier\": " + json_string(r.tier) +
               ", " + counts + ", \"reads\": " + op_json(s.reads, r.span_100ns) +
               ", \"writes\": " + op_json(s.writes, r.span_100ns) + "}";
    }
    return out + "]";
}

bool write_text_file(const std::string& path, const std::string& text, std::string& error)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

namespace {

constexpr double kPlotWidth = 720, kPanelHeight = 200, kPlotLeft = 70, kPlotTop = 30, kPanelGap = 60;
constexpr double kCurveWidth = kPlotWidth - 160;

// The scales of both panels: time, MB/s, and latency on a log scale.
struct PlotScale {
    double end_s = 1e-6, top_mbs = 1e-3, log_low = 0, log_span = 0.5;
};

double bucket_mbs(const Timeline& t, const Timeline::Bucket& b)
{
    return double(b.bytes) / kBytesPerMB / (double(t.width) / kUnitsPerSecond);
}

PlotScale plot_scale(const std::vector<FigureRow>& disks)
{
    PlotScale s;
    double top_us = 1, low_us = 1e12;
    for (const FigureRow& d : disks) {
        const Timeline& t = d.stats.timeline;
        s.end_s = std::max(s.end_s, double(t.width * t.buckets.size()) / kUnitsPerSecond);
        for (auto& b : t.buckets) {
            s.top_mbs = std::max(s.top_mbs, bucket_mbs(t, b));
            if (b.ops) {
                top_us = std::max(top_us, us(b.latency_sum / b.ops));
                low_us = std::min(low_us, us(b.latency_sum / b.ops));
            }
        }
    }
    low_us = std::min(low_us, top_us) / 2;
    s.log_low = std::log10(std::max(low_us, 0.1));
    s.log_span = std::max(std::log10(top_us * 2) - s.log_low, 0.5);
    return s;
}

std::string panel_frame(int panel, double y0, const PlotScale& s)
{
    char buf[640];
    std::snprintf(buf, sizeof buf,
                  "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" "
                  "fill=\"none\" stroke=\"#444\"/>\n<text x=\"%.0f\" y=\"%.0f\">0</text><text x=\"%.0f\" y=\"%.0f\" "
                  "text-anchor=\"end\">%.3f s virtual</text>\n<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.3g</text>"
                  "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.3g</text>\n",
                  kPlotLeft, y0 - 8,
                  panel == 0 ? "throughput (MB/s) over virtual time"
                             : "mean latency per interval (microseconds, log scale) over virtual time",
                  kPlotLeft, y0, kCurveWidth, kPanelHeight, kPlotLeft, y0 + kPanelHeight + 14, kPlotLeft + kCurveWidth,
                  y0 + kPanelHeight + 14, s.end_s, kPlotLeft - 4, y0 + 10,
                  panel == 0 ? s.top_mbs : std::pow(10, s.log_low + s.log_span), kPlotLeft - 4, y0 + kPanelHeight,
                  panel == 0 ? 0.0 : std::pow(10, s.log_low));
    return buf;
}

std::string panel_curve(int panel, double y0, const PlotScale& s, const Timeline& t, const char* colour)
{
    std::string points;
    char buf[64];
    for (size_t b = 0; b < t.buckets.size(); b++) {
        const Timeline::Bucket& k = t.buckets[b];
        double x = kPlotLeft + kCurveWidth * (double(t.width) * (double(b) + 0.5) / kUnitsPerSecond) / s.end_s;
        double frac = 0;
        if (panel == 0)
            frac = bucket_mbs(t, k) / s.top_mbs;
        else if (k.ops)
            frac = (std::log10(std::max(us(k.latency_sum / k.ops), 0.1)) - s.log_low) / s.log_span;
        else
            continue;
        std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x, y0 + kPanelHeight * (1 - std::clamp(frac, 0.0, 1.0)));
        points += buf;
    }
    return std::string("<polyline fill=\"none\" stroke=\"") + colour + "\" points=\"" + points + "\"/>\n";
}

}  // namespace

std::string plot_svg(const std::vector<FigureRow>& disks)
{
    static const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};
    const PlotScale s = plot_scale(disks);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" font-family=\"sans-serif\" "
                  "font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  kPlotWidth + kPlotLeft + 20, 2 * kPanelHeight + kPlotTop + kPanelGap + 50);
    std::string svg = buf;
    for (int panel = 0; panel < 2; panel++) {
        double y0 = kPlotTop + panel * (kPanelHeight + kPanelGap);
        svg += panel_frame(panel, y0, s);
        for (size_t i = 0; i < disks.size(); i++) {
            const char* colour = kColours[i % (sizeof kColours / sizeof kColours[0])];
            svg += panel_curve(panel, y0, s, disks[i].stats.timeline, colour);
            if (panel != 0)
                continue;
            std::snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\" fill=\"%s\">%s (%s)</text>\n",
                          kPlotLeft + kCurveWidth + 10, y0 + 16 * double(i + 1), colour, disks[i].name.c_str(),
                          disks[i].tier.c_str());
            svg += buf;
        }
    }
    return svg + "</svg>\n";
}

}  // namespace simmachine
