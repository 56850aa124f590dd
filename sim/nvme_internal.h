// Private state of the NVMe controller model, shared by its files: nvme_controller.cpp (registers,
// queues, interrupts, data pointers, faults), nvme_admin.cpp (admin commands), nvme_io.cpp (NVM commands).
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nvme_model.h"
#include "adaptive_mutex.h"
#include "physmem.h"

namespace sim::nvme {

constexpr uint32_t kMaxNamespaces = 128;
constexpr uint64_t kPage = 4096;

struct Sqe {
    uint32_t cdw0;
    uint32_t nsid;
    uint32_t cdw2, cdw3;
    uint64_t mptr;
    uint64_t prp1, prp2;
    uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
    uint8_t opcode() const { return uint8_t(cdw0); }
    uint16_t cid() const { return uint16_t(cdw0 >> 16); }
};
static_assert(sizeof(Sqe) == 64);

struct Cqe {
    uint32_t dw0;
    uint32_t dw1;
    uint16_t sqhd;
    uint16_t sqid;
    uint16_t cid;
    uint16_t status;  // bit 0 phase, bits 15:1 status field
};
static_assert(sizeof(Cqe) == 16);

// What executing a command yields.
struct Result {
    Status status = st::kSuccess;
    uint32_t dw0 = 0;
    VTime delay = 0;
    bool parked = false;  // no completion now (an Async Event Request waiting for an event)
};

// A queue's state sits on lines of its own: each free-running processor writes its own queue pair's on
// every command.
struct alignas(64) SubQueue {
    bool exists = false;
    uint64_t base = 0;
    uint32_t size = 0;
    uint32_t head = 0, tail = 0;
    uint16_t cqid = 0;
};

struct alignas(64) CplQueue {
    bool exists = false;
    uint64_t base = 0;
    uint32_t size = 0;
    uint32_t head = 0;   // as last written by the host
    uint32_t tail = 0;   // next slot the controller fills
    bool phase = true;   // phase tag the controller writes
    bool ien = true;
    uint16_t iv = 0;
    std::deque<Cqe> overflow;  // completions waiting for room
    uint32_t sq_refs = 0;      // submission queues bound to it
};

// A second host sharing the namespace (controller `cntlid`), set by tests to produce conflicts.
struct OtherHost {
    bool registered = false;
    uint64_t key = 0;
    bool held = false;  // holds the reservation (type in Reservation::rtype)
    uint16_t cntlid = 2;
    uint64_t host_id = 0x0B0B0B0B0B0B0B0Bull;
};

struct Reservation {
    bool registered = false;
    uint64_t key = 0;
    bool held = false;
    uint8_t rtype = 0;
    uint32_t generation = 0;
    bool ptpl = false;
    OtherHost other;
};

struct Namespace {
    bool allocated = false;
    bool attached = false;
    std::shared_ptr<Storage> storage;
    uint8_t flbas = 0;
    uint64_t nsze = 0;  // in LBAs of the current format
    std::set<uint64_t> uncorrectable;
    std::vector<uint8_t> lba_ranges;  // LBA Range Type entries, 64 bytes each
    uint8_t lba_range_attributes = 1;
    Reservation resv;
};

struct Pending {
    uint16_t sqid = 0;
    uint16_t cid = 0;
    uint16_t cqid = 0;
    Cqe cqe{};
    bool dropped = false;
};

struct Irq {
    bool intx;       // true: a level change, false: a message
    uint32_t value;  // message number or level
};

// A list that keeps its first N entries in place: a command's section leaves one or two, and allocates
// nothing for them.
template <class T, size_t N>
class SmallList {
public:
    void push_back(const T& v) {
        if (more_.empty() && n_ < N) {
            in_[n_++] = v;
            return;
        }
        if (more_.empty()) more_.assign(in_.begin(), in_.begin() + n_);
        more_.push_back(v);
    }
    const T* begin() const { return more_.empty() ? in_.data() : more_.data(); }
    const T* end() const { return more_.empty() ? in_.data() + n_ : more_.data() + more_.size(); }
    bool empty() const { return begin() == end(); }

private:
    std::array<T, N> in_;  // the first n_ hold entries; left unset, as a command's section makes one
    size_t n_ = 0;
    std::vector<T> more_;
};

// What a locked section leaves to do once its locks are dropped: interrupts to send, submission queues
// whose tail moved.
struct Effects {
    SmallList<Irq, 4> irqs;
    SmallList<uint16_t, 4> rung;
};

// Locking. I/O queue pairs run on their own, as on a real controller: queue k's state that commands
// change (submission head and tail, completion head, tail, phase and overflow, its counts) is guarded by
// shard k % kShards, and the I/O paths of plain reads and writes hold only that shard. Everything else
// (registers, admin commands, namespaces, fault rules, reset, removal) is changed only under the whole
// controller: `mu` and then every shard, in order; so a shard holder may read all of it, and writes none
// of it. Protocol faults have a lock of their own. Sixteen shards: a machine of up to 15 processors,
// each with its own queue pair, has no two queues on one shard, nor one on the admin queue's.
constexpr uint32_t kShards = 16;

// What one queue pair's commands count, summed when read. Written under the queue's shard (or the whole
// controller), never by another queue's commands: the counts of free-running processors do not meet.
struct alignas(64) QueueCounts {
    std::array<uint64_t, 0x100> executed{};  // by opcode; admin opcodes on queue 0
    uint64_t data_read = 0, data_written = 0;  // bytes
    uint64_t reads = 0, writes = 0, media_errors = 0;
    uint32_t moving = 0;  // commands whose data moves with no lock held (they use a namespace's storage)
};

struct alignas(64) Shard {
    AdaptiveMutex mu;
};

struct Controller::Impl : std::enable_shared_from_this<Controller::Impl> {
    Impl(Scheduler& s, ControllerConfig c);

    Scheduler& sched;
    ControllerConfig cfg;
    PhysMem& mem = PhysMem::instance();

    mutable AdaptiveMutex mu;
    mutable std::array<Shard, kShards> shards;
    AdaptiveMutex& shard_mu(uint32_t qid) const { return shards[qid % kShards].mu; }
    // Holds the whole controller for its scope.
    struct Whole {
        explicit Whole(const Impl& impl) : c(impl) {
            c.mu.lock();
            for (Shard& s : c.shards) s.mu.lock();
        }
        ~Whole() {
            for (uint32_t i = kShards; i-- > 0;) c.shards[i].mu.unlock();
            c.mu.unlock();
        }
        Whole(const Whole&) = delete;
        Whole& operator=(const Whole&) = delete;
        const Impl& c;
    };
    std::array<uint8_t, 256> config{};
    uint64_t bar0_size = 0;
    uint32_t cc = 0, csts = 0, aqa = 0, intms = 0;
    uint64_t asq = 0, acq = 0;
    uint64_t generation = 0;  // bumped by every reset: older scheduled work is void
    bool enabled = false;     // CC.EN as last written
    bool removed = false;
    bool fatal = false;
    bool ready_never = false;
    bool shutdown_never = false;
    bool clean_shutdown = false;

    std::vector<SubQueue> sq;
    std::vector<CplQueue> cq;
    std::array<Namespace, kMaxNamespaces> ns;

    PciInterruptSink* sink = nullptr;
    PciFunction::IrqMode mode = PciFunction::IrqMode::None;
    bool intx_level = false;
    uint32_t msi_pending = 0;
    Effects fx;  // of the whole-controller section in progress
    std::vector<std::pair<VTime, std::function<void()>>> sched_out;  // scheduled once the lock is dropped

    std::vector<FaultRule> rules;
    mutable std::mutex faults_mu;
    std::vector<std::string> faults;
    std::vector<QueueCounts> counts;  // by queue id, as sq

    uint64_t next_token = 1;
    std::map<uint64_t, Pending> pending;

    // Features and admin state.
    bool queues_set = false;
    uint16_t nsqa = 0, ncqa = 0;  // granted, 1-based
    bool wce = true;
    uint32_t coalescing = 0;
    uint32_t power_state = 0;
    std::array<uint16_t, 2> temp_threshold{{0x157, 0}};  // over, under (Kelvin)
    std::vector<uint16_t> aer_outstanding;
    std::deque<uint32_t> aer_events;
    std::array<std::string, 8> fw_slot;  // index 1..7
    uint8_t fw_active = 1, fw_next = 0;
    std::vector<uint8_t> fw_image;
    std::vector<uint8_t> security_buffer;
    std::vector<uint8_t> vendor_log;
    std::vector<uint8_t> vendor_mailbox;  // what vendor-specific commands sent, returned by the next read
    HealthOverride health_override;
    // The whole controller's own counts; the queues' (counts) add to the first five.
    struct Health {
        uint64_t data_read = 0, data_written = 0;  // bytes
        uint64_t reads = 0, writes = 0, media_errors = 0;
        uint64_t power_cycles = 1, unsafe_shutdowns = 0;
    } health;
    Health health_now() const;  // with the queues' counts; whole controller held
    // Storage of deleted namespaces that data moving with no lock held may still use: dropped once none
    // moves (whole controller held).
    std::vector<std::shared_ptr<Storage>> retired;
    bool data_moving() const;
    void drop_namespace(Namespace& n);
    void drop_retired();

    // nvme_controller.cpp
    uint32_t stride() const { return 4u << cfg.dstrd; }
    uint64_t cap() const;
    uint32_t read_reg(uint64_t off);
    void write_reg(uint64_t off, uint32_t v);
    void write_cc(uint32_t v);
    void doorbell(uint64_t off, uint32_t v, Effects& out);
    void reset_locked();
    // Runs what the host queued on submission queue qid since the controller's generation `gen`; takes
    // a lock for each command, and moves the data of plain reads and writes with it dropped.
    void run_sq(uint16_t qid, uint64_t gen);
    // Queue pairs on their own need an interrupt mode whose signal touches no state outside the queue.
    bool queue_local_irqs() const {
        return mode == PciFunction::IrqMode::Msix || mode == PciFunction::IrqMode::None;
    }
    // An I/O queue's doorbell under its shard alone; false: the whole controller must take it.
    bool shard_doorbell(uint64_t off, uint32_t v);
    void deliver(const Effects& out, PciInterruptSink* s, uint64_t gen);
    // Runs a rung queue's commands. Small and trivially copied, so that handing it to the scheduler
    // allocates nothing and touches no reference count that other processors' doorbells touch too. The
    // controller outlives it: it runs at once or, free-running with the ringer holding spin locks, on the
    // ringing thread as it drops them, while that thread's driver is still using the controller.
    struct Kick {
        Impl* c;
        uint64_t qid : 16;
        uint64_t gen : 48;  // generations beyond 2^48 (resets) do not happen
        void operator()() const { c->run_sq(uint16_t(qid), gen); }
    };
    void execute(uint16_t qid, const Sqe& e);
    void complete(uint16_t qid, const Sqe& e, const Result& r, const FaultRule* rule);
    // A read or write whose data moves with the lock dropped: what it needs from the controller's state,
    // taken under the lock.
    struct DataIo {
        bool taken = false;
        uint16_t qid = 0;
        Sqe e;  // set when taken
        uint64_t gen = 0;
        Storage* storage = nullptr;  // kept by its namespace, or retired while it moves (counts.moving)
        uint32_t nsid = 0;
        bool write = false;
        bool stable = false;  // FUA, or the write cache off
        uint64_t slba = 0, first = 0, bytes = 0;
        uint32_t nlb = 0, count = 0;
        Status status = st::kSuccess;
        VTime delay = 0;
        bool media_error = false;
    };
    bool take_data_io(uint16_t qid, const Sqe& e, DataIo& io);  // false: execute() runs it, under the lock
    void moved(const DataIo& io) { --counts[io.qid].moving; }   // its shard or the whole controller held
    void move_data(DataIo& io);                                 // no lock held
    void finish_data_io(const DataIo& io);
    enum class Step : uint8_t { kDone, kTaken, kWhole };
    // The next command of I/O queue qid under its shard: a plain transfer is taken (kTaken), anything
    // else is left on the queue for the whole controller (kWhole).
    Step shard_fetch(uint16_t qid, uint64_t gen, uint32_t n, DataIo& io);
    // false: the whole controller must finish it.
    bool shard_finish(const DataIo& io);
    void account(const DataIo& io);
    void post(uint16_t cqid, Cqe c) { post(cqid, c, fx); }
    void post(uint16_t cqid, Cqe c, Effects& out);
    void put_cqe(CplQueue& q, Cqe c);  // into the slot at the tail, with the queue's phase; no interrupt
    void signal(CplQueue& q, Effects& out);
    void update_intx();
    void complete_later(uint64_t token, VTime at);
    void fault(std::string what);
    const FaultRule* match_fault(bool admin, const Sqe& e);
    template <class F>
    void locked(F&& f);
    void later(VTime at, std::function<void()> fn) { sched_out.emplace_back(at, std::move(fn)); }
    // At `at`, under the lock: `f(*this)`, unless the controller is gone or has been reset since.
    template <class F>
    void later_in_generation(VTime at, F f);

    // Data pointer: the physical segments of a transfer of `len` bytes described by PRP1 and PRP2.
    struct Seg {
        uint64_t pa;
        uint32_t len;
    };
    Status prp_segments(uint64_t prp1, uint64_t prp2, uint64_t len, std::vector<Seg>& out);
    Status to_host(const Sqe& e, const void* src, uint64_t len);   // device -> host memory
    Status from_host(const Sqe& e, void* dst, uint64_t len);       // host memory -> device
    uint64_t max_transfer() const { return cfg.mdts ? (kPage << cfg.mdts) : UINT64_MAX; }

    // nvme_admin.cpp
    Result exec_admin(const Sqe& e);
    Result identify(const Sqe& e);
    Result async_event_request(const Sqe& e);
    Result feature_lba_range(const Sqe& e, bool set, bool dflt, Namespace* n);
    Result feature_queues(const Sqe& e, bool set, bool dflt);
    Result feature_capabilities(uint8_t fid) const;
    std::vector<uint8_t> health_log() const;
    void identify_controller(uint8_t* d) const;
    void identify_namespace(uint32_t nsid, uint8_t* d, bool even_inactive = false) const;
    Result get_log_page(const Sqe& e);
    Result features(const Sqe& e, bool set);
    Result create_cq(const Sqe& e);
    Result create_sq(const Sqe& e);
    Result delete_sq(const Sqe& e);
    Result delete_cq(const Sqe& e);
    Result abort(const Sqe& e);
    Result namespace_management(const Sqe& e);
    Result namespace_attachment(const Sqe& e);
    Result firmware_download(const Sqe& e);
    Result firmware_commit(const Sqe& e);
    Result format(const Sqe& e);
    Result security(const Sqe& e, bool send);
    void deliver_aer_locked();
    bool ns_management() const { return cfg.oacs & 0x8; }
    uint32_t nn() const;
    bool version_at_least(uint32_t v) const { return cfg.version >= v; }

    // nvme_io.cpp
    Result exec_io(const Sqe& e);
    Result io_flush(const Sqe& e);
    Result io_data(const Sqe& e, Namespace& n);       // read, write, compare, uncorrectable, zeroes
    Result io_dsm(const Sqe& e, Namespace& n);
    Result io_vendor(const Sqe& e);
    Result resv_report(const Sqe& e, Namespace& n);
    Result resv_register(const Sqe& e, Reservation& rv, uint64_t crkey, uint64_t nrkey);
    Result resv_acquire(const Sqe& e, Reservation& rv, uint64_t crkey, uint64_t prkey);
    Result resv_release(const Sqe& e, Reservation& rv, uint64_t crkey);
    // The other host's reservation keeps this host from reading or writing.
    bool resv_blocks(const Reservation& rv, bool write) const;
    Namespace* active_ns(uint32_t nsid);
    static uint32_t lba_size(uint8_t flbas) { return flbas == 1 ? 4096 : 512; }
    static uint32_t metadata_size(uint8_t flbas) { return flbas == 2 ? 8 : 0; }
    bool set_format(Namespace& n, uint8_t flbas);  // false: the storage cannot hold that format
    static Status storage_status(IoStatus s);
    // Trims `count` media blocks from `first`, in pieces the 32-bit storage interface can carry.
    static IoResult trim_blocks(Storage& s, uint64_t first, uint64_t count);
};

// Little-endian field helpers for the structures the model builds.
inline void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t get16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t get64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
// Text fields of Identify: ASCII, padded with spaces.
inline void put_text(uint8_t* p, size_t n, const std::string& s) {
    std::memset(p, ' ', n);
    std::memcpy(p, s.data(), s.size() < n ? s.size() : n);
}

}  // namespace sim::nvme
