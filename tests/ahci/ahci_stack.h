// The AHCI driver as the frame dispatches it (controller type 1), on the simulated StorPort and the AHCI
// kit: the frame's DriverEntry, the test-only creation step as find-adapter, the adapter lifecycle, and
// requests through the port. Every driver test runs on this one stack.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ahci_create.h"
#include "ahci_model.h"
#include "kernel_scheduler.h"
#include "physmem.h"
#include "simkernel.h"
#include "storage.h"
#include "storport_sim.h"

namespace ahcitest {

namespace sp = sim::storport;

struct StackOptions {
    uint32_t processors = 1;
    uint64_t seed = 1;
    uint32_t ports = 2;                  // port 0 an ATA disk, the others empty unless tuned
    uint64_t blocks = 16384;             // the disk's 512-byte blocks
    sp::AdapterOptions adapter;
    AhciCreateOptions create;
    std::function<void(sim::ahci::HbaConfig&)> tune;
    std::function<void(sim::ahci::Hba&)> inject;
    std::function<void()> before_start;
    bool scan = true;                    // REPORT LUNS on every port after start (the bus scan)
};

struct Stack {
    std::optional<sim::Machine> machine;
    int driverObject = 0;
    std::unique_ptr<sim::KernelScheduler> scheduler;
    std::unique_ptr<sim::ahci::Hba> hba;
    std::shared_ptr<sim::MemoryStorage> media;
    AhciCreateOptions create;
    sp::Adapter* adapter = nullptr;
    sp::StartResult result;
    sp::AdapterOptions startOptions;
    uint32_t portCount = 0;

    explicit Stack(StackOptions o = {});
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    PAhciAdapterExtension ae() const { return static_cast<PAhciAdapterExtension>(sp::device_extension(adapter)); }
    PAhciChannelExtension port(uint32_t n) const { return ae()->Ports[n]; }
    bool started() const { return result.started; }

    sp::Completion scsi(uint8_t path, std::vector<uint8_t> cdb, void* buffer = nullptr, uint32_t length = 0,
                        uint32_t flags = SRB_FLAGS_DATA_IN, uint8_t senseLength = 18);
    sp::Completion rw(uint8_t op, uint64_t lba, uint32_t blocks, void* buffer, uint8_t path = 0, bool fua = false);
    sp::Completion function(uint32_t srbFunction, uint8_t path = 0, uint8_t target = 0);
    sp::Completion reportLuns(uint8_t path);
    // The next start after the adapter was stopped or removed: a new adapter on the same HBA and disks,
    // its ports started and scanned. False when it did not start.
    bool startAgain();
    // READ(10) of `blocks` at `lba` on port 0, not waited for: `status` gets the SRB status and `done`
    // counts the completion.
    void submitRead(uint32_t lba, uint16_t blocks, void* buffer, uint8_t* status, std::atomic<int>* done);
    // Waits in virtual time until the port reaches `state` (or `limitMs` passes); true when reached.
    bool waitState(uint32_t port, uint8_t state, uint32_t limitMs = 2000);
    void sleepMs(uint32_t ms);
};


std::vector<std::string> violations();
std::string firstViolation();
bool logged(const std::string& text);

}  // namespace ahcitest
