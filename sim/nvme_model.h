// The NVMe controller model: a PCI function whose BAR0 holds the NVMe registers and doorbells, with admin
// and I/O queues in simulated physical memory, PRP data pointers, MSI-X / MSI / INTx interrupts and the
// admin and NVM command sets a driver of it uses, over namespaces stored on member storage backends.
//
// Behaviour follows the NVMe base standard for what it covers. Commands are taken from a submission queue
// when its tail doorbell is written, and act at once on data; their completion is posted at once or, when
// the media or an injected fault says so, later in virtual time through the Scheduler. Nothing runs on a
// thread of its own. Several threads may drive it at once (free-running processors), and its I/O queue
// pairs do not wait for each other: a queue's plain reads and writes hold only that queue's lock;
// everything else (registers, admin commands, fault rules, reset, removal) holds the whole controller.
//
// What is simplified (documented, so that tests do not rely on more):
// - One controller, one host: reservations know a second host only as tests set it (set_other_host);
//   there is no NVM subsystem reset.
// - Vendor-specific commands (admin C0h and up, NVM 80h and up) follow the data direction of their
//   opcode's low bits with CDW10 dwords of data: what one sends, the next one that reads returns.
// - Queues must be physically contiguous (CAP.CQR is reported as set; PC = 0 is refused).
// - Memory page size 4 KiB only (CAP.MPSMIN = MPSMAX = 0); PRPs only, no SGLs, no fused commands.
// - Metadata of LBA formats with metadata is neither stored nor transferred (the pointer is ignored).
// - Interrupt coalescing, power states and temperature thresholds are stored and reported, not acted on.
// - An aborted or deleted command whose data was already moved keeps its effect on the media.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scheduler.h"
#include "storage.h"
#include "storport_pci.h"

namespace sim::nvme {

// Status as it appears in a completion entry: status code type, status code, do-not-retry.
struct Status {
    uint8_t sct = 0;
    uint8_t sc = 0;
    bool dnr = false;
    bool ok() const { return sct == 0 && sc == 0; }
    bool operator==(const Status& o) const { return sct == o.sct && sc == o.sc; }
    // Bits 31:17 of completion dword 3 (the status field without the phase tag).
    uint32_t field() const { return (uint32_t(sc) << 17) | (uint32_t(sct & 7) << 25) | (dnr ? 1u << 31 : 0); }
};

// The status codes the model answers with.
namespace st {
constexpr Status kSuccess{0, 0x00};
constexpr Status kInvalidOpcode{0, 0x01, true};
constexpr Status kInvalidField{0, 0x02, true};
constexpr Status kDataTransferError{0, 0x04};
constexpr Status kAbortRequested{0, 0x07};
constexpr Status kAbortSqDeleted{0, 0x08};
constexpr Status kInvalidNamespace{0, 0x0B, true};
constexpr Status kSequenceError{0, 0x0C, true};
constexpr Status kPrpOffsetInvalid{0, 0x13, true};
constexpr Status kLbaOutOfRange{0, 0x80, true};
constexpr Status kNamespaceNotReady{0, 0x82};
constexpr Status kReservationConflict{0, 0x83, true};
constexpr Status kCqInvalid{1, 0x00, true};
constexpr Status kInvalidQueueId{1, 0x01, true};
constexpr Status kInvalidQueueSize{1, 0x02, true};
constexpr Status kAerLimitExceeded{1, 0x05, true};
constexpr Status kInvalidFirmwareSlot{1, 0x06, true};
constexpr Status kInvalidFirmwareImage{1, 0x07, true};
constexpr Status kInvalidInterruptVector{1, 0x08, true};
constexpr Status kInvalidLogPage{1, 0x09, true};
constexpr Status kInvalidFormat{1, 0x0A, true};
constexpr Status kInvalidQueueDeletion{1, 0x0C, true};
constexpr Status kFeatureNotSaveable{1, 0x0D, true};
constexpr Status kOverlappingRange{1, 0x14, true};
constexpr Status kNsInsufficientCapacity{1, 0x15, true};
constexpr Status kNsIdUnavailable{1, 0x16, true};
constexpr Status kNsAlreadyAttached{1, 0x18, true};
constexpr Status kNsNotAttached{1, 0x1A, true};
constexpr Status kControllerListInvalid{1, 0x1C, true};
constexpr Status kWriteFault{2, 0x80};
constexpr Status kUnrecoveredReadError{2, 0x81};
constexpr Status kCompareFailure{2, 0x85, true};
}  // namespace st

// Register offsets in BAR0.
namespace reg {
constexpr uint32_t kCap = 0x00, kVs = 0x08, kIntms = 0x0C, kIntmc = 0x10, kCc = 0x14, kCsts = 0x1C,
                   kNssr = 0x20, kAqa = 0x24, kAsq = 0x28, kAcq = 0x30, kDoorbells = 0x1000;
}

// LBA formats every namespace offers: 0 = 512 bytes, 1 = 4096 bytes, 2 = 512 bytes with 8 bytes of
// metadata (for drivers that must leave such namespaces alone).
constexpr uint8_t kLbaFormats = 3;

struct NamespaceConfig {
    uint32_t nsid = 0;                 // 1..128; 0 = the next free one
    std::shared_ptr<Storage> storage;  // its block size must divide the format's LBA size
    uint8_t lba_format = 0;
    bool attached = true;              // false: allocated but not attached (inactive)
    uint8_t lba_range_attributes = 0x01;  // LBA Range Type attributes: bit 0 overwriteable, bit 1 hidden
};

struct ControllerConfig {
    uint16_t vendor_id = 0x7E51;
    uint16_t device_id = 0x0001;
    uint16_t subsystem_vendor_id = 0x7E51;
    uint16_t subsystem_id = 0x0001;
    uint32_t version = 0x00010200;     // VS: 0x00010000 (1.0), 0x00010100, 0x00010200, 0x00010300, ...
    uint16_t mqes = 1023;              // CAP.MQES: largest queue, 0-based
    bool cqr = true;                   // CAP.CQR
    uint8_t timeout_500ms = 20;        // CAP.TO
    uint8_t dstrd = 0;                 // CAP.DSTRD: doorbell stride 4 << dstrd
    uint16_t max_io_queues = 64;       // most I/O queue pairs granted (fewer: the "fewer queues" fault)
    uint32_t msix_vectors = 65;        // MSI-X table size; 0: no MSI-X
    uint8_t mdts = 5;                  // largest transfer 4 KiB << mdts; 0: no limit
    uint16_t oacs = 0x000F;            // security, format, firmware, namespace management
    uint16_t oncs = 0x003F;            // compare, write uncorrectable, DSM, write zeroes, save, reservations
    uint8_t acl = 3, aerl = 3;
    bool volatile_write_cache = true;  // VWC
    uint8_t avscc = 1;
    uint8_t lpa = 0;
    uint8_t npss = 0;
    uint16_t cntlid = 1;
    uint32_t nn = 0;                   // NN; 0: 128 with namespace management, else the highest NSID given
    std::string serial = "PMSIM0000000001";
    std::string model = "Pellmor Simulated NVMe Controller";
    std::string firmware = "1.0";
    uint64_t total_capacity = 0;       // TNVMCAP for namespace management (bytes)
    // Storage for a namespace created by Namespace Management; nullptr refuses the creation.
    std::function<std::shared_ptr<Storage>(uint32_t nsid, uint64_t bytes)> make_storage;
    std::vector<uint8_t> vendor_log;   // log 0xC0 contents (default: 512 bytes, wear values at 48 and 56)

    VTime ready_delay = 2 * kVTimePerMs;     // CC.EN 0 -> 1 until CSTS.RDY = 1
    VTime reset_delay = 0;                   // CC.EN 1 -> 0 until CSTS.RDY = 0
    VTime shutdown_delay = 1 * kVTimePerMs;  // CC.SHN until CSTS.SHST = complete (never when a namespace's
                                             // storage refuses the flush that writes its cache back)
    VTime admin_delay = 0;                   // every admin command's completion
    VTime format_delay = 0;                  // a Format NVM, on top
    uint64_t bar0_address = 0;               // BAR0/BAR1; 0: unassigned, the port assigns one
    std::vector<NamespaceConfig> namespaces;
};

// Fault injection per command. A rule matches commands by queue kind, opcode and, where given, the
// Identify CNS, the feature id, the NSID and an LBA range the command overlaps; it skips its first
// `skip` matches, then fires `times` times (negative: for ever).
struct FaultRule {
    enum class Queue : uint8_t { kAny, kAdmin, kIo };
    enum class Action : uint8_t {
        kStatus,     // complete with `status` without executing the command
        kDrop,       // execute, never complete (an Abort or a reset still finds it)
        kDelay,      // execute, complete `delay` later
        kWrongCid,   // execute, complete with command id `value`
        kWrongSqid,  // execute, complete naming submission queue `value`
    };
    Queue queue = Queue::kAny;
    int opcode = -1;           // -1: any
    int cns = -1;              // Identify only
    int fid = -1;              // Set and Get Features only
    int64_t nsid = -1;
    uint64_t first_lba = 0, last_lba = UINT64_MAX;  // I/O commands with an LBA range; inclusive
    bool lba_range = false;    // match only commands whose range meets [first_lba, last_lba]
    Action action = Action::kStatus;
    Status status = st::kInvalidField;
    VTime delay = 0;
    uint16_t value = 0;
    int64_t skip = 0;
    int64_t times = -1;
};

// Health-log values a test sets in place of the model's own.
struct HealthOverride {
    int critical_warning = -1;    // byte 0 (bit 3: media read-only); -1: the model's (0)
    int temperature_kelvin = -1;  // composite temperature, bytes 1-2; -1: the model's (310 K)
    int percentage_used = -1;     // byte 5; -1: the larger wear value of log C0h
};

class Controller final : public PciFunction {
public:
    Controller(Scheduler& sched, ControllerConfig cfg);
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // PciFunction.
    void config_read(uint32_t offset, void* dst, uint32_t bytes) override;
    // Writable: the command register, BAR0/BAR1 (address bits), the interrupt line, MSI and MSI-X control.
    void config_write(uint32_t offset, const void* src, uint32_t bytes) override;
    uint64_t bar_size(uint32_t bar) const override;
    uint32_t mmio_read32(uint32_t bar, uint64_t offset) override;
    void mmio_write32(uint32_t bar, uint64_t offset, uint32_t value) override;
    uint32_t msix_vectors() const override;
    bool is_io_submission(uint32_t bar, uint64_t offset) const override;
    void connect_interrupts(PciInterruptSink* sink, IrqMode mode) override;

    // Faults.
    void add_fault(const FaultRule& r);
    void clear_faults();
    void set_ready_never(bool never);             // CC.EN never sets RDY
    void set_ready_delay(VTime delay);            // RDY late
    void set_shutdown_never(bool never);          // SHST never reaches complete
    void surprise_remove();                       // reads all ones, no DMA, no interrupts, from now on
    void set_fatal();                             // CSTS.CFS: the controller stops processing commands
    // Posts an asynchronous event (type, info, log page) to the next outstanding Async Event Request,
    // or keeps it until one arrives.
    void raise_async_event(uint8_t type, uint8_t info, uint8_t log_page);
    void set_health(const HealthOverride& h);
    // A second host on namespace `nsid`: registered with `key` (0: not registered), holding a reservation
    // of NVMe type `rtype` when `holds`. Its commands are never issued; its registration and reservation
    // make this host's conflict, and Reservation Report lists it (controller 2).
    void set_other_host(uint32_t nsid, uint64_t key, bool holds, uint8_t rtype);
    // The media of the whole controller lose power (each storage stack's power_cut), counted as an
    // unsafe shutdown unless the host shut the controller down first.
    void power_cut();

    // Observation for tests.
    std::vector<std::string> protocol_faults() const;  // host mistakes the model noticed
    uint64_t commands_executed(bool admin, uint8_t opcode) const;
    bool ready() const;
    std::shared_ptr<Storage> namespace_storage(uint32_t nsid) const;
    uint32_t stride() const;                            // doorbell stride in bytes
    uint64_t sq_doorbell(uint16_t qid) const { return reg::kDoorbells + 2ull * qid * stride(); }
    uint64_t cq_doorbell(uint16_t qid) const { return reg::kDoorbells + (2ull * qid + 1) * stride(); }

    struct Impl;

private:
    // Shared so that callbacks still scheduled when the controller goes away find it gone.
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim::nvme
