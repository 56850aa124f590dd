// The rig of the management crash matrix: members on sparse storage behind a volatile write cache and a tap
// that counts, cuts and fails their I/O; an engine root with the scan pass's metadata service on its own
// simulated thread; a world made afresh for every crash state (a bystander drive with tagged pages, then
// what the operation needs), the operation run with the power failing at a chosen member write (all
// members at once or each at its own count), the caches dropped or torn, and a new engine started over
// the same members through its own start-up. What the new engine imported is described drive by drive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qx_engine.h"
#include "storage.h"
#include "testhost.h"

namespace oprig {

using CutMode = sim::VolatileCacheStorage::CutMode;

constexpr uint64_t kMemberBlocks = (8ull << 30) / 512;  // 8 GiB sparse; the top 2 GiB is metadata reserve
constexpr uint32_t kPageBytes = 1u << 20;
constexpr uint64_t kPageSectors = kPageBytes / 512;
constexpr uint32_t kMembers = 6;
constexpr uint32_t kUserDate = 123456;  // the creation date the set code writes
constexpr uint32_t kConfigKey = 999;    // the view's entry for tier devices and members, beside the drives  // 0,1: the bystander drive; 2,3: the target; 4,5: spares

// A member that refuses one write of the operation (a write fault, which the metadata writer does not try
// again): its `skip`-th write from the moment the refusal named by `after` was given (-1: from the start).
struct Refusal {
    uint32_t member = 0;
    uint64_t skip = 0;
    int32_t after = -1;
    bool given = false;
};

// What the members of one world share: the operation counters and the armed cut or fault.
struct Shared {
    bool counting = false;      // the operation runs: its writes and flushes are counted
    uint64_t ops = 0;           // writes and flushes of every member while counting
    uint64_t ios = 0;           // reads too
    uint64_t cut_at = ~0ull;    // the power fails for every member at this operation
    uint64_t fail_io_at = ~0ull;  // this I/O fails with a device error (write fault or read error)
    bool failed_io = false;     // the fault was given
    bool out_of_range = false;  // a read or write beyond a member's end
    std::vector<std::string> trace;  // the operation's member writes and flushes, when recorded
    bool record = false;
    std::vector<uint64_t> per_member;  // writes and flushes of each member while counting
    std::vector<class Tap*> taps;
    std::vector<Refusal> refusals;  // armed with the operation
    std::vector<uint64_t> writes_of;  // writes of each member while counting
};

class Tap final : public sim::StorageFilter {
  public:
    Tap(std::shared_ptr<sim::Storage> lower, std::shared_ptr<Shared> s, uint32_t index)
        : StorageFilter(std::move(lower)), s_(std::move(s)), index_(index) {}
    int64_t budget = -1;    // writes and flushes this member still completes; -1 unlimited
    bool dead = false;      // no power: writes and flushes fail and change nothing
    uint64_t writes = 0;    // writes that reached the member since the counter was last cleared
    sim::IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    sim::IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    sim::IoResult flush() override;

  private:
    bool fault_now();
    bool refuse_now();
    bool powered(const char* what, uint64_t lba, uint32_t count);
    std::shared_ptr<Shared> s_;
    uint32_t index_;
};

// A cut: every member at the global operation `at`, or each member at its own count (budgets), or none.
struct Cut {
    int64_t at = -1;
    std::vector<int64_t> budgets;
    CutMode mode = CutMode::kDrop;
    uint64_t seed = 1;
    int64_t fail_io = -1;  // a device error at this I/O of the operation instead of a power cut
    std::vector<Refusal> refusals;  // members refusing writes of the operation, then a power cut after it
};

// One imported drive as a user sees it: its settings and geometry (text), its page map, whether its map
// is a permutation on every member and in memory, and the tag each page's first sector holds.
struct DriveView {
    std::string desc;
    std::vector<uint32_t> map;
    std::string map_error;  // empty: a permutation, the same on every member as in memory
    bool online = false;
    std::vector<uint32_t> tags;  // per visible page: the tag found (0 none)
    std::vector<std::string> devices;  // the configuration's entry: its tier devices, sorted
};

struct World;
struct Operation {
    std::string name;
    uint32_t target_tref = 0;  // set by setup: the drive the operation acts on (0: none, a new one)
    bool new_target = false;   // the operation makes the target (before: absent)
    bool gone_after = false;   // the operation removes the target (after: absent)
    bool keeps_data = true;    // the target's pages keep their tags
    bool via_channel = true;   // a management command: a failure is explained in the return log
    bool per_page = false;     // a page-range command: each page of the range before or after on its own
    bool no_anchor_barrier = false;  // the metadata writer's flush after each anchor taken out
    bool restart_unchanged = false;  // writes nothing a restart reads: before and after are the same drive
    // A change of several members that leaves an intent: every cut and refusal ends with the target as it
    // was or as the operation made it on every member, never refused by the restart; and a target the
    // running engine shows its host after the operation is the one the restart finds.
    bool settles = false;
    // A settling change of one piece: a failed line says whether it is taken back or finished by the next
    // start, and the restart finds the target so.
    bool says_way = false;
    uint32_t sweep_cap = 0;  // at most this PELLMOR_SWEEP for an operation whose states cost much (0: none)
    // Members of this many blocks in place of kMemberBlocks (the maker's single-device drives take only
    // members of its own sizes).
    std::map<uint32_t, uint64_t> member_blocks;
    // At the default PELLMOR_SWEEP, at most this many states of each part of the matrix (0: the usual sample).
    uint32_t quick_cuts = 0;
    // Members a creation finds blank: blank again (no metadata, no boot image) whenever the restart does
    // not find the target.
    std::vector<uint32_t> blank_unless_made;
    // A member of the maker's layout makes the next start the maker's controller, which names every drive
    // its own way: the bystanders are compared without their host names.
    bool maker_names = false;
    std::function<void(World&)> setup;
    std::function<int32_t(World&)> run;
    // Member writes the new engine may not make on a refused drive's members (their indexes); the first
    // names the target drive (by its first fast member) unless `target_key` names the configuration.
    std::vector<uint32_t> target_members;
    uint32_t target_key = ~0u;
    // The key of the target after the operation when it moves (a drive that keeps only its slow tier is
    // found by its slow member); ~0u: the same key.
    uint32_t after_key = ~0u;
    uint32_t key() const { return target_key != ~0u ? target_key : target_members[0]; }
    uint32_t key_after() const { return after_key != ~0u ? after_key : key(); }
};

struct World {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::vector<std::shared_ptr<th::Member>> members;
    std::vector<Tap*> taps;
    zid* z = nullptr;
    uint32_t bystander_tref = 0;
    std::map<uint32_t, uint32_t> tags_of;  // tref -> tag base of its pages
    std::string reply;  // the return log of the last command
    int32_t last_rc = 0;

    explicit World(const Cut& cut, const std::map<uint32_t, uint64_t>& member_blocks = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // A command line through the management channel; its result, the reply kept in `reply`.
    int32_t send(const std::string& line);
    // A tiered (or single) drive through the product's creation on members `fast` and `slow` (-1 none),
    // mounted, every page's first sector tagged, the metadata written in full and flushed; its tref. The
    // fast tier is striped over `fast` and `fast_stripe` when that names a member too.
    uint32_t make_drive(int fast, int slow, uint32_t mode = QX_MODE_TIERED, uint32_t init = 0,
                        uint32_t fast_pages = 16, uint32_t slow_pages = 32, uint64_t base_sectors = 0,
                        int fast_stripe = -1);
    void tag_pages(tdisk* td, uint32_t base);
    // The tag each page's first sector holds as the host reads it (0: no tag, or the read failed).
    std::vector<uint32_t> page_tags(tdisk* td);
    void flush_all();
    void start_service();
    void stop_service();
    // Serving, the full rewrite posted (a rescan's, which the stopped service left for later) is written;
    // false when it is still posted after a bound.
    bool await_rewrite();
    // The copy-tier drive's first pages copied to its copy tier by the engine's own move, as promotes place
    // them, the metadata written in full and flushed; the number of pages the copy tier holds.
    uint32_t promote_copies(uint32_t tref);
    tdisk* drive(uint32_t tref);
    pdisk* pdisk_of(uint32_t member);

    // The power fails as armed (or not at all), the caches lose what they held, the engine starts again;
    // member `late` (an index, -1 none) only after the start, added as a later controller's device is,
    // `meanwhile` run before it comes; with `comes` false it is away for this whole run.
    void crash_and_restart(bool cut_power, int32_t late = -1, const std::function<void()>& meanwhile = {},
                           bool comes = true);
    std::map<uint32_t, DriveView> view();

  private:
    bool serving_ = false;
    bool stop_ = false;
    uint64_t servicer_ = 0;
};

uint32_t page_tag(uint32_t base, uint32_t tp);
// Every page of the drive holds its tag, up to `pages`: empty, or what differs ("not online" first).
std::string tags_intact(const std::vector<uint32_t>& tags, uint32_t base, size_t pages);
std::string tags_intact(const DriveView& v, uint32_t base, size_t pages);
std::string describe(zid* z, tdisk* td);

// The outcome of one crash state against the invariants: empty when sound; `refused` when the target was
// refused with the lines that say so.
struct Verdict {
    std::string fault;
    bool refused = false;
};

struct Reference {
    std::map<uint32_t, DriveView> before, after;
};

// The target's map as the running engine held it when the operation returned, and as the restart took it
// (empty: no such drive).
struct TargetMaps {
    std::vector<uint32_t> running, restarted;
};

// Runs the operation in a fresh world under `cut` and checks what the restart imported.
Verdict run_state(Operation& op, const Cut& cut, const Reference& ref, int32_t* op_rc = nullptr,
                  std::string* reply = nullptr, TargetMaps* maps = nullptr);
// A clean run of the operation: its member writes and flushes (in total and per member), every member I/O
// it issued, and the references (the drives imported without it, and after it).
struct Measure {
    uint64_t ops = 0, ios = 0;
    std::vector<uint64_t> per_member;
    std::vector<uint64_t> writes_of;  // writes alone, per member
    std::vector<std::string> trace;
};
Measure measure(Operation& op, Reference& ref, bool record = false);

// Figures of one operation's matrix.
struct Figures {
    uint64_t states = 0, refused = 0, faults_injected = 0;
};

}  // namespace oprig
