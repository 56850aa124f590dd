// The simulated machine's command line: what to build, what to run on it and which faults to switch on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage.h"

namespace simmachine {

enum class Tier : uint8_t { kFast, kSlow };
const char* tier_name(Tier t);

// What the default tiered drive's slow tier lies on: a namespace of the driver's NVMe controller, a disk on
// a port of the driver's own AHCI controller, or a disk of another driver reached through the disk class.
enum class MemberKind : uint8_t { kNvme, kAhci, kDisk };
const char* member_kind_name(MemberKind k);  // as --slow-member takes it
std::string slow_member_place(MemberKind k);  // "a disk of another driver"

constexpr uint32_t kBytesPerMiB = 1024 * 1024;
constexpr uint32_t kBytesPerKiB = 1024;
// A member's metadata keeps a fixed page-map area of 1 GiB: a namespace takes a tier and the metadata of a
// tiered drive from this size on. The default machine's namespaces are larger (sparse images).
constexpr uint64_t kClientDriveMinMiB = 1536;
constexpr uint64_t kClientDriveDefaultMiB = 2048;  // when --size is not given
constexpr uint64_t kMaxQueueDepth = 64;      // --queue-depth: workers per disk
constexpr uint64_t kMaxTransferKiB = 1024;   // --max-kib: the largest request
constexpr uint64_t kMaxHotMiB = 1024;        // --hot-mib
constexpr uint32_t kMaxDrives = 4;           // --drives: tiered drives the management client makes

// What the images hold: their layout must match on a restart.
struct Geometry {
    uint32_t controllers = 2;
    uint32_t namespaces = 1;          // per controller
    uint64_t namespace_mib = 128;     // size of each namespace
    uint32_t sector_bytes = 512;      // 512 or 4096
    std::vector<Tier> tiers{Tier::kFast, Tier::kSlow};  // per controller, repeated when shorter
    // The maker's device: one controller with its identity and this capacity (blocks of 512 bytes), fast
    // below the split of the product table and slow above it; 0: plain namespaces of namespace_mib.
    uint64_t product_blocks = 0;
    // The tiered drives the management client makes, drive i over the fast controller 2i and the slow one
    // 2i + 1 (the driver takes a controller's first namespace as its member). 1: today's machine, whose
    // images record no count.
    uint32_t drives = 1;
    // The slow controller's kind (the default tiered drive of one drive only); kNvme: today's machine,
    // whose images record no kind.
    MemberKind slow_member = MemberKind::kNvme;

    Tier tier(uint32_t controller) const { return tiers[controller % tiers.size()]; }
    MemberKind kind(uint32_t controller) const { return tier(controller) == Tier::kSlow ? slow_member : MemberKind::kNvme; }
    uint64_t blocks() const { return product_blocks ? product_blocks : namespace_mib * kBytesPerMiB / sector_bytes; }
    uint64_t image_bytes() const { return blocks() * sector_bytes; }
    bool operator==(const Geometry& o) const = default;
};

std::string describe(const Geometry& g);
// A geometry the manifest recorded, described in words (its key quoted when it is none this machine knows).
std::string describe_recorded(const std::string& key);
// The command line's options that ask for the geometry.
std::string geometry_options(const Geometry& g);
// The geometry as the manifest keeps it, and back (false when malformed or out of range).
std::string geometry_key(const Geometry& g);
bool parse_geometry_key(const std::string& key, Geometry& g);

// One rule of the fault-injection layer, for every member or for one disk.
struct FaultOption {
    std::string text;  // as given, for messages
    std::string disk;  // empty: every member; else nvme<c>n<n>
    sim::FaultInjectStorage::Rule rule;
};

// The device model of the slow tier: a slow SSD (the default) or a disk-like one.
enum class SlowModel : uint8_t { kSsd, kHdd };
const char* slow_model_name(SlowModel m);

enum class PowerCut : uint8_t { kNone, kDrop, kTear };

// How the management client makes each drive: over both members (mode 32), over both with copies of the
// fast pages on the slow member (48), or on the slow member alone (15).
enum class DriveMode : uint8_t { kTiered, kCopyTier, kSingle };
const char* drive_mode_name(DriveMode m);  // as --mode takes it

// The NVMe controllers: our model over the member stacks, or QEMU's emulated controller over the same raw
// images (real time, free-running; none of the model's fault layers).
enum class Backend : uint8_t { kModel, kQemu };
const char* backend_name(Backend b);

// --product idles this many scan periods after the workload. The hibernation halfway through it holds the
// scan back ten periods after the resume, the first tick sees the workload as heavy I/O and starts no pass,
// the background scan four ticks later fills the queues, and moving the hot set takes a few periods more:
// with a short workload the last page lands in about period 16. The rest shows that it stays.
constexpr uint32_t kDefaultIdlePeriods = 30;

// The parts of a geometry an option gives: a folder whose recorded geometry has each one given takes the
// command line as asking for that geometry (a default given explicitly is the same as leaving it out).
enum GeometryField : uint32_t {
    kFieldControllers = 1u << 0,
    kFieldNamespaces = 1u << 1,
    kFieldDrives = 1u << 2,
    kFieldSize = 1u << 3,
    kFieldSector = 1u << 4,
    kFieldSlowMember = 1u << 5,
    kFieldTiers = 1u << 6,
    kFieldProduct = 1u << 7,
};
// Whether every part of `asked` that `fields` names is the same in `recorded`.
bool asks_for(const Geometry& asked, uint32_t fields, const Geometry& recorded);

struct Options {
    std::string images = "build/images";  // folder of member images and the manifest
    std::string json_path;                // --json: the run's figures and configuration
    std::string plot_path;                // --plot: an SVG of throughput and latency over the run
    std::vector<std::string> argv;        // the command line, for the line that starts afresh
    uint64_t seed = 1;
    uint32_t processors = 4;
    bool free_running = false;
    Backend backend = Backend::kModel;
    Geometry geometry;
    bool geometry_given = false;   // a geometry option was on the command line
    bool size_given = false;       // --size was
    bool tiers_given = false;      // --tiers was
    bool drives_given = false;     // --drives was
    bool slow_member_given = false;  // --slow-member was
    bool layout_given = false;     // --controllers or --namespaces was
    uint32_t geometry_fields = 0;  // GeometryField bits: those the command line gave
    bool fresh = false;            // make new images (the machine's own files are removed first)
    uint64_t ios = 10000;          // workload requests per disk
    uint32_t queue_depth = 4;      // workers per disk, each with one request outstanding
    uint32_t max_kib = 64;         // largest transfer of the workload
    uint64_t time_limit_ms = 0;    // virtual time the workload may take; 0: until done
    uint64_t cache_blocks = 0;     // volatile write cache per member; 0: none
    PowerCut power_cut = PowerCut::kNone;
    bool cut_apart = false;        // one controller loses power first, the others after writing back
    uint64_t cut_window_ms = 0;    // the power cut at a seeded virtual instant within this window; 0: by count
    uint64_t crash_after = 0;      // requests (all disks) after which the process dies; 0: never
    // The power cut or the crash falls inside the tiered drive's page moves instead: at the look, of those
    // the machine takes every millisecond (virtual), that finds a move running for this many times; 0: not.
    uint64_t cut_in_moves = 0;
    uint64_t crash_in_moves = 0;
    // The process dies at this member write of the management lines (counted over the lines as they run,
    // each line's writes to every member while it runs); 0: not.
    uint64_t crash_in_lines = 0;
    std::vector<FaultOption> faults;
    bool write_check = false;      // a write checker on every member
    bool trace = false;            // the driver's debug lines
    bool schedule_trace = false;   // the kernel's scheduling trace
    bool product = false;          // the maker's device: the start-up makes its tiered drive
    uint32_t hot_mib = 64;         // --product: the hot set the workload runs on, in the drive's slow part
    uint32_t idle_periods = kDefaultIdlePeriods;  // scan periods of idle time after the workload
    bool idle_periods_given = false;  // --idle-periods: also idles the default tiered drive (0 periods else)
    bool product_detail_given = false;  // --hot-mib was on the command line
    SlowModel slow_model = SlowModel::kSsd;
    bool slow_model_given = false;
    bool hibernate = true;         // the machine hibernates and resumes once in the middle of the workload
    bool plain_disks = false;      // each namespace a disk: no tiered drive made by the management client
    bool standalone = false;       // the management client makes a stand-alone tier device on a host LUN too
    DriveMode drive_mode = DriveMode::kTiered;  // --mode: how the management client makes the drives
    std::string mgmt_socket;       // --mgmt-socket: serve management requests on this local socket
    bool serve = false;            // after the workload, serve until a client says stop
    std::string mgmt_script;       // --mgmt-script: management lines the machine sends beside its workload
    std::vector<std::string> mgmt_lines;  // ... read from it (the command lines, in order)

    // The default machine: the management client makes a tiered drive of each pair of a fast and a slow
    // controller (g.drives of them) before the workload, which then runs on every tiered drive it finds.
    bool client_drive(const Geometry& g) const;
};

// The maker's device the machine presents with --product: the smallest capacity of the product table.
uint64_t product_capacity_blocks();
uint64_t product_split_lba();

// kExitBusy: the images folder is held by another program; nothing was done, and a later try may pass.
enum ExitCode : int { kExitPassed = 0, kExitFailed = 1, kExitUsage = 2, kExitBusy = 3 };

// A word of a command line: "--opt=value" is the option "--opt" given "value" (`glued`), as "--opt value".
struct OptionWord {
    std::string name, value;
    bool glued = false;
};
OptionWord option_word(const std::string& word);

// The machine's options, as the command line takes them (--help aside).
struct OptionName {
    std::string name;
    bool takes_value = false;
};
std::vector<OptionName> option_names();
// Of `known`, the word the fewest edits away from `word` (a letter inserted, deleted, replaced, or two
// neighbours swapped): the option a misspelling meant.
std::string nearest_word(const std::string& word, const std::vector<std::string>& known);

// Parses the command line; false (with a message in `error`) on a bad option. `help` is set for --help.
bool parse_options(int argc, char** argv, Options& options, std::string& error, bool& help);
// The same for a command line its caller made up, its first word the program's name.
bool parse_options(std::vector<std::string> words, Options& options, std::string& error, bool& help);
// The options that name parts of the machine (disks, blocks, controllers, tiers, requests) against the
// machine `g` describes; false (with a message in `error` that lists what exists) when one names nothing.
bool check_names(const Options& options, const Geometry& g, std::string& error);
// The disks of the machine by name (nvme<c>n<n>, every namespace), and how many the workload runs on.
std::vector<std::string> namespace_names(const Geometry& g);
// Names as a sentence lists them: "a, b and c".
std::string joined(const std::vector<std::string>& names);
uint64_t workload_disks(const Options& options, const Geometry& g);
const char* usage();
const char* help_text();

}  // namespace simmachine
