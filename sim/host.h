// The simulated host: stands in for the disk class driver above a StorPort adapter. It addresses requests
// to path, target and LUN, waits for their completion, finds the disks of an adapter (REPORT LUNS,
// INQUIRY, READ CAPACITY), finds them again after the miniport reports a bus change, and offers read,
// write, flush and unmap of a disk, cut to the adapter's largest transfer.
//
// Every call that waits runs on a simulated thread at PASSIVE_LEVEL (simkernel.h); submit_* may also be
// called at DISPATCH_LEVEL and report through their callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storport_sim.h"

namespace sim {

struct Disk {
    uint8_t path = 0, target = 0, lun = 0;
    uint8_t device_type = 0;  // peripheral device type of INQUIRY
    std::string vendor, product, revision;  // INQUIRY text, trailing blanks removed
    uint64_t blocks = 0;      // READ CAPACITY: last LBA + 1
    uint32_t block_size = 0;

    bool same_address(const Disk& o) const { return path == o.path && target == o.target && lun == o.lun; }
};

struct HostStatus {
    uint8_t srb_status = SRB_STATUS_PENDING;  // SRB_STATUS() of the completion, without the flag bits
    uint8_t scsi_status = SCSISTAT_GOOD;
    uint8_t sense_key = 0, asc = 0, ascq = 0;  // from fixed-format sense, when returned
    uint32_t transferred = 0;
    bool ok() const { return srb_status == SRB_STATUS_SUCCESS; }
};

class Host {
public:
    explicit Host(storport::Adapter* adapter);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    storport::Adapter* adapter() const { return adapter_; }

    // Finds the disks: every path and target the adapter announces, REPORT LUNS (LUN 0 alone when the
    // target does not answer it), INQUIRY and READ CAPACITY(10), (16) when the capacity needs it.
    const std::vector<Disk>& enumerate();
    const std::vector<Disk>& disks() const { return disks_; }
    // A bus change arrived since the last enumeration.
    bool rescan_pending() const { return rescan_pending_.load(); }
    // Enumerates again when a bus change arrived; true when it did.
    bool rescan_if_needed();
    uint64_t enumerations() const { return enumerations_; }

    // One SCSI command (the buffer stays the caller's until the call returns).
    HostStatus command(const Disk& d, const std::vector<uint8_t>& cdb, void* buffer, uint32_t length, bool data_in,
                       uint32_t timeout_s = 10);
    HostStatus command(uint8_t path, uint8_t target, uint8_t lun, const std::vector<uint8_t>& cdb, void* buffer,
                       uint32_t length, bool data_in, uint32_t timeout_s = 10);

    // A miniport control request: SRB_IO_CONTROL with `signature` and `control_code`, then `payload`,
    // which receives what the miniport left there; `return_code` the header's ReturnCode.
    HostStatus io_control(uint8_t path, uint8_t target, uint8_t lun, const char (&signature)[9], uint32_t control_code,
                          std::vector<uint8_t>& payload, uint32_t* return_code = nullptr, uint32_t timeout_s = 10);

    // Data access, in blocks of the disk; requests past the end of the disk are refused here.
    HostStatus read(const Disk& d, uint64_t lba, uint32_t blocks, void* buffer);
    HostStatus write(const Disk& d, uint64_t lba, uint32_t blocks, const void* buffer, bool fua = false);
    HostStatus flush(const Disk& d);
    HostStatus unmap(const Disk& d, uint64_t lba, uint32_t blocks);

    // Asynchronous forms: the callback runs once at DISPATCH_LEVEL; wait_idle() waits for all of them.
    void submit_read(const Disk& d, uint64_t lba, uint32_t blocks, void* buffer,
                     std::function<void(const HostStatus&)> done);
    void submit_write(const Disk& d, uint64_t lba, uint32_t blocks, const void* buffer, bool fua,
                      std::function<void(const HostStatus&)> done);
    void wait_idle();
    uint32_t in_flight() const { return in_flight_.load(); }

    // CDB builders, as the class driver fills them.
    static std::vector<uint8_t> rw_cdb(bool write, uint64_t lba, uint32_t blocks, bool fua);
    static std::vector<uint8_t> inquiry_cdb(uint8_t allocation = 36);
    static std::vector<uint8_t> report_luns_cdb(uint32_t allocation);
    static std::vector<uint8_t> read_capacity10_cdb();
    static std::vector<uint8_t> read_capacity16_cdb(uint32_t allocation = 32);

private:
    uint32_t max_blocks(const Disk& d) const;
    HostStatus data(const Disk& d, bool write, uint64_t lba, uint32_t blocks, void* buffer, bool fua);
    void submit_data(const Disk& d, bool write, uint64_t lba, uint32_t blocks, void* buffer, bool fua,
                     std::function<void(const HostStatus&)> done);
    void probe(uint8_t path, uint8_t target, std::vector<Disk>& found);
    bool describe(Disk& d);

    storport::Adapter* adapter_;
    uint64_t bus_change_id_ = 0;
    std::vector<Disk> disks_;
    std::atomic<bool> rescan_pending_{false};
    uint64_t enumerations_ = 0;
    // The count and the idle event change together under idle_lock_: a completion that empties the count
    // must not set the event after a new submission has cleared it.
    KSPIN_LOCK idle_lock_;
    std::atomic<uint32_t> in_flight_{0};
    KEVENT idle_;
};

HostStatus host_status(const storport::Completion& c);

}  // namespace sim
