// A tiny miniport and the PCI function it drives, for the tests of the simulated StorPort and of the
// simulated host. The device: BAR0 with an id register, a doorbell and an interrupt status; a doorbell
// write makes it interrupt (MSI-X message 0, or INTx) a little later. The miniport: a RAM disk per LUN
// answering TEST UNIT READY, INQUIRY, REPORT LUNS, READ CAPACITY(10/16), READ/WRITE(10/16) (moved by
// "DMA" through the scatter-gather list and completed from the interrupt's DPC), SYNCHRONIZE CACHE(10)
// and UNMAP. Faults make it break one StorPort rule each.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "storport.h"
#include "storport_pci.h"

namespace tmini {

constexpr uint32_t kBlocks = 64;  // per LUN
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kMaxLuns = 4;

enum Reg : uint32_t { kRegId = 0x00, kRegDoorbell = 0x04, kRegIntStatus = 0x08 };

class TestDevice : public sim::PciFunction {
public:
    uint16_t vendor = 0x7E51, device = 0x0042;
    uint32_t bar0 = 0xF0000000;  // 32-bit memory BAR
    uint32_t bar5 = 0;
    uint32_t vectors = 4;  // MSI-X table size; 0: none
    bool msi = true;
    uint64_t delay = 200;  // 100-ns units from doorbell to interrupt

    void config_read(uint32_t offset, void* dst, uint32_t bytes) override;
    uint64_t bar_size(uint32_t bar) const override { return bar == 0 ? 0x1000 : 0; }
    uint32_t mmio_read32(uint32_t bar, uint64_t offset) override;
    void mmio_write32(uint32_t bar, uint64_t offset, uint32_t value) override;
    uint32_t msix_vectors() const override { return vectors; }
    bool msi_capable() const override { return msi; }
    void connect_interrupts(sim::PciInterruptSink* sink, IrqMode mode) override
    {
        sink_ = sink;
        mode_ = mode;
    }
    IrqMode mode() const { return mode_; }
    std::atomic<uint32_t> doorbells{0};

private:
    void fire();
    sim::PciInterruptSink* sink_ = nullptr;
    IrqMode mode_ = IrqMode::None;
    std::atomic<uint32_t> status_{0};
};

enum class Fault {
    None,
    DropStartIoLock,       // HwStartIo releases the StartIo lock it was called with
    CompleteTwice,         // a request completed twice
    TouchAfterComplete,    // the SRB extension written after completion
    ExtensionNotRestored,  // completed with another SRB extension pointer
    BuildIoFalse,          // HwBuildIo refuses without completing
    SgAfterComplete,       // asks for the scatter-gather list of a request it completed
    TouchSrbAfterComplete, // the SRB itself written after completion
    CompleteNonRequests,   // completes a pointer inside the SRB and one to its own memory first
};

struct Config {
    Fault fault = Fault::None;
    bool swallow_reads = false;  // READs are never completed until HwResetBus
    uint32_t busy_first = 0;     // the first n start-I/Os of READs complete with SRB_STATUS_BUSY
    bool pause_on_write = false; // a WRITE pauses the adapter for 2 s (StorPortPause)
    bool passive_init = true;
    bool power_fails = false;    // ScsiAdapterPower answers unsuccessful
    bool passive_waits_for_timer = false;  // the passive initialisation waits (stalling) for its timer
    uint32_t luns = 1;
    uint32_t max_transfer = 0x10000;  // MaximumTransferLength the miniport announces
    std::string log;  // lifecycle and request events, ';'-separated
    // What the last READ or WRITE saw: its scatter-gather list, its DataBuffer and the system address.
    std::vector<std::pair<uint64_t, uint32_t>> last_sg;
    std::vector<void*> last_sg_host;  // the host address each element's physical address maps to, then
    const STOR_SCATTER_GATHER_LIST* last_sg_list = nullptr;  // the list itself, as the port handed it out
    void* last_data_buffer = nullptr;
    void* last_system_address = nullptr;
    uint8_t first_extension_byte = 0;  // of the last request start-I/O saw, before the miniport wrote it
    void* last_completed_srb = nullptr;
};

// The device extension.
struct Ext {
    ULONG* regs;
    STOR_DPC dpc;
    KSPIN_LOCK list_lock;
    PSCSI_REQUEST_BLOCK pending[64];
    uint32_t npending;
    PSCSI_REQUEST_BLOCK swallowed[16];
    uint32_t nswallowed;
    uint32_t luns;
    bool dump;
    bool msi;
    KIRQL init_irql;
    char args[64];
    alignas(8) uint8_t pci[48];
    ULONG pci_bytes;
    uint32_t timer_fires;
    uint32_t flushes;
    uint8_t disk[kMaxLuns][kBlocks * kBlockSize];
};

extern Config cfg;
void reset(const Config& c = Config{});
// DriverEntry of the test miniport (driver object nullptr: the dump stack's entry).
ULONG driver_entry(void* driver_object);
// Adds a LUN and reports the bus change, as a hot-added namespace would.
void add_lun(void* ext);
// RequestTimerCall with the test's timer routine (counts its runs in Ext::timer_fires).
void request_timer(void* ext, ULONG microseconds);

}  // namespace tmini
