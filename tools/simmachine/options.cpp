/*
 * Turns the command line into an Options value and converts machine geometries to and from text.
 * parse_options looks up a word in a table of rules whose functions store the value and note what
 * was given; complete_options then refuses combinations that cannot go together and fills in what
 * one option implies for another. check_names does the checks that need the machine's geometry, so
 * it must run after parsing, once that geometry is known. geometry_key and parse_geometry_key
 * write and read the one-line form kept in the manifest, and asks_for compares it with what the
 * user asked for. Failures return false with the reason in `error`.
 */
#include "options.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "images.h"
#include "mgmt_client.h"
#include "qx_autodrive.h"

namespace simmachine {
namespace {

// These limits bound both the options and, for controllers, namespaces and MiB, the keys that
// parse_geometry_key accepts, so lowering one also makes recorded machines above it unreadable.
// The help text spells the ranges out by hand and has to be changed with them.
constexpr uint64_t kMaxIosPerDisk = 100'000'000;
constexpr uint64_t kMaxProcessors = 64;
constexpr uint64_t kMaxControllers = 16;
constexpr uint64_t kMaxNamespaces = 8;
constexpr uint64_t kMaxNamespaceMiB = 4096;
constexpr uint64_t kMaxCacheBlocks = 1'000'000;
constexpr uint32_t kSmallSectorBytes = 512;
constexpr uint32_t kLargeSectorBytes = 4096;
constexpr uint64_t kMaxIdlePeriods = 1000;
// The entry count of the driver's own split table, so the loops over qx_split_table follow that
// table when it grows.
constexpr unsigned kProductSplitEntries = QX_SPLIT_ENTRIES;
// One hour, in milliseconds.
constexpr uint64_t kMaxCutWindowMs = 3600u * 1000u;

// Base 10 only: "010" is ten, "0x10" is refused.
bool parse_number(const char* text, uint64_t& out)
{
    // strtoull skips leading blanks and takes a sign, so "-1" would come back as
    // 18446744073709551615. Demanding a digit first refuses blanks, signs and the empty string,
    // and a null text too.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoull reports overflow through errno alone and leaves it untouched on success, so an old
    // value has to be cleared first.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // 18446744073709551616 is one too large and sets ERANGE; "12k" stops at the k, so *end is not
    // the terminating NUL. Both are refused, and `out` keeps its old value.
    if (errno != 0 || *end != 0)
        return false;
    out = v;
    return true;
}

// Reads "fast,slow" into one tier per word. The words must match exactly, with no blanks around
// them. `out` is emptied first, so a repeated --tiers replaces the earlier list, and after a
// failure it may hold the words read so far.
bool parse_tiers(const char* text, std::vector<Tier>& out)
{
    out.clear();
    std::string s(text);
    size_t at = 0;
    // The bound is <= so that a trailing comma is noticed: in "fast," the second round starts at
    // 5, the string's size, reads an empty word and refuses the list. An empty text is refused the
    // same way in the first round.
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        std::string w = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (w == "fast")
            out.push_back(Tier::kFast);
        else if (w == "slow")
            out.push_back(Tier::kSlow);
        else
            return false;
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return !out.empty();
}

// Empty pieces are kept, so "read::x" gives "read", "" and "x", and an empty text gives one empty
// piece. parse_fault relies on this: a missing field shows up as an empty one instead of shifting
// the later fields.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t next = s.find(sep, at);
        parts.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return parts;
        at = next + 1;
    }
}

bool is_op_name(const std::string& w) { return w == "read" || w == "write" || w == "flush" || w == "trim"; }

// [DISK:]OP:FIRST-LAST|all[:STATUS[:TIMES]]; a first word that is no operation is the disk, which the
// machine's names are checked against once the machine is known.
bool parse_fault(const std::string& text, FaultOption& f)
{
    // "nvme0n1:write:0-99:not-ready:3" splits into five parts. The disk is taken off the front,
    // which leaves write, 0-99, not-ready and 3, so the rule fails writes that overlap blocks 0 to
    // 99, three times. "read:all" has the fewest parts allowed and takes the defaults for the
    // rest.
    std::vector<std::string> p = split(text, ':');
    f.text = text;
    // A disk needs at least an operation and a range after it, hence three parts. With two parts
    // an unknown first word is left in place and refused below as an operation that does not
    // exist.
    if (p.size() >= 3 && !is_op_name(p[0])) {
        if (p[0].empty())
            return false;
        f.disk = p[0];
        p.erase(p.begin());
    }
    // Counted after the disk is gone: operation and range are required, status and times may
    // follow.
    if (p.size() < 2 || p.size() > 4)
        return false;
    sim::FaultInjectStorage::Rule& r = f.rule;
    static const std::pair<const char*, sim::IoOp> ops[] = {
        {"read", sim::IoOp::kRead}, {"write", sim::IoOp::kWrite}, {"flush", sim::IoOp::kFlush}, {"trim", sim::IoOp::kTrim}};
    bool known = false;
    for (auto& [name, op] : ops)
        if (p[0] == name) {
            r.op = op;
            known = true;
        }
    if (!known)
        return false;
    // For "all" the rule's own default bounds stay as they are. For a range both ends are
    // inclusive, so "5-5" is one block, while "9-5", "5-" and "5" are refused. That the range lies
    // on the disk is checked later, by check_fault.
    if (p[1] != "all") {
        size_t dash = p[1].find('-');
        if (dash == std::string::npos || !parse_number(p[1].substr(0, dash).c_str(), r.first_lba) ||
            !parse_number(p[1].substr(dash + 1).c_str(), r.last_lba) || r.last_lba < r.first_lba)
            return false;
    }
    // The default status follows the operation: a read fails as a read error, and a write, flush
    // or trim as a write fault. It is set before the optional status is read, which then overrides
    // it.
    r.status = r.op == sim::IoOp::kRead ? sim::IoStatus::kReadError : sim::IoStatus::kWriteFault;
    if (p.size() >= 3) {
        if (p[2] == "read-error")
            r.status = sim::IoStatus::kReadError;
        else if (p[2] == "write-fault")
            r.status = sim::IoStatus::kWriteFault;
        else if (p[2] == "not-ready")
            r.status = sim::IoStatus::kNotReady;
        else if (p[2] == "corrupt" && r.op == sim::IoOp::kRead) {
            // The read is reported as a success with wrong data, so the status has to be kOk here
            // and not an error. For other operations the word "corrupt" falls through to the
            // refusal below, as they return no data to spoil.
            r.status = sim::IoStatus::kOk;
            r.corrupt_byte = 0;
        } else
            return false;
    }
    uint64_t times = 0;
    if (p.size() == 4) {
        // Zero times would make a rule that cannot fire, and the count is stored signed, so a
        // number above INT64_MAX would turn negative in the cast.
        if (!parse_number(p[3].c_str(), times) || times == 0 || times > INT64_MAX)
            return false;
        r.times = int64_t(times);
    }
    return true;
}

// The folder a file option writes into must be there: the file is written when the run ends.
bool folder_exists(const std::string& path, std::string& error)
{
    namespace fs = std::filesystem;
    // A bare file name such as "run.json" has an empty parent, which means the current folder and
    // passes. "out/run.json" needs "out" to be a folder already, as nothing here creates it.
    const fs::path folder = fs::path(path).parent_path();
    // The error_code overload makes is_directory return false instead of throwing when the path
    // cannot be examined, so such a folder is reported as missing.
    std::error_code ec;
    if (folder.empty() || fs::is_directory(folder, ec))
        return true;
    error = "the folder " + folder.string() + " does not exist";
    return false;
}

// The management lines of --mgmt-script, refused whole (with each faulty line named) as qxmgmt refuses a
// script (check_names refuses them for a machine without the tiered drive they go to).
bool read_mgmt_script(Options& o, std::string& error)
{
    const std::string what = "--mgmt-script " + o.mgmt_script + ": ";
    // Read in binary, so that read_script sees the file's bytes, line ends included, as they are.
    std::ifstream in(o.mgmt_script, std::ios::binary);
    if (!in)
        return error = what + std::strerror(errno), false;
    std::ostringstream text;
    text << in.rdbuf();
    const pellmor::mgmt::Script script = pellmor::mgmt::read_script(text.str());
    // The faults are gathered into one message, a line for each, so that the operator can correct
    // the script in one go. No line is stored when one of them is faulty.
    if (!script.faults.empty()) {
        error = what + "refused, nothing sent:";
        for (const std::string& f : script.faults)
            error += "\n  " + f;
        return false;
    }
    if (script.lines.empty())
        return error = what + "no command lines", false;
    // Cleared so that the stored lines are those of this script alone, whatever the Options held
    // before.
    o.mgmt_lines.clear();
    for (const pellmor::mgmt::ScriptLine& l : script.lines)
        o.mgmt_lines.push_back(l.text);
    return true;
}

// The management socket is made at the start of the run, in the place of one a machine left: anything
// else found there is not the machine's to replace, and would only be found once the machine has booted.
bool socket_place(const std::string& path, std::string& error)
{
    // sun_path is a fixed array inside sockaddr_un, and a longer path could not be bound. One byte
    // is kept back for the terminating NUL. The limit counts the path as given, so a relative path
    // can fit where the absolute one does not.
    constexpr size_t kMostSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;  // and its NUL
    if (path.size() > kMostSocketPathBytes) {
        error = std::to_string(path.size()) + " bytes, and a socket's path holds " +
                std::to_string(kMostSocketPathBytes) + " at most: give a shorter one (a relative path counts from "
                "where the machine runs)";
        return false;
    }
    struct stat st{};
    // lstat looks at the name itself: a symbolic link is reported as "a file" and refused, even
    // where it leads to a socket. When lstat fails the place counts as free, which is why
    // complete_options checks the parent folder first.
    if (::lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode))
        return true;
    const char* what = S_ISREG(st.st_mode) ? "a regular file" : S_ISDIR(st.st_mode) ? "a folder" : "a file";
    error = std::string("it names ") + what + ", not a socket: give a path where the machine can make its socket";
    return false;
}

// A fault rule's disk and blocks must be the machine's.
bool check_fault(const FaultOption& f, const Geometry& g, std::string& error)
{
    // The names are built from the machine's geometry, so the disk of a rule has to be spelled as
    // member_name spells it, and the refusal can list the valid ones.
    const std::vector<std::string> names = namespace_names(g);
    if (!f.disk.empty() && std::find(names.begin(), names.end(), f.disk) == names.end()) {
        error = "--faults " + f.text + ": the machine has no disk " + f.disk + "; its disks are " + joined(names);
        return false;
    }
    const uint64_t blocks = g.blocks();
    // UINT64_MAX as the last block stands for an open end and is let through. Testing the last
    // block is enough, because parse_fault has already refused a range whose first block lies
    // after it. On a disk of 2048 blocks "0-2047" passes and "0-2048" is refused.
    if (f.rule.last_lba != UINT64_MAX && f.rule.last_lba >= blocks) {
        error = "--faults " + f.text + ": blocks " + std::to_string(f.rule.first_lba) + "-" +
                std::to_string(f.rule.last_lba) + " reach past the end of " + (f.disk.empty() ? "the disks" : f.disk) +
                ", whose blocks are 0-" + std::to_string(blocks - 1) + " (" + std::to_string(g.sector_bytes) +
                " bytes each)";
        return false;
    }
    return true;
}

// One option: its name, whether it takes a value, and what it does with it (false: `error` says why).
struct OptionRule {
    // Kept as a pointer, so it has to outlive the rule; the rules here are built from string
    // literals.
    const char* name;
    // parse_options uses this to decide whether the following word belongs to the option, and
    // option_names passes it on to callers.
    bool takes_value;
    // Called once for each time the option appears, in command line order, so a later value
    // replaces an earlier one unless the function appends, as --faults does. `value` is null for
    // an option without one and is valid during the call alone, so its text has to be copied.
    std::function<bool(Options&, const char* value, std::string& error)> apply;
};

// A numeric option within [lo, hi] stored through `set`.
OptionRule number_option(const char* name, uint64_t lo, uint64_t hi, std::function<void(Options&, uint64_t)> set)
{
    // The lambda captures by copy, since it runs long after number_option has returned. That
    // includes the name, the limits and `set`.
    return {name, true, [=](Options& o, const char* v, std::string& error) {
                uint64_t n = 0;
                // Both limits are inclusive. With UINT64_MAX as the upper one the comparison
                // cannot fail, and numbers too large for 64 bits are caught by parse_number
                // instead. `set` runs after the check, so it can narrow to 32 bits wherever the
                // limit fits in them.
                if (!parse_number(v, n) || n < lo || n > hi) {
                    error = std::string(name) + " takes a number from " + std::to_string(lo) + " to " +
                            std::to_string(hi) + " (base 10)";
                    return false;
                }
                set(o, n);
                return true;
            }};
}

// The value pointer is ignored, because parse_options has already refused "--flag=value" and
// passes null here.
OptionRule flag_option(const char* name, std::function<void(Options&)> set)
{
    return {name, false, [=](Options& o, const char*, std::string&) {
                set(o);
                return true;
            }};
}

// The options that describe the machine. Besides the value, each records that it was given:
// geometry_given and the narrower flags serve the checks in complete_options, and the kField bits
// tell asks_for which fields the user really named. A new geometry option has to set its bit, or a
// mismatch with recorded images goes unnoticed.
std::vector<OptionRule> geometry_rules()
{
    return {
        number_option("--controllers", 1, kMaxControllers,
                      [](Options& o, uint64_t n) {
                          o.geometry.controllers = uint32_t(n), o.geometry_given = o.layout_given = true;
                          o.geometry_fields |= kFieldControllers;
                      }),
        number_option("--namespaces", 1, kMaxNamespaces,
                      [](Options& o, uint64_t n) {
                          o.geometry.namespaces = uint32_t(n), o.geometry_given = o.layout_given = true;
                          o.geometry_fields |= kFieldNamespaces;
                      }),
        number_option("--drives", 1, kMaxDrives,
                      [](Options& o, uint64_t n) {
                          o.geometry.drives = uint32_t(n), o.geometry_given = o.drives_given = true;
                          o.geometry_fields |= kFieldDrives;
                      }),
        number_option("--size", 1, kMaxNamespaceMiB,
                      [](Options& o, uint64_t n) {
                          // size_given is kept apart because complete_options picks a larger
                          // default size for the tiered drive machine, but must leave a size the
                          // user chose alone.
                          o.geometry.namespace_mib = n, o.geometry_given = true, o.size_given = true;
                          o.geometry_fields |= kFieldSize;
                      }),
        {"--sector", true,
         [](Options& o, const char* v, std::string& error) {
             uint64_t n = 0;
             // Just the two sizes are valid, so a range as in number_option would let values such
             // as 1000 through.
             if (!parse_number(v, n) || (n != kSmallSectorBytes && n != kLargeSectorBytes)) {
                 error = "--sector takes 512 or 4096";
                 return false;
             }
             o.geometry.sector_bytes = uint32_t(n);
             o.geometry_given = true;
             o.geometry_fields |= kFieldSector;
             return true;
         }},
        {"--slow-member", true,
         [](Options& o, const char* v, std::string& error) {
             // Compared through member_kind_name, so the words accepted here and those written
             // into messages and the manifest cannot drift apart.
             for (const MemberKind k : {MemberKind::kNvme, MemberKind::kAhci, MemberKind::kDisk})
                 if (std::strcmp(v, member_kind_name(k)) == 0) {
                     o.geometry.slow_member = k;
                     o.geometry_fields |= kFieldSlowMember;
                     // The chained assignment sets both flags, and its value, true, is the return
                     // value as well.
                     return o.geometry_given = o.slow_member_given = true;
                 }
             return error = "--slow-member takes nvme, ahci or disk", false;
         }},
        {"--tiers", true,
         [](Options& o, const char* v, std::string& error) {
             // The list is parsed straight into the geometry. Whether it is longer than the number
             // of controllers cannot be told yet, as --controllers may still follow;
             // complete_options checks that.
             if (!parse_tiers(v, o.geometry.tiers)) {
                 error = "--tiers takes a comma-separated list of fast and slow";
                 return false;
             }
             o.geometry_given = o.tiers_given = true;
             o.geometry_fields |= kFieldTiers;
             return true;
         }},
    };
}

// The options for the run itself. Where an option needs another one, or excludes it, nothing is
// said here, since the words can come in any order; complete_options judges them together. The
// counts for crashes start at 1, which leaves 0 free to mean "not asked for". --trace,
// --schedule-trace and --no-trace act in the order given, so the last one wins.
std::vector<OptionRule> workload_rules()
{
    return {
        number_option("--seed", 0, UINT64_MAX, [](Options& o, uint64_t n) { o.seed = n; }),
        number_option("--processors", 1, kMaxProcessors, [](Options& o, uint64_t n) { o.processors = uint32_t(n); }),
        number_option("--ios", 0, kMaxIosPerDisk, [](Options& o, uint64_t n) { o.ios = n; }),
        number_option("--queue-depth", 1, kMaxQueueDepth, [](Options& o, uint64_t n) { o.queue_depth = uint32_t(n); }),
        number_option("--max-kib", 1, kMaxTransferKiB, [](Options& o, uint64_t n) { o.max_kib = uint32_t(n); }),
        number_option("--time-limit", 0, UINT64_MAX / 2, [](Options& o, uint64_t n) { o.time_limit_ms = n; }),
        number_option("--crash-after", 1, UINT64_MAX, [](Options& o, uint64_t n) { o.crash_after = n; }),
        number_option("--crash-in-moves", 1, UINT64_MAX, [](Options& o, uint64_t n) { o.crash_in_moves = n; }),
        number_option("--crash-in-lines", 1, UINT64_MAX, [](Options& o, uint64_t n) { o.crash_in_lines = n; }),
        {"--images", true, [](Options& o, const char* v, std::string&) { return o.images = v, true; }},
        {"--json", true, [](Options& o, const char* v, std::string&) { return o.json_path = v, true; }},
        {"--plot", true, [](Options& o, const char* v, std::string&) { return o.plot_path = v, true; }},
        flag_option("--free-running", [](Options& o) { o.free_running = true; }),
        {"--backend", true,
         [](Options& o, const char* v, std::string& error) {
             if (std::strcmp(v, "model") == 0)
                 o.backend = Backend::kModel;
             else if (std::strcmp(v, "qemu") == 0)
                 o.backend = Backend::kQemu;
             else
                 return error = "--backend takes model or qemu", false;
             return true;
         }},
        flag_option("--fresh", [](Options& o) { o.fresh = true; }),
        flag_option("--product", [](Options& o) { o.product = true; }),
        number_option("--hot-mib", 1, kMaxHotMiB,
                      [](Options& o, uint64_t n) { o.hot_mib = uint32_t(n), o.product_detail_given = true; }),
        number_option("--idle-periods", 0, kMaxIdlePeriods,
                      [](Options& o, uint64_t n) { o.idle_periods = uint32_t(n), o.idle_periods_given = true; }),
        {"--slow-model", true,
         [](Options& o, const char* v, std::string& error) {
             // slow_model_given is set beside the value, so that a stated "ssd", which is also the
             // default, can still be refused on a machine without a slow tier.
             if (std::strcmp(v, "ssd") == 0)
                 o.slow_model = SlowModel::kSsd;
             else if (std::strcmp(v, "hdd") == 0)
                 o.slow_model = SlowModel::kHdd;
             else
                 return error = "--slow-model takes ssd or hdd", false;
             o.slow_model_given = true;
             return true;
         }},
        flag_option("--plain-disks", [](Options& o) { o.plain_disks = true; }),
        flag_option("--standalone", [](Options& o) { o.standalone = true; }),
        {"--mode", true,
         [](Options& o, const char* v, std::string& error) {
             // There is no separate flag for the mode being given. An explicit "tiered" therefore
             // looks like the default, and check_names lets it pass on any machine.
             for (DriveMode m : {DriveMode::kTiered, DriveMode::kCopyTier, DriveMode::kSingle})
                 if (std::strcmp(v, drive_mode_name(m)) == 0)
                     return o.drive_mode = m, true;
             return error = "--mode takes tiered, copy-tier or single", false;
         }},
        flag_option("--no-hibernate", [](Options& o) { o.hibernate = false; }),
        {"--mgmt-socket", true, [](Options& o, const char* v, std::string&) { return o.mgmt_socket = v, true; }},
        flag_option("--serve", [](Options& o) { o.serve = true; }),
        {"--mgmt-script", true, [](Options& o, const char* v, std::string&) { return o.mgmt_script = v, true; }},
        flag_option("--trace", [](Options& o) { o.trace = true; }),
        flag_option("--schedule-trace", [](Options& o) { o.schedule_trace = true; }),
        flag_option("--no-trace", [](Options& o) { o.trace = o.schedule_trace = false; }),
    };
}

// The options for failing members and power cuts. As with the crash options, the ranges that start
// at 1 keep 0 for "not given", which complete_options and check_names test for.
std::vector<OptionRule> fault_rules()
{
    return {
        number_option("--cache", 1, kMaxCacheBlocks, [](Options& o, uint64_t n) { o.cache_blocks = n; }),
        flag_option("--write-check", [](Options& o) { o.write_check = true; }),
        flag_option("--cut-apart", [](Options& o) { o.cut_apart = true; }),
        number_option("--cut-window-ms", 1, kMaxCutWindowMs, [](Options& o, uint64_t n) { o.cut_window_ms = n; }),
        number_option("--cut-in-moves", 1, UINT64_MAX, [](Options& o, uint64_t n) { o.cut_in_moves = n; }),
        {"--power-cut", true,
         [](Options& o, const char* v, std::string& error) {
             if (std::strcmp(v, "drop") == 0)
                 o.power_cut = PowerCut::kDrop;
             else if (std::strcmp(v, "tear") == 0)
                 o.power_cut = PowerCut::kTear;
             else
                 return error = "--power-cut takes drop or tear", false;
             return true;
         }},
        {"--faults", true,
         [](Options& o, const char* v, std::string& error) {
             // Parsed into a local first, so a rule that cannot be read leaves nothing behind in
             // o.faults.
             FaultOption f;
             if (!parse_fault(v, f))
                 return error = std::string("--faults: cannot read \"") + v +
                                "\"; the form is [DISK:]OP:FIRST-LAST|all[:STATUS[:TIMES]]",
                        false;
             // Appended, not replaced: --faults may be repeated, and the rules add up in the order
             // given.
             o.faults.push_back(f);
             return true;
         }},
    };
}

// What an option that shapes the management client's tiered drives (`does`: what it does, named) needs of the
// machine: the model's devices, and members large enough for a drive.
bool client_drive_machine(const Options& o, const std::string& does, std::string& error)
{
    // These are the same conditions that Options::client_drive tests. They are refused here with a
    // reason, because client_drive would just answer false and the machine would come up without
    // the drive the option asked for.
    if (o.plain_disks || o.product || o.backend == Backend::kQemu)
        return error = does + " through the management client on the model's devices: leave out --plain-disks, "
                       "--product and --backend qemu",
               false;
    // A size is judged only when the user gave it. Without --size the geometry still holds the
    // small general default at this point, and complete_options raises it afterwards.
    if (o.size_given && o.geometry.namespace_mib < kClientDriveMinMiB)
        return error = does + ": a tiered drive needs members of " + std::to_string(kClientDriveMinMiB) +
                       " MiB or more (each member's metadata keeps a 1 GiB page-map area), not --size " +
                       std::to_string(o.geometry.namespace_mib),
               false;
    return true;
}

// --drives N: the machine of N tiered drives, each over a fast and a slow controller of its own (the driver
// takes a controller's first namespace as its member, so the drives cannot share a controller).
bool drives_layout(Options& o, std::string& error)
{
    const std::string what = "--drives " + std::to_string(o.geometry.drives);
    // The layout follows from the number of drives, so options that set it themselves would
    // contradict it or be overwritten. The flags are tested and not the values, because the fields
    // also hold defaults.
    if (o.layout_given || o.tiers_given)
        return error = what + " gives the machine its controllers (" + std::to_string(2 * o.geometry.drives) +
                       ", fast then slow, one namespace each): leave out --controllers, --namespaces and --tiers",
               false;
    // Checked before the geometry is changed, so a refusal leaves it as the options set it.
    if (!client_drive_machine(o, what + " makes tiered drives", error))
        return false;
    // For --drives 3 this gives six controllers, and the two tiers repeat over them: fast, slow,
    // fast, slow, fast, slow. Drive i lies on controllers 2i and 2i+1, the pattern that
    // client_drive looks for. layout_given and tiers_given stay false, which lets --slow-member be
    // combined with --drives.
    o.geometry.controllers = 2 * o.geometry.drives;
    o.geometry.namespaces = 1;
    o.geometry.tiers = {Tier::kFast, Tier::kSlow};
    return true;
}

// --slow-member ahci|disk: each default tiered drive's slow tier on a disk of that kind, a controller (or
// another driver's disk) of its own per drive of --drives N.
bool slow_member_machine(const Options& o, std::string& error)
{
    // Runs for ahci and disk, since complete_options skips the default kind. It changes nothing in
    // the geometry: the controllers and tiers come from the defaults or from drives_layout, which
    // must have run before.
    const std::string what = std::string("--slow-member ") + member_kind_name(o.geometry.slow_member);
    if (o.layout_given || o.tiers_given)
        return error = what + " gives the machine its controllers (an NVMe one, fast, and the slow " +
                       (o.geometry.slow_member == MemberKind::kAhci ? "AHCI controller" : "disk of another driver") +
                       "): leave out --controllers, --namespaces and --tiers",
               false;
    // parse_geometry_key demands the same sector size of a recorded key with a slow member, so the
    // two tests have to change together.
    if (o.geometry.sector_bytes != kSmallSectorBytes)
        return error = what + ": the disk has 512-byte sectors, not --sector " + std::to_string(o.geometry.sector_bytes),
               false;
    return client_drive_machine(o, what + " makes the default tiered drive", error);
}

// Built at the first call and then kept for the life of the program. parse_options holds pointers
// into this vector, so it must not change after it is made.
const std::vector<OptionRule>& option_rules()
{
    static const std::vector<OptionRule> rules = [] {
        std::vector<OptionRule> all = geometry_rules();
        // The order geometry, workload, faults is also the order option_names returns, and it
        // decides which name nearest_option suggests when two are equally close.
        for (auto& group : {workload_rules(), fault_rules()})
            all.insert(all.end(), group.begin(), group.end());
        return all;
    }();
    return rules;
}

// Edits (insert, delete, replace, two neighbours swapped) from one word to the other.
size_t edit_distance(const std::string& a, const std::string& b)
{
    // d[i][j] is the number of edits from the first i characters of `a` to the first j of `b`. The
    // first row and column are the distances to an empty word, so either word may be empty.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++) {
            // The cheapest of dropping a character of `a`, adding one of `b`, or going on from the
            // shorter pair, which costs 1 where the two characters differ.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours swapped count as one edit, not two: for "--sede" and "--seed" the
            // last two characters are exchanged, so the distance is d[4][4] + 1 = 1. The bounds on
            // i and j keep the indexes i - 2 and j - 2 from wrapping.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Gives the "did you mean" part of the unknown option message. The names come from the rule table,
// so a new option is suggested without further work.
std::string nearest_option(const std::string& word)
{
    // --help has no rule, as parse_options handles it itself, so it has to be added by hand to be
    // suggested.
    std::vector<std::string> known{"--help"};
    for (const OptionRule& r : option_rules())
        known.push_back(r.name);
    return nearest_word(word, known);
}

// A value left out must not take the next option as the value (`--images --fresh` would make a folder
// named --fresh): a value that starts so is given glued, --images=--fresh.
bool value_given(const OptionWord& w, const char* next, std::string& error)
{
    // "--images=" is refused instead of storing an empty text, which later code takes to mean that
    // the option was not given.
    if (w.glued && w.value.empty())
        return error = w.name + " needs a value: " + w.name + "= gives none", false;
    // A glued value may start with dashes; it cannot be mistaken for the next option, so the tests
    // below do not apply to it.
    if (w.glued)
        return true;
    if (next == nullptr)
        return error = w.name + " needs a value", false;
    const std::string n = next;
    // Words that start with two dashes, and -h, count as options here, whether or not they are
    // known ones. Another word with a single dash, such as "-x", is taken as the value.
    if (n.rfind("--", 0) == 0 || n == "-h")
        return error = w.name + " needs a value, and the next word is the option " + n + " (a value that starts "
                       "with - is given as " + w.name + "=VALUE)",
               false;
    if (n.empty())
        return error = w.name + " needs a value: the next word is empty", false;
    return true;
}

}  // namespace

// The comparison is strict, so the first of several equally near words is returned. With an empty
// `known` the result is empty; otherwise a word is returned however far off it is, as there is no
// limit on the distance.
std::string nearest_word(const std::string& word, const std::vector<std::string>& known)
{
    std::string best;
    size_t best_edits = SIZE_MAX;
    for (const std::string& k : known)
        if (const size_t edits = edit_distance(word, k); edits < best_edits)
            best = k, best_edits = edits;
    return best;
}

// The names and whether each takes a value, for callers that have to tell an option from its value
// without applying it. --help and -h are not among them, because they have no rule.
std::vector<OptionName> option_names()
{
    std::vector<OptionName> names;
    for (const OptionRule& r : option_rules())
        names.push_back({r.name, r.takes_value});
    return names;
}

// Sparse images make the full capacity cheap; the smallest keeps the engine's page tables smallest.
uint64_t product_capacity_blocks()
{
    // The driver's table is searched at run time, so the device follows the table. A changed
    // smallest capacity also makes parse_geometry_key refuse keys recorded with the old one.
    uint64_t best = UINT64_MAX;
    for (unsigned i = 0; i < kProductSplitEntries; i++)
        best = std::min<uint64_t>(best, qx_split_table[i].capacity);
    return best;
}

// Returns the split of the first table entry that has the smallest capacity, so it describes the
// same device as product_capacity_blocks. The 0 at the end is reached only if no entry matches,
// which cannot happen while the table has an entry.
uint64_t product_split_lba()
{
    for (unsigned i = 0; i < kProductSplitEntries; i++)
        if (qx_split_table[i].capacity == product_capacity_blocks())
            return qx_split_table[i].split;
    return 0;
}

// Decides whether the management client makes tiered drives on this machine. The geometry is
// passed in and not taken from the options, because callers ask about a recorded geometry, or, as
// complete_options does, about one not yet adopted.
bool Options::client_drive(const Geometry& g) const
{
    // A drive takes a pair of controllers with one namespace each, so two drives need exactly four
    // controllers; three, or four with one drive, fail here.
    if (plain_disks || product || backend != Backend::kModel || g.drives < 1 || g.controllers != 2 * g.drives ||
        g.namespaces != 1 || g.namespace_mib < kClientDriveMinMiB)
        return false;
    // Even controllers have to be fast and odd ones slow. g.tier(c) gives the tier in effect, so a
    // short list that repeats, such as fast,slow over four controllers, passes.
    for (uint32_t c = 0; c < g.controllers; c++)
        if (g.tier(c) != (c % 2 == 0 ? Tier::kFast : Tier::kSlow))
            return false;
    return true;
}

// Tells whether a recorded machine is the one the user asked for. Fields without a bit in `fields`
// are not compared, so an option left out accepts whatever the images were made with: with just
// --size given, the number of controllers may be anything.
bool asks_for(const Geometry& asked, uint32_t fields, const Geometry& recorded)
{
    const auto same = [&](uint32_t field, bool equal) { return (fields & field) == 0 || equal; };
    // Tiers are compared as they take effect on each controller and not as lists, so "fast,slow"
    // asks for the same machine as "fast,slow,fast,slow" on four controllers. A list longer than
    // the recorded controllers names some that do not exist, and so does not match.
    bool tiers = asked.tiers.size() <= recorded.controllers;
    for (uint32_t c = 0; c < recorded.controllers; c++)
        tiers = tiers && asked.tier(c) == recorded.tier(c);
    return same(kFieldControllers, asked.controllers == recorded.controllers) &&
           same(kFieldNamespaces, asked.namespaces == recorded.namespaces) &&
           same(kFieldDrives, asked.drives == recorded.drives) &&
           same(kFieldSize, asked.namespace_mib == recorded.namespace_mib) &&
           same(kFieldSector, asked.sector_bytes == recorded.sector_bytes) &&
           same(kFieldSlowMember, asked.slow_member == recorded.slow_member) && same(kFieldTiers, tiers) &&
           same(kFieldProduct, asked.product_blocks == recorded.product_blocks);
}

// Three names give "a, b and c": nothing goes before the first, " and " before the last, and ", "
// before those between. One name stands alone, two are joined by " and ", and none gives an empty
// text.
std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); i++)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

// Ordered by controller and then by namespace. The spelling comes from member_name, which takes
// the geometry too, since a slow member of another kind has a name of its own.
std::vector<std::string> namespace_names(const Geometry& g)
{
    std::vector<std::string> names;
    for (uint32_t c = 0; c < g.controllers; c++)
        for (uint32_t n = 0; n < g.namespaces; n++)
            names.push_back(member_name(g, c, n));
    return names;
}

// How many disks the workload sends requests to, the factor that turns --ios into a total. With
// tiered drives it is the drives and not their members, plus one for --standalone; the maker's
// device counts once. Elsewhere it is one per controller, whatever the number of namespaces, since
// the first namespace is the disk shown.
uint64_t workload_disks(const Options& o, const Geometry& g)
{
    return o.client_drive(g) ? g.drives + (o.standalone ? 1 : 0) : g.product_blocks ? 1 : g.controllers;
}

// Checks the options against the geometry the machine will really have, which may come from the
// manifest and not from the command line. It stops at the first conflict and changes nothing but
// `error`.
bool check_names(const Options& o, const Geometry& g, std::string& error)
{
    for (const FaultOption& f : o.faults)
        if (!check_fault(f, g, error))
            return false;
    if (o.cut_apart && g.controllers < 2) {
        error = "--cut-apart cuts the controllers apart: the machine has one controller";
        return false;
    }
    // Both tests are needed here and in the similar checks below, as client_drive is false for the
    // maker's device although that shows a tiered drive too. The given flag is tested and not the
    // number, so an explicit 0 is refused as well.
    if (o.idle_periods_given && !o.product && !o.client_drive(g)) {
        error = "--idle-periods " + std::to_string(o.idle_periods) + ": the idle periods let a tiered drive's scan "
                "move pages, and this machine (" + describe(g) + ") shows no tiered drive";
        return false;
    }
    // A drive is made once, by a fresh machine: on kept images the mode would name nothing.
    if (o.drive_mode != DriveMode::kTiered && (!o.client_drive(g) || !o.fresh)) {
        error = std::string("--mode ") + drive_mode_name(o.drive_mode) + " makes the tiered drives of a fresh machine " +
                "through the management client, and this one (" + describe(g) + (o.fresh ? "" : ", kept images") +
                ") makes none: give --fresh on the default machine, or leave --mode out";
        return false;
    }
    if (o.standalone && !o.client_drive(g)) {
        error = "--standalone makes a tier device in the free space of the default tiered drive's fast member, and "
                "this machine (" + describe(g) + ") has no such drive";
        return false;
    }
    if (!o.mgmt_script.empty() && !o.product && !o.client_drive(g)) {
        error = "--mgmt-script " + o.mgmt_script + ": its lines go to a tiered drive, and this machine (" + describe(g) +
                ") shows none";
        return false;
    }
    // The maker's device has a slow part although its single controller is listed as fast, so
    // product_blocks counts as a slow tier by itself.
    bool slow = g.product_blocks != 0;
    for (uint32_t c = 0; c < g.controllers; c++)
        slow = slow || g.tier(c) == Tier::kSlow;
    if (o.slow_model_given && !slow) {
        error = std::string("--slow-model ") + slow_model_name(o.slow_model) +
                ": the machine has no slow tier (its tiers are all fast)";
        return false;
    }
    // Two drives and a stand-alone device at --ios 10000 make 3 * 10000 = 30000 requests. The
    // limits on both factors keep the product far below 64 bits.
    const uint64_t requests = o.ios * workload_disks(o, g);
    // A cut placed by --cut-in-moves does not depend on requests, as pages also move while the
    // machine idles, so it is allowed with --ios 0.
    if (requests == 0 && o.power_cut != PowerCut::kNone && o.cut_in_moves == 0) {
        error = "--power-cut cuts the power at a point of the workload, and the workload issues no requests "
                "(--ios 0), so the cut would never fall: give --ios, or --cut-in-moves N";
        return false;
    }
    if ((o.cut_in_moves || o.crash_in_moves) && !o.product && !o.client_drive(g)) {
        error = std::string(o.cut_in_moves ? "--cut-in-moves" : "--crash-in-moves") + " falls inside a tiered "
                "drive's page moves, and this machine (" + describe(g) + ") shows no tiered drive";
        return false;
    }
    // A crash at exactly the last request is accepted: of 30000 requests, 30000 passes and 30001
    // is refused. Without --crash-after the value is 0, and the test cannot fail.
    if (o.crash_after > requests) {
        error = "--crash-after " + std::to_string(o.crash_after) + ": the workload issues " +
                std::to_string(requests) + " requests (" + std::to_string(o.ios) + " on each of " +
                std::to_string(workload_disks(o, g)) + " disks), so the crash would never come";
        return false;
    }
    return true;
}

// These words are also what --mode is compared with, so changing one here changes what the command
// line accepts.
const char* drive_mode_name(DriveMode m)
{
    return m == DriveMode::kSingle ? "single" : m == DriveMode::kCopyTier ? "copy-tier" : "tiered";
}

const char* slow_model_name(SlowModel m) { return m == SlowModel::kHdd ? "hdd" : "ssd"; }

// Written into the manifest by geometry_key and read back by parse_tiers, which spells the same
// two words itself; the two have to agree.
const char* tier_name(Tier t) { return t == Tier::kFast ? "fast" : "slow"; }

// The words serve the command line, the messages and the manifest key alike, so a renamed kind
// would make keys recorded with the old word unreadable.
const char* member_kind_name(MemberKind k)
{
    return k == MemberKind::kAhci ? "ahci" : k == MemberKind::kDisk ? "disk" : "nvme";
}

const char* backend_name(Backend b) { return b == Backend::kQemu ? "qemu" : "model"; }

// "controllers namespaces MiB sector tiers", as the manifest keeps it.
std::string geometry_key(const Geometry& g)
{
    // The tiers are written as the list was given, without blanks, because parse_geometry_key
    // reads them as one word. A list shorter than the controllers stays short.
    std::string tiers;
    for (size_t i = 0; i < g.tiers.size(); i++)
        tiers += std::string(i ? "," : "") + tier_name(g.tiers[i]);
    // The default machine gives "2 1 2048 512 fast,slow"; two drives with slow AHCI members give
    // "4 1 2048 512 fast,slow drives 2 slow ahci". The suffixes appear only where they differ from
    // the default, and parse_geometry_key expects them in this order.
    return std::to_string(g.controllers) + " " + std::to_string(g.namespaces) + " " + std::to_string(g.namespace_mib) +
           " " + std::to_string(g.sector_bytes) + " " + tiers +
           (g.product_blocks ? " product " + std::to_string(g.product_blocks) : "") +
           (g.drives > 1 ? " drives " + std::to_string(g.drives) : "") +
           (g.slow_member != MemberKind::kNvme ? std::string(" slow ") + member_kind_name(g.slow_member) : "");
}

// The reverse of geometry_key, strict about it: a suffix out of order, an unknown word or leftover
// text refuses the key. After false, `g` may be partly overwritten and must not be used.
bool parse_geometry_key(const std::string& key, Geometry& g)
{
    unsigned c = 0, n = 0, sector = 0;
    unsigned long long mib = 0;
    char tiers[128] = {};
    int used = 0;
    // %n stores how many characters were read and does not count in the result, hence 5. For "2 1
    // 2048 512 fast,slow" `used` is 22 and `rest` is empty. The width of 127 leaves room for the
    // NUL in tiers[128].
    if (std::sscanf(key.c_str(), "%u %u %llu %u %127s%n", &c, &n, &mib, &sector, tiers, &used) != 5)
        return false;
    unsigned long long product = 0;
    unsigned drives = 1;
    int tail = 0;
    const char* rest = key.c_str() + used;
    char kind[8] = {};
    MemberKind slow = MemberKind::kNvme;
    // rest[tail] is read after the match has set `tail`. Demanding the end of the key there keeps
    // a product from being combined with drives or slow members: such a key is not consumed, and
    // the test for leftover text refuses it.
    if (*rest != 0 && std::sscanf(rest, " product %llu%n", &product, &tail) == 1 && rest[tail] == 0) {
        // The capacity has to be the one the driver's table gives now, since the split and the
        // description are looked up through it.
        if (product != product_capacity_blocks())
            return false;
        rest += tail;
    }
    // Then the drives' count, then the slow members' kind, each where it is not the default.
    if (*rest != 0 && std::sscanf(rest, " drives %u%n", &drives, &tail) == 1) {
        // geometry_key leaves the count out for a single drive, so "drives 1" was not written by
        // it and is refused. The controllers must be two for each drive, as drives_layout makes
        // them.
        if (drives < 2 || drives > kMaxDrives || c != 2 * drives)
            return false;
        rest += tail;
    }
    // Seven characters and the NUL fill kind[8]. "nvme" is refused like an unknown word, because
    // the default kind is left out of the key.
    if (*rest != 0 && std::sscanf(rest, " slow %7s%n", kind, &tail) == 1) {
        if (std::strcmp(kind, member_kind_name(MemberKind::kAhci)) == 0)
            slow = MemberKind::kAhci;
        else if (std::strcmp(kind, member_kind_name(MemberKind::kDisk)) == 0)
            slow = MemberKind::kDisk;
        else
            return false;
        // The conditions that slow_member_machine and drives_layout set for a new machine: a pair
        // of controllers per drive, one namespace each and 512-byte sectors. `drives` is 1 here
        // when the key has no count, so two controllers are then required.
        if (c != 2 * drives || n != 1 || sector != kSmallSectorBytes || product != 0)
            return false;
        rest += tail;
    }
    if (*rest != 0)
        return false;
    g.product_blocks = product;
    g.drives = drives;
    g.slow_member = slow;
    // The same limits as on the command line, so a key cannot bring in a machine that the options
    // would refuse.
    if (c < 1 || c > kMaxControllers || n < 1 || n > kMaxNamespaces || mib < 1 || mib > kMaxNamespaceMiB ||
        (sector != kSmallSectorBytes && sector != kLargeSectorBytes))
        return false;
    g.controllers = c;
    g.namespaces = n;
    g.namespace_mib = mib;
    g.sector_bytes = sector;
    // The list is parsed last, and its result is the result of the whole key: an unknown tier word
    // refuses it.
    return parse_tiers(tiers, g.tiers);
}

namespace {
// Empty for the default kind, so describe can append it to the sentence without a test of its own.
std::string slow_member_words(const Geometry& g)
{
    if (g.slow_member == MemberKind::kNvme)
        return "";
    return ", the slow tier on " + slow_member_place(g.slow_member) + " (--slow-member " +
           member_kind_name(g.slow_member) + ")";
}
}  // namespace

std::string slow_member_place(MemberKind k)
{
    return k == MemberKind::kAhci   ? "a disk of the driver's own AHCI controller"
           : k == MemberKind::kDisk ? "a disk of another driver"
                                    : "an NVMe namespace";
}

// A geometry in words for messages. The maker's device is described by its blocks and its split,
// because its controller, namespace and tier fields do not show where the slow part lies.
std::string describe(const Geometry& g)
{
    // The shift by 30 divides by 2^30 and rounds down to whole GiB; the exact size stands beside
    // it in blocks.
    if (g.product_blocks)
        return "the maker's device, " + std::to_string(g.product_blocks) + " blocks of " +
               std::to_string(g.sector_bytes) + " bytes (" + std::to_string(g.image_bytes() >> 30) +
               " GiB, sparse image), fast below block " + std::to_string(product_split_lba()) + ", slow above";
    std::string tiers;
    for (size_t i = 0; i < g.tiers.size(); i++)
        tiers += std::string(i ? "," : "") + tier_name(g.tiers[i]);
    return (g.drives > 1 ? std::to_string(g.drives) + " tiered drives, each over a fast and a slow controller: " : "") +
           std::to_string(g.controllers) + " controllers, " + std::to_string(g.namespaces) + " namespaces each of " +
           std::to_string(g.namespace_mib) + " MiB, " + std::to_string(g.sector_bytes) + "-byte sectors, tiers " +
           tiers + slow_member_words(g);
}

// For a key taken from a manifest, which may not be readable: it is then quoted as it stands, so
// the message still shows what was recorded. `g` is used only where the parse succeeded.
std::string describe_recorded(const std::string& key)
{
    Geometry g;
    return parse_geometry_key(key, g) ? describe(g) : "a geometry this machine does not know (\"" + key + "\")";
}

// The options that make this machine again. They have to pass complete_options, so each kind of
// machine leaves out those that its main option refuses: --product allows no geometry options, and
// --drives and --slow-member allow no --controllers, --namespaces or --tiers.
std::string geometry_options(const Geometry& g)
{
    if (g.product_blocks)
        return "--product";
    // Starts with a blank so that it can follow the --drives line directly; where it comes first,
    // substr(1) takes the blank off again.
    const std::string slow =
        g.slow_member != MemberKind::kNvme ? std::string(" --slow-member ") + member_kind_name(g.slow_member) : "";
    if (g.drives > 1)
        return "--drives " + std::to_string(g.drives) + " --size " + std::to_string(g.namespace_mib) + " --sector " +
               std::to_string(g.sector_bytes) + slow;
    std::string tiers;
    for (size_t i = 0; i < g.tiers.size(); i++)
        tiers += std::string(i ? "," : "") + tier_name(g.tiers[i]);
    // --sector is left out, since a machine with such a slow member has 512-byte sectors, which is
    // also the default.
    if (g.slow_member != MemberKind::kNvme)
        return slow.substr(1) + " --size " + std::to_string(g.namespace_mib);
    return "--controllers " + std::to_string(g.controllers) + " --namespaces " + std::to_string(g.namespaces) +
           " --size " + std::to_string(g.namespace_mib) + " --sector " + std::to_string(g.sector_bytes) +
           " --tiers " + tiers;
}

// Splits "--name=value" at the first '=', so a value may hold more of them: "--json=a=b" gives the
// name --json and the value a=b. The third field says that a value was glued on, which tells
// "--json=" apart from "--json".
OptionWord option_word(const std::string& word)
{
    const size_t eq = word.find('=');
    // Words without the two dashes stay whole even with an '=' in them. So does "--=x", whose name
    // would be empty; it is then reported as an unknown option in full.
    if (word.rfind("--", 0) != 0 || eq == std::string::npos || eq == 2)
        return {word, "", false};
    return {word.substr(0, eq), word.substr(eq + 1), true};
}

// The words are taken by value, so the pointers made from them stay valid, and the caller's vector
// untouched, while the other overload runs. The first word stands for the program's name and is
// not read as an option.
bool parse_options(std::vector<std::string> words, Options& options, std::string& error, bool& help)
{
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    return parse_options(int(argv.size()), argv.data(), options, error, help);
}

// The options taken together: combinations that cannot go together are refused, and what one option implies
// for the others (--product's geometry, a client drive's size) is filled in.
static bool complete_options(Options& options, std::string& error)
{
    // The three options say how or when the power is cut, and without --power-cut there is no cut
    // for them to shape. Each is 0 or false when not given.
    if ((options.cut_apart || options.cut_window_ms || options.cut_in_moves) && options.power_cut == PowerCut::kNone) {
        error = "--cut-apart, --cut-window-ms and --cut-in-moves go with --power-cut";
        return false;
    }
    if (options.cut_window_ms && options.cut_in_moves) {
        error = "--cut-window-ms places the power cut at an instant, --cut-in-moves inside the page moves: choose one";
        return false;
    }
    // Each comparison adds 0 or 1, so this counts how many kinds of crash were asked for. One is
    // the most a run can have, and none may go with a power cut.
    const int crashes = (options.crash_after != 0) + (options.crash_in_moves != 0) + (options.crash_in_lines != 0);
    if (options.power_cut != PowerCut::kNone && crashes != 0) {
        error = "--power-cut and a crash (--crash-after, --crash-in-moves, --crash-in-lines) are two ways to end a "
                "run early: choose one";
        return false;
    }
    if (crashes > 1) {
        error = "--crash-after crashes after a count of requests, --crash-in-moves inside the page moves, "
                "--crash-in-lines inside the management lines: choose one";
        return false;
    }
    if (options.product) {
        // geometry_given is still just what the user typed at this point. The lines below set it
        // themselves, so the test has to come before them.
        if (options.backend == Backend::kQemu || options.geometry_given) {
            error = "--product is the maker's device on the model controller: leave out --backend qemu and "
                    "the geometry options";
            return false;
        }
        // The device is one controller with one namespace, and its size comes from product_blocks.
        // The tier is nominal: the split between fast and slow lies inside the device.
        Geometry& g = options.geometry;
        g.controllers = 1;
        g.namespaces = 1;
        g.sector_bytes = kSmallSectorBytes;
        g.tiers = {Tier::kFast};
        g.product_blocks = product_capacity_blocks();
        options.geometry_given = true;
        // No other field bit can be set here, as the geometry options were refused above, so
        // asks_for compares nothing but product_blocks for this machine.
        options.geometry_fields |= kFieldProduct;
    }
    // The drives come before the slow members, since the layout made here is what the slow members
    // are placed on, and both come before the size, which depends on the controllers and tiers.
    if (options.drives_given && !drives_layout(options, error))
        return false;
    if (options.geometry.slow_member != MemberKind::kNvme && !slow_member_machine(options, error))
        return false;
    // Tried on a copy: if the machine would make tiered drives at the larger size, it gets that
    // size, and any other machine keeps its smaller default. kFieldSize stays unset, so asks_for
    // does not hold this default against images of another size.
    Geometry larger = options.geometry;
    larger.namespace_mib = kClientDriveDefaultMiB;
    if (!options.size_given && options.client_drive(larger))
        options.geometry = larger;
    if (options.plain_disks && options.product) {
        error = "--plain-disks and --product choose two different machines: choose one";
        return false;
    }
    if (options.product_detail_given && !options.product) {
        error = "--hot-mib shapes the maker's drive: it goes with --product";
        return false;
    }
    // Tested after the layout options have been applied, so --controllers counts wherever it stood
    // on the command line. Without it, the default number of controllers is the limit.
    if (options.tiers_given && options.geometry.tiers.size() > options.geometry.controllers) {
        error = "--tiers names " + std::to_string(options.geometry.tiers.size()) + " controllers, the machine has " +
                std::to_string(options.geometry.controllers) + " (--controllers; a shorter list is repeated)";
        return false;
    }
    if (options.slow_model_given && options.backend == Backend::kQemu) {
        error = "--slow-model chooses the model's latency: QEMU's controllers run in real time without one";
        return false;
    }
    // Looked at before the run, because the report files are written at its end and a missing
    // folder would cost the whole run. folder_exists leaves the bare reason in `error`, and the
    // option and path are put in front of it here.
    for (const auto& [name, path] : {std::pair{"--json", &options.json_path}, std::pair{"--plot", &options.plot_path},
                                     std::pair{"--mgmt-socket", &options.mgmt_socket}})
        if (!path->empty() && !folder_exists(*path, error)) {
            error = std::string(name) + " " + *path + ": " + error;
            return false;
        }
    std::error_code ec;
    // The socket is not in this list: socket_place refuses a folder itself, with a message of its
    // own.
    for (const auto& [name, path] : {std::pair{"--json", &options.json_path}, std::pair{"--plot", &options.plot_path}})
        if (!path->empty() && std::filesystem::is_directory(*path, ec)) {
            error = std::string(name) + " " + *path + ": it names a folder: give the file to write";
            return false;
        }
    if (!options.mgmt_socket.empty() && !socket_place(options.mgmt_socket, error)) {
        error = "--mgmt-socket " + options.mgmt_socket + ": " + error;
        return false;
    }
    // The script is read while the options are parsed, so a faulty line refuses the command line
    // before a machine exists.
    if (!options.mgmt_script.empty() && !read_mgmt_script(options, error))
        return false;
    if (options.serve && options.mgmt_socket.empty()) {
        error = "--serve needs --mgmt-socket PATH: the socket the clients reach the machine on";
        return false;
    }
    // The lines can come from the socket or from the script, and either one is enough; with
    // neither, the count of member writes would stay at zero.
    if (options.crash_in_lines != 0 && options.mgmt_socket.empty() && options.mgmt_script.empty()) {
        error = "--crash-in-lines falls inside the management lines, and this machine is sent none: give "
                "--mgmt-socket PATH or --mgmt-script FILE";
        return false;
    }
    // QEMU's controller writes the raw images itself: the member layers these need are not under it.
    if (options.backend == Backend::kQemu &&
        (options.power_cut != PowerCut::kNone || options.cache_blocks != 0 || !options.faults.empty() ||
         options.write_check || options.crash_in_lines != 0)) {
        error = "--power-cut, --cache, --faults, --write-check and --crash-in-lines need the model's member layers: "
                "use them with --backend model";
        return false;
    }
    return true;
}

bool parse_options(int argc, char** argv, Options& options, std::string& error, bool& help)
{
    // Keeps the command line as typed, program name included, even when a later word is refused.
    // It appends, so the Options passed in should be fresh.
    for (int i = 0; i < argc; ++i)
        options.argv.push_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
        const OptionWord w = option_word(argv[i]);
        const char* a = w.name.c_str();
        if (w.name == "--help" || w.name == "-h") {
            // Parsing goes on after --help, so a later mistake still returns false while `help` is
            // already true; the caller has to decide which comes first. `help` is not cleared
            // here, so it must start out false.
            help = true;
            continue;
        }
        const OptionRule* rule = nullptr;
        for (const OptionRule& r : option_rules())
            if (w.name == r.name)
                rule = &r;
        // There are no positional arguments: a stray word such as "foo" ends up here as well and
        // gets a suggestion.
        if (rule == nullptr) {
            error = std::string("unknown option ") + a + " (did you mean " + nearest_option(w.name) + "?)";
            return false;
        }
        if (w.glued && !rule->takes_value) {
            error = std::string(a) + " takes no value (" + argv[i] + ")";
            return false;
        }
        // Points into `w`, which lasts for this round of the loop, long enough for apply to copy
        // the text.
        const char* value = w.glued ? w.value.c_str() : nullptr;
        if (rule->takes_value && !value_given(w, i + 1 < argc ? argv[i + 1] : nullptr, error))
            return false;
        // Takes the next word and moves past it, so it is not read as an option in the next round.
        // value_given has just made sure that it exists.
        if (rule->takes_value && !w.glued)
            value = argv[++i];
        if (!rule->apply(options, value, error))
            return false;
    }
    // Runs after the last word, because the checks depend on options that may stand in any order.
    // It also runs when help was asked for.
    return complete_options(options, error);
}

// The short form, with its option names and choices written out by hand. A new rule has to be
// added here and in help_text as well, since neither is built from the rule table.
const char* usage()
{
    return "usage: simmachine [--images DIR] [--fresh] [--seed N] [--processors N] [--free-running]\n"
           "                  [--backend model|qemu]\n"
           "                  [--controllers N] [--namespaces N] [--size MIB] [--sector 512|4096] [--tiers LIST]\n"
           "                  [--drives N] [--slow-member nvme|ahci|disk]\n"
           "                  [--slow-model ssd|hdd]\n"
           "                  [--ios N] [--queue-depth N] [--max-kib KIB] [--time-limit MS]\n"
           "                  [--product [--hot-mib MIB] [--idle-periods N]] [--plain-disks] [--standalone]\n"
           "                  [--mode tiered|copy-tier|single]\n"
           "                  [--no-hibernate]\n"
           "                  [--mgmt-socket PATH [--serve]] [--mgmt-script FILE]\n"
           "                  [--cache BLOCKS] [--power-cut drop|tear [--cut-apart] [--cut-window-ms MS]\n"
           "                  [--cut-in-moves N]] [--crash-after N] [--crash-in-moves N]\n"
           "                  [--crash-in-lines N] [--faults RULE]...\n"
           "                  [--write-check] [--json FILE] [--plot FILE] [--trace] [--schedule-trace] [--no-trace]\n"
           "Run with --help for what each option means.\n";
}

// One string literal joined from many, with the ranges and defaults typed in as text. Nothing ties
// them to the constants and defaults they describe, so a changed limit, default or exit code has
// to be changed here too.
const char* help_text()
{
    return "simmachine: the driver on a simulated machine of NVMe controllers whose namespaces are image files.\n"
           "It loads the driver, finds the disks through the simulated host, checks what the last run left on\n"
           "the images, runs a verified read/write/unmap/flush workload and checks every block afterwards.\n"
           "\n"
           "Images (DIR holds nvme<C>n<N>.img (ahci1p0.img, disk1.img), simmachine.manifest and simmachine.journal; the folder is locked):\n"
           "  --images DIR        the folder (default build/images); relative to the current folder\n"
           "  --fresh             remove the machine's files in DIR and make new, zero-filled images (the\n"
           "                      old images are destroyed)\n"
           "  Without --fresh the images are the user's data: a missing, short, resized or replaced image,\n"
           "  or images without a manifest, are refused and left as they are. Nothing is made, grown or\n"
           "  written on an image unless its manifest vouches for it (or --fresh made it); a copy of the\n"
           "  folder is taken when its images hold the contents the manifest recorded. One program at a\n"
           "  time uses DIR (a machine, qxmgmt --images, the NBD export); another is refused. A run that\n"
           "  ends in any way (SIGINT or SIGTERM stop it in order; SIGKILL, a crash, a power cut) is\n"
           "  checked block by block on the next start; an edited manifest or journal is refused.\n"
           "Geometry (taken from the manifest when not given; a mismatch is refused):\n"
           "  --controllers N     NVMe controllers, 1-16 (default 2)\n"
           "  --namespaces N      namespaces per controller, 1-8 (default 1); the first is the disk shown\n"
           "  --size MIB          size of each namespace in MiB (2^20 bytes), 1-4096 (default 2048 for the\n"
           "                      default machine's tiered drive, else 128)\n"
           "  --sector BYTES      sector size, 512 or 4096 (default 512)\n"
           "  --tiers LIST        tier of each controller, e.g. fast,slow (repeated when shorter; no longer\n"
           "                      than the controllers)\n"
           "  --drives N          tiered drives the management client makes, 1-4 (default 1): drive i over\n"
           "                      a fast and a slow controller of its own, nvme<2i>n1 and nvme<2i+1>n1 (the\n"
           "                      driver takes a controller's first namespace as its member), each on its own\n"
           "                      host LUN; sets the controllers (2N), one namespace each and the tiers, with\n"
           "                      --size at least 1536. Images made with another N are refused as another\n"
           "                      geometry\n"
           "  --slow-member KIND  what each default tiered drive's slow tier lies on: nvme (a namespace of an\n"
           "                      NVMe controller, nvme1n1, the default), ahci (a disk on the first port of\n"
           "                      the driver's own AHCI controller, ahci1p0) or disk (a disk of another driver\n"
           "                      reached through the disk class driver, disk1); drive i of --drives takes\n"
           "                      its own, ahci<2i+1>p0 or disk<2i+1>; its image is <name>.img. The fault\n"
           "                      options name it so, and the figures show it. The default machines only\n"
           "                      (not with --plain-disks, --product, --backend qemu, --controllers,\n"
           "                      --namespaces or --tiers), 512-byte sectors. Images made with another kind\n"
           "                      are refused, saying which\n"
           "Machine and workload:\n"
           "  --seed N            seed of the scheduler, the workload and the fault points (default 1);\n"
           "                      the same seed replays the same run\n"
           "  --processors N      virtual processors, 1-64 (default 4)\n"
           "  --free-running      real concurrency instead of the seeded deterministic schedule\n"
           "  --backend KIND      the NVMe controllers: model (ours, the default) or qemu (QEMU's emulated\n"
           "                      controller through qtest, one qemu-system-x86_64 per controller, over the\n"
           "                      same raw images; package qemu-system-x86). QEMU runs in real time, so the\n"
           "                      machine is free-running on the host's clock and times are real; tiers are\n"
           "                      names only, and the fault options need the model\n"
           "  --slow-model KIND   the slow tier's device: ssd (default), a slow SSD of the SATA and QLC class: a\n"
           "                      read takes 0.12 ms and a write 0.06 ms (into its cache), each plus up to\n"
           "                      0.08 ms, then its data cross a 530 MB/s link that requests queue for (a 4 KiB\n"
           "                      read: 0.13-0.21 ms); a flush about 1 ms. Or hdd, disk-like: 4-6 ms per\n"
           "                      request plus 5 us per block, 10-12 ms per flush. The fast tier is flash:\n"
           "                      0.08 ms per read, 0.02 ms per write, plus 1 us per block\n"
           "  --ios N             requests per disk, 0-100000000 (default 10000)\n"
           "  --queue-depth N     requests outstanding per disk, 1-64 (default 4)\n"
           "  --max-kib KIB       largest transfer in KiB (1024 bytes), 1-1024 (default 64)\n"
           "  --time-limit MS     stop the workload after MS milliseconds of virtual time and check what it\n"
           "                      wrote (default: none, the workload runs to the end; a workload that makes\n"
           "                      no progress for 120 s of virtual time is reported stuck)\n"
           "The maker's tiered drive:\n"
           "  --product           one controller presents the maker's device (its identity and the smallest\n"
           "                      capacity of the product table, a sparse image; fast below the table's split,\n"
           "                      slow above): the driver's start-up makes it a tiered drive at the first run\n"
           "                      and finds it again later. The workload runs on the drive's host LUN over a\n"
           "                      hot set in the slow part, then the machine idles while the scan moves pages;\n"
           "                      the tier figures show where the hot set lies. Not with the geometry options\n"
           "  --hot-mib MIB       size of the hot set, 1-1024 (default 64); a page counts as hot only when the\n"
           "                      workload reaches it often enough, so a larger set needs more --ios, and more\n"
           "                      idle periods to be moved\n"
           "  --idle-periods N    scan periods (2 s virtual each) of idle time after the workload (default 30:\n"
           "                      the scan waits ten periods after the resume from the hibernation, and the\n"
           "                      default hot set is moved by about period 16). The run fails unless the whole\n"
           "                      hot set is on the fast tier at the end. Also on the default tiered drive\n"
           "                      (default 0 there): its scan exchanges pages while it idles, and the run\n"
           "                      claims nothing of where they end\n"
           "The default tiered drive and the management socket:\n"
           "  (default)           with two model controllers, fast then slow, and one namespace each of 1536 MiB\n"
           "                      or more, the management client (WETVLY control requests through the\n"
           "                      simulated host) initialises both namespaces, makes a 64 MiB\n"
           "                      vDrive on each and a tiered drive of the two before the workload, which runs on\n"
           "                      the drive; a restart finds the same drive (--drives N: each pair of\n"
           "                      controllers the same). The workload runs on every tiered drive the images\n"
           "                      hold, those made since through qxmgmt too, and every start checks each one.\n"
           "                      The run ends with the return log read through a drive's LUN (ATA\n"
           "                      PASS-THROUGH). Other machines show each namespace as a disk\n"
           "  --plain-disks       each namespace a disk, no tiered drive, also on the default machine\n"           "  --standalone        the management client also makes a stand-alone tier device (a 16 MiB vDrive\n"
           "                      in the free space of nvme0n1, after the first drive's) and shows it on a host\n"
           "                      LUN of its own, where the images hold none; the run uses such a device as a\n"
           "                      disk (vdrive<N>) like a drive: the workload, the checks, every start\n"
           "  --mode MODE         how a fresh machine's management client makes each drive: tiered (the\n"
           "                      default: mode 32 over both members), copy-tier (mode 48: the slow member also\n"
           "                      keeps copies of the fast pages) or single (mode 15, the slow member's vDrive\n"
           "                      alone); goes with --fresh\n"
           "  --no-hibernate      no hibernation: by default the machine hibernates (its disks flushed, the\n"
           "                      adapters to D3, the power off, back to D0) halfway through the workload\n"
           "  --mgmt-socket PATH  serve management requests (qxmgmt --socket PATH) on a local socket while\n"
           "                      the machine runs; each goes to the driver as an SRB through the simulated host.\n"
           "                      A socket another machine answers on is refused (exit 3); a dead one is replaced\n"
           "  --serve             after the workload keep the machine running, serving, until a client says\n"
           "                      stop (qxmgmt --socket PATH --stop) or SIGINT or SIGTERM does the same\n"
           "  --mgmt-script FILE  management lines (as qxmgmt --script takes them) the machine sends itself, one\n"
           "                      after another from the start of the workload, beside it (the seed replays\n"
           "                      them with the rest); a busy driver or \"try again\" is waited out, a line\n"
           "                      answered with a failure fails the run, and none is sent after a power cut\n"
           "Faults:\n"
           "  --cache BLOCKS      a volatile write cache of BLOCKS blocks on every member (per disk)\n"
           "  --power-cut MODE    cut power at a seeded point of the workload: drop (cached writes are\n"
           "                      lost) or tear (each cached block lands or not; a 4096-byte block may land\n"
           "                      in part); implies --cache 256 unless given. The machine restarts on the\n"
           "                      images and checks that every write acknowledged as stable (FUA, or\n"
           "                      followed by a flush) survived, and each other block is old or new\n"
           "  --cut-apart         with --power-cut: one controller (chosen by the seed) loses power first, the\n"
           "                      others keep it until their caches are written back\n"
           "  --cut-window-ms MS  with --power-cut: the cut falls at a seeded virtual instant in the last 90 %\n"
           "                      of the first MS ms of the workload; an instant past the workload's last\n"
           "                      request, or past its --time-limit, is moved there\n"
           "  --cut-in-moves N    with --power-cut: the cut falls inside a page move of a tiered drive instead\n"
           "                      (the scan's exchanges, management copies): the machine looks every\n"
           "                      millisecond (virtual), in the workload and the idle periods after it, and\n"
           "                      cuts at the Nth look that finds a move running\n"
           "  --crash-after N     the process dies (SIGKILL) after N requests over all disks (at the\n"
           "                      --time-limit when that comes first); the next start checks what it left\n"
           "  --crash-in-moves N  the process dies inside a page move, at the Nth look as --cut-in-moves\n"
           "  --crash-in-lines N  the process dies (SIGKILL) at the Nth member write of the management lines\n"
           "                      (the socket's, the script's; every member's writes while a line runs, over\n"
           "                      the lines in the order they run), before that write reaches the member;\n"
           "                      after each line that wrote, the count so far is said\n"
           "  A power cut or crash asked for that never falls fails the run: it tried nothing.\n"
           "  --faults RULE       fail requests on the members: [DISK:]OP:FIRST-LAST|all[:STATUS[:TIMES]]\n"
           "                      OP read, write, flush or trim; FIRST-LAST an LBA range (blocks) the request\n"
           "                      overlaps, within the disk; STATUS read-error, write-fault, not-ready, or\n"
           "                      corrupt (a read returns one flipped byte); TIMES how often (default:\n"
           "                      always); DISK a namespace of the machine, nvme<C>n<N>, or the slow member\n"
           "                      of --slow-member, ahci1p0 or disk1 (default: every member; TIMES counts on\n"
           "                      each). Repeatable. The rules act from the start on,\n"
           "                      on the driver's metadata and page moves too; on the default machine they\n"
           "                      act on the tiered drives' members. Failed requests (a flush before the\n"
           "                      hibernation or at the end too) are counted on the disk's line and printed\n"
           "                      as \"failed as injected\", not failures of the run; blocks whose reads fail\n"
           "                      are said to be unchecked. The run says how often each rule fired on each\n"
           "                      member in each stage (bring-up, check of the last run, workload, idle scan\n"
           "                      periods, verify, serving, end of the run), and per disk how many of its\n"
           "                      requests failed to the host; it warns of a rule that fired fewer times than\n"
           "                      TIMES or only outside the workload. A rule that never fired fails the run\n"
           "                      (it tried nothing), as do wrong data (\"FAULT\"), a host file error, and a\n"
           "                      request that failed to the host before any fault was injected below it\n"
           "  --write-check       a write checker on every member: reads differing from what was written\n"
           "Output:\n"
           "  --json FILE         the run's configuration and figures as JSON (relative to the current folder;\n"
           "                      its folder must exist); verified_blocks counts the verify pass; instants\n"
           "                      (..._at_s, from_s, to_s) are read on the machine's clock\n"
           "  --plot FILE         an SVG over virtual time: throughput (MB/s) per tier, each on its own scale (a\n"
           "                      tiered drive: the drive and each member), and mean latency (microseconds,\n"
           "                      log scale); the hibernation shaded, no curve drawn across it. With --product\n"
           "                      also the share of the hot set on the fast tier, on an axis of its own that\n"
           "                      spans the idle periods after the workload\n"
           "  --trace             the driver's debugger lines; --schedule-trace the kernel's schedule\n"
           "  --no-trace          neither\n"
           "Figures are per disk and per tier, in virtual time (the simulated clock) unless marked real:\n"
           "IOPS, MB/s (10^6 bytes per second), latency p50/p99/max in microseconds, over the span from the\n"
           "first request to the last, not counting the hibernation (said apart). A tiered drive's tier lines are\n"
           "its members as they served it below the driver (its metadata and page moves included, latency the\n"
           "device's own time; a flush of the maker's device counts with its fast part), with each one's share\n"
           "of the bytes. Instants (\"at T s virtual\") in progress and event lines are read on the machine's\n"
           "virtual clock, which starts at 0 when the machine boots; spans say \"over\", \"in\" or \"after\".\n"
           "With --backend qemu the machine's clock is the host's: the same lines then say \"real\".\n"
           "An option that names a disk, blocks, a controller, a tier or a request the machine does not have\n"
           "is a usage error that lists what it has; nothing is changed then.\n"
           "Numbers are read in base 10.\n"
           "Exit codes: 0 every stage passed, 1 a check or stage failed, 2 a usage error, 3 the images folder\n"
           "is in use by another program (the machine, qxmgmt --images or the NBD export), or a running machine\n"
           "answers on the --mgmt-socket path (a dead socket is replaced): nothing was done,\n"
           "128 + N signal N (SIGINT 130, SIGTERM 143) stopped the run before it had done its job (what it did\n"
           "is checked).\n";
}

}  // namespace simmachine
