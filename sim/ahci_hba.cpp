// AHCI kit: PCI function, HBA and port registers, link bring-up, command fetch, received FISes,
// completions and the INTx line.
#include <cstring>

#include "ahci_internal.h"

namespace sim::ahci {

namespace {
constexpr uint64_t kAbarSize = 0x2000;
// GHC bits: AE enables AHCI mode, IE lets the HBA drive its interrupt, and HR requests a reset.
constexpr uint32_t kGhcAe = 1u << 31, kGhcIe = 1u << 1, kGhcHr = 1u << 0;
constexpr uint32_t kTfdIdle = kStatusDrdy | 0x10;  // DRDY and DSC
}  // namespace

// Every implemented port with a device starts as if power-on negotiation had already finished, so
// software finds the link up and a signature in place without issuing a COMRESET first. No
// interrupt or SERR bit records that initial link.
Hba::Impl::Impl(Scheduler& s, HbaConfig c) : sched(s), cfg(std::move(c)) {
    if (cfg.ports.size() > kMaxPorts) cfg.ports.resize(kMaxPorts);
    // Slot masks are 32 bits wide and cap() encodes slots - 1, so 0 or anything above 32 falls
    // back to 32.
    if (cfg.slots == 0 || cfg.slots > 32) cfg.slots = 32;
    put16(&config[0x00], cfg.vendor_id);
    put16(&config[0x02], cfg.device_id);
    // Memory space and bus master enable are already set in the PCI command register.
    put16(&config[0x04], 0x0006);
    config[0x09] = 0x01;  // AHCI 1.0 programming interface
    config[0x0A] = 0x06;  // SATA controller
    config[0x0B] = 0x01;  // mass storage
    put32(&config[0x24], 0xFEB00000);  // BAR 5: ABAR
    config[0x3D] = 0x01;               // INTA
    for (uint32_t n = 0; n < cfg.ports.size(); n++) {
        Port& p = ports[n];
        p.cfg = cfg.ports[n];
        p.implemented = true;
        p.present = p.cfg.kind != DeviceKind::kNone;
        // These capability bits are fixed by the port configuration. write_cmd leaves them out of
        // its writable mask, so register writes cannot change them.
        p.cmd = (p.cfg.hot_plug_capable ? kCmdHpcp : 0) | (p.cfg.cold_presence ? kCmdCpd : 0) |
                (p.cfg.external ? kCmdEsp : 0);
        if (p.present) {
            build_identify(p);
            // Power-on: the link is up and the device has sent its signature.
            p.ssts = 0x3 | (uint32_t(cfg.iss) << 4) | (1u << 8);
            p.sig = p.cfg.kind == DeviceKind::kAta ? kAtaSignature : kAtapiSignature;
            p.tfd = kTfdIdle;
        }
    }
}

// The port and slot counts are stored zero-based: 4 ports and 32 slots give 3 | 31 << 8 = 0x1F03
// before the speed and feature bits are added. With no ports the field is 0, which avoids wrapping
// below zero.
uint32_t Hba::Impl::cap() const {
    return uint32_t(cfg.ports.empty() ? 0 : cfg.ports.size() - 1) | (cfg.sxs ? 1u << 5 : 0) |
           (uint32_t(cfg.slots - 1) << 8) | (cfg.psc ? 1u << 13 : 0) | (cfg.ssc ? 1u << 14 : 0) |
           (uint32_t(cfg.iss & 0xF) << 20) | (cfg.sclo ? 1u << 24 : 0) | (cfg.salp ? 1u << 26 : 0) |
           (cfg.smps ? 1u << 28 : 0) | (cfg.sncq ? 1u << 30 : 0) | (cfg.s64a ? 1u << 31 : 0);
}

// The list stops growing at 1024 entries, so a driver that repeats a mistake cannot fill memory;
// the earliest faults are the ones kept.
void Hba::Impl::fault(std::string what) {
    if (faults.size() < 1024) faults.push_back(std::move(what));
}

// Runs f under the mutex, recomputes the interrupt line, then takes the queued edges and timed
// work out to deliver them after unlocking. The mutex is not recursive, so code already running
// inside f must call Impl methods directly and queue into irq_out or sched_out instead of calling
// locked again.
template <class F>
void Hba::Impl::locked(F&& f) {
    std::vector<bool> out;
    std::vector<std::pair<VTime, std::function<void()>>> timed;
    PciInterruptSink* s = nullptr;
    {
        std::lock_guard<std::mutex> g(mu);
        f();
        update_irq();
        out.swap(irq_out);
        timed.swap(sched_out);
        s = sink;
    }
    // Handed over with no lock held: the interrupt routine reads and writes registers at once.
    for (auto& [at, fn] : timed) sched.schedule(at, std::move(fn));
    if (s)
        for (bool l : out) s->intx(l);
}

// PxIS.PCS and PxIS.PRCS are not latched: they show PxSERR.DIAG.X and DIAG.N and clear with them.
uint32_t Hba::Impl::port_is(const Port& p) const {
    return p.is | ((p.serr & kSerrDiagX) ? kIsPcs : 0) | ((p.serr & kSerrDiagN) ? kIsPrcs : 0);
}

// A bit in the global IS register is set again for as long as its port has an enabled cause
// pending. Software must therefore clear PxIS or PxSERR before IS: clearing IS first leaves the
// bit set and the line high. Only changes of level are queued, so two pending ports produce one
// rising edge.
void Hba::Impl::update_irq() {
    for (uint32_t n = 0; n < cfg.ports.size(); n++)
        if (port_is(ports[n]) & ports[n].ie) is |= 1u << n;
    bool l = (ghc & kGhcIe) && is != 0 && mode == IrqMode::Intx;
    if (l != level) {
        level = l;
        irq_out.push_back(l);
    }
}

// Builds the PxSSTS value software sees from the real link state, the DET override and the power
// state. With a stored 0x123 and ipm 6 it returns 0x623; with det_stuck 1 and ipm 1 it returns
// 0x121. A det_stuck of -1 means no override.
uint32_t Hba::Impl::ssts(const Port& p) const {
    uint32_t v = p.ssts;
    // A stuck DET shows once the link would be up (a device present that never communicates), or at
    // once for 0 (nothing detected) and 4 (PHY offline).
    bool shows = (v & 0xF) != 0 || p.det_stuck == 0 || p.det_stuck == 4;
    if (p.det_stuck >= 0 && shows) v = (v & ~0xF0Fu) | uint32_t(p.det_stuck & 0xF) | (uint32_t(p.ipm & 0xF) << 8);
    if ((v & 0xF) == 3) v = (v & ~0xF00u) | (uint32_t(p.ipm & 0xF) << 8);
    return v;
}

uint32_t Hba::Impl::read_port(uint32_t n, uint32_t r) {
    Port& p = ports[n];
    switch (r) {
    case reg::kClb: return p.clb;
    case reg::kClbu: return p.clbu;
    case reg::kFb: return p.fb;
    case reg::kFbu: return p.fbu;
    case reg::kPxIs: return port_is(p);
    case reg::kPxIe: return p.ie;
    case reg::kCmd: return p.cmd;
    case reg::kTfd: {
        uint32_t t = p.tfd;
        // The stuck bits are added on read and never stored in p.tfd, so CLO cannot clear them,
        // and switching the override off restores the true status at once.
        if (p.present && p.bsy_stuck) t |= kStatusBsy;
        if (p.present && p.drq_stuck) t |= kStatusDrq;
        return t;
    }
    case reg::kSig: return p.sig;
    case reg::kSsts: return ssts(p);
    case reg::kSctl: return p.sctl;
    case reg::kSerr: return p.serr;
    case reg::kSact: return p.sact;
    case reg::kCi: return p.ci;
    case reg::kSntf: return p.sntf;
    default: return 0;
    }
}

// Bumping the generation invalidates each completion or delayed link-up scheduled earlier. The
// issued bits in PxCI and PxSACT stay set; clearing PxCMD.ST is what removes them.
void Hba::Impl::link_down(Port& p) {
    p.ssts = 0;
    p.generation++;
    p.running = 0;
}

void Hba::Impl::comreset_start(Port& p) {
    if (p.cmd & kCmdSt) fault("COMRESET with PxCMD.ST set");
    p.in_comreset = true;
    p.comresets++;
    p.ncq_error = false;  // the device is reset: its error log with it
    link_down(p);
    // Status 0x7F has DRQ set, so starting the engine before link_up restores the idle status is
    // recorded as a fault.
    p.tfd = 0x7F;
}

// Completes link bring-up, either after the COMRESET delay or directly from plug. It does nothing
// if the link changed since gen was taken, if the device has gone, or if software is again holding
// DET at 1 (reset) or 4 (offline).
void Hba::Impl::link_up(uint32_t n, uint64_t gen) {
    Port& p = ports[n];
    if (p.generation != gen || !p.present || (p.sctl & 0xF) == 1 || (p.sctl & 0xF) == 4) return;
    p.ssts = 0x3 | (uint32_t(cfg.iss) << 4) | (1u << 8);
    p.sig = p.cfg.kind == DeviceKind::kAta ? kAtaSignature : kAtapiSignature;
    p.tfd = kTfdIdle;
    p.standby = false;
    // The signature FIS reaches memory only while FIS receive is running; PxSIG is set either way.
    // Sector count and LBA low are 1, and a packet device adds 14h and EBh in LBA mid and high.
    if (p.cmd & kCmdFr) {
        uint8_t fis[20] = {0x34, 0x00, uint8_t(kTfdIdle), 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        if (p.cfg.kind == DeviceKind::kAtapi) {
            fis[5] = 0x14;
            fis[6] = 0xEB;
        }
        mem.dma_write((uint64_t(p.fbu) << 32 | p.fb) + kRfisD2h, fis, sizeof fis);
    }
    raise(p, n, kIsPrcs | kIsPcs);
}

// Applies a PxCMD write in a fixed order: plain bits, power request, CLO, FIS receive, then the
// command engine. The start checks near the end depend on the earlier steps having taken effect.
void Hba::Impl::write_cmd(Port& p, uint32_t n, uint32_t v) {
    (void)n;
    constexpr uint32_t kWritable = kCmdSt | kCmdSud | 2u /*POD*/ | kCmdClo | kCmdFre | (1u << 22) | (1u << 23) |
                                   (1u << 24) | (1u << 25) | (1u << 26) | (1u << 27);
    uint32_t old = p.cmd;
    p.cmd = (p.cmd & ~kWritable) | (v & kWritable);
    // The power request in the top four bits is acted on but not stored, so it reads back as 0. It
    // is ignored unless the link is up. Request 6 enters slumber and 1 returns to active, both
    // visible through PxSSTS.IPM.
    uint32_t icc = v >> 28;
    if (icc == 6 && (p.ssts & 0xF) == 3) p.ipm = 6;
    if (icc == 1 && (p.ssts & 0xF) == 3) p.ipm = 1;
    // Handled before the ST check, so one write carrying both CLO and ST starts with the stored
    // BSY and DRQ already cleared. CLO itself reads back as 0, which tells software it is done.
    if (v & kCmdClo) {
        p.tfd &= ~uint32_t(kStatusBsy | kStatusDrq);
        p.cmd &= ~kCmdClo;
    }
    // FR follows FRE within the same write. fr_never keeps FR from being set and fr_stuck keeps it
    // from being cleared, so a driver's wait loops can be made to time out.
    if (p.cmd & kCmdFre) {
        if (!p.fr_never) p.cmd |= kCmdFr;
    } else if (!p.fr_stuck) {
        p.cmd &= ~kCmdFr;
    }
    if ((p.cmd & kCmdSt) && !(old & kCmdSt)) {
        if (!(p.cmd & kCmdFre)) fault("PxCMD.ST set without FRE");
        // Goes through read_port rather than p.tfd so that forced BSY and DRQ bits count as well.
        if (read_port(n, reg::kTfd) & (kStatusBsy | kStatusDrq)) fault("PxCMD.ST set while BSY or DRQ");
        p.cmd |= kCmdCr;
        p.halted = false;
        p.failing = false;
        // Bits 8 to 12 hold the current command slot, which finish fills in on an error.
        p.cmd &= ~(0x1Fu << 8);
    } else if (!(p.cmd & kCmdSt) && (old & kCmdSt)) {
        // Stopping the engine clears the issued commands; what still runs is dropped.
        p.ci = 0;
        p.sact = 0;
        p.running = 0;
        p.halted = false;
        p.failing = false;
        // Completions still waiting in the scheduler carry the old number and are dropped by
        // finish, even if the same slot is issued again after a restart.
        p.generation++;
        if (!p.cr_stuck) p.cmd &= ~kCmdCr;
    } else if (!(p.cmd & kCmdSt) && !p.cr_stuck) {
        p.cmd &= ~kCmdCr;
    }
}

void Hba::Impl::write_port(uint32_t n, uint32_t r, uint32_t v) {
    Port& p = ports[n];
    switch (r) {
    case reg::kClb:
        if (v & 0x3FF) fault("PxCLB not 1 KiB aligned");
        p.clb = v;
        break;
    case reg::kClbu: p.clbu = v; break;
    case reg::kFb:
        if (v & 0xFF) fault("PxFB not 256-byte aligned");
        p.fb = v;
        break;
    case reg::kFbu: p.fbu = v; break;
    // Write one to clear. PCS and PRCS are not affected here because port_is derives them from
    // PxSERR, which has to be cleared instead.
    case reg::kPxIs: p.is &= ~v; break;
    case reg::kPxIe: p.ie = v & 0xFDC000FF; break;
    case reg::kCmd: write_cmd(p, n, v); break;
    case reg::kSctl: {
        uint32_t old = p.sctl;
        p.sctl = v & 0xFFF;
        // COMRESET takes two writes: DET going to 1 drops the link, and DET going from 1 back to 0
        // schedules link_up. Rewriting 1 while it is already 1 does not count as another reset.
        if ((v & 0xF) == 1 && (old & 0xF) != 1) {
            comreset_start(p);
        } else if ((v & 0xF) == 0 && (old & 0xF) == 1) {
            p.in_comreset = false;
            uint64_t gen = p.generation;
            // The scheduler may run this callback after the Hba is destroyed, so it holds only a
            // weak reference and does nothing once the Impl has gone.
            std::weak_ptr<Impl> self = weak_from_this();
            sched_out.push_back({sched.now() + cfg.link_up_delay, [self, n, gen] {
                                     if (auto s = self.lock()) s->locked([&] { s->link_up(n, gen); });
                                 }});
        } else if ((v & 0xF) == 4) {
            link_down(p);
        }
        break;
    }
    case reg::kSerr: p.serr &= ~v; break;
    // Writes only add bits; finish clears them as commands complete. Software must write PxSACT
    // before PxCI, because execute_slot checks the tag bit as soon as the slot is issued.
    case reg::kSact:
        if (!(p.cmd & kCmdSt)) fault("PxSACT written with PxCMD.ST clear");
        p.sact |= v;
        break;
    case reg::kCi:
        if (!(p.cmd & kCmdSt)) {
            fault("PxCI written with PxCMD.ST clear");
            break;
        }
        if (v & p.ci) fault("PxCI written with a slot already issued");
        p.ci |= v;
        // Slots already running are masked out, so issuing one twice records a fault but does not
        // execute it again.
        issue(n, v & ~p.running);
        break;
    case reg::kSntf: p.sntf &= ~v; break;
    default: break;
    }
}

// Starts slots in ascending order, whatever order software queued them in. If slots 0 to 2 are
// written together and slot 0 fails, slots 1 and 2 are never fetched and PxCI stays at 7.
void Hba::Impl::issue(uint32_t n, uint32_t slots) {
    Port& p = ports[n];
    for (uint32_t s = 0; s < 32; s++) {
        // Commands run one after another in the device: none runs once one has failed, until software has
        // stopped the engine (they stay issued).
        if (!(slots & (1u << s)) || p.halted || p.failing) continue;
        p.running |= 1u << s;
        execute_slot(n, s);
    }
}

// Looks for an injected fault to replace the command's execution; the first rule that applies
// fills in status and error. A negative command matches any opcode. Only matching commands use up
// skip and then times: skip 2 with times 1 lets two through, fails the third and is then spent. A
// negative times never runs out.
bool Hba::Impl::fault_matches(Port& p, const AtaCommand& c, AtaResult& r) {
    for (FaultRule& f : p.faults) {
        if (f.command >= 0 && f.command != c.command) continue;
        if (f.lba_range) {
            uint32_t count = c.count ? c.count : 1;
            if (c.lba > f.last_lba || c.lba + count - 1 < f.first_lba) continue;
        }
        if (f.times == 0) continue;
        if (f.skip > 0) {
            f.skip--;
            continue;
        }
        if (f.times > 0) f.times--;
        r.status = f.status;
        r.error = f.error;
        return true;
    }
    return false;
}

// Fetches and decodes one command, runs it at once, and leaves its visible completion to finish.
// Protocol mistakes are recorded but mostly do not stop execution; only a missing device or link,
// or an unreadable command header, ends it early, and then the slot stays issued.
void Hba::Impl::execute_slot(uint32_t n, uint32_t slot) {
    Port& p = ports[n];
    uint64_t clb = uint64_t(p.clbu) << 32 | p.clb;
    uint8_t hdr[32];
    if (!p.present || (ssts(p) & 0xF) != 3 || !mem.dma_read(clb + slot * 32ull, hdr, sizeof hdr)) {
        fault("command issued without a device or command list");
        p.running &= ~(1u << slot);
        return;
    }
    // The first header dword packs the FIS length in dwords in bits 0 to 4, the write flag in bit
    // 6 and the PRDT length in the top half. 0x00020045 means a 5-dword FIS, a write and two PRDT
    // entries.
    uint32_t dw0 = get32(hdr);
    uint64_t ctba = uint64_t(get32(hdr + 12)) << 32 | get32(hdr + 8);
    if (ctba & 0x7F) fault("command table not 128-byte aligned");
    uint32_t prdtl = dw0 >> 16;
    uint8_t table[0x80] = {};
    if (!mem.dma_read(ctba, table, sizeof table)) fault("command table not readable");
    AtaCommand c;
    c.slot = uint8_t(slot);
    c.others_running = p.running & ~(1u << slot);
    c.write_dir = dw0 & (1u << 6);
    if (table[0] != 0x27 || !(table[1] & 0x80) || (dw0 & 0x1F) != 5) fault("command FIS malformed");
    c.command = table[2];
    // The FIS splits the LBA: bytes 4 to 6 carry bits 0 to 23 and bytes 8 to 10 carry bits 24 to
    // 47, with the device byte in between.
    c.features = table[3];
    c.lba = uint64_t(table[4]) | uint64_t(table[5]) << 8 | uint64_t(table[6]) << 16 | uint64_t(table[8]) << 24 |
            uint64_t(table[9]) << 32 | uint64_t(table[10]) << 40;
    c.device = table[7];
    c.features_hi = table[11];
    c.count = uint16_t(table[12] | table[13] << 8);
    std::memcpy(c.cdb.data(), table + kAcmdOffset, 16);
    for (uint32_t i = 0; i < prdtl && i < 65535; i++) {
        uint8_t e[16] = {};
        if (!mem.dma_read(ctba + kPrdtOffset + 16ull * i, e, sizeof e)) fault("PRDT entry not readable");
        uint64_t dba = uint64_t(get32(e + 4)) << 32 | get32(e);
        // The byte count is stored minus one in 22 bits, so 0x1FF means 512 bytes and the largest
        // entry is 4 MiB. A valid even length is therefore an odd stored value.
        uint32_t dbc = (get32(e + 12) & 0x3FFFFF) + 1;
        if (dba & 1) fault("PRDT entry at an odd address");
        if (dbc & 1) fault("PRDT entry of odd byte count");
        c.prdt.push_back({dba, dbc});
    }
    c.queued = c.command == 0x60 || c.command == 0x61 || c.command == 0x63 || c.command == 0x64 || c.command == 0x65;
    if (c.queued && !(p.sact & (1u << slot))) fault("queued command issued without its PxSACT bit");
    if (!c.queued && p.sact) fault("non-queued command issued while queued commands are outstanding");
    AtaResult r;
    if (!fault_matches(p, c, r)) {
        r = c.command == 0xA0 ? execute_packet(p, c) : execute_ata(p, c);
    }
    // Set now rather than in finish, so that a delayed failure already keeps later slots from
    // starting.
    if (r.status & kStatusErr) p.failing = true;
    // Only the transferred byte count in the header's second dword is written back; the rest of
    // software's command header stays untouched.
    put32(hdr + 4, r.bytes);
    mem.dma_write(clb + slot * 32ull + 4, hdr + 4, 4);
    r.delay += cfg.command_delay;
    uint64_t gen = p.generation;
    // With no delay the completion happens inside the current locked call, so finish is called
    // directly; entering locked again here would deadlock.
    if (r.delay == 0) {
        finish(n, slot, c, r, gen);
        return;
    }
    std::weak_ptr<Impl> self = weak_from_this();
    sched_out.push_back({sched.now() + r.delay, [self, n, slot, c, r, gen] {
                             if (auto s = self.lock()) s->locked([&] { s->finish(n, slot, c, r, gen); });
                         }});
}

// Posts a command's outcome: history, task file, received FIS and interrupt cause. A completion is
// ignored if the generation has moved on or the slot is no longer running.
void Hba::Impl::finish(uint32_t n, uint32_t slot, const AtaCommand& c, const AtaResult& r, uint64_t gen) {
    Port& p = ports[n];
    if (p.generation != gen || !(p.running & (1u << slot))) return;
    p.running &= ~(1u << slot);
    // A halted port posts nothing more: the command stays issued until the engine stops.
    if (p.halted) return;
    ExecutedCommand e{c.command, c.features, c.count, c.lba, c.device, c.slot, c.queued, c.cdb[0],
                      uint32_t(c.prdt.size()), r.bytes, r.status, r.error, c.others_running};
    if (p.history.size() < 100000) p.history.push_back(e);
    uint64_t fb = uint64_t(p.fbu) << 32 | p.fb;
    bool failed = r.status & kStatusErr;
    // Status goes in the low byte and error in the next: status 0x51 with error 0x40 reads as
    // 0x4051.
    p.tfd = uint32_t(r.status) | uint32_t(r.error) << 8;
    if (failed) {
        // The port halts: the failed slot stays issued until software stops the engine.
        p.halted = true;
        p.cmd = (p.cmd & ~(0x1Fu << 8)) | (slot << 8);
        if (c.queued) {
            p.ncq_error = true;
            // Queued commands carry their tag in bits 3 to 7 of the count field, so 0x28 is tag 5,
            // and their sector count in the two feature bytes.
            p.ncq_tag = uint8_t(c.count >> 3 & 0x1F);
            p.ncq_status = r.status;
            p.ncq_error_reg = r.error;
            p.ncq_device = c.device;
            p.ncq_lba = c.lba;
            p.ncq_count = uint16_t(c.features | c.features_hi << 8);
        }
        uint8_t fis[20] = {0x34, 0x40, r.status, r.error};
        mem.dma_write(fb + kRfisD2h, fis, sizeof fis);
        raise(p, n, kIsTfes);
        return;
    }
    if (c.queued) {
        p.sact &= ~(1u << slot);
        p.ci &= ~(1u << slot);
        // Queued commands complete through a Set Device Bits FIS, whose second dword has a bit set
        // for each finished tag. Slot 3 posts 0x8.
        uint8_t sdb[8] = {0xA1, 0x40, r.status, r.error};
        put32(sdb + 4, 1u << slot);
        mem.dma_write(fb + kRfisSdb, sdb, sizeof sdb);
        raise(p, n, kIsSdbs);
        return;
    }
    p.ci &= ~(1u << slot);
    // A successful non-queued command returns its result registers in the same split LBA layout
    // that the command FIS uses.
    uint8_t fis[20] = {0x34, 0x40, r.status, r.error};
    fis[4] = uint8_t(r.lba);
    fis[5] = uint8_t(r.lba >> 8);
    fis[6] = uint8_t(r.lba >> 16);
    fis[7] = c.device;
    fis[8] = uint8_t(r.lba >> 24);
    fis[9] = uint8_t(r.lba >> 32);
    fis[10] = uint8_t(r.lba >> 40);
    fis[12] = uint8_t(r.count);
    fis[13] = uint8_t(r.count >> 8);
    mem.dma_write(fb + kRfisD2h, fis, sizeof fis);
    raise(p, n, kIsDhrs);
}

// PCS and PRCS are recorded as their PxSERR bits and the rest go into PxIS. Raising both sets
// PxSERR to 0x04010000, and PxIS then reads 0x00400040 although p.is is unchanged. The line itself
// moves only when locked calls update_irq.
void Hba::Impl::raise(Port& p, uint32_t n, uint32_t bits) {
    if (bits & kIsPcs) p.serr |= kSerrDiagX;
    if (bits & kIsPrcs) p.serr |= kSerrDiagN;
    p.is |= bits & ~(kIsPcs | kIsPrcs);
    if (port_is(p) & p.ie) is |= 1u << n;
}

// Scatters device data into memory across the PRDT and returns the bytes moved. 1000 bytes over
// entries of 512 and 4096 go as 512 and 488. The result is smaller than requested if the list runs
// out or a write fails.
uint32_t Hba::Impl::dma_in(const AtaCommand& c, const uint8_t* data, uint32_t bytes) {
    uint32_t done = 0;
    for (auto& [addr, len] : c.prdt) {
        if (done >= bytes) break;
        uint32_t n = len < bytes - done ? len : bytes - done;
        if (!mem.dma_write(addr, data + done, n)) break;
        done += n;
    }
    return done;
}

// The reverse of dma_in: gathers memory into data under the same rules, so bytes past the returned
// count are left as the caller had them.
uint32_t Hba::Impl::dma_out(const AtaCommand& c, uint8_t* data, uint32_t bytes) {
    uint32_t done = 0;
    for (auto& [addr, len] : c.prdt) {
        if (done >= bytes) break;
        uint32_t n = len < bytes - done ? len : bytes - done;
        if (!mem.dma_read(addr, data + done, n)) break;
        done += n;
    }
    return done;
}

// ---- the public face -----------------------------------------------------------------------------

Hba::Hba(Scheduler& sched, HbaConfig cfg) : impl_(std::make_shared<Impl>(sched, std::move(cfg))) {}
Hba::~Hba() = default;

// The caller must keep offset plus bytes within the 256-byte configuration space.
void Hba::config_read(uint32_t offset, void* dst, uint32_t bytes) {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::memcpy(dst, impl_->config.data() + offset, bytes);
}

uint64_t Hba::bar_size(uint32_t bar) const { return bar == 5 ? kAbarSize : 0; }

uint32_t Hba::mmio_read32(uint32_t bar, uint64_t offset) {
    uint32_t v = 0;
    // Reads also go through locked, so an interrupt edge left pending by connect_interrupts is
    // delivered here too.
    impl_->locked([&] {
        Impl& I = *impl_;
        if (bar != 5) return;
        if (offset >= reg::kPortBase) {
            uint32_t n = uint32_t((offset - reg::kPortBase) / reg::kPortStride);
            if (n < kMaxPorts && I.ports[n].implemented) v = I.read_port(n, uint32_t((offset - reg::kPortBase) % reg::kPortStride));
            return;
        }
        switch (offset) {
        case reg::kCap: v = I.cap(); break;
        case reg::kGhc: v = I.ghc; break;
        case reg::kIs: v = I.is; break;
        // Shifting a 32-bit value by 32 is undefined, so a full set of ports is handled apart.
        // Four ports give 0xF.
        case reg::kPi: v = I.cfg.ports.size() >= 32 ? 0xFFFFFFFFu : (1u << I.cfg.ports.size()) - 1; break;
        case reg::kVs: v = I.cfg.version; break;
        case reg::kCap2: v = I.cfg.apst ? 1u << 2 : 0; break;
        default: break;
        }
    });
    return v;
}

void Hba::mmio_write32(uint32_t bar, uint64_t offset, uint32_t value) {
    impl_->locked([&] {
        Impl& I = *impl_;
        if (bar != 5) return;
        if (offset >= reg::kPortBase) {
            uint32_t n = uint32_t((offset - reg::kPortBase) / reg::kPortStride);
            if (n < kMaxPorts && I.ports[n].implemented)
                I.write_port(n, uint32_t((offset - reg::kPortBase) % reg::kPortStride), value);
            return;
        }
        if (offset == reg::kGhc) {
            // AE stays set whatever is written, and HR is not stored, so it reads back as 0
            // straight away.
            I.ghc = (value & (kGhcAe | kGhcIe)) | kGhcAe;
            if (value & kGhcHr) I.ghc &= ~kGhcIe;
        } else if (offset == reg::kIs) {
            I.is &= ~value;
        }
    });
}

void Hba::connect_interrupts(PciInterruptSink* sink, IrqMode mode) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->sink = sink;
    impl_->mode = sink ? mode : IrqMode::None;
    // Forgetting the old level makes the next locked call send a rising edge to the new sink if an
    // interrupt is already pending.
    impl_->level = false;
}

// As with the other per-port calls below, port must be less than kMaxPorts. Rules are tried in the
// order they were added.
void Hba::add_fault(uint32_t port, const FaultRule& r) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].faults.push_back(r);
}
void Hba::clear_faults(uint32_t port) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].faults.clear();
}
// Pass -1 to lift the override. Values 0 and 4 show at once; others wait until the link is up.
void Hba::set_det_stuck(uint32_t port, int det) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].det_stuck = det;
}
void Hba::set_bsy_stuck(uint32_t port, bool on) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].bsy_stuck = on;
}
void Hba::set_drq_stuck(uint32_t port, bool on) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].drq_stuck = on;
}
void Hba::set_cr_stuck(uint32_t port, bool on) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].cr_stuck = on;
}
void Hba::set_fr_stuck(uint32_t port, bool on) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].fr_stuck = on;
}
void Hba::set_fr_never(uint32_t port, bool on) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].fr_never = on;
}
void Hba::set_ipm(uint32_t port, uint8_t ipm) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].ipm = ipm;
}

// Commands in flight are dropped without completing, since link_down moves the generation on;
// software learns of the removal from the connection change causes.
void Hba::unplug(uint32_t port) {
    impl_->locked([&] {
        Port& p = impl_->ports[port];
        p.present = false;
        impl_->link_down(p);
        p.tfd = 0x7F;
        impl_->raise(p, port, kIsPrcs | kIsPcs);
    });
}

void Hba::plug(uint32_t port, const PortConfig& pc) {
    impl_->locked([&] {
        Port& p = impl_->ports[port];
        uint32_t keep = p.cmd & (kCmdHpcp | kCmdCpd | kCmdEsp);
        p.cfg = pc;
        p.cmd = (p.cmd & ~(kCmdHpcp | kCmdCpd | kCmdEsp)) | keep;
        p.present = pc.kind != DeviceKind::kNone;
        if (!p.present) return;
        impl_->build_identify(p);
        // Cancels any link-up still pending from an earlier COMRESET, then brings the link up
        // immediately, without the configured delay.
        p.generation++;
        impl_->link_up(port, p.generation);
    });
}

void Hba::interface_error(uint32_t port, uint32_t serr, bool fatal) {
    impl_->locked([&] {
        Port& p = impl_->ports[port];
        p.serr |= serr;
        // A fatal error halts the port as a failed command does: nothing more completes or starts
        // until software clears ST and sets it again.
        if (fatal) p.halted = true;
        impl_->raise(p, port, fatal ? kIsIfs : kIsInfs);
    });
}

std::vector<ExecutedCommand> Hba::commands(uint32_t port) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->ports[port].history;
}
void Hba::clear_commands(uint32_t port) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->ports[port].history.clear();
}
uint32_t Hba::comresets(uint32_t port) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->ports[port].comresets;
}
std::vector<std::string> Hba::protocol_faults() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->faults;
}
bool Hba::write_cache_enabled(uint32_t port) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->ports[port].write_cache;
}
std::array<uint16_t, 256> Hba::identify(uint32_t port) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->ports[port].identify;
}
// Reports the level from the last locked call; it does not recompute it.
bool Hba::intx_level() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->level;
}

}  // namespace sim::ahci
