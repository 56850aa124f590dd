// A PCI function as the simulated StorPort sees it: the seam between the port driver stand-in and a
// device model (the NVMe controller model in sim/ implements it). The port reads configuration space
// (StorPortGetBusData), maps BARs (StorPortGetDeviceBase) and routes every register access of the
// miniport to the BAR it falls in; the device raises interrupts through the sink the port connects.
//
// Rules for implementers:
// - Register accesses arrive on whatever simulated thread the miniport runs (start-I/O, DPC, timer, ISR);
//   the device must not block. Work that takes time is scheduled on the kernel's virtual clock.
// - DMA goes through sim::PhysMem only.
// - Interrupts: call the sink from any simulated context (a register access, a scheduled callback). MSI
//   and MSI-X are edge events per message; INTx is a level the device raises and lowers.
#pragma once

#include <cstdint>

namespace sim {

class PciInterruptSink {
public:
    virtual ~PciInterruptSink() = default;
    // A message-signalled interrupt: MSI-X table entry `vector`, or MSI message `vector` (0 with a
    // single MSI message).
    virtual void message(uint32_t vector) = 0;
    // The INTx line: asserted (true) or deasserted (false); level-triggered.
    virtual void intx(bool asserted) = 0;
};

class PciFunction {
public:
    virtual ~PciFunction() = default;

    // Configuration space (256 bytes): vendor and device ids at 0 and 2, BARs at 0x10-0x24, ...
    // Reads beyond what the function implements return zeros; `offset + bytes` stays within 256.
    virtual void config_read(uint32_t offset, void* dst, uint32_t bytes) = 0;
    virtual void config_write(uint32_t offset, const void* src, uint32_t bytes)
    {
        (void)offset;
        (void)src;
        (void)bytes;
    }

    // Size in bytes of memory BAR `bar` (0-5); 0 when the BAR is not implemented.
    virtual uint64_t bar_size(uint32_t bar) const = 0;

    // Register access inside BAR `bar`, `offset` bytes from its start, naturally aligned.
    virtual uint32_t mmio_read32(uint32_t bar, uint64_t offset) = 0;
    virtual void mmio_write32(uint32_t bar, uint64_t offset, uint32_t value) = 0;
    virtual uint64_t mmio_read64(uint32_t bar, uint64_t offset)
    {
        uint64_t lo = mmio_read32(bar, offset);
        uint64_t hi = mmio_read32(bar, offset + 4);
        return lo | hi << 32;
    }
    virtual void mmio_write64(uint32_t bar, uint64_t offset, uint64_t value)
    {
        mmio_write32(bar, offset, uint32_t(value));
        mmio_write32(bar, offset + 4, uint32_t(value >> 32));
    }

    // True when a write of this register hands the device new I/O work (an NVMe I/O submission queue
    // doorbell): the port checks that the miniport holds its StartIo lock, as every submission must.
    virtual bool is_io_submission(uint32_t bar, uint64_t offset) const
    {
        (void)bar;
        (void)offset;
        return false;
    }

    // Interrupt capabilities: MSI-X table size (0: no MSI-X) and whether single MSI is offered.
    virtual uint32_t msix_vectors() const = 0;
    virtual bool msi_capable() const { return true; }

    // The port connects (sink) or disconnects (nullptr) the function's interrupts. Until connected the
    // function raises nothing. `mode` tells which delivery the port enabled.
    enum class IrqMode { None, Intx, Msi, Msix };
    virtual void connect_interrupts(PciInterruptSink* sink, IrqMode mode) = 0;
};

}  // namespace sim
