// The command path and recovery on the model through the simulated StorPort: submission limits, refused
// translations, aborts, stray completions, line-interrupt masking, resets, a controller that stops
// answering, fails or disappears; the entry points' answers to the other request functions; and the
// resources the registry and the controller size.
#include <atomic>

#include <random>

#include "host.h"
#include "nvme_fixture.h"
#include "nvme_stack.h"

using namespace nvmetest;
namespace nv = sim::nvme;

namespace {

// With times left at its default, one rule serves many commands: the queue depth test loses 63
// reads to a single rule and has to clear it before it uses the disk again.
nv::FaultRule ioRule(int opcode, nv::FaultRule::Action action, int64_t times = -1)
{
    nv::FaultRule r;
    r.queue = nv::FaultRule::Queue::kIo;
    r.opcode = opcode;
    r.action = action;
    r.times = times;
    return r;
}

// Looks at both ends, the faults the controller model recorded and the violations of the host
// side, and prints the first of each. Tests that stop the adapter themselves check violations()
// after the stop instead, so that what the stop turns up counts too.
void expectClean(Stack& s)
{
    EXPECT_TRUE(s.controller->protocol_faults().empty())
        << (s.controller->protocol_faults().empty() ? "" : s.controller->protocol_faults()[0]);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// Requests the frame builds for itself: translated and started without the port, completed through
// their own routine. They must outlive the adapter (stop it first).
struct FrameRequest {
    std::unique_ptr<Request> r;
    // A count rather than a flag, so that a request completed twice shows as 2 instead of passing.
    std::atomic<int> completions{0};

    FrameRequest(Stack& s, std::initializer_list<uint8_t> cdb, uint32_t length = 0)
        : r(std::make_unique<Request>(s.ae(), cdb, length))
    {
        // Without a length there is no data and so no list: an abort, for example, is built from
        // an empty CDB and no buffer.
        if (length != 0) r->buildSgList(length);
        route();
    }
    void route()
    {
        // The routine is a plain function pointer, so the lambda captures nothing and the object
        // travels as the context. Its address must hold until the request completes; the atomic
        // member already rules out copying and moving.
        r->ext->virtualCompletionRoutine = [](PVOID context, PVOID) {
            static_cast<FrameRequest*>(context)->completions++;
        };
        r->ext->virtualCompletionContext = this;
    }
    // SRB_STATUS strips the flag bits, so an error with valid sense (0x84) compares equal to
    // SRB_STATUS_ERROR (0x04).
    uint8_t status() { return SRB_STATUS(r->srbStatus()); }
};

// Start-I/O as the frame calls it: at DISPATCH_LEVEL under the start-I/O lock.
void frameStartIo(Stack& s, FrameRequest& f)
{
    STOR_LOCK_HANDLE lock = {};
    StorPortAcquireSpinLock(s.ae(), StartIoLock, nullptr, &lock);
    NVMeStartIo(s.ae(), f.r->srb);
    StorPortReleaseSpinLock(s.ae(), &lock);
}

// The frame's path for a request: SCSI commands are translated with the frame's own list, the others
// go through build-I/O; then start-I/O.
bool frameIssue(Stack& s, FrameRequest& f)
{
    // The return value is true for a SCSI command even if its translation was refused; for the
    // other functions it is what build-I/O answered.
    if (SrbGetSrbFunction(f.r->srb) == SRB_FUNCTION_EXECUTE_SCSI) {
        // The result is dropped on purpose: a refused command still goes to start-I/O, which is
        // where it gets completed (see RefusedTranslationIsNeverSubmitted).
        SntiTranslateCommand(s.ae(), f.r->srb);
        frameStartIo(s, f);
        return true;
    }
    // Build-I/O runs at DISPATCH_LEVEL but without the start-I/O lock. The level is put back
    // before frameStartIo takes the lock and raises it again by itself.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bool go = BuildIo(s.ae(), f.r->srb);
    KeLowerIrql(old);
    f.route();  // build-I/O forgets the routine of a request from the port
    if (go) frameStartIo(s, f);
    return go;
}

// One processor is the default, and the queue depth test counts on it: its 64 reads must all meet
// in the same I/O queue.
StackOptions readyOptions(uint32_t processors = 1)
{
    StackOptions o;
    o.processors = processors;
    o.adapter.max_retries_busy = 0;  // a busy answer reaches the test
    return o;
}

void setDepth(Stack& s)
{
    // 36 bytes is the length of standard INQUIRY data, repeated as the allocation length in byte 4
    // of the CDB.
    std::vector<uint8_t> data(36);
    // A failing ASSERT in a helper leaves the helper alone; the calling test goes on with its next
    // line.
    ASSERT_EQ(s.scsi({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, data.data(), 36).srb_status, SRB_STATUS_SUCCESS);
}

// ---- the namespaces as disks of the simulated host ---------------------------------------------------
// The host finds the disk of the first namespace (REPORT LUNS names LUN 0 only) and reaches the second
// at LUN 1; data moves to both at once, many requests in flight, transfers larger than the adapter takes
// cut by the host; each namespace keeps its own data.
TEST(NVMeHost, NamespacesAreDisksOfTheSimulatedHost)
{
    // Blocks of 4096 bytes, 2048 of them, against 512-byte blocks on the first namespace, so a
    // mix-up of the two block sizes shows. The test keeps this pointer to read the media directly
    // later, past the driver.
    auto second = std::make_shared<sim::MemoryStorage>(4096, 2048);
    StackOptions o;
    o.processors = 4;
    o.blocks = 16384;
    o.tune = [&](nv::ControllerConfig& cfg) { cfg.namespaces.push_back({2, second, 1}); };
    Stack s(o);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.ae()->visibleLuns, 2u);
    sim::Host host(s.adapter);
    std::vector<sim::Disk> disks = host.enumerate();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].lun, 0);
    EXPECT_EQ(disks[0].vendor, "NVMe");
    EXPECT_EQ(disks[0].blocks, 16384u);
    EXPECT_EQ(disks[0].block_size, 512u);
    // A copy of the first disk serves as the handle for LUN 1. Its block count and size are still
    // those of LUN 0 until READ CAPACITY replaces them below.
    sim::Disk lun1 = disks[0];
    lun1.lun = 1;
    std::vector<uint8_t> capacity(8);
    ASSERT_TRUE(host.command(lun1, sim::Host::read_capacity10_cdb(), capacity.data(), 8, true).ok());
    // READ CAPACITY(10) returns the address of the last block, big-endian, followed by the block
    // size: 2047 comes back here and gives 2048 blocks.
    lun1.blocks = getBe(capacity.data(), 4) + 1;
    lun1.block_size = (uint32_t)getBe(capacity.data() + 4, 4);
    EXPECT_EQ(lun1.blocks, 2048u);
    EXPECT_EQ(lun1.block_size, 4096u);
    // The list of disks has to be complete before the requests are built, because each Io keeps a
    // pointer into it and a later push_back could move the elements.
    disks.push_back(lun1);

    // A fixed seed gives the same lengths and data on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    struct Io {
        const sim::Disk* disk;
        uint64_t lba;
        uint32_t blocks;
        std::vector<uint8_t> data, back;
    };
    std::vector<Io> ios;
    for (int i = 0; i < 24; i++) {
        const sim::Disk& d = disks[i % 2];
        // Disjoint slots of 64 KiB: up to 512 KiB per request, more than one transfer of the adapter.
        uint32_t slotBlocks = 65536 / d.block_size;
        // Request i goes to LUN i % 2 and starts 8 slots after the previous one there. With
        // 512-byte blocks a slot is 128 blocks, so the last request starts at 11 * 8 * 128 = 11264
        // and ends by 12288 of 16384; with 4096-byte blocks it starts at 1408 and ends by 1536 of
        // 2048.
        Io io{&d, uint64_t(i / 2) * 8 * slotBlocks, 1 + uint32_t(rng() % (8 * slotBlocks)), {}, {}};
        io.data.resize(size_t(io.blocks) * d.block_size);
        for (auto& b : io.data) b = uint8_t(rng());
        io.back.assign(io.data.size(), 0);
        ios.push_back(std::move(io));
    }
    int failures = 0;
    // Submission starts once the vector is full: the requests in flight hold the address of each
    // data buffer and the callbacks refer to the elements, so the vector must not grow from here
    // on.
    for (Io& io : ios) {
        host.submit_write(*io.disk, io.lba, io.blocks, io.data.data(), false, [&](const sim::HostStatus& st) {
            failures += !st.ok();
            if (!st.ok())
                ADD_FAILURE() << "lun " << int(io.disk->lun) << " lba " << io.lba << " blocks " << io.blocks << " status "
                              << int(st.srb_status) << " sense " << int(st.sense_key) << "/" << int(st.asc);
        });
    }
    // Every write has to be finished before the first read goes out, since requests in flight
    // together have no order between them and a read could return the old contents.
    host.wait_idle();
    for (Io& io : ios) {
        host.submit_read(*io.disk, io.lba, io.blocks, io.back.data(),
                         [&](const sim::HostStatus& st) { failures += !st.ok(); });
    }
    host.wait_idle();
    EXPECT_EQ(failures, 0);
    for (Io& io : ios) EXPECT_EQ(io.data, io.back) << "lun " << int(io.disk->lun) << " lba " << io.lba;
    // On the media of the namespace each LUN names.
    for (int i = 0; i < 2; i++) {
        // Requests 0 and 1 are the first ones of LUN 0 and LUN 1. Reading their blocks from the
        // stores themselves catches swapped namespaces, which a write and a read through the same
        // wrong path would hide.
        std::vector<uint8_t> media(ios[i].data.size());
        auto& store = i == 0 ? *s.media : *second;
        ASSERT_TRUE(store.read(ios[i].lba, ios[i].blocks, media.data()).ok());
        EXPECT_EQ(media, ios[i].data) << "lun " << i;
    }
    EXPECT_TRUE(host.flush(disks[1]).ok());
    // Comes after the comparisons, because it wipes blocks 0 to 3 of LUN 1, where request 1 put
    // its data.
    EXPECT_TRUE(host.unmap(disks[1], 0, 4).ok());
    // Filled with 0xEE so that a read which reports success without moving data does not pass for
    // zeros.
    std::vector<uint8_t> zeros(4 * 4096, 0xEE);
    EXPECT_TRUE(host.read(disks[1], 0, 4, zeros.data()).ok());
    EXPECT_EQ(zeros, std::vector<uint8_t>(4 * 4096, 0));
    // LBA 2048 is the first one beyond a disk of 2048 blocks; additional sense code 0x21 means
    // logical block address out of range.
    EXPECT_EQ(host.command(disks[1], sim::Host::rw_cdb(false, 2048, 1, false), zeros.data(), 4096, true).asc, 0x21)
        << "past the end";
    expectClean(s);
}

// ---- submission and recovery -----------------------------------------------------------------------
TEST(NVMeIo, QueueOf64EntriesTakes63CommandsAndTheTimeOutResetsThemOnce)
{
    StackOptions o = readyOptions();
    // The value has to be in the registry before the driver starts, as the queues are sized during
    // the start.
    o.before_start = [] { sp::set_registry_dword("IoQEntries", 64); };
    Stack s(o);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.ae()->IoQEntries, 64);
    setDepth(s);
    s.controller->add_fault(ioRule(NVME_IO_READ, nv::FaultRule::Action::kDrop));
    std::vector<uint8_t> buffer(512);
    std::vector<sp::Completion> done(64);
    std::vector<int> times(64, 0);
    for (int i = 0; i < 64; i++) {
        sp::Request r = s.rwRequest(SCSIOP_READ, (uint32_t)i, 1, buffer.data());
        // Longer than the one second run below, so the first checks see the full queue before any
        // time-out has struck.
        r.timeout_s = 2;
        sp::submit(s.adapter, r, [&, i](const sp::Completion& c) {
            done[i] = c;
            // Each request has its own counter, which tells a request completed twice from two
            // requests completed once.
            times[i]++;
        });
    }
    sim::run_for(sim::kSecond);
    // In a ring where equal head and tail mean empty, one slot has to stay free: 64 entries hold
    // 63 commands, and the 64th read has to be turned away.
    EXPECT_EQ(sp::outstanding(s.adapter), 63u);
    int busy = 0;
    // Counts the requests that were answered exactly once, with busy. The port does not retry them
    // here (readyOptions), so the answer stays visible.
    for (int i = 0; i < 64; i++) busy += times[i] == 1 && done[i].srb_status == SRB_STATUS_BUSY;
    EXPECT_EQ(busy, 1) << "the queue holds one entry less than its size";
    // The controller stops answering: the port's time-out resets the bus, which completes each once.
    sim::run_for(20 * sim::kSecond);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(times[i], 1) << i;
        // The read turned away as busy had its answer before the reset; the other 63 must end with
        // the reset's status.
        if (done[i].srb_status != SRB_STATUS_BUSY) {
            EXPECT_EQ(done[i].srb_status, SRB_STATUS_BUS_RESET) << i;
        }
    }
    EXPECT_GE(sp::counters(s.adapter).reset_bus_calls, 1u);
    // The rule would go on swallowing reads after the recovery, and exerciseDisk would time out.
    s.controller->clear_faults();
    exerciseDisk(s, 1);
    expectClean(s);
}

// A controller that stops answering, one that fails (CFS) and one that disappears: every outstanding
// request completes exactly once; the silent one comes back after the bus reset, the others end failed
// and every later request is refused. A few seeds vary the interleaving of completions and recovery.
TEST(NVMeIo, RecoveryCompletesEveryRequestOnce)
{
    enum class Fault { Silent, Fatal, Removed };
    for (uint64_t seed : {1, 2, 3}) {
        for (Fault fault : {Fault::Silent, Fault::Fatal, Fault::Removed}) {
            SCOPED_TRACE(testing::Message() << "fault " << (int)fault << " seed " << seed);
            StackOptions o;
            o.processors = 2;
            o.seed = seed;
            // A new stack for each seed and fault, because two of the three faults leave the
            // controller unusable.
            Stack s(o);
            ASSERT_TRUE(s.started());
            // Three drops for three reads: the rule is used up by then, so the read after the
            // recovery gets through.
            if (fault == Fault::Silent) s.controller->add_fault(ioRule(NVME_IO_READ, nv::FaultRule::Action::kDrop, 3));
            // The fault is in place before the first read is submitted, so the reads meet a
            // controller that has already failed or gone.
            if (fault == Fault::Fatal) s.controller->set_fatal();
            if (fault == Fault::Removed) s.controller->surprise_remove();
            std::vector<uint8_t> buffer(8 * 512);
            std::vector<sp::Completion> done;
            for (int i = 0; i < 3; i++) {
                sp::Request r = s.rwRequest(SCSIOP_READ, (uint32_t)(8 * i), 8, buffer.data());
                // The silent controller is noticed through this time-out; the run of 40 simulated
                // seconds below leaves room for it and for a recovery that waits in vain.
                r.timeout_s = 2;
                sp::submit(s.adapter, r, [&](const sp::Completion& c) { done.push_back(c); });
            }
            sim::run_for(40 * sim::kSecond);
            ASSERT_EQ(done.size(), 3u) << "every request completed, once";
            EXPECT_EQ(sp::outstanding(s.adapter), 0u);
            std::vector<uint8_t> w(512, 0xA5), r(512);
            if (fault == Fault::Fatal) {
                // The reset cannot bring it back: the controller ends failed, without namespaces.
                for (auto& c : done) EXPECT_NE(c.srb_status, SRB_STATUS_SUCCESS);
                EXPECT_EQ(s.ae()->DriverState, NVMeStateFailed);
                // With the namespaces gone the write has no unit to go to, which is a refusal as
                // invalid request and not a device error.
                EXPECT_EQ(s.io(SCSIOP_WRITE, 1, 1, w.data()).srb_status, SRB_STATUS_INVALID_REQUEST);
            } else if (fault == Fault::Removed) {
                // Failed by the driver, not by a command's status: sense that says the target failed.
                for (auto& c : done) {
                    // The whole status byte is compared, without SRB_STATUS(), because the flag
                    // for valid sense is part of what is expected.
                    EXPECT_EQ(c.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
                    ASSERT_EQ(c.sense.size(), 18u);
                    // In fixed-format sense data byte 2 holds the sense key and byte 12 the
                    // additional sense code.
                    EXPECT_EQ(c.sense[2], SCSI_SENSE_HARDWARE_ERROR);
                    EXPECT_EQ(c.sense[12], SCSI_ADSENSE_INTERNAL_TARGET_FAILURE);
                }
                EXPECT_TRUE(s.ae()->DeviceRemoved);
                // DeviceRemoved gives later requests the same answer as those that were waiting,
                // unlike the failed controller above, which answers invalid request.
                EXPECT_EQ(s.io(SCSIOP_WRITE, 1, 1, w.data()).srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            } else {
                for (auto& c : done) EXPECT_EQ(c.srb_status, SRB_STATUS_BUS_RESET);
                EXPECT_EQ(s.io(SCSIOP_WRITE, 1, 1, w.data()).srb_status, SRB_STATUS_SUCCESS) << "the controller came back";
                EXPECT_EQ(s.io(SCSIOP_READ, 1, 1, r.data()).srb_status, SRB_STATUS_SUCCESS);
                EXPECT_EQ(w, r);
            }
            // Stopped inside the loop so that the check after it also covers the teardown, and a
            // violation is reported under the fault and seed that caused it.
            sp::stop_adapter(s.adapter);
            EXPECT_TRUE(violations().empty()) << firstViolation();
        }
    }
}

TEST(NVMeIo, RefusedTranslationIsNeverSubmitted)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    // The frame's own commands: translation, then start-I/O whatever the result.
    FrameRequest f(s, {SCSIOP_WRITE, 0, 0, 0, 0x1F, 0xFF, 0, 0, 2, 0}, 1024);  // LBA 8191, 2 blocks
    // Translation just refuses and records the reason; the request is still open afterwards. It is
    // frameStartIo on the next line that leads to its one completion.
    EXPECT_EQ(SntiTranslateCommand(s.ae(), f.r->srb), SNTI_CHECK_CONDITION);
    frameStartIo(s, f);
    sim::run_for(10 * sim::kMillisecond);
    EXPECT_EQ(f.completions, 1);
    EXPECT_EQ(f.status(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(f.r->asc(), 0x21);
    EXPECT_EQ(s.controller->commands_executed(false, NVME_IO_WRITE), 0u) << "no write reached the controller";
    // A second witness besides the command count: the store holds no block, so nothing was written
    // by another way either.
    EXPECT_EQ(s.media->blocks_held(), 0u);
    expectClean(s);
}

TEST(NVMeIo, AbortNamesThePendingRequestOfTheAbortSrb)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    // All reads are dropped, so both requests stay pending in the controller and the abort has
    // something to find.
    s.controller->add_fault(ioRule(NVME_IO_READ, nv::FaultRule::Action::kDrop));
    FrameRequest victim(s, {SCSIOP_READ, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 512);
    FrameRequest other(s, {SCSIOP_READ, 0, 0, 0, 0, 6, 0, 0, 1, 0}, 512);
    ASSERT_TRUE(frameIssue(s, victim));
    ASSERT_TRUE(frameIssue(s, other));
    FrameRequest abort(s, {});
    abort.r->setFunction(SRB_FUNCTION_ABORT_COMMAND);
    // The abort carries no tag or LBA; the link to the victim's SRB is the one thing that says
    // which request is meant. The victim must therefore have been issued already and still be
    // pending.
    reinterpret_cast<STORAGE_REQUEST_BLOCK*>(abort.r->srb)->NextSrb =
        reinterpret_cast<STORAGE_REQUEST_BLOCK*>(victim.r->srb);
    ASSERT_TRUE(frameIssue(s, abort));
    sim::run_for(100 * sim::kMillisecond);
    EXPECT_EQ(s.controller->commands_executed(true, NVME_ADMIN_ABORT), 1u);
    EXPECT_TRUE(victim.r->ext->aborted);
    // The second read is there for this check: an abort that took the newest command, or all of
    // them, would mark it too.
    EXPECT_FALSE(other.r->ext->aborted);
    EXPECT_EQ(abort.completions, 1);
    EXPECT_EQ(abort.status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(victim.completions, 1) << "the controller ended the named command";
    EXPECT_EQ(other.completions, 0);

    FrameRequest nothing(s, {});
    nothing.r->setFunction(SRB_FUNCTION_ABORT_COMMAND);
    // NextSrb was not set here. The return value is left alone, as what matters is the single
    // completion with an error, whichever entry point gives it.
    frameIssue(s, nothing);
    EXPECT_EQ(nothing.completions, 1);
    EXPECT_EQ(nothing.status(), SRB_STATUS_ERROR) << "an abort that names no pending request fails";

    // Removal answers what the controller still holds, once.
    sp::stop_adapter(s.adapter);
    // The stop cannot be left to the end of the scope: the requests are declared after the stack
    // and so are destroyed before it, while the driver would still hold this one.
    EXPECT_EQ(other.completions, 1);
    EXPECT_EQ(victim.completions, 1);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(NVMeIo, StrayCompletionResetsTheController)
{
    // The value is put in place of the command id or of the submission queue id in the completion,
    // depending on the action.
    struct Case {
        const char* name;
        nv::FaultRule::Action action;
        uint16_t value;
    };
    const Case cases[] = {
        {"command id of no pending command", nv::FaultRule::Action::kWrongCid, 7},
        {"command id beyond the queue", nv::FaultRule::Action::kWrongCid, 5000},
        {"submission queue that does not exist", nv::FaultRule::Action::kWrongSqid, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stack s(1);
        ASSERT_TRUE(s.started());
        // Applies once: the first read gets the bad completion, and the reads of exerciseDisk
        // after the recovery are answered properly.
        nv::FaultRule r = ioRule(NVME_IO_READ, c.action, 1);
        r.value = c.value;
        s.controller->add_fault(r);
        std::vector<uint8_t> buffer(512);
        int times = 0;
        sp::Completion done;
        sp::Request rq = s.rwRequest(SCSIOP_READ, 1, 1, buffer.data());
        sp::submit(s.adapter, rq, [&](const sp::Completion& cp) {
            done = cp;
            times++;
        });
        sim::run_for(sim::kSecond);
        EXPECT_EQ(times, 1);
        // The read ends through the recovery and not through its own completion, which named
        // something else.
        EXPECT_EQ(done.srb_status, SRB_STATUS_BUS_RESET);
        EXPECT_EQ(s.ae()->DriverState, NVMeStateReady) << "the recovery brought the controller back";
        exerciseDisk(s, 2);
        expectClean(s);
    }
}

// A level interrupt claimed without masking it fires again and again until the DPC drains the queue.
TEST(NVMeIo, LineInterruptIsMaskedWhileItsDpcDrains)
{
    StackOptions o;
    o.processors = 2;
    // Without message interrupts the driver has to fall back to the line interrupt; the assertion
    // on InterruptType makes sure the test really runs in that mode.
    o.adapter.msi_messages = 0;
    Stack s(o);
    ASSERT_TRUE(s.started());
    ASSERT_EQ(s.ae()->InterruptType, (ULONG)NVME_INT_TYPE_LINE);
    std::vector<uint8_t> buffer(512);
    // Taken after the start, so that the interrupts of the initialization are not counted.
    uint64_t before = sp::counters(s.adapter).interrupts;
    for (int i = 0; i < 20; i++) ASSERT_EQ(s.io(SCSIOP_READ, (uint32_t)i, 1, buffer.data()).srb_status, SRB_STATUS_SUCCESS);
    // The 20 reads go one at a time, so two interrupts for each is a generous limit. An unmasked
    // level interrupt would fire over and over before the DPC runs and soon pass 40.
    EXPECT_LE(sp::counters(s.adapter).interrupts - before, 40u);
    // Reading INTMS returns the current mask; bit 0 is vector 0. Left set, it would keep later
    // completions from raising an interrupt.
    EXPECT_EQ(s.controller->mmio_read32(0, nv::reg::kIntms) & 1, 0u) << "unmasked once the DPC has drained";
    expectClean(s);
}

TEST(NVMeIo, ResetRequestCompletesWhenTheControllerIsReadyAgain)
{
    Stack s(readyOptions(2));
    ASSERT_TRUE(s.started());
    std::vector<sp::Completion> resets;
    sp::Request reset;
    reset.function = SRB_FUNCTION_RESET_BUS;
    sp::submit(s.adapter, reset, [&](const sp::Completion& c) { resets.push_back(c); });
    // No simulated time has passed since the submission, so the driver must have closed itself to
    // new requests within the call.
    EXPECT_FALSE(s.ae()->Ready);
    sp::Request second;
    second.function = SRB_FUNCTION_RESET_DEVICE;
    // Arrives while the first reset is still under way. It has to be answered as well, though the
    // controller is reset just once for both.
    sp::submit(s.adapter, second, [&](const sp::Completion& c) { resets.push_back(c); });
    {
        // A reset asked for from elsewhere meanwhile (a stray completion) is not started twice.
        STOR_LOCK_HANDLE lock = {};
        StorPortAcquireSpinLock(s.ae(), StartIoLock, nullptr, &lock);
        // The result is TRUE although no new reset begins: for the caller a reset already pending
        // is as good as a new one. The call is made under the start-I/O lock, taken just above.
        EXPECT_TRUE(NVMeResetController(s.ae(), nullptr));
        StorPortReleaseSpinLock(s.ae(), &lock);
        EXPECT_TRUE(logged("reset called but already pending"));
    }
    sim::run_for(2 * sim::kSecond);
    // Three resets were asked for but two came as requests, so exactly two answers are due.
    ASSERT_EQ(resets.size(), 2u) << "each reset answered once";
    EXPECT_EQ(resets[0].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.ae()->DriverState, NVMeStateReady);
    EXPECT_GE(sp::counters(s.adapter).resumes, 2u);
    // A port left paused would hold back every later request, and exerciseDisk below could not
    // finish.
    EXPECT_FALSE(sp::paused(s.adapter));
    exerciseDisk(s, 3);
    expectClean(s);
}

TEST(NVMeIo, FailedRecoveryReleasesEverythingAndAnswersTheReset)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    s.controller->add_fault(ioRule(NVME_IO_READ, nv::FaultRule::Action::kDrop));
    std::vector<uint8_t> buffer(512);
    std::vector<sp::Completion> reads, resets;
    sp::submit(s.adapter, s.rwRequest(SCSIOP_READ, 1, 1, buffer.data()),
               [&](const sp::Completion& c) { reads.push_back(c); });
    // Gives the read time to reach the controller, so that the reset finds a command outstanding.
    sim::run_for(10 * sim::kMillisecond);
    sp::Request reset;
    reset.function = SRB_FUNCTION_RESET_BUS;
    // Submitted before the controller is removed, so that the removal hits a recovery already in
    // progress rather than a driver at rest.
    sp::submit(s.adapter, reset, [&](const sp::Completion& c) { resets.push_back(c); });
    s.controller->surprise_remove();  // the controller is gone: EN never clears
    sim::run_for(40 * sim::kSecond);
    ASSERT_EQ(reads.size(), 1u);
    // The reset answers the outstanding read, whether or not the controller comes back. Compare
    // the reads sent after a removal in RecoveryCompletesEveryRequestOnce, which end with an error
    // and sense.
    EXPECT_EQ(reads[0].srb_status, SRB_STATUS_BUS_RESET);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].srb_status, SRB_STATUS_ERROR);
    EXPECT_TRUE(s.ae()->DeviceRemoved);
    // A failed recovery gives the queue memory back itself; the stop that follows must cope with
    // queues that are already gone.
    EXPECT_EQ(s.ae()->pSubQueueInfo, nullptr);
    sp::stop_adapter(s.adapter, true);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// ---- the other request functions ---------------------------------------------------------------
TEST(NVMeEntryPoints, BuildIoAnswersWithoutTheController)
{
    Stack s(readyOptions());
    ASSERT_TRUE(s.started());
    // The status comes from the driver alone: SRB_FUNCTION_FLUSH is a request function of its own
    // and not the SCSI SYNCHRONIZE CACHE command.
    EXPECT_EQ(s.function(SRB_FUNCTION_FLUSH).srb_status, SRB_STATUS_SUCCESS);
    sp::Request otherPath;
    otherPath.path = 1;
    otherPath.cdb = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    EXPECT_EQ(sp::execute(s.adapter, otherPath).srb_status, SRB_STATUS_INVALID_REQUEST);

    // While the controller is not ready, requests are busy (StorPort retries), power requests pass.
    s.ae()->DriverState = NVMeStateCreateSq;
    // The state was set by hand, so the controller is in fact fine; the driver goes by DriverState
    // alone. The options of this stack keep the port from retrying until the busy answer is lost.
    EXPECT_EQ(s.scsi({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_BUSY);
    sp::Request power;
    power.function = SRB_FUNCTION_POWER;
    power.power_state = StorPowerDeviceD0;
    // The exact status is left open; what counts is that a power request is not held off by the
    // state, as it may be what brings the controller back.
    EXPECT_NE(sp::execute(s.adapter, power).srb_status, SRB_STATUS_BUSY);
    // Put back before the next command and before the stack is taken down, which both rely on the
    // true state.
    s.ae()->DriverState = NVMeStateReady;
    EXPECT_EQ(s.scsi({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
    expectClean(s);
}

TEST(NVMeEntryPoints, PnpQueryCapabilities)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    // 8 bytes is the whole structure, while 4 would leave no room for the flags and has to be
    // refused.
    for (uint32_t length : {8u, 4u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> caps(8, 0);
        caps[0] = 7;
        // All bits are set beforehand, so each bit the driver clears shows, and so does each bit
        // it must leave alone.
        uint32_t flags = 0xFFFFFFFF;
        std::memcpy(caps.data() + 4, &flags, 4);
        sp::Request r;
        r.function = SRB_FUNCTION_PNP;
        r.pnp_action = StorQueryCapabilities;
        r.buffer = caps.data();
        r.length = length;
        r.srb_flags = SRB_FLAGS_DATA_IN;
        sp::Completion c = sp::execute(s.adapter, r);
        if (length < 8) {
            EXPECT_EQ(c.srb_status, SRB_STATUS_INVALID_REQUEST);
            continue;
        }
        EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(caps[0], 0);
        std::memcpy(&flags, caps.data() + 4, 4);
        // The cleared bits are 0xFF + 0x200 + 0x400 = 0x6FF, and 0xFFFFFFFF - 0x6FF = 0xFFFFF900.
        EXPECT_EQ(flags, 0xFFFFF900u) << "bits 0-7, 9 and 10 cleared, surprise removal kept";
    }
    expectClean(s);
}

TEST(NVMeEntryPoints, AdapterControlAndPowerDecisions)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    EXPECT_TRUE(sp::control_supported(s.adapter, ScsiQuerySupportedControlTypes));
    EXPECT_TRUE(sp::control_supported(s.adapter, ScsiStopAdapter));
    EXPECT_TRUE(sp::control_supported(s.adapter, ScsiRestartAdapter));
    EXPECT_TRUE(sp::control_supported(s.adapter, ScsiAdapterPower));
    EXPECT_FALSE(sp::control_supported(s.adapter, ScsiSetBootConfig));
    // The type list ends in an array of variable length, so it is laid over a larger zeroed
    // buffer. The zeros matter: an entry still FALSE afterwards was not written.
    alignas(8) uint8_t buffer[64] = {};
    auto* query = reinterpret_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(buffer);
    // The caller says how far its array goes. The driver must not write an entry beyond it, even
    // for a control type it supports, or it would overwrite the caller's memory.
    query->MaxControlType = 3;
    EXPECT_EQ(NVMeAdapterControl(s.ae(), ScsiQuerySupportedControlTypes, query), ScsiAdapterControlSuccess);
    EXPECT_FALSE(query->SupportedTypeList[6]) << "type 6 is beyond the caller's maximum";
    EXPECT_EQ(NVMeAdapterControl(s.ae(), ScsiSetBootConfig, nullptr), ScsiAdapterControlUnsuccessful);

    struct Case {
        ULONG state, action, decision;
    };
    // Each row is state, action and the decision expected. State 1 goes up and state 4 goes down
    // with actions 2 and 3; action 4 at state 1 and action 7 at state 4 shut down; the rows with
    // states 0, 2 and 3, or with actions 0, 1 and 8, decide nothing.
    const Case cases[] = {
        {0, 2, NVME_POWER_NOTHING}, {1, 0, NVME_POWER_NOTHING}, {1, 2, NVME_POWER_UP},       {1, 3, NVME_POWER_UP},
        {1, 4, NVME_POWER_SHUTDOWN}, {4, 7, NVME_POWER_SHUTDOWN}, {1, 1, NVME_POWER_NOTHING}, {4, 8, NVME_POWER_NOTHING},
        {2, 2, NVME_POWER_NOTHING}, {3, 4, NVME_POWER_NOTHING}, {4, 0, NVME_POWER_NOTHING},   {4, 2, NVME_POWER_DOWN},
        {4, 3, NVME_POWER_DOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NVMePowerDecision(s.ae(), c.state, c.action, FALSE), c.decision) << c.state << "/" << c.action;
    }

    EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD3, StorPowerActionHibernate));
    EXPECT_TRUE(s.ae()->PoweredDown);
    // Called directly while PoweredDown is set: success is reported without touching the
    // controller a second time.
    EXPECT_EQ(NvmeAdapterControlPowerDown(s.ae()), 1u) << "a second power down does nothing";
    EXPECT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionHibernate));
    EXPECT_FALSE(s.ae()->PoweredDown);
    // Real transfers after the power-up, and again after the restart, show that the queues were
    // rebuilt and not just the flags set.
    exerciseDisk(s, 4);
    // Stopped and restarted by the port.
    EXPECT_TRUE(sp::restart_adapter(s.adapter));
    exerciseDisk(s, 5);
    expectClean(s);
}

// A shutdown with a command still out gives the notice (the cache written back), then stops the controller
// before its queues go, and ends the command with an error rather than letting it complete into freed
// memory a second later.
TEST(NVMeEntryPoints, ShutdownWithACommandOutStopsTheControllerBeforeItsQueuesGo)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    nv::FaultRule late = ioRule(NVME_IO_READ, nv::FaultRule::Action::kDelay, 1);
    // The completion is due one second after the read, long after the shutdown below has released
    // the queues.
    late.delay = sim::kSecond;
    s.controller->add_fault(late);
    std::vector<uint8_t> buffer(512);
    int reads = 0;
    // Starts as pending, so that a read which never completes is not taken for one with a real
    // status.
    UCHAR status = SRB_STATUS_PENDING;
    sp::submit(s.adapter, s.rwRequest(SCSIOP_READ, 1, 1, buffer.data()), [&](const sp::Completion& c) {
        reads++;
        status = c.srb_status;
    });
    // Enough for the read to reach the controller, far less than its delay, so the shutdown finds
    // it outstanding.
    sim::run_for(10 * sim::kMillisecond);
    EXPECT_TRUE(NVMeNormalShutdown(s.ae()));
    // Runs past the moment when the delayed completion would have come. Had the controller still
    // been enabled, it would have written into released memory by now.
    sim::run_for(2 * sim::kSecond);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(SRB_STATUS(status), SRB_STATUS_ERROR);
    const uint32_t cc = s.controller->mmio_read32(0, nv::reg::kCc);
    // The shutdown notice is still readable in CC after the enable bit was cleared, so both steps
    // can be checked from one value.
    EXPECT_EQ(cc & NVME_CC_SHN_MASK, (uint32_t)NVME_CC_SHN_NORMAL);
    EXPECT_EQ(cc & NVME_CC_EN, 0u) << "stopped before the queues went";
    EXPECT_TRUE(logged("Shutdown Successful"));
    EXPECT_FALSE(s.ae()->CacheMayBeLost);
    EXPECT_EQ(s.ae()->lunExtensions[0], nullptr);
    // The message after << is evaluated when the check fails, and then the list has a first entry;
    // with an empty list it is not touched.
    EXPECT_TRUE(s.controller->protocol_faults().empty()) << s.controller->protocol_faults()[0];
    sp::stop_adapter(s.adapter);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// A controller whose namespace lies over a volatile write cache of 4096 blocks; `more` tunes it further.
StackOptions overCache(std::shared_ptr<sim::VolatileCacheStorage>& cache,
                       std::function<void(nv::ControllerConfig&)> more = {})
{
    StackOptions o;
    // The caller's pointer is held by reference and filled when the controller is configured,
    // during the construction of the Stack. It has to be declared before the stack and is null
    // until then. `more` is copied, since the options outlive this call.
    o.tune = [&cache, more](nv::ControllerConfig& cfg) {
        // Runs first, so the cache is laid over whatever storage `more` leaves in the first
        // namespace.
        if (more) more(cfg);
        cache = std::make_shared<sim::VolatileCacheStorage>(cfg.namespaces[0].storage, 4096, 7);
        cfg.namespaces[0].storage = cache;
    };
    return o;
}

// 64 blocks written at LBA 300 (into the cache where the controller keeps one); what was written.
std::vector<uint8_t> writeIntoCache(Stack& s)
{
    std::vector<uint8_t> data(64 * 512);
    // The bytes run 3, 10, 17 and so on, so media filled with one value, such as zeros, cannot
    // compare equal.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
    EXPECT_EQ(s.io(SCSIOP_WRITE, 300, 64, data.data()).srb_status, SRB_STATUS_SUCCESS);
    return data;
}

// Writes acknowledged from a volatile write cache survive a power cut after a normal shutdown: the notice
// reaches the controller while it is enabled, so it writes its cache back. After a reset (the controller
// already disabled) no notice can save them: none is given, and the driver says the cache may be lost.
TEST(NVMeEntryPoints, NormalShutdownKeepsCachedWritesAcrossAPowerCut)
{
    for (bool resetFirst : {false, true}) {
        SCOPED_TRACE(resetFirst ? "reset, then notice" : "notice while enabled");
        std::shared_ptr<sim::VolatileCacheStorage> cache;
        Stack s(overCache(cache));
        ASSERT_TRUE(s.started());
        const std::vector<uint8_t> data = writeIntoCache(s);
        // Without dirty blocks the power cut would have nothing to lose, and both rounds would say
        // nothing about the shutdown.
        ASSERT_GT(cache->dirty_blocks(), 0u) << "acknowledged from the cache";
        if (resetFirst) {
            // Leaves the controller disabled with the cache still dirty, the situation in which a
            // notice comes too late.
            ASSERT_TRUE(NVMeResetAdapter(s.ae()));
        }
        // The answer is TRUE in both rounds, even where no notice could be given; the possible
        // loss is told through CacheMayBeLost instead.
        EXPECT_TRUE(NVMeNormalShutdown(s.ae()));
        s.controller->power_cut();
        std::vector<uint8_t> media(data.size());
        ASSERT_TRUE(s.media->read(300, 64, media.data()).ok());
        // Works both ways: the data must be there after a notice and must be missing after a
        // reset. The second round thereby proves that the power cut really empties the cache.
        EXPECT_EQ(media == data, !resetFirst);
        EXPECT_TRUE(s.controller->protocol_faults().empty()) << s.controller->protocol_faults()[0];
        EXPECT_EQ(s.ae()->CacheMayBeLost, resetFirst);
        sp::stop_adapter(s.adapter);
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

// A power-down gives the controller its shutdown notice before the power may go, so the cache reaches the
// media; where the controller never reports its shutdown complete, what the cache held may be gone, and
// every later flush says so (a volatile write cache the controller does not have loses nothing).
TEST(NVMeEntryPoints, PowerDownWritesTheCacheBackOrLaterFlushesFail)
{
    const struct {
        const char* name;
        // The first two flags set up the controller, the last one is the expected result. In the
        // third case the storage still has a cache under it, but the controller does not report
        // one and the driver goes by the report.
        bool shutdownNever;
        bool volatileCache;  // the controller reports one (VWC)
        bool flushesFail;
    } cases[] = {
        {"the shutdown completes", false, true, false},
        {"the shutdown never completes", true, true, true},
        {"no volatile cache reported", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<sim::VolatileCacheStorage> cache;
        Stack s(overCache(cache, [&](nv::ControllerConfig& cfg) {
            cfg.volatile_write_cache = c.volatileCache;
            // CAP.TO counts in units of 500 ms, so 2 makes it one second and keeps the wait for a
            // shutdown that never ends short.
            cfg.timeout_500ms = 2;
        }));
        ASSERT_TRUE(s.started());
        std::vector<uint8_t> data = writeIntoCache(s);
        s.controller->set_shutdown_never(c.shutdownNever);
        // The power-down succeeds even if the controller does not report the end of its shutdown;
        // the driver remembers the doubt for later flushes.
        ASSERT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD3, StorPowerActionHibernate));
        // The cut comes between power-down and power-up, so whatever the notice did not bring to
        // the media is lost here.
        s.controller->power_cut();
        s.controller->set_shutdown_never(false);
        ASSERT_TRUE(sp::adapter_power(s.adapter, StorPowerDeviceD0, StorPowerActionHibernate));
        std::vector<uint8_t> media(data.size());
        ASSERT_TRUE(s.media->read(300, 64, media.data()).ok());
        if (!c.shutdownNever) {
            EXPECT_EQ(media, data) << "written back at the notice";
        }
        // Asked twice because the error must stay: a flush that succeeded after one failure would
        // claim that the lost writes are on the media.
        for (int again = 0; again < 2; again++) {
            sp::Completion flush = s.scsi({SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            if (!c.flushesFail) {
                EXPECT_EQ(flush.srb_status, SRB_STATUS_SUCCESS);
                continue;
            }
            EXPECT_EQ(SRB_STATUS(flush.srb_status), SRB_STATUS_ERROR);
            ASSERT_GT(flush.sense.size(), 13u);
            // The upper bits of byte 2 are flags, so the sense key is taken from the lower four.
            EXPECT_EQ(flush.sense[2] & 0xF, SCSI_SENSE_MEDIUM_ERROR);
            EXPECT_EQ(flush.sense[12], SCSI_ADSENSE_WRITE_ERROR);
        }
        EXPECT_EQ(s.io(SCSIOP_WRITE, 300, 64, data.data()).srb_status, SRB_STATUS_SUCCESS) << "writes go on";
        EXPECT_TRUE(s.controller->protocol_faults().empty()) << s.controller->protocol_faults()[0];
        sp::stop_adapter(s.adapter);
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

// A controller whose shutdown never completes holds the shutdown for at most its time-out (CAP.TO).
TEST(NVMeEntryPoints, ShutdownThatNeverCompletesIsBounded)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    s.controller->set_shutdown_never(true);
    // This is the simulated clock, so a wait of ten seconds costs no real time.
    uint64_t start = sim::now();
    EXPECT_TRUE(NVMeNormalShutdown(s.ae()));
    uint64_t elapsed = sim::now() - start;
    // The eleventh second is slack for the steps around the wait itself.
    EXPECT_LE(elapsed, 11 * sim::kSecond) << "CAP.TO is 10 s";
    EXPECT_FALSE(logged("Shutdown Successful"));
    // The resources are released after the wait although the controller never confirmed, and the
    // function still returns TRUE.
    EXPECT_EQ(s.ae()->lunExtensions[0], nullptr);
    sp::stop_adapter(s.adapter);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// Build-I/O refuses WMI requests from the port; start-I/O answers them for a caller that bypasses it.
TEST(NVMeEntryPoints, WmiBlocksAndMethods)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    sp::WmiPath portPath;
    sp::Request viaPort;
    viaPort.function = SRB_FUNCTION_WMI;
    viaPort.wmi_subfunction = IRP_MN_QUERY_SINGLE_INSTANCE;
    viaPort.wmi_flags = SRB_WMI_FLAGS_ADAPTER_REQUEST;
    viaPort.wmi_data_path = &portPath;
    EXPECT_EQ(sp::execute(s.adapter, viaPort).srb_status, SRB_STATUS_INVALID_REQUEST);

    // Both lists keep their objects alive to the end of the test: the driver gets raw pointers to
    // them, and the references returned by the lambda are used after further calls. Growing a
    // vector moves the unique_ptrs, not the objects.
    std::vector<std::unique_ptr<FrameRequest>> keep;
    std::vector<std::unique_ptr<sp::WmiPath>> paths;
    // Sends one WMI request straight to start-I/O and returns it completed. Method 0 makes it a
    // query of the block, another number the execution of that method. The input shares the buffer
    // with the output, so it must not be longer than `length`.
    auto wmi = [&](ULONG block, ULONG method, uint32_t length, std::vector<uint8_t> input,
                   uint8_t flags = SRB_WMI_FLAGS_ADAPTER_REQUEST) -> FrameRequest& {
        paths.push_back(std::make_unique<sp::WmiPath>());
        paths.back()->guid_index = block;
        paths.back()->method_id = method;
        paths.back()->in_size = (uint32_t)input.size();
        // At least one byte is allocated so that the request has a buffer; the length the driver
        // sees is then set to the one asked for.
        keep.push_back(std::make_unique<FrameRequest>(s, std::initializer_list<uint8_t>{}, std::max<uint32_t>(length, 1)));
        FrameRequest& f = *keep.back();
        SrbSetDataTransferLength(f.r->srb, length);
        auto* srb = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(f.r->srb);
        srb->SrbFunction = SRB_FUNCTION_WMI;
        // The WMI parameters lie in the extended data area of the same SRB, which is cleared first
        // so that nothing from the SCSI set-up remains.
        auto* x = reinterpret_cast<SRBEX_DATA_WMI*>(f.r->srb + Request::kExDataOffset);
        std::memset(x, 0, sizeof(*x));
        x->Type = SrbExDataTypeWmi;
        x->Length = SRBEX_DATA_WMI_LENGTH;
        x->WMIFlags = flags;
        x->WMISubFunction = method == 0 ? IRP_MN_QUERY_SINGLE_INSTANCE : IRP_MN_EXECUTE_METHOD;
        x->DataPath = paths.back().get();
        if (!input.empty()) std::memcpy(f.r->data, input.data(), input.size());
        frameStartIo(s, f);
        EXPECT_EQ(f.completions, 1);
        return f;
    };
    FrameRequest& b0 = wmi(0, 0, 24, {});
    EXPECT_EQ(b0.status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(b0.r->transferLength(), 24u);
    uint32_t maxTx;
    std::memcpy(&maxTx, b0.r->data, 4);
    EXPECT_EQ(maxTx, (uint32_t)DFT_TX_SIZE);
    // The block takes 24 bytes, so a buffer of 16 is an overrun and not a shortened success.
    EXPECT_EQ(wmi(0, 0, 16, {}).status(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(wmi(7, 0, 24, {}).status(), SRB_STATUS_ERROR);
    EXPECT_EQ(wmi(0, 0, 24, {}, 0).status(), SRB_STATUS_ERROR) << "not addressed to the adapter";
    // The method takes the namespace index as 4 input bytes, lowest first, and counts from 0:
    // index 0 is the first namespace, whose size comes back in the first 8 bytes.
    FrameRequest& ns = wmi(1, 2, 16, {0, 0, 0, 0});
    EXPECT_EQ(ns.status(), SRB_STATUS_SUCCESS);
    uint64_t nsze;
    std::memcpy(&nsze, ns.r->data, 8);
    EXPECT_EQ(nsze, s.media->block_count());
    // Fixes the basis of the next two checks: with NN at 128 the valid indexes are 0 to 127.
    ASSERT_EQ(NVMeLe32(s.ae()->identifyController + IDCTL_NN), 128u);
    EXPECT_EQ(wmi(1, 2, 16, {127, 0, 0, 0}).status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(wmi(1, 2, 16, {128, 0, 0, 0}).status(), SRB_STATUS_INVALID_REQUEST) << "index beyond NN";
    EXPECT_EQ(wmi(1, 1, 4, {}).status(), SRB_STATUS_SUCCESS);
    expectClean(s);
}

// ---- resources --------------------------------------------------------------------------------------
TEST(NVMeResources, RegistryValuesAreClampedAndTransferSizesWholePages)
{
    struct Case {
        ULONG index, value, expect;
    };
    // The index picks the setting. A value out of range is not cut to the nearest limit but leaves
    // the default: 129 namespaces give DFT_NAMESPACES, not 128. A transfer size in range is cut to
    // whole pages, so 0x3800 (3.5 pages) becomes 0x3000.
    const Case cases[] = {
        {0, 0, DFT_NAMESPACES},           {0, 128, 128},       {0, 129, DFT_NAMESPACES},
        {1, 4095, DFT_TX_SIZE},           {1, 0x100000, 0x100000}, {1, 0x100001, DFT_TX_SIZE},
        {1, 0x3800, 0x3000},              {2, 0, DFT_AD_QUEUE_ENTRIES}, {2, 2, 2},
        {3, 4097, DFT_IO_QUEUE_ENTRIES},  {3, 1000, 1000},     {4, 0, 0},
        {4, 256, DFT_INT_COALESCING_TIME}, {5, 255, 255},
    };
    for (const Case& c : cases) {
        NVMeAdapterExtension ae = {};
        // Starts from the defaults, as a refused value is expected to leave the field as it was.
        ae.InitInfo = {DFT_NAMESPACES, DFT_TX_SIZE, DFT_AD_QUEUE_ENTRIES, DFT_IO_QUEUE_ENTRIES,
                       DFT_INT_COALESCING_TIME, DFT_INT_COALESCING_ENTRIES, 0, 0};
        NVMeApplyRegistryValue(&ae, c.index, c.value);
        // Reads the structure as an array beginning at Namespaces, so the order of the fields has
        // to match the registry indexes; moving a field breaks this.
        const ULONG* values = &ae.InitInfo.Namespaces;
        EXPECT_EQ(values[c.index], c.expect) << c.index << "=" << c.value;
    }
    // One 8-byte entry per page, rounded up to a power of two: 0x3000 is 3 pages, 24 bytes, so 32;
    // 0x5000 is 5 pages, 40 bytes, so 64.
    const std::pair<ULONG, ULONG> lists[] = {{0x20000, 256}, {0x100000, 2048}, {0x1000, 8}, {0x3000, 32}, {0x5000, 64}};
    for (auto [tx, bytes] : lists) {
        EXPECT_EQ(NVMePrpListBytes(tx), bytes) << tx;
        EXPECT_EQ(4096 % NVMePrpListBytes(tx), 0u) << "a list never crosses a page";
        // A transfer that starts inside a page touches one page more than its size suggests:
        // 0x3000 bytes can touch 4. PRP1 takes the first, which leaves 3 for the list, that is tx
        // / 4096.
        EXPECT_GE(NVMePrpListBytes(tx) / 8, tx / 4096) << "room for every page but the first";
    }
    // Rounds up, and leaves a count that is already round as it is.
    EXPECT_EQ(NVMeRoundQueueEntries(1000), 1024u);
    EXPECT_EQ(NVMeRoundQueueEntries(4096), 4096u);
}

TEST(NVMeResources, QueueSizesFollowTheControllerAndTheRegistry)
{
    StackOptions o;
    // MQES is zero-based, so 255 stands for 256 entries, which is the 0x100 in the log message
    // below.
    o.tune = [](nv::ControllerConfig& cfg) { cfg.mqes = 255; };
    o.before_start = [] {
        sp::set_registry_dword("IoQEntries", 1000);
        sp::set_registry_dword("MaxTXSize", 0x3800);
    };
    Stack s(o);
    ASSERT_TRUE(s.started());
    NVMeAdapterExtension* ae = s.ae();
    EXPECT_TRUE(logged("IO Q size limited by HW to 0x100"));
    // The smaller of the two limits wins: the registry allows 1000 entries, the controller 256.
    EXPECT_EQ(ae->IoQEntries, 256);
    EXPECT_EQ(ae->InitInfo.MaxTXSize, 0x3000u);
    EXPECT_EQ(ae->PRPListSize, 32u);
    EXPECT_EQ(sp::port_config(s.adapter)->MaximumTransferLength, 0x3000u);
    // Every command entry's PRP list lies inside one page of the queue's list area.
    PNVMeSubQueueInfo sq = &ae->pSubQueueInfo[1];
    for (ULONG i = 0; i < sq->SubQEntries; i++) {
        uintptr_t list = (uintptr_t)sq->pCmdEntry[i].PrpListVirt;
        // Compares the page of the first byte with that of the last. The controller gets one
        // physical address for the list, and neighbouring virtual pages need not be neighbours in
        // physical memory.
        EXPECT_EQ(list / 4096, (list + ae->PRPListSize - 1) / 4096) << i;
        EXPECT_EQ(sq->pCmdEntry[i].PrpListPhys, sim::PhysMem::instance().phys((void*)list)) << i;
    }
    exerciseDisk(s, 6, 24);  // transfers up to the limit
    expectClean(s);
}

TEST(NVMeResources, PrpEntriesForADriverBuffer)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    auto buffer = allocZeroed<uint8_t>(4 * 4096);
    auto& pm = sim::PhysMem::instance();
    struct Case {
        uint32_t offset, length, count;
    };
    // The counts follow from the pages touched, with the buffer starting on a page boundary: 512 +
    // 9000 = 9512 reaches into the third page, 512 + 4000 = 4512 into the second, and 100 + 100
    // stays in the first.
    for (Case c : {Case{0, 4096, 1}, Case{512, 9000, 3}, Case{512, 4000, 2}, Case{100, 100, 1}}) {
        Request r(s.ae(), {});
        ASSERT_TRUE(NVMeBuildPrpForBuffer(s.ae(), r.ext.get(), buffer.get() + c.offset, c.length));
        EXPECT_EQ(r.ext->prpEntryCount, c.count);
        // PRP1 keeps the offset into the page; the entries after it point to page starts.
        EXPECT_EQ(r.ext->command.PRP1, pm.phys(buffer.get() + c.offset));
        // With two pages PRP2 is itself the address of the second page; from three pages on, the
        // remaining addresses go into the list.
        if (c.count == 2) {
            EXPECT_EQ(r.ext->command.PRP2, pm.phys(buffer.get() + 4096));
        }
        if (c.count == 3) {
            EXPECT_EQ(r.ext->prpList[0], pm.phys(buffer.get() + 4096));
            EXPECT_EQ(r.ext->prpList[1], pm.phys(buffer.get() + 8192));
        }
    }
    Request r(s.ae(), {});
    // No buffer and no length are both refused rather than turned into an empty transfer.
    EXPECT_FALSE(NVMeBuildPrpForBuffer(s.ae(), r.ext.get(), nullptr, 512));
    EXPECT_FALSE(NVMeBuildPrpForBuffer(s.ae(), r.ext.get(), buffer.get(), 0));
}

TEST(NVMeResources, AllocationFailureOfALaterQueueLeavesOneSharedQueue)
{
    // The block of one I/O queue pair (rings and command entries); each pair has one.
    const size_t ioBlock =
        1024 * (sizeof(NVMe_COMMAND) + sizeof(NVMe_COMPLETION_QUEUE_ENTRY) + sizeof(NVMeCmdEntry)) + 4096;
    // With 3, the first two queue pairs exist before the failure and have to be dealt with; with
    // 1, there is no queue to fall back on.
    for (uint64_t failing : {3u, 1u}) {
        SCOPED_TRACE(failing);
        StackOptions o;
        o.processors = 4;
        o.before_start = [&] {
            // The driver tries the processor's node, then any node: both attempts fail.
            sim::FailRule rule;
            rule.kinds = sim::kAllocContiguous;
            // An exact size singles out the queue blocks among all contiguous allocations, so the
            // count in nth refers to queue pairs alone.
            rule.min_size = rule.max_size = ioBlock;
            rule.nth = failing;
            sim::add_fail_rule(rule);
            // For failing = 3 both rules count attempts 1 and 2, the first rule fails attempt 3,
            // and the retry is then the third one this rule sees, so it fails too.
            sim::add_fail_rule(rule);  // sees every attempt but the one the first rule failed
        };
        Stack s(o);
        // Also guards the size computed above: if it no longer matched the driver's allocation, no
        // failure would be injected and the test would check nothing.
        EXPECT_EQ(sim::injected_failures(), 2u);
        if (failing == 1) {
            EXPECT_FALSE(s.result.passive_ok) << "nothing for the first processor fails the start";
            sp::stop_adapter(s.adapter);
            EXPECT_TRUE(violations().empty()) << firstViolation();
            continue;
        }
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.ae()->NumSubIoQAllocated, 1u);
        EXPECT_TRUE(s.ae()->SharedQueues);
        // All four processors have to be pointed at queue 1, including those whose own queue had
        // been allocated before the failure.
        for (ULONG c = 0; c < 4; c++) EXPECT_EQ(s.ae()->pCoreTbl[c].SubQueue, 1) << c;
        EXPECT_EQ(s.ae()->pSubQueueInfo[2].pQueueAlloc, nullptr) << "the other queues are given back";
        // Runs transfers from each processor in turn, since the shared queue must serve
        // submissions from all of them.
        for (uint32_t cpu = 0; cpu < 4; cpu++) onProcessor(cpu, [&] { exerciseDisk(s, cpu); });
        expectClean(s);
    }
}

}  // namespace
