// The AHCI kit at register level, with no driver code: a naive host programs the command list, FIS area
// and command tables in simulated physical memory and drives the HBA on a manual virtual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ahci_internal.h"
#include "physmem.h"
#include "scheduler.h"

namespace {

using namespace sim;
using namespace sim::ahci;

// Drives the HBA model through its registers the way a host would and checks registers, memory and
// interrupts. Rig owns the clock, the media, the HBA and one block of simulated physical memory;
// start() brings port 0 up, build() lays out a command for a slot, and a write to PxCI issues it.
// Results are read back from the registers, the received FIS area, the data area or the media
// itself. With the default configuration commands are done by the next register read, while tests
// that set a delay or reset the link must advance the clock.
struct Irq : PciInterruptSink {
    bool level = false;
    void message(uint32_t) override {}
    void intx(bool a) override { level = a; }
};

struct Mem {
    uint8_t* p;
    size_t bytes;
    // The size is rounded up to whole pages, as aligned_alloc wants a multiple of the alignment: 1
    // becomes 4096 and 4097 becomes 8192.
    explicit Mem(size_t n) : bytes((n + 4095) / 4096 * 4096) {
        p = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
        std::memset(p, 0, bytes);
        PhysMem::instance().map_contiguous(p, bytes);
    }
    ~Mem() {
        // Unmapped before it is freed, so the simulated address space does not keep naming
        // released memory.
        PhysMem::instance().unmap(p, bytes);
        std::free(p);
    }
    // Adding the offset to the first byte's address is valid only because the whole block is
    // mapped contiguously.
    uint64_t pa(size_t off = 0) const { return PhysMem::instance().phys(p) + off; }
};

struct Rig {
    ManualScheduler clock;
    std::shared_ptr<MemoryStorage> media = std::make_shared<MemoryStorage>(512, 4096);
    std::unique_ptr<Hba> hba;
    Irq irq;
    Mem area{64 * 1024};  // 0: command list, 0x400: FIS, 0x1000 + slot * 0x400: command tables, 0x9000: data

    // tune runs after the defaults are filled in and before the HBA is built, so a test can
    // override any of them. Port 0 gets an ATA disk and port 1 keeps a default PortConfig, which
    // shows no device.
    explicit Rig(std::function<void(HbaConfig&)> tune = nullptr) {
        HbaConfig c;
        PortConfig p;
        p.kind = DeviceKind::kAta;
        p.disk.storage = media;
        c.ports = {p, PortConfig{}};
        if (tune) tune(c);
        hba = std::make_unique<Hba>(clock, c);
        hba->connect_interrupts(&irq, PciFunction::IrqMode::Intx);
    }
    uint32_t rd(uint32_t off) { return hba->mmio_read32(5, off); }
    void wr(uint32_t off, uint32_t v) { hba->mmio_write32(5, off, v); }
    uint32_t prd(uint32_t r) { return rd(reg::port(0, r)); }
    void pwr(uint32_t r, uint32_t v) { wr(reg::port(0, r), v); }

    // The order matters: AHCI mode and interrupts are enabled first, then the command list and FIS
    // addresses are written, then FIS receive (0x10) is turned on, and the start bit (0x01) comes
    // last, since the HBA may fetch from those addresses from then on.
    void start() {
        wr(reg::kGhc, 0x80000002);
        pwr(reg::kClb, uint32_t(area.pa()));
        pwr(reg::kClbu, uint32_t(area.pa() >> 32));
        pwr(reg::kFb, uint32_t(area.pa(0x400)));
        pwr(reg::kFbu, uint32_t(area.pa(0x400) >> 32));
        pwr(reg::kCmd, 0x10);
        pwr(reg::kPxIe, 0xFFFFFFFF);
        pwr(reg::kCmd, 0x11);
    }
    // One command in `slot`: a register FIS and one PRDT entry over the data area.
    void build(uint32_t slot, uint8_t cmd, uint64_t lba, uint16_t count, uint32_t bytes, bool write,
               uint8_t features = 0, uint8_t device = 0x40) {
        // Command headers are 32 bytes each, so slot 2 starts at byte 64 of the list.
        uint8_t* h = area.p + slot * 32;
        std::memset(h, 0, 32);
        // Slot 31 would put its table at 0x8C00, ending exactly where the data area begins at
        // 0x9000. The data area is shared by all slots, so a later command overwrites an earlier
        // one's data.
        uint64_t ct = area.pa(0x1000 + slot * 0x400);
        // The 5 is the FIS length in dwords (20 bytes), bit 6 marks a transfer to the device, and
        // the upper half counts PRDT entries, which is zero for a command without data.
        put32(h, 5 | (write ? 1u << 6 : 0) | (bytes ? 1u << 16 : 0));
        put32(h + 8, uint32_t(ct));
        put32(h + 12, uint32_t(ct >> 32));
        uint8_t* t = area.p + 0x1000 + slot * 0x400;
        std::memset(t, 0, 0x400);
        t[0] = 0x27;
        t[1] = 0x80;
        t[2] = cmd;
        t[3] = features;
        // A 48-bit LBA is split in two: bits 0 to 23 go to bytes 4 to 6, bits 24 to 47 to bytes 8
        // to 10.
        for (int i = 0; i < 3; i++) t[4 + i] = uint8_t(lba >> (8 * i));
        t[7] = device;
        for (int i = 0; i < 3; i++) t[8 + i] = uint8_t(lba >> (24 + 8 * i));
        t[12] = uint8_t(count);
        t[13] = uint8_t(count >> 8);
        if (bytes) {
            uint64_t d = area.pa(0x9000);
            put32(t + 0x80, uint32_t(d));
            put32(t + 0x84, uint32_t(d >> 32));
            // The PRDT byte count is stored less one, so 512 bytes are written as 511.
            put32(t + 0x8C, bytes - 1);
        }
    }
    uint8_t* data() { return area.p + 0x9000; }
};

TEST(AhciKit, HbaRegistersDescribeTheConfiguration) {
    Rig r([](HbaConfig& c) { c.slots = 32; });
    uint32_t cap = r.rd(reg::kCap);
    // The slot count is zero based: 32 slots read as 31.
    EXPECT_EQ((cap >> 8) & 0x1F, 31u);
    EXPECT_TRUE(cap & (1u << 30));  // SNCQ
    EXPECT_TRUE(cap & (1u << 31));  // S64A
    EXPECT_EQ(r.rd(reg::kPi), 0x3u);
    EXPECT_EQ(r.rd(reg::kVs), 0x00010300u);
    EXPECT_EQ(r.prd(reg::kSig), kAtaSignature);
    EXPECT_EQ(r.prd(reg::kSsts) & 0xF, 3u);
    EXPECT_EQ(r.rd(reg::port(1, reg::kSsts)) & 0xF, 0u);
    uint8_t cfg[0x28];
    r.hba->config_read(0, cfg, sizeof cfg);
    EXPECT_NE(get32(cfg + 0x24), 0u);  // BAR 5 names the ABAR
    EXPECT_EQ(r.hba->bar_size(5), 0x2000u);
}

TEST(AhciKit, IdentifyReadWriteThroughDmaAndInterrupt) {
    Rig r;
    r.start();
    r.build(1, 0xEC, 0, 1, 512, false, 0, 0xA0);
    r.pwr(reg::kCi, 2);
    EXPECT_EQ(r.prd(reg::kCi), 0u);
    EXPECT_TRUE(r.irq.level);
    EXPECT_TRUE(r.prd(reg::kPxIs) & 1);  // DHRS
    EXPECT_EQ(get32(r.area.p + 32 + 4), 512u);  // PRDBC
    uint16_t w83 = get16(r.data() + 83 * 2);
    EXPECT_TRUE(w83 & (1u << 10));
    // The port's status is cleared before the global bit, which would otherwise be raised again by
    // the port's pending causes.
    r.pwr(reg::kPxIs, 0xFFFFFFFF);
    r.wr(reg::kIs, 1);
    EXPECT_FALSE(r.irq.level);

    for (int i = 0; i < 1024; i++) r.data()[i] = uint8_t(i * 7);
    r.build(2, 0x35, 100, 2, 1024, true);
    r.pwr(reg::kCi, 4);
    std::vector<uint8_t> back(1024);
    // Reading the media directly shows that the write arrived without relying on the HBA's read
    // path. The buffer is then zeroed, so the read command has to bring the data back.
    r.media->read(100, 2, back.data());
    EXPECT_EQ(0, std::memcmp(back.data(), r.data(), 1024));
    std::memset(r.data(), 0, 1024);
    r.build(3, 0x25, 100, 2, 1024, false);
    r.pwr(reg::kCi, 8);
    EXPECT_EQ(0, std::memcmp(back.data(), r.data(), 1024));
    EXPECT_TRUE(r.hba->protocol_faults().empty());
}

TEST(AhciKit, QueuedCommandsCompleteThroughSetDeviceBits) {
    Rig r;
    r.start();
    // Queued commands carry the tag in bits 3 to 7 of the count field and the sector count in the
    // features, so tag 4 is 4 << 3 and one sector is features 1.
    r.build(4, 0x60, 10, 4 << 3, 512, false, 1);
    // PxSACT is set before PxCI, so the tag is already marked active when the command is issued.
    r.pwr(reg::kSact, 1u << 4);
    r.pwr(reg::kCi, 1u << 4);
    EXPECT_EQ(r.prd(reg::kSact), 0u);
    EXPECT_TRUE(r.prd(reg::kPxIs) & (1u << 3));  // SDBS
    EXPECT_EQ(get32(r.area.p + 0x400 + 0x58 + 4), 1u << 4);
    // A queued command without its PxSACT bit is a host mistake the kit reports.
    r.build(5, 0x60, 10, 5 << 3, 512, false, 1);
    r.pwr(reg::kCi, 1u << 5);
    EXPECT_FALSE(r.hba->protocol_faults().empty());
}

TEST(AhciKit, TaskFileErrorsHaltThePortUntilTheEngineStops) {
    Rig r;
    r.start();
    // The rule matches by overlap: the read of two sectors at 49 covers 49 and 50 and fails,
    // though it starts before the range.
    FaultRule f;
    f.command = 0x25;
    f.lba_range = true;
    f.first_lba = 50;
    f.last_lba = 50;
    f.error = kErrUnc;
    r.hba->add_fault(0, f);
    r.build(1, 0x25, 49, 2, 1024, false);
    r.build(2, 0x25, 0, 1, 512, false);
    r.pwr(reg::kCi, 2);
    r.pwr(reg::kCi, 4);
    // 6 is slots 1 and 2: the failed command keeps its bit, and the one issued after it is held
    // back.
    EXPECT_EQ(r.prd(reg::kCi), 6u);
    EXPECT_TRUE(r.prd(reg::kPxIs) & (1u << 30));  // TFES
    EXPECT_EQ((r.prd(reg::kTfd) >> 8) & 0xFF, kErrUnc);
    EXPECT_EQ((r.prd(reg::kCmd) >> 8) & 0x1F, 1u);  // CCS names the failed slot
    r.pwr(reg::kCmd, 0x10);
    EXPECT_EQ(r.prd(reg::kCi), 0u);
    EXPECT_EQ(r.prd(reg::kCmd) & (1u << 15), 0u);  // CR cleared with ST
}

TEST(AhciKit, AFailedQueuedCommandStopsTheQueueAndStaysInTheNcqErrorLog) {
    // The delay leaves time between issue and completion, so slot 4 can be issued while slot 3's
    // error is not yet posted.
    Rig r([](HbaConfig& c) { c.command_delay = 1 * kVTimePerMs; });
    r.start();
    FaultRule f;
    f.lba_range = true;
    f.first_lba = f.last_lba = 50;
    f.error = kErrUnc;
    r.hba->add_fault(0, f);
    // Slot 3 fails when issued; slot 4, issued before that error is posted, does not run at all.
    r.build(3, 0x60, 50, 3 << 3, 512, false, 1);
    r.build(4, 0x61, 0, 4 << 3, 512, true, 1);
    r.pwr(reg::kSact, 0x18);
    r.pwr(reg::kCi, 1u << 3);
    r.pwr(reg::kCi, 1u << 4);
    r.clock.advance(2 * kVTimePerMs);
    EXPECT_TRUE(r.prd(reg::kPxIs) & (1u << 30));  // TFES
    EXPECT_EQ(r.prd(reg::kSact), 0x18u);
    auto seen = r.hba->commands(0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].slot, 3);
    // The engine restarted, READ LOG EXT 10h names the failed tag with its registers, once.
    r.pwr(reg::kCmd, 0x10);
    r.pwr(reg::kCmd, 0x11);
    for (int pass = 0; pass < 2; pass++) {
        // The low LBA byte of READ LOG EXT is the log address, here 10h.
        r.build(0, 0x2F, 0x10, 1, 512, false);
        r.pwr(reg::kCi, 1);
        r.clock.advance(2 * kVTimePerMs);
        const uint8_t* log = r.data();
        // The log page's last byte is chosen so that all 512 bytes add up to zero modulo 256.
        uint8_t sum = 0;
        for (int i = 0; i < 512; i++) sum = uint8_t(sum + log[i]);
        EXPECT_EQ(sum, 0) << "checksum";
        if (pass == 0) {
            EXPECT_EQ(log[0], 3) << "NQ clear, tag 3";
            EXPECT_EQ(log[3], kErrUnc);
            EXPECT_EQ(log[4], 50);
        } else {
            EXPECT_EQ(log[0], 0x80) << "read once: NQ set";
        }
    }
    EXPECT_TRUE(r.hba->protocol_faults().empty());
}

TEST(AhciKit, ComresetBringsTheLinkBackInVirtualTime) {
    Rig r;
    r.start();
    r.pwr(reg::kCmd, 0x10);
    // Writing 1 to the detection field starts the reset and writing 0 releases it; the link is
    // still down after the release, until the clock moves.
    r.pwr(reg::kSctl, 1);
    EXPECT_EQ(r.prd(reg::kSsts) & 0xF, 0u);
    r.pwr(reg::kSctl, 0);
    EXPECT_EQ(r.prd(reg::kSsts) & 0xF, 0u);
    r.clock.advance(2 * kVTimePerMs);
    EXPECT_EQ(r.prd(reg::kSsts) & 0xF, 3u);
    EXPECT_EQ(r.prd(reg::kTfd) & 0xFF, 0x50u);
    EXPECT_TRUE(r.prd(reg::kSerr) & (1u << 16));
    EXPECT_EQ(r.hba->comresets(0), 1u);
}

TEST(AhciKit, PortFaultsShowInTheRegisters) {
    Rig r;
    r.start();
    r.hba->set_bsy_stuck(0, true);
    EXPECT_TRUE(r.prd(reg::kTfd) & 0x80);
    r.hba->set_det_stuck(0, 1);
    EXPECT_EQ(r.prd(reg::kSsts) & 0xF, 1u);
    // -1 removes the override, so detection follows the real link state again.
    r.hba->set_det_stuck(0, -1);
    r.hba->set_cr_stuck(0, true);
    r.pwr(reg::kCmd, 0x10);
    EXPECT_TRUE(r.prd(reg::kCmd) & (1u << 15));
    r.hba->set_fr_stuck(0, true);
    r.pwr(reg::kCmd, 0);
    EXPECT_TRUE(r.prd(reg::kCmd) & (1u << 14));
    r.hba->unplug(0);
    EXPECT_EQ(r.prd(reg::kSsts) & 0xF, 0u);
    EXPECT_TRUE(r.prd(reg::kPxIs) & (1u << 22));  // PRCS
    PortConfig p;
    p.kind = DeviceKind::kAtapi;
    r.hba->plug(0, p);
    EXPECT_EQ(r.prd(reg::kSig), kAtapiSignature);
    r.hba->interface_error(0, 1u << 17, false);
    EXPECT_TRUE(r.prd(reg::kPxIs) & (1u << 26));  // INFS
}

TEST(AhciKit, DiskCommandsKeepTheirState) {
    Rig r;
    r.start();
    r.build(1, 0xEF, 0, 0, 0, false, 0x82);
    r.pwr(reg::kCi, 2);
    EXPECT_FALSE(r.hba->write_cache_enabled(0));
    // DSM TRIM of 8 blocks at 16.
    uint8_t ones[512];
    std::memset(ones, 0xFF, sizeof ones);
    for (int b = 0; b < 8; b++) r.media->write(16 + b, 1, ones, false);
    std::memset(r.data(), 0, 512);
    // A TRIM range entry holds the first LBA in its low 48 bits and the block count in the top 16,
    // stored little endian below.
    uint64_t e = 16 | uint64_t(8) << 48;
    for (int i = 0; i < 8; i++) r.data()[i] = uint8_t(e >> (8 * i));
    r.build(2, 0x06, 0, 1, 512, true, 1);
    r.pwr(reg::kCi, 4);
    uint8_t back[512];
    // LBA 20 lies inside the trimmed 16 to 23 and held 0xFF before, so a zero can only come from
    // the trim.
    r.media->read(20, 1, back);
    EXPECT_EQ(back[0], 0);
    // READ LOG EXT of the directory lists the Device Statistics log.
    r.build(3, 0x2F, 0, 1, 512, false);
    r.pwr(reg::kCi, 8);
    EXPECT_EQ(get16(r.data()), 1u);
    // Word n of the directory gives the page count of log n, so byte 8 is log 04h.
    EXPECT_EQ(get16(r.data() + 8), 2u);
    // A read past the end: IDNF.
    r.build(4, 0x25, 4095, 2, 1024, false);
    r.pwr(reg::kCi, 16);
    EXPECT_EQ((r.prd(reg::kTfd) >> 8) & 0xFF, kErrIdnf);
}

TEST(AhciKit, AtapiAnswersPacketCommandsWithSense) {
    Rig r([](HbaConfig& c) {
        c.ports[0].kind = DeviceKind::kAtapi;
        c.ports[0].disk.storage.reset();
    });
    r.start();
    EXPECT_EQ(r.prd(reg::kSig), kAtapiSignature);
    r.build(1, 0xA0, 0, 0, 0, false);
    r.area.p[0x1000 + 0x400 + 0x40] = 0x00;  // TEST UNIT READY: no disc
    // The header is rewritten because build() does not set bit 5, which marks the command as
    // ATAPI; the CDB sits at offset 0x40 of the command table.
    put32(r.area.p + 32, 5 | 1u << 5);
    r.pwr(reg::kCi, 2);
    EXPECT_TRUE(r.prd(reg::kPxIs) & (1u << 30));
    EXPECT_EQ((r.prd(reg::kTfd) >> 12) & 0xF, 2u);  // sense key NOT READY in the error register
    // The error halted the port, so the engine is stopped, the status cleared and the engine
    // started again before the next command.
    r.pwr(reg::kCmd, 0x10);
    r.pwr(reg::kPxIs, 0xFFFFFFFF);
    r.pwr(reg::kCmd, 0x11);
    r.build(2, 0xA0, 0, 0, 18, false);
    uint8_t* cdb = r.area.p + 0x1000 + 2 * 0x400 + 0x40;
    cdb[0] = 0x03;
    cdb[4] = 18;
    r.pwr(reg::kCi, 4);
    // The sense data repeats the earlier failure: key 2 is NOT READY, and additional code 3Ah says
    // that no medium is present.
    EXPECT_EQ(r.data()[2] & 0xF, 2);
    EXPECT_EQ(r.data()[12], 0x3A);
}

}  // namespace
