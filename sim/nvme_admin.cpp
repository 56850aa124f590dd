// NVMe controller model: the admin command set.
#include <algorithm>

#include "nvme_internal.h"

namespace sim::nvme {

namespace {

// Carries out the admin commands of the NVMe controller model. exec_admin picks a handler by
// opcode; the handler checks the command dwords, moves data with from_host or to_host, changes
// state shared by the whole controller and returns a Result with status, completion dword 0, a
// delay and a flag for a command that stays outstanding. Completions of other commands, such as
// aborted ones and waiting event requests, are posted directly by the handlers. Order matters: a
// completion queue comes before the submission queues that use it and goes after them, a namespace
// is created before it is attached, and a firmware image is downloaded before it is committed.
enum AdminOp : uint8_t {
    kDeleteSq = 0x00, kCreateSq = 0x01, kGetLogPage = 0x02, kDeleteCq = 0x04, kCreateCq = 0x05,
    kIdentify = 0x06, kAbort = 0x08, kSetFeatures = 0x09, kGetFeatures = 0x0A, kAsyncEvent = 0x0C,
    kNsManagement = 0x0D, kFwCommit = 0x10, kFwDownload = 0x11, kNsAttachment = 0x15, kFormatNvm = 0x80,
    kSecuritySend = 0x81, kSecurityReceive = 0x82, kAdminVendorFirst = 0xC0,
};

// The vendor-specific security protocol the model answers: a mailbox that returns what was sent.
constexpr uint8_t kEchoProtocol = 0xEF;

}  // namespace

// The checks before the switch apply to each opcode. Optional command groups are gated by
// capability bits: OACS bit 0 for security, bit 1 for format, bit 2 for firmware, and
// ns_management() for namespaces. A command of a disabled group fails with kInvalidOpcode, exactly
// like an unknown one, so what Identify announces and what is accepted stay in step.
Result Controller::Impl::exec_admin(const Sqe& e) {
    const uint8_t op = e.opcode();
    if ((e.cdw0 >> 8) & 3) return {st::kInvalidField};          // fused operations
    if ((e.cdw0 >> 14) & 3) return {st::kInvalidField};         // SGLs
    switch (op) {
        case kDeleteSq: return delete_sq(e);
        case kCreateSq: return create_sq(e);
        case kGetLogPage: return get_log_page(e);
        case kDeleteCq: return delete_cq(e);
        case kCreateCq: return create_cq(e);
        case kAbort: return abort(e);
        case kSetFeatures: return features(e, true);
        case kGetFeatures: return features(e, false);
        case kAsyncEvent: return async_event_request(e);
        case kIdentify: return identify(e);
        case kNsManagement:
            if (!ns_management()) return {st::kInvalidOpcode};
            return namespace_management(e);
        case kNsAttachment:
            if (!ns_management()) return {st::kInvalidOpcode};
            return namespace_attachment(e);
        case kFwCommit:
            if (!(cfg.oacs & 0x4)) return {st::kInvalidOpcode};
            return firmware_commit(e);
        case kFwDownload:
            if (!(cfg.oacs & 0x4)) return {st::kInvalidOpcode};
            return firmware_download(e);
        case kFormatNvm:
            if (!(cfg.oacs & 0x2)) return {st::kInvalidOpcode};
            return format(e);
        case kSecuritySend:
        case kSecurityReceive:
            if (!(cfg.oacs & 0x1)) return {st::kInvalidOpcode};
            return security(e, op == kSecuritySend);
        default:
            // Vendor opcodes start at C0h and are accepted only with AVSCC bit 0 set; they share
            // the handler io_vendor. Opcodes below C0h that have no case of their own fall through
            // to the error.
            if (op >= kAdminVendorFirst && (cfg.avscc & 1)) return io_vendor(e);
            return {st::kInvalidOpcode};
    }
}

// Queues the command identifier and lets deliver_aer_locked pair it with an event that may already
// be waiting. The identifier has to be queued before that call, or a waiting event would find no
// request to complete.
Result Controller::Impl::async_event_request(const Sqe& e) {
    // AERL is zero-based: with aerl = 3 four requests may be outstanding and the fifth is refused.
    if (aer_outstanding.size() >= size_t(cfg.aerl) + 1) return {st::kAerLimitExceeded};
    aer_outstanding.push_back(e.cid());
    deliver_aer_locked();
    // The request stays outstanding unless an event was waiting for it (then it was posted).
    return {st::kSuccess, 0, 0, true};
}

// CNS in the low byte of dword 10 selects the structure. Each case fills a buffer of 4096 zeros
// and the single transfer at the end sends it, so whatever a case leaves alone reads as zero. An
// error returns before any data reaches the host.
Result Controller::Impl::identify(const Sqe& e) {
    uint8_t cns = uint8_t(e.cdw10);
    std::vector<uint8_t> d(4096, 0);
    bool v11 = version_at_least(0x00010100), v12 = version_at_least(0x00010200);
    switch (cns) {
        case 0x00:
            if (e.nsid == 0 || (e.nsid > nn() && e.nsid != 0xFFFFFFFF)) return {st::kInvalidNamespace};
            // An allocated but inactive namespace reads as zeros.
            identify_namespace(e.nsid, d.data());
            break;
        case 0x01: identify_controller(d.data()); break;
        case 0x02:
        case 0x10: {
            // The active list needs version 1.1; the list of allocated namespaces also needs
            // namespace management.
            if (!v11 || (cns == 0x10 && !ns_management())) return {st::kInvalidField};
            if (e.nsid >= 0xFFFFFFFE) return {st::kInvalidNamespace};
            size_t k = 0;
            // Lists identifiers greater than the given NSID in ascending order, so a host
            // continues by passing the last one it received. With namespaces 1, 2 and 5 listed,
            // NSID 2 returns just 5. The bound of 1024 four-byte entries is what fits in the
            // 4096-byte buffer; unused entries stay zero and end the list.
            for (uint32_t i = 0; i < kMaxNamespaces && k < 1024; ++i) {
                const Namespace& n = ns[i];
                bool listed = cns == 0x02 ? (n.allocated && n.attached) : n.allocated;
                if (listed && i + 1 > e.nsid) put32(&d[4 * k++], i + 1);
            }
            break;
        }
        case 0x11:
            if (!v12 || !ns_management()) return {st::kInvalidField};
            // Unlike CNS 00h, FFFFFFFFh is refused here because it is greater than nn(). The range
            // check also protects the index nsid - 1 in identify_namespace.
            if (e.nsid == 0 || e.nsid > nn()) return {st::kInvalidNamespace};
            identify_namespace(e.nsid, d.data(), true);
            break;
        case 0x12:
        // Both lists can name only this controller: a count of 1 at offset 0 and its identifier at
        // offset 2. CNS 12h asks who is attached to the namespace, so the list is empty when it is
        // detached; CNS 13h does not look at the NSID.
        case 0x13: {
            if (!v12 || !ns_management()) return {st::kInvalidField};
            bool listed = true;
            if (cns == 0x12) {
                if (e.nsid == 0 || e.nsid > nn()) return {st::kInvalidNamespace};
                listed = ns[e.nsid - 1].attached;
            }
            // The upper half of dword 10 is the lowest controller identifier wanted. With cntlid
            // 1, a first of 0 or 1 lists the controller and a first of 2 gives an empty list.
            uint16_t first = uint16_t(e.cdw10 >> 16);
            if (listed && cfg.cntlid >= first) {
                put16(&d[0], 1);
                put16(&d[2], cfg.cntlid);
            }
            break;
        }
        default: return {st::kInvalidField};
    }
    Status s = to_host(e, d.data(), d.size());
    return {s};
}

// Pairs the oldest event with the oldest request until either queue is empty, and posts each pair
// to the admin completion queue. Events without a request stay in aer_events for the next
// async_event_request. The identifier and the event are copied into the entry before both are
// removed.
void Controller::Impl::deliver_aer_locked() {
    while (!aer_outstanding.empty() && !aer_events.empty()) {
        Cqe c{};
        c.dw0 = aer_events.front();
        c.cid = aer_outstanding.front();
        c.sqid = 0;
        c.sqhd = uint16_t(sq[0].head);
        aer_events.pop_front();
        aer_outstanding.erase(aer_outstanding.begin());
        post(0, c);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Identify

void Controller::Impl::identify_controller(uint8_t* d) const {
    put16(d + 0, cfg.vendor_id);
    put16(d + 2, cfg.subsystem_vendor_id);
    put_text(d + 4, 20, cfg.serial);
    put_text(d + 24, 40, cfg.model);
    put_text(d + 64, 8, fw_slot[fw_active]);
    d[72] = 0;  // RAB
    d[73] = 0x51; d[74] = 0x7E; d[75] = 0x00;  // IEEE OUI
    d[77] = cfg.mdts;
    put16(d + 78, cfg.cntlid);
    if (version_at_least(0x00010200)) put32(d + 80, cfg.version);
    put16(d + 256, cfg.oacs);
    d[258] = cfg.acl;
    d[259] = cfg.aerl;
    d[260] = 2 << 1;  // FRMW: two firmware slots, slot 1 writable
    d[261] = cfg.lpa;
    d[262] = 0;        // ELPE: one error log entry
    d[263] = cfg.npss;
    d[264] = cfg.avscc;
    // Capacity counts the backing storage of the allocated namespaces, attached or not, in the
    // same way as the check in namespace_management. The unallocated figure stops at 0, since the
    // unsigned subtraction would otherwise wrap to a huge value.
    if (ns_management()) {
        uint64_t used = 0;
        for (const Namespace& n : ns)
            if (n.allocated && n.storage) used += n.storage->block_count() * n.storage->block_size();
        put64(d + 280, cfg.total_capacity);
        put64(d + 296, cfg.total_capacity > used ? cfg.total_capacity - used : 0);
    }
    d[512] = 0x66;  // SQES: 64 bytes
    d[513] = 0x44;  // CQES: 16 bytes
    put16(d + 514, 0);
    // This is the highest valid NSID and not the number of namespaces in use; the handlers use the
    // same nn() as their upper bound.
    put32(d + 516, nn());
    put16(d + 520, cfg.oncs);
    d[525] = cfg.volatile_write_cache ? 1 : 0;
    d[530] = 1;  // NVSCC
    // Power state 0: 9 W, entry and exit latency 5 us.
    put16(d + 2048, 900);
    d[2051] = 0;
    put32(d + 2052, 5);
    put32(d + 2056, 5);
}

// Expects a zeroed buffer and an NSID that is FFFFFFFFh or within 1..nn(); the callers check this,
// because nsid - 1 indexes ns directly. For a namespace that is not to be shown it returns early
// and leaves the buffer untouched, LBA formats included, which the host reads as an inactive
// namespace. even_inactive lifts only the attachment condition, not the allocation one.
void Controller::Impl::identify_namespace(uint32_t nsid, uint8_t* d, bool even_inactive) const {
    if (nsid == 0xFFFFFFFF) {
        // Capabilities common to all namespaces: the formats only.
        d[25] = kLbaFormats - 1;
    } else {
        const Namespace& n = ns[nsid - 1];
        if (!n.allocated || (!n.attached && !even_inactive)) return;
        // Size, capacity and utilization all report nsze, so the namespace looks fully provisioned
        // and fully used.
        put64(d + 0, n.nsze);
        put64(d + 8, n.nsze);
        put64(d + 16, n.nsze);
        d[24] = 0x01;  // NSFEAT: thin provisioning (deallocation)
        // The number of formats is zero-based, and kLbaFormats has to match the format entries
        // written at offset 128 onwards.
        d[25] = kLbaFormats - 1;
        d[26] = n.flbas;
        d[27] = 0;     // MC: no metadata transfer modes supported beyond what is ignored
        d[31] = (cfg.oncs & 0x20) ? 0x7F : 0;  // RESCAP
        d[33] = 0x01;  // DLFEAT: deallocated blocks read as zeros
        // The controller identifier is placed just above the low 16 bits that hold the NSID, which
        // keeps the value distinct per namespace: cntlid 1 with NSID 2 gives 7E51000000010002h.
        put64(d + 120, 0x7E51000000000000ull | (uint64_t(cfg.cntlid) << 16) | nsid);  // EUI64
    }
    // LBA formats: MS bits 15:0, LBADS bits 23:16, relative performance bits 25:24.
    put32(d + 128, 9u << 16);
    put32(d + 132, 12u << 16);
    // Gives 02090008h: 2^9 = 512 data bytes, 8 metadata bytes and relative performance 2.
    put32(d + 136, (9u << 16) | 8u | (2u << 24));
}

// ---------------------------------------------------------------------------------------------------------
// Logs

std::vector<uint8_t> Controller::Impl::health_log() const {
    std::vector<uint8_t> log(512, 0);
    const HealthOverride& o = health_override;
    log[0] = o.critical_warning >= 0 ? uint8_t(o.critical_warning) : 0;  // critical warnings
    put16(&log[1], o.temperature_kelvin >= 0 ? uint16_t(o.temperature_kelvin) : 310);  // composite, Kelvin
    log[3] = 100;                 // available spare
    log[4] = 10;                  // its threshold
    log[5] = o.percentage_used >= 0
                 ? uint8_t(o.percentage_used)
                 : std::max(vendor_log.size() > 48 ? vendor_log[48] : 0, vendor_log.size() > 56 ? vendor_log[56] : 0);
    // Data is reported in thousands of 512-byte units, rounded up: 512,000 bytes are 1000 sectors
    // and give 1, while one sector more gives 2.
    auto units = [](uint64_t bytes) { return (bytes / 512 + 999) / 1000; };
    const Health h = health_now();
    put64(&log[32], units(h.data_read));
    put64(&log[48], units(h.data_written));
    put64(&log[64], h.reads);
    put64(&log[80], h.writes);
    put64(&log[112], h.power_cycles);
    put64(&log[144], h.unsafe_shutdowns);
    put64(&log[160], h.media_errors);
    return log;
}

// Each log is built in full as a vector, then the window given by offset and length is cut from
// it. New pages therefore only need a case that fills the vector.
Result Controller::Impl::get_log_page(const Sqe& e) {
    uint8_t lid = uint8_t(e.cdw10);
    // The length is a zero-based count of dwords: dword 10 = 007F0002h asks for page 02h with 127
    // + 1 dwords, 512 bytes. Before version 1.2 only these 12 bits count and the offset stays 0;
    // from 1.2 on, dword 11 adds 16 higher bits.
    uint64_t numd = (e.cdw10 >> 16) & 0xFFF;
    uint64_t offset = 0;
    if (version_at_least(0x00010200)) {
        numd |= uint64_t(e.cdw11 & 0xFFFF) << 12;
        offset = uint64_t(e.cdw12) | (uint64_t(e.cdw13) << 32);
    }
    uint64_t len = (numd + 1) * 4;
    // The length is checked before the output buffer is allocated, so a host cannot request one
    // larger than a transfer. Offsets have to be dword aligned.
    if (len > max_transfer() || (offset & 3)) return {st::kInvalidField};
    std::vector<uint8_t> log;
    switch (lid) {
        case 0x01: log.assign(64, 0); break;  // no errors logged
        case 0x02:
            // A log for a single namespace needs LPA bit 0. Even then the contents are those of
            // the whole controller.
            if (e.nsid != 0 && e.nsid != 0xFFFFFFFF && !(cfg.lpa & 1)) return {st::kInvalidField};
            log = health_log();
            break;
        case 0x03:
            log.assign(512, 0);
            // The low bits hold the active slot and the high nibble the one that takes over at the
            // next reset, 0 for none. Slot 1 active with slot 2 to follow gives 21h.
            log[0] = fw_active | (fw_next ? uint8_t(fw_next << 4) : 0);
            for (int s = 1; s <= 7; ++s)
                if (!fw_slot[s].empty()) put_text(&log[8 * s], 8, fw_slot[s]);
            break;
        case 0xC0: log = vendor_log; break;
        default: return {st::kInvalidLogPage};
    }
    // Past the end of the log the controller returns zeros.
    std::vector<uint8_t> out(len, 0);
    // The comparison has to come first: for an offset beyond the log, log.size() - offset would
    // wrap and the copy would read far outside it.
    if (offset < log.size()) std::memcpy(out.data(), log.data() + offset, std::min<uint64_t>(len, log.size() - offset));
    return {to_host(e, out.data(), len)};
}

// ---------------------------------------------------------------------------------------------------------
// Features

Result Controller::Impl::features(const Sqe& e, bool set) {
    uint8_t fid = uint8_t(e.cdw10);
    // SEL exists only for Get Features: 0 current, 1 default, 2 saved, 3 capabilities. Forcing it
    // to 0 for Set Features keeps dflt false on every set path.
    uint8_t sel = set ? 0 : uint8_t((e.cdw10 >> 8) & 7);
    if (set && (e.cdw10 >> 31)) return {st::kFeatureNotSaveable};
    if (sel > 3) return {st::kInvalidField};
    bool ns_specific = fid == 0x03 || fid == 0x83;
    Namespace* n = nullptr;
    // After this block n is non-null for features 03h and 83h, and the cases below dereference it
    // without another check. A capabilities query skips the block and returns before n could be
    // used, so it works with any NSID.
    if (ns_specific && sel != 3) {
        // A namespace-specific feature needs its namespace: NSID 0 names none, and all namespaces at once
        // (FFFFFFFFh) only make sense for Set Features of reservation persistence.
        if (e.nsid == 0) return {st::kInvalidField};
        if (e.nsid == 0xFFFFFFFF) {
            if (!set || fid != 0x83 || !(cfg.oncs & 0x20)) return {st::kInvalidField};
            for (Namespace& x : ns)
                if (x.allocated && x.attached) x.resv.ptpl = e.cdw11 & 1;
            return {};
        }
        n = active_ns(e.nsid);
        if (!n) return {st::kInvalidNamespace};
    }
    if (sel == 3) return feature_capabilities(fid);
    bool dflt = sel == 1 || sel == 2;  // no saved values: saved reads as default
    switch (fid) {
        case 0x02:  // power management
            if (set) {
                if ((e.cdw11 & 0x1F) > cfg.npss) return {st::kInvalidField};
                power_state = e.cdw11 & 0x1F;
                return {};
            }
            return {st::kSuccess, dflt ? 0 : power_state};
        case 0x03: return feature_lba_range(e, set, dflt, n);  // LBA range type
        case 0x04: {  // temperature threshold
            // Only the over (0) and under (1) thresholds of the composite sensor exist. The check
            // covers Get as well as Set, since thsel indexes temp_threshold.
            uint32_t thsel = (e.cdw11 >> 20) & 3, tmpsel = (e.cdw11 >> 16) & 0xF;
            if (thsel > 1 || tmpsel != 0) return {st::kInvalidField};
            if (set) {
                temp_threshold[thsel] = uint16_t(e.cdw11);
                return {};
            }
            // The default over threshold is 157h = 343 K, about 70 degrees Celsius; the default
            // under threshold is 0.
            uint16_t v = dflt ? (thsel ? 0 : 0x157) : temp_threshold[thsel];
            return {st::kSuccess, v};
        }
        case 0x06:  // volatile write cache
            if (!cfg.volatile_write_cache) return {st::kInvalidField};
            if (set) {
                bool on = e.cdw11 & 1;
                // Going from on to off flushes every allocated namespace first, because data
                // accepted while the cache was on has to be in the storage once the host believes
                // there is no cache. The old value of wce is needed for this, so it is assigned
                // afterwards.
                if (wce && !on)
                    for (Namespace& x : ns)
                        if (x.allocated && x.storage) x.storage->flush();
                wce = on;
                return {};
            }
            return {st::kSuccess, dflt ? 1u : uint32_t(wce)};
        case 0x07: return feature_queues(e, set, dflt);  // number of queues
        case 0x08:  // interrupt coalescing
            if (set) {
                coalescing = e.cdw11 & 0xFFFF;
                return {};
            }
            return {st::kSuccess, dflt ? 0 : coalescing};
        case 0x83:  // reservation persistence
            if (!(cfg.oncs & 0x20)) return {st::kInvalidField};
            if (set) {
                n->resv.ptpl = e.cdw11 & 1;
                return {};
            }
            return {st::kSuccess, dflt ? 0 : uint32_t(n->resv.ptpl)};
        default: return {st::kInvalidField};
    }
}

Result Controller::Impl::feature_capabilities(uint8_t fid) const {
    // Capabilities: bit 1 namespace specific, bit 2 changeable; none saveable.
    switch (fid) {
        case 0x02: case 0x04: case 0x07: case 0x08: return {st::kSuccess, 0x4};
        case 0x06: return cfg.volatile_write_cache ? Result{st::kSuccess, 0x4} : Result{st::kInvalidField};
        case 0x03: return {st::kSuccess, 0x6};
        case 0x83: return (cfg.oncs & 0x20) ? Result{st::kSuccess, 0x6} : Result{st::kInvalidField};
        default: return {st::kInvalidField};
    }
}

// Set replaces the namespace's whole range list, Get returns it. Entries are 64 bytes and their
// count is zero-based in six bits, so at most 64 entries fill exactly 4096 bytes. Three ranges
// arrive as num - 1 = 2 and 192 bytes.
Result Controller::Impl::feature_lba_range(const Sqe& e, bool set, bool dflt, Namespace* n) {
    if (set) {
        uint32_t num = (e.cdw11 & 0x3F) + 1;
        std::vector<uint8_t> d(64ull * num);
        // The data goes into a local buffer first, so a failed transfer leaves the old ranges in
        // place.
        Status s = from_host(e, d.data(), d.size());
        if (!s.ok()) return {s};
        n->lba_ranges = d;
        return {};
    }
    std::vector<uint8_t> d = n->lba_ranges;
    // Without stored ranges, or when the default is asked for, one range covering the namespace
    // from block 0 for nsze blocks is made up. Nothing is stored, so the range follows later
    // changes of nsze.
    if (d.empty() || dflt) {
        d.assign(64, 0);
        d[0] = 0x01;  // file system
        d[1] = n->lba_range_attributes;
        put64(&d[16], 0);
        put64(&d[24], n->nsze);
    }
    uint32_t num = uint32_t(d.size() / 64);
    // The host gives room for one 4 KiB page at most.
    Status s = to_host(e, d.data(), std::min<uint64_t>(d.size(), kPage));
    return {s, num - 1};
}

// Counts are zero-based on the wire and one-based in nsqa and ncqa. With max_io_queues = 4, a
// request for eight of each (00070007h) grants 4 and returns 00030003h. Set falls through to the
// common return, so the host learns the granted numbers from the completion.
Result Controller::Impl::feature_queues(const Sqe& e, bool set, bool dflt) {
    if (set) {
        // The grant is fixed once made, because create_sq and create_cq check queue identifiers
        // against it. FFFFh is refused below as a count, since it would mean 65536 queues.
        if (queues_set) return {st::kSequenceError};
        uint32_t nsqr = e.cdw11 & 0xFFFF, ncqr = e.cdw11 >> 16;
        if (nsqr == 0xFFFF || ncqr == 0xFFFF) return {st::kInvalidField};
        nsqa = uint16_t(std::min<uint32_t>(nsqr + 1, cfg.max_io_queues));
        ncqa = uint16_t(std::min<uint32_t>(ncqr + 1, cfg.max_io_queues));
        queues_set = true;
    }
    uint16_t s = queues_set && !dflt ? nsqa : cfg.max_io_queues;
    uint16_t c = queues_set && !dflt ? ncqa : cfg.max_io_queues;
    return {st::kSuccess, uint32_t(s - 1) | (uint32_t(c - 1) << 16)};
}

// ---------------------------------------------------------------------------------------------------------
// Queues

Result Controller::Impl::create_cq(const Sqe& e) {
    // The size is zero-based: dword 10 = 003F0001h creates queue 1 with 64 entries. Queue 0 is the
    // admin queue and cannot be created here.
    uint32_t qid = e.cdw10 & 0xFFFF, qsize = (e.cdw10 >> 16) + 1;
    bool pc = e.cdw11 & 1, ien = e.cdw11 & 2;
    uint32_t iv = e.cdw11 >> 16;
    // Until the host has negotiated queue numbers, the configured maximum applies. The test
    // against it runs before cq[qid] is read and so also bounds the index.
    uint16_t granted = queues_set ? ncqa : cfg.max_io_queues;
    if (qid == 0 || qid > granted || cq[qid].exists) return {st::kInvalidQueueId};
    if (qsize < 2 || qsize > uint32_t(cfg.mqes) + 1) return {st::kInvalidQueueSize};
    if (iv >= std::max<uint32_t>(cfg.msix_vectors, 1)) return {st::kInvalidInterruptVector};
    if (!pc && cfg.cqr) return {st::kInvalidField};
    if (((cc >> 20) & 0xF) != 4) return {st::kInvalidField};  // CC.IOCQES must say 16 bytes
    if (e.prp1 == 0 || (e.prp1 & (kPage - 1))) return {st::kInvalidField};
    CplQueue& q = cq[qid];
    // Starting from a fresh object drops whatever an earlier queue with the same identifier left
    // behind.
    q = CplQueue{};
    q.exists = true;
    q.base = e.prp1;
    q.size = qsize;
    q.ien = ien;
    q.iv = uint16_t(iv);
    return {};
}

Result Controller::Impl::create_sq(const Sqe& e) {
    uint32_t qid = e.cdw10 & 0xFFFF, qsize = (e.cdw10 >> 16) + 1;
    bool pc = e.cdw11 & 1;
    uint32_t cqid = e.cdw11 >> 16;
    uint16_t granted = queues_set ? nsqa : cfg.max_io_queues;
    // The completion queue must already exist, and the admin one (0) cannot serve I/O queues. The
    // size test stands before the lookup because the identifier comes straight from the host and
    // can be up to 65535.
    if (cqid == 0 || cqid >= cq.size() || !cq[cqid].exists) return {st::kCqInvalid};
    if (qid == 0 || qid > granted || sq[qid].exists) return {st::kInvalidQueueId};
    if (qsize < 2 || qsize > uint32_t(cfg.mqes) + 1) return {st::kInvalidQueueSize};
    if (!pc && cfg.cqr) return {st::kInvalidField};
    if (((cc >> 16) & 0xF) != 6) return {st::kInvalidField};  // CC.IOSQES must say 64 bytes
    if (e.prp1 == 0 || (e.prp1 & (kPage - 1))) return {st::kInvalidField};
    sq[qid] = SubQueue{true, e.prp1, qsize, 0, 0, uint16_t(cqid)};
    // The count keeps delete_cq from removing a completion queue that still has submission queues;
    // delete_sq takes it back.
    ++cq[cqid].sq_refs;
    return {};
}

Result Controller::Impl::delete_sq(const Sqe& e) {
    uint32_t qid = e.cdw10 & 0xFFFF;
    if (qid == 0 || qid >= sq.size() || !sq[qid].exists) return {st::kInvalidQueueId};
    // Commands of the queue still in the controller complete as aborted before the deletion does.
    for (auto it = pending.begin(); it != pending.end();) {
        // The entry is copied out before the erase, which invalidates the iterator; the loop goes
        // on with the one erase returns. The queue itself still exists here, as its head is
        // reported in each completion.
        if (it->second.sqid == qid) {
            Cqe c = it->second.cqe;
            c.cid = it->second.cid;
            c.sqid = uint16_t(qid);
            c.dw0 = 0;
            c.status = uint16_t(st::kAbortSqDeleted.field() >> 16);
            c.sqhd = uint16_t(sq[qid].head);
            uint16_t cqid = it->second.cqid;
            it = pending.erase(it);
            post(cqid, c);
        } else {
            ++it;
        }
    }
    // The reference has to be dropped before the next line, which clears the cqid that says where
    // it is held.
    --cq[sq[qid].cqid].sq_refs;
    sq[qid] = SubQueue{};
    return {};
}

Result Controller::Impl::delete_cq(const Sqe& e) {
    uint32_t qid = e.cdw10 & 0xFFFF;
    if (qid == 0 || qid >= cq.size() || !cq[qid].exists) return {st::kInvalidQueueId};
    if (cq[qid].sq_refs) return {st::kInvalidQueueDeletion};
    cq[qid] = CplQueue{};
    return {};
}

// Looks for the command among the pending ones, then, for queue 0, among the outstanding event
// requests. The victim's completion is posted before the Abort's own Result is returned. Abort
// succeeds either way; bit 0 of dword 0 tells the host whether something was aborted.
Result Controller::Impl::abort(const Sqe& e) {
    uint16_t sqid = uint16_t(e.cdw10), cid = uint16_t(e.cdw10 >> 16);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->second.sqid != sqid || it->second.cid != cid) continue;
        Cqe c = it->second.cqe;
        c.cid = cid;
        c.sqid = sqid;
        c.dw0 = 0;
        c.status = uint16_t(st::kAbortRequested.field() >> 16);
        // sqid comes from the host, but is used as an index only after a pending command matched
        // it.
        c.sqhd = uint16_t(sq[sqid].head);
        uint16_t cqid = it->second.cqid;
        pending.erase(it);
        post(cqid, c);
        return {st::kSuccess, 0};  // bit 0 clear: aborted
    }
    if (sqid == 0) {
        auto it = std::find(aer_outstanding.begin(), aer_outstanding.end(), cid);
        if (it != aer_outstanding.end()) {
            aer_outstanding.erase(it);
            Cqe c{};
            c.cid = cid;
            c.status = uint16_t(st::kAbortRequested.field() >> 16);
            c.sqhd = uint16_t(sq[0].head);
            post(0, c);
            return {st::kSuccess, 0};
        }
    }
    return {st::kSuccess, 1};  // not found: already completed
}

// ---------------------------------------------------------------------------------------------------------
// Namespace management and attachment

Result Controller::Impl::namespace_management(const Sqe& e) {
    uint8_t sel = e.cdw10 & 0xF;
    if (sel == 0) {
        std::vector<uint8_t> d(4096);
        Status s = from_host(e, d.data(), d.size());
        if (!s.ok()) return {s};
        uint64_t nsze = get64(&d[0]), ncap = get64(&d[8]);
        uint8_t flbas = d[26] & 0xF;
        if (flbas >= kLbaFormats) return {st::kInvalidFormat};
        // Both sizes are in blocks. The capacity is only validated; storage is sized from nsze.
        if (nsze == 0 || ncap == 0 || ncap > nsze) return {st::kInvalidField};
        uint32_t id = 0;
        // The lowest free identifier is taken, so the NSID of a deleted namespace is used again.
        for (uint32_t i = 0; i < nn(); ++i)
            if (!ns[i].allocated) {
                id = i + 1;
                break;
            }
        if (!id) return {st::kNsIdUnavailable};
        uint64_t lsz = lba_size(flbas);
        // Tested by division because nsze * lsz could overflow 64 bits and then pass the capacity
        // check as a small number. The check below likewise tests used first, so that its
        // subtraction cannot wrap.
        if (nsze > UINT64_MAX / lsz) return {st::kNsInsufficientCapacity};
        uint64_t bytes = nsze * lsz, used = 0;
        for (const Namespace& n : ns)
            if (n.allocated && n.storage) used += n.storage->block_count() * n.storage->block_size();
        if (used > cfg.total_capacity || bytes > cfg.total_capacity - used || !cfg.make_storage)
            return {st::kNsInsufficientCapacity};
        std::shared_ptr<Storage> storage = cfg.make_storage(id, bytes);
        if (!storage) return {st::kNsInsufficientCapacity};
        // The entry is filled only after the storage was obtained, and cleared again if the format
        // cannot be set, so a failed creation leaves the identifier free.
        Namespace& n = ns[id - 1];
        n = Namespace{};
        n.storage = storage;
        n.allocated = true;
        if (!set_format(n, flbas)) {
            n = Namespace{};
            return {st::kInvalidFormat};
        }
        // Keeps the namespace from showing more blocks than were asked for when set_format arrives
        // at a larger size.
        n.nsze = std::min(n.nsze, nsze);
        return {st::kSuccess, id};
    }
    if (sel == 1) {
        if (e.nsid == 0xFFFFFFFF) {
            for (Namespace& n : ns) drop_namespace(n);
            return {};
        }
        if (e.nsid == 0 || e.nsid > nn() || !ns[e.nsid - 1].allocated) return {st::kInvalidNamespace};
        drop_namespace(ns[e.nsid - 1]);  // an attached namespace is detached on the way
        return {};
    }
    return {st::kInvalidField};
}

Result Controller::Impl::namespace_attachment(const Sqe& e) {
    uint8_t sel = e.cdw10 & 0xF;
    if (sel > 1) return {st::kInvalidField};
    if (e.nsid == 0xFFFFFFFF) return {st::kInvalidField};
    if (e.nsid == 0 || e.nsid > nn() || !ns[e.nsid - 1].allocated) return {st::kInvalidNamespace};
    std::vector<uint8_t> d(4096);
    Status s = from_host(e, d.data(), d.size());
    if (!s.ok()) return {s};
    // The host sends a controller list: a 16-bit count, then 16-bit identifiers. The loop stops at
    // 2047 entries, whose last one ends exactly at byte 4096, whatever the count claims. An empty
    // list or any foreign identifier fails the command before the namespace is touched; repeating
    // our own identifier is harmless.
    uint16_t count = get16(&d[0]);
    bool ours = false;
    for (uint32_t i = 0; i < count && i < 2047; ++i) {
        uint16_t id = get16(&d[2 + 2 * i]);
        if (id != cfg.cntlid) return {st::kControllerListInvalid};
        ours = true;
    }
    if (!ours) return {st::kControllerListInvalid};
    Namespace& n = ns[e.nsid - 1];
    if (sel == 0) {
        if (n.attached) return {st::kNsAlreadyAttached};
        n.attached = true;
    } else {
        if (!n.attached) return {st::kNsNotAttached};
        n.attached = false;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Firmware, format, security

Result Controller::Impl::firmware_download(const Sqe& e) {
    // Length is a zero-based dword count and offset a plain one: a first piece of 4096 bytes has
    // dword 10 = 1023 and dword 11 = 0, the next has dword 11 = 1024, which matches the 4096 bytes
    // collected so far.
    uint64_t len = (uint64_t(e.cdw10) + 1) * 4, off = uint64_t(e.cdw11) * 4;
    if (len > max_transfer()) return {st::kInvalidField};
    // Pieces arrive in order; a piece that starts anywhere but the end of the image (or 0, restarting)
    // overlaps or leaves a gap.
    if (off != 0 && off != fw_image.size()) return {st::kOverlappingRange};
    std::vector<uint8_t> d(len);
    Status s = from_host(e, d.data(), len);
    if (!s.ok()) return {s};
    // Offset 0 starts over, but only once the new piece has arrived, so a failed transfer keeps
    // the image collected before.
    if (off == 0) fw_image.clear();
    fw_image.insert(fw_image.end(), d.begin(), d.end());
    return {};
}

Result Controller::Impl::firmware_commit(const Sqe& e) {
    uint8_t fs = e.cdw10 & 7, ca = (e.cdw10 >> 3) & 7;
    if (fs > 2) return {st::kInvalidFirmwareSlot};
    // Slot 0 leaves the choice to the controller, which takes slot 1.
    uint8_t slot = fs ? fs : 1;
    switch (ca) {
        case 0:  // replace the slot's image
        case 1:  // replace and activate at the next reset
        case 3:  // replace and activate now
            if (fw_image.size() < 8) return {st::kInvalidFirmwareImage};
            // The revision a real image would carry: its first 8 bytes.
            fw_slot[slot].assign(reinterpret_cast<const char*>(fw_image.data()), 8);
            // A commit uses up the downloaded image; another replacing commit needs a new download
            // first.
            fw_image.clear();
            if (ca == 1) fw_next = slot;
            if (ca == 3) fw_active = slot;
            return {};
        case 2:  // activate an existing image at the next reset
            if (fw_slot[slot].empty()) return {st::kInvalidFirmwareImage};
            fw_next = slot;
            return {};
        default: return {st::kInvalidField};
    }
}

// Works in two passes: the first checks every target, the second changes them, so an unsuitable
// format is refused before any namespace loses data. FFFFFFFFh stands for all attached namespaces.
Result Controller::Impl::format(const Sqe& e) {
    uint8_t lbaf = e.cdw10 & 0xF, pi = (e.cdw10 >> 5) & 7, ses = (e.cdw10 >> 9) & 7;
    if (lbaf >= kLbaFormats || pi != 0) return {st::kInvalidFormat};
    if (ses > 2) return {st::kInvalidField};
    std::vector<Namespace*> targets;
    if (e.nsid == 0xFFFFFFFF) {
        for (Namespace& n : ns)
            if (n.allocated && n.attached) targets.push_back(&n);
    } else {
        Namespace* n = active_ns(e.nsid);
        if (!n) return {st::kInvalidNamespace};
        targets.push_back(n);
    }
    // The new block size has to be a multiple of the storage's: storage with 512-byte blocks takes
    // 512 and 4096, storage with 4096-byte blocks refuses 512.
    for (Namespace* n : targets)
        if (n->storage->block_size() > lba_size(lbaf) || lba_size(lbaf) % n->storage->block_size())
            return {st::kInvalidFormat};
    VTime delay = cfg.format_delay;
    for (Namespace* n : targets) {
        // All blocks are trimmed whichever secure erase setting was chosen. The delays add up over
        // the namespaces and go back in the Result, also on failure; a failed trim ends the loop
        // with the earlier namespaces already formatted.
        IoResult r = trim_blocks(*n->storage, 0, n->storage->block_count());
        delay += r.delay;
        if (!r.ok()) return {storage_status(r.status), 0, delay};
        set_format(*n, lbaf);
        // Error marks and LBA ranges refer to the old block numbers and contents, so they go with
        // the data.
        n->uncorrectable.clear();
        n->lba_ranges.clear();
    }
    return {st::kSuccess, 0, delay};
}

Result Controller::Impl::security(const Sqe& e, bool send) {
    uint8_t secp = uint8_t(e.cdw10 >> 24);
    uint32_t tl = e.cdw11;
    if (tl > max_transfer()) return {st::kInvalidField};
    if (send) {
        if (secp != kEchoProtocol) return {st::kInvalidField};
        std::vector<uint8_t> d(tl);
        Status s = from_host(e, d.data(), tl);
        // The mailbox is replaced only after a complete transfer and keeps its contents when read,
        // so a receive can be repeated.
        if (s.ok()) security_buffer = d;
        return {s};
    }
    std::vector<uint8_t> d;
    if (secp == 0x00) {
        // Supported security protocols: 00h and the echo mailbox.
        d.assign(10, 0);
        // The length of the protocol list is big-endian in bytes 6 and 7; 2 covers the two entries
        // that follow.
        d[7] = 2;
        d[8] = 0x00;
        d[9] = kEchoProtocol;
    } else if (secp == kEchoProtocol) {
        d = security_buffer;
    } else {
        return {st::kInvalidField};
    }
    // Fits the answer to the length asked for, cutting it or filling with zeros: 512 bytes of the
    // protocol list are its 10 bytes and 502 zeros.
    d.resize(tl, 0);
    return {to_host(e, d.data(), tl)};
}

}  // namespace sim::nvme
