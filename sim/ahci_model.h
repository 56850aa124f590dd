// The AHCI kit: a SATA host bus adapter as a PCI function (ABAR in BAR 5) with up to 32 ports, each with
// an ATA disk on a member storage backend, an ATAPI device, or nothing. The HBA reads command headers,
// command tables and PRDTs from simulated physical memory, posts received FISes, runs non-queued and
// native-queued (FPDMA) commands, and raises one level-triggered INTx line.
//
// Behaviour follows AHCI 1.3 and ATA8-ACS for what it covers. Commands act on data when PxCI is written
// (or, when the media reports a delay, complete that much later in virtual time); nothing runs on a
// thread of its own.
//
// What is simplified (documented, so that tests do not rely on more):
// - No port multipliers, no FIS-based switching, no PIO-specific FIS flow: PIO data commands complete
//   with a D2H register FIS like DMA ones.
// - A COMRESET brings the link back `link_up_delay` after PxSCTL.DET returns to 0; the device then
//   sends its signature FIS (PxSIG) and shows PxTFD 0x50 (or BSY when the BSY fault is set).
// - A task-file error halts the port: the failed slot and every later slot stay in PxCI (and PxSACT
//   for queued commands) until software clears PxCMD.ST. Commands run when issued, and none issued after
//   a failed one runs (one device, one error at a time). A failed queued command's tag and registers
//   stay in the NCQ Command Error log (10h) until it is read or the device is reset.
// - The ATAPI device is a read-only optical drive of 2048-byte blocks with a small command set.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scheduler.h"
#include "storage.h"
#include "storport_pci.h"

namespace sim::ahci {

// HBA registers (ABAR offsets) and per-port registers (offsets inside a port's 0x80-byte block).
namespace reg {
constexpr uint32_t kCap = 0x00, kGhc = 0x04, kIs = 0x08, kPi = 0x0C, kVs = 0x10, kCap2 = 0x24;
constexpr uint32_t kPortBase = 0x100, kPortStride = 0x80;
constexpr uint32_t kClb = 0x00, kClbu = 0x04, kFb = 0x08, kFbu = 0x0C, kPxIs = 0x10, kPxIe = 0x14, kCmd = 0x18,
                   kTfd = 0x20, kSig = 0x24, kSsts = 0x28, kSctl = 0x2C, kSerr = 0x30, kSact = 0x34, kCi = 0x38,
                   kSntf = 0x3C;
constexpr uint32_t port(uint32_t n, uint32_t r) { return kPortBase + n * kPortStride + r; }
}  // namespace reg

constexpr uint32_t kAtaSignature = 0x00000101;
constexpr uint32_t kAtapiSignature = 0xEB140101;

// ATA status and error bits the model reports.
constexpr uint8_t kStatusErr = 0x01, kStatusDrq = 0x08, kStatusDf = 0x20, kStatusDrdy = 0x40, kStatusBsy = 0x80;
constexpr uint8_t kErrAbrt = 0x04, kErrIdnf = 0x10, kErrUnc = 0x40, kErrIcrc = 0x80;

enum class DeviceKind : uint8_t { kNone, kAta, kAtapi };

struct DiskConfig {
    std::shared_ptr<Storage> storage;  // ATA: the disk's media (512-byte blocks); ATAPI: the disc (2048)
    bool lba48 = true;
    bool ncq = true;
    uint8_t queue_depth = 32;          // IDENTIFY word 75 + 1
    bool fua = true;
    bool write_cache = true;           // word 82 bit 5 (supported), enabled at power-on
    bool write_buffer = false;         // word 82 bit 12
    bool flush = true;                 // word 83 bits 12-13
    bool trim = true;                  // word 169 bit 0
    uint16_t dsm_blocks = 1;           // word 105
    bool deterministic_trim = true;    // word 69 bit 14
    bool zeroes_after_trim = true;     // word 69 bit 5 (the media read zeros after a trim whatever it says)
    bool gpl = true;                   // word 84 bit 5
    bool device_statistics = true;     // log 0x04 listed in the directory
    bool date_time = true;             // General Statistics Date and Time TimeStamp supported
    bool dipm = false;                 // word 78 bit 3
    bool hipm = false;                 // word 76 bit 9
    bool hybrid = false;               // words 78 and 79 bit 9
    bool removable = false;            // word 0 bit 7
    bool media_status = false;         // word 127 bits 0-1 = 01b
    bool trusted = false;              // word 48 bit 0
    bool async_notification = false;   // ATAPI: word 78 bit 5
    bool device_attention = false;     // ATAPI: word 77 bit 4
    uint16_t rotation_rate = 1;        // word 217 (1: non-rotating)
    uint16_t form_factor = 3;          // word 168
    std::string model = "Pellmor Simulated SATA Disk";
    std::string serial = "PMSATA0000000001";
    std::string firmware = "1.0";
};

struct PortConfig {
    DeviceKind kind = DeviceKind::kNone;
    DiskConfig disk;
    bool hot_plug_capable = false;     // PxCMD.HPCP
    bool cold_presence = false;        // PxCMD.CPD
    bool external = false;             // PxCMD.ESP
};

struct HbaConfig {
    uint16_t vendor_id = 0x7E51;
    uint16_t device_id = 0x0AC1;
    uint32_t version = 0x00010300;
    uint8_t slots = 32;                // CAP.NCS + 1
    bool sncq = true, s64a = true, salp = true, sclo = true, psc = true, ssc = true, smps = false, sxs = false;
    uint8_t iss = 3;                   // CAP.ISS: Gen 3
    bool apst = false;                 // CAP2.APST
    std::vector<PortConfig> ports;     // port n at index n; PI has a bit for every entry
    VTime link_up_delay = 1 * kVTimePerMs;  // PxSCTL.DET 1 -> 0 until DET 3
    VTime command_delay = 0;           // added to every command
};

// A command the device ends with an error instead of running it.
struct FaultRule {
    int command = -1;                  // ATA command (PACKET commands: 0xA0); -1 any
    bool lba_range = false;            // only commands whose range meets [first_lba, last_lba]
    uint64_t first_lba = 0, last_lba = UINT64_MAX;
    uint8_t status = kStatusDrdy | kStatusErr;
    uint8_t error = kErrAbrt;
    int64_t skip = 0;
    int64_t times = -1;                // negative: for ever
};

// What a port has seen, for tests.
struct ExecutedCommand {
    uint8_t command = 0;
    uint8_t features = 0;
    uint16_t count = 0;
    uint64_t lba = 0;
    uint8_t device = 0;
    uint8_t slot = 0;
    bool queued = false;
    uint8_t cdb0 = 0;                  // PACKET: the CDB's operation code
    uint32_t prdt_entries = 0;
    uint32_t bytes = 0;                // data moved
    uint8_t status = 0, error = 0;
    uint32_t others_running = 0;       // slots other than this one still running when it was issued
};

class Hba final : public PciFunction {
public:
    Hba(Scheduler& sched, HbaConfig cfg);
    ~Hba() override;
    Hba(const Hba&) = delete;
    Hba& operator=(const Hba&) = delete;

    void config_read(uint32_t offset, void* dst, uint32_t bytes) override;
    uint64_t bar_size(uint32_t bar) const override;
    uint32_t mmio_read32(uint32_t bar, uint64_t offset) override;
    void mmio_write32(uint32_t bar, uint64_t offset, uint32_t value) override;
    uint32_t msix_vectors() const override { return 0; }
    bool msi_capable() const override { return false; }
    void connect_interrupts(PciInterruptSink* sink, IrqMode mode) override;

    // Faults.
    void add_fault(uint32_t port, const FaultRule& r);
    void clear_faults(uint32_t port);
    void set_det_stuck(uint32_t port, int det);     // PxSSTS.DET reads this value; -1 ends the fault
    void set_bsy_stuck(uint32_t port, bool on);     // the device keeps BSY set
    void set_drq_stuck(uint32_t port, bool on);
    void set_cr_stuck(uint32_t port, bool on);      // PxCMD.CR stays set after ST is cleared
    void set_fr_stuck(uint32_t port, bool on);      // PxCMD.FR stays set after FRE is cleared
    void set_fr_never(uint32_t port, bool on);      // PxCMD.FR never sets
    void unplug(uint32_t port);                     // the device goes away: DET 0, PhyRdy change
    void plug(uint32_t port, const PortConfig& pc); // a device arrives: link up, signature, PhyRdy change
    void interface_error(uint32_t port, uint32_t serr, bool fatal); // PxSERR bits, IFS (fatal) or INFS
    void set_ipm(uint32_t port, uint8_t ipm);       // link power state the port reports

    // Observation.
    std::vector<ExecutedCommand> commands(uint32_t port) const;
    void clear_commands(uint32_t port);
    uint32_t comresets(uint32_t port) const;
    std::vector<std::string> protocol_faults() const;
    bool write_cache_enabled(uint32_t port) const;
    std::array<uint16_t, 256> identify(uint32_t port) const;
    bool intx_level() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim::ahci
