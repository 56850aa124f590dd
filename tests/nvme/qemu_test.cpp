// Our NVMe driver, unchanged, on QEMU's emulated NVMe controller through the simulated StorPort: an
// implementation of the standard we did not write, so that a misreading shared by our driver and our
// model shows here. Real time: QEMU's controller runs beside a free-running machine. QEMU has few fault
// knobs; the fault tests stay on the model.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "decoder.h"
#include "host.h"
#include "nvme_stack.h"

using namespace nvmetest;
using testtools::runDecoder;
using testtools::toolsInstalled;

namespace {

constexpr uint32_t kQemuVendor = 0x1B36;
constexpr uint32_t kCcEn = 1, kCstsRdy = 1;

StackOptions onQemu(uint32_t processors = 1)
{
    StackOptions o;
    o.backend = Backend::Qemu;
    o.processors = processors;
    return o;
}

// What QEMU needs of the machine: free-running, on the host's clock.
sim::MachineConfig realTimeMachine()
{
    sim::MachineConfig mc;
    mc.mode = sim::Mode::FreeRunning;
    mc.real_time = true;
    return mc;
}

void expectClean(Stack& s)
{
    EXPECT_TRUE(violations().empty()) << firstViolation();
    EXPECT_TRUE(fatalCodes().empty());
    if (s.qemu) {
        auto e = s.qemu->errors();
        EXPECT_TRUE(e.empty()) << e[0];
    }
}

std::vector<uint8_t> readImage(const std::string& path, uint64_t lba, uint32_t blocks)
{
    std::vector<uint8_t> out(size_t(blocks) * 512);
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(lba * 512));
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    return out;
}

// ---- bring-up ---------------------------------------------------------------------------------------
TEST(QemuBringUp, InterruptModesAndProcessors)
{
    SKIP_WITHOUT_QEMU();
    struct Case {
        const char* name;
        uint32_t processors;
        int32_t messages;    // -1: MSI-X vectors, 0: line interrupt
        uint32_t perfFlags;  // 0: the driver learns where each message lands
        uint32_t interruptType;
    };
    const uint32_t targets = STOR_PERF_DPC_REDIRECTION | STOR_PERF_INTERRUPT_MESSAGE_RANGES |
                             STOR_PERF_ADV_CONFIG_LOCALITY;
    const Case cases[] = {
        {"MSI-X, four processors, message targets", 4, -1, targets, NVME_INT_TYPE_MSIX},
        {"MSI-X, four processors, learning", 4, -1, 0, NVME_INT_TYPE_MSIX},
        {"MSI-X, one processor", 1, -1, 0, NVME_INT_TYPE_MSI},
        {"line interrupt, two processors", 2, 0, 0, NVME_INT_TYPE_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackOptions o = onQemu(c.processors);
        o.adapter.msi_messages = c.messages;
        o.adapter.perf_flags = c.perfFlags;
        Stack s(o);
        ASSERT_TRUE(s.started());
        NVMeAdapterExtension* ae = s.ae();
        EXPECT_EQ(ae->DriverState, NVMeStateReady);
        EXPECT_EQ(ae->InterruptType, c.interruptType);
        EXPECT_EQ(ae->NumSubIoQCreated, c.processors);
        EXPECT_EQ(ae->visibleLuns, 1u);
        if (c.perfFlags == 0 && c.messages != 0 && c.processors > 1) {
            EXPECT_TRUE(ae->LearningComplete);
        }
        for (uint32_t cpu = 0; cpu < c.processors; cpu++)
            onProcessor(cpu, [&] { exerciseDisk(s, 10 + cpu, 64); });
        if (c.messages == 0) {
            EXPECT_GT(s.qemu->intx_edges(), 0u);
            EXPECT_EQ(s.qemu->messages_delivered(), 0u);
        } else {
            EXPECT_GT(s.qemu->messages_delivered(), 0u);
        }
        expectClean(s);
    }
}

TEST(QemuBringUp, CrashDumpMode)
{
    SKIP_WITHOUT_QEMU();
    StackOptions o = onQemu(2);
    o.adapter.dump = true;
    o.adapter.arguments = "dump=1";
    Stack s(o);
    ASSERT_TRUE(s.started());
    EXPECT_TRUE(s.ae()->ntldrDump);
    EXPECT_EQ(s.ae()->DriverState, NVMeStateReady);
    exerciseDisk(s, 21, 32);
    EXPECT_EQ(s.qemu->messages_delivered(), 0u) << "polled: no interrupts";
    expectClean(s);
}

// QEMU under load can take longer than the machine's step period to answer an admin command: each
// step must wait for its completion rather than issue the command again.
TEST(QemuBringUp, PolledReinitialisationAfterPowerDown)
{
    SKIP_WITHOUT_QEMU();
    Stack s(onQemu(2));
    ASSERT_TRUE(s.started());
    EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD3, StorPowerActionHibernate));
    EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionHibernate));
    EXPECT_EQ(s.ae()->DriverState, NVMeStateReady) << "fatal " << (fatalCodes().empty() ? 0 : fatalCodes().back());
    if (s.ae()->DriverState != NVMeStateReady)
        for (auto& l : sim::debug_lines()) std::fprintf(stderr, "%s", l.text.c_str());
    EXPECT_FALSE(s.ae()->PolledMode);
    onProcessor(1, [&] { exerciseDisk(s, 22, 64); });
    expectClean(s);
}

// ---- data through the simulated host -----------------------------------------------------------------
// Random LBAs and sizes, some FUA, at queue depth 1 and 32; flush; unmap reads back zeros (the driver
// promises LBPRZ). Afterwards the raw image holds exactly what the host wrote.
TEST(QemuData, NamespaceAsDiskOfTheSimulatedHost)
{
    SKIP_WITHOUT_QEMU();
    StackOptions o = onQemu(4);
    o.blocks = 32768;  // 16 MiB
    Stack s(o);
    ASSERT_TRUE(s.started());
    sim::Host host(s.adapter);
    std::vector<sim::Disk> disks = host.enumerate();
    ASSERT_EQ(disks.size(), 1u);
    const sim::Disk& d = disks[0];
    EXPECT_EQ(d.blocks, 32768u);
    EXPECT_EQ(d.block_size, 512u);

    std::mt19937 rng(5);
    std::vector<uint8_t> shadow(size_t(d.blocks) * 512, 0);
    int failures = 0;
    for (uint32_t depth : {1u, 32u}) {
        SCOPED_TRACE(testing::Message() << "queue depth " << depth);
        for (int round = 0; round < 6; round++) {
            struct Io {
                uint64_t lba;
                uint32_t blocks;
                std::vector<uint8_t> data;
            };
            std::vector<Io> ios;
            // Disjoint ranges within a round, so that the order of completion does not matter.
            for (uint32_t i = 0; i < depth; i++) {
                uint64_t slot = d.blocks / depth;
                uint32_t blocks = 1 + rng() % uint32_t(std::min<uint64_t>(slot, 1024));
                Io io{i * slot + rng() % (slot - blocks + 1), blocks, std::vector<uint8_t>(size_t(blocks) * 512)};
                for (auto& b : io.data) b = uint8_t(rng());
                ios.push_back(std::move(io));
            }
            for (auto& io : ios)
                host.submit_write(d, io.lba, io.blocks, io.data.data(), rng() % 4 == 0,
                                  [&](const sim::HostStatus& st) { failures += !st.ok(); });
            host.wait_idle();
            for (auto& io : ios) std::memcpy(&shadow[io.lba * 512], io.data.data(), io.data.size());
            std::vector<std::vector<uint8_t>> back(ios.size());
            for (size_t i = 0; i < ios.size(); i++) {
                back[i].assign(ios[i].data.size(), 0xEE);
                host.submit_read(d, ios[i].lba, ios[i].blocks, back[i].data(),
                                 [&](const sim::HostStatus& st) { failures += !st.ok(); });
            }
            host.wait_idle();
            for (size_t i = 0; i < ios.size(); i++) ASSERT_EQ(back[i], ios[i].data) << "lba " << ios[i].lba;
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(host.flush(d).ok());
    ASSERT_TRUE(host.unmap(d, 4096, 64).ok());
    std::fill(shadow.begin() + 4096 * 512, shadow.begin() + (4096 + 64) * 512, 0);
    std::vector<uint8_t> zeros(64 * 512, 0xEE);
    ASSERT_TRUE(host.read(d, 4096, 64, zeros.data()).ok());
    EXPECT_EQ(zeros, std::vector<uint8_t>(64 * 512, 0)) << "deallocated blocks read zeros";
    sp::stop_adapter(s.adapter);
    EXPECT_EQ(readImage(s.qemu->image_path(1), 0, uint32_t(d.blocks)), shadow) << "the raw image";
    expectClean(s);
}

// ---- what the driver builds from QEMU's identify data, decoded by sg3_utils ---------------------------
std::vector<uint8_t> inquiry(Stack& s, bool evpd, uint8_t page)
{
    std::vector<uint8_t> data(255, 0);
    sp::Completion c = s.scsi({SCSIOP_INQUIRY, uint8_t(evpd ? 1 : 0), page, 0, 255, 0}, data.data(), 255);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS) << "page " << int(page);
    data.resize(c.transfer_length);
    return data;
}

TEST(QemuDecoding, SgUtilsReadsWhatTheDriverBuiltFromQemusIdentifyData)
{
    SKIP_WITHOUT_QEMU();
    ASSERT_TRUE(toolsInstalled("sg_inq sg_vpd sg_decode_sense"));
    Stack s(onQemu());
    ASSERT_TRUE(s.started());
    std::string inq = runDecoder("sg_inq --raw --inhex=", inquiry(s, false, 0));
    EXPECT_NE(inq.find("NVMe"), std::string::npos) << inq;
    EXPECT_NE(inq.find("QEMU NVMe Ctrl"), std::string::npos) << inq;
    EXPECT_NE(inq.find("SPC-4"), std::string::npos) << inq;
    std::string sp = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0x00));
    for (const char* name : {"Unit serial number", "Device identification", "Block limits",
                             "Block device characteristics", "Logical block provisioning"})
        EXPECT_NE(sp.find(name), std::string::npos) << name << "\n" << sp;
    std::string sn = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0x80));
    EXPECT_NE(sn.find("5254_0000_1234_0001."), std::string::npos) << "from the namespace's EUI-64\n" << sn;
    std::string di = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0x83));
    EXPECT_NE(di.find("designator type: NAA"), std::string::npos) << di;
    EXPECT_NE(di.find("designator type: EUI-64"), std::string::npos) << di;
    EXPECT_NE(di.find("T10 vendor identification"), std::string::npos) << di;
    EXPECT_NE(di.find("SCSI name string"), std::string::npos) << di;
    std::string bl = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0xB0));
    EXPECT_NE(bl.find("Maximum unmap LBA count"), std::string::npos) << bl;
    std::string bc = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0xB1));
    EXPECT_NE(bc.find("Non-rotating medium"), std::string::npos) << bc;
    std::string lbp = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0xB2));
    EXPECT_NE(lbp.find("(LBPU): 1"), std::string::npos) << lbp;
    // A read past the end: the sense the driver builds.
    std::vector<uint8_t> buffer(512);
    sp::Completion bad = s.io(SCSIOP_READ, uint32_t(s.blocks()), 1, buffer.data());
    ASSERT_GE(bad.sense.size(), 14u);
    std::string sense = runDecoder("sg_decode_sense --binary=", bad.sense);
    EXPECT_NE(sense.find("Illegal Request"), std::string::npos) << sense;
    EXPECT_NE(sense.find("Logical block address out of range"), std::string::npos) << sense;
    expectClean(s);
}

// ---- shutdown and reset ---------------------------------------------------------------------------------
TEST(QemuShutdown, NoticeCompletesThenTheResetDisablesTheController)
{
    SKIP_WITHOUT_QEMU();
    Stack s(onQemu());
    ASSERT_TRUE(s.started());
    exerciseDisk(s, 31, 16);
    EXPECT_TRUE(NVMeNormalShutdown(s.ae()));
    // The notice is given while enabled, so the cache is written back; the reset after it keeps the
    // controller from writing into the queues the shutdown gives back.
    EXPECT_TRUE(logged("Shutdown Successful"));
    uint32_t cc = s.qemu->mmio_read32(0, 0x14), csts = s.qemu->mmio_read32(0, 0x1C);
    EXPECT_EQ(cc & kCcEn, 0u) << "EN cleared by the reset";
    EXPECT_EQ(csts & kCstsRdy, 0u);
    sp::stop_adapter(s.adapter);
    expectClean(s);
}

// A bus reset the port asks for while I/O is in flight: every request completes once, I/O goes on. The
// re-initialisation runs polled, as after a power-down.
TEST(QemuReset, BusResetDuringIo)
{
    SKIP_WITHOUT_QEMU();
    Stack s(onQemu(2));
    ASSERT_TRUE(s.started());
    std::vector<std::vector<uint8_t>> buffers(32, std::vector<uint8_t>(64 * 512, 0x5A));
    std::vector<int> completions(buffers.size(), 0);
    for (size_t i = 0; i < buffers.size(); i++)
        sp::submit(s.adapter, s.rwRequest(i % 2 ? SCSIOP_READ : SCSIOP_WRITE, uint32_t(i * 64), 64, buffers[i].data()),
                   [&, i](const sp::Completion&) { completions[i]++; });
    // As the port calls it when a request times out: under the StartIo lock.
    PHW_RESET_BUS resetBus = nullptr;
    for (auto& r : sp::registrations())
        if (r.driver_object != nullptr) resetBus = r.hw.HwResetBus;
    ASSERT_NE(resetBus, nullptr);
    STOR_LOCK_HANDLE lock = {};
    StorPortAcquireSpinLock(s.ae(), StartIoLock, nullptr, &lock);
    EXPECT_TRUE(resetBus(s.ae(), 0));
    StorPortReleaseSpinLock(s.ae(), &lock);
    for (int i = 0; i < 200 && sp::outstanding(s.adapter) + sp::queued(s.adapter) > 0; i++)
        sim::run_for(10 * sim::kMillisecond);
    sim::run_for(100 * sim::kMillisecond);
    for (size_t i = 0; i < completions.size(); i++) EXPECT_EQ(completions[i], 1) << "request " << i;
    exerciseDisk(s, 41, 64);
    expectClean(s);
}

// ---- the backend itself --------------------------------------------------------------------------------
TEST(QemuBackend, FindsTheControllerAndAnswersTheProtocol)
{
    SKIP_WITHOUT_QEMU();
    sim::Machine machine(realTimeMachine());
    sim::qtest::QemuNvme q;
    ASSERT_TRUE(q.started()) << q.start_error();
    uint32_t id = 0;
    q.config_read(0, &id, 4);
    EXPECT_EQ(id & 0xFFFF, kQemuVendor);
    EXPECT_GT(q.bar_size(0), 0u);
    EXPECT_GT(q.msix_vectors(), 1u);
    uint64_t cap = q.mmio_read64(0, 0);
    EXPECT_GT(cap & 0xFFFF, 0u) << "CAP.MQES";
    EXPECT_TRUE(q.errors().empty());
    // A command QEMU does not know is refused, recorded, and the session goes on.
    EXPECT_EQ(q.command("no_such_command").rfind("OK", 0), std::string::npos);
    EXPECT_EQ(q.errors().size(), 1u);
    EXPECT_EQ(q.mmio_read64(0, 0), cap);
    // DMA outside the RAM file is a recorded fault.
    sim::PhysMem::instance().clear_faults();
    uint8_t byte = 0;
    EXPECT_FALSE(sim::PhysMem::instance().dma_read(512ull << 20, &byte, 1));
    EXPECT_FALSE(sim::PhysMem::instance().dma_write(4096, &byte, 1)) << "the lowest 1 MiB is not handed out";
    EXPECT_EQ(sim::PhysMem::instance().faults().size(), 2u);
    sim::PhysMem::instance().clear_faults();
}

TEST(QemuBackend, RefusesDeterministicMode)
{
    SKIP_WITHOUT_QEMU();
    sim::Machine machine;  // deterministic, virtual time
    sim::qtest::QemuNvme q;
    EXPECT_FALSE(q.started());
    EXPECT_NE(q.start_error().find("deterministic mode is refused"), std::string::npos) << q.start_error();
    EXPECT_EQ(q.pid(), -1);
}

TEST(QemuBackend, QemuKilledMidRunFailsWithItsStderrAndLeavesNothingRunning)
{
    SKIP_WITHOUT_QEMU();
    sim::Machine machine(realTimeMachine());
    pid_t pid;
    {
        sim::qtest::QemuNvme q;
        ASSERT_TRUE(q.started()) << q.start_error();
        pid = q.pid();
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        EXPECT_EQ(q.mmio_read32(0, 0x1C), 0xFFFFFFFFu) << "reads as a removed device";
        auto e = q.errors();
        ASSERT_FALSE(e.empty());
        EXPECT_NE(e[0].find("QEMU exited"), std::string::npos) << e[0];
    }
    EXPECT_NE(kill(pid, 0), 0) << "nothing left running";
}

}  // namespace
