// The workload's figures: per disk and per tier, reads and writes with IOPS, MB/s and latency percentiles
// in virtual time, a timeline for the plot, and the run's JSON.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace simmachine {

constexpr double kBytesPerMB = 1e6;  // MB/s counts 10^6 bytes

// A size in binary units, as the warnings give room: GiB to a tenth ("698.6 GiB"), below a GiB in whole MiB
// ("96 MiB"), below that in whole KiB, below that in bytes.
std::string binary_size(uint64_t bytes);

// The machine's clock as every line and the plot name it: "virtual", the simulated clock, or "real" where
// the machine runs on the host's clock (QEMU's controllers run in real time). Set before the machine boots.
void set_host_clock(bool host);
const char* clock_word();

// Latencies in 100-ns units, kept as a log-linear histogram: percentiles within about 2 % of the true
// value, the maximum exact, any number of samples in fixed memory, and histograms add up (for a tier).
class LatencyHistogram {
public:
    void add(uint64_t latency_100ns);
    void merge(const LatencyHistogram& o);
    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    uint64_t percentile(double fraction) const;  // 0..1; 0 when empty

private:
    static constexpr uint32_t kSubBucketBits = 5;  // 32 steps per power of two
    static constexpr uint32_t kBuckets = (64 - kSubBucketBits + 1) << kSubBucketBits;
    static uint32_t index(uint64_t v);
    static uint64_t value(uint32_t index);  // the upper end of the bucket
    std::array<uint64_t, kBuckets> counts_{};
    uint64_t count_ = 0, max_ = 0;
};

struct OpFigures {
    uint64_t ops = 0, bytes = 0;
    LatencyHistogram latency;
    void add(uint64_t bytes_moved, uint64_t latency_100ns);
    void merge(const OpFigures& o);
};

// Throughput and latency over virtual time in buckets whose width doubles when the run outgrows them, so
// that a run of any length keeps at most 2 * kTimelineBuckets of them.
struct Timeline {
    static constexpr size_t kTimelineBuckets = 64;
    struct Bucket {
        uint64_t ops = 0, bytes = 0, latency_sum = 0, latency_max = 0;
    };
    uint64_t start = 0;        // virtual time of the first bucket
    uint64_t width = 0;        // 100-ns units per bucket; 0 until the first sample
    std::vector<Bucket> buckets;
    void add(uint64_t at, uint64_t bytes_moved, uint64_t latency_100ns);
    // Adds another timeline of the same start (a tier's disks): the narrower of the two is widened.
    void merge(const Timeline& o);
    void widen();  // twice as wide: pairs of buckets become one
    uint64_t end() const { return start + width * buckets.size(); }
};

// A span of virtual time (machine clock, 100 ns) in which the machine hibernated: the disks were flushed,
// powered down and brought back, and the workload issued nothing.
struct Pause {
    uint64_t from = 0, to = 0;
};
// Virtual time from `first` to `last` outside the pauses; `paused` gets the rest.
uint64_t active_span(uint64_t first, uint64_t last, const std::vector<Pause>& pauses, uint64_t& paused);

struct DiskStats {
    OpFigures reads, writes;
    uint64_t unmaps = 0, flushes = 0;
    uint64_t verified_blocks = 0;
    uint64_t errors = 0, mismatches = 0;
    uint64_t first_op_at = 0, last_op_at = 0;  // virtual time
    Timeline timeline;
};

// One line of figures: what `name` did over `span_100ns` of virtual time, not counting `paused_100ns` of
// hibernation that fell between its first and last request.
struct FigureRow {
    std::string name, tier;
    std::string member;       // a member of a tiered drive, counted below the driver; empty: a disk or tier
    std::string drive;        // the tiered drive whose member it is
    // The disk's unit serial number (of the drive, for a member): what names it from run to run, where its
    // name follows the driver's numbering of the moment.
    std::string serial;
    std::string mode;  // a tiered drive's own row: the drive's mode at the end of the workload (empty: none)
    // The row's name with the serial of a disk's own row, as the plots title it.
    std::string titled() const { return serial.empty() || !member.empty() ? name : name + " (serial " + serial + ")"; }
    uint32_t disks = 1;
    DiskStats stats;
    uint64_t span_100ns = 0;
    uint64_t paused_100ns = 0;
    double byte_share = -1;   // of the bytes all members moved; negative: not a member
    bool injected = false;    // fault rules are given: the failed requests are theirs
};

std::string format_row(const FigureRow& row);
// Rows per tier from rows per disk.
std::vector<FigureRow> tier_rows(const std::vector<FigureRow>& disks, const std::vector<Pause>& pauses);

// The JSON of the run: `config` and `extra` are ready-made JSON members ("name": value, ...).
std::string json_rows(const std::vector<FigureRow>& rows);
std::string json_string(const std::string& s);
bool write_text_file(const std::string& path, const std::string& text, std::string& error);

// The maker's drive: how much of its hot set lay on the fast tier (pages of `pages`) at instants of the
// machine's clock, from the start of the workload through the idle scan periods after it, where the
// scan moves the hot set.
struct HotSetPoint {
    uint64_t at = 0;
    uint32_t fast_pages = 0, pages = 0;
};
struct HotSetTrack {
    uint64_t workload_from = 0, workload_to = 0;  // the idle phase follows the workload
    std::vector<HotSetPoint> points;              // empty: no hot set to follow
    uint32_t periods = 0, scans = 0;              // the idle phase's, as the run says them
    uint64_t promoted = 0, demoted = 0;
};

// An SVG over virtual time (machine clock): a throughput panel (MB/s) per series, each on its own scale,
// and one panel of mean latency (microseconds, log scale) with a curve per series; ticks and grid on both
// axes; the pauses shaded, with no curve drawn across them. With a hot set, a last panel on a time axis
// of its own that spans the idle phase too: the share of the hot set on the fast tier.
std::string plot_svg(const std::vector<FigureRow>& series, const std::vector<Pause>& pauses,
                     const HotSetTrack& hot = {});

}  // namespace simmachine
