// A minimal host for driving the NVMe controller model at register and queue level in tests: memory in
// simulated physical memory, queue rings, doorbells, completion reaping, an interrupt recorder and a
// manual virtual clock. It is deliberately naive (one command at a time unless a test says otherwise).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nvme_internal.h"
#include "physmem.h"
#include "scheduler.h"

namespace nvmetest {

using namespace sim;
using namespace sim::nvme;

struct IrqRecorder : PciInterruptSink {
    std::vector<uint32_t> messages;
    std::vector<bool> levels;
    bool level = false;
    void message(uint32_t v) override { messages.push_back(v); }
    void intx(bool a) override {
        levels.push_back(a);
        level = a;
    }
};

inline Status status_of(const Cqe& c) { return Status{uint8_t((c.status >> 9) & 7), uint8_t((c.status >> 1) & 0xFF)}; }

inline Sqe cmd(uint8_t opcode, uint32_t nsid = 0) {
    Sqe e{};
    e.cdw0 = opcode;
    e.nsid = nsid;
    return e;
}

inline Sqe rw(uint8_t opcode, uint32_t nsid, uint64_t slba, uint32_t nlb, bool fua = false) {
    Sqe e = cmd(opcode, nsid);
    e.cdw10 = uint32_t(slba);
    e.cdw11 = uint32_t(slba >> 32);
    e.cdw12 = (nlb - 1) | (fua ? 1u << 30 : 0);
    return e;
}

class Host {
public:
    struct Queue {
        uint8_t* sq = nullptr;
        uint8_t* cq = nullptr;
        uint32_t size = 0;
        uint32_t sq_tail = 0;
        uint32_t cq_head = 0;
        bool phase = true;
        uint16_t next_cid = 1;
    };

    explicit Host(ControllerConfig cfg, uint64_t seed = 1) : cfg_(cfg) {
        pm().reset(seed);
        ctl = std::make_unique<Controller>(sched, std::move(cfg));
        queues.resize(size_t(cfg_.max_io_queues) + 1);
    }
    ~Host() {
        ctl.reset();
        for (auto& a : allocs_) {
            pm().unmap(a.first, a.second);
            std::free(a.first);
        }
    }

    static PhysMem& pm() { return PhysMem::instance(); }

    // Zeroed host memory in whole pages; contiguous: one physical run (queues), else scrambled pages.
    uint8_t* alloc(size_t bytes, bool contiguous = false) {
        size_t n = (bytes + 4095) & ~size_t(4095);
        if (n == 0) n = 4096;
        auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, n));
        std::memset(p, 0, n);
        if (contiguous)
            EXPECT_TRUE(pm().map_contiguous(p, n));
        else
            pm().map(p, n);
        allocs_.push_back({p, n});
        return p;
    }
    uint64_t pa(const void* p) { return pm().phys(p); }

    uint32_t r32(uint64_t off) { return ctl->mmio_read32(0, off); }
    void w32(uint64_t off, uint32_t v) { ctl->mmio_write32(0, off, v); }
    uint32_t csts() { return r32(reg::kCsts); }

    // Admin queue of `entries`, CC.EN, and the virtual time RDY needs.
    bool enable(uint32_t entries = 16) {
        Queue& q = queues[0];
        q = Queue{};
        q.size = entries;
        q.sq = alloc(entries * 64, true);
        q.cq = alloc(entries * 16, true);
        w32(reg::kAqa, (entries - 1) | ((entries - 1) << 16));
        uint64_t asq = pa(q.sq), acq = pa(q.cq);
        w32(reg::kAsq, uint32_t(asq));
        w32(reg::kAsq + 4, uint32_t(asq >> 32));
        w32(reg::kAcq, uint32_t(acq));
        w32(reg::kAcq + 4, uint32_t(acq >> 32));
        w32(reg::kCc, 0x00460001);
        sched.advance(cfg_.ready_delay);
        return csts() & 1;
    }

    uint16_t submit(uint16_t qid, Sqe e) {
        Queue& q = queues[qid];
        uint16_t cid = q.next_cid++;
        e.cdw0 = (e.cdw0 & 0xFFFF) | (uint32_t(cid) << 16);
        std::memcpy(q.sq + q.sq_tail * 64, &e, 64);
        q.sq_tail = (q.sq_tail + 1) % q.size;
        w32(ctl->sq_doorbell(qid), q.sq_tail);
        return cid;
    }

    // Completion entries the controller has posted (by phase), consumed, with the head doorbell written.
    std::vector<Cqe> reap(uint16_t qid, bool ring = true) {
        Queue& q = queues[qid];
        std::vector<Cqe> out;
        for (uint32_t n = 0; n < q.size; ++n) {
            Cqe c;
            std::memcpy(&c, q.cq + q.cq_head * 16, 16);
            if (bool(c.status & 1) != q.phase) break;
            out.push_back(c);
            if (++q.cq_head == q.size) {
                q.cq_head = 0;
                q.phase = !q.phase;
            }
        }
        if (!out.empty() && ring) w32(ctl->cq_doorbell(qid), q.cq_head);
        return out;
    }

    // Submits and waits (in virtual time, at most `limit`) for the completion with that command id.
    Cqe run(uint16_t qid, Sqe e, VTime limit = 10 * kVTimePerSec) {
        uint16_t cid = submit(qid, e);
        return wait(qid, cid, limit);
    }
    Cqe wait(uint16_t qid, uint16_t cid, VTime limit = 10 * kVTimePerSec) {
        VTime end = sched.now() + limit;
        for (;;) {
            for (const Cqe& c : reap(qid)) {
                if (c.cid == cid) return c;
                stray.push_back(c);
            }
            if (sched.now() >= end) break;
            sched.advance(std::min<VTime>(kVTimePerMs, end - sched.now()));
        }
        ADD_FAILURE() << "no completion for command " << cid << " on queue " << qid;
        Cqe none{};
        none.status = 0xFFFE;
        return none;
    }
    Cqe admin(Sqe e) { return run(0, e); }

    // Creates I/O queue pair qid (CQ then SQ) of `size` entries on interrupt vector iv.
    void create_io_queue(uint16_t qid, uint32_t size = 16, uint16_t iv = 0, bool ien = true) {
        Queue& q = queues[qid];
        q = Queue{};
        q.size = size;
        q.sq = alloc(size * 64, true);
        q.cq = alloc(size * 16, true);
        Sqe c = cmd(0x05);
        c.prp1 = pa(q.cq);
        c.cdw10 = qid | ((size - 1) << 16);
        c.cdw11 = 1 | (ien ? 2 : 0) | (uint32_t(iv) << 16);
        ASSERT_TRUE(status_of(admin(c)).ok());
        Sqe s = cmd(0x01);
        s.prp1 = pa(q.sq);
        s.cdw10 = qid | ((size - 1) << 16);
        s.cdw11 = 1 | (uint32_t(qid) << 16);
        ASSERT_TRUE(status_of(admin(s)).ok());
    }

    // Data buffer of `bytes` starting `offset` bytes into its first page, its pages scrambled; fills
    // PRP1/PRP2 (and a PRP list, placed at `list_offset` in its page) of e.
    uint8_t* data_for(Sqe& e, size_t bytes, size_t offset = 0, size_t list_offset = 0) {
        uint8_t* base = alloc(bytes + offset);
        uint8_t* p = base + offset;
        e.prp1 = pa(p);
        size_t first = std::min<size_t>(bytes, 4096 - offset);
        size_t rem = bytes - first;
        if (rem == 0) return p;
        if (rem <= 4096) {
            e.prp2 = pa(p + first);
            return p;
        }
        // The list: entries for every further page; a list page's last slot chains to the next page.
        std::vector<uint64_t> pages;
        for (size_t off = first; off < bytes; off += 4096) pages.push_back(pa(p + off));
        uint8_t* list = alloc(4096) + list_offset;
        e.prp2 = pa(list);
        uint8_t* cur = list;
        for (size_t i = 0; i < pages.size(); ++i) {
            bool last_slot = (reinterpret_cast<uintptr_t>(cur) & 4095) == 4088;
            if (last_slot && pages.size() - i > 1) {
                uint8_t* next = alloc(4096);  // its own (scrambled) page
                uint64_t npa = pa(next);
                std::memcpy(cur, &npa, 8);
                cur = next;
            }
            std::memcpy(cur, &pages[i], 8);
            cur += 8;
        }
        return p;
    }

    ManualScheduler sched;
    std::unique_ptr<Controller> ctl;
    IrqRecorder irq;
    std::vector<Queue> queues;
    std::vector<Cqe> stray;

private:
    ControllerConfig cfg_;
    std::vector<std::pair<uint8_t*, size_t>> allocs_;
};

// A controller with `count` namespaces of `blocks` 512-byte blocks on sparse memory.
inline ControllerConfig config_with(uint32_t count = 1, uint64_t blocks = 8192) {
    ControllerConfig cfg;
    for (uint32_t i = 0; i < count; ++i) {
        NamespaceConfig n;
        n.storage = std::make_shared<MemoryStorage>(512, blocks);
        cfg.namespaces.push_back(n);
    }
    return cfg;
}

}  // namespace nvmetest
