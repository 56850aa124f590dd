// Private to the simulated machine's files: the machine's hardware (Rig) and what one invocation carries
// from stage to stage (Run), and the stages and helpers the files share. machine.cpp runs the stages in
// order; each other file holds a part of them:
//   signals.cpp         SIGINT and SIGTERM (a stop in order), SIGXFSZ
//   bring_up.cpp        the kernel's self-check, the controllers over their images (the model or QEMU)
//   disks.cpp           finding the disks, the default tiered drive and the management lines that make it
//   check_state.cpp     what the check knows of each disk's blocks, as runs of blocks alike
//   check.cpp           the check of what the last run left: its expectations, the manifest's disks matched
//                       to those found, the check stage
//   run_manifest.cpp    the manifest and journal this run writes: before the workload, at its end, closed
//   power.cpp           the hibernation and the power cut, as the workload's configuration; the cut or
//                       crash in the idle periods
//   workload_stage.cpp  the workload and the verify pass, and their figures
//   idle.cpp            the idle scan periods
//   management.cpp      the management socket, the drive's state through the client, a management session
//   export_session.cpp  a disk served to an outside tool
//   shutdown.cpp        SHUTDOWN to every disk, the adapters stopped, what the checkers and the host saw
//   report.cpp          the machine's lines, the verdict and its JSON
#pragma once

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ahci_model.h"
#include "disk_class.h"
#include "fault_tally.h"
#include "figures.h"
#include "host.h"
#include "images.h"
#include "kernel_scheduler.h"
#include "machine.h"
#include "manifest.h"
#include "mgmt_server.h"
#include "nvme_model.h"
#include "options.h"
#include "product.h"
#include "qemu_nvme.h"
#include "storage.h"
#include "storport_sim.h"
#include "workload.h"

namespace simmachine {

namespace sp = sim::storport;
namespace fs = std::filesystem;

constexpr uint8_t kDriveTarget = 1;  // the target id the layer's host LUNs answer on

// What one member of a tiered drive served below the driver while the workload ran, by the tier its blocks
// belong to (the maker's device holds both). Fed from the member's counting layer on the device's thread.
struct MemberTap {
    std::string name;                  // nvme<c>n<n>
    Tier below = Tier::kFast, above = Tier::kFast;
    uint64_t split_lba = UINT64_MAX;   // blocks from here on are `above`'s; a flush counts with `below`
    uint32_t block_bytes = 0;
    std::atomic<bool> recording{false};  // looked at before the lock: most of a run is not the workload
    std::mutex mu;
    DiskStats part[2];                   // by Tier; under mu

    void start(uint64_t at)
    {
        std::lock_guard<std::mutex> g(mu);
        for (DiskStats& s : part) {
            s = DiskStats{};
            s.first_op_at = s.last_op_at = s.timeline.start = at;
        }
        recording = true;
    }
    void stop() { recording = false; }
    void seen(sim::IoOp op, uint64_t lba, uint32_t count, const sim::IoResult& r)
    {
        if (!recording.load(std::memory_order_relaxed))
            return;
        const uint64_t done_at = sim::now() + r.delay, bytes = uint64_t(count) * block_bytes;
        std::lock_guard<std::mutex> g(mu);
        DiskStats& s = part[size_t(op != sim::IoOp::kFlush && lba >= split_lba ? above : below)];
        if (!r.ok())
            s.errors++;
        else if (op == sim::IoOp::kRead)
            s.reads.add(bytes, r.delay);
        else if (op == sim::IoOp::kWrite)
            s.writes.add(bytes, r.delay);
        else if (op == sim::IoOp::kFlush)
            s.flushes++;
        else
            s.unmaps++;
        if (r.ok() && (op == sim::IoOp::kRead || op == sim::IoOp::kWrite))
            s.timeline.add(done_at, bytes, r.delay);
        s.last_op_at = std::max(s.last_op_at, done_at);
    }
};

// The members' flushes as the members serve them, below the driver and whatever it answers the host: each
// is journaled while the run has a journal (the replay takes a write held in a volatile cache as stable
// once every member below its disk has done a flush after it), and the run knows which members hold writes
// that no flush of theirs made stable. Fed on the device's thread.
class FlushWatch {
public:
    void use(std::shared_ptr<Journal> journal);  // null: none
    void restart();                              // a new boot: every cache is empty
    void seen(const std::string& member, sim::IoOp op, bool ok);
    // Some member holds writes since its last good flush, or (`failed_only`) one that failed since.
    bool unflushed(bool failed_only = false) const;
    // Said of a member whose writes may be lost: "the flush of nvme1n1 failed (3 times, the last at ...)".
    std::string why() const;
    void caches_lost();  // the caches are empty now

private:
    struct Member {
        bool dirty = false;           // written since its last good flush
        uint64_t failed = 0;          // flushes failed since its last good flush
        uint64_t last_failed_at = 0;  // virtual time
    };
    mutable std::mutex mu_;
    std::shared_ptr<Journal> journal_;
    std::map<std::string, Member> members_;
};

struct ControllerSlot {
    std::unique_ptr<sim::nvme::Controller> model;  // Backend::kModel
    std::vector<sim::MemberStack> members;          // Backend::kModel (and the other kinds)
    std::unique_ptr<sim::qtest::QemuNvme> qemu;     // Backend::kQemu
    std::unique_ptr<sim::ahci::Hba> hba;            // MemberKind::kAhci: its first port's disk is the member
    // MemberKind::kDisk: no adapter of this driver. One disk class driver shows every such disk, as a system
    // has one: the slots of several drives share it.
    std::shared_ptr<sim::DiskClass> disk_class;
    PDEVICE_OBJECT disk_device = nullptr;           // ... the disk class driver's device of the member
    sim::PciFunction* function() const
    {
        if (model)
            return model.get();
        if (hba)
            return hba.get();
        return qemu.get();
    }
    // The power goes and comes back (a hibernation): what the members' volatile caches held is gone.
    void power_cycle()
    {
        if (model)
            model->power_cut();
        else if (!qemu)
            for (auto& m : members)
                m.top->power_cut();
    }
    sp::Adapter* adapter = nullptr;
    std::shared_ptr<sim::Host> host;
    std::string serial;
    std::string name;  // of its first disk, as the machine names it (nvme<C>n1, ahci<C>p0, disk<C>)
};

// The machine's hardware and what runs on it; torn down in reverse order of bring-up.
struct Rig {
    std::unique_ptr<sim::KernelScheduler> scheduler;
    std::vector<ControllerSlot> controllers;
    std::vector<std::shared_ptr<MemberTap>> taps;  // the members of a tiered drive, when the machine has one
    Disks disks;
    tdisk* drive = nullptr;  // --product: the tiered drive behind the one disk
    // Per disk, the tiered drive's figures when this machine found it: its moves count from here.
    std::vector<TierFigures> found;
    bool client_drive = false;  // the disks are the tiered drives the management client makes
    bool plain = false;         // the disks are the controllers' namespaces, each a member of the driver's
    // The management socket: its server (the run's, once the machine serves it) and thread; `busy` while
    // the workload runs.
    std::unique_ptr<pellmor::mgmt::MgmtServer> server;
    sim::ThreadId server_thread{};
    std::atomic<bool> busy{false}, quit{false};
    std::atomic<bool> serving{false};  // after the run, until a client or a signal says stop
    uint64_t move_looks = 0;  // looks of the watch for the page moves that found one running
};

// --crash-in-lines: the member writes the management lines made so far, counted while a line runs (from
// the socket's thread or the script's, while every member's layer looks on its device's thread).
struct LineCrash {
    std::atomic<uint32_t> running{0};  // lines on their way to the driver
    std::atomic<uint64_t> writes{0};
    uint64_t due = 0;                  // the write the process dies at; 0: none
    uint64_t before_line = 0;          // the count before the line that runs (the lines run one at a time)
    // A member write: the process dies here, before it reaches `member`, when it is the one due.
    void write(const std::string& member, uint64_t lba, uint32_t count);
};

// Everything one invocation carries from stage to stage, and what the report is made of.
class ServingTransport;

struct Run {
    const Options& o;
    // The management socket, made before the machine boots; the rig serves it from its start.
    std::shared_ptr<ServingTransport> socket_transport{};
    std::unique_ptr<pellmor::mgmt::MgmtServer> socket{};
    ImagePlan plan{};
    std::vector<std::string> failures{};  // why the run failed, one line each
    std::vector<std::string> protocol_faults{}, asserts{}, violations{};
    std::vector<FigureRow> rows{};        // per disk, of the workload
    WorkloadResult workload{};
    CheckResult check{};                  // of the previous run's data
    bool checked = false;
    std::string stopped = "not run";      // how the workload ended
    bool afresh = false;                  // the images cannot be used further: say how to start afresh
    std::shared_ptr<Journal> journal{};
    uint64_t generation = 0;              // this run's
    bool drive_made = false;              // this run's management client made the tiered drive
    const std::function<int(ManagementAccess&)>* manage = nullptr;  // a management session instead of a run
    int manage_result = kExitFailed;
    const std::function<int(ExportAccess&)>* serve = nullptr;  // an export session instead of a run
    std::vector<FigureRow> tiers{};       // per tier of the disks, or per member of a tiered drive
    std::vector<FigureRow> plotted{};     // what the plot draws: per tier, or the drive and its members
    bool settled = false;                 // the session is done with the images: the manifest may close them
    int stop_signal = 0;                  // the signal that stopped the run, when one did
    bool stopped_early = false;           // ... before it had done its job (the workload, the idle periods)
    std::string stopped_in{};             // where it stopped
    HotSetTrack hot_set{};                // the maker's drive: where its hot set lay, through the idle phase
    ReplayNotes replayed{};               // what the journal of the last run said beyond the expectations
    // A management session's: the drives the manifest records that the host does not show, kept as they
    // are recorded (the next start checks each where it is back, or says it is lost).
    std::vector<std::pair<DiskRecord, Expectation>> not_shown{};
    std::mutex lines_mu{};                // plan.manifest.operator_lines and served, which the socket's thread adds to
    std::vector<std::string> served{};    // the management lines the driver ran, in order (the last few kept)
    std::shared_ptr<FlushWatch> flushes = std::make_shared<FlushWatch>();
    // Blocks this run put in doubt where its members' caches were lost with writes no flush made stable:
    // how many, when ("after the end of the run"), and why.
    std::vector<std::pair<uint64_t, std::string>> doubt{};
    std::string doubt_why{};
    FaultTally tally{o.faults};           // what the fault rules did, stage by stage
    // Member requests that failed on the system's worker threads: the driver's own work (a management
    // command, the scan), not the host's requests; a failed line is tied to the rules by its own.
    std::atomic<uint64_t> driver_failures{0};
    std::shared_ptr<LineCrash> line_crash = std::make_shared<LineCrash>();
    void fail(const std::string& why) { failures.push_back(why); }
};

enum class Session : uint8_t { kFull, kCheckOnly, kManage, kExport };

// signals.cpp

// SIGINT and SIGTERM stop the machine in order while it runs (not where they are ignored, as a shell
// leaves them for a command it runs in the background); the previous handlers come back at the end.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM};
    struct sigaction previous_[std::size(kSignals)]{};
    bool installed_[std::size(kSignals)]{};
};

// A write past the file size limit (ulimit -f) raises SIGXFSZ, which would end the process; ignored, the
// write fails with EFBIG instead, which the image reports as the host's reason and the run fails on.
class FileSizeLimitSignal {
public:
    FileSizeLimitSignal();
    ~FileSizeLimitSignal();
    FileSizeLimitSignal(const FileSizeLimitSignal&) = delete;
    FileSizeLimitSignal& operator=(const FileSizeLimitSignal&) = delete;

private:
    struct sigaction previous_{};
    bool installed_ = false;
};

int stop_signal();
const char* signal_name(int sig);
void note_stop(Run& run, const std::string& where, const std::string& when = "", const std::string& then = "");

// bring_up.cpp

std::string size_limit_note(const Run& run);
void stage_kernel_selfcheck();
bool bring_up(Run& run, bool first_boot, Rig& rig);

// other_members.cpp

// The controller `c` of another kind than NVMe over its built member stack: the AHCI HBA, or another
// driver's disk.
void build_other_controller(Run& run, uint32_t c, Rig& rig, ControllerSlot& slot);
// The AHCI adapter's creation, made the miniport's next registration in place of the driver's find-adapter,
// and the driver's own put back once that adapter started (the machine of several drives starts NVMe
// controllers after an AHCI one).
void register_ahci_adapter();
void unregister_ahci_adapter();
// Once the adapters run: the other kinds' disks are made the layer's members, the engine taking in what
// they hold. False (the run failed) where one is not.
bool attach_other_members(Run& run, Rig& rig);
// What the layer's member record of the slot's disk is keyed by: its adapter's extension, or another
// driver's disk device; null when none.
const void* member_key(const ControllerSlot& slot);

// disks.cpp

bool unit_serial(sim::Host& host, const sim::Disk& d, std::string& serial, std::string& error);
bool note_identity(Run& run, DiskState& st);
// The maker's drive as the workload uses it: its hot set, within the whole drive the host sees (`whole`);
// false when the drive is no tiered drive or smaller than the hot set.
bool hot_set_part(const Run& run, DiskState& st);
// The members below a disk: the namespaces below a tiered drive, a namespace's own.
std::vector<std::string> disk_members(const Run& run, const Rig& rig, const DiskState& d);
// The tiered drives and the stand-alone tier devices the host finds (the drives first, each kind in the
// order of the driver's numbers), each with the controller whose adapter shows it.
std::vector<std::pair<uint32_t, sim::Disk>> machine_luns(Rig& rig);
// Such a host LUN's name (tdrive<N>, vdrive<N>), and the namespaces its members are.
std::string lun_name(const sim::Host& host, const sim::Disk& d);
std::vector<std::string> lun_members(const Rig& rig, const sim::Host& host, const sim::Disk& d);
// The tiered drive behind a disk of the machine (the maker's, or one the management client makes); null
// for a namespace, or a drive the host no longer shows.
tdisk* disk_drive(const Rig& rig, const DiskState& d);
// The disk is a tiered drive's host LUN: `off_host` says whether the host no longer shows the drive there.
void follow_host(DiskState& d);

bool hidden_by_faults(Run& run, const std::string& drive);
bool find_disks(Run& run, Rig& rig, bool may_create);
// The controllers' namespaces as the machine's disks, one a controller; false (the run failed) where the
// host shows another number or a tiered drive.
bool find_plain_disks(Run& run, Rig& rig);
// Whether the images hold plain disks: no tiered drive shown, and each disk the manifest records live is a
// namespace the host shows (images a plain-disk machine made, under options that would make a drive).
bool holds_plain_disks(const Run& run, Rig& rig);
void say_reply(std::string_view line, const pellmor::mgmt::Reply& r);
// What may have made a step fail beside the driver: what the fault rules did to the members so far ("; the
// fault rules had ..."), empty when nothing.
std::string injected_so_far(Run& run);
// Why a management line failed, in one line.
std::string line_failure(const std::string& line, const pellmor::mgmt::Reply& r);

// check.cpp

// The disks not `kept` (their pattern not the one a record gave them) get the lowest patterns no other disk
// of the machine has: a drive new to the manifest writes its blocks so.
void give_patterns(const Rig& rig, const std::vector<bool>& kept);
uint32_t unused_pattern(const std::vector<uint32_t>& used);  // the lowest pattern not among `used`
// Blocks of the disk's workload part whose contents are not known.
uint64_t unknown_in_part(const DiskState& d);
// A disk's recorded expectation laid on the disk as found: a manifest of version 2 recorded the maker's
// drive as its hot set alone, from block 0.
Expectation recorded_in_place(const Run& run, const Expectation& recorded, const DiskState& d);
void print_problems(const Disks& disks);
void say_unread(const CheckResult& r);
int recorded_disk(const Manifest& m, const DiskState& d, size_t place, std::vector<bool>& taken, bool by_place = false);
void say_resized(const std::string& name, const std::string& identity, const Expectation& e, uint64_t now,
                 const char* when);
bool load_expectations(Run& run, const Rig& rig, uint64_t& records);
bool stage_check(Run& run, const Rig& rig);

// run_manifest.cpp

bool save_manifest(Run& run, std::vector<Expectation> expect, std::vector<DiskRecord> records, bool fingerprints);
DiskRecord disk_record(const DiskState& d);
bool save_manifest(Run& run, const Rig& rig, bool running, bool made = false);
bool new_journal(Run& run, const Rig& rig);
// The descriptor of the images folder the run locked (-1: none), through which its manifest and journal
// are written.
int held_folder(const Run& run);
// The members' caches were lost (or may be, at the end of the run) while some held writes no flush of
// theirs made stable: the disks' expectations become what the images hold for certain, from the manifest
// written before the workload and the run's journal so far; those blocks are old or new from now on.
// `when` names the moment in the lines that say so. False (the run failed) when the journal cannot be read.
bool expect_what_lasts(Run& run, const Rig& rig, const std::string& when);
bool settle_images(Run& run, const Rig& rig);
bool close_images(Run& run);
void say_folder_gone(const Run& run);

// power.cpp

uint64_t mix_seed(uint64_t x);
// The power fails now (the journal frozen first, then every controller, apart when asked): the media keep
// what had reached them, and nothing more.
void cut_power(Run& run, Rig& rig);
WorkloadConfig workload_config(Run& run, Rig& rig);
// One look of the watch for a power cut or crash inside the page moves (--cut-in-moves, --crash-in-moves):
// true at the look that is the Nth to find a move of the tiered drive running.
bool moves_due(Run& run, Rig& rig);
// Sleeps `ms` of the idle periods, looking for the page moves when a cut or crash is due inside them: true
// when the power was cut (`run.workload` says so); a crash ends the process.
bool idle_sleep(Run& run, Rig& rig, uint64_t ms);

// workload_stage.cpp

bool stage_workload(Run& run, Rig& rig);

// idle.cpp

void sleep_virtual_ms(uint64_t ms);
std::string stage_scan_periods(Run& run, Rig& rig, uint32_t periods);

// management.cpp

// Makes the management socket before anything else: exit code kExitPassed, or kExitBusy where a machine
// answers there (said), or kExitFailed (said).
int claim_socket(Run& run);
bool start_server(Run& run, Rig& rig);
uint64_t stop_server(Run& run, Rig& rig);
bool save_after_management(Run& run, Rig& rig, bool quiet);
// The watch of the operator's lines (the socket's, the script's, a session's) around `inner`.
std::unique_ptr<pellmor::mgmt::Transport> watched(Run& run, Rig& rig, pellmor::mgmt::Transport& inner);
// The failed requests of each disk so far that no fault rule nor declared line explains, and afterwards
// the run failed for each disk that had more since: `what` says when (a drive already said to have left
// the host undeclared is not said again).
std::vector<uint64_t> unexplained_failures(const Rig& rig);
void fail_unexplained(Run& run, const Rig& rig, const std::vector<uint64_t>& before, uint64_t rules_before,
                      const std::string& what);
bool stage_manage(Run& run, Rig& rig);
bool stage_drive_state(Run& run, Rig& rig);

// export_session.cpp

bool stage_export(Run& run, Rig& rig);

// shutdown.cpp

void collect_write_checks(Run& run, Rig& rig);
void stage_shutdown(Run& run, Rig& rig);
void stage_stop(Run& run, Rig& rig);

// report.cpp

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
double real_since(std::chrono::steady_clock::time_point t0);
void drain_debug(const Options& o);
int say_refused(const Options& o, const ImagePlan& plan, bool exported);
int report(Run& run, double real_s);

}  // namespace simmachine
