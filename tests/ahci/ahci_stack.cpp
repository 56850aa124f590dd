/*
 * Builds the whole simulated machine for one test: the kernel, the storage port, an HBA with its
 * disks and the driver started on it. The constructor sets these up in dependency order, and the
 * request helpers then turn short calls into CDBs or SRB functions that sp::execute runs to
 * completion; submitRead alone returns before its request ends. The storage port's adapters and
 * registry live outside the Stack, so the constructor and the destructor both reset them and one
 * test cannot inherit another's state.
 */
#include "ahci_stack.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" ULONG DriverEntry(PVOID driverObject, PVOID registryPath);

namespace ahcitest {

Stack::Stack(StackOptions o) : create(o.create)
{
    sim::MachineConfig mc;
    mc.processors = o.processors;
    mc.seed = o.seed;
    machine.emplace(mc);
    sp::reset();
    sp::clear_registry();
    EXPECT_EQ(DriverEntry(o.adapter.dump ? nullptr : &driverObject, nullptr), ULONG(STATUS_SUCCESS));
    // The registration keeps this pointer, so it gets the member and not the parameter o, which is
    // gone when startAgain needs the options.
    AhciRegisterTestFindAdapter(o.adapter.dump ? nullptr : &driverObject, &create);
    scheduler = std::make_unique<sim::KernelScheduler>();
    media = std::make_shared<sim::MemoryStorage>(512, o.blocks);
    sim::ahci::HbaConfig cfg;
    for (uint32_t p = 0; p < o.ports; p++) {
        sim::ahci::PortConfig pc;
        if (p == 0) {
            pc.kind = sim::ahci::DeviceKind::kAta;
            pc.disk.storage = media;
        }
        cfg.ports.push_back(pc);
    }
    // Last chance to change the configuration, since the Hba is built from it next; inject then
    // works on the built Hba, still ahead of the driver's start.
    if (o.tune) o.tune(cfg);
    hba = std::make_unique<sim::ahci::Hba>(*scheduler, cfg);
    if (o.inject) o.inject(*hba);
    if (o.before_start) o.before_start();
    o.adapter.function = hba.get();
    startOptions = o.adapter;
    portCount = o.ports;
    adapter = sp::start_adapter(o.adapter, &result);
    if (!result.started || !o.scan) return;
    for (uint32_t p = 0; p < o.ports; p++) {
        // The result is ignored on purpose: a port without a disk never gets to START_COMPLETE,
        // costs the 500 ms of virtual time and is scanned all the same.
        waitState(p, START_COMPLETE, 500);
        reportLuns(uint8_t(p));
    }
}

bool Stack::startAgain()
{
    adapter = sp::start_adapter(startOptions, &result);
    if (!result.started) return false;
    for (uint32_t p = 0; p < portCount; p++) {
        waitState(p, START_COMPLETE, 500);
        reportLuns(uint8_t(p));
    }
    return true;
}

Stack::~Stack()
{
    sim::clear_fail_rules();
    // The adapters stop while the HBA they were started on still exists; it is freed only
    // afterwards.
    for (auto* a : sp::adapters()) sp::stop_adapter(a);
    sp::reset();
    sp::clear_registry();
    hba.reset();
    machine.reset();
}

sp::Completion Stack::scsi(uint8_t path, std::vector<uint8_t> cdb, void* buffer, uint32_t length, uint32_t flags,
                           uint8_t senseLength)
{
    sp::Request r;
    r.path = path;
    r.cdb = std::move(cdb);
    r.buffer = buffer;
    r.length = length;
    r.sense_length = senseLength;
    // Without a buffer the caller's flags, data-in by default, are replaced, so commands such as
    // VERIFY can leave them out.
    r.srb_flags = buffer != nullptr ? flags : SRB_FLAGS_NO_DATA_TRANSFER;
    return sp::execute(adapter, r);
}

sp::Completion Stack::rw(uint8_t op, uint64_t lba, uint32_t blocks, void* buffer, uint8_t path, bool fua)
{
    std::vector<uint8_t> cdb;
    bool write = op == SCSIOP_WRITE || op == SCSIOP_WRITE16;
    // The 10-byte form carries 32 bits of address and 16 bits of count; any other opcode gets the
    // 16-byte layout, with 64 and 32 bits.
    if (op == SCSIOP_READ || op == SCSIOP_WRITE) {
        cdb = {op, uint8_t(fua ? 0x08 : 0), uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
               uint8_t(blocks >> 8), uint8_t(blocks), 0};
    } else {
        cdb.assign(16, 0);
        cdb[0] = op;
        cdb[1] = fua ? 0x08 : 0;
        for (int i = 0; i < 8; i++) cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; i++) cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    }
    return scsi(path, cdb, buffer, blocks * 512u, write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
}

sp::Completion Stack::function(uint32_t srbFunction, uint8_t path, uint8_t target)
{
    sp::Request r;
    r.function = srbFunction;
    r.path = path;
    r.target = target;
    return sp::execute(adapter, r);
}

sp::Completion Stack::reportLuns(uint8_t path)
{
    std::vector<uint8_t> buf(64);
    return scsi(path, {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, buf.data(), 64);
}

void Stack::submitRead(uint32_t lba, uint16_t blocks, void* buffer, uint8_t* status, std::atomic<int>* done)
{
    sp::Request r;
    r.cdb = {SCSIOP_READ, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
             uint8_t(blocks >> 8), uint8_t(blocks), 0};
    r.buffer = buffer;
    r.length = blocks * 512u;
    r.srb_flags = SRB_FLAGS_DATA_IN;
    // The status is stored before the count goes up, so a test that sees the count may read the
    // status. Both pointers must outlive the request.
    sp::submit(adapter, r, [status, done](const sp::Completion& c) {
        *status = c.srb_status;
        (*done)++;
    });
}

bool Stack::waitState(uint32_t port, uint8_t state, uint32_t limitMs)
{
    for (uint32_t t = 0; t <= limitMs; t += 5) {
        if (this->port(port) != nullptr && this->port(port)->StartState == state) return true;
        sleepMs(5);
    }
    return false;
}

void Stack::sleepMs(uint32_t ms)
{
    LARGE_INTEGER interval;
    // Negative means relative, in units of 100 ns: 5 ms becomes -50000.
    interval.QuadPart = -int64_t(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

std::vector<std::string> violations()
{
    std::vector<std::string> out;
    for (auto& v : sim::violations()) out.push_back(std::string(sim::rule_name(v.rule)) + ": " + v.text);
    return out;
}

std::string firstViolation()
{
    auto v = violations();
    return v.empty() ? std::string() : v[0];
}

bool logged(const std::string& text) { return sim::debug_text().find(text) != std::string::npos; }

}  // namespace ahcitest
