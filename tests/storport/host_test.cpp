// The simulated host over the test miniport: enumeration, data access cut to the largest transfer,
// flush and unmap, re-enumeration after a bus change, asynchronous requests.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "host.h"
#include "simkernel.h"
#include "storport_sim.h"
#include "test_miniport.h"

namespace sp = sim::storport;

namespace {

// Runs sim::Host against a small test miniport and checks both what the host returns and what
// reached the adapter. The fixture owns the simulated machine, the driver object and the device.
// SetUp builds the machine before it resets the port and miniport state, and TearDown stops the
// adapters and resets the port before the machine goes. A test sets any miniport limits first,
// then calls start() to load the driver and start one adapter, and puts a local Host on it, which
// is gone again before TearDown runs.
class Host : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.emplace();
        sp::reset();
        tmini::reset();
    }
    void TearDown() override
    {
        for (auto* a : sp::adapters())
            sp::stop_adapter(a);
        sp::reset();
        machine.reset();
    }
    sp::Adapter* start()
    {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(tmini::driver_entry(&driver_object), ULONG(STATUS_SUCCESS));
        sp::AdapterOptions o;
        // The adapter gets a pointer to the fixture's own device, which outlives it because
        // TearDown stops the adapters before the members are destroyed.
        o.function = &dev;
        return sp::start_adapter(o);
    }
    tmini::Ext* ext(sp::Adapter* a) { return static_cast<tmini::Ext*>(sp::device_extension(a)); }

    std::optional<sim::Machine> machine;
    DRIVER_OBJECT driver_object{};
    tmini::TestDevice dev;
};

TEST_F(Host, EnumeratesTheDisksOfTheAdapter)
{
    sim::Host host(start());
    const auto& disks = host.enumerate();
    ASSERT_EQ(disks.size(), 1u);
    const sim::Disk& d = disks[0];
    EXPECT_EQ(d.path, 0);
    EXPECT_EQ(d.target, 0);
    EXPECT_EQ(d.lun, 0);
    EXPECT_EQ(d.device_type, DIRECT_ACCESS_DEVICE);
    EXPECT_EQ(d.vendor, "PELLTEST");
    EXPECT_EQ(d.product, "RAM DISK");
    EXPECT_EQ(d.revision, "0001");
    EXPECT_EQ(d.blocks, uint64_t(tmini::kBlocks));
    EXPECT_EQ(d.block_size, tmini::kBlockSize);
}

TEST_F(Host, ReadsWritesFlushesAndUnmapsCutToTheLargestTransfer)
{
    // Set before start(), so that the adapter comes up with a limit of 8 blocks per transfer.
    tmini::cfg.max_transfer = 8 * 512;
    sp::Adapter* a = start();
    sim::Host host(a);
    ASSERT_EQ(host.enumerate().size(), 1u);
    sim::Disk d = host.disks()[0];

    std::vector<uint8_t> out(20 * 512), in(20 * 512);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint8_t(i * 13 + 1);
    // The counter runs on from the adapter's start, so the check below takes a difference.
    uint64_t before = sp::counters(a).start_io;
    sim::HostStatus s = host.write(d, 10, 20, out.data(), true);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.transferred, 20u * 512);
    EXPECT_EQ(sp::counters(a).start_io - before, 3u);  // 8 + 8 + 4 blocks
    ASSERT_TRUE(host.read(d, 10, 20, in.data()).ok());
    EXPECT_EQ(in, out);

    EXPECT_TRUE(host.flush(d).ok());
    EXPECT_EQ(ext(a)->flushes, 1u);

    ASSERT_TRUE(host.unmap(d, 12, 4).ok());
    ASSERT_TRUE(host.read(d, 10, 20, in.data()).ok());
    // The buffer starts at disk block 10, so the unmapped blocks 12 to 15 are its blocks 2 to 5:
    // those must read as zeros, and their neighbours must keep the written pattern.
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(in[i], (i >= 2 * 512 && i < 6 * 512) ? 0 : out[i]) << i;

    // Past the end of the disk: refused by the host, nothing reaches the adapter.
    before = sp::counters(a).build_io;
    // 60 + 5 ends at block 65, one past the 64 blocks of the disk; the unmap below starts exactly
    // at the end.
    EXPECT_EQ(host.read(d, 60, 5, in.data()).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(host.unmap(d, 64, 1).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(sp::counters(a).build_io, before);
}

TEST_F(Host, ControlRequestCarriesItsHeaderAndPayloadBothWays)
{
    sim::Host host(start());
    std::vector<uint8_t> payload{1, 2, 3, 4, 5};
    uint32_t rc = 0;
    // One vector serves both ways: the miniport's answer, the bytes reversed, replaces what was
    // sent, and its return code arrives apart from the request's status.
    EXPECT_TRUE(host.io_control(0, 0, 0, "PELLTEST", 0x1B2000, payload, &rc).ok());
    EXPECT_EQ(payload, (std::vector<uint8_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(rc, 7u);
    EXPECT_EQ(host.io_control(0, 0, 0, "OTHERSIG", 1, payload).srb_status, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(Host, FindsTheNewDiskAfterABusChange)
{
    sp::Adapter* a = start();
    sim::Host host(a);
    ASSERT_EQ(host.enumerate().size(), 1u);
    EXPECT_FALSE(host.rescan_if_needed());
    tmini::add_lun(sp::device_extension(a));
    // Lets the work queued by the bus change run, so that the host has noticed it before being
    // asked.
    sim::run_until_idle();
    EXPECT_TRUE(host.rescan_pending());
    EXPECT_TRUE(host.rescan_if_needed());
    ASSERT_EQ(host.disks().size(), 2u);
    EXPECT_EQ(host.disks()[1].lun, 1);
    // One from enumerate() and one from the rescan: the earlier rescan_if_needed(), with nothing
    // pending, did not enumerate.
    EXPECT_EQ(host.enumerations(), 2u);

    // The new disk holds its own data.
    std::vector<uint8_t> out(512, 0x5A), in(512);
    ASSERT_TRUE(host.write(host.disks()[1], 0, 1, out.data()).ok());
    ASSERT_TRUE(host.read(host.disks()[0], 0, 1, in.data()).ok());
    // This also leaves the first disk's data in the buffer, so the last comparison cannot pass on
    // stale bytes.
    EXPECT_NE(in, out);
    ASSERT_TRUE(host.read(host.disks()[1], 0, 1, in.data()).ok());
    EXPECT_EQ(in, out);
}

TEST_F(Host, AsynchronousRequestsCompleteAndWaitIdleWaitsForThemAll)
{
    tmini::cfg.max_transfer = 4 * 512;
    sim::Host host(start());
    ASSERT_EQ(host.enumerate().size(), 1u);
    sim::Disk d = host.disks()[0];
    // Each request points into its own buffer, so these have to stay in place until wait_idle()
    // returns. Six blocks against a limit of four make every write more than one transfer.
    std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(6 * 512));
    int ok = 0;
    for (size_t i = 0; i < bufs.size(); i++) {
        std::fill(bufs[i].begin(), bufs[i].end(), uint8_t(i + 1));
        host.submit_write(d, 6 * i, 6, bufs[i].data(), false, [&](const sim::HostStatus& s) { ok += s.ok(); });
    }
    host.wait_idle();
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(host.in_flight(), 0u);
    std::vector<uint8_t> in(48 * 512);
    ASSERT_TRUE(host.read(d, 0, 48, in.data()).ok());
    // Write i covers blocks 6i to 6i + 5 with the byte i + 1; block 13, for example, belongs to
    // write 2 and holds 3.
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(in[i], uint8_t(i / (6 * 512) + 1)) << i;
}

TEST_F(Host, ConcurrentHostThreadsKeepTheirDataInEveryScheduling)
{
    struct Case {
        sim::Mode mode;
        uint64_t seed;
    } cases[] = {{sim::Mode::Deterministic, 1}, {sim::Mode::Deterministic, 7}, {sim::Mode::FreeRunning, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.seed);
        // SetUp has already made a machine with the default settings. Mode, seed and processors
        // are given at construction, so each case takes it down in TearDown's order and builds
        // another.
        for (auto* a : sp::adapters())
            sp::stop_adapter(a);
        machine.reset();
        sim::MachineConfig mc;
        mc.mode = k.mode;
        mc.seed = k.seed;
        mc.processors = 4;
        machine.emplace(mc);
        sp::reset();
        tmini::reset();
        sp::Adapter* a = start();
        sim::Host host(a);
        ASSERT_EQ(host.enumerate().size(), 1u);
        sim::Disk d = host.disks()[0];
        std::atomic<int> bad{0};
        std::vector<sim::ThreadId> threads;
        for (int t = 0; t < 4; t++) {
            // The thread number is captured by value because the loop goes on changing it; the
            // rest is shared by reference, which the joins below keep alive.
            threads.push_back(sim::spawn([&, t] {
                std::vector<uint8_t> out(2 * 512), in(2 * 512);
                for (int i = 0; i < 16; i++) {
                    // Each thread keeps to its own 16 blocks: thread 3 ends with blocks 62 and 63.
                    // Rounds 8 to 15 go over the same blocks with other bytes (thread 1 writes 16
                    // at block 16, then 24), so old data would show.
                    uint64_t lba = uint64_t(t) * 16 + uint64_t(i % 8) * 2;
                    std::fill(out.begin(), out.end(), uint8_t(t * 16 + i));
                    bad += !host.write(d, lba, 2, out.data()).ok();
                    bad += !host.read(d, lba, 2, in.data()).ok();
                    bad += in != out;
                }
            }));
        }
        for (auto id : threads)
            ASSERT_TRUE(sim::join(id));
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(sim::violation_count(sim::Rule::StorPort), 0u);
    }
}

TEST_F(Host, SameSeedReplaysTheSameRun)
{
    auto run_once = [&](uint64_t seed) {
        for (auto* a : sp::adapters())
            sp::stop_adapter(a);
        machine.reset();
        sim::MachineConfig mc;
        mc.seed = seed;
        mc.processors = 3;
        machine.emplace(mc);
        sp::reset();
        tmini::reset();
        sim::Host host(start());
        host.enumerate();
        sim::Disk d = host.disks()[0];
        std::vector<sim::ThreadId> threads;
        for (int t = 0; t < 3; t++) {
            threads.push_back(sim::spawn([&, t] {
                std::vector<uint8_t> buf(4 * 512, uint8_t(t));
                for (int i = 0; i < 6; i++) {
                    // The results are ignored, since only the schedule is compared. Thread 2
                    // reaches block 57 at most, within the disk.
                    host.write(d, uint64_t(t) * 20 + uint64_t(i) * 3, 3, buf.data());
                    host.read(d, uint64_t(t) * 20, 4, buf.data());
                }
            }));
        }
        for (auto id : threads)
            sim::join(id);
        // Taken while the machine still stands; the simulated time has to match as well as the
        // trace.
        return std::make_pair(sim::trace_hash(), sim::now());
    };
    auto first = run_once(3);
    auto again = run_once(3);
    EXPECT_EQ(first, again);
}

}  // namespace
