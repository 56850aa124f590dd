// Disks presented by another driver, as the disk class driver shows them: a port driver ("\Driver\simsas")
// whose controller device sits on a PCI function, and for each disk a device of that driver (the bus
// device) with the disk class driver's device ("\Driver\Disk") on top. IRP_MJ_SCSI
// requests sent to the disk's device go down to the port driver, which runs the SRB's CDB on the disk's
// storage and completes the IRP later from a DPC, as a real port driver completes from its DPC: after the
// time the storage says the operation takes (its latency layer's), on the virtual clock.
//
// Fault model: the next requests can be answered with a failing SRB status, completed late (after a
// delay in virtual time), or answered synchronously without STATUS_PENDING. The commands understood are
// INQUIRY, READ CAPACITY(10) and (16), READ and WRITE (10) and (16), SYNCHRONIZE CACHE, UNMAP and TEST
// UNIT READY; any other ends with SRB_STATUS_INVALID_REQUEST. A failure of the disk's storage is answered as a
// disk answers it: CHECK CONDITION with fixed-format sense (a write fault, not ready, a read error, a range
// past the end).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_io.h"
#include "storage.h"

namespace sim {

class DiskClass {
public:
    DiskClass();
    ~DiskClass();
    DiskClass(const DiskClass&) = delete;
    DiskClass& operator=(const DiskClass&) = delete;

    // A disk over `storage` (512-byte blocks); `friendlyName` is the device property the layer reads.
    // The disk class driver's device of the new disk.
    PDEVICE_OBJECT add_disk(std::shared_ptr<Storage> storage, const std::string& friendlyName);
    // The disk goes away, as a surprise removal: its devices leave both drivers' lists, so a walk of the
    // disk class driver's disks no longer finds it. The objects themselves stay valid.
    void remove_disk(PDEVICE_OBJECT disk);
    PDRIVER_OBJECT disk_driver() const { return disk_driver_; }
    PDRIVER_OBJECT port_driver() const { return port_driver_; }

    // The next `count` requests end with `srbStatus` (IRP status STATUS_IO_DEVICE_ERROR), touching nothing.
    void fail_next(uint32_t count, uint8_t srbStatus);
    // The next `count` requests complete `delayMs` later.
    void delay_next(uint32_t count, uint32_t delayMs);
    // The next `count` requests are completed inside the call, which answers with their status.
    void synchronous_next(uint32_t count);
    uint64_t requests() const;

    struct Disk;
    struct Pending;

private:
    static NTSTATUS dispatch_disk(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS dispatch_port(PDEVICE_OBJECT device, PIRP irp);
    static void complete_dpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    NTSTATUS serve(Disk& disk, PIRP irp);

    PDRIVER_OBJECT disk_driver_ = nullptr;
    PDRIVER_OBJECT port_driver_ = nullptr;
    PDEVICE_OBJECT controller_ = nullptr;
    std::vector<std::unique_ptr<Disk>> disks_;
    std::vector<std::unique_ptr<Pending>> pending_;
    mutable std::mutex mu_;
    uint32_t fail_count_ = 0;
    uint8_t fail_status_ = 0;
    uint32_t delay_count_ = 0;
    uint32_t delay_ms_ = 0;
    uint32_t sync_count_ = 0;
    uint64_t requests_ = 0;
};

}  // namespace sim
