/*
 * Plays the part of the class driver above a storport adapter: it finds disks, builds CDBs and
 * turns completions into a HostStatus. Enumeration probes each path and target for LUNs and keeps
 * those that describe accepts. Transfers are cut into pieces that fit the adapter's limit, run one
 * after another by data or submitted together by submit_data. Asynchronous requests are counted in
 * in_flight_, and the idle_ event follows that count under idle_lock_ so that wait_idle can block
 * on it. A bus change only sets a flag, which rescan_if_needed acts on later.
 */
#include "host.h"

#include <algorithm>

#include <cstring>
#include <memory>
#include <mutex>

#include "simkernel.h"

namespace sim {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
// Overwrites bytes in place, so the vector must already reach at + bytes. The value 22 in 2 bytes
// is stored as 00 16 hex.
void put_be(std::vector<uint8_t>& v, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        v[at + size_t(i)] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

// INQUIRY text fields have a fixed width and no terminator, so the length is passed in and only
// the padding at the end is cut.
std::string text(const uint8_t* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

storport::Request scsi_request(uint8_t path, uint8_t target, uint8_t lun, const std::vector<uint8_t>& cdb, void* buffer,
                               uint32_t length, bool data_in, uint32_t timeout_s)
{
    storport::Request q;
    q.path = path;
    q.target = target;
    q.lun = lun;
    q.cdb = cdb;
    // A zero length overrides the other arguments: the buffer is dropped and the flags say no
    // transfer, whatever data_in holds.
    q.buffer = length != 0 ? buffer : nullptr;
    q.length = length;
    q.srb_flags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : (data_in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT);
    q.timeout_s = timeout_s;
    return q;
}

}  // namespace

HostStatus host_status(const storport::Completion& c)
{
    HostStatus s;
    // The macro strips the flag bits, so a status carrying autosense-valid compares equal to the
    // plain code.
    s.srb_status = SRB_STATUS(c.srb_status);
    s.scsi_status = c.scsi_status;
    s.transferred = c.transfer_length;
    // The mask ignores the valid bit and the current/deferred bit, so 0x70, 0x71 and 0xF0 all
    // match, while descriptor format 0x72 does not. Fourteen bytes are needed because byte 13 is
    // read; otherwise the sense fields keep their defaults.
    if (c.sense.size() >= 14 && (c.sense[0] & 0x7E) == 0x70) {
        s.sense_key = c.sense[2] & 0x0F;
        s.asc = c.sense[12];
        s.ascq = c.sense[13];
    }
    return s;
}

Host::Host(storport::Adapter* adapter) : adapter_(adapter)
{
    KeInitializeSpinLock(&idle_lock_);
    // The event starts signalled because nothing is in flight. As a notification event it stays
    // set until cleared, so every waiter is released.
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    // The callback holds this object's address, so the destructor has to unregister it. It does
    // not scan by itself; it leaves that to the next rescan_if_needed.
    bus_change_id_ = storport::on_bus_change(adapter_, [this](uint8_t) { rescan_pending_ = true; });
}

Host::~Host() { storport::remove_bus_change(adapter_, bus_change_id_); }

// ---- CDBs ---------------------------------------------------------------------------------------------------

std::vector<uint8_t> Host::rw_cdb(bool write, uint64_t lba, uint32_t blocks, bool fua)
{
    // The 10-byte form has 32 bits for the address and 16 for the count. A start at 0x100000000,
    // or a count of 0x10000, needs the 16-byte form.
    if (lba <= 0xFFFFFFFFull && blocks <= 0xFFFF) {
        std::vector<uint8_t> c(10, 0);
        c[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
        c[1] = fua ? 0x08 : 0;
        put_be(c, 2, lba, 4);
        put_be(c, 7, blocks, 2);
        return c;
    }
    std::vector<uint8_t> c(16, 0);
    c[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    c[1] = fua ? 0x08 : 0;
    put_be(c, 2, lba, 8);
    put_be(c, 10, blocks, 4);
    return c;
}

// The allocation length sits in byte 4 alone, so the argument's 8-bit type matches the room used
// here.
std::vector<uint8_t> Host::inquiry_cdb(uint8_t allocation) { return {SCSIOP_INQUIRY, 0, 0, 0, allocation, 0}; }

std::vector<uint8_t> Host::report_luns_cdb(uint32_t allocation)
{
    std::vector<uint8_t> c(12, 0);
    c[0] = SCSIOP_REPORT_LUNS;
    put_be(c, 6, allocation, 4);
    return c;
}

std::vector<uint8_t> Host::read_capacity10_cdb() { return std::vector<uint8_t>{SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

std::vector<uint8_t> Host::read_capacity16_cdb(uint32_t allocation)
{
    std::vector<uint8_t> c(16, 0);
    c[0] = SCSIOP_SERVICE_ACTION_IN16;
    c[1] = SERVICE_ACTION_READ_CAPACITY16;
    put_be(c, 10, allocation, 4);
    return c;
}

// ---- commands -----------------------------------------------------------------------------------------------

HostStatus Host::command(uint8_t path, uint8_t target, uint8_t lun, const std::vector<uint8_t>& cdb, void* buffer,
                         uint32_t length, bool data_in, uint32_t timeout_s)
{
    // The request is built and executed in one step, and the caller gets the decoded status rather
    // than the raw completion.
    return host_status(storport::execute(adapter_, scsi_request(path, target, lun, cdb, buffer, length, data_in, timeout_s)));
}

HostStatus Host::command(const Disk& d, const std::vector<uint8_t>& cdb, void* buffer, uint32_t length, bool data_in,
                         uint32_t timeout_s)
{
    return command(d.path, d.target, d.lun, cdb, buffer, length, data_in, timeout_s);
}

// Sends a miniport control request: one buffer holds the SRB_IO_CONTROL header followed by the
// payload, and the answer comes back in the same buffer. With a 16-byte payload and the 28-byte
// header the buffer is 44 bytes.
HostStatus Host::io_control(uint8_t path, uint8_t target, uint8_t lun, const char (&signature)[9], uint32_t control_code,
                            std::vector<uint8_t>& payload, uint32_t* return_code, uint32_t timeout_s)
{
    std::vector<uint8_t> buf(sizeof(SRB_IO_CONTROL) + payload.size(), 0);
    SRB_IO_CONTROL h{};
    h.HeaderLength = sizeof(SRB_IO_CONTROL);
    // The header's signature field has exactly 8 bytes, so the array's ninth, the terminator, is
    // not copied.
    std::memcpy(h.Signature, signature, 8);
    h.Timeout = timeout_s;
    h.ControlCode = control_code;
    h.Length = uint32_t(payload.size());
    std::memcpy(buf.data(), &h, sizeof(h));
    if (!payload.empty())
        std::memcpy(buf.data() + sizeof(h), payload.data(), payload.size());
    storport::Request q;
    q.function = SRB_FUNCTION_IO_CONTROL;
    q.path = path;
    q.target = target;
    q.lun = lun;
    q.buffer = buf.data();
    q.length = uint32_t(buf.size());
    // Both directions are set because the same buffer carries the request down and the answer up.
    q.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    q.timeout_s = timeout_s;
    q.sense_length = 0;
    HostStatus s = host_status(storport::execute(adapter_, q));
    // The header is read again to pick up the return code. This and the payload copy below happen
    // whatever the status, so callers must check the status before relying on either.
    std::memcpy(&h, buf.data(), sizeof(h));
    if (return_code != nullptr)
        *return_code = h.ReturnCode;
    if (!payload.empty())
        std::memcpy(payload.data(), buf.data() + sizeof(h), payload.size());
    return s;
}

// ---- enumeration --------------------------------------------------------------------------------------------

bool Host::describe(Disk& d)
{
    // Expects the path, target and LUN in d to be filled in already, since the commands are
    // addressed with them. A false return can leave d partly filled, and probe then drops it.
    uint8_t inq[36] = {};
    HostStatus s = command(d, inquiry_cdb(36), inq, sizeof(inq), true);
    if (!s.ok() || (inq[0] >> 5) != 0)  // peripheral qualifier: a device is connected
        return false;
    d.device_type = inq[0] & 0x1F;
    d.vendor = text(inq + 8, 8);
    d.product = text(inq + 16, 16);
    d.revision = text(inq + 32, 4);
    uint8_t cap[32] = {};
    s = command(d, read_capacity10_cdb(), cap, 8, true);
    if (!s.ok())
        return false;
    uint32_t last = be32(cap);
    d.block_size = be32(cap + 4);
    // The device gives its last block address, so the count is one more. Widening first matters:
    // 0xFFFFFFFF + 1 would be 0 in 32 bits.
    d.blocks = uint64_t(last) + 1;
    // This value means that the capacity may not fit the short command, so the long one replaces
    // both the count and the block size.
    if (last == 0xFFFFFFFF) {
        s = command(d, read_capacity16_cdb(32), cap, 32, true);
        if (!s.ok())
            return false;
        d.blocks = be64(cap) + 1;
        d.block_size = be32(cap + 8);
    }
    // A zero block size is refused here because sizes and limits are later worked out from it.
    return d.block_size != 0;
}

// Asks LUN 0 for the LUN list and describes each entry. Any failure other than the two handled
// below leaves the list empty, so the target adds no disks.
void Host::probe(uint8_t path, uint8_t target, std::vector<Disk>& found)
{
    // An 8-byte header and 256 entries of 8 bytes, 2056 bytes in all.
    std::vector<uint8_t> list(8 + 8 * 256, 0);
    HostStatus s = command(path, target, 0, report_luns_cdb(uint32_t(list.size())), list.data(), uint32_t(list.size()), true);
    std::vector<uint8_t> luns;
    if (s.ok()) {
        uint32_t bytes = be32(list.data());
        // The length field counts entry bytes without the header, so 16 means two LUNs. It can
        // exceed what the buffer holds, hence the cap that follows.
        uint32_t n = bytes / 8;
        if (n > 256)
            n = 256;
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t* e = list.data() + 8 + 8 * i;
            if ((e[0] & 0xC0) == 0)  // peripheral addressing: LUN in byte 1
                luns.push_back(e[1]);
        }
    } else if (s.srb_status == SRB_STATUS_INVALID_REQUEST || s.scsi_status == SCSISTAT_CHECK_CONDITION) {
        luns.push_back(0);  // a target without REPORT LUNS: LUN 0 alone
    }
    for (uint8_t lun : luns) {
        Disk d;
        d.path = path;
        d.target = target;
        d.lun = lun;
        if (describe(d))
            found.push_back(d);
    }
}

const std::vector<Disk>& Host::enumerate()
{
    // Cleared before the scan, so a bus change that arrives while it runs sets the flag again and
    // causes another scan.
    rescan_pending_ = false;
    PORT_CONFIGURATION_INFORMATION* c = storport::port_config(adapter_);
    // A missing configuration or a zero count still leaves one path and one target to probe.
    uint32_t paths = c != nullptr && c->NumberOfBuses != 0 ? c->NumberOfBuses : 1;
    uint32_t targets = c != nullptr && c->MaximumNumberOfTargets != 0 ? c->MaximumNumberOfTargets : 1;
    std::vector<Disk> found;
    for (uint32_t p = 0; p < paths; p++)
        for (uint32_t t = 0; t < targets; t++)
            probe(uint8_t(p), uint8_t(t), found);
    // The list is replaced as a whole. The returned reference is to this member, so its contents
    // change with the next enumeration; copy a Disk to keep it.
    disks_ = found;
    enumerations_++;
    sim::trace_event("host: enumerated " + std::to_string(disks_.size()) + " disks");
    return disks_;
}

bool Host::rescan_if_needed()
{
    if (!rescan_pending_)
        return false;
    enumerate();
    return true;
}

// ---- data -----------------------------------------------------------------------------------------------------

uint32_t Host::max_blocks(const Disk& d) const
{
    PORT_CONFIGURATION_INFORMATION* c = storport::port_config(adapter_);
    // Zero and 0xFFFFFFFF are taken as no stated limit and replaced by 64 KiB, which is 128 blocks
    // of 512 bytes.
    uint64_t max_bytes = c != nullptr && c->MaximumTransferLength != 0 && c->MaximumTransferLength != 0xFFFFFFFF
                             ? c->MaximumTransferLength
                             : 0x10000;
    uint64_t n = max_bytes / (d.block_size != 0 ? d.block_size : 512);
    // At least one block, so that the splitting loops make progress, and at most 0xFFFF, so that a
    // piece's count fits a 10-byte CDB.
    return n == 0 ? 1 : uint32_t(n > 0xFFFF ? 0xFFFF : n);
}

HostStatus Host::data(const Disk& d, bool write, uint64_t lba, uint32_t blocks, void* buffer, bool fua)
{
    HostStatus s;
    // With lba tested first, d.blocks - lba cannot wrap, and lba + blocks is never formed, so it
    // cannot overflow.
    if (blocks == 0 || lba >= d.blocks || blocks > d.blocks - lba || d.block_size == 0) {
        s.srb_status = SRB_STATUS_INVALID_REQUEST;  // the class driver refuses what lies beyond the disk
        return s;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t chunk = max_blocks(d);
    uint32_t total = 0;
    while (blocks > 0) {
        uint32_t n = blocks < chunk ? blocks : chunk;
        // Each piece finishes before the next is sent. With a limit of 128, a 300-block request
        // goes out as 128, 128 and 44. The first failure ends the loop with that piece's status,
        // and pieces already written stay written.
        s = command(d, rw_cdb(write, lba, n, fua), p, n * d.block_size, !write);
        if (!s.ok())
            return s;
        total += s.transferred;
        p += size_t(n) * d.block_size;
        lba += n;
        blocks -= n;
    }
    s.transferred = total;
    return s;
}

HostStatus Host::read(const Disk& d, uint64_t lba, uint32_t blocks, void* buffer)
{
    return data(d, false, lba, blocks, buffer, false);
}

HostStatus Host::write(const Disk& d, uint64_t lba, uint32_t blocks, const void* buffer, bool fua)
{
    // The request type takes a non-const pointer for both directions; passing true for write makes
    // the transfer data-out.
    return data(d, true, lba, blocks, const_cast<void*>(buffer), fua);
}

HostStatus Host::flush(const Disk& d)
{
    // A zero address and zero count ask for the whole medium to be synchronized.
    return command(d, std::vector<uint8_t>{SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, false);
}

HostStatus Host::unmap(const Disk& d, uint64_t lba, uint32_t blocks)
{
    HostStatus s;
    if (blocks == 0 || lba >= d.blocks || blocks > d.blocks - lba) {
        s.srb_status = SRB_STATUS_INVALID_REQUEST;
        return s;
    }
    std::vector<uint8_t> param(24, 0);
    // The field does not count its own two bytes: 24 - 2 = 22. The next one counts descriptors
    // only, one of 16 bytes.
    put_be(param, 0, 22, 2);  // UNMAP DATA LENGTH
    put_be(param, 2, 16, 2);  // BLOCK DESCRIPTOR DATA LENGTH
    put_be(param, 8, lba, 8);
    put_be(param, 16, blocks, 4);
    std::vector<uint8_t> cdb(10, 0);
    cdb[0] = SCSIOP_UNMAP;
    put_be(cdb, 7, param.size(), 2);
    return command(d, cdb, param.data(), uint32_t(param.size()), false);
}

// ---- asynchronous data ------------------------------------------------------------------------------------

void Host::submit_data(const Disk& d, bool write, uint64_t lba, uint32_t blocks, void* buffer, bool fua,
                       std::function<void(const HostStatus&)> done)
{
    // A refused request calls done before this function returns and is not counted in in_flight_.
    if (blocks == 0 || lba >= d.blocks || blocks > d.blocks - lba || d.block_size == 0) {
        HostStatus s;
        s.srb_status = SRB_STATUS_INVALID_REQUEST;
        if (done)
            done(s);
        return;
    }
    // Shared by the completions of all pieces; the last one to drop its reference frees it. The
    // mutex guards the count and the merged status.
    struct Pieces {
        std::mutex mu;
        uint32_t left;
        HostStatus status;
        std::function<void(const HostStatus&)> done;
    };
    uint32_t chunk = max_blocks(d);
    auto shared = std::make_shared<Pieces>();
    // Rounds up: 300 blocks with a limit of 128 give (300 + 127) / 128 = 3. The full count is set
    // before the first submit, since a piece may complete before the next is sent.
    shared->left = (blocks + chunk - 1) / chunk;
    shared->status.srb_status = SRB_STATUS_SUCCESS;
    shared->done = std::move(done);
    KIRQL irql;
    KeAcquireSpinLock(&idle_lock_, &irql);
    // Counts whole requests, not pieces. Only the step from 0 to 1 clears the event.
    if (in_flight_++ == 0)
        KeClearEvent(&idle_);
    KeReleaseSpinLock(&idle_lock_, irql);
    auto* p = static_cast<uint8_t*>(buffer);
    while (blocks > 0) {
        uint32_t n = blocks < chunk ? blocks : chunk;
        storport::Request q = scsi_request(d.path, d.target, d.lun, rw_cdb(write, lba, n, fua), p, n * d.block_size,
                                           !write, 10);
        // The pieces are sent without waiting for one another, and a failed one does not stop the
        // rest. The caller's buffer and this Host must last until the final completion.
        storport::submit(adapter_, q, [this, shared](const storport::Completion& c) {
            HostStatus s = host_status(c);
            bool last;
            {
                std::lock_guard<std::mutex> g(shared->mu);
                // The first failure to arrive is the one reported; later failures do not replace
                // it.
                if (!s.ok() && shared->status.ok())
                    shared->status = s;
                else if (s.ok())
                    shared->status.transferred += s.transferred;
                // Decrementing under the mutex lets exactly one completion see zero. The lock is
                // released before done is called.
                last = --shared->left == 0;
            }
            if (last) {
                // done runs before the count drops, so wait_idle returns only after the callback
                // has finished, and a request submitted from done keeps the host busy. Calling
                // wait_idle inside done would therefore wait for itself.
                if (shared->done)
                    shared->done(shared->status);
                KIRQL irql;
                KeAcquireSpinLock(&idle_lock_, &irql);
                // The event is set under the same lock that submit_data holds while clearing it,
                // so it cannot end up signalled over a request that has just been counted.
                if (--in_flight_ == 0)
                    KeSetEvent(&idle_, 0, FALSE);
                KeReleaseSpinLock(&idle_lock_, irql);
            }
        });
        p += size_t(n) * d.block_size;
        lba += n;
        blocks -= n;
    }
}

void Host::submit_read(const Disk& d, uint64_t lba, uint32_t blocks, void* buffer,
                       std::function<void(const HostStatus&)> done)
{
    submit_data(d, false, lba, blocks, buffer, false, std::move(done));
}

void Host::submit_write(const Disk& d, uint64_t lba, uint32_t blocks, const void* buffer, bool fua,
                        std::function<void(const HostStatus&)> done)
{
    submit_data(d, true, lba, blocks, const_cast<void*>(buffer), fua, std::move(done));
}

void Host::wait_idle()
{
    if (in_flight_ == 0)
        return;
    // There is no timeout, so this blocks until the last counted request has completed.
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace sim
