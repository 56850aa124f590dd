/*
 * Answers SCSI requests against Storage objects through two stacked simulated drivers. An IRP
 * enters at dispatch_disk, moves down one stack location to dispatch_port, and serve then runs its
 * CDB through run_cdb and fills in the SRB and IRP results. Data moves inside that call; only the
 * completion is put off, to a DPC that is queued directly or fired by a timer. The counters for
 * injected behaviour and the list of pending completions are shared by all disks and changed under
 * mu_, while the storage work runs outside that lock.
 */
#include "disk_class.h"

#include <cstring>

#include "scsi.h"
#include "srb.h"

namespace sim {

namespace {
constexpr uint32_t kBlockBytes = 512;
constexpr int64_t k100nsPerMs = 10000;

// Folds bytes in from the most significant end, so 00 00 02 00 gives 512. At most 8 bytes fit the
// result.
uint64_t be(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Fills from the last byte backwards, so bits of v above the given width are dropped: 512 in 4
// bytes becomes 00 00 02 00.
void put_be(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
}  // namespace

// Both devices of a disk point at this one record through their extensions. The owner pointer is
// how the static dispatch routine gets back to the instance.
struct DiskClass::Disk {
    DiskClass* owner = nullptr;
    std::shared_ptr<Storage> storage;
    PDEVICE_OBJECT port = nullptr;  // the bus device
    PDEVICE_OBJECT disk = nullptr;  // the disk class driver's device on it
};

// One completion still to be delivered. The DPC and the timer are embedded, so the record must
// keep its address until they have run.
struct DiskClass::Pending {
    KDPC dpc;
    KTIMER timer;
    PIRP irp;
};

// The extension holds a pointer to the Disk, not the Disk itself, hence the double indirection.
static DiskClass::Disk* disk_of(PDEVICE_OBJECT device)
{
    return *static_cast<DiskClass::Disk**>(device->DeviceExtension);
}

DiskClass::DiskClass()
{
    disk_driver_ = create_driver("\\Driver\\Disk", dispatch_disk);
    port_driver_ = create_driver("\\Driver\\simsas", dispatch_port);
    // The controller's own device, on its PCI function; the disks' devices follow it in the driver's list.
    controller_ = create_device(port_driver_, sizeof(Disk*));
    attach_device(controller_, pci_function());
}

DiskClass::~DiskClass() = default;

// Creates the bus device and the disk device, and points both extensions at the same Disk before
// stacking them.
PDEVICE_OBJECT DiskClass::add_disk(std::shared_ptr<Storage> storage, const std::string& friendlyName)
{
    auto d = std::make_unique<Disk>();
    d->owner = this;
    d->storage = std::move(storage);
    d->port = create_device(port_driver_, sizeof(Disk*));
    d->disk = create_device(disk_driver_, sizeof(Disk*));
    *static_cast<Disk**>(d->port->DeviceExtension) = d.get();
    *static_cast<Disk**>(d->disk->DeviceExtension) = d.get();
    attach_device(d->disk, d->port);
    // Removed disks stay in disks_, so an index is not handed out twice: after adding two disks
    // and removing the first, the next one is SimSas2.
    const std::string index = std::to_string(disks_.size());
    set_device_property(d->port, DevicePropertyPhysicalDeviceObjectName, "\\Device\\SimSas" + index);
    set_device_property(d->port, DevicePropertyFriendlyName, friendlyName);
    PDEVICE_OBJECT device = d->disk;
    disks_.push_back(std::move(d));
    return device;
}

// Walks the links rather than the devices, so the head of the list needs no special case. A device
// that is not in the list leaves it unchanged.
static void unlink_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT device)
{
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            device->NextDevice = nullptr;
            return;
        }
    }
}

void DiskClass::remove_disk(PDEVICE_OBJECT disk)
{
    // Only the driver lists change. The Disk and its hold on the storage remain in disks_, so a
    // request sent to a device pointer kept by a caller still finds its record.
    Disk* d = disk_of(disk);
    unlink_device(disk_driver_, d->disk);
    unlink_device(port_driver_, d->port);
}

// A new call replaces the count and status left from the previous one; it does not add to them. A
// status of 0 injects nothing, because serve takes 0 to mean that the CDB should run.
void DiskClass::fail_next(uint32_t count, uint8_t srbStatus)
{
    std::lock_guard<std::mutex> g(mu_);
    fail_count_ = count;
    fail_status_ = srbStatus;
}

void DiskClass::delay_next(uint32_t count, uint32_t delayMs)
{
    std::lock_guard<std::mutex> g(mu_);
    delay_count_ = count;
    delay_ms_ = delayMs;
}

void DiskClass::synchronous_next(uint32_t count)
{
    std::lock_guard<std::mutex> g(mu_);
    sync_count_ = count;
}

uint64_t DiskClass::requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

// The class driver hands SRB requests to the port driver below it unchanged.
NTSTATUS DiskClass::dispatch_disk(PDEVICE_OBJECT device, PIRP irp)
{
    Disk* d = disk_of(device);
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // The copy brought along the caller's completion routine and control flags. They belong to the
    // upper location, and left here the routine would be invoked for this location as well.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
    return IoCallDriver(d->port, irp);
}

// A medium's failure as the disk reports it: CHECK CONDITION with fixed-format sense, where the request
// has room for it.
static UCHAR medium_failure(PSCSI_REQUEST_BLOCK srb, IoStatus status)
{
    uint8_t key = 0x03, asc = 0x11;  // MEDIUM ERROR, UNRECOVERED READ ERROR
    switch (status) {
    case IoStatus::kWriteFault: asc = 0x03; break;               // PERIPHERAL DEVICE WRITE FAULT
    case IoStatus::kNotReady: key = 0x02, asc = 0x04; break;     // NOT READY, LOGICAL UNIT NOT READY
    case IoStatus::kOutOfRange: key = 0x05, asc = 0x21; break;   // ILLEGAL REQUEST, LBA OUT OF RANGE
    default: break;
    }
    constexpr uint8_t kSenseBytes = 18;
    // Without room for all 18 bytes the sense is left out, and so is the autosense flag, which
    // tells the caller whether the buffer holds anything.
    if (srb->SenseInfoBuffer == nullptr || srb->SenseInfoBufferLength < kSenseBytes) return SRB_STATUS_ERROR;
    uint8_t* sense = static_cast<uint8_t*>(srb->SenseInfoBuffer);
    memset(sense, 0, kSenseBytes);
    sense[0] = 0x70;
    sense[2] = key;
    // The additional length counts the bytes after byte 7: 18 - 8 = 10.
    sense[7] = kSenseBytes - 8;
    sense[12] = asc;
    return SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
}

// The device's own time for the request (its latency model's) is added to `delay`: the request completes
// that much later on the machine's clock.
static UCHAR io_answer(PSCSI_REQUEST_BLOCK srb, const IoResult& r, VTime& delay)
{
    // The time is charged before the result is looked at, so a failed operation takes its time
    // too.
    delay += r.delay;
    return r.ok() ? SRB_STATUS_SUCCESS : medium_failure(srb, r.status);
}

// UNMAP's parameter list: every descriptor within the disk first, then each range trimmed.
static UCHAR unmap(Storage& storage, PSCSI_REQUEST_BLOCK srb, const uint8_t* list, VTime& delay)
{
    constexpr uint32_t kHeaderBytes = 8, kDescriptorBytes = 16;
    const uint32_t length = srb->DataTransferLength;
    // The length is tested against the header first, so the subtraction cannot wrap. A 24-byte
    // list may announce at most 16 bytes of descriptors, which is one descriptor.
    if (list == nullptr || length < kHeaderBytes || be(list + 2, 2) > length - kHeaderBytes)
        return SRB_STATUS_INVALID_REQUEST;
    const uint32_t descriptors = uint32_t(be(list + 2, 2)) / kDescriptorBytes;
    const uint64_t blocks = storage.block_count();
    for (uint32_t d = 0; d < descriptors; d++) {
        const uint8_t* at = list + kHeaderBytes + d * kDescriptorBytes;
        const uint64_t lba = be(at, 8), count = be(at + 8, 4);
        // Testing lba first keeps blocks - lba from wrapping. Since this pass ends before any trim
        // starts, one bad descriptor means that no range is touched.
        if (lba >= blocks || count > blocks - lba)
            return SRB_STATUS_INVALID_REQUEST;
    }
    for (uint32_t d = 0; d < descriptors; d++) {
        const uint8_t* at = list + kHeaderBytes + d * kDescriptorBytes;
        const uint32_t count = uint32_t(be(at + 8, 4));
        if (count == 0)
            continue;
        // A failure here ends the request at once, and ranges trimmed by earlier descriptors stay
        // trimmed.
        const IoResult r = storage.trim(be(at, 8), count);
        delay += r.delay;
        if (!r.ok())
            return medium_failure(srb, r.status);
    }
    return SRB_STATUS_SUCCESS;
}

// Runs one CDB and returns the SRB status. Commands that produce a shorter answer than the buffer
// may lower DataTransferLength, which serve then reports as the IRP's byte count.
static UCHAR run_cdb(Storage& storage, PSCSI_REQUEST_BLOCK srb, uint8_t* data, VTime& delay)
{
    const uint8_t* cdb = srb->Cdb;
    const uint64_t blocks = storage.block_count();
    switch (cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_SYNCHRONIZE_CACHE:
        return io_answer(srb, storage.flush(), delay);
    case SCSIOP_INQUIRY: {
        // Byte 4 is the length that follows it: 36 - 5 = 31. The text below fills the 8-byte
        // vendor, 16-byte product and 4-byte revision fields, so its padding matters.
        uint8_t inq[36] = {0, 0, 5, 2, 31};
        memcpy(inq + 8, "SIMCORP SAS DISK        0001", 28);
        const uint32_t n = srb->DataTransferLength < sizeof(inq) ? srb->DataTransferLength : sizeof(inq);
        memcpy(data, inq, n);
        srb->DataTransferLength = n;
        return SRB_STATUS_SUCCESS;
    }
    case SCSIOP_READ_CAPACITY:
        if (srb->DataTransferLength < 8) return SRB_STATUS_INVALID_REQUEST;
        // The answer is the last block's address, not the count. A disk too large for 32 bits
        // answers 0xFFFFFFFF, which tells the caller to ask with READ CAPACITY(16).
        put_be(data, blocks - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFull : blocks - 1, 4);
        put_be(data + 4, kBlockBytes, 4);
        srb->DataTransferLength = 8;
        return SRB_STATUS_SUCCESS;
    case SCSIOP_READ_CAPACITY16:
        // This operation code is shared by several service actions; the low five bits of byte 1
        // must select the capacity one. Twelve bytes are the least that hold the address and block
        // size.
        if ((cdb[1] & 0x1F) != 0x10 || srb->DataTransferLength < 12) return SRB_STATUS_INVALID_REQUEST;
        memset(data, 0, srb->DataTransferLength < 32 ? srb->DataTransferLength : 32);
        put_be(data, blocks - 1, 8);
        put_be(data + 8, kBlockBytes, 4);
        return SRB_STATUS_SUCCESS;
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16: {
        const bool cdb16 = cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16;
        const uint64_t lba = cdb16 ? be(cdb + 2, 8) : be(cdb + 2, 4);
        const uint32_t count = uint32_t(cdb16 ? be(cdb + 10, 4) : be(cdb + 7, 2));
        // The product is taken in 64 bits because 0x800000 blocks of 512 bytes already make 2^32,
        // which would wrap to 0 and pass the buffer check.
        if (count == 0 || lba >= blocks || count > blocks - lba || uint64_t(count) * kBlockBytes > srb->DataTransferLength)
            return SRB_STATUS_INVALID_REQUEST;
        const bool write = cdb[0] == SCSIOP_WRITE || cdb[0] == SCSIOP_WRITE16;
        return io_answer(srb, write ? storage.write(lba, count, data, (cdb[1] & 0x08) != 0) : storage.read(lba, count, data),
                         delay);
    }
    case SCSIOP_UNMAP:
        return unmap(storage, srb, data, delay);
    default:
        return SRB_STATUS_INVALID_REQUEST;
    }
}

// Takes the injected settings, runs the CDB unless a failure was injected, stores the results and
// then completes the IRP now or through a DPC.
NTSTATUS DiskClass::serve(Disk& disk, PIRP irp)
{
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    uint8_t failStatus = 0;
    uint32_t delayMs = 0;
    bool synchronous = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        ++requests_;
        // The three counters are independent, so a single request can use up one of each. A
        // request taken as synchronous still consumes its delay, but completes without waiting for
        // it.
        if (fail_count_ != 0) { --fail_count_; failStatus = fail_status_; }
        if (delay_count_ != 0) { --delay_count_; delayMs = delay_ms_; }
        if (sync_count_ != 0) { --sync_count_; synchronous = true; }
    }
    uint8_t* data = nullptr;
    if (srb->DataTransferLength != 0)
        data = irp->MdlAddress != nullptr ? static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0))
                                          : static_cast<uint8_t*>(srb->DataBuffer);
    UCHAR status = failStatus;
    VTime device_time = 0;
    if (status == 0)
        status = srb->DataTransferLength != 0 && data == nullptr ? SRB_STATUS_INVALID_REQUEST
                                                                 : run_cdb(*disk.storage, srb, data, device_time);
    srb->SrbStatus = status;
    srb->ScsiStatus = status == SRB_STATUS_SUCCESS ? SCSISTAT_GOOD : SCSISTAT_CHECK_CONDITION;
    // SRB_STATUS strips flag bits such as autosense-valid before the comparison, while SrbStatus
    // above keeps them for the caller.
    irp->IoStatus.Status = SRB_STATUS(status) == SRB_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
    irp->IoStatus.Information = SRB_STATUS(status) == SRB_STATUS_SUCCESS ? srb->DataTransferLength : 0;
    if (synchronous) {
        // Read before completing, since the IRP may no longer be touched once IoCompleteRequest
        // has been called.
        const NTSTATUS answer = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return answer;
    }
    // The IRP must be marked before the DPC is queued or the timer set, because from then on it
    // can be completed.
    IoMarkIrpPending(irp);
    Pending* p;
    {
        std::lock_guard<std::mutex> g(mu_);
        pending_.push_back(std::make_unique<Pending>());  // kept: the kernel may look at a fired timer
        // Growing the vector moves the owning pointers but not the records, so p stays valid after
        // the lock is released.
        p = pending_.back().get();
    }
    p->irp = irp;
    KeInitializeDpc(&p->dpc, complete_dpc, p);
    const VTime late = VTime(delayMs) * k100nsPerMs + device_time;
    if (late == 0) {
        KeInsertQueueDpc(&p->dpc, nullptr, nullptr);
    } else {
        KeInitializeTimer(&p->timer);
        LARGE_INTEGER due;
        // A negative due time is relative, in 100 ns units. A 5 ms delay plus 2500 units of device
        // time gives 52500, so the timer is set to -52500.
        due.QuadPart = -int64_t(late);
        KeSetTimer(&p->timer, due, &p->dpc);
    }
    return STATUS_PENDING;
}

// The results were stored by serve, so all that is left is to hand the IRP back.
void DiskClass::complete_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* p = static_cast<Pending*>(context);
    IoCompleteRequest(p->irp, IO_NO_INCREMENT);
}

NTSTATUS DiskClass::dispatch_port(PDEVICE_OBJECT device, PIRP irp)
{
    Disk* d = disk_of(device);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    // The controller shares this driver but is given no Disk, so requests sent to it are meant to
    // end here, as do those that are not SCSI or carry no SRB.
    if (d == nullptr || loc->MajorFunction != IRP_MJ_SCSI || loc->Parameters.Scsi.Srb == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return d->owner->serve(*d, irp);
}

}  // namespace sim
