// Tiered drives with a member of another kind beside an NVMe one: behind the driver's own AHCI controller,
// or a disk of another driver reached through IRPs. The engine's data is checked against a model of the
// drive, and member faults must reach the host as errors.
#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <string>

#include "member_kind_rig.h"
#include "sweep.h"
#include "ntkrnl_nonlocal.h"
#include "qx_host.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"

namespace {

constexpr uint32_t kBlock = 512;

void dump_layer_lines()
{
    for (auto& l : sim::debug_lines())
        if (l.text.find("***") != std::string::npos || l.text.find("rror") != std::string::npos)
            fprintf(stderr, "%s", l.text.c_str());
}

// Random writes and reads; every read must return the last acknowledged write.
void exercise(MemberKindRig& rig, std::vector<uint8_t>& model, uint32_t seed, int rounds)
{
    const uint64_t blocks = model.size() / kBlock;
    std::mt19937 gen(seed);
    uint8_t* io = rig.buffer(256 * kBlock);
    for (int i = 0; i < rounds; ++i) {
        const uint32_t n = 1 + gen() % 256;
        const uint64_t lba = gen() % (blocks - n);
        const bool write = gen() % 2;
        const bool cdb16 = gen() % 2;
        if (write) {
            for (uint32_t b = 0; b < n * kBlock; ++b) io[b] = uint8_t(gen());
        } else {
            memset(io, 0xEE, n * kBlock);
        }
        auto c = rig.rw(write, lba, n, io, cdb16);
        if (c.srb_status != SRB_STATUS_SUCCESS) dump_layer_lines();
        ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS) << (write ? "write " : "read ") << lba << "+" << n;
        if (write) {
            memcpy(&model[lba * kBlock], io, n * kBlock);
        } else {
            ASSERT_EQ(memcmp(io, &model[lba * kBlock], n * kBlock), 0) << "read " << lba << "+" << n;
        }
    }
}

// Writes spread over the drive, then reads of them all with `inject` in force; the reads that failed.
int read_back_failures(MemberKindRig& rig, const std::function<void()>& inject)
{
    const uint64_t blocks = rig.lun()->size;
    const uint64_t step = blocks / 16;
    uint8_t* io = rig.buffer(256 * kBlock);
    for (uint64_t lba = 0; lba + 256 <= blocks; lba += step) {
        memset(io, int(lba), 256 * kBlock);
        EXPECT_EQ(rig.rw(true, lba, 256, io).srb_status, SRB_STATUS_SUCCESS);
    }
    inject();
    int failed = 0;
    for (uint64_t lba = 0; lba + 256 <= blocks; lba += step) {
        auto c = rig.rw(false, lba, 256, io);
        EXPECT_NE(SRB_STATUS(c.srb_status), SRB_STATUS_PENDING);
        failed += c.srb_status != SRB_STATUS_SUCCESS;
    }
    return failed;
}

using Written = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

// 48 acknowledged writes of 128 KiB spread over the drive: the slow member's volatile cache holds some.
Written write_spread(MemberKindRig& rig)
{
    const uint64_t blocks = rig.lun()->size;
    std::mt19937 gen(31);
    Written written;
    uint8_t* io = rig.buffer(256 * kBlock);
    for (int i = 0; i < 48; ++i) {
        const uint64_t lba = (blocks / 48) * i + gen() % 1024;
        for (uint32_t b = 0; b < 256 * kBlock; ++b) io[b] = uint8_t(gen());
        EXPECT_EQ(rig.rw(true, lba, 256, io).srb_status, SRB_STATUS_SUCCESS) << lba;
        written.emplace_back(lba, std::vector<uint8_t>(io, io + 256 * kBlock));
    }
    return written;
}

int read_back_wrong(MemberKindRig& rig, const Written& written)
{
    uint8_t* io = rig.buffer(256 * kBlock);
    int wrong = 0;
    for (const auto& [lba, data] : written) {
        const auto c = rig.rw(false, lba, 256, io);
        wrong += c.srb_status != SRB_STATUS_SUCCESS || memcmp(io, data.data(), data.size()) != 0;
    }
    return wrong;
}

class MemberKind : public testing::TestWithParam<SlowMember> {};

TEST_P(MemberKind, ProbedAsItsKind)
{
    MemberKindRig rig(GetParam());
    if (!rig.ready()) dump_layer_lines();
    ASSERT_TRUE(rig.ready()) << rig.failure();
    FilterObject* f = rig.slowMember();
    EXPECT_EQ(f->directCoupled, GetParam() == SlowMember::Ahci ? VIRTSTOR_COUPLED_AHCI : VIRTSTOR_COUPLED_NONLOCAL);
    if (GetParam() == SlowMember::Discovered) {
        EXPECT_EQ(rig.discovered(), 1) << "the tiered drive and the tier device are passed by";
        EXPECT_EQ(f->UINumber, 8 + 2) << "numbered by its place among the disk class driver's disks";
        EXPECT_STREQ(f->rootName, "\\Device\\SimSas2");
        EXPECT_EQ(rig.ext()->virtStorObject->tdiskDeviceCount, 1);
        EXPECT_EQ(rig.ext()->virtStorObject->tdiskNumbers[0], 1);
    }
    EXPECT_EQ(f->valid, 1);
    EXPECT_EQ(f->inquiryData[0], 0) << "a direct-access device";
    EXPECT_EQ(f->maxLbaEx + 2, uint64_t(1) << 22) << "the last block is kept for the brand block";
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST_P(MemberKind, EveryReadIsTheLastAcknowledgedWriteAcrossBothTiers)
{
    MemberKindRig rig(GetParam());
    ASSERT_TRUE(rig.ready()) << rig.failure();
    std::vector<uint8_t> model(rig.lun()->size * kBlock, 0);
    sim::FaultInjectStorage::Rule count;  // counts the second member's writes, changes nothing
    count.op = sim::IoOp::kWrite;
    count.status = sim::IoStatus::kOk;
    rig.disk.faults->add_rule(count);
    ASSERT_NO_FATAL_FAILURE(exercise(rig, model, 11, 150));
    for (int i = 0; i < 4; ++i) qx_pscan_run(rig.ext()->zid);  // scan passes, as the scan timer runs them
    ASSERT_NO_FATAL_FAILURE(exercise(rig, model, 12, 150));
    EXPECT_GT(rig.disk.faults->fired(), 0u) << "the slow tier carried none of the data";
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_TRUE(rig.disk.checker->violations().empty()) << rig.disk.checker->violations().front();
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// An AHCI disk without TRIM refuses the layer's UNMAP at once, before the driver takes the layer's context
// for its trim: the completion still reaches the layer's command, and the host's UNMAP fails with the
// member's refusal, every block keeping its data.
TEST(AhciMember, UnmapTheDiskRefusesAtOnceEndsTheLayersCommand)
{
    MemberKindRig rig(SlowMember::Ahci, 1u << 22, 0x100000, false, false);
    ASSERT_TRUE(rig.ready()) << rig.failure();
    Written refused;
    for (const auto& [lba, data] : write_spread(rig)) {
        const auto c = rig.unmap(lba, uint32_t(data.size() / kBlock));
        EXPECT_NE(SRB_STATUS(c.srb_status), SRB_STATUS_PENDING) << lba;
        if (SRB_STATUS(c.srb_status) != SRB_STATUS_SUCCESS) refused.emplace_back(lba, data);
    }
    EXPECT_FALSE(refused.empty()) << "no UNMAP reached the slow member";
    EXPECT_EQ(read_back_wrong(rig, refused), 0);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST_P(MemberKind, MemberReadErrorFailsTheHostRead)
{
    MemberKindRig rig(GetParam());
    ASSERT_TRUE(rig.ready()) << rig.failure();
    sim::FaultInjectStorage::Rule rule;
    rule.op = sim::IoOp::kRead;
    const int failed = read_back_failures(rig, [&] { rig.disk.faults->add_rule(rule); });
    EXPECT_GT(failed, 0) << "reads served by the second member must report its media error";
    EXPECT_GT(rig.disk.faults->fired(), 0u);
    rig.disk.faults->clear_rules();
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    sim::acknowledge_failed_asserts();
}

// A host cache flush reaches the second member: its volatile cache losing power afterwards loses nothing.
TEST_P(MemberKind, FlushedDataSurvivesThePowerCutOfTheMembersCache)
{
    MemberKindRig rig(GetParam());
    ASSERT_TRUE(rig.ready()) << rig.failure();
    const Written written = write_spread(rig);
    ASSERT_EQ(rig.synchronizeCache().srb_status, SRB_STATUS_SUCCESS);
    rig.disk.top->power_cut();
    EXPECT_EQ(read_back_wrong(rig, written), 0) << "lost after the power cut";
    EXPECT_TRUE(rig.disk.checker->violations().empty()) << rig.disk.checker->violations().front();
}

// DISPLAY_INFO_EX lists both members in slot order, each entry 160 bytes after the one before: the
// second kind's root device name, AHCI port and number are its own.
TEST_P(MemberKind, ListedBesideTheNvmeMember)
{
    constexpr uint32_t kBlockBytes = 20584, kEntries = 104, kEntryBytes = 160;
    MemberKindRig rig(GetParam());
    ASSERT_TRUE(rig.ready()) << rig.failure();
    rig.ext()->scanTimerStarted = 1;  // served as once the scan runs
    uint8_t* block = rig.buffer(kBlockBytes);
    auto* header = reinterpret_cast<SRB_IO_CONTROL*>(block);
    header->HeaderLength = sizeof(SRB_IO_CONTROL);
    memcpy(header->Signature, "WETVLY\0\0", 8);
    header->ControlCode = 13;
    header->Length = kBlockBytes - sizeof(SRB_IO_CONTROL);
    nvmetest::sp::Request r;
    r.function = SRB_FUNCTION_IO_CONTROL;
    r.buffer = block;
    r.length = kBlockBytes;
    r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    auto c = nvmetest::sp::execute(rig.members.stack().adapter, r);
    ASSERT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(header->ReturnCode, 1u);
    ASSERT_EQ(block[32], 2) << "members listed";
    const uint8_t* nvme = block + kEntries;
    const uint8_t* second = nvme + kEntryBytes;
    FilterObject* f = rig.slowMember();
    const auto text = [](const uint8_t* at) { return std::string(reinterpret_cast<const char*>(at)); };
    const auto u64 = [](const uint8_t* at) { uint64_t v; memcpy(&v, at, 8); return v; };
    EXPECT_EQ(text(nvme), "") << "an own namespace has no root device name";
    EXPECT_EQ(nvme[153], 255);
    EXPECT_EQ(second[150], f->UINumber);
    EXPECT_TRUE(std::equal(second + 64, second + 128, f->inquiryData));
    EXPECT_EQ(u64(second + 136), uint64_t(1) << 22) << "the member's blocks";
    EXPECT_EQ(second[149], 1) << "branded";
    ASSERT_NE(f->pHandle, nullptr);
    EXPECT_EQ(second[152], f->pHandle->num);
    EXPECT_NE(second[152], nvme[152]) << "two members of the engine";
    switch (GetParam()) {
    case SlowMember::Ahci:
        EXPECT_EQ(text(second), "");
        EXPECT_EQ(second[153], 0) << "the HBA's first port";
        break;
    case SlowMember::OtherDriver:
        EXPECT_EQ(text(second), "\\Device\\SimSas0");
        EXPECT_EQ(second[153], 255);
        break;
    case SlowMember::Discovered:
        EXPECT_EQ(text(second), "\\Device\\SimSas2");
        EXPECT_EQ(second[150], 8 + 2);
        EXPECT_EQ(second[153], 255);
        break;
    }
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemberKind, testing::Values(SlowMember::Ahci, SlowMember::OtherDriver, SlowMember::Discovered),
                         [](const testing::TestParamInfo<SlowMember>& i) {
                             return i.param == SlowMember::Ahci ? "Ahci" : i.param == SlowMember::OtherDriver ? "OtherDriver" : "Discovered";
                         });

// The lower driver's own faults: failed requests, late completions and answers given inside the call.
TEST(OtherDriverMember, IrpFaultsReachTheHostAsTheirStatus)
{
    MemberKindRig rig(SlowMember::OtherDriver);
    ASSERT_TRUE(rig.ready()) << rig.failure();
    const int failed = read_back_failures(rig, [&] { rig.diskClass->fail_next(1000, SRB_STATUS_ERROR); });
    EXPECT_GT(failed, 0);
    rig.diskClass->fail_next(0, 0);
    std::vector<uint8_t> model(rig.lun()->size * kBlock, 0);
    rig.diskClass->delay_next(40, 200);
    ASSERT_NO_FATAL_FAILURE(exercise(rig, model, 21, 60));
    rig.diskClass->synchronous_next(100000);
    ASSERT_NO_FATAL_FAILURE(exercise(rig, model, 22, 60));
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_EQ(sim::live_irps(), 0u) << "every piece's IRP freed by its completion";
    EXPECT_EQ(nvmetest::firstViolation(), "");
    sim::acknowledge_failed_asserts();
}

// ---- configuration change ------------------------------------------------------------------------------
size_t lines_with(const std::string& text)
{
    size_t n = 0;
    for (auto& l : sim::debug_lines()) n += l.text.find(text) != std::string::npos;
    return n;
}

FilterObject* record_of(AggregateObject* aggregate, PVOID device)
{
    for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
        FilterObject* f = aggregate->objects[s];
        if (f != nullptr && f->pdo == device) return f;
    }
    return nullptr;
}

uint32_t records(AggregateObject* aggregate)
{
    uint32_t n = 0;
    for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) n += aggregate->objects[s] != nullptr;
    return n;
}

class ConfigChange : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.ready()) << rig.failure();
        aggregate = rig.members.aggregate();
        aggregate->FilterDeviceObject = rig.ext()->layerAdapter;  // as the post-initialise step leaves it
        member = rig.slowMember();
        memberDevice = member->pdo;
        for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS; ++s) {
            FilterObject* f = aggregate->objects[s];
            if (f != nullptr && f->directCoupled == VIRTSTOR_COUPLED_NVME) nvme = f;
        }
        ASSERT_NE(nvme, nullptr);
        sim::clear_debug_lines();
    }

    MemberKindRig rig{SlowMember::Discovered};
    AggregateObject* aggregate = nullptr;
    FilterObject* member = nullptr;
    FilterObject* nvme = nullptr;
    PVOID memberDevice = nullptr;
};

// A disk gone from the disk class driver is invalidated and leaves the engine; a new disk becomes a member;
// a disk still there keeps its record; own controllers' records are not judged by the walk.
TEST_F(ConfigChange, GoneDiskIsInvalidatedAndNewDiskTaken)
{
    pdisk* bound = member->pHandle;
    ASSERT_NE(bound, nullptr);
    NtkrnlConfigChangePass(rig.ext());
    EXPECT_EQ(lines_with("NtkrnlConfigChangeDevice: ConfigChange: first action...\n"), 1u);
    EXPECT_EQ(lines_with("[?] objectId"), 0u) << "the first call only notes the change";
    EXPECT_EQ(rig.ext()->virtStorObject->configChangeContext, nullptr);

    rig.diskClass->remove_disk(static_cast<PDEVICE_OBJECT>(memberDevice));
    PDEVICE_OBJECT added = rig.diskClass->add_disk(std::make_shared<sim::MemoryStorage>(512, 1u << 20), "SIMCORP SAS DISK");
    sim::clear_debug_lines();
    NtkrnlConfigChangePass(rig.ext());
    EXPECT_EQ(member->pdo, nullptr);
    EXPECT_EQ(member->stale, 1);
    EXPECT_EQ(member->seen, 0);
    EXPECT_EQ(member->pHandle, nullptr) << "the engine update unplugs the member that was not seen";
    EXPECT_EQ(lines_with("NtkrnlConfigChangeDevice: Invalidating PDO for objectId: " + std::to_string(member->objectId) + "...\n"), 1u);
    FilterObject* fresh = record_of(aggregate, added);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->directCoupled, VIRTSTOR_COUPLED_NONLOCAL);
    EXPECT_EQ(fresh->signedDevice, 1);
    EXPECT_EQ(fresh->seen, 1);
    EXPECT_EQ(fresh->stale, 0);
    EXPECT_EQ(fresh->marked, 1);
    EXPECT_NE(fresh->pHandle, nullptr) << "the engine update takes the new member in";
    EXPECT_EQ(nvme->stale, 0);
    EXPECT_EQ(nvme->seen, 1);
    EXPECT_NE(nvme->pHandle, nullptr);
    EXPECT_EQ(lines_with("NtkrnlConfigChangeDevice: [?] objectId: "), records(aggregate));
    EXPECT_EQ(rig.ext()->virtStorObject->configChangeContext, rig.ext());

    // Nothing changed since: the new disk's record is refreshed in place, nothing else is invalidated.
    const uint32_t before = records(aggregate);
    const uint8_t freshSlot = fresh->objectId;
    sim::clear_debug_lines();
    NtkrnlConfigChangePass(rig.ext());
    EXPECT_EQ(records(aggregate), before);
    EXPECT_EQ(record_of(aggregate, added), fresh);
    EXPECT_EQ(fresh->objectId, freshSlot);
    EXPECT_EQ(fresh->stale, 0);
    EXPECT_EQ(lines_with("Invalidating PDO"), 0u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// Without the layer's adapter, or without a disk class driver to walk, nothing proves a disk has gone.
TEST_F(ConfigChange, NoWalkInvalidatesNothing)
{
    rig.diskClass->remove_disk(static_cast<PDEVICE_OBJECT>(memberDevice));
    aggregate->FilterDeviceObject = nullptr;
    NtkrnlConfigChangePass(rig.ext());
    NtkrnlConfigChangePass(rig.ext());
    EXPECT_EQ(member->pdo, memberDevice);
    EXPECT_EQ(member->stale, 0);
    EXPECT_NE(member->pHandle, nullptr);
    EXPECT_EQ(lines_with("[?] objectId"), records(aggregate)) << "the pass ran, without rediscovery";
    EXPECT_EQ(lines_with("Invalidating PDO"), 0u);
}

// The product build has the walk switched off: the host's request for a pass does nothing, even after a
// pass run by other means has saved its context.
TEST_F(ConfigChange, ProductBuildNeverRunsThePass)
{
    static_assert(!NonLocalDevicesEnabled);
    rig.diskClass->remove_disk(static_cast<PDEVICE_OBJECT>(memberDevice));
    for (int i = 0; i < 3; ++i) {
        qx_wrap_config_change();
        NtkrnlConfigChangeDevice();
        NtkrnlConfigChange();
    }
    EXPECT_EQ(lines_with("NtkrnlConfigChangeDevice"), 0u);
    EXPECT_EQ(rig.ext()->virtStorObject->configChangeNoted, 0);
    EXPECT_EQ(rig.ext()->virtStorObject->configChangeContext, nullptr);
    rig.ext()->virtStorObject->configChangeNoted = 1;
    rig.ext()->virtStorObject->configChangeContext = rig.ext();
    qx_wrap_config_change();
    EXPECT_EQ(lines_with("NtkrnlConfigChangeDevice"), 0u);
    EXPECT_EQ(member->pdo, memberDevice);
    EXPECT_EQ(member->stale, 0);
}


// ---- cache flushes and power --------------------------------------------------------------------------
namespace sp = nvmetest::sp;

uint32_t sense_of(const sp::Completion& c)
{
    return (c.srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0 && c.sense.size() > 13
               ? uint32_t(c.sense[2] & 0xF) << 16 | uint32_t(c.sense[12]) << 8 | c.sense[13]
               : 0;
}

void wait_ahci_port(MemberKindRig& rig)
{
    for (int t = 0; t < 200 && rig.ahci() != nullptr && rig.ahci()->Ports[0]->StartState != START_COMPLETE; ++t) {
        LARGE_INTEGER interval;
        interval.QuadPart = -5 * 10000;  // 5 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

constexpr uint32_t kLostCache = 0x030C00;  // MEDIUM ERROR, WRITE ERROR

// After the power came back: every acknowledged write reads back and the flush is done; or, where the
// flush before the power-off failed, the host's next flush says the cache lost writes, once, and the one
// after, the member well again, is done.
void expect_flush_tells_the_loss(MemberKindRig& rig, const Written& written, bool lost)
{
    const sp::Completion first = rig.synchronizeCache();
    const int wrong = read_back_wrong(rig, written);
    EXPECT_TRUE(wrong == 0 || SRB_STATUS(first.srb_status) != SRB_STATUS_SUCCESS)
        << wrong << " of 48 acknowledged writes read back wrong after a flush answered done";
    if (!lost) {
        EXPECT_EQ(SRB_STATUS(first.srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(wrong, 0);
        return;
    }
    EXPECT_EQ(SRB_STATUS(first.srb_status), SRB_STATUS_ERROR);
    EXPECT_EQ(sense_of(first), kLostCache);
    EXPECT_EQ(SRB_STATUS(rig.synchronizeCache().srb_status), SRB_STATUS_SUCCESS) << "told, and flushed since";
}

// The tiered drive's controllers powered down alone (no flush of the layer's before): the AHCI member's
// own power-down makes its cache stable, so the hibernation's power-off loses none of 48 acknowledged
// writes; where its flushes fail (the host heard of it already), the next flush after the power came back
// says the cache lost writes.
TEST(MemberKindPower, TheHibernationsPowerOffLosesNoWriteTheNextFlushCallsDone)
{
    for (bool flushesFail : {false, true}) {
        SCOPED_TRACE(flushesFail ? "the member's flushes fail until the power-off" : "a healthy member");
        MemberKindRig rig(SlowMember::Ahci);
        ASSERT_TRUE(rig.ready()) << rig.failure();
        const Written written = write_spread(rig);
        ASSERT_GT(rig.disk.cache->dirty_blocks(), 0u) << "acknowledged from the member's cache";
        if (flushesFail) {
            rig.disk.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kWriteFault, 0, 0, -1});
            EXPECT_EQ(SRB_STATUS(rig.synchronizeCache().srb_status), SRB_STATUS_ERROR);
        }
        ASSERT_TRUE(sp::power_transition(rig.controllers(), StorPowerDeviceD3, StorPowerActionHibernate));
        rig.disk.top->power_cut();
        rig.disk.faults->clear_rules();
        ASSERT_TRUE(sp::power_transition(rig.controllers(), StorPowerDeviceD0, StorPowerActionHibernate));
        wait_ahci_port(rig);
        expect_flush_tells_the_loss(rig, written, flushesFail);
        EXPECT_TRUE(rig.disk.checker->violations().empty()) << rig.disk.checker->violations().front();
        EXPECT_EQ(nvmetest::firstViolation(), "");
    }
}

// The power transitions the layer sees, with its power steps as the layer's creation sets them up, on a
// member of each kind: the hibernation's and sleep's power-off (the members flushed before any controller
// powers down), and the shutdown (its request flushes them; the AHCI controller then powers down for it).
enum class Transition { Hibernation, Sleep, Shutdown };

void power_off_and_back(MemberKindRig& rig, Transition t, bool flushesFail)
{
    if (t == Transition::Shutdown) {
        sp::Request r;
        r.function = SRB_FUNCTION_SHUTDOWN;
        r.path = 0;
        r.target = 1;
        const auto c = sp::execute(rig.members.stack().adapter, r);
        EXPECT_EQ(SRB_STATUS(c.srb_status), flushesFail ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS) << "the shutdown";
        if (rig.ahci() != nullptr) {
            ASSERT_TRUE(sp::power_transition({rig.controllers()[1]}, StorPowerDeviceD3, StorPowerActionShutdownOff));
        }
        rig.disk.top->power_cut();
        rig.disk.faults->clear_rules();
        if (rig.ahci() != nullptr) {
            ASSERT_TRUE(sp::power_transition({rig.controllers()[1]}, StorPowerDeviceD0, StorPowerActionNone));
        }
        return;
    }
    const STOR_POWER_ACTION action = t == Transition::Sleep ? StorPowerActionSleep : StorPowerActionHibernate;
    // The hibernation reaches the AHCI controller first: its D3 too waits for the layer's flush.
    std::vector<sp::Adapter*> order = rig.controllers();
    if (t == Transition::Hibernation) std::reverse(order.begin(), order.end());
    ASSERT_TRUE(sp::power_transition(order, StorPowerDeviceD3, action));
    EXPECT_EQ(rig.ext()->hibernations, 1u);
    rig.disk.top->power_cut();
    rig.disk.faults->clear_rules();
    ASSERT_TRUE(sp::power_transition(rig.controllers(), StorPowerDeviceD0, action));
}

class MemberKindTransition : public testing::TestWithParam<std::tuple<SlowMember, Transition>> {};

TEST_P(MemberKindTransition, PassesAFlushFirstOrTheNextFlushSaysTheCacheLostWrites)
{
    const auto [kind, transition] = GetParam();
    for (bool flushesFail : {false, true}) {
        SCOPED_TRACE(flushesFail ? "the member's flushes fail until the power-off" : "a healthy member");
        MemberKindRig rig(kind, 1u << 22, 0x100000, true);
        ASSERT_TRUE(rig.ready()) << rig.failure();
        const Written written = write_spread(rig);
        ASSERT_GT(rig.disk.cache->dirty_blocks(), 0u) << "acknowledged from the member's cache";
        if (flushesFail) {
            rig.disk.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kWriteFault, 0, 0, -1});
        }
        sim::clear_debug_lines();
        ASSERT_NO_FATAL_FAILURE(power_off_and_back(rig, transition, flushesFail));
        if (!flushesFail) {
            EXPECT_EQ(lines_with("sync failed"), 0u) << "no member flushed under a powered-down controller";
        }
        wait_ahci_port(rig);
        expect_flush_tells_the_loss(rig, written, flushesFail);
        EXPECT_TRUE(rig.disk.checker->violations().empty()) << rig.disk.checker->violations().front();
        EXPECT_EQ(nvmetest::firstViolation(), "");
    }
}

std::string transition_name(const testing::TestParamInfo<std::tuple<SlowMember, Transition>>& i)
{
    static const char* const kTransitions[] = {"Hibernation", "Sleep", "Shutdown"};
    return std::string(std::get<0>(i.param) == SlowMember::Ahci ? "Ahci" : "OtherDriver") +
           kTransitions[int(std::get<1>(i.param))];
}

INSTANTIATE_TEST_SUITE_P(KindsAndTransitions, MemberKindTransition,
                         testing::Combine(testing::Values(SlowMember::Ahci, SlowMember::OtherDriver),
                                          testing::Values(Transition::Hibernation, Transition::Sleep, Transition::Shutdown)),
                         transition_name);

// A member's flush that fails reaches the host as an error with its sense, whatever the kind: the member's
// own answer where it gave one (an AHCI disk's ATA error as its driver senses it, another driver's disk's
// sense as it came), and a write error where it never answered.
TEST(MemberKindFlush, EveryFailureReachesTheHostWithItsSense)
{
    enum class Fault { WriteFault, NotReady, Unrecovered, NeverAnswers };
    const struct {
        const char* name;
        Fault fault;
        uint32_t ahciSense, otherSense;
    } cases[] = {
        {"write fault", Fault::WriteFault, 0x030300, 0x030300},
        {"not ready", Fault::NotReady, 0x020400, 0x020400},
        {"unrecovered error", Fault::Unrecovered, 0x030000, 0x031100},
        {"never answers", Fault::NeverAnswers, kLostCache, kLostCache},
    };
    const sim::IoStatus statuses[] = {sim::IoStatus::kWriteFault, sim::IoStatus::kNotReady, sim::IoStatus::kReadError};
    constexpr uint32_t kLateMs = (NTKRNL_TIMEOUT_S + 10) * 1000;
    for (SlowMember kind : {SlowMember::Ahci, SlowMember::OtherDriver}) {
        MemberKindRig rig(kind);
        ASSERT_TRUE(rig.ready()) << rig.failure();
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(kind == SlowMember::Ahci ? "AHCI member, " : "another driver's disk, ") + tc.name);
            if (tc.fault != Fault::NeverAnswers) {
                rig.disk.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, statuses[int(tc.fault)], 0, 0, 1});
            } else if (kind == SlowMember::Ahci) {
                rig.disk.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kOk,
                                           sim::VTime(kLateMs) * sim::kVTimePerMs, 0, 1});
            } else {
                rig.diskClass->delay_next(1, kLateMs);
            }
            const sp::Completion c = rig.synchronizeCache();
            EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_ERROR);
            EXPECT_EQ(c.scsi_status, SCSISTAT_CHECK_CONDITION);
            EXPECT_EQ(sense_of(c), kind == SlowMember::Ahci ? tc.ahciSense : tc.otherSense);
            if (tc.fault == Fault::NeverAnswers) {
                LARGE_INTEGER late;
                late.QuadPart = -int64_t(kLateMs) * 10000;  // the late answer comes and is let go
                KeDelayExecutionThread(KernelMode, FALSE, &late);
            }
            rig.disk.faults->clear_rules();
            wait_ahci_port(rig);
            EXPECT_EQ(SRB_STATUS(rig.synchronizeCache().srb_status), SRB_STATUS_SUCCESS) << "well again";
        }
        EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
        EXPECT_EQ(nvmetest::firstViolation(), "");
    }
}

}  // namespace


// The AHCI member's controller leaves, or loses its power, while commands are out on its port: the
// layer's pieces of host requests StorPort holds on the NVMe adapter (which it does not count on the AHCI
// one), or StorPort's own read on the AHCI adapter. Every freed block is unmapped, so a port engine still
// running after its command list, its FIS area or a request's pages went would fault with a DMA of an
// unmapped address. The ports are stopped (PxCMD.ST cleared, CR awaited) before anything of them goes, and
// what they held ends: StorPort's own read is waited for before a removal or stop reaches the driver, the
// pieces end as their member's failure, which their host requests answer; a controller that only lost its
// power serves the member again afterwards.
TEST(AhciMember, ItsControllerThatLeavesWithCommandsOutEndsThemBeforeThePortsMemoryGoes)
{
    enum class Leave { kRemoval, kSurpriseRemoval, kPnpStop, kHibernate, kShutdown };
    enum class Out { kMemberPieces, kHostRead, kNothing };
    const struct {
        const char* name;
        Leave leave;
    } leaves[] = {{"removal", Leave::kRemoval},
                  {"surprise removal", Leave::kSurpriseRemoval},
                  {"PnP stop", Leave::kPnpStop},
                  {"hibernation", Leave::kHibernate},
                  {"shutdown", Leave::kShutdown}};
    const struct {
        const char* name;
        Out out;
    } outs[] = {{"member pieces", Out::kMemberPieces}, {"a host read", Out::kHostRead}, {"nothing", Out::kNothing}};
    // CI takes every way out with the member's pieces and half the rest, every column among them; a sweep
    // takes them all.
    const bool everyCell = pellmor::sweep_factor() > 1;
    for (size_t li = 0; li < std::size(leaves); ++li) {
        for (size_t oi = 0; oi < std::size(outs); ++oi) {
            const auto& l = leaves[li];
            const auto& o = outs[oi];
            if (!everyCell && o.out != Out::kMemberPieces && (li + oi) % 2 != 0) continue;
            SCOPED_TRACE(std::string(l.name) + " with " + o.name + " out");
            MemberKindRig rig(SlowMember::Ahci);
            ASSERT_TRUE(rig.ready()) << rig.failure();
            sp::Adapter* ahci = rig.controllers()[1];
            const uint64_t blocks = rig.lun()->size;
            const uint64_t step = blocks / 16;
            uint8_t* io = rig.buffer(16 * 256 * kBlock);
            for (uint64_t i = 0; i < 16; ++i) {
                memset(io, int(i), 256 * kBlock);
                ASSERT_EQ(rig.rw(true, i * step, 256, io).srb_status, SRB_STATUS_SUCCESS);
            }
            // The slow member's reads take two seconds: what it serves is out when it leaves.
            sim::FaultInjectStorage::Rule slow;
            slow.op = sim::IoOp::kRead;
            slow.status = sim::IoStatus::kOk;
            slow.extra_delay = 2 * sim::kSecond;
            rig.disk.faults->add_rule(slow);
            int sent = 0, answered = 0, failed = 0;
            auto count = [&](const sp::Completion& c) {
                ++answered;
                failed += SRB_STATUS(c.srb_status) != SRB_STATUS_SUCCESS;
            };
            if (o.out == Out::kMemberPieces) {
                for (uint64_t i = 0; i < 16; ++i, ++sent) {
                    sp::submit(rig.members.stack().adapter, rig.request(false, i * step, 256, io + i * 256 * kBlock), count);
                }
            } else if (o.out == Out::kHostRead) {
                qx_wrap_unhide_device(rig.slowMember()->pHandle);  // the member's own disk, shown to the host
                sp::Request r;
                r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 10, 0, 0, 8, 0};
                r.buffer = io;
                r.length = 8 * kBlock;
                r.srb_flags = SRB_FLAGS_DATA_IN;
                sp::submit(ahci, r, count);
                ++sent;
            }
            if (o.out != Out::kNothing) {
                sim::run_for(50 * sim::kMillisecond);
                ASSERT_GT(rig.disk.faults->fired(), 0u) << "no read reached the slow member";
                ASSERT_LT(answered, sent);
            }
            switch (l.leave) {
            case Leave::kRemoval: sp::stop_adapter(ahci, sp::StopKind::kRemoval); break;
            case Leave::kSurpriseRemoval: sp::stop_adapter(ahci, sp::StopKind::kSurpriseRemoval); break;
            case Leave::kPnpStop: sp::stop_adapter(ahci, sp::StopKind::kPnpStop); break;
            case Leave::kHibernate:
                ASSERT_TRUE(sp::power_transition({ahci}, StorPowerDeviceD3, StorPowerActionHibernate));
                break;
            case Leave::kShutdown:
                ASSERT_TRUE(sp::power_transition({ahci}, StorPowerDeviceD3, StorPowerActionShutdownOff));
                break;
            }
            sim::run_for(3 * sim::kSecond);
            rig.disk.faults->clear_rules();
            const bool powerOnly = l.leave == Leave::kHibernate || l.leave == Leave::kShutdown;
            if (powerOnly) {
                ASSERT_TRUE(sp::power_transition({ahci}, StorPowerDeviceD0, StorPowerActionHibernate));
                wait_ahci_port(rig);
                sim::run_for(sim::kSecond);
            }
            EXPECT_EQ(answered, sent) << "every request was answered";
            if (o.out == Out::kMemberPieces && !powerOnly) {
                EXPECT_GT(failed, 0) << "the pieces out on the gone member failed their reads";
            }
            if (o.out == Out::kHostRead && (l.leave == Leave::kRemoval || l.leave == Leave::kPnpStop)) {
                EXPECT_EQ(failed, 0) << "StorPort waited for its own read";
            }
            if (powerOnly) {
                EXPECT_EQ(read_back_failures(rig, [] {}), 0) << "the member serves the drive again";
            }
            EXPECT_EQ(nvmetest::firstViolation(), "");
        }
    }
}

// A line through the engine's log channel, as the management program lays out its page: the result and the
// return log's text.
static std::pair<int32_t, std::string> manage(const std::string& line)
{
    std::vector<uint8_t> page(512, 0);
    const auto put32 = [&page](size_t at, uint32_t v) { memcpy(page.data() + at, &v, 4); };
    put32(0, QX_LOG_MAGIC);
    put32(8, QX_CMD_LINE);
    page[12] = QX_LOG_RETURN;
    memcpy(page.data() + 32, line.data(), std::min<size_t>(line.size(), 480));
    const int32_t rc = qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), uint32_t(page.size()));
    std::vector<uint8_t> log(QX_RET_LOG_BYTES, 0);
    EXPECT_EQ(qx_log_read_command(nullptr, QX_LOG_RETURN, 0, 1, log.data(), uint32_t(log.size())), 0);
    uint32_t length;
    memcpy(&length, log.data() + 28, 4);
    return {rc, std::string(reinterpret_cast<const char*>(log.data()) + 32, std::min<uint32_t>(length, QX_RET_LOG_MAX))};
}

// The AHCI port's own disk, a drive's member, is off the host while the drive is. Once the drive is deleted
// and the operator shows the disk, the host's first read makes it the host's own: every line that writes it,
// lays records, a device or a drive on it, or removes it is refused with the reason and a way that works
// (hiding it again takes it off the host), and none writes a sector of it.
TEST(AhciMember, ItsPortsDiskIsTheHostsOwnOnceShownAndRead)
{
    MemberKindRig rig(SlowMember::Ahci);
    ASSERT_TRUE(rig.ready()) << rig.failure();
    nvmetest::sp::Adapter* ahci = rig.controllers().back();
    pdisk* pd = rig.slowMember()->pHandle;
    ASSERT_NE(pd, nullptr);
    uint8_t* block = rig.buffer(kBlock);
    const auto host_read = [&] {
        nvmetest::sp::Request r;
        r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        r.buffer = block;
        r.length = kBlock;
        r.srb_flags = SRB_FLAGS_DATA_IN;
        return SRB_STATUS(nvmetest::sp::execute(ahci, r).srb_status);
    };
    EXPECT_EQ(host_read(), SRB_STATUS_NO_DEVICE) << "a member of a drive on the host, shown to it";
    EXPECT_FALSE(qx_wrap_device_host_reads(pd));
    VirtStorArmScanTimer(rig.ext(), rig.ext()->zid->timer);
    const std::string d = "d=" + std::to_string(pd->num);
    auto r = manage("-d t=" + std::to_string(rig.lun()->t));
    ASSERT_EQ(r.first, 0) << r.second;
    r = manage("-s c=167 " + d + " s=1 m=1");
    ASSERT_EQ(r.first, 0) << r.second;
    EXPECT_FALSE(qx_wrap_device_host_reads(pd)) << "shown, not read yet";
    ASSERT_EQ(host_read(), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(qx_wrap_device_host_reads(pd));
    // The disk's first and last 4 MiB, where records and devices would go.
    constexpr uint32_t kEnd = 0x2000;
    const auto ends = [&] {
        std::vector<uint8_t> bytes(2 * kEnd * kBlock);
        rig.disk.top->read(0, kEnd, bytes.data());
        rig.disk.top->read((uint64_t(1) << 22) - kEnd, kEnd, bytes.data() + kEnd * kBlock);
        return bytes;
    };
    const std::vector<uint8_t> before = ends();
    const std::string own = "Error, pDrive[" + std::to_string(pd->num) + "] is the host's own disk - take it off the host first\n";
    const std::string way = "  The way: -s c=167 " + d + " s=0 m=1 takes it off the host";
    for (const std::string& line : std::vector<std::string>{"-i c=1 " + d, "-i c=1", "-c v r=15 " + d + " s=1000", "-c t m=15 " + d,
                                    "-s c=246 " + d + " f", "-s c=81 " + d + " b=0 n=1 s=170", "-s c=70 s=0", "-d " + d}) {
        r = manage(line);
        EXPECT_LT(r.first, 0) << line << "\n" << r.second;
        EXPECT_NE(r.second.find(own + way), std::string::npos) << line << "\n" << r.second;
        EXPECT_TRUE(ends() == before) << line << ": the host's disk written";
    }
    r = manage("-s c=167 " + d + " s=0 m=1");
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_EQ(host_read(), SRB_STATUS_NO_DEVICE) << "the way takes it off the host";
    EXPECT_FALSE(qx_wrap_device_host_reads(pd));
    r = manage("-c v r=15 " + d + " s=1000");
    EXPECT_EQ(r.first, 0) << "off the host, the line runs\n" << r.second;
    EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
    VirtStorDrainScan(rig.ext());
    EXPECT_EQ(nvmetest::firstViolation(), "");
}
