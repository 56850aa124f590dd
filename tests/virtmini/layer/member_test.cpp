// The layer's member side on one NVMe controller: probe and binding, synchronous block I/O with the
// controller model's faults, host-LUN paths and the operation pools.
#include <cstring>
#include <functional>

#include "assert_text.h"
#include "member_rig.h"
#include "virtstor_host.h"

namespace {

namespace nv = sim::nvme;
constexpr uint8_t kNvmeRead = 0x02;
constexpr uint8_t kNvmeWrite = 0x01;

nvmetest::StackOptions withBlocks(uint64_t blocks)
{
    nvmetest::StackOptions o;
    o.blocks = blocks;
    return o;
}

// Discovery fills the member slot and qx_setup_backend_devices then gives the engine its pdisk for
// it; the checks follow the links between the two in both directions.
TEST(MemberProbe, BindsTheControllersNamespaceWithItsLastBlockKeptForTheBrand)
{
    MemberRig rig(withBlocks(8192));
    ASSERT_EQ(rig.discover(), 1);
    FilterObject* f = rig.member(0);
    EXPECT_TRUE(f->signedDevice);
    EXPECT_TRUE(f->valid);
    EXPECT_EQ(f->LargeCDB, 0);
    EXPECT_EQ(f->directCoupled, VIRTSTOR_COUPLED_NVME);
    // With 8,192 blocks the last address is 8191, which is kept back, so the highest usable
    // address is 8190. The figures below differ by what they count: raw_size is 8,191 because
    // addresses 0 to 8190 are usable, and dev_sectors is the full 8,192.
    EXPECT_EQ(f->maxLbaEx, 8190u);
    EXPECT_EQ(rig.aggregate()->ObjectBlockCount[0], 8190u) << "the first object counts one block less";
    ASSERT_EQ(qx_setup_backend_devices(rig.root()), 0);
    pdisk* pd = &rig.root()->pdisks[0];
    EXPECT_EQ(f->pHandle, pd);
    EXPECT_EQ(pd->raw_size, 8191u) << "every block below the brand block";
    EXPECT_EQ(pd->dev_sectors, 8192u) << "the device's own capacity, brand block included";
    EXPECT_EQ(pd->secsize, 512);
    EXPECT_EQ(pd->dev_handle, f);
    EXPECT_EQ(rig.root()->nump, 1);
    EXPECT_EQ(qx_wrap_get_pnum(f), 0);
    const qx_adapter_ids* ids = static_cast<const qx_adapter_ids*>(qx_wrap_get_adapter(0));
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids->vendor_id, 0x7E51) << "the engine reads the controller's PCI ids";
    EXPECT_EQ(qx_wrap_get_adapter(1), nullptr);
}

TEST(MemberProbe, Matrix)
{
    struct Case {
        const char* name;
        uint32_t blockSize;
        uint64_t blocks;
        int lastReadFailures;  // reads of the last 48 blocks that fail (-1: every one); 1: the last block once
        bool signedDevice, valid, largeCdb;
    } cases[] = {
        {"512-byte blocks", 512, 4096, 0, true, true, false},
        {"4096-byte blocks", 4096, 4096, 0, true, true, false},
        {"2^32 blocks take the revised READ CAPACITY(16)", 512, 1ull << 32, 0, true, true, true},
        {"last block unreadable: the block 47 below signs", 512, 4096, 1, true, true, false},
        {"both signature places fail twice: read again in turn", 512, 4096, 4, true, true, false},
        {"every signature read fails", 512, 4096, -1, false, false, false},
    };
    // 2^32 blocks end at address 0xFFFFFFFF, the value READ CAPACITY(10) returns to say that the
    // capacity does not fit, so that case is the smallest that needs the 16-byte form.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nvmetest::StackOptions o;
        o.tune = [&](nv::ControllerConfig& cfg) {
            cfg.namespaces.clear();
            cfg.namespaces.push_back({1, std::make_shared<sim::MemoryStorage>(c.blockSize, c.blocks)});
        };
        o.inject = [&](nv::Controller& ctl) {
            if (c.lastReadFailures == 0) return;
            nv::FaultRule r;
            r.queue = nv::FaultRule::Queue::kIo;
            r.opcode = kNvmeRead;
            r.lba_range = true;
            // For 4,096 blocks a single failure is confined to address 4095, so the read of 4048
            // (47 lower) can still succeed. The other faulted cases cover 4048 to 4095, where the
            // rule's use count decides how many tries fail: four uses are gone after two failures
            // at each place.
            r.first_lba = c.lastReadFailures == 1 ? c.blocks - 1 : c.blocks - 1 - 47;
            r.last_lba = c.blocks - 1;
            r.times = c.lastReadFailures;
            ctl.add_fault(r);
        };
        MemberRig rig(o);
        rig.discover();
        FilterObject* f = rig.member(0);
        EXPECT_EQ(f->signedDevice != 0, c.signedDevice);
        EXPECT_EQ(f->valid != 0, c.valid);
        EXPECT_EQ(f->LargeCDB != 0, c.largeCdb);
        EXPECT_EQ(rig.aggregate()->ObjectBlockLength[0], c.blockSize);
        EXPECT_EQ(f->maxLbaEx, c.blocks - 2);
        if (c.lastReadFailures) sim::acknowledge_failed_asserts();
    }
}

// Each pass puts one identity on the medium, gives the simulated system the same one and expects a
// match, then changes one bit on the system's side and expects none.
TEST(MemberProbe, BootDiskMatchedByGptGuidAndByMbrSignature)
{
    for (bool gpt : {true, false}) {
        SCOPED_TRACE(gpt ? "GPT" : "MBR");
        MemberRig rig(withBlocks(4096));
        std::vector<uint8_t> block(512, 0);
        BOOTDISK_INFORMATION_EX info{};
        info.BootDeviceIsGpt = gpt;
        for (int i = 0; i < 16; ++i) reinterpret_cast<uint8_t*>(&info.BootDeviceGuid)[i] = uint8_t(0xA0 + i);
        info.BootDeviceSignature = 0x1234ABCD;
        // The GPT header in block 1 holds the disk GUID at byte 56; the MBR in block 0 holds the
        // disk signature at byte 440.
        if (gpt) memcpy(block.data() + 56, &info.BootDeviceGuid, 16);
        else memcpy(block.data() + 440, &info.BootDeviceSignature, 4);
        ASSERT_EQ(rig.stack().io(SCSIOP_WRITE, gpt ? 1 : 0, 1, block.data()).srb_status, SRB_STATUS_SUCCESS);
        sim::set_boot_disk(info);
        rig.discover();
        EXPECT_EQ(rig.member(0)->bootDevice, 1);
        // One byte off: not the boot disk.
        info.BootDeviceSignature ^= 1;
        reinterpret_cast<uint8_t*>(&info.BootDeviceGuid)[15] ^= 1;
        sim::set_boot_disk(info);
        // Without these two resets the second discovery could reuse the boot information it
        // already holds, or leave the first pass's 1 standing.
        rig.ext()->bootDiskInfoValid = 0;
        rig.member(0)->bootDevice = 0;
        rig.discover();
        EXPECT_EQ(rig.member(0)->bootDevice, 0);
    }
}

// ---- synchronous block I/O ---------------------------------------------------------------------------
TEST(MemberBlockIo, ReadsWhatWasWrittenAcrossCommandsAndScrambledPages)
{
    MemberRig rig(withBlocks(16384));
    rig.discover();
    FilterObject* f = rig.member(0);
    // 1 MiB is larger than the controller carries in one command (MDTS 128 KiB): split, never cut.
    const uint32_t bytes = 1u << 20;
    uint8_t* out = rig.buffer(bytes + 512);
    uint8_t* in = rig.buffer(bytes + 512);
    // i * 7 repeats every 256 bytes, which alone would make all 512-byte blocks alike; adding i >>
    // 9 makes each byte differ by one from the same byte of the block before, so neighbours that
    // change places are noticed.
    for (uint32_t i = 0; i < bytes; ++i) out[100 + i] = uint8_t(i * 7 + (i >> 9));
    EXPECT_EQ(qx_block_write(f, 10, out + 100, bytes), int32_t(bytes));
    EXPECT_EQ(qx_block_read(f, 10, in + 100, bytes), int32_t(bytes));
    EXPECT_EQ(memcmp(out + 100, in + 100, bytes), 0);
    std::vector<uint8_t> media(bytes);
    rig.stack().media->read(10, bytes / 512, media.data());
    EXPECT_EQ(memcmp(media.data(), out + 100, bytes), 0) << "exact data on the model";
    // The counters go by call here, not by command: 1 MiB at 128 KiB a command takes at least
    // eight commands yet adds one.
    EXPECT_EQ(rig.ext()->memberWrites, 1u);
    EXPECT_EQ(rig.ext()->memberReads, 1u);
}

// 1,000 bytes need two 512-byte blocks, 1,024 bytes in all, so the last 24 bytes read must not
// reach the caller's buffer. The 0xEE fill shows any that do, and the return value is the caller's
// 1,000, not the rounded size.
TEST(MemberBlockIo, APartialLastBlockIsBouncedNotOverrun)
{
    MemberRig rig(withBlocks(4096));
    rig.discover();
    FilterObject* f = rig.member(0);
    uint8_t* buf = rig.buffer(2048);
    memset(buf, 0xEE, 2048);
    EXPECT_EQ(qx_block_read(f, 20, buf, 1000), 1000);
    for (uint32_t i = 1000; i < 2048; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " beyond the caller's 1,000";
    for (uint32_t i = 0; i < 1000; ++i) buf[i] = uint8_t(i);
    EXPECT_EQ(qx_block_write(f, 30, buf, 1000), 1000);
    std::vector<uint8_t> media(1024);
    rig.stack().media->read(30, 2, media.data());
    EXPECT_EQ(memcmp(media.data(), buf, 1000), 0);
}

// One write meets the fault, then a write and a read of another block must succeed on the same
// member. The delayed case expects the same -101 as the dropped one, because its 40 s outlast the
// command's time-out.
TEST(MemberBlockIo, FaultsReachTheEngineAsMapped)
{
    struct Case {
        const char* name;
        nv::FaultRule::Action action;
        uint64_t delay;
        int32_t expected;
    } cases[] = {
        {"error status", nv::FaultRule::Action::kStatus, 0, -6},
        {"dropped: time-out", nv::FaultRule::Action::kDrop, 0, -101},
        {"late after the time-out", nv::FaultRule::Action::kDelay, 40 * sim::kSecond, -101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemberRig rig(withBlocks(4096));
        rig.discover();
        FilterObject* f = rig.member(0);
        nv::FaultRule r;
        r.queue = nv::FaultRule::Queue::kIo;
        r.opcode = kNvmeWrite;
        r.action = c.action;
        r.delay = c.delay;
        r.times = 1;
        rig.stack().controller->add_fault(r);
        uint8_t* buf = rig.buffer(4096);
        EXPECT_EQ(qx_block_write(f, 5, buf, 4096), c.expected);
        EXPECT_EQ(rig.ext()->memberCommandErrors, 1u);
        // The context is free again and the next command goes through.
        EXPECT_EQ(qx_block_write(f, 6, buf, 4096), 4096);
        sim::run_for(20 * sim::kSecond);  // a late completion arrives now and touches nothing
        EXPECT_EQ(qx_block_read(f, 6, buf, 4096), 4096);
        EXPECT_EQ(nvmetest::firstViolation(), "");
    }
}

// A spawned thread occupies the member's context with a read delayed by 10 ms while the main
// thread tries its own. That second read must come back with -16 rather than wait its turn; after
// the removal any negative result will do.
TEST(MemberBlockIo, ASecondCommandOnABusyContextIsBusyAndARemovedDeviceAnError)
{
    MemberRig rig(withBlocks(4096));
    rig.discover();
    FilterObject* f = rig.member(0);
    nv::FaultRule r;
    r.queue = nv::FaultRule::Queue::kIo;
    r.opcode = kNvmeRead;
    r.action = nv::FaultRule::Action::kDelay;
    r.delay = 10 * sim::kMillisecond;
    r.times = 1;
    rig.stack().controller->add_fault(r);
    uint8_t* a = rig.buffer(512);
    uint8_t* b = rig.buffer(512);
    int32_t first = 0, second = 0;
    sim::ThreadId t = sim::spawn([&] { first = qx_block_read(f, 1, a, 512); });
    // One millisecond lets the spawned read reach the controller and leaves most of its 10 ms
    // delay to run, so the next call overlaps it.
    sim::run_for(sim::kMillisecond);
    second = qx_block_read(f, 2, b, 512);
    ASSERT_TRUE(sim::join(t));
    EXPECT_EQ(first, 512);
    EXPECT_EQ(second, -16) << "QX_ERROR_BUSY: the engine retries";
    rig.stack().controller->surprise_remove();
    EXPECT_LT(qx_block_read(f, 3, a, 512), 0);
    sim::acknowledge_failed_asserts();
}

// The pieces of one large transfer go out together: the controller holds them at once (their delays
// overlap), each piece gets its own result, and a failed piece does not stop the others.
TEST(MemberBlockIo, BatchPiecesAreInFlightTogetherEachWithItsOwnResult)
{
    constexpr uint32_t kPieces = 8;
    constexpr uint32_t kPieceBytes = 128u << 10;  // the controller's MDTS: one command a piece
    constexpr uint64_t kPieceBlocks = kPieceBytes / 512;
    constexpr uint32_t kFailed = 3;
    MemberRig rig(withBlocks(16384));
    rig.discover();
    FilterObject* f = rig.member(0);
    uint8_t* out = rig.buffer(kPieces * kPieceBytes);
    uint8_t* in = rig.buffer(kPieces * kPieceBytes);
    // i * 13 is 0 modulo 256 at each piece's start and i >> 12 adds 32 per piece, so the pieces
    // begin with 0, 32 and so on up to 224, and a swapped pair is noticed.
    for (uint32_t i = 0; i < kPieces * kPieceBytes; ++i) out[i] = uint8_t(i * 13 + (i >> 12));
    qx_block_piece pieces[kPieces];
    auto plan = [&](uint8_t* base) {
        // Piece i covers 256 blocks from address 64 + 256 * i, so piece 7 starts at 1856. Each
        // call also resets result to 0, so the write's results cannot pass for the read's.
        for (uint32_t i = 0; i < kPieces; ++i) pieces[i] = {64 + i * kPieceBlocks, base + size_t(i) * kPieceBytes, kPieceBytes, 0};
    };
    nv::FaultRule slow;
    slow.queue = nv::FaultRule::Queue::kIo;
    slow.opcode = kNvmeWrite;
    slow.action = nv::FaultRule::Action::kDelay;
    slow.delay = 10 * sim::kMillisecond;
    slow.times = kPieces;
    // Copied from the slow rule, then narrowed to the first address of piece 3, 64 + 3 * 256 =
    // 832, which no other piece touches.
    nv::FaultRule error = slow;
    error.action = nv::FaultRule::Action::kStatus;
    error.lba_range = true;
    error.first_lba = 64 + kFailed * kPieceBlocks;
    error.last_lba = error.first_lba;
    error.times = 1;
    // Both rules match piece 3's write; the narrow one goes in first, and the -6 expected below
    // shows that it must be the one that acts.
    rig.stack().controller->add_fault(error);
    rig.stack().controller->add_fault(slow);
    plan(out);
    const uint64_t start = sim::now();
    EXPECT_EQ(qx_block_write_batch(f, pieces, kPieces), 1u);
    // Sent one after another, the seven delayed pieces alone would take 70 ms; the limit here is
    // 20 ms.
    EXPECT_LT(sim::now() - start, 2 * slow.delay) << "the pieces' delays overlap";
    for (uint32_t i = 0; i < kPieces; ++i)
        EXPECT_EQ(pieces[i].result, i == kFailed ? -6 : int32_t(kPieceBytes)) << "piece " << i;
    EXPECT_EQ(rig.ext()->memberWrites, kPieces - 1);
    EXPECT_EQ(rig.ext()->memberCommandErrors, 1u);
    plan(in);
    EXPECT_EQ(qx_block_read_batch(f, pieces, kPieces), 0u);
    for (uint32_t i = 0; i < kPieces; ++i) {
        // Piece 3's write failed, so its blocks need not hold the pattern, although reading them
        // succeeds.
        if (i == kFailed) continue;
        EXPECT_EQ(memcmp(in + size_t(i) * kPieceBytes, out + size_t(i) * kPieceBytes, kPieceBytes), 0) << "piece " << i;
    }
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// ---- host LUNs -----------------------------------------------------------------------------------
TEST(MemberRegistration, FirstFreePathOnTheOwnerAdapterWithBusChanges)
{
    MemberRig rig(withBlocks(4096));
    rig.discover();
    ASSERT_EQ(qx_setup_backend_devices(rig.root()), 0);
    qx_global_zid = rig.root();
    rig.ext()->scanTimerStarted = 1;
    std::vector<hlun> luns(9);
    for (auto& l : luns) {
        memset(&l, 0, sizeof(l));
        l.type = QX_LUN_PDISK;
        l.dev_ptr = &rig.root()->pdisks[0];
    }
    const uint64_t before = nvmetest::sp::counters(rig.stack().adapter).bus_change;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(qx_register_tdisk(&luns[i], 100, 512, nullptr), 0);
    EXPECT_EQ(qx_register_tdisk(&luns[8], 100, 512, nullptr), -1) << "all 8 paths taken";
    EXPECT_EQ(rig.ext()->hostLun[3], &luns[3]);
    EXPECT_EQ(rig.ext()->lunController[3], rig.stack().ae()) << "the owner of the LUN's member";
    EXPECT_EQ(rig.root()->timer, 2000u);
    EXPECT_EQ(qx_unregister_tdisk(&luns[0]), 0);
    // -2 answers for a LUN that no longer holds a path; the zeroed orphan below, with no device
    // behind it, gets -1.
    EXPECT_EQ(qx_unregister_tdisk(&luns[0]), -2);
    EXPECT_EQ(qx_register_tdisk(&luns[8], 100, 512, nullptr), 0);
    EXPECT_EQ(rig.ext()->hostLun[0], &luns[8]) << "the lowest free path";
    // Eight registrations, one removal and the registration into the freed path make 10; the
    // refused ninth LUN and the repeated removal announce nothing.
    EXPECT_EQ(nvmetest::sp::counters(rig.stack().adapter).bus_change - before, 10u);
    hlun orphan{};
    EXPECT_EQ(qx_unregister_tdisk(&orphan), -1);
    // The root is destroyed with the rig, so the global must let go of it before the test ends.
    qx_global_zid = nullptr;
}

// The engine hides the member through its pdisk, while the reads arrive by the host's path to the
// same controller.
TEST(MemberRegistration, HiddenMemberAnswersNoDeviceUntilShown)
{
    MemberRig rig(withBlocks(4096));
    rig.discover();
    ASSERT_EQ(qx_setup_backend_devices(rig.root()), 0);
    std::vector<uint8_t> block(512);
    qx_wrap_hide_device(&rig.root()->pdisks[0]);
    EXPECT_EQ(rig.stack().io(SCSIOP_READ, 0, 1, block.data()).srb_status, SRB_STATUS_NO_DEVICE);
    qx_wrap_unhide_device(&rig.root()->pdisks[0]);
    EXPECT_EQ(rig.stack().io(SCSIOP_READ, 0, 1, block.data()).srb_status, SRB_STATUS_SUCCESS);
}

TEST(MemberRegistration, DeviceNumbersBeyondTheMemberTableAreRefused)
{
    MemberRig rig(withBlocks(4096));
    qx_device_desc d{};
    d.device_number = 127;
    d.sectors = 100;
    EXPECT_EQ(qx_wrap_bind_pdisk(rig.root(), &d), -22);
    d.device_number = 126;
    EXPECT_EQ(qx_wrap_bind_pdisk(rig.root(), &d), 0);
}

// ---- pools -----------------------------------------------------------------------------------------
TEST(OperationPools, PrimedOnceThenExhaustedThenRecycled)
{
    MemberRig rig(withBlocks(4096), 4);
    VirtualDeviceExtension* ext = rig.ext();
    EXPECT_EQ(NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0), nullptr) << "the priming call hands out nothing";
    // Taking items until the first null empties the pool. This works only because the priming
    // call's null was used up above; otherwise the loop would end with no item.
    std::vector<void*> items;
    while (void* p = NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0)) items.push_back(p);
    EXPECT_EQ(items.size(), 8u) << "2 x MaxOpDepth";
    EXPECT_EQ(NtkrnlDynAllocate(ext, 100, 0), nullptr);
    ASSERT_TRUE(NtkrnlDynRelease(ext, items.back()));
    EXPECT_EQ(NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0), items.back());
    for (uintptr_t i = 0; i < items.size(); ++i) EXPECT_EQ(reinterpret_cast<uintptr_t>(items[i]) % 16, 0u);
}

// A null from the first call is also what a successful priming returns, so it is the second null
// that shows the pool holds nothing.
TEST(OperationPools, APrimingThatRunsOutOfMemoryStaysUnprimed)
{
    MemberRig rig(withBlocks(4096), 3);
    VirtualDeviceExtension* ext = rig.ext();
    EXPECT_EQ(NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0), nullptr);
    EXPECT_EQ(NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0), nullptr) << "a depth of 3 gives chunks of no item";
}

// The layer's contracts broken on purpose: each is reported as a failed assert naming its file and line,
// and the routine still gives its runtime answer. (The frame's host services have theirs in
// tests/virtmini/contract_test.cpp, with the layer asserts no call can reach.)
struct BrokenLayerCall {
    const char* name;
    const char* file;        // the source holding the assert
    const char* expression;  // the assert's text
    std::function<void(MemberRig&)> run;
};

// All three calls expect a waiting request, and a new rig has none because its record comes zeroed
// from calloc, so the rows need no setup to break the contract.
const BrokenLayerCall kBrokenLayerCalls[] = {
    {"parked request asked for with none parked", "virtstor_deferred.cpp", "srb != nullptr && \"pendingSrb\"",
     [](MemberRig& rig) { EXPECT_EQ(VirtStorParkedRequest(rig.ext()), nullptr); }},
    {"device branded with no request waiting", "virtstor_aggregate.cpp", "pending != nullptr",
     [](MemberRig& rig) { EXPECT_FALSE(VirtStorBrandDevice(rig.aggregate())); }},
    {"refresh finished with no request waiting", "virtstor_aggregate.cpp", "pending != nullptr",
     [](MemberRig& rig) { EXPECT_FALSE(VirtStorRefreshInfo(rig.aggregate())); }},
};

TEST(LayerAsserts, BrokenContractsAreReportedWithFileAndLine)
{
    for (const BrokenLayerCall& call : kBrokenLayerCalls) {
        SCOPED_TRACE(call.name);
        MemberRig rig(withBlocks(4096));
        ASSERT_EQ(rig.ext()->pendingSrb, nullptr);
        // Building the rig may already have recorded something, so both lists are emptied for the
        // count of exactly one to belong to this call.
        sim::clear_violations();
        sim::clear_assertions();
        call.run(rig);
        ASSERT_EQ(sim::violation_count(sim::Rule::FailedAssert), 1u);
        const std::string text = pellmor::last_failed_assert_text();
        EXPECT_TRUE(pellmor::names_source_line(text, "virtmini/layer/", call.file)) << text;
        EXPECT_NE(text.find(std::string(": ") + call.expression), std::string::npos) << text;
        sim::acknowledge_failed_asserts();
        sim::clear_violations();
    }
}

}  // namespace
