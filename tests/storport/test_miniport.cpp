/*
 * Simulates a small PCI storage function and drives it with a complete StorPort miniport.
 * driver_entry registers the callbacks, find_adapter maps and identifies the registers, and
 * initialize prepares the DPC before I/O arrives. start_io answers most requests on the spot; a
 * READ or WRITE has its data copied at once, then waits in Ext::pending while a doorbell write
 * makes TestDevice raise an interrupt, whose DPC completes it. The global cfg ties the tests to
 * this path: it selects faults and behaviour going in, and collects the log and the last observed
 * pointers coming out.
 */
#include "test_miniport.h"

#include <cstring>
#include <utility>
#include <mutex>

#include "physmem.h"
#include "simkernel.h"

namespace tmini {

Config cfg;

// Replaces the whole Config, so the log and the last_* records go along with the switches. An Ext
// that already exists keeps its state, including the LUN count it copied earlier.
void reset(const Config& c) { cfg = c; }

// ---- the device ----------------------------------------------------------------------------------------

void TestDevice::config_read(uint32_t offset, void* dst, uint32_t bytes)
{
    PCI_COMMON_CONFIG c{};
    c.VendorID = vendor;
    c.DeviceID = device;
    c.BaseClass = 0x01;
    c.SubClass = 0x08;
    c.ProgIf = 0x02;
    c.BaseAddresses[0] = bar0;
    c.BaseAddresses[5] = bar5;
    // Fields left unset above read as zero. The caller has to keep offset + bytes within these 256
    // bytes.
    uint8_t space[256] = {};
    std::memcpy(space, &c, sizeof(c));
    std::memcpy(dst, space + offset, bytes);
}

uint32_t TestDevice::mmio_read32(uint32_t, uint64_t offset)
{
    switch (offset) {
    case kRegId:
        return 0x7E510042;
    case kRegIntStatus:
        return status_;
    default:
        return 0;
    }
}

void TestDevice::mmio_write32(uint32_t, uint64_t offset, uint32_t value)
{
    if (offset == kRegDoorbell) {
        doorbells++;
        // The status bit is set before the interrupt is scheduled because fire() does nothing when
        // status_ is zero. The default delay of 200 units of 100 ns gives 20 microseconds.
        status_ |= 1;
        sim::schedule_after(delay, [this] { fire(); });
    } else if (offset == kRegIntStatus) {
        // Writing a one clears that bit: status 1 with value 1 gives 1 & ~1 = 0. The INTx line is
        // a level, so it drops only once no bit is left; a message has nothing to lower.
        status_ &= ~value;
        if (status_ == 0 && sink_ != nullptr && mode_ == IrqMode::Intx)
            sink_->intx(false);
    }
}

void TestDevice::fire()
{
    // Each doorbell schedules its own call, but they share one status bit. If two doorbells ring
    // before the first interrupt is acknowledged, that acknowledgement clears the bit for both and
    // the second call ends here. No request is lost, since one DPC run drains the whole pending
    // list.
    if (sink_ == nullptr || status_ == 0)
        return;
    if (mode_ == IrqMode::Intx)
        sink_->intx(true);
    else
        sink_->message(0);
}

// ---- the miniport ---------------------------------------------------------------------------------------

namespace {

std::mutex log_mu;  // build-I/O runs unlocked on several processors at once
void note(const std::string& s)
{
    std::lock_guard<std::mutex> g(log_mu);
    cfg.log += s + ";";
}

Ext* X(PVOID p) { return static_cast<Ext*>(p); }

// SCSI fields are big-endian: bytes 00 00 02 00 give 512. The casts widen each byte before
// shifting, so a high first byte does not land in the sign bit of an int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// Common exit for requests, called from start_io, the DPC and reset_bus. After RequestComplete the
// SRB belongs to the port again, so status and records are written first; whatever touches it
// afterwards is a selected fault.
void complete(Ext* e, PSCSI_REQUEST_BLOCK srb, UCHAR status)
{
    SrbSetSrbStatus(srb, status);
    if (cfg.fault == Fault::ExtensionNotRestored) {
        // Static, so the pointer left in the SRB still refers to live memory after this function
        // returns.
        static uint8_t other[16];
        SrbSetMiniportContext(srb, other);
    }
    // Fetched while the SRB is still owned here, so TouchAfterComplete can write the extension
    // later without reading the SRB again.
    void* ext = SrbGetMiniportContext(srb);
    if (cfg.fault == Fault::CompleteNonRequests) {
        StorPortNotification(RequestComplete, e, reinterpret_cast<uint8_t*>(srb) + 8);
        StorPortNotification(RequestComplete, e, &e->pending[0]);
    }
    cfg.last_completed_srb = srb;
    StorPortNotification(RequestComplete, e, srb);
    if (cfg.fault == Fault::CompleteTwice)
        StorPortNotification(RequestComplete, e, srb);
    if (cfg.fault == Fault::TouchAfterComplete && ext != nullptr)
        static_cast<uint8_t*>(ext)[8] = 0x42;
    if (cfg.fault == Fault::SgAfterComplete)
        StorPortGetScatterGatherList(e, srb);
    if (cfg.fault == Fault::TouchSrbAfterComplete)
        SrbSetDataTransferLength(srb, 1);
}

// Takes the list over under list_lock and completes it after the release, so start_io can take the
// lock and append again if a completion leads to new I/O. The local array must stay as large as
// Ext::pending. Callers must already run at DISPATCH_LEVEL or above, because the AtDpcLevel lock
// calls do not raise the IRQL.
void complete_pending(Ext* e)
{
    PSCSI_REQUEST_BLOCK list[64];
    uint32_t n;
    KeAcquireSpinLockAtDpcLevel(&e->list_lock);
    n = e->npending;
    std::memcpy(list, e->pending, n * sizeof(list[0]));
    e->npending = 0;
    KeReleaseSpinLockFromDpcLevel(&e->list_lock);
    for (uint32_t i = 0; i < n; i++)
        complete(e, list[i], SRB_STATUS_SUCCESS);
}

void dpc_routine(PSTOR_DPC dpc, PVOID ext, PVOID, PVOID)
{
    STOR_LOCK_HANDLE h;
    StorPortAcquireSpinLock(ext, DpcLock, dpc, &h);
    complete_pending(X(ext));
    StorPortReleaseSpinLock(ext, &h);
}

BOOLEAN msi_isr(PVOID ext, ULONG message)
{
    Ext* e = X(ext);
    (void)message;
    // Acknowledge first, then queue the DPC. A doorbell that rings after this write sets the bit
    // anew and gets its own interrupt; acknowledging later could wipe out that signal.
    StorPortWriteRegisterUlong(e, &e->regs[kRegIntStatus / 4], 1);
    StorPortIssueDpc(e, &e->dpc, nullptr, nullptr);
    return TRUE;
}

BOOLEAN line_isr(PVOID ext)
{
    Ext* e = X(ext);
    // An INTx line can be shared, so a zero status means another device interrupted, and FALSE
    // tells the port so.
    if (StorPortReadRegisterUlong(e, &e->regs[kRegIntStatus / 4]) == 0)
        return FALSE;
    StorPortWriteRegisterUlong(e, &e->regs[kRegIntStatus / 4], 1);
    if (e->dump)
        complete_pending(e);  // the dump stack polls this routine; no DPCs
    else
        StorPortIssueDpc(e, &e->dpc, nullptr, nullptr);
    return TRUE;
}

ULONG find_adapter(PVOID ext, PVOID, PVOID, PCHAR args, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN)
{
    Ext* e = X(ext);
    note("find");
    // Copies at most 63 characters and leaves the last byte of args alone, so termination relies
    // on the extension starting out zeroed.
    if (args != nullptr)
        std::strncpy(e->args, args, sizeof(e->args) - 1);
    e->dump = config->DumpMode != 0;
    e->pci_bytes = StorPortGetBusData(e, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber, e->pci,
                                      sizeof(e->pci));
    if (config->NumberOfAccessRanges == 0)
        return SP_RETURN_NOT_FOUND;
    ACCESS_RANGE& r = (*config->AccessRanges)[0];
    if (r.RangeLength == 0)
        return SP_RETURN_NOT_FOUND;
    e->regs = static_cast<ULONG*>(StorPortGetDeviceBase(e, config->AdapterInterfaceType, config->SystemIoBusNumber,
                                                        r.RangeStart, r.RangeLength, FALSE));
    // Registers are indexed as ULONGs, hence the division by 4: byte offset 0x08 is regs[2].
    // Reading back the expected id shows that the mapping reaches this device before anything is
    // written to it.
    if (e->regs == nullptr || StorPortReadRegisterUlong(e, &e->regs[kRegId / 4]) != 0x7E510042)
        return SP_RETURN_NOT_FOUND;
    config->HwMSInterruptRoutine = msi_isr;
    config->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
    config->MaximumTransferLength = cfg.max_transfer;
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = 1;
    config->MaximumNumberOfLogicalUnits = kMaxLuns;
    config->RequestedDumpBufferSize = 0x3000;
    // Copied once, so later changes to cfg.luns have no effect on this adapter; add_lun changes
    // the copy. The value must not exceed kMaxLuns, which sizes Ext::disk and the REPORT LUNS
    // reply.
    e->luns = cfg.luns;
    KeInitializeSpinLock(&e->list_lock);
    return SP_RETURN_FOUND;
}

void timer_routine(PVOID ext);

BOOLEAN passive(PVOID ext)
{
    note("passive");
    if (!cfg.passive_waits_for_timer)
        return TRUE;
    StorPortNotification(RequestTimerCall, ext, timer_routine, 5000);
    // Stalls up to 20 times 999 microseconds, about 20 ms, for a timer due after 5 ms. It succeeds
    // only if the timer routine can run while this routine is still busy.
    for (int i = 0; i < 20 && X(ext)->timer_fires == 0; i++)
        StorPortStallExecution(999);
    return X(ext)->timer_fires != 0;
}

BOOLEAN initialize(PVOID ext)
{
    Ext* e = X(ext);
    note("init");
    e->init_irql = KeGetCurrentIrql();
    MESSAGE_INTERRUPT_INFORMATION info;
    e->msi = StorPortGetMSIInfo(e, 0, &info) == STOR_STATUS_SUCCESS;
    StorPortInitializeDpc(e, &e->dpc, dpc_routine);
    // The dump stack skips this step, as there is no passive level to run the routine at while a
    // crash dump is written.
    if (cfg.passive_init && !e->dump)
        StorPortEnablePassiveInitialization(e, passive);
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS adapter_control(PVOID ext, SCSI_ADAPTER_CONTROL_TYPE type, PVOID params)
{
    (void)ext;
    note("control" + std::to_string(int(type)));
    if (type == ScsiQuerySupportedControlTypes) {
        auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(params);
        for (ULONG t : {ULONG(ScsiQuerySupportedControlTypes), ULONG(ScsiStopAdapter), ULONG(ScsiRestartAdapter),
                        ULONG(ScsiAdapterPower)})
            if (t < list->MaxControlType)
                list->SupportedTypeList[t] = TRUE;
    }
    if (type == ScsiAdapterPower && cfg.power_fails)
        return ScsiAdapterControlUnsuccessful;
    return ScsiAdapterControlSuccess;
}

BOOLEAN build_io(PVOID ext, PSCSI_REQUEST_BLOCK)
{
    (void)ext;
    note("build");
    if (cfg.fault == Fault::BuildIoFalse)
        return FALSE;
    return TRUE;
}

// Moves a READ or WRITE through the request's scatter-gather list, as a bus-master device would.
bool dma(Ext* e, PSCSI_REQUEST_BLOCK srb, uint32_t lun, uint64_t lba, uint32_t blocks, bool write)
{
    // Both the disk range and the caller's buffer must cover the request: LBA 60 with 8 blocks
    // reaches 68 and is refused, and 8 blocks need a transfer length of at least 4096.
    if (lba + blocks > kBlocks || uint64_t(blocks) * kBlockSize > SrbGetDataTransferLength(srb))
        return false;
    PSTOR_SCATTER_GATHER_LIST sg = StorPortGetScatterGatherList(e, srb);
    if (sg == nullptr)
        return false;
    // Cleared only now, so a request refused above leaves the records of the previous one
    // standing.
    cfg.last_sg.clear();
    cfg.last_sg_host.clear();
    cfg.last_sg_list = sg;
    for (ULONG i = 0; i < sg->NumberOfElements; i++) {
        uint64_t pa = uint64_t(sg->List[i].PhysicalAddress.QuadPart);
        cfg.last_sg.emplace_back(pa, sg->List[i].Length);
        cfg.last_sg_host.push_back(sim::PhysMem::instance().virt(pa));
    }
    cfg.last_data_buffer = SrbGetDataBuffer(srb);
    StorPortGetSystemAddress(e, srb, &cfg.last_system_address);
    uint8_t* disk = e->disk[lun] + lba * kBlockSize;
    uint32_t left = blocks * kBlockSize;
    // Walks the elements until the requested bytes are moved; the last one may be used in part.
    // For 4096 bytes over elements of 1024 and 4096, n is 1024, then 3072. A list that ends early
    // leaves left above zero and fails the request.
    for (ULONG i = 0; i < sg->NumberOfElements && left > 0; i++) {
        uint32_t n = sg->List[i].Length < left ? sg->List[i].Length : left;
        uint64_t pa = uint64_t(sg->List[i].PhysicalAddress.QuadPart);
        // The direction is the device's view: a WRITE command reads host memory into the disk, a
        // READ writes host memory. A failure midway does not undo elements already moved.
        bool ok = write ? sim::PhysMem::instance().dma_read(pa, disk, n) : sim::PhysMem::instance().dma_write(pa, disk, n);
        if (!ok)
            return false;
        disk += n;
        left -= n;
    }
    return left == 0;
}


// Returns TRUE on every path, even for rejected requests, because the result travels in the SRB
// status. A request is completed here, left in pending for the DPC, or held back for reset_bus
// when swallow_reads is set.
BOOLEAN start_io(PVOID ext, PSCSI_REQUEST_BLOCK srb)
{
    Ext* e = X(ext);
    note("start");
    if (SrbGetMiniportContext(srb) != nullptr)
        cfg.first_extension_byte = *static_cast<uint8_t*>(SrbGetMiniportContext(srb));
    if (cfg.fault == Fault::DropStartIoLock) {
        STOR_LOCK_HANDLE h{};
        h.Lock = StartIoLock;
        StorPortReleaseSpinLock(e, &h);
    }
    ULONG function = SrbGetSrbFunction(srb);
    // These need no work from a RAM disk. Ext::flushes does not count the flush function, only
    // SYNCHRONIZE CACHE commands.
    if (function == SRB_FUNCTION_PNP || function == SRB_FUNCTION_POWER || function == SRB_FUNCTION_FLUSH ||
        function == SRB_FUNCTION_SHUTDOWN) {
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    if (function == SRB_FUNCTION_IO_CONTROL) {
        auto* ioc = static_cast<PSRB_IO_CONTROL>(SrbGetDataBuffer(srb));
        if (ioc == nullptr || std::memcmp(ioc->Signature, "PELLTEST", 8) != 0) {
            complete(e, srb, SRB_STATUS_INVALID_REQUEST);
            return TRUE;
        }
        uint8_t* payload = reinterpret_cast<uint8_t*>(ioc + 1);
        // Reverses the payload in place. With Length 5 the loop runs twice, swapping bytes 0 and
        // 4, then 1 and 3, and byte 2 stays put.
        for (ULONG i = 0; i < ioc->Length / 2; i++)
            std::swap(payload[i], payload[ioc->Length - 1 - i]);
        ioc->ReturnCode = 7;
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    if (function != SRB_FUNCTION_EXECUTE_SCSI) {
        complete(e, srb, SRB_STATUS_INVALID_REQUEST);
        return TRUE;
    }
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    // The LUN check also bounds the index into Ext::disk. With one LUN, LUN 1 answers NO_DEVICE
    // until add_lun raises the count to 2.
    if (path != 0 || target != 0 || lun >= e->luns) {
        complete(e, srb, SRB_STATUS_NO_DEVICE);
        return TRUE;
    }
    const uint8_t* cdb = reinterpret_cast<const uint8_t*>(SrbGetCdb(srb));
    uint8_t* data = static_cast<uint8_t*>(SrbGetDataBuffer(srb));
    ULONG len = SrbGetDataTransferLength(srb);
    switch (cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    case SCSIOP_INQUIRY: {
        INQUIRYDATA inq{};
        inq.DeviceType = DIRECT_ACCESS_DEVICE;
        inq.Versions = 6;
        inq.ResponseDataFormat = 2;
        // Counts the bytes that follow this field, which is the fifth byte: 36 - 5 = 31.
        inq.AdditionalLength = INQUIRYDATABUFFERSIZE - 5;
        std::memcpy(inq.VendorId, "PELLTEST", 8);
        std::memcpy(inq.ProductId, "RAM DISK        ", 16);
        std::memcpy(inq.ProductRevisionLevel, "0001", 4);
        ULONG n = len < sizeof(inq) ? len : ULONG(sizeof(inq));
        std::memcpy(data, &inq, n);
        SrbSetDataTransferLength(srb, n);
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    case SCSIOP_REPORT_LUNS: {
        uint8_t list[8 + 8 * kMaxLuns] = {};
        // The header gives the full list length in bytes even when the caller's buffer is shorter,
        // so it can ask again with more room. Two LUNs give 16 here, numbers 0 and 1 in bytes 9
        // and 17, and a 24-byte reply.
        put32(list, e->luns * 8);
        for (uint32_t l = 0; l < e->luns; l++)
            list[8 + 8 * l + 1] = uint8_t(l);
        ULONG n = len < 8 + 8 * e->luns ? len : 8 + 8 * e->luns;
        std::memcpy(data, list, n);
        SrbSetDataTransferLength(srb, n);
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    case SCSIOP_READ_CAPACITY: {
        uint8_t cap[8];
        // The reply carries the last block's address, not the count: 63 for 64 blocks.
        put32(cap, kBlocks - 1);
        put32(cap + 4, kBlockSize);
        std::memcpy(data, cap, len < 8 ? len : 8);
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    case SCSIOP_SERVICE_ACTION_IN16: {
        uint8_t cap[32] = {};
        // The address field is 64 bits wide here, so its low half sits at byte 4 and the block
        // size follows at byte 8. The service action itself is not examined.
        put32(cap + 4, kBlocks - 1);
        put32(cap + 8, kBlockSize);
        std::memcpy(data, cap, len < 32 ? len : 32);
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    case SCSIOP_SYNCHRONIZE_CACHE:
        e->flushes++;
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    case SCSIOP_UNMAP: {
        uint32_t desc = uint32_t(data[2]) << 8 | data[3];
        // Descriptors are 16 bytes each after an 8-byte header, and the loop obeys both the stated
        // length and the real buffer. A stated length of 32 visits offsets 8 and 24; a 24-byte
        // buffer stops it after the first.
        for (uint32_t off = 8; off + 16 <= 8 + desc && off + 16 <= len; off += 16) {
            uint64_t lba = be64(data + off);
            uint32_t n = be32(data + off + 8);
            if (lba + n <= kBlocks)
                std::memset(e->disk[lun] + lba * kBlockSize, 0, size_t(n) * kBlockSize);
        }
        complete(e, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16: {
        bool write = cdb[0] == SCSIOP_WRITE || cdb[0] == SCSIOP_WRITE16;
        bool c16 = cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16;
        // The 10-byte form has a 4-byte address at 2 and a 2-byte count at 7; the 16-byte form has
        // 8 bytes at 2 and 4 bytes at 10.
        uint64_t lba = c16 ? be64(cdb + 2) : be32(cdb + 2);
        uint32_t blocks = c16 ? be32(cdb + 10) : (uint32_t(cdb[7]) << 8 | cdb[8]);
        // Tested before dma, so a busy READ moves no data and leaves the last_* transfer records
        // alone. With busy_first at 2, the third READ goes through.
        if (!write && cfg.busy_first > 0) {
            cfg.busy_first--;
            complete(e, srb, SRB_STATUS_BUSY);
            return TRUE;
        }
        if (write && cfg.pause_on_write)
            StorPortPause(e, 2);
        // The data moves here, before the doorbell; the interrupt only reports it. That is why
        // complete_pending can use SRB_STATUS_SUCCESS for its whole list.
        if (!dma(e, srb, lun, lba, blocks, write)) {
            complete(e, srb, SRB_STATUS_ERROR);
            return TRUE;
        }
        if (!write && cfg.swallow_reads) {
            if (e->nswallowed < 16)
                e->swallowed[e->nswallowed++] = srb;
            return TRUE;
        }
        KeAcquireSpinLockAtDpcLevel(&e->list_lock);
        // Must come before the doorbell write, or the interrupt's DPC could drain the list without
        // finding this request.
        e->pending[e->npending++] = srb;
        KeReleaseSpinLockFromDpcLevel(&e->list_lock);
        StorPortWriteRegisterUlong(e, &e->regs[kRegDoorbell / 4], 1);
        return TRUE;
    }
    default:
        complete(e, srb, SRB_STATUS_INVALID_REQUEST);
        return TRUE;
    }
}

BOOLEAN reset_bus(PVOID ext, ULONG path)
{
    Ext* e = X(ext);
    note("reset" + std::to_string(path));
    // Finishes the READs held back by swallow_reads. Requests in pending are left to their
    // interrupt.
    for (uint32_t i = 0; i < e->nswallowed; i++)
        complete(e, e->swallowed[i], SRB_STATUS_BUS_RESET);
    e->nswallowed = 0;
    StorPortNotification(ResetDetected, e);
    return TRUE;
}

void timer_routine(PVOID ext) { X(ext)->timer_fires++; }

}  // namespace

ULONG driver_entry(void* driver_object)
{
    HW_INITIALIZATION_DATA hw;
    std::memset(&hw, 0, sizeof(hw));
    hw.HwInitializationDataSize = sizeof(hw);
    hw.AdapterInterfaceType = PCIBus;
    hw.HwInitialize = initialize;
    hw.HwStartIo = start_io;
    hw.HwInterrupt = line_isr;
    hw.HwFindAdapter = find_adapter;
    hw.HwResetBus = reset_bus;
    hw.HwAdapterControl = adapter_control;
    hw.HwBuildIo = build_io;
    // The RAM disks live inside the extension, so it includes 4 * 64 * 512 = 131072 bytes of disk.
    hw.DeviceExtensionSize = sizeof(Ext);
    hw.SrbExtensionSize = 5888;
    hw.NumberOfAccessRanges = 6;
    // Asks for mapped data buffers except on READ and WRITE. start_io therefore dereferences
    // DataBuffer for INQUIRY, UNMAP and the like, while dma works from physical addresses.
    hw.MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    hw.NeedPhysicalAddresses = TRUE;
    hw.TaggedQueuing = TRUE;
    hw.AutoRequestSense = TRUE;
    hw.MultipleRequestPerLu = TRUE;
    // Requests may arrive as extended STORAGE_REQUEST_BLOCKs, so fields have to be reached through
    // the Srb accessor functions rather than directly.
    hw.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    return StorPortInitialize(driver_object, nullptr, &hw, nullptr);
}

void add_lun(void* ext)
{
    Ext* e = X(ext);
    // At kMaxLuns the count stays as it is, but the bus change is still reported. The new LUN
    // needs no allocation, as its disk area already exists in Ext.
    if (e->luns < kMaxLuns)
        e->luns++;
    StorPortNotification(BusChangeDetected, e, 0);
}

void request_timer(void* ext, ULONG microseconds)
{
    StorPortNotification(RequestTimerCall, ext, timer_routine, microseconds);
}

}  // namespace tmini
