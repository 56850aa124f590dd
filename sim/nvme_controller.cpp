// NVMe controller model: PCI function, registers, queues, interrupts, data pointers and fault injection.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <type_traits>

#include "nvme_internal.h"

namespace sim::nvme {

namespace {
// Models the host-visible side of an NVMe controller, from register accesses through queue
// processing to completions and interrupts. The host sets the admin queue registers before CC.EN;
// a submission doorbell then records a tail, and run_sq() later fetches entries by DMA, executes
// them and posts completions. State is guarded either by Whole, mostly through locked(), or by one
// queue's shard mutex in the shard_ functions. Interrupts and doorbell kicks are collected in
// Effects under a lock and handed over after it is released. reset_locked() raises the generation
// number, which makes older kicks, timers and data transfers void.
constexpr uint32_t kCstsRdy = 1u << 0, kCstsCfs = 1u << 1, kCstsShstMask = 3u << 2;
constexpr uint32_t kShstOccurring = 1u << 2, kShstComplete = 2u << 2;

// Doubles from 1 until v is reached, so 0 gives 1, 0x4000 stays 0x4000 and 0x4010 gives 0x8000.
uint64_t round_pow2(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}
}  // namespace

// The limits are applied first because the queue arrays, the doorbell area and the BAR layout are
// all sized from the clamped values.
Controller::Impl::Impl(Scheduler& s, ControllerConfig c) : sched(s), cfg(std::move(c)) {
    if (cfg.max_io_queues == 0) cfg.max_io_queues = 1;
    if (cfg.max_io_queues > 0xFFFE) cfg.max_io_queues = 0xFFFE;
    if (cfg.msix_vectors > 2048) cfg.msix_vectors = 2048;
    // Queue 0 is the admin queue, so the arrays hold one entry more than the number of I/O queues
    // and a queue id indexes them directly.
    sq.resize(size_t(cfg.max_io_queues) + 1);
    cq.resize(size_t(cfg.max_io_queues) + 1);
    counts.resize(sq.size());
    wce = cfg.volatile_write_cache;

    // Configuration space: a mass-storage NVM Express function (class 01, subclass 08, interface 02),
    // BAR0/BAR1 one 64-bit memory BAR, BAR2-BAR5 unused, MSI and MSI-X capabilities.
    uint64_t doorbells_end = reg::kDoorbells + 2ull * (cfg.max_io_queues + 1) * stride();
    // The MSI-X table starts on the first page boundary after the doorbells. With doorbells from
    // 0x1000, 64 I/O queues and a stride of 4, they end at 0x1000 + 2 * 65 * 4 = 0x1208 and the
    // table starts at 0x2000.
    uint64_t table_off = (doorbells_end + kPage - 1) & ~(kPage - 1);
    // The size must be a power of two, because config_write() builds the BAR's address mask from
    // bar0_size - 1.
    bar0_size = round_pow2(std::max<uint64_t>(table_off + 16ull * std::max<uint32_t>(cfg.msix_vectors, 1) + 8, 0x4000));
    put16(&config[0x00], cfg.vendor_id);
    put16(&config[0x02], cfg.device_id);
    put16(&config[0x04], 0x0006);  // memory space, bus master
    put16(&config[0x06], 0x0010);  // capabilities list
    config[0x08] = 0x01;           // revision
    config[0x09] = 0x02;
    config[0x0A] = 0x08;
    config[0x0B] = 0x01;
    put32(&config[0x10], uint32_t(cfg.bar0_address) | 0x4);  // 64-bit memory BAR
    put32(&config[0x14], uint32_t(cfg.bar0_address >> 32));
    put16(&config[0x2C], cfg.subsystem_vendor_id);
    put16(&config[0x2E], cfg.subsystem_id);
    // Head of the capability list: MSI at 0x40, whose next pointer leads to MSI-X at 0x50, or is 0
    // to end the list when there are no vectors.
    config[0x34] = 0x40;
    config[0x3D] = 0x01;  // INTA
    config[0x40] = 0x05;  // MSI: one message, 64-bit
    config[0x41] = cfg.msix_vectors ? 0x50 : 0x00;
    put16(&config[0x42], 0x0080);
    if (cfg.msix_vectors) {
        config[0x50] = 0x11;
        // The table size field is zero-based: 32 vectors are stored as 31.
        put16(&config[0x52], uint16_t(cfg.msix_vectors - 1));
        // The low three bits of this register select the BAR. The page-aligned offset leaves them
        // 0, which means BAR0; the pending-bit offset below, a multiple of 16, does the same.
        put32(&config[0x54], uint32_t(table_off));             // table in BAR0
        put32(&config[0x58], uint32_t(table_off + 16ull * cfg.msix_vectors));  // pending bits in BAR0
    }

    fw_slot[1] = cfg.firmware;
    if (cfg.vendor_log.empty()) {
        vendor_log.assign(512, 0);
        vendor_log[48] = 3;  // wear of the two kinds of cells, in percent
        vendor_log[56] = 7;
    } else {
        vendor_log = cfg.vendor_log;
    }

    // The id given to an entry that names none: one past the last accepted namespace. Entries
    // asking for 0, 5 and 0 become 1, 5 and 6.
    uint32_t next = 1;
    for (const NamespaceConfig& nc : cfg.namespaces) {
        uint32_t id = nc.nsid ? nc.nsid : next;
        // The range test comes before ns[id - 1] is read. A refused entry is recorded and skipped,
        // and next stays where it was, so the remaining entries are still set up.
        if (id == 0 || id > kMaxNamespaces || ns[id - 1].allocated || !nc.storage) {
            fault("namespace configuration refused: nsid " + std::to_string(id));
            continue;
        }
        Namespace& n = ns[id - 1];
        n.storage = nc.storage;
        n.allocated = true;
        n.attached = nc.attached;
        n.lba_range_attributes = nc.lba_range_attributes;
        // The requested format is tried first, then formats 0 and 1, so a namespace can come up
        // with another format than the one configured.
        if (!set_format(n, nc.lba_format) && !set_format(n, 0) && !set_format(n, 1)) {
            fault("namespace " + std::to_string(id) + ": storage fits no LBA format");
            // Undoes the fields set above, so the slot counts as free again and a later entry may
            // use the same id.
            n = Namespace{};
            continue;
        }
        next = id + 1;
    }
}

// The namespace count reported is a highest id, not a tally: with only ids 1 and 5 allocated and
// nothing else configured, it is 5. An explicit setting wins but is capped at the array size, and
// namespace management exposes the full range.
uint32_t Controller::Impl::nn() const {
    if (cfg.nn) return std::min<uint32_t>(cfg.nn, kMaxNamespaces);
    if (ns_management()) return kMaxNamespaces;
    uint32_t hi = 0;
    for (uint32_t i = 0; i < kMaxNamespaces; ++i)
        if (ns[i].allocated) hi = i + 1;
    return hi;
}

// Packs the capability fields: queue entries from bit 0, contiguous queues at bit 16, the timeout
// in 500 ms units from bit 24, the doorbell stride from bit 32. read_reg() returns it in two
// halves.
uint64_t Controller::Impl::cap() const {
    return uint64_t(cfg.mqes) | (uint64_t(cfg.cqr) << 16) | (uint64_t(cfg.timeout_500ms) << 24) |
           (uint64_t(cfg.dstrd & 0xF) << 32) | (1ull << 37);  // NVM command set; MPSMIN = MPSMAX = 4 KiB
}

// Transfer and error counts are kept per queue, so the totals exist only in the copy made here;
// the stored base record is not changed.
Controller::Impl::Health Controller::Impl::health_now() const {
    Health h = health;
    for (const QueueCounts& q : counts) {
        h.data_read += q.data_read;
        h.data_written += q.data_written;
        h.reads += q.reads;
        h.writes += q.writes;
        h.media_errors += q.media_errors;
    }
    return h;
}

// True while some queue has a transfer in progress. run_sq() moves data with no lock held, so
// holding the whole controller does not by itself mean that storage is idle.
bool Controller::Impl::data_moving() const {
    for (const QueueCounts& q : counts)
        if (q.moving != 0) return true;
    return false;
}

// Storage may still be in use by a transfer running outside the locks. Its reference is then
// parked in retired, while the namespace slot is cleared at once.
void Controller::Impl::drop_namespace(Namespace& n) {
    if (n.storage && data_moving()) retired.push_back(std::move(n.storage));
    n = Namespace{};
}

// Called at the end of each locked() section, so parked storage is released by the first such
// section that finds no data moving.
void Controller::Impl::drop_retired() {
    if (!retired.empty() && !data_moving()) retired.clear();
}

// Has a mutex of its own, so it can be called under the whole controller's lock or under a single
// shard. After 1024 entries new ones are discarded and the earliest are kept.
void Controller::Impl::fault(std::string what) {
    std::lock_guard<std::mutex> g(faults_mu);
    if (faults.size() < 1024) faults.push_back(std::move(what));
}

// Runs f with the whole controller held, then takes its side effects out and performs them after
// unlocking. Code that changes state which may raise an interrupt or start commands must run in
// here, or its effects wait in fx until the next locked section.
template <class F>
void Controller::Impl::locked(F&& f) {
    Effects out;
    std::vector<std::pair<VTime, std::function<void()>>> timed;
    uint64_t gen = 0;
    PciInterruptSink* s = nullptr;
    {
        Whole g(*this);
        f();
        // Must follow f() and precede the swap, so that a change of the INTx level caused by f
        // leaves with this batch.
        update_intx();
        drop_retired();
        std::swap(out, fx);
        timed.swap(sched_out);
        gen = generation;
        // A removed controller gets no sink, so interrupts collected in this section are
        // discarded.
        s = removed ? nullptr : sink;
    }
    for (auto& [at, fn] : timed) sched.schedule(at, std::move(fn));
    deliver(out, s, gen);
}

void Controller::Impl::deliver(const Effects& out, PciInterruptSink* s, uint64_t gen) {
    // Handed over with no lock held: the interrupt routine may read and write registers at once, and
    // the kernel may switch threads inside either call.
    if (s)
        for (const Irq& i : out.irqs) i.intx ? s->intx(i.value != 0) : s->message(i.value);
    // A doorbell only records the tail; the commands run after the writer's locked section (at once
    // unless the machine runs free), so that the driver's locks do not cover the controller's work.
    static_assert(sizeof(Kick) <= 16 && std::is_trivially_copyable_v<Kick>, "held in std::function's own room");
    // The kick carries the generation read under the lock. If a reset comes before it runs,
    // run_sq() sees the mismatch and leaves the new queues alone.
    for (uint16_t qid : out.rung) sched.run_when_unlocked(Kick{this, qid, gen});
}

// Schedules f for a later time, to run only if no reset has happened by then. It runs inside
// locked(), so completions and interrupts it causes are delivered in the normal way.
template <class F>
void Controller::Impl::later_in_generation(VTime at, F f) {
    uint64_t gen = generation;
    // A weak reference, so that a timer still waiting does not keep a destroyed controller alive.
    std::weak_ptr<Impl> self = weak_from_this();
    later(at, [self, gen, f] {
        auto p = self.lock();
        if (!p) return;
        p->locked([&] {
            if (p->generation == gen) f(*p);
        });
    });
}

// ---------------------------------------------------------------------------------------------------------
// Registers

uint32_t Controller::Impl::read_reg(uint64_t off) {
    // 64-bit registers are read as two 32-bit halves. mmio_read32() has already rejected unaligned
    // offsets, so no case is needed for them.
    switch (off) {
        case reg::kCap: return uint32_t(cap());
        case reg::kCap + 4: return uint32_t(cap() >> 32);
        case reg::kVs: return cfg.version;
        // Both the mask-set and the mask-clear register read back the current mask.
        case reg::kIntms:
        case reg::kIntmc: return intms;
        case reg::kCc: return cc;
        case reg::kCsts: return csts;
        case reg::kAqa: return aqa;
        case reg::kAsq: return uint32_t(asq);
        case reg::kAsq + 4: return uint32_t(asq >> 32);
        case reg::kAcq: return uint32_t(acq);
        case reg::kAcq + 4: return uint32_t(acq >> 32);
        default: return 0;  // reserved registers and the write-only doorbells read as zero
    }
}

void Controller::Impl::write_reg(uint64_t off, uint32_t v) {
    // Doorbells reach this point for the admin queue, and for I/O queues when the shard path in
    // mmio_write32() declined the write.
    if (off >= reg::kDoorbells) {
        doorbell(off, v, fx);
        return;
    }
    switch (off) {
        case reg::kIntms:
            intms |= v;
            break;
        case reg::kIntmc: {
            // Computed before the mask changes, to find the bits that really go from masked to
            // unmasked. With intms = 3 and v = 1, unmasked is 1 and the mask becomes 2.
            uint32_t unmasked = v & intms;
            intms &= ~v;
            // A single MSI that fell while masked is sent once unmasked.
            if (mode == PciFunction::IrqMode::Msi && (unmasked & 1) && (msi_pending & 1)) {
                msi_pending &= ~1u;
                fx.irqs.push_back({false, 0});
            }
            break;
        }
        case reg::kCc: write_cc(v); break;
        // Keeps the two zero-based 12-bit queue sizes; 0x001F001F means 32 entries for both admin
        // queues.
        case reg::kAqa: aqa = v & 0x0FFF0FFF; break;
        // Each half is replaced on its own, so the host may write the two halves in either order.
        case reg::kAsq: asq = (asq & ~0xFFFFFFFFull) | v; break;
        case reg::kAsq + 4: asq = (asq & 0xFFFFFFFFull) | (uint64_t(v) << 32); break;
        case reg::kAcq: acq = (acq & ~0xFFFFFFFFull) | v; break;
        case reg::kAcq + 4: acq = (acq & 0xFFFFFFFFull) | (uint64_t(v) << 32); break;
        case reg::kNssr: break;  // no subsystem reset
        default: break;          // read-only or reserved
    }
}

void Controller::Impl::write_cc(uint32_t v) {
    // The old value is kept because the steps below act on changes: EN rising, EN falling, and the
    // shutdown notice going from zero to nonzero. Writing the same value again does nothing.
    uint32_t old = cc;
    cc = v;
    bool en = v & 1, was = old & 1;
    enabled = en;
    if (!was && en) {
        // A new session forgets the previous shutdown, so a power cut from here on counts as
        // unsafe until another notice has been carried out.
        csts &= ~kCstsShstMask;
        clean_shutdown = false;
        uint32_t asqs = (aqa & 0xFFF) + 1, acqs = ((aqa >> 16) & 0xFFF) + 1;
        std::string bad;
        if (((v >> 7) & 0xF) != 0) bad = "CC.MPS is not 4 KiB";
        else if (((v >> 4) & 0x7) != 0) bad = "CC.CSS is not the NVM command set";
        else if (asqs < 2 || acqs < 2) bad = "admin queue of fewer than 2 entries";
        else if (asq == 0 || acq == 0 || (asq & 0xFFF) || (acq & 0xFFF)) bad = "ASQ or ACQ not a page address";
        // A refused enable leaves CC.EN set with the fatal status raised and no ready bit. The
        // host recovers by clearing EN, since reset_locked() drops the fatal bit unless
        // set_fatal() was used.
        if (!bad.empty()) {
            fault("enable refused: " + bad);
            csts |= kCstsCfs;
            return;
        }
        // A firmware slot waiting for activation takes effect on a successful enable; 0 means none
        // is waiting.
        if (fw_next) {
            fw_active = fw_next;
            fw_next = 0;
        }
        sq[0] = SubQueue{true, asq, asqs, 0, 0, 0};
        cq[0] = CplQueue{};
        cq[0].exists = true;
        cq[0].base = acq;
        cq[0].size = acqs;
        // The admin submission queue is the one user of this completion queue.
        cq[0].sq_refs = 1;
        // The admin queues exist at this point, but without the ready bit doorbell() refuses every
        // write.
        if (ready_never || fatal) return;
        if (cfg.ready_delay == 0) {
            csts |= kCstsRdy;
            return;
        }
        // The state is tested again because removal or a fatal error may come during the delay. A
        // disable in between raises the generation, which cancels the timer.
        later_in_generation(sched.now() + cfg.ready_delay, [](Impl& c) {
            if (c.enabled && !c.removed && !c.fatal) c.csts |= kCstsRdy;
        });
    } else if (was && !en) {
        // Must come before the timer below is set. The reset raises the generation, and a timer
        // created earlier would carry the old number and never clear the ready bit.
        reset_locked();
        if (cfg.reset_delay == 0) {
            csts &= ~kCstsRdy;
        } else {
            // Enabling again does not raise the generation, so this timer may fire in the new
            // session; the enabled test keeps it from clearing that session's ready bit.
            later_in_generation(sched.now() + cfg.reset_delay, [](Impl& c) {
                if (!c.enabled) c.csts &= ~kCstsRdy;
            });
        }
    }
    uint32_t shn = (v >> 14) & 3, old_shn = (old >> 14) & 3;
    if (shn && !old_shn && !(was && en)) {
        // The standard gives the notice to an enabled controller; a disabled one has already dropped
        // its volatile cache, so there is nothing left to write. Nothing is flushed; the host is told
        // the shutdown is done (it is: nothing remains), and its mistake is recorded.
        fault("shutdown notice while the controller is disabled: nothing flushed");
        csts = (csts & ~kCstsShstMask) | kShstComplete;
        return;
    }
    if (shn && !old_shn) {
        // A shutdown notice: the controller writes its caches to the media and reports completion. A
        // cache it cannot write back (its flush fails) leaves the shutdown occurring: the standard has no
        // status for a failed shutdown, and reporting it complete would call lost writes safe.
        csts = (csts & ~kCstsShstMask) | kShstOccurring;
        bool written = true;
        // flush() stands on the left of && so that it runs for each namespace, even after an
        // earlier one has failed.
        for (Namespace& n : ns)
            if (n.allocated && n.storage) written = n.storage->flush().ok() && written;
        // power_cut() reads this to decide whether the loss of power counts as an unsafe shutdown.
        clean_shutdown = written;
        if (shutdown_never || !written) return;
        if (cfg.shutdown_delay == 0) {
            csts = (csts & ~kCstsShstMask) | kShstComplete;
            return;
        }
        // A reset during the delay cancels this timer through the generation. The setting and the
        // status are tested again because either may have changed since.
        later_in_generation(sched.now() + cfg.shutdown_delay, [](Impl& c) {
            if (!c.shutdown_never && ((c.csts & kCstsShstMask) == kShstOccurring))
                c.csts = (c.csts & ~kCstsShstMask) | kShstComplete;
        });
    }
}

// Drops queues, waiting commands and interrupt state. The admin queue registers, namespaces,
// firmware slots and counters are kept, so the host can enable again without rewriting the queue
// addresses. The ready bit is left to write_cc(), which may clear it after a delay.
void Controller::Impl::reset_locked() {
    // Void from here on are kicks and timers created earlier, and data transfers whose io.gen
    // holds the old number.
    ++generation;
    pending.clear();
    for (auto& q : sq) q = SubQueue{};
    for (auto& q : cq) q = CplQueue{};
    aer_outstanding.clear();
    queues_set = false;
    nsqa = ncqa = 0;
    intms = 0;
    msi_pending = 0;
    wce = cfg.volatile_write_cache;
    coalescing = 0;
    power_state = 0;
    if (!fatal) csts &= ~kCstsCfs;
}

// ---------------------------------------------------------------------------------------------------------
// Queues

void Controller::Impl::doorbell(uint64_t off, uint32_t v, Effects& out) {
    uint64_t rel = off - reg::kDoorbells;
    if (rel % stride()) {
        fault("write between doorbells at offset " + std::to_string(off));
        return;
    }
    // Doorbells alternate, tail then head, for each queue. With a stride of 4, offset 0x0C is
    // index 3: queue 1, completion head.
    uint64_t idx = rel / stride();
    uint64_t qid = idx / 2;
    bool is_cq = idx & 1;
    if (!(csts & kCstsRdy) || (csts & kCstsCfs)) {
        fault("doorbell written while the controller is not ready");
        return;
    }
    // The queue the doorbell names, or nullptr once a bad queue or value has been faulted.
    auto named_queue = [&](auto& queues, const std::string& pointer, const std::string& kind) {
        using Q = std::remove_reference_t<decltype(queues[0])>;
        if (qid >= queues.size() || !queues[qid].exists) {
            fault(pointer + " doorbell of " + kind + " queue " + std::to_string(qid) + ", which does not exist");
            return static_cast<Q*>(nullptr);
        }
        Q& q = queues[qid];
        // A value out of range is refused before it is stored, so head and tail stay below the
        // queue size and the ring arithmetic holds.
        if (v >= q.size) {
            fault(pointer + " doorbell value " + std::to_string(v) + " beyond " + kind + " queue " + std::to_string(qid));
            return static_cast<Q*>(nullptr);
        }
        return &q;
    };
    if (!is_cq) {
        SubQueue* named = named_queue(sq, "tail", "submission");
        if (!named) return;
        SubQueue& q = *named;
        q.tail = v;
        // One kick per queue is enough, since run_sq() works through the entries up to the tail it
        // finds.
        if (std::find(out.rung.begin(), out.rung.end(), uint16_t(qid)) == out.rung.end())
            out.rung.push_back(uint16_t(qid));
    } else {
        CplQueue* named = named_queue(cq, "head", "completion");
        if (!named) return;
        CplQueue& q = *named;
        q.head = v;
        bool wrote = false;
        // One slot stays empty so that a full ring differs from an empty one. With size 4, head 1
        // and tail 3, one entry fits; the tail is then 0, and (0 + 1) % 4 equals the head, so the
        // loop stops.
        while (!q.overflow.empty() && (q.tail + 1) % q.size != q.head) {
            Cqe c = q.overflow.front();
            q.overflow.pop_front();
            // Written directly, not through post(), which would put the entry back at the end
            // while others are still waiting.
            put_cqe(q, c);
            wrote = true;
        }
        // One signal covers all the entries moved in this call.
        if (wrote) signal(q, out);
    }
}

// Each round first tries the queue's own shard and falls back to the whole controller for commands
// the shard cannot handle. No lock is held between rounds, so the checks are repeated every time.
void Controller::Impl::run_sq(uint16_t qid, uint64_t gen) {
    // Bounded: at most one queue's worth per doorbell.
    for (uint32_t n = 0;; ++n) {
        DataIo io;
        // Admin commands go straight to the whole controller.
        Step step = qid == 0 ? Step::kWhole : shard_fetch(qid, gen, n, io);
        if (step == Step::kDone) return;
        if (step == Step::kWhole) {
            bool ran = false;
            locked([&] {
                if (generation != gen || removed || (csts & kCstsCfs) || qid >= sq.size()) return;
                SubQueue& q = sq[qid];
                if (!q.exists || q.head == q.tail || n >= q.size) return;
                Sqe e;
                if (!mem.dma_read(q.base + uint64_t(q.head) * sizeof(Sqe), &e, sizeof e)) {
                    fault("submission queue " + std::to_string(qid) + " entry in unmapped memory");
                    return;
                }
                // The head moves before the command executes, so the head value reported in its
                // completion already covers this entry.
                q.head = (q.head + 1) % q.size;
                ran = true;
                // A data command is only prepared here and finishes after the lock is released;
                // other commands run to their end inside this section.
                if (!take_data_io(qid, e, io)) execute(qid, e);
            });
            if (!ran) return;
            if (!io.taken) continue;
        }
        // Runs without a lock, so other queues can make progress during the copy. Whatever it
        // relies on may have changed by the time shard_finish() looks again.
        move_data(io);
        if (!shard_finish(io)) locked([&] { finish_data_io(io); });
    }
}

// Takes one data command under the queue's shard. kTaken means io is ready to move, kDone that
// there is nothing left to run, and kWhole that the caller must repeat the fetch with the whole
// controller held.
Controller::Impl::Step Controller::Impl::shard_fetch(uint16_t qid, uint64_t gen, uint32_t n, DataIo& io) {
    std::lock_guard<std::mutex> g(shard_mu(qid));
    if (generation != gen || removed || (csts & kCstsCfs) || qid >= sq.size()) return Step::kDone;
    // Interrupt state that is not local to a queue needs the whole controller: update_intx(), for
    // one, scans the completion queues and runs only in locked().
    if (!queue_local_irqs()) return Step::kWhole;
    SubQueue& q = sq[qid];
    if (!q.exists || q.head == q.tail || n >= q.size) return Step::kDone;
    Sqe e;
    if (!mem.dma_read(q.base + uint64_t(q.head) * sizeof(Sqe), &e, sizeof e)) {
        fault("submission queue " + std::to_string(qid) + " entry in unmapped memory");
        return Step::kDone;
    }
    // Left where it is, the whole controller reads the entry again and runs it.
    if (!take_data_io(qid, e, io)) return Step::kWhole;
    q.head = (q.head + 1) % q.size;
    return Step::kTaken;
}

// Completes a moved data command under its shard. It returns false before changing anything, so
// finish_data_io() can do the complete job; true means the command is fully dealt with.
bool Controller::Impl::shard_finish(const DataIo& io) {
    Effects out;
    PciInterruptSink* s = nullptr;
    {
        std::lock_guard<std::mutex> g(shard_mu(io.qid));
        // A reset or a deleted queue while the data moved: the command died with its queue.
        if (io.gen != generation || removed || io.qid >= sq.size() || !sq[io.qid].exists) {
            moved(io);
            return true;
        }
        // A late completion waits among the pending commands; a write over blocks written uncorrectable
        // clears them: both change state of the whole controller.
        if (io.delay != 0 || !queue_local_irqs()) return false;
        const Namespace& n = ns[io.nsid - 1];
        if (io.write && io.status.ok() && !n.uncorrectable.empty()) return false;
        const uint16_t cqid = sq[io.qid].cqid;
        // Queues that share no shard would need two locks at once: the whole controller takes them.
        if (&shard_mu(cqid) != &shard_mu(io.qid)) return false;
        moved(io);
        account(io);
        Cqe c{};
        c.sqid = io.qid;
        c.cid = io.e.cid();
        // The status goes into the upper 15 bits of this half-word; put_cqe() fills bit 0 with the
        // phase.
        c.status = uint16_t(io.status.field() >> 16);
        c.sqhd = uint16_t(sq[io.qid].head);
        post(cqid, c, out);
        s = sink;
    }
    // Posting a completion adds interrupts but no rung queues, so the generation passed here is
    // not used.
    deliver(out, s, 0);
    return true;
}

// Returns true when the write needs no more work, which includes a removed controller ignoring it.
// False comes before any change, so mmio_write32() can safely repeat the write through locked().
bool Controller::Impl::shard_doorbell(uint64_t off, uint32_t v) {
    Effects out;
    PciInterruptSink* s = nullptr;
    uint64_t gen = 0;
    const uint64_t qid = (off - reg::kDoorbells) / stride() / 2;
    {
        std::lock_guard<std::mutex> g(shard_mu(uint32_t(qid)));
        if (removed) return true;
        if (!queue_local_irqs()) return false;
        doorbell(off, v, out);
        s = sink;
        gen = generation;
    }
    deliver(out, s, gen);
    return true;
}

// A command is counted before the fault rules are consulted, so faulted ones count too. A status
// rule replaces execution; with the other actions the command really runs and only its completion
// is altered.
void Controller::Impl::execute(uint16_t qid, const Sqe& e) {
    bool admin = qid == 0;
    ++counts[qid].executed[e.opcode()];
    const FaultRule* rule = match_fault(admin, e);
    Result r;
    if (rule && rule->action == FaultRule::Action::kStatus)
        r.status = rule->status;
    else
        r = admin ? exec_admin(e) : exec_io(e);
    // A parked command gets no completion now, and the matched rule is not applied to it.
    if (r.parked) return;
    complete(qid, e, r, rule);
}

// Builds the completion, applies the rule's change, and either posts at once or files the entry
// under pending. Needs the whole controller, as it uses the shared token counter and the pending
// table.
void Controller::Impl::complete(uint16_t qid, const Sqe& e, const Result& r, const FaultRule* rule) {
    bool admin = qid == 0;
    Cqe c{};
    c.dw0 = r.dw0;
    c.sqid = qid;
    c.cid = e.cid();
    c.status = uint16_t(r.status.field() >> 16);
    VTime delay = r.delay + (admin ? cfg.admin_delay : 0);
    bool drop = false;
    if (rule) {
        switch (rule->action) {
            case FaultRule::Action::kDrop: drop = true; break;
            case FaultRule::Action::kDelay: delay += rule->delay; break;
            case FaultRule::Action::kWrongCid: c.cid = rule->value; break;
            case FaultRule::Action::kWrongSqid: c.sqid = rule->value; break;
            case FaultRule::Action::kStatus: break;
        }
    }
    uint16_t cqid = sq[qid].cqid;
    if (!drop && delay == 0) {
        // The submission head is filled in at posting time; for delayed completions
        // complete_later() does the same, so the host sees the current value.
        c.sqhd = uint16_t(sq[qid].head);
        post(cqid, c);
        return;
    }
    uint64_t token = next_token++;
    pending[token] = Pending{qid, e.cid(), cqid, c, drop};
    // A dropped command is entered in pending but gets no timer, so it stays outstanding and the
    // host sees no completion.
    if (!drop) complete_later(token, sched.now() + delay);
}

// Returns the first rule, in the order added, whose conditions all hold, and uses up one of its
// hits. The pointer refers into rules, so it is good only while the lock is held and the list is
// unchanged.
const FaultRule* Controller::Impl::match_fault(bool admin, const Sqe& e) {
    uint8_t op = e.opcode();
    for (FaultRule& r : rules) {
        // Zero means used up; a negative count is never lowered and so applies without limit.
        if (r.times == 0) continue;
        if (r.queue == FaultRule::Queue::kAdmin && !admin) continue;
        if (r.queue == FaultRule::Queue::kIo && admin) continue;
        // A negative opcode, cns, fid or nsid in a rule matches anything.
        if (r.opcode >= 0 && r.opcode != op) continue;
        if (r.cns >= 0 && !(admin && op == 0x06 && int(e.cdw10 & 0xFF) == r.cns)) continue;
        if (r.fid >= 0 && !(admin && (op == 0x09 || op == 0x0A) && int(e.cdw10 & 0xFF) == r.fid)) continue;
        if (r.nsid >= 0 && uint32_t(r.nsid) != e.nsid) continue;
        if (r.lba_range) {
            bool ranged = !admin && (op == 0x01 || op == 0x02 || op == 0x04 || op == 0x05 || op == 0x08);
            if (!ranged) continue;
            uint64_t slba = uint64_t(e.cdw10) | (uint64_t(e.cdw11) << 32);
            // The block count in the command is zero-based: start 100 with a count field of 7 ends
            // at block 107. The test below accepts any overlap with the rule's range.
            uint64_t last = slba + (e.cdw12 & 0xFFFF);
            if (slba > r.last_lba || last < r.first_lba) continue;
        }
        // Lets the first matches pass: with skip 2 and times 1, the third matching command is hit
        // and no later one. A rule still skipping does not stop the rules after it.
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        if (r.times > 0) --r.times;
        return &r;
    }
    return nullptr;
}

void Controller::Impl::complete_later(uint64_t token, VTime at) {
    later_in_generation(at, [token](Impl& c) {
        if (c.removed) return;
        // The command may have left pending before the timer fires; a missing token then means
        // there is nothing to post.
        auto it = c.pending.find(token);
        if (it == c.pending.end()) return;
        // Copied out because erasing the entry invalidates the iterator.
        Pending pd = it->second;
        c.pending.erase(it);
        pd.cqe.sqhd = uint16_t(c.sq[pd.sqid].head);
        c.post(pd.cqid, pd.cqe);
    });
}

void Controller::Impl::post(uint16_t cqid, Cqe c, Effects& out) {
    if (removed) return;
    if (cqid >= cq.size() || !cq[cqid].exists) {
        fault("completion for completion queue " + std::to_string(cqid) + ", which does not exist");
        return;
    }
    CplQueue& q = cq[cqid];
    // Once something waits, later completions must wait behind it even if a slot has become free,
    // or the host would see them out of order. No signal is raised here; the head doorbell that
    // frees room does that.
    if (!q.overflow.empty() || (q.tail + 1) % q.size == q.head) {
        q.overflow.push_back(c);  // full: posted when the host frees room
        return;
    }
    put_cqe(q, c);
    signal(q, out);
}

void Controller::Impl::put_cqe(CplQueue& q, Cqe c) {
    // The phase bit tells the host which entries are new. It flips each time the tail wraps, so an
    // entry left from the previous pass carries the opposite value.
    c.status = uint16_t((c.status & ~1u) | (q.phase ? 1 : 0));
    if (!mem.dma_write(q.base + uint64_t(q.tail) * sizeof(Cqe), &c, sizeof c))
        fault("completion entry written to unmapped memory");
    if (++q.tail == q.size) {
        q.tail = 0;
        q.phase = !q.phase;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Interrupts

void Controller::Impl::signal(CplQueue& q, Effects& out) {
    // A completion queue created without interrupts is still filled, and the host has to poll it.
    if (!q.ien) return;
    switch (mode) {
        case PciFunction::IrqMode::Msix:
            out.irqs.push_back({false, q.iv});
            break;
        case PciFunction::IrqMode::Msi:
            // Completions that arrive while masked collapse into one pending bit, so unmasking
            // sends a single message however many there were.
            if (intms & 1)
                msi_pending |= 1;
            else
                out.irqs.push_back({false, 0});
            break;
        case PciFunction::IrqMode::Intx:  // the level follows the queues' state (update_intx)
        case PciFunction::IrqMode::None:
            break;
    }
}

// Works out the INTx level from the completion queues and reports only changes. The line stays
// high while an enabled queue holds entries the host has not consumed, and falls when the mask bit
// is set.
void Controller::Impl::update_intx() {
    if (mode != PciFunction::IrqMode::Intx || removed) return;
    bool level = false;
    if (!(intms & 1))
        for (const CplQueue& q : cq)
            if (q.exists && q.ien && (q.tail != q.head || !q.overflow.empty())) {
                level = true;
                break;
            }
    if (level != intx_level) {
        intx_level = level;
        fx.irqs.push_back({true, level ? 1u : 0u});
    }
}

// ---------------------------------------------------------------------------------------------------------
// Data pointers

Status Controller::Impl::prp_segments(uint64_t prp1, uint64_t prp2, uint64_t len, std::vector<Seg>& out) {
    // Any earlier content of out is discarded. On an error it may hold part of the list, so
    // callers must check the status before using it.
    out.clear();
    if (len == 0) return st::kSuccess;
    if (prp1 & 3) return st::kPrpOffsetInvalid;
    // The first segment ends at its page boundary. For prp1 = 0x1200 and len = 0x3000 it is 0xE00
    // bytes, leaving 0x2200, which takes three list entries of 0x1000, 0x1000 and 0x200 bytes.
    uint64_t first = std::min<uint64_t>(len, kPage - (prp1 & (kPage - 1)));
    out.push_back({prp1, uint32_t(first)});
    uint64_t rem = len - first;
    if (rem == 0) return st::kSuccess;
    // When the rest fits in one page, PRP2 is the data page itself and not a list.
    if (rem <= kPage) {
        if (prp2 & (kPage - 1)) return st::kPrpOffsetInvalid;
        out.push_back({prp2, uint32_t(rem)});
        return st::kSuccess;
    }
    // PRP2 points to a list; the last entry of a list page chains to the next page when more follow.
    if (prp2 & 7) return st::kPrpOffsetInvalid;
    uint64_t entries = (rem + kPage - 1) / kPage;
    uint64_t list = prp2;
    while (entries > 0) {
        uint64_t in_page = (kPage - (list & (kPage - 1))) / 8;
        // The list may start inside a page. At offset 0xFF0 two entries fit; if three are needed,
        // one is used as data and the second points to the next list page. At 0xFF8 only the
        // pointer is read and take is 0.
        uint64_t take = entries <= in_page ? entries : in_page - 1;
        std::vector<uint64_t> e(take + (entries > in_page ? 1 : 0));
        if (!mem.dma_read(list, e.data(), e.size() * 8)) return st::kDataTransferError;
        for (uint64_t i = 0; i < take; ++i) {
            if (e[i] & (kPage - 1)) return st::kPrpOffsetInvalid;
            uint64_t n = std::min<uint64_t>(rem, kPage);
            out.push_back({e[i], uint32_t(n)});
            rem -= n;
        }
        entries -= take;
        if (entries > 0) {
            list = e[take];
            if (list & 7) return st::kPrpOffsetInvalid;
        }
    }
    return st::kSuccess;
}

// Copies to the host segment by segment. The pointers are checked before anything is written, but
// an unmapped segment in the middle leaves the earlier ones already written.
Status Controller::Impl::to_host(const Sqe& e, const void* src, uint64_t len) {
    thread_local std::vector<Seg> segs;  // kept: no allocation per transfer
    Status s = prp_segments(e.prp1, e.prp2, len, segs);
    if (!s.ok()) return s;
    const uint8_t* p = static_cast<const uint8_t*>(src);
    for (const Seg& g : segs) {
        if (!mem.dma_write(g.pa, p, g.len)) return st::kDataTransferError;
        p += g.len;
    }
    return st::kSuccess;
}

// The reverse of to_host(): dst must have room for len bytes and may be partly filled when an
// error is returned.
Status Controller::Impl::from_host(const Sqe& e, void* dst, uint64_t len) {
    thread_local std::vector<Seg> segs;  // kept: no allocation per transfer
    Status s = prp_segments(e.prp1, e.prp2, len, segs);
    if (!s.ok()) return s;
    uint8_t* p = static_cast<uint8_t*>(dst);
    for (const Seg& g : segs) {
        if (!mem.dma_read(g.pa, p, g.len)) return st::kDataTransferError;
        p += g.len;
    }
    return st::kSuccess;
}

// ---------------------------------------------------------------------------------------------------------
// The public face

Controller::Controller(Scheduler& sched, ControllerConfig cfg) : impl_(std::make_shared<Impl>(sched, std::move(cfg))) {}

Controller::~Controller() = default;

void Controller::config_read(uint32_t offset, void* dst, uint32_t bytes) {
    Impl::Whole g(*impl_);
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < bytes; ++i) {
        uint32_t o = offset + i;
        // A removed device reads as all ones, as an empty slot would; bytes past the end of the
        // modelled space read as zero.
        d[i] = impl_->removed ? 0xFF : (o < impl_->config.size() ? impl_->config[o] : 0);
    }
}

void Controller::config_write(uint32_t offset, const void* src, uint32_t bytes) {
    Impl::Whole g(*impl_);
    if (impl_->removed) return;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    auto& c = impl_->config;
    for (uint32_t i = 0; i < bytes && offset + i < c.size(); ++i) {
        uint32_t o = offset + i;
        uint8_t v = s[i];
        // Writable bytes: the command register, the interrupt line, the low byte of MSI control
        // and the high byte of MSI-X control. Apart from the BAR below, writes elsewhere are
        // ignored.
        if (o == 0x04 || o == 0x05 || o == 0x3C || o == 0x42 || o == 0x53) {
            c[o] = v;
        } else if (o >= 0x10 && o < 0x18) {
            // The BAR keeps its type bits and its size alignment.
            uint64_t mask = ~(impl_->bar0_size - 1);
            uint64_t bar = uint64_t(get32(&c[0x10])) | (uint64_t(get32(&c[0x14])) << 32);
            uint64_t shift = uint64_t(o - 0x10) * 8;
            bar = (bar & ~(0xFFull << shift)) | (uint64_t(v) << shift);
            // Clearing the bits below the size is what lets a host measure the BAR: with a
            // 0x4000-byte BAR, writing all ones to the low half reads back as 0xFFFFC004.
            bar = (bar & mask) | 0x4;
            put32(&c[0x10], uint32_t(bar));
            put32(&c[0x14], uint32_t(bar >> 32));
        }
    }
}

uint64_t Controller::bar_size(uint32_t bar) const { return bar == 0 ? impl_->bar0_size : 0; }

uint32_t Controller::mmio_read32(uint32_t bar, uint64_t offset) {
    // Stays all ones for a removed controller and for a refused access.
    uint32_t v = 0xFFFFFFFF;
    impl_->locked([&] {
        if (impl_->removed) return;
        if (bar != 0 || offset + 4 > impl_->bar0_size || (offset & 3)) {
            impl_->fault("register read outside BAR0 or unaligned at " + std::to_string(offset));
            return;
        }
        v = impl_->read_reg(offset);
    });
    return v;
}

void Controller::mmio_write32(uint32_t bar, uint64_t offset, uint32_t value) {
    // An I/O queue's doorbell, where it lies in BAR0, takes its queue's shard only.
    Impl& c = *impl_;
    // Writes that fail these tests go on to the locked path, which checks them again and records
    // the fault.
    if (bar == 0 && offset >= reg::kDoorbells && offset + 4 <= c.bar0_size &&
        (offset - reg::kDoorbells) % c.stride() == 0) {
        const uint64_t qid = (offset - reg::kDoorbells) / c.stride() / 2;
        if (qid != 0 && qid < c.sq.size() && c.shard_doorbell(offset, value)) return;
    }
    impl_->locked([&] {
        if (impl_->removed) return;
        if (bar != 0 || offset + 4 > impl_->bar0_size || (offset & 3)) {
            impl_->fault("register write outside BAR0 or unaligned at " + std::to_string(offset));
            return;
        }
        impl_->write_reg(offset, value);
    });
}

uint32_t Controller::msix_vectors() const { return impl_->cfg.msix_vectors; }

bool Controller::is_io_submission(uint32_t bar, uint64_t offset) const
{
    if (bar != 0 || offset < reg::kDoorbells || (offset - reg::kDoorbells) % impl_->stride() != 0)
        return false;
    // Even indexes are submission tails: index 2 is the tail of queue 1, while index 0 belongs to
    // the admin queue and is excluded.
    const uint64_t index = (offset - reg::kDoorbells) / impl_->stride();
    return index % 2 == 0 && index / 2 != 0;  // a submission tail doorbell of an I/O queue
}

// A null sink forces the mode to None. The line is taken as low for the new sink; if completions
// are waiting, the next locked() section raises it.
void Controller::connect_interrupts(PciInterruptSink* sink, IrqMode mode) {
    Impl::Whole g(*impl_);
    impl_->sink = sink;
    impl_->mode = sink ? mode : IrqMode::None;
    impl_->intx_level = false;
    impl_->msi_pending = 0;
}

void Controller::add_fault(const FaultRule& r) {
    Impl::Whole g(*impl_);
    impl_->rules.push_back(r);
}

void Controller::clear_faults() {
    Impl::Whole g(*impl_);
    impl_->rules.clear();
}

// Read when the controller is enabled, so a ready timer already running is not stopped.
void Controller::set_ready_never(bool never) {
    Impl::Whole g(*impl_);
    impl_->ready_never = never;
}

// Applies from the next enable; a timer already set keeps its old delay.
void Controller::set_ready_delay(VTime delay) {
    Impl::Whole g(*impl_);
    impl_->cfg.ready_delay = delay;
}

// Also read when the shutdown timer fires, so setting it can hold back a shutdown already in
// progress.
void Controller::set_shutdown_never(bool never) {
    Impl::Whole g(*impl_);
    impl_->shutdown_never = never;
}

// After this, registers read as all ones and writes are ignored. The final fall of an INTx line is
// sent from here because locked() passes no sink once removed is set, and it is sent after
// unlocking, as in deliver().
void Controller::surprise_remove() {
    PciInterruptSink* s = nullptr;
    {
        Impl::Whole g(*impl_);
        impl_->removed = true;
        impl_->pending.clear();
        if (impl_->mode == IrqMode::Intx && impl_->intx_level) s = impl_->sink;  // the line falls
        impl_->intx_level = false;
    }
    if (s) s->intx(false);
}

// Unlike the fatal status of a refused enable, this one survives a reset, because reset_locked()
// leaves the bit alone while fatal is set.
void Controller::set_fatal() {
    Impl::Whole g(*impl_);
    impl_->fatal = true;
    impl_->csts |= kCstsCfs;
}

void Controller::raise_async_event(uint8_t type, uint8_t info, uint8_t log_page) {
    impl_->locked([&] {
        // At most 64 events wait; further ones are dropped. Type 1, info 2 and log page 2 are
        // packed as 0x00020201.
        if (impl_->aer_events.size() < 64)
            impl_->aer_events.push_back(uint32_t(type & 7) | (uint32_t(info) << 8) | (uint32_t(log_page) << 16));
        impl_->deliver_aer_locked();
    });
}

void Controller::set_health(const HealthOverride& h) {
    Impl::Whole g(*impl_);
    impl_->health_override = h;
}

// Plays a second host's part in a reservation. A key of 0 removes its registration and any hold;
// when it does hold, this host's own hold ends, so the two never hold together. The generation
// rises on each accepted call, even if nothing else changed.
void Controller::set_other_host(uint32_t nsid, uint64_t key, bool holds, uint8_t rtype) {
    Impl::Whole g(*impl_);
    if (nsid == 0 || nsid > kMaxNamespaces) return;
    Reservation& rv = impl_->ns[nsid - 1].resv;
    rv.other.registered = key != 0;
    rv.other.key = key;
    rv.other.held = key != 0 && holds;
    if (rv.other.held) {
        rv.held = false;
        rv.rtype = rtype;
    }
    ++rv.generation;
}

// Registers and queues are left as they are; only the counters and the storage see the cut.
void Controller::power_cut() {
    Impl::Whole g(*impl_);
    if (!impl_->clean_shutdown) ++impl_->health.unsafe_shutdowns;
    ++impl_->health.power_cycles;
    // Storage stacks may be shared between namespaces: cut each once.
    std::set<Storage*> done;
    for (Namespace& n : impl_->ns)
        if (n.storage && done.insert(n.storage.get()).second) n.storage->power_cut();
}

// Returns a copy made under the list's own mutex, so it does not wait for the controller's lock.
std::vector<std::string> Controller::protocol_faults() const {
    std::lock_guard<std::mutex> g(impl_->faults_mu);
    return impl_->faults;
}

uint64_t Controller::commands_executed(bool admin, uint8_t opcode) const {
    Impl::Whole g(*impl_);
    // Admin commands run on queue 0 only, I/O commands on the others.
    if (admin) return impl_->counts[0].executed[opcode];
    uint64_t n = 0;
    for (size_t q = 1; q < impl_->counts.size(); ++q) n += impl_->counts[q].executed[opcode];
    return n;
}

bool Controller::ready() const {
    Impl::Whole g(*impl_);
    return impl_->csts & kCstsRdy;
}

// Null for an id out of range or a slot without storage. The caller shares ownership, so the
// storage outlives a later removal of the namespace.
std::shared_ptr<Storage> Controller::namespace_storage(uint32_t nsid) const {
    Impl::Whole g(*impl_);
    if (nsid == 0 || nsid > kMaxNamespaces) return nullptr;
    return impl_->ns[nsid - 1].storage;
}

uint32_t Controller::stride() const { return impl_->stride(); }

}  // namespace sim::nvme
