// Private state of the AHCI kit, shared by ahci_hba.cpp (registers, link, command fetch, FISes,
// interrupts) and ahci_device.cpp (the ATA disk and ATAPI command sets).
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ahci_model.h"
#include "physmem.h"

namespace sim::ahci {

constexpr uint32_t kMaxPorts = 32;
constexpr uint32_t kPrdtOffset = 0x80;
constexpr uint32_t kAcmdOffset = 0x40;
constexpr uint32_t kRfisD2h = 0x40, kRfisSdb = 0x58;

// PxIS bits.
constexpr uint32_t kIsDhrs = 1u << 0, kIsSdbs = 1u << 3, kIsPcs = 1u << 6, kIsPrcs = 1u << 22, kIsInfs = 1u << 26,
                   kIsIfs = 1u << 27, kIsTfes = 1u << 30;
// PxCMD bits.
constexpr uint32_t kCmdSt = 1u << 0, kCmdSud = 1u << 1, kCmdClo = 1u << 3, kCmdFre = 1u << 4, kCmdFr = 1u << 14,
                   kCmdCr = 1u << 15, kCmdHpcp = 1u << 18, kCmdCpd = 1u << 20, kCmdEsp = 1u << 21;
constexpr uint32_t kSerrDiagN = 1u << 16, kSerrDiagX = 1u << 26;

// A decoded command as the device sees it.
struct AtaCommand {
    uint8_t command = 0, features = 0, features_hi = 0, device = 0;
    uint16_t count = 0;
    uint64_t lba = 0;
    bool queued = false;
    uint8_t slot = 0;
    std::array<uint8_t, 16> cdb{};
    bool write_dir = false;            // header W bit
    std::vector<std::pair<uint64_t, uint32_t>> prdt;  // (address, bytes)
    uint32_t others_running = 0;
};

// What a device's command yields.
struct AtaResult {
    uint8_t status = kStatusDrdy;
    uint8_t error = 0;
    uint32_t bytes = 0;                // data moved
    VTime delay = 0;
    uint64_t lba = 0;                  // result registers
    uint16_t count = 0;
};

struct Port {
    PortConfig cfg;
    bool implemented = false;
    bool present = false;              // a device is attached and its link can come up
    uint32_t clb = 0, clbu = 0, fb = 0, fbu = 0, is = 0, ie = 0, cmd = 0, tfd = 0x7F, sig = 0xFFFFFFFF;
    uint32_t ssts = 0, sctl = 0, serr = 0, sact = 0, ci = 0, sntf = 0;
    uint32_t running = 0;              // slots accepted and not yet finished
    bool halted = false;               // a task-file error stopped command processing
    bool failing = false;              // a command failed and its error is not yet posted: nothing else runs
    // The NCQ Command Error log (10h): the last queued command that failed, until the log is read or the
    // device is reset.
    bool ncq_error = false;
    uint8_t ncq_tag = 0, ncq_status = 0, ncq_error_reg = 0, ncq_device = 0;
    uint64_t ncq_lba = 0;
    uint16_t ncq_count = 0;
    bool in_comreset = false;
    uint64_t generation = 0;           // bumped by COMRESET and ST clear: stale completions are dropped
    int det_stuck = -1;
    bool bsy_stuck = false, drq_stuck = false, cr_stuck = false, fr_stuck = false, fr_never = false;
    uint8_t ipm = 1;
    std::vector<FaultRule> faults;
    std::vector<ExecutedCommand> history;
    uint32_t comresets = 0;
    // Device state.
    std::array<uint16_t, 256> identify{};
    bool write_cache = true;
    bool standby = false;
    bool media_locked = false;
    uint64_t date_time_ms = 0;
    std::array<uint8_t, 18> sense{};   // ATAPI: sense of the last failed packet command
    std::vector<uint8_t> smart_log = std::vector<uint8_t>(512, 0);
};

struct Hba::Impl : std::enable_shared_from_this<Hba::Impl> {
    Impl(Scheduler& s, HbaConfig c);

    Scheduler& sched;
    HbaConfig cfg;
    PhysMem& mem = PhysMem::instance();
    mutable std::mutex mu;
    std::array<uint8_t, 256> config{};
    uint32_t ghc = 0, is = 0;
    std::array<Port, kMaxPorts> ports{};
    PciInterruptSink* sink = nullptr;
    IrqMode mode = IrqMode::None;
    bool level = false;
    std::vector<bool> irq_out;
    std::vector<std::pair<VTime, std::function<void()>>> sched_out;
    std::vector<std::string> faults;

    // ahci_hba.cpp
    template <class F> void locked(F&& f);
    uint32_t cap() const;
    uint32_t read_port(uint32_t n, uint32_t r);
    void write_port(uint32_t n, uint32_t r, uint32_t v);
    void write_cmd(Port& p, uint32_t n, uint32_t v);
    void comreset_start(Port& p);
    void link_up(uint32_t n, uint64_t gen);
    void link_down(Port& p);
    void issue(uint32_t n, uint32_t slots);
    void execute_slot(uint32_t n, uint32_t slot);
    void finish(uint32_t n, uint32_t slot, const AtaCommand& c, const AtaResult& r, uint64_t gen);
    void raise(Port& p, uint32_t n, uint32_t bits);
    void update_irq();
    uint32_t ssts(const Port& p) const;
    uint32_t port_is(const Port& p) const;
    void fault(std::string what);
    bool fault_matches(Port& p, const AtaCommand& c, AtaResult& r);

    // ahci_device.cpp
    void build_identify(Port& p);
    AtaResult execute_ata(Port& p, AtaCommand& c);
    AtaResult execute_packet(Port& p, AtaCommand& c);
    uint32_t dma_in(const AtaCommand& c, const uint8_t* data, uint32_t bytes);
    uint32_t dma_out(const AtaCommand& c, uint8_t* data, uint32_t bytes);
};

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i)); }

}  // namespace sim::ahci
