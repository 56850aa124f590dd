// NVMe controller model: the NVM command set.
#include <algorithm>

#include "nvme_internal.h"

namespace sim::nvme {

namespace {

// Executes I/O-queue commands against a namespace's storage, by two routes. exec_io runs a whole
// command under the controller's lock: it checks flags, optional-command bits, namespace and
// reservation, then hands over to a helper whose Result carries status and delay. Plain reads and
// writes can instead be split: take_data_io captures what the transfer needs under the lock,
// move_data copies with no lock held, and finish_data_io, locked again, accounts for the command
// and completes it. Both routes share each namespace's set of uncorrectable LBAs and its
// reservation state, which decide whether media may be touched.
enum IoOpcode : uint8_t {
    kFlush = 0x00, kWrite = 0x01, kRead = 0x02, kWriteUncorrectable = 0x04, kCompare = 0x05,
    kWriteZeroes = 0x08, kDatasetManagement = 0x09, kResvRegister = 0x0D, kResvReport = 0x0E,
    kResvAcquire = 0x11, kResvRelease = 0x15, kVendorFirst = 0x80,
};

}  // namespace

// Ids are 1-based: nsid 1 is ns[0] and 128 is ns[127]. The result is null for 0, for the broadcast
// id 0xFFFFFFFF, and for a namespace that is allocated but not attached.
Namespace* Controller::Impl::active_ns(uint32_t nsid) {
    if (nsid == 0 || nsid > kMaxNamespaces) return nullptr;
    Namespace& n = ns[nsid - 1];
    return n.allocated && n.attached ? &n : nullptr;
}

// Changes nothing unless the media block size divides the LBA size, which keeps the per_lba
// divisions elsewhere exact and at least 1. With 512-byte blocks, format 1 (4096) gives 8 blocks
// per LBA; 4096-byte blocks refuse format 0, as 4096 > 512.
bool Controller::Impl::set_format(Namespace& n, uint8_t flbas) {
    if (flbas >= kLbaFormats || !n.storage) return false;
    uint32_t bs = n.storage->block_size(), lsz = lba_size(flbas);
    if (bs == 0 || bs > lsz || lsz % bs) return false;
    n.flbas = flbas;
    // Rounds down, so trailing blocks that do not fill an LBA are unreachable: 1001 blocks at 8
    // per LBA give 125 LBAs.
    n.nsze = n.storage->block_count() / (lsz / bs);
    return true;
}

Status Controller::Impl::storage_status(IoStatus s) {
    switch (s) {
        case IoStatus::kOk: return st::kSuccess;
        case IoStatus::kOutOfRange: return st::kLbaOutOfRange;
        case IoStatus::kReadError: return st::kUnrecoveredReadError;
        case IoStatus::kWriteFault: return st::kWriteFault;
        case IoStatus::kNotReady: return st::kNamespaceNotReady;
    }
    return st::kDataTransferError;
}

// Pieces run one after another, so their delays add up, the failing piece's included. A failure
// stops the loop and leaves earlier pieces trimmed. A count of 2^30 + 5 takes two calls, the
// second for 5 blocks.
IoResult Controller::Impl::trim_blocks(Storage& s, uint64_t first, uint64_t count) {
    IoResult total;
    while (count > 0) {
        uint32_t n = uint32_t(std::min<uint64_t>(count, 1u << 30));
        IoResult r = s.trim(first, n);
        total.delay += r.delay;
        if (!r.ok()) {
            total.status = r.status;
            break;
        }
        first += n;
        count -= n;
    }
    return total;
}

Result Controller::Impl::exec_io(const Sqe& e) {
    const uint8_t op = e.opcode();
    // Bits 9:8 mark fused commands and bits 15:14 select SGLs; transfers here are described by
    // PRP1 and PRP2 only, so both fields must be zero.
    if ((e.cdw0 >> 8) & 3) return {st::kInvalidField};
    if ((e.cdw0 >> 14) & 3) return {st::kInvalidField};
    // Vendor opcodes leave before the ONCS, namespace and reservation checks, so none of those
    // apply to them.
    if (op >= kVendorFirst) return io_vendor(e);
    // Optional commands the controller does not report in ONCS are unknown to it.
    struct { uint8_t op; uint16_t bit; } gated[] = {
        {kCompare, 0x01}, {kWriteUncorrectable, 0x02}, {kDatasetManagement, 0x04}, {kWriteZeroes, 0x08},
        {kResvRegister, 0x20}, {kResvReport, 0x20}, {kResvAcquire, 0x20}, {kResvRelease, 0x20}};
    // Runs before the namespace lookup, so an unsupported command with a bad nsid reports the
    // opcode. With oncs 0x04, dataset management passes and compare is refused.
    for (auto& g : gated)
        if (g.op == op && !(cfg.oncs & g.bit)) return {st::kInvalidOpcode};

    // Must come before the lookup below: flush accepts the broadcast nsid, for which active_ns
    // returns null.
    if (op == kFlush) return io_flush(e);

    Namespace* n = active_ns(e.nsid);
    // Keeps an unknown opcode distinct from a bad namespace: opcode 0x03 with nsid 0 yields
    // invalid opcode, not invalid namespace.
    switch (op) {
        case kWrite:
        case kRead:
        case kWriteUncorrectable:
        case kCompare:
        case kWriteZeroes:
        case kDatasetManagement:
        case kResvRegister:
        case kResvReport:
        case kResvAcquire:
        case kResvRelease:
            if (!n) return {st::kInvalidNamespace};
            break;
        default: return {st::kInvalidOpcode};
    }
    if (op == kRead || op == kWrite || op == kCompare || op == kWriteUncorrectable || op == kWriteZeroes) {
        // For reservations, compare counts as a read, while write uncorrectable and write zeroes
        // count as writes although they carry no data.
        bool write = op != kRead && op != kCompare;
        if (resv_blocks(n->resv, write)) return {st::kReservationConflict};
        return io_data(e, *n);
    }
    if (op == kDatasetManagement) {
        if (resv_blocks(n->resv, true)) return {st::kReservationConflict};
        return io_dsm(e, *n);
    }
    // Answered without asking resv_blocks, so a host that is locked out can still see who holds
    // the reservation.
    if (op == kResvReport) return resv_report(e, *n);

    uint8_t data[16] = {};
    // Release sends only the current key, the others two keys. The zeroed buffer leaves `second`
    // at 0 for release, which does not use it.
    uint64_t dlen = op == kResvRelease ? 8 : 16;
    Status s = from_host(e, data, dlen);
    if (!s.ok()) return {s};
    uint64_t crkey = get64(data), second = get64(data + 8);
    switch (op) {
        case kResvRegister: return resv_register(e, n->resv, crkey, second);
        case kResvAcquire: return resv_acquire(e, n->resv, crkey, second);
        case kResvRelease: return resv_release(e, n->resv, crkey);
    }
    return {st::kInvalidOpcode};
}

// A false return has changed nothing, so the command can run from the start under the lock and
// produce its own error status there; that is why failed checks report no reason. A true return
// has raised the queue's moving count, which must be lowered again through moved().
bool Controller::Impl::take_data_io(uint16_t qid, const Sqe& e, DataIo& io) {
    const uint8_t op = e.opcode();
    if (qid == 0 || (op != kRead && op != kWrite)) return false;
    // Anything that is not a plain transfer keeps the whole command under the lock, as exec_io runs it.
    for (const FaultRule& r : rules)
        if (r.times != 0) return false;
    if (((e.cdw0 >> 8) & 3) || ((e.cdw0 >> 14) & 3)) return false;
    Namespace* n = active_ns(e.nsid);
    const bool write = op == kWrite;
    if (!n || resv_blocks(n->resv, write)) return false;
    const uint32_t lsz = lba_size(n->flbas);
    const uint32_t per_lba = lsz / n->storage->block_size();
    const uint64_t slba = uint64_t(e.cdw10) | (uint64_t(e.cdw11) << 32);
    const uint32_t nlb = (e.cdw12 & 0xFFFF) + 1;
    // Subtracting instead of adding keeps a huge slba from wrapping, and the first test keeps the
    // subtraction from going negative. With nsze 1000 and slba 996, 4 blocks pass and 5 do not.
    if (slba >= n->nsze || nlb > n->nsze - slba) return false;
    const uint64_t bytes = uint64_t(nlb) * lsz;
    if (bytes > max_transfer()) return false;
    if (!write) {
        // Finds the first marked LBA at or after slba. For slba 100 and nlb 8, a mark at 107 sends
        // the read to the locked path; one at 108 does not.
        auto bad = n->uncorrectable.lower_bound(slba);
        if (bad != n->uncorrectable.end() && *bad < slba + nlb) return false;
    }
    ++counts[qid].executed[op];
    // Raised while the lock is still held, so that there is no moment when the raw storage pointer
    // is in use but uncounted.
    ++counts[qid].moving;
    io.taken = true;
    io.qid = qid;
    io.e = e;
    // Remembered so that finish_data_io can tell whether a reset happened while the data moved.
    io.gen = generation;
    io.storage = n->storage.get();
    io.nsid = e.nsid;
    io.write = write;
    // The cache setting is read now because move_data runs without the lock that guards it.
    io.stable = (e.cdw12 & (1u << 30)) || !wce;
    io.slba = slba;
    io.nlb = nlb;
    io.bytes = bytes;
    // Converts LBAs to media blocks: at 8 blocks per LBA, slba 100 and nlb 4 become first 800 and
    // count 32.
    io.first = slba * per_lba;
    io.count = nlb * per_lba;
    return true;
}

// With no lock held, this must reach the storage through `io` and not through the namespace, which
// may change meanwhile. Its outcome stays in io.status, io.delay and io.media_error until
// finish_data_io picks it up.
void Controller::Impl::move_data(DataIo& io) {
    // The staging buffer stays with the thread: no allocation per command.
    thread_local std::vector<uint8_t> buf;
    // The buffer only grows, so it may be longer than this transfer and hold old bytes past
    // io.bytes. Lengths must come from `io`, not from buf.size().
    if (buf.size() < io.bytes) buf.resize(io.bytes);
    if (io.write) {
        io.status = from_host(io.e, buf.data(), io.bytes);
        if (!io.status.ok()) return;
        IoResult r = io.storage->write(io.first, io.count, buf.data(), io.stable);
        io.delay = r.delay;
        // Kept apart from the status because a bad data pointer also sets an error status but is
        // not a media error.
        io.media_error = !r.ok();
        if (io.media_error) io.status = storage_status(r.status);
        return;
    }
    IoResult r = io.storage->read(io.first, io.count, buf.data());
    io.delay = r.delay;
    io.media_error = !r.ok();
    if (io.media_error) {
        io.status = storage_status(r.status);
        return;
    }
    io.status = to_host(io.e, buf.data(), io.bytes);
}

// A write that failed on its data pointer counts as nothing. A read that got its data from the
// media counts even if the copy to the host then failed, as in io_data.
void Controller::Impl::account(const DataIo& io) {
    QueueCounts& q = counts[io.qid];
    if (io.media_error) {
        ++q.media_errors;
    } else if (io.write && io.status.ok()) {
        q.data_written += io.bytes;
        ++q.writes;
    } else if (!io.write) {
        q.data_read += io.bytes;
        ++q.reads;
    }
}

void Controller::Impl::finish_data_io(const DataIo& io) {
    // Comes before the test for a stale command: the count must fall even if the queue is gone, or
    // the storage would look in use for good.
    moved(io);
    // A reset or a deleted queue while the data moved: the command died with its queue.
    if (io.gen != generation || removed || io.qid >= sq.size() || !sq[io.qid].exists) return;
    Namespace& n = ns[io.nsid - 1];
    // Fresh data makes marked LBAs readable again. The erased range is half-open: slba 100 and nlb
    // 8 clear 100 to 107.
    if (io.write && io.status.ok() && !io.media_error)
        n.uncorrectable.erase(n.uncorrectable.lower_bound(io.slba), n.uncorrectable.lower_bound(io.slba + io.nlb));
    account(io);
    Result r;
    r.status = io.status;
    r.delay = io.delay;
    complete(io.qid, io.e, r, nullptr);
}

// A broadcast flush visits each attached namespace even after one fails and keeps the first error.
// The delay is the longest, not the sum: 5, 9 and 3 give 9.
Result Controller::Impl::io_flush(const Sqe& e) {
    Result r;
    auto flush_one = [&](Namespace& n) {
        IoResult x = n.storage->flush();
        r.delay = std::max(r.delay, x.delay);
        if (!x.ok() && r.status.ok()) r.status = storage_status(x.status);
    };
    if (e.nsid == 0xFFFFFFFF) {
        for (Namespace& n : ns)
            if (n.allocated && n.attached) flush_one(n);
        return r;
    }
    Namespace* n = active_ns(e.nsid);
    if (!n) return {st::kInvalidNamespace};
    flush_one(*n);
    return r;
}

// Relies on exec_io having found the namespace active and free of a reservation conflict. Read and
// compare share the media read near the end; the other commands return before it.
Result Controller::Impl::io_data(const Sqe& e, Namespace& nsr) {
    Namespace* n = &nsr;
    const uint8_t op = e.opcode();
    const uint32_t lsz = lba_size(n->flbas);
    const uint32_t per_lba = lsz / n->storage->block_size();
    Storage& media = *n->storage;
    uint64_t slba = uint64_t(e.cdw10) | (uint64_t(e.cdw11) << 32);
    // The field is 0-based: 0 means one block and 0xFFFF means 65536, so an empty transfer cannot
    // be expressed.
    uint32_t nlb = (e.cdw12 & 0xFFFF) + 1;
    bool fua = e.cdw12 & (1u << 30);
    if (slba >= n->nsze || nlb > n->nsze - slba) return {st::kLbaOutOfRange};
    uint64_t bytes = uint64_t(nlb) * lsz;
    // The transfer limit concerns host memory only, so write uncorrectable and write zeroes may
    // exceed it.
    bool moves_data = op == kRead || op == kWrite || op == kCompare;
    if (moves_data && bytes > max_transfer()) return {st::kInvalidField};
    const uint64_t first = slba * per_lba;
    const uint32_t count = nlb * per_lba;

    if (op == kWriteUncorrectable) {
        // Only marks the LBAs; the media is not touched. A later successful write, write zeroes or
        // deallocate removes the marks.
        for (uint64_t l = slba; l < slba + nlb; ++l) n->uncorrectable.insert(l);
        return {};
    }
    if (op == kWriteZeroes) {
        // Zeroing is done as a trim, with no data buffer. Marks are lifted only if the whole trim
        // succeeded.
        IoResult r = trim_blocks(media, first, count);
        if (r.ok())
            n->uncorrectable.erase(n->uncorrectable.lower_bound(slba), n->uncorrectable.lower_bound(slba + nlb));
        return {storage_status(r.status), 0, r.delay};
    }

    std::vector<uint8_t> buf(bytes);
    if (op == kWrite) {
        Status s = from_host(e, buf.data(), bytes);
        if (!s.ok()) return {s};
        // With the write cache disabled every write goes to stable media.
        IoResult r = media.write(first, count, buf.data(), fua || !wce);
        if (!r.ok()) {
            ++health.media_errors;
            return {storage_status(r.status), 0, r.delay};
        }
        n->uncorrectable.erase(n->uncorrectable.lower_bound(slba), n->uncorrectable.lower_bound(slba + nlb));
        health.data_written += bytes;
        ++health.writes;
        return {st::kSuccess, 0, r.delay};
    }
    // Covers compare as well as read, and counts as a media error although the storage is never
    // asked, hence no delay.
    auto bad = n->uncorrectable.lower_bound(slba);
    if (bad != n->uncorrectable.end() && *bad < slba + nlb) {
        ++health.media_errors;
        return {st::kUnrecoveredReadError};
    }
    IoResult r = media.read(first, count, buf.data());
    if (!r.ok()) {
        ++health.media_errors;
        return {storage_status(r.status), 0, r.delay};
    }
    if (op == kRead) {
        health.data_read += bytes;
        ++health.reads;
        return {to_host(e, buf.data(), bytes), 0, r.delay};
    }
    // Compare fetches the host's copy only after the media read, so the media delay is charged on
    // a mismatch or a bad pointer too. It adds nothing to the read counts.
    std::vector<uint8_t> host(bytes);
    Status s = from_host(e, host.data(), bytes);
    if (!s.ok()) return {s, 0, r.delay};
    return {host == buf ? st::kSuccess : st::kCompareFailure, 0, r.delay};
}

Result Controller::Impl::io_dsm(const Sqe& e, Namespace& nsr) {
    Namespace* n = &nsr;
    const uint32_t per_lba = lba_size(n->flbas) / n->storage->block_size();
    Storage& media = *n->storage;
    // 0-based, so 1 to 256 entries of 16 bytes, at most 4096 bytes. In each entry the length is at
    // byte 4 and the starting LBA at byte 8.
    uint32_t nr = (e.cdw10 & 0xFF) + 1;
    bool deallocate = e.cdw11 & (1u << 2);
    std::vector<uint8_t> d(16ull * nr);
    Status s = from_host(e, d.data(), d.size());
    if (!s.ok()) return {s};
    struct Range { uint64_t slba; uint32_t nlb; };
    // Ranges are collected and checked before the first trim, so one bad entry fails the command
    // with the media unchanged.
    std::vector<Range> ranges;
    for (uint32_t i = 0; i < nr; ++i) {
        Range r{get64(&d[16 * i + 8]), get32(&d[16 * i + 4])};
        // Here the length is not 0-based. An empty range is skipped before the bounds check, so
        // its start may lie outside the namespace.
        if (r.nlb == 0) continue;
        if (r.slba >= n->nsze || r.nlb > n->nsze - r.slba) return {st::kLbaOutOfRange};
        ranges.push_back(r);
    }
    if (!deallocate) return {};  // access hints only
    VTime delay = 0;
    for (const Range& r : ranges) {
        // Widened before multiplying: 0xFFFFFFFF LBAs at 8 blocks each do not fit in 32 bits. If a
        // trim fails, earlier ranges stay deallocated and the failing range keeps its marks.
        IoResult x = trim_blocks(media, r.slba * per_lba, uint64_t(r.nlb) * per_lba);
        delay += x.delay;
        if (!x.ok()) return {storage_status(x.status), 0, delay};
        n->uncorrectable.erase(n->uncorrectable.lower_bound(r.slba), n->uncorrectable.lower_bound(r.slba + r.nlb));
    }
    return {st::kSuccess, 0, delay};
}

Result Controller::Impl::io_vendor(const Sqe& e) {
    // Data direction in the opcode's low bits (01b to the controller, 10b from it), CDW10 dwords of data.
    uint64_t len = uint64_t(e.cdw10) * 4;
    if (len > max_transfer()) return {st::kInvalidField};
    switch (e.opcode() & 3) {
        case 1: {
            std::vector<uint8_t> d(len);
            Status s = from_host(e, d.data(), len);
            // Replaced only after the whole transfer arrived; a failed one leaves the previous
            // contents.
            if (s.ok()) vendor_mailbox = d;
            return {s};
        }
        case 2: {
            // Works on a copy, so the mailbox can be read repeatedly. After 8 bytes were sent, a
            // 16-byte read returns them followed by 8 zeros, and a 4-byte read returns the first
            // 4.
            std::vector<uint8_t> d = vendor_mailbox;
            d.resize(len, 0);
            return {to_host(e, d.data(), len)};
        }
        default: return {};
    }
}

// ---------------------------------------------------------------------------------------------------------
// Reservations: this host, and the second host a test may set.

bool Controller::Impl::resv_blocks(const Reservation& rv, bool write) const {
    // This host's own reservation never blocks it; only one held by the other host can.
    if (!rv.other.held) return false;
    // rtype is shared by both hosts and describes whichever holds. Under type 3, an unregistered
    // host may read but not write; once registered it may do both.
    switch (rv.rtype) {
        case 1: return write;                    // write exclusive
        case 2: return true;                     // exclusive access
        case 3: case 5: return write && !rv.registered;  // write exclusive, registrants (all registrants)
        case 4: case 6: return !rv.registered;   // exclusive access, registrants (all registrants)
        default: return false;
    }
}

Result Controller::Impl::resv_report(const Sqe& e, Namespace& n) {
    Reservation& rv = n.resv;
    // A 0-based dword count: 5 asks for 24 bytes, just the header.
    uint64_t len = (uint64_t(e.cdw10) + 1) * 4;
    if (len > max_transfer()) return {st::kInvalidField};
    uint16_t regctl = uint16_t((rv.registered ? 1 : 0) + (rv.other.registered ? 1 : 0));
    // Built at full size, 72 bytes for two registrants, then cut or zero-padded to the requested
    // length. A shortened report still carries the full registrant count.
    std::vector<uint8_t> d(24 + 24ull * regctl, 0);
    put32(&d[0], rv.generation);
    d[4] = rv.held || rv.other.held ? rv.rtype : 0;
    put16(&d[5], regctl);
    d[9] = rv.ptpl;
    size_t at = 24;
    if (rv.registered) {
        put16(&d[at], cfg.cntlid);
        d[at + 2] = rv.held ? 1 : 0;
        put64(&d[at + 8], 0x7E51);  // host identifier
        put64(&d[at + 16], rv.key);
        at += 24;
    }
    if (rv.other.registered) {
        put16(&d[at], rv.other.cntlid);
        d[at + 2] = rv.other.held ? 1 : 0;
        put64(&d[at + 8], rv.other.host_id);
        put64(&d[at + 16], rv.other.key);
    }
    d.resize(len, 0);
    return {to_host(e, d.data(), len)};
}

// Unregisters this host; its reservation goes with it.
static void resv_drop_self(Reservation& rv) {
    rv.registered = false;
    rv.key = 0;
    rv.held = false;
    // While the other host holds the reservation, rtype is its type; clearing it would make
    // resv_blocks let everything through.
    if (!rv.other.held) rv.rtype = 0;
    ++rv.generation;
}

Result Controller::Impl::resv_register(const Sqe& e, Reservation& rv, uint64_t crkey, uint64_t nrkey) {
    bool iekey = e.cdw10 & (1u << 3);
    switch (e.cdw10 & 7) {
        case 0:  // register
            // Repeating the registration with the same key succeeds and leaves the generation
            // alone. A different key needs the ignore-key bit.
            if (rv.registered && rv.key != nrkey && !iekey) return {st::kReservationConflict};
            if (!rv.registered || rv.key != nrkey) ++rv.generation;
            rv.registered = true;
            rv.key = nrkey;
            break;
        case 1:  // unregister
            if (!rv.registered || (!iekey && rv.key != crkey)) return {st::kReservationConflict};
            resv_drop_self(rv);
            break;
        case 2:  // replace
            // The ignore-key bit lets even an unregistered host through, which then becomes
            // registered with the new key.
            if ((!rv.registered && !iekey) || (rv.registered && !iekey && rv.key != crkey))
                return {st::kReservationConflict};
            rv.registered = true;
            rv.key = nrkey;
            ++rv.generation;
            break;
        default: return {st::kInvalidField};
    }
    // Reached only when the action succeeded, so a refused command cannot change ptpl. Values 0
    // and 1 leave it as it is.
    uint32_t cptpl = e.cdw10 >> 30;
    if (cptpl == 2) rv.ptpl = false;
    if (cptpl == 3) rv.ptpl = true;
    return {};
}

Result Controller::Impl::resv_acquire(const Sqe& e, Reservation& rv, uint64_t crkey, uint64_t prkey) {
    bool iekey = e.cdw10 & (1u << 3);
    uint8_t action = e.cdw10 & 7;
    uint8_t rtype = uint8_t(e.cdw10 >> 8);
    if (rtype < 1 || rtype > 6 || action > 2) return {st::kInvalidField};
    if (!rv.registered || (!iekey && rv.key != crkey)) return {st::kReservationConflict};
    if (action == 0) {
        // Acquiring again with the type already held succeeds; changing the type this way
        // conflicts.
        if (rv.other.held || (rv.held && rv.rtype != rtype)) return {st::kReservationConflict};
    } else if (rv.other.registered && prkey == rv.other.key) {
        // Preempting the other host removes its registration and takes its reservation.
        rv.other = OtherHost{false, 0, false, rv.other.cntlid, rv.other.host_id};
    } else if (prkey != rv.key) {
        return {st::kReservationConflict};
    }
    rv.held = true;
    rv.rtype = rtype;
    // A plain acquire leaves the generation unchanged; only the preempting actions advance it.
    if (action != 0) ++rv.generation;
    return {};
}

Result Controller::Impl::resv_release(const Sqe& e, Reservation& rv, uint64_t crkey) {
    bool iekey = e.cdw10 & (1u << 3);
    uint8_t action = e.cdw10 & 7;
    uint8_t rtype = uint8_t(e.cdw10 >> 8);
    if (action > 1) return {st::kInvalidField};
    if (!rv.registered || (!iekey && rv.key != crkey)) return {st::kReservationConflict};
    // Clear ignores the type in the command. The generation, ptpl and the other host's identity
    // are carried over by hand, because assigning a new Reservation would otherwise reset them.
    if (action == 1) {
        // Clear: every registration and the reservation, the other host's too.
        rv = Reservation{false, 0, false, 0, rv.generation + 1, rv.ptpl,
                         OtherHost{false, 0, false, rv.other.cntlid, rv.other.host_id}};
        return {};
    }
    // Releasing when this host holds nothing succeeds without effect, whatever type was given. The
    // registration and key survive a release.
    if (rv.held) {
        if (rv.rtype != rtype) return {st::kInvalidField};  // invalid release type
        rv.held = false;
        rv.rtype = 0;
    }
    return {};
}

}  // namespace sim::nvme
