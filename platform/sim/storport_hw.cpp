// Hardware access of the simulated StorPort: BARs mapped at addresses that fault when dereferenced (the
// miniport must use the register routines, which the port routes to the PCI function), configuration
// space reads, message-signalled and line interrupts delivered through the simulated kernel.
#include <sys/mman.h>

#include <cstring>

#include "storport_internal.h"

namespace sim::storport {

namespace {

// The mapped BARs for the register routines, read without Port::mu (a doorbell is written on every
// request): a slot holds a mapping from its publication until unmap_bars withdraws it; the map under
// Port::mu stays the authority (the table may be full).
constexpr size_t kMappingSlots = 64;
// A null entry is a free slot. StorPortGetDeviceBase makes one mapping for each BAR of an adapter,
// so an adapter fills at most six slots and 64 slots hold those of ten full adapters.
alignas(64) std::atomic<Mapping*> g_mapping_slots[kMappingSlots];  // read on every register access

// Takes the first free slot. With none free it does nothing, and mapping_of still finds the
// mapping through the map under Port::mu, only more slowly.
void publish_mapping(Mapping* m)  // Port::mu held
{
    for (auto& s : g_mapping_slots)
        if (s.load() == nullptr) {
            s.store(m);
            return;
        }
}

// Must run before the mapping is deleted, since mapping_of dereferences whatever pointer it loads
// from a slot.
void withdraw_mapping(Mapping* m)  // Port::mu held
{
    for (auto& s : g_mapping_slots)
        if (s.load() == m)
            s.store(nullptr);
}

// Finds the mapping that holds all `width` bytes at `va`, or nullptr. The slots are scanned first
// without a lock; an address found in none of them costs the lock and a map lookup.
Mapping* mapping_of(const void* va, size_t width)
{
    for (auto& s : g_mapping_slots) {
        Mapping* m = s.load();
        // The first byte decides which mapping is meant. If the access then runs past its end the
        // answer is final: a 4-byte access at offset 0x3FFE of a 0x4000-byte BAR gives nullptr
        // without a look at the map.
        if (m != nullptr && uintptr_t(va) >= uintptr_t(m->va) && uintptr_t(va) < uintptr_t(m->va) + m->bytes)
            return uintptr_t(va) + width > uintptr_t(m->va) + m->bytes ? nullptr : m;
    }
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    // upper_bound gives the first mapping that starts above `va`, so the one before it is the only
    // candidate. With begin() there is none before it, and stepping back would be invalid.
    auto it = P.mappings.upper_bound(uintptr_t(va));
    if (it == P.mappings.begin())
        return nullptr;
    --it;
    Mapping* m = it->second;
    // This one test rejects both an address beyond the candidate's end, in a gap between mappings,
    // and an access that straddles the end.
    if (uintptr_t(va) + width > uintptr_t(m->va) + m->bytes)
        return nullptr;
    return m;
}

// The common gate of the register routines. On nullptr the caller must not touch the device: reads
// return all ones, writes are dropped.
Mapping* register_checked(const void* reg, size_t width, const char* routine)
{
    Mapping* m = mapping_of(reg, width);
    if (m == nullptr) {
        report(sfmt("%s: %p is not in a mapped BAR", routine, reg));
        return nullptr;
    }
    // The mask works because the widths are powers of two: for width 4 it is 3, so an address
    // ending in 6 is reported. Misalignment is only reported; the access still goes ahead.
    if ((uintptr_t(reg) & (width - 1)) != 0)
        report(sfmt("%s: %p is not aligned to %zu bytes", routine, reg, width));
    if (m->adapter->stopped) {
        report(sfmt("%s: register access after the adapter stopped", routine));
        return nullptr;
    }
    return m;
}

// The reservation's first byte stands for offset 0 of the BAR, so the distance from `va` is the
// register offset the PCI function expects.
uint64_t offset_in(const Mapping* m, const void* reg) { return uint64_t(static_cast<const uint8_t*>(reg) - m->va); }

// Byte and word registers travel inside the dword that holds them (width 1 or 2; a word takes its
// dword's lower or upper half).
uint32_t lane_shift(uint64_t off, uint32_t width) { return 8 * uint32_t(off & (4 - width)); }

// The bits above the lane are not cleared; callers cut the result to size with a cast. With the
// dword 0x11223344, offset 1 and width 1, the shift is 8, the result 0x112233, and the UCHAR cast
// leaves 0x33.
uint32_t read_lane(const Mapping* m, uint64_t off, uint32_t width)
{
    uint32_t v = m->adapter->options.function->mmio_read32(m->bar, off & ~uint64_t(3));
    return v >> lane_shift(off, width);
}

// Read-modify-write of the dword that holds the lane.
void write_lane(const Mapping* m, uint64_t off, uint32_t width, uint32_t value)
{
    sim::PciFunction* f = m->adapter->options.function;
    uint32_t v = f->mmio_read32(m->bar, off & ~uint64_t(3));
    uint32_t shift = lane_shift(off, width);
    uint32_t mask = width == 1 ? 0xFFu : 0xFFFFu;
    // `value` must fit the lane, which the UCHAR and USHORT parameters of the callers ensure;
    // wider bits would spill into the neighbours. Writing 0xAA at offset 2 into 0x11223344 uses
    // shift 16 and gives 0x11AA3344. The device sees a full dword read and then a full dword
    // write.
    v = (v & ~(mask << shift)) | (value << shift);
    f->mmio_write32(m->bar, off & ~uint64_t(3), v);
}

}  // namespace

// The device's way into the simulated kernel: it turns a message number or a line level into the
// interrupt ids that connect_interrupts registered. The adapter owns the sink, so the back pointer
// is a plain one.
class IrqSink final : public PciInterruptSink {
public:
    explicit IrqSink(Adapter* a) : a_(a) {}
    void message(uint32_t vector) override
    {
        // `messages` holds just the granted messages and is empty in line mode, so an index from
        // the device is checked before it is used.
        if (vector >= a_->messages.size()) {
            report(sfmt("adapter %u: the device signalled message %u, only %zu granted", a_->index, vector,
                        a_->messages.size()));
            return;
        }
        sim::raise_interrupt(a_->messages[vector].id, a_->messages[vector].processor);
    }
    void intx(bool asserted) override
    {
        // The level is stored before the interrupt is raised because intx_isr reads it after the
        // miniport's routine to decide whether to fire again. Deasserting only updates the level.
        a_->intx_asserted = asserted;
        if (asserted && a_->has_intx)
            sim::raise_interrupt(a_->intx_id, 0);
    }

private:
    Adapter* a_;
};

// Picks the processor a message interrupts: the configured one if the machine has it, else round
// robin. With 4 processors and no configured choice, message 6 goes to processor 2. Zero
// processors yields 0 and avoids a division by zero.
uint32_t message_processor(Adapter* a, uint32_t message)
{
    uint32_t n = sim::config().processors;
    if (message < a->options.message_processors.size() && a->options.message_processors[message] < n)
        return a->options.message_processors[message];
    return n == 0 ? 0 : message % n;
}

namespace {

// Runs the miniport's message routine under the lock its synchronization mode asks for. The
// routine is not null here, since connect_interrupts grants no messages without one.
void message_isr(Adapter* a, uint32_t m)
{
    // Interrupts are dropped only once the adapter has stopped. One that is neither started nor
    // stopped still gets them.
    if (!a->started && a->stopped)
        return;
    bump(a, &Counters::interrupts);
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE isr = a->config.HwMSInterruptRoutine;
    bool per_message = a->config.InterruptSynchronizationMode == InterruptSynchronizePerMessage;
    // Per-message mode lets different messages run at once on different processors, and the lock
    // is the one StorPortAcquireMSISpinLock takes. In the other modes all messages share
    // interrupt_lock and run one at a time.
    PKSPIN_LOCK lock = per_message ? &a->messages[m].lock : &a->interrupt_lock;
    KeAcquireSpinLockAtDpcLevel(lock);
    isr(a->device_extension, m);
    KeReleaseSpinLockFromDpcLevel(lock);
}

void intx_isr(Adapter* a)
{
    if (!a->started && a->stopped)
        return;
    bump(a, &Counters::interrupts);
    KeAcquireSpinLockAtDpcLevel(&a->interrupt_lock);
    BOOLEAN claimed = a->reg.hw.HwInterrupt != nullptr ? a->reg.hw.HwInterrupt(a->device_extension) : FALSE;
    KeReleaseSpinLockFromDpcLevel(&a->interrupt_lock);
    (void)claimed;
    // A level interrupt still asserted fires again; a short delay lets the DPCs it queued run first.
    if (a->intx_asserted) {
        InterruptId id = a->intx_id;
        // The adapter may be stopped, freed or reconnected before this runs, so the callback keeps
        // the interrupt id it was made for and checks everything afresh.
        sim::schedule_after(100, [a, id] {
            bool again;
            {
                std::lock_guard<PortMutex> g(port().mu);
                // adapter_alive must come first, as the other terms dereference `a`. Comparing ids
                // rejects a callback left from an earlier connection: disconnect_interrupts sets
                // intx_id to 0.
                again = adapter_alive(a) && a->intx_asserted && a->has_intx && a->intx_id == id && !a->stopped;
            }
            // Raised after Port::mu is released, from the copied id alone, so `a` is not touched
            // once a reset could free it.
            if (again)
                sim::raise_interrupt(id, 0);
        });
    }
}

}  // namespace

// Settles the interrupt mode and message count, registers a handler for each source, and attaches
// the device last, so that it cannot signal an id that does not exist yet.
void connect_interrupts(Adapter* a)
{
    PciFunction* f = a->options.function;
    uint32_t vectors = f->msix_vectors();
    uint32_t granted;
    if (a->config.HwMSInterruptRoutine == nullptr) {
        granted = 0;
    } else if (a->options.msi_messages >= 0) {
        // A count of zero or more is a request, cut to what the device offers: 8 wanted with 4
        // MSI-X vectors gives 4; 8 wanted with plain MSI gives 1. Zero forces the line interrupt.
        granted = uint32_t(a->options.msi_messages);
        if (vectors == 0)
            granted = granted > 0 && f->msi_capable() ? 1 : 0;
        else if (granted > vectors)
            granted = vectors;
    } else {
        // A negative count leaves the choice to the port: all MSI-X vectors up to 64, else one MSI
        // message, else none.
        granted = vectors > 0 ? (vectors > 64 ? 64 : vectors) : (f->msi_capable() ? 1 : 0);
    }
    a->granted_messages = granted;
    a->messages.clear();
    if (granted > 0) {
        a->irq_mode = vectors > 0 ? PciFunction::IrqMode::Msix : PciFunction::IrqMode::Msi;
        // Sized once, before the handlers are registered: they and the miniport's lock calls reach
        // the entries by index, and the spin locks must stay in place while in use.
        a->messages.resize(granted);
        for (uint32_t m = 0; m < granted; m++) {
            a->messages[m].processor = message_processor(a, m);
            KeInitializeSpinLock(&a->messages[m].lock);
            a->messages[m].id = sim::register_interrupt(sfmt("adapter%u.msg%u", a->index, m), kDeviceIrql,
                                                        [a, m] { message_isr(a, m); });
        }
    } else {
        a->irq_mode = PciFunction::IrqMode::Intx;
        a->intx_id = sim::register_interrupt(sfmt("adapter%u.intx", a->index), kDeviceIrql, [a] { intx_isr(a); });
        a->has_intx = true;
    }
    a->sink = std::make_unique<IrqSink>(a);
    f->connect_interrupts(a->sink.get(), a->irq_mode);
}

// Undoes connect_interrupts. The mode None marks an adapter that is not connected, so a repeated
// call returns at once.
void disconnect_interrupts(Adapter* a)
{
    if (a->irq_mode == PciFunction::IrqMode::None)
        return;
    // The device is detached before the ids are unregistered, so that it cannot signal through an
    // id already gone. `messages` stays filled until the next connect.
    a->options.function->connect_interrupts(nullptr, PciFunction::IrqMode::None);
    for (auto& m : a->messages)
        sim::unregister_interrupt(m.id);
    if (a->has_intx)
        sim::unregister_interrupt(a->intx_id);
    a->has_intx = false;
    a->intx_id = 0;
    a->intx_asserted = false;
    a->irq_mode = PciFunction::IrqMode::None;
}

// Removes each mapping from the slots and the map before its memory goes, so that later lookups
// cannot find it. Clearing the adapter's list makes a second call harmless.
void unmap_bars(Adapter* a)
{
    Port& P = port();
    std::lock_guard<PortMutex> g(P.mu);
    for (auto* m : a->mappings) {
        withdraw_mapping(m);
        P.mappings.erase(uintptr_t(m->va));
        munmap(m->va, m->bytes);
        delete m;
    }
    a->mappings.clear();
}

}  // namespace sim::storport

using namespace sim::storport;

// Translates a bus address into a pointer the register routines accept. The whole BAR is reserved
// on first use, whatever length was asked for, and later calls for that BAR share the reservation.
// With a BAR at 0xF0000000, address 0xF0001000 returns the reservation's start plus 0x1000.
extern "C" PVOID StorPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType, ULONG SystemIoBusNumber,
                                       STOR_PHYSICAL_ADDRESS IoAddress, ULONG NumberOfBytes, BOOLEAN InIoSpace)
{
    (void)BusType;
    (void)SystemIoBusNumber;
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortGetDeviceBase");
    if (a == nullptr || InIoSpace)
        return nullptr;
    uint64_t addr = uint64_t(IoAddress.QuadPart);
    for (uint32_t bar = 0; bar < 6; bar++) {
        uint64_t base = a->bar_base[bar], size = a->bar_size[bar];
        // Size 0 marks a BAR that is not there.
        if (size == 0 || addr < base || addr >= base + size)
            continue;
        if (addr + NumberOfBytes > base + size) {
            report(sfmt("StorPortGetDeviceBase: %u bytes at 0x%llx run past BAR %u", NumberOfBytes,
                        (unsigned long long)addr, bar));
            return nullptr;
        }
        Port& P = port();
        // Held over both the search and the insertion, so that two callers cannot each create a
        // mapping for the same BAR.
        std::lock_guard<PortMutex> g(P.mu);
        for (auto* m : a->mappings)
            if (m->bar == bar)
                return m->va + (addr - base);
        void* va = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (va == MAP_FAILED)
            return nullptr;
        auto* m = new Mapping{a, bar, static_cast<uint8_t*>(va), size_t(size)};
        a->mappings.push_back(m);
        P.mappings[uintptr_t(va)] = m;
        publish_mapping(m);
        return m->va + (addr - base);
    }
    report(sfmt("StorPortGetDeviceBase: 0x%llx is in no BAR of the adapter", (unsigned long long)addr));
    return nullptr;
}

// Nothing is released here, because other pointers into the same BAR share the one mapping;
// unmap_bars ends it.
extern "C" void StorPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress)
{
    (void)HwDeviceExtension;
    (void)MappedAddress;  // mappings live as long as the adapter
}

// Copies the start of a function's configuration space and returns the number of bytes read, or 0
// if the arguments are refused or no running adapter sits at that bus and slot.
extern "C" ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                    ULONG SlotNumber, PVOID Buffer, ULONG Length)
{
    Adapter* a = adapter_checked(DeviceExtension, "StorPortGetBusData");
    if (a == nullptr || BusDataType != PCIConfiguration || Buffer == nullptr)
        return 0;
    // The function at that bus and slot (normally the adapter's own).
    Adapter* at = nullptr;
    for (Adapter* x : adapters())
        if (!x->stopped && x->options.bus == SystemIoBusNumber && x->options.slot == SlotNumber)
            at = x;
    if (at == nullptr)
        return 0;
    // Capped twice, at 256 bytes and at the adapter's own limit: a Length of 4096 with a limit of
    // 64 returns 64.
    ULONG n = Length < 256 ? Length : 256;
    if (n > at->options.config_read_limit)
        n = at->options.config_read_limit;
    // The whole buffer is cleared, not just the part read, so the caller sees zeros beyond the
    // returned count.
    std::memset(Buffer, 0, Length);
    at->options.function->config_read(0, Buffer, n);
    return n;
}

// Writes go to the calling adapter's own function whatever bus and slot are named, unlike
// StorPortGetBusData, which looks the function up.
extern "C" ULONG StorPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                                            ULONG SlotNumber, PVOID Buffer, ULONG Offset, ULONG Length)
{
    Adapter* a = adapter_checked(DeviceExtension, "StorPortSetBusDataByOffset");
    if (a == nullptr || BusDataType != PCIConfiguration || Offset >= 256)
        return 0;
    (void)SystemIoBusNumber;
    (void)SlotNumber;
    // Cut at the end of the 256 bytes: Offset 0xF8 with Length 16 writes 8 bytes and returns 8.
    ULONG n = Offset + Length > 256 ? 256 - Offset : Length;
    a->options.function->config_write(Offset, Buffer, n);
    return n;
}

extern "C" UCHAR StorPortReadRegisterUchar(PVOID HwDeviceExtension, PUCHAR Register)
{
    (void)HwDeviceExtension;
    Mapping* m = register_checked(Register, 1, "StorPortReadRegisterUchar");
    // All ones is also what a PCI read yields when no device answers, so a miniport that checks
    // for a vanished device sees the usual sign.
    if (m == nullptr)
        return 0xFF;
    return UCHAR(read_lane(m, offset_in(m, Register), 1));
}

extern "C" USHORT StorPortReadRegisterUshort(PVOID HwDeviceExtension, PUSHORT Register)
{
    (void)HwDeviceExtension;
    Mapping* m = register_checked(Register, 2, "StorPortReadRegisterUshort");
    if (m == nullptr)
        return 0xFFFF;
    return USHORT(read_lane(m, offset_in(m, Register), 2));
}

extern "C" ULONG StorPortReadRegisterUlong(PVOID HwDeviceExtension, PULONG Register)
{
    (void)HwDeviceExtension;
    Mapping* m = register_checked(Register, 4, "StorPortReadRegisterUlong");
    if (m == nullptr)
        return 0xFFFFFFFF;
    return m->adapter->options.function->mmio_read32(m->bar, offset_in(m, Register));
}

extern "C" ULONG64 StorPortReadRegisterUlong64(PVOID HwDeviceExtension, PULONG64 Register)
{
    (void)HwDeviceExtension;
    Mapping* m = register_checked(Register, 8, "StorPortReadRegisterUlong64");
    if (m == nullptr)
        return ~ULONG64(0);
    // Passed on as one 64-bit access, not split into two dwords.
    return m->adapter->options.function->mmio_read64(m->bar, offset_in(m, Register));
}

extern "C" void StorPortWriteRegisterUchar(PVOID HwDeviceExtension, PUCHAR Register, UCHAR Value)
{
    (void)HwDeviceExtension;
    Mapping* m = register_checked(Register, 1, "StorPortWriteRegisterUchar");
    if (m == nullptr)
        return;
    write_lane(m, offset_in(m, Register), 1, Value);
}

extern "C" void StorPortWriteRegisterUshort(PVOID HwDeviceExtension, PUSHORT Register, USHORT Value)
{
    (void)HwDeviceExtension;
    Mapping* m = register_checked(Register, 2, "StorPortWriteRegisterUshort");
    if (m == nullptr)
        return;
    write_lane(m, offset_in(m, Register), 2, Value);
}

extern "C" void StorPortWriteRegisterUlong(PVOID HwDeviceExtension, PULONG Register, ULONG Value)
{
    (void)HwDeviceExtension;
    Mapping* m = register_checked(Register, 4, "StorPortWriteRegisterUlong");
    if (m == nullptr)
        return;
    const uint64_t offset = offset_in(m, Register);
    // submission_unlocked is asked only for offsets the function names as submissions. A breach is
    // reported, and the write still reaches the device.
    if (m->adapter->options.function->is_io_submission(m->bar, offset) && submission_unlocked(m->adapter))
        report(sfmt("submission to controller %p without its StartIo lock", m->adapter->device_extension));
    m->adapter->options.function->mmio_write32(m->bar, offset, Value);
}

extern "C" void StorPortWriteRegisterUlong64(PVOID HwDeviceExtension, PULONG64 Register, ULONG64 Value)
{
    (void)HwDeviceExtension;
    Mapping* m = register_checked(Register, 8, "StorPortWriteRegisterUlong64");
    if (m == nullptr)
        return;
    m->adapter->options.function->mmio_write64(m->bar, offset_in(m, Register), Value);
}

extern "C" ULONG StorPortGetMSIInfo(PVOID HwDeviceExtension, ULONG MessageId, PMESSAGE_INTERRUPT_INFORMATION InterruptInfo)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortGetMSIInfo");
    if (a == nullptr || InterruptInfo == nullptr)
        return STOR_STATUS_INVALID_PARAMETER;
    // In line mode granted_messages is 0, so every id is refused.
    if (MessageId >= a->granted_messages)
        return STOR_STATUS_INVALID_PARAMETER;
    uint32_t proc = a->messages[MessageId].processor;
    std::memset(InterruptInfo, 0, sizeof(*InterruptInfo));
    InterruptInfo->MessageId = MessageId;
    // For message 3 on processor 2 the data is 0x4043, the vector 0x43 and the address 0xFEE02000:
    // the processor number is placed from bit 12 up.
    InterruptInfo->MessageData = 0x4000 | (0x40 + MessageId);
    InterruptInfo->MessageAddress.QuadPart = LONGLONG(0xFEE00000ull | (uint64_t(proc) << 12));
    InterruptInfo->InterruptVector = 0x40 + MessageId;
    InterruptInfo->InterruptLevel = kDeviceIrql;
    InterruptInfo->InterruptMode = Latched;
    return STOR_STATUS_SUCCESS;
}

extern "C" void StorPortAcquireMSISpinLock(PVOID HwDeviceExtension, ULONG MessageId, PULONG OldIrql)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortAcquireMSISpinLock");
    if (a == nullptr || MessageId >= a->messages.size()) {
        report("StorPortAcquireMSISpinLock: no such message");
        return;
    }
    KIRQL old = KeGetCurrentIrql();
    // Raised before the lock is taken, so that a device interrupt on this processor cannot come in
    // and spin on a lock its own processor holds. A caller already at or above device level keeps
    // its IRQL.
    if (old < kDeviceIrql)
        KeRaiseIrql(kDeviceIrql, &old);
    KeAcquireSpinLockAtDpcLevel(&a->messages[MessageId].lock);
    *OldIrql = old;
}

extern "C" void StorPortReleaseMSISpinLock(PVOID HwDeviceExtension, ULONG MessageId, ULONG OldIrql)
{
    Adapter* a = adapter_checked(HwDeviceExtension, "StorPortReleaseMSISpinLock");
    if (a == nullptr || MessageId >= a->messages.size())
        return;
    // The lock goes first. Lowering the IRQL while still holding it would let this message's
    // interrupt in to wait for it forever.
    KeReleaseSpinLockFromDpcLevel(&a->messages[MessageId].lock);
    // Undoes only a raise that the acquire made: an OldIrql of 8 or more means there was none.
    if (OldIrql < kDeviceIrql)
        KeLowerIrql(KIRQL(OldIrql));
}
