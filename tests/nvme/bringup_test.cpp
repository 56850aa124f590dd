// Controller bring-up on the model through the simulated StorPort: interrupt kinds, doorbell strides,
// learning of the message of each processor, namespaces, the fatal codes, and the polled and crash-dump
// modes.
#include <atomic>
#include <string>

#include "nvme_stack.h"

using namespace nvmetest;
namespace nv = sim::nvme;

namespace {

constexpr uint32_t kMessageTargets =
    STOR_PERF_DPC_REDIRECTION | STOR_PERF_INTERRUPT_MESSAGE_RANGES | STOR_PERF_ADV_CONFIG_LOCALITY;

nv::FaultRule adminStatus(int opcode, nv::Status status, int cns = -1, int fid = -1)
{
    nv::FaultRule r;
    r.queue = nv::FaultRule::Queue::kAdmin;
    r.opcode = opcode;
    r.cns = cns;
    r.fid = fid;
    r.status = status;
    return r;
}

void expectClean(Stack& s)
{
    EXPECT_TRUE(s.controller->protocol_faults().empty())
        << (s.controller->protocol_faults().empty() ? "" : s.controller->protocol_faults()[0]);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(NVMeBringUp, ReachesReadyAndMovesDataOnEveryProcessor)
{
    struct Case {
        const char* name;
        uint32_t processors;
        int32_t messages;    // -1: MSI-X vectors, 1: single MSI, 0: line interrupt
        uint32_t perfFlags;  // without message targets the driver learns the routing itself
        uint8_t dstrd;
        uint32_t interruptType;
        uint32_t queuePairs;
        std::vector<uint32_t> routing = {};  // processor of each message (default: message % processors)
    };
    const Case cases[] = {
        {"MSI-X with message targets", 4, -1, kMessageTargets, 0, NVME_INT_TYPE_MSIX, 4},
        {"MSI-X with message targets, routed backwards", 4, -1, kMessageTargets, 0, NVME_INT_TYPE_MSIX, 4,
         {3, 2, 1, 0, 3, 2, 1, 0}},
        {"MSI-X, learning, stride 8", 4, -1, 0, 1, NVME_INT_TYPE_MSIX, 4},
        {"MSI-X, learning, routed in a ring", 4, -1, 0, 0, NVME_INT_TYPE_MSIX, 4, {3, 0, 1, 2, 3, 0, 1, 2}},
        // The first two messages share an address (one processor): taken for a single MSI message.
        {"MSI-X, two messages per processor", 4, -1, 0, 0, NVME_INT_TYPE_MSI, 4, {1, 1, 0, 0, 3, 3, 2, 2}},
        {"MSI-X, two processors, stride 16", 2, -1, 0, 2, NVME_INT_TYPE_MSIX, 2},
        // Messages are counted up to the processors: one is a single message.
        {"MSI-X, one processor", 1, -1, 0, 2, NVME_INT_TYPE_MSI, 1},
        {"single MSI on four processors", 4, 1, 0, 0, NVME_INT_TYPE_MSI, 1},
        {"line interrupt on two processors", 2, 0, 0, 1, NVME_INT_TYPE_LINE, 2},
        {"line interrupt on one processor", 1, 0, 0, 2, NVME_INT_TYPE_LINE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackOptions o;
        o.processors = c.processors;
        o.adapter.msi_messages = c.messages;
        o.adapter.perf_flags = c.perfFlags;
        o.adapter.message_processors = c.routing;
        o.tune = [&](nv::ControllerConfig& cfg) { cfg.dstrd = c.dstrd; };
        Stack s(o);
        ASSERT_TRUE(s.started()) << "find " << s.result.find_status << " init " << s.result.initialized
                                 << " passive " << s.result.passive_ok;
        NVMeAdapterExtension* ae = s.ae();
        EXPECT_EQ(ae->DriverState, NVMeStateReady);
        EXPECT_TRUE(ae->Ready);
        EXPECT_EQ(ae->InterruptType, c.interruptType);
        EXPECT_EQ(ae->NumSubIoQAllocated, c.queuePairs);
        EXPECT_EQ(ae->NumSubIoQCreated, ae->NumSubIoQAllocated);
        EXPECT_EQ(ae->visibleLuns, 1u);
        EXPECT_TRUE(fatalCodes().empty());
        EXPECT_EQ(sp::counters(s.adapter).resumes, 1u) << "the ready state resumes the adapter";
        for (uint32_t cpu = 0; cpu < c.processors; cpu++) {
            SCOPED_TRACE(cpu);
            onProcessor(cpu, [&] { exerciseDisk(s, c.processors * 16 + cpu); });
        }
        std::vector<uint8_t> data(36);
        EXPECT_EQ(s.scsi({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, data.data(), 36).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 12), "NVMe");
        EXPECT_EQ(sp::device_queue_depth(s.adapter, 0, 0, 0), 254u);
        EXPECT_FALSE(logged("Affinity Check Failed"));
        expectClean(s);
    }
}

TEST(NVMeBringUp, LearnsTheMessageOfEachProcessor)
{
    // Messages reach processors in an order unrelated to their numbers.
    const std::vector<uint32_t> routing = {2, 0, 3, 1};
    StackOptions o;
    o.processors = 4;
    o.adapter.perf_flags = 0;  // no message targets: the driver finds out where each message lands
    o.adapter.message_processors = routing;
    Stack s(o);
    ASSERT_TRUE(s.started());
    NVMeAdapterExtension* ae = s.ae();
    EXPECT_TRUE(ae->LearningComplete);
    EXPECT_EQ(ae->LearningIndex, 4u);
    EXPECT_TRUE(logged("Learning Complete."));
    for (uint32_t cpu = 0; cpu < 4; cpu++) {
        NVMeCoreEntry& core = ae->pCoreTbl[cpu];
        ASSERT_LT(core.MsiMsgID, 4u);
        EXPECT_EQ(routing[core.MsiMsgID], cpu) << "the message bound to the core's queue lands on that core";
        EXPECT_EQ(ae->pCplQueueInfo[core.CplQueue].MsiMsgID, core.MsiMsgID);
    }
    EXPECT_EQ(s.controller->commands_executed(true, NVME_ADMIN_DELETE_SQ), 4u) << "queues created again";
    EXPECT_EQ(s.controller->commands_executed(true, NVME_ADMIN_DELETE_CQ), 4u);
    for (uint32_t cpu = 0; cpu < 4; cpu++) onProcessor(cpu, [&] { exerciseDisk(s, cpu); });
    EXPECT_FALSE(logged("Affinity Check Failed"));
    expectClean(s);
}

TEST(NVMeBringUp, FewerQueuesThanProcessors)
{
    {
        SCOPED_TRACE("fewer queues than messages: shared mode");
        StackOptions o;
        o.processors = 16;
        o.adapter.msi_messages = 16;
        o.adapter.perf_flags = 0;  // learning finds fewer queues than messages
        o.tune = [](nv::ControllerConfig& cfg) { cfg.max_io_queues = 8; };
        Stack s(o);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.ae()->NumIoQGrantedSub, 8u) << s.ae()->NumMsgGranted << " " << s.ae()->NumActiveCores;
        EXPECT_TRUE(s.ae()->pMsgTbl[0].Shared);
        EXPECT_EQ(s.ae()->QueueNumForMsg, 9u);
        EXPECT_TRUE(logged("going to Shared mode"));
        for (uint32_t cpu = 0; cpu < 16; cpu += 5) onProcessor(cpu, [&] { exerciseDisk(s, cpu); });
        expectClean(s);
    }
    {
        SCOPED_TRACE("line interrupt, more processors than queues");
        StackOptions o;
        o.processors = 8;
        o.adapter.msi_messages = 0;
        o.tune = [](nv::ControllerConfig& cfg) { cfg.max_io_queues = 4; };
        Stack s(o);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.ae()->NumSubIoQAllocated, 4u);
        for (uint32_t cpu = 0; cpu < 8; cpu++) EXPECT_EQ(s.ae()->pCoreTbl[cpu].SubQueue, cpu % 4 + 1) << cpu;
        EXPECT_TRUE(s.ae()->SharedQueues);
        for (uint32_t cpu = 3; cpu < 8; cpu += 4) onProcessor(cpu, [&] { exerciseDisk(s, cpu); });
        expectClean(s);
    }
}

// ---- namespaces ------------------------------------------------------------------------------------
constexpr uint16_t kOacsWithoutManagement = 0x0007;

std::function<void(nv::ControllerConfig&)> namespaces(std::vector<uint32_t> nsids, uint16_t oacs,
                                                       std::function<void(nv::NamespaceConfig&)> each = nullptr)
{
    return [=](nv::ControllerConfig& cfg) {
        cfg.oacs = oacs;
        cfg.namespaces.clear();
        for (uint32_t n : nsids) {
            nv::NamespaceConfig ns;
            ns.nsid = n;
            ns.storage = std::make_shared<sim::MemoryStorage>(512, 64);
            if (each) each(ns);
            cfg.namespaces.push_back(ns);
        }
    };
}

TEST(NVMeNamespaces, MetadataNamespaceIsHiddenAndItsSlotReused)
{
    StackOptions o;
    o.tune = namespaces({1, 2}, kOacsWithoutManagement, [](nv::NamespaceConfig& ns) {
        if (ns.nsid == 1) ns.lba_format = 2;  // 512 bytes with 8 of metadata
    });
    Stack s(o);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.ae()->visibleLuns, 1u);
    EXPECT_EQ(s.ae()->lunExtensions[0]->namespaceId, 2u);
    EXPECT_EQ(s.ae()->lunExtensions[0]->slotState, (ULONG)LUN_VISIBLE);
    EXPECT_FALSE(s.ae()->lunExtensions[0]->readOnly);
}

TEST(NVMeNamespaces, LbaRangeAttributesAndItsAbsence)
{
    {
        SCOPED_TRACE("without LBA Range Type every allocated namespace is visible");
        StackOptions o;
        o.tune = namespaces({1, 2, 3}, kOacsWithoutManagement);
        o.inject = [](nv::Controller& c) {
            c.add_fault(adminStatus(NVME_ADMIN_GET_FEATURES, nv::st::kInvalidField, -1, 3));
        };
        Stack s(o);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.ae()->visibleLuns, 3u);
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(s.ae()->lunExtensions[i]->namespaceId, i + 1);
            EXPECT_EQ(s.ae()->lunExtensions[i]->howFound, (ULONG)LUN_ACTIVE);
            EXPECT_FALSE(s.ae()->lunExtensions[i]->readOnly);
        }
    }
    {
        SCOPED_TRACE("hidden and read-only ranges");
        StackOptions o;
        o.tune = namespaces({1, 2, 3}, kOacsWithoutManagement, [](nv::NamespaceConfig& ns) {
            ns.lba_range_attributes = ns.nsid == 1 ? 0x03 : ns.nsid == 2 ? 0x00 : 0x01;
        });
        Stack s(o);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.ae()->visibleLuns, 2u);
        EXPECT_EQ(s.ae()->lunExtensions[0]->namespaceId, 2u);
        EXPECT_TRUE(s.ae()->lunExtensions[0]->readOnly);
        EXPECT_EQ(s.ae()->lunExtensions[1]->namespaceId, 3u);
        EXPECT_FALSE(s.ae()->lunExtensions[1]->readOnly);
    }
}

TEST(NVMeNamespaces, SkippedNsidKeepsTheNsidOfEachSlot)
{
    StackOptions o;
    o.tune = namespaces({1, 3}, kOacsWithoutManagement);
    Stack s(o);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.ae()->lunExtensions[0]->namespaceId, 1u);
    EXPECT_EQ(s.ae()->lunExtensions[1]->namespaceId, 3u) << "the slot names the namespace it was identified from";
}

TEST(NVMeNamespaces, SlotsAreBoundedAt128)
{
    std::vector<uint32_t> all;
    for (uint32_t n = 1; n <= 128; n++) all.push_back(n);
    for (bool management : {false, true}) {
        SCOPED_TRACE(management ? "namespace management, half attached" : "NN 140");
        StackOptions o;
        auto base = namespaces(all, management ? 0x000F : kOacsWithoutManagement,
                               [&](nv::NamespaceConfig& ns) { ns.attached = !management || ns.nsid % 2 == 1; });
        o.tune = [&](nv::ControllerConfig& cfg) {
            base(cfg);
            if (!management) cfg.nn = 140;
        };
        Stack s(o);
        ASSERT_TRUE(s.started());
        EXPECT_LE(s.ae()->visibleLuns, 128u);
        EXPECT_LE(s.ae()->NamespacesExpected, management ? 128u : 140u);
        EXPECT_NE(s.ae()->lunExtensions[management ? 63 : 127]->namespaceId, 0u);
        expectClean(s);
    }
}

TEST(NVMeNamespaces, ProbeRereadsANamespaceThatIsNotReady)
{
    StackOptions o;
    o.inject = [](nv::Controller& c) {
        nv::FaultRule r;
        r.queue = nv::FaultRule::Queue::kIo;
        r.opcode = NVME_IO_READ;
        r.status = nv::st::kNamespaceNotReady;
        r.times = 3;
        c.add_fault(r);
    };
    Stack s(o);
    ASSERT_TRUE(s.started());
    EXPECT_TRUE(s.ae()->ProbeDone);
    EXPECT_TRUE(s.ae()->lunExtensions[0]->probedReady);
    EXPECT_EQ(s.controller->commands_executed(false, NVME_IO_READ), 4u)
        << "three not-ready answers, then the read that succeeds";
}

// ---- failures --------------------------------------------------------------------------------------
TEST(NVMeBringUp, StartUpFaultsFailCleanlyWithTheirCode)
{
    struct Case {
        const char* name;
        std::function<void(nv::ControllerConfig&)> tune;
        std::function<void(nv::Controller&)> inject;
        ULONG code;
        bool inDump;  // the crash-dump stack takes this step too
    };
    auto fault = [](nv::FaultRule r) { return [r](nv::Controller& c) { c.add_fault(r); }; };
    const Case cases[] = {
        {"RDY never set", nullptr, [](nv::Controller& c) { c.set_ready_never(true); }, FATAL_WAIT_ON_RDY, true},
        {"Identify Controller fails", nullptr, fault(adminStatus(NVME_ADMIN_IDENTIFY, nv::st::kInvalidField, 1)),
         FATAL_IDENTIFY_CONTROLLER, true},
        {"Identify Namespace fails", nullptr,
         fault(adminStatus(NVME_ADMIN_IDENTIFY, nv::st::kDataTransferError, 0)), FATAL_IDENTIFY_NAMESPACE, true},
        {"no namespaces", namespaces({}, kOacsWithoutManagement), nullptr, FATAL_IDENTIFY_CONTROLLER, false},
        {"transfer limit below MaxTXSize", [](nv::ControllerConfig& cfg) { cfg.mdts = 4; }, nullptr, FATAL_MDTS,
         false},
        {"number of queues refused", nullptr,
         fault(adminStatus(NVME_ADMIN_SET_FEATURES, nv::st::kInvalidField, -1, 7)), FATAL_SET_NUM_QUEUES, true},
        {"interrupt coalescing fails", nullptr,
         fault(adminStatus(NVME_ADMIN_SET_FEATURES, nv::st::kDataTransferError, -1, 8)), FATAL_SET_INT_COALESCING,
         false},
        {"LBA Range Type fails", nullptr,
         fault(adminStatus(NVME_ADMIN_GET_FEATURES, nv::st::kDataTransferError, -1, 3)), FATAL_LBA_RANGE_TYPE, false},
        {"Create I/O Completion Queue fails", nullptr,
         fault(adminStatus(NVME_ADMIN_CREATE_CQ, nv::st::kInvalidQueueSize)), FATAL_CREATE_CQ, true},
        {"Create I/O Submission Queue fails", nullptr,
         fault(adminStatus(NVME_ADMIN_CREATE_SQ, nv::st::kInvalidQueueId)), FATAL_CREATE_SQ, true},
    };
    for (bool dump : {false, true}) {
        for (const Case& c : cases) {
            if (dump && !c.inDump) continue;
            SCOPED_TRACE(testing::Message() << c.name << (dump ? " (crash dump)" : ""));
            StackOptions o;
            o.adapter.dump = dump;
            o.adapter.arguments = dump ? "dump=1" : "";
            o.tune = c.tune;
            o.inject = c.inject;
            Stack s(o);
            ASSERT_NE(s.adapter, nullptr);
            EXPECT_EQ(s.result.find_status, (ULONG)SP_RETURN_FOUND);
            EXPECT_FALSE(dump ? s.result.initialized : s.result.passive_ok);
            sim::run_for(sim::kSecond);  // the failed step runs on the timer
            EXPECT_EQ(s.ae()->DriverState, NVMeStateFailed);
            ASSERT_FALSE(fatalCodes().empty());
            EXPECT_EQ(fatalCodes().back(), c.code);
            if (!dump) {
                EXPECT_EQ(s.ae()->lunExtensions[0], nullptr) << "resources released";
                EXPECT_EQ(s.ae()->pSubQueueInfo, nullptr);
            }
            // The port refuses for a dump stack that never initialised; the driver for itself otherwise.
            std::vector<uint8_t> buffer(512);
            EXPECT_EQ(s.io(SCSIOP_READ, 0, 1, buffer.data()).srb_status,
                      dump ? SRB_STATUS_NO_DEVICE : SRB_STATUS_INVALID_REQUEST);
            sp::stop_adapter(s.adapter);
            EXPECT_TRUE(violations().empty()) << "nothing left behind: " << firstViolation();
        }
    }
}

// A controller that does not let interrupt coalescing be set (QEMU's answers "feature not changeable")
// keeps its own setting; the adapter comes up and moves data.
TEST(NVMeBringUp, CoalescingTheControllerDoesNotTakeIsNoFailure)
{
    for (nv::Status refusal : {nv::Status{1, 0x0E, true}, nv::st::kInvalidField}) {
        SCOPED_TRACE(testing::Message() << "status type " << int(refusal.sct) << " code " << int(refusal.sc));
        StackOptions o;
        o.inject = [&](nv::Controller& c) { c.add_fault(adminStatus(NVME_ADMIN_SET_FEATURES, refusal, -1, 8)); };
        Stack s(o);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.ae()->DriverState, NVMeStateReady);
        EXPECT_TRUE(fatalCodes().empty());
        exerciseDisk(s, 3, 16);
    }
}

// Slow is not dead: RDY late and slow admin answers, within the controller's time-out.
TEST(NVMeBringUp, SlowControllerStillComesUp)
{
    StackOptions o;
    o.processors = 2;
    o.tune = [](nv::ControllerConfig& cfg) {
        cfg.ready_delay = 4 * sim::kSecond;  // CAP.TO: 10 s
        cfg.admin_delay = 200 * sim::kMillisecond;
    };
    Stack s(o);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.ae()->DriverState, NVMeStateReady);
    EXPECT_TRUE(fatalCodes().empty());
    exerciseDisk(s, 7);
    expectClean(s);
}

TEST(NVMeBringUp, ControllerThatStopsAnsweringIsAbandoned)
{
    StackOptions o;
    o.inject = [](nv::Controller& c) {
        nv::FaultRule r;
        r.queue = nv::FaultRule::Queue::kAdmin;
        r.opcode = NVME_ADMIN_IDENTIFY;
        r.action = nv::FaultRule::Action::kDrop;
        c.add_fault(r);
    };
    Stack s(o);
    EXPECT_FALSE(s.result.passive_ok);
    EXPECT_TRUE(s.ae()->DeviceRemoved);
    EXPECT_TRUE(logged("State machine timeout or device removed during"));
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(s.io(SCSIOP_READ, 0, 1, buffer.data()).srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_TRUE(logged("BuildIo: <Error> NO DEVICE"));
    // Its removal still gives every resource back.
    sp::stop_adapter(s.adapter);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(NVMeBringUp, CrashDumpMode)
{
    StackOptions o;
    o.processors = 2;
    o.adapter.dump = true;
    o.adapter.arguments = "dump=1 other";
    Stack s(o);
    ASSERT_TRUE(s.started());
    NVMeAdapterExtension* ae = s.ae();
    EXPECT_TRUE(ae->ntldrDump);
    EXPECT_EQ(ae->DriverState, NVMeStateReady);
    EXPECT_EQ(ae->NumSubIoQAllocated, 1u) << "one queue pair";
    EXPECT_EQ(ae->pSubQueueInfo[1].SubQEntries, 64);
    // Every block carved from the dump region starts on a page.
    EXPECT_EQ((uintptr_t)ae->pSubQueueInfo[1].pSubQStart % 4096, 0u);
    EXPECT_EQ((uintptr_t)ae->pCplQueueInfo[1].pCplQStart % 4096, 0u);
    EXPECT_EQ((uintptr_t)ae->pInitDataBuffer % 4096, 0u);
    EXPECT_EQ((uintptr_t)ae->lunExtensions[0] % 4096, 0u);
    exerciseDisk(s, 9);
    expectClean(s);
}

// The crash-dump stack polls each command; one that does not answer within the polls fails at once. Its
// command id stays out of use until the controller answers, and that late answer is dropped rather than
// completing whichever later command is in flight then.
TEST(NVMeBringUp, CrashDumpTimedOutCommandIsNotCompletedIntoLater)
{
    StackOptions o;
    o.adapter.dump = true;
    o.adapter.arguments = "dump=1";
    Stack s(o);
    ASSERT_TRUE(s.started());
    constexpr uint32_t kReads = 5;
    std::vector<uint8_t> written(kReads * 512);
    for (size_t i = 0; i < written.size(); i++) written[i] = uint8_t(i / 512 * 37 + i);
    ASSERT_EQ(s.io(SCSIOP_WRITE, 0, kReads, written.data()).srb_status, SRB_STATUS_SUCCESS);

    constexpr uint8_t kNvmeRead = 0x02;
    nv::FaultRule late;
    late.queue = nv::FaultRule::Queue::kIo;
    late.opcode = kNvmeRead;
    late.action = nv::FaultRule::Action::kDelay;
    late.delay = sim::kVTimePerMs * 1000;  // beyond the driver's 0.4 s of polls
    late.times = 1;
    s.controller->add_fault(late);
    std::vector<uint8_t> first(512, 0xEE);
    EXPECT_EQ(SRB_STATUS(s.io(SCSIOP_READ, 0, 1, first.data()).srb_status), SRB_STATUS_TIMEOUT);
    EXPECT_TRUE(logged("[NVMeIsrMsix] TIMEOUT."));

    // The next reads each take 0.3 s: the abandoned read's answer arrives while one of them is polled.
    nv::FaultRule slow = late;
    slow.delay = sim::kVTimePerMs * 300;
    slow.times = -1;
    s.controller->clear_faults();
    s.controller->add_fault(slow);
    for (uint32_t lba = 1; lba < kReads; lba++) {
        std::vector<uint8_t> got(512, 0xEE);
        EXPECT_EQ(s.io(SCSIOP_READ, lba, 1, got.data()).srb_status, SRB_STATUS_SUCCESS) << lba;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), written.begin() + lba * 512)) << lba;
    }
    EXPECT_TRUE(logged("late completion of abandoned command"));
    s.controller->clear_faults();
    std::vector<uint8_t> again(512);
    EXPECT_EQ(s.io(SCSIOP_READ, 0, 1, again.data()).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), written.begin()));
    expectClean(s);
}

TEST(NVMeBringUp, DumpArgumentIsCaseSensitiveAndLeading)
{
    for (const char* args : {"xdump=1", "Dump=1", "dump=1"}) {
        SCOPED_TRACE(args);
        StackOptions o;
        o.adapter.dump = true;
        o.adapter.arguments = args;
        Stack s(o);
        ASSERT_NE(s.adapter, nullptr);
        EXPECT_EQ((bool)s.ae()->ntldrDump, args[0] != 'x');
    }
}

// Powered down and up again, the controller comes back through the polled re-initialisation. A
// controller slower than the machine's step period (QEMU's under load, a real one busy with its
// media) must not have each command issued again before it has answered.
TEST(NVMeBringUp, PolledReinitialisationAfterPowerDown)
{
    struct Case {
        const char* name;
        sim::VTime adminLate;  // every admin completion after power-up this much late; 0: prompt
    };
    const Case cases[] = {
        {"prompt completions", 0},
        {"completions later than the step period", 3 * (NVME_STATE_PERIOD_US / 1000) * sim::kVTimePerMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack s(2);
        ASSERT_TRUE(s.started());
        // The first bring-up, on the timer, is the measure of one command per step.
        const uint64_t bringUpIdentify = s.controller->commands_executed(true, NVME_ADMIN_IDENTIFY);
        const uint64_t bringUpCreateSq = s.controller->commands_executed(true, NVME_ADMIN_CREATE_SQ);
        exerciseDisk(s, 1);
        EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD3, StorPowerActionHibernate));
        EXPECT_TRUE(s.ae()->PoweredDown);
        if (c.adminLate != 0) {
            nv::FaultRule late;
            late.queue = nv::FaultRule::Queue::kAdmin;
            late.action = nv::FaultRule::Action::kDelay;
            late.delay = c.adminLate;
            s.controller->add_fault(late);
        }
        uint64_t timerRequests = sp::counters(s.adapter).timer_requests;
        uint64_t createSq = s.controller->commands_executed(true, NVME_ADMIN_CREATE_SQ);
        uint64_t identify = s.controller->commands_executed(true, NVME_ADMIN_IDENTIFY);
        EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionHibernate));
        EXPECT_EQ(sp::counters(s.adapter).timer_requests, timerRequests) << "the machine ran polled, without the timer";
        EXPECT_EQ(s.controller->commands_executed(true, NVME_ADMIN_CREATE_SQ), createSq + bringUpCreateSq)
            << "each queue created again, once";
        EXPECT_EQ(s.controller->commands_executed(true, NVME_ADMIN_IDENTIFY), identify + bringUpIdentify)
            << "each identify step issued once";
        EXPECT_FALSE(s.ae()->PoweredDown);
        EXPECT_FALSE(s.ae()->PolledMode) << "interrupts again once ready";
        EXPECT_EQ(s.ae()->DriverState, NVMeStateReady);
        EXPECT_TRUE(fatalCodes().empty()) << fatalCodes().front();
        s.controller->clear_faults();
        onProcessor(1, [&] { exerciseDisk(s, 2); });
        expectClean(s);
    }
}

std::atomic<int> scanCalls{0};
std::atomic<ULONG> scanIntervalUs{0};
// As the frame's scan does: each tick asks for the next.
void scanTimer(PVOID extension)
{
    scanCalls++;
    NVMeRequestAdapterTimer((PNVMeAdapterExtension)extension, scanTimer, scanIntervalUs);
}

// The frame's scan timer shares the adapter's one timer with the initialisation machine: a reset that
// takes the timer over gives it back, also when the frame asked for it meanwhile.
TEST(NVMeBringUp, FrameTimerIsGivenBackAfterReinitialisation)
{
    Stack s(2);
    ASSERT_TRUE(s.started());
    EXPECT_FALSE(s.ae()->TimerOwned);
    scanIntervalUs = 1000000;
    NVMeRequestAdapterTimer(s.ae(), scanTimer, scanIntervalUs);
    scanCalls = 0;
    sim::run_for(3 * sim::kSecond);
    EXPECT_GE(scanCalls.load(), 2);

    bool resetDone = false;
    sp::Request reset;
    reset.function = SRB_FUNCTION_RESET_BUS;
    sp::submit(s.adapter, reset, [&](const sp::Completion& c) {
        EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
        resetDone = true;
    });
    ASSERT_TRUE(s.ae()->TimerOwned) << "the re-initialisation runs on the timer";
    scanIntervalUs = 500000;
    NVMeRequestAdapterTimer(s.ae(), scanTimer, scanIntervalUs);  // the frame asks again meanwhile
    sim::run_for(2 * sim::kSecond);
    ASSERT_TRUE(resetDone);
    EXPECT_FALSE(s.ae()->TimerOwned);
    EXPECT_TRUE(sp::timer_armed(s.adapter));
    scanCalls = 0;
    sim::run_for(3 * sim::kSecond);
    EXPECT_GE(scanCalls.load(), 5) << "the scan runs again, at the interval asked last";
    scanIntervalUs = 0;
    sim::run_for(sim::kSecond);
    EXPECT_FALSE(sp::timer_armed(s.adapter)) << "an interval of 0 cancels";
    exerciseDisk(s, 3);
    expectClean(s);
}

}  // namespace


namespace {

// CAP.TO of 1 s: the probe's patience for a namespace that is not ready.
StackOptions quickCapTo()
{
    StackOptions o;
    o.tune = [](nv::ControllerConfig& cfg) { cfg.timeout_500ms = 2; };
    return o;
}

nv::FaultRule notReadyReads(int64_t times)
{
    nv::FaultRule r;
    r.queue = nv::FaultRule::Queue::kIo;
    r.opcode = NVME_IO_READ;
    r.status = nv::st::kNamespaceNotReady;
    r.times = times;
    return r;
}

// A namespace that stays not ready is waited for as long as the controller may take to become ready
// (CAP.TO), then left to answer its own requests: the controller comes up and serves what it can.
TEST(NVMeNamespaces, NamespaceThatStaysNotReadyIsLeftToAnswerForItself)
{
    StackOptions o = quickCapTo();
    o.inject = [](nv::Controller& c) { c.add_fault(notReadyReads(-1)); };
    Stack s(o);
    ASSERT_TRUE(s.started());
    EXPECT_TRUE(s.result.passive_ok);
    EXPECT_FALSE(s.ae()->DeviceRemoved);
    EXPECT_TRUE(s.ae()->ProbeDone);
    EXPECT_FALSE(s.ae()->lunExtensions[0]->probedReady);
    EXPECT_TRUE(logged("still not ready after CAP.TO"));
    std::vector<uint8_t> block(512, 0x5A);
    EXPECT_EQ(s.io(SCSIOP_WRITE, 300, 1, block.data()).srb_status, SRB_STATUS_SUCCESS);
    sp::Completion read = s.io(SCSIOP_READ, 300, 1, block.data());
    EXPECT_EQ(SRB_STATUS(read.srb_status), SRB_STATUS_ERROR);
    ASSERT_GT(read.sense.size(), 12u);
    EXPECT_EQ(read.sense[2] & 0xF, SCSI_SENSE_NOT_READY) << "the host hears the namespace's own answer";
    s.controller->clear_faults();
    exerciseDisk(s, 4);
    expectClean(s);
}

// Several namespaces that stay not ready take CAP.TO together, not CAP.TO each: the first is read until
// the time is out, each later one once.
TEST(NVMeNamespaces, NamespacesThatStayNotReadyTakeTheControllersReadyTimeTogether)
{
    uint64_t probeReads[2] = {};
    const uint32_t counts[2] = {1, 3};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(counts[i]);
        StackOptions o;
        o.tune = [n = counts[i]](nv::ControllerConfig& cfg) {
            cfg.timeout_500ms = 2;
            for (uint32_t nsid = 2; nsid <= n; ++nsid) cfg.namespaces.push_back({nsid, std::make_shared<sim::MemoryStorage>(512, 64)});
        };
        o.inject = [](nv::Controller& c) { c.add_fault(notReadyReads(-1)); };
        Stack s(o);
        ASSERT_TRUE(s.started());
        EXPECT_TRUE(s.ae()->ProbeDone);
        probeReads[i] = s.controller->commands_executed(false, NVME_IO_READ);
        expectClean(s);
    }
    EXPECT_GT(probeReads[0], 3u);
    EXPECT_EQ(probeReads[1], probeReads[0] + 2) << "one read for each later namespace";
}

// The re-initialisation after a power-up or a bus reset runs polled on its caller's thread, and probes a
// namespace the start-up did not finish probing. Every path submits under the StartIo lock exactly once:
// taken where the caller does not hold it (adapter control), never taken again where it does (start-I/O's
// power request, the port's bus reset after a time-out).
TEST(NVMeBringUp, PolledProbeSubmitsUnderTheStartIoLockOnEveryPath)
{
    enum class Path { AdapterPower, PowerRequests, Restart, BusReset };
    const struct {
        const char* name;
        Path path;
    } cases[] = {
        {"adapter power D3, D0", Path::AdapterPower},
        {"power requests and adapter power", Path::PowerRequests},
        {"restart adapter", Path::Restart},
        {"bus reset after a request timed out", Path::BusReset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stack s(quickCapTo());
        ASSERT_TRUE(s.started());
        // As a start-up the passive initialisation gave up on before its probe ended.
        s.ae()->ProbeDone = FALSE;
        s.ae()->ProbeIndex = 0;
        s.ae()->lunExtensions[0]->probedReady = FALSE;
        const uint64_t reads = s.controller->commands_executed(false, NVME_IO_READ);
        if (c.path == Path::BusReset) {
            s.controller->add_fault(nv::FaultRule{nv::FaultRule::Queue::kIo, NVME_IO_WRITE, -1, -1, -1, 0, UINT64_MAX,
                                                  false, nv::FaultRule::Action::kDrop, nv::st::kSuccess, 0, 0, 0, 1});
            s.controller->add_fault(notReadyReads(3));
            std::vector<uint8_t> block(512);
            sp::Request w = s.rwRequest(SCSIOP_WRITE, 400, 1, block.data());
            w.timeout_s = 1;
            std::vector<sp::Completion> done;
            sp::submit(s.adapter, w, [&](const sp::Completion& cp) { done.push_back(cp); });
            sim::run_for(5 * sim::kSecond);
            ASSERT_EQ(done.size(), 1u);
            EXPECT_GE(sp::counters(s.adapter).reset_bus_calls, 1u);
        } else if (c.path == Path::PowerRequests) {
            ASSERT_TRUE(sp::power_transition({s.adapter}, StorPowerDeviceD3, StorPowerActionHibernate));
            s.controller->add_fault(notReadyReads(3));
            EXPECT_TRUE(sp::power_transition({s.adapter}, StorPowerDeviceD0, StorPowerActionHibernate));
        } else {
            ASSERT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD3, StorPowerActionHibernate));
            s.controller->add_fault(notReadyReads(3));
            EXPECT_TRUE(c.path == Path::Restart ? sp::restart_adapter(s.adapter)
                                                : sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionHibernate));
        }
        EXPECT_EQ(s.ae()->DriverState, NVMeStateReady);
        EXPECT_TRUE(s.ae()->Ready);
        EXPECT_TRUE(s.ae()->ProbeDone);
        EXPECT_GE(s.controller->commands_executed(false, NVME_IO_READ), reads + 4) << "three not-ready answers, one read";
        s.controller->clear_faults();
        exerciseDisk(s, 5);
        expectClean(s);
    }
}

// A probe read the controller never answers, at a resume that gives the controller up: its buffer goes
// back, and the controller is stopped before its queues are released, so nothing completes into them.
TEST(NVMeBringUp, ProbeReadThatNeverAnswersEndsWithTheController)
{
    {
        Stack s(quickCapTo());
        ASSERT_TRUE(s.started());
        s.ae()->ProbeDone = FALSE;
        s.ae()->ProbeIndex = 0;
        ASSERT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD3, StorPowerActionHibernate));
        nv::FaultRule drop;
        drop.queue = nv::FaultRule::Queue::kIo;
        drop.opcode = NVME_IO_READ;
        drop.action = nv::FaultRule::Action::kDrop;
        s.controller->add_fault(drop);
        sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionHibernate);
        EXPECT_EQ(s.ae()->DriverState, NVMeStateFailed);
        ASSERT_EQ(fatalCodes().size(), 1u);
        EXPECT_EQ(fatalCodes()[0], 0x80000000u) << "the polled machine's limit";
        EXPECT_FALSE(s.controller->ready()) << "stopped before its queues went";
        std::vector<uint8_t> block(512);
        EXPECT_NE(s.io(SCSIOP_READ, 0, 1, block.data()).srb_status, SRB_STATUS_BUSY) << "refused, not busy for ever";
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
    EXPECT_TRUE(violations().empty()) << "at shutdown: " << firstViolation();
}

}  // namespace
