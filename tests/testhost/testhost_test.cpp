// The test host itself: member fault kinds at the block calls and from the storage stack, sparse
// members of terabytes, 4096-byte sectors, power cuts with a restart of the engine over the same stores,
// image files, and the clock the tests control.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "qx_engine.h"
#include "testhost.h"

namespace {

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27. Two patterns with different seeds
// differ at every index, which lets a comparison tell old data from new at each byte.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 13);
    return v;
}

// Each test gets a root of its own. A test that shuts the root down in its body must boot another
// before it ends, because TearDown shuts one down again and judges that last shutdown.
struct HostTest : ::testing::Test {
    void SetUp() override { th::boot_root(); }
    void TearDown() override {
        th::shutdown_root();
        EXPECT_TRUE(th::last_shutdown().clean());
    }
};

// Each row runs on a fresh member that holds old data, with one fault queued. The result code, the
// returned buffer and the medium are then checked apart, since a fault may change one and leave
// the others.
TEST_F(HostTest, BlockCallFaultsFireInTurnAndLeaveTheMediumAsTheySay) {
    // The initialisers of `f` give direction, error code, short byte count, index of the corrupted
    // byte and number of calls let through first. A -1 in the third or fourth place leaves that
    // effect out.
    struct Case {
        const char* name;
        th::BlockFault f;
        bool is_read;
        int32_t rc;
        uint32_t landed;  // bytes of the new data on the medium (writes) or returned (reads)
        bool corrupt;
    };
    const uint32_t n = 4096;
    const Case cases[] = {
        {"busy", {th::Dir::write, -16}, false, -16, 0, false},
        {"device error", {th::Dir::any, -6}, false, -6, 0, false},
        {"plain failure", {th::Dir::read, -1}, true, -1, 0, false},
        {"other code", {th::Dir::read, -101}, true, -101, 0, false},
        {"short write", {th::Dir::write, 0, 1000}, false, 1000, 1000, false},
        {"short read", {th::Dir::read, 0, 512}, true, 512, 512, false},
        {"corrupt read", {th::Dir::read, 0, -1, 5}, true, (int32_t)n, n, true},
        {"after two calls", {th::Dir::write, -6, -1, -1, 2}, false, (int32_t)n, n, false},
    };
    // The 4096 bytes are eight sectors of 512 or a single one of 4096, so the short write of 1000
    // bytes stops inside a sector with both sizes.
    for (uint32_t ss : {512u, 4096u}) {
        for (const Case& c : cases) {
            auto m = th::make_member(1 << 16, ss);
            std::vector<uint8_t> old = pattern(n, 1), data = pattern(n, 77);
            // The old data goes in by the member's own write and before the fault is queued, so it
            // cannot use the fault up.
            m->write(8, old.data(), n);
            m->faults.push_back(c.f);
            // A fault of the other direction does not fire.
            std::vector<uint8_t> buf(n, 0xEE);
            // The block calls refuse a buffer the port does not know with -6, which would hide the
            // result of the case.
            th::port_knows(buf);
            th::port_knows(data);
            int32_t rc = c.is_read ? qx_block_read(m.get(), 8, buf.data(), n) : qx_block_write(m.get(), 8, data.data(), n);
            EXPECT_EQ(rc, c.rc) << c.name << " " << ss;
            std::vector<uint8_t> medium(n);
            // The medium is read past the block calls, so a fault still waiting neither fires here
            // nor counts this read.
            m->read(8, medium.data(), n);
            if (c.is_read) {
                EXPECT_EQ(memcmp(medium.data(), old.data(), n), 0) << c.name;
                if (c.landed) {
                    std::vector<uint8_t> expect(old.begin(), old.begin() + c.landed);
                    // The flip shows in the returned buffer only; the comparison above has shown
                    // that the medium still holds the old byte.
                    if (c.corrupt) expect[5] ^= 0x5A;
                    EXPECT_EQ(memcmp(buf.data(), expect.data(), c.landed), 0) << c.name << " " << ss;
                }
            } else {
                // The medium must be new data up to `landed` and old data from there on. The short
                // write leaves 1000 new bytes and 3096 old ones; a failed write has landed = 0, so
                // this line compares nothing and the next one checks all 4096.
                EXPECT_EQ(memcmp(medium.data(), data.data(), c.landed), 0) << c.name << " " << ss;
                EXPECT_EQ(memcmp(medium.data() + c.landed, old.data() + c.landed, n - c.landed), 0) << c.name << " " << ss;
            }
            // The call in the table run was the first of the two clean ones, so with after = 2 one
            // more write passes before the -6.
            if (c.f.after) {
                // The two clean calls passed; the third meets the fault.
                EXPECT_EQ(qx_block_write(m.get(), 8, data.data(), n), (int32_t)n);
                EXPECT_EQ(qx_block_write(m.get(), 8, data.data(), n), -6);
            }
            // A fault leaves the queue once it has fired, so the read that follows must succeed
            // even for the rows with direction `any` or `read`.
            EXPECT_TRUE(m->faults.empty()) << c.name;
            EXPECT_EQ(qx_block_read(m.get(), 8, buf.data(), n), (int32_t)n) << c.name << ": the fault is spent";
        }
    }
}

// The member has 100 sectors, so the last valid address is 99. The counters and the address lists
// are checked against calls that were refused for different reasons.
TEST_F(HostTest, BlockCallsRecordAndRefuseWhatTheMediumLacks) {
    auto m = th::make_member(100, 512);
    std::vector<uint8_t> buf(1024);
    // A buffer the port does not know is refused as the port refuses it, and named a driver fault.
    uint8_t on_stack[512];
    // The violation count is compared with its value before the call, so earlier ones do not
    // matter. The one provoked here is then acknowledged, as it was expected.
    const uint64_t faults = sim::violations_total(sim::Rule::UnmappedMemory);
    EXPECT_EQ(qx_block_write(m.get(), 0, on_stack, sizeof on_stack), -6);
    EXPECT_GT(sim::violations_total(sim::Rule::UnmappedMemory), faults);
    sim::acknowledge_violations(sim::Rule::UnmappedMemory);
    // A write refused for its buffer is not counted, unlike one refused for its range further
    // down.
    EXPECT_EQ(m->writes, 0u);
    th::port_knows(buf);
    // 1024 bytes are two sectors: from 99 they would need sector 100, which does not exist, while
    // from 98 they end exactly on the last one.
    EXPECT_EQ(qx_block_read(m.get(), 99, buf.data(), 1024), -1) << "past the end";
    EXPECT_EQ(qx_block_read(m.get(), 98, buf.data(), 1024), 1024);
    // A length is rounded up to whole sectors for the range check: 600 bytes take two sectors, 99
    // and 100.
    EXPECT_EQ(qx_block_write(m.get(), 99, buf.data(), 600), -1) << "a partial sector past the end";
    // Both reads are counted, the refused one too, but only the accepted one enters `read_lbas`
    // and `read_sizes`.
    EXPECT_EQ(m->reads, 2u);
    EXPECT_EQ(m->writes, 1u);
    ASSERT_EQ(m->read_lbas.size(), 1u);
    EXPECT_EQ(m->read_lbas[0], 98u);
    EXPECT_EQ(m->read_sizes[0], 1024u);
    // A member that is gone answers -1 even for an address in range. The flag is taken back
    // because the rest of the test needs the member.
    m->gone = true;
    EXPECT_EQ(qx_block_read(m.get(), 0, buf.data(), 512), -1);
    m->gone = false;
    // A partial sector keeps the rest of what the sector held.
    std::vector<uint8_t> full = pattern(512, 3), part = pattern(100, 200);
    th::port_knows(full);
    th::port_knows(part);
    ASSERT_EQ(qx_block_write(m.get(), 4, full.data(), 512), 512);
    // The result is the 100 bytes asked for, not the sector size, though the sector is kept whole:
    // its other 412 bytes must still be those of `full`.
    ASSERT_EQ(qx_block_write(m.get(), 4, part.data(), 100), 100);
    std::vector<uint8_t> back(512);
    m->read(4, back.data(), 512);
    EXPECT_EQ(memcmp(back.data(), part.data(), 100), 0);
    EXPECT_EQ(memcmp(back.data() + 100, full.data() + 100, 412), 0);
}

// Here the fault sits in the storage stack below the member, and the block call has to turn the
// storage status into a host code: -6 for a media error, -16 for a device not ready, -1 for an
// address out of range.
TEST_F(HostTest, StorageFaultsAnswerWithHostCodes) {
    struct Case {
        sim::IoOp op;
        sim::IoStatus status;
        int32_t rc;
    } cases[] = {
        {sim::IoOp::kRead, sim::IoStatus::kReadError, -6},
        {sim::IoOp::kWrite, sim::IoStatus::kWriteFault, -6},
        {sim::IoOp::kRead, sim::IoStatus::kNotReady, -16},
        {sim::IoOp::kWrite, sim::IoStatus::kOutOfRange, -1},
    };
    for (const Case& c : cases) {
        auto m = th::make_member(4096, 512);
        sim::FaultInjectStorage::Rule r;
        r.op = c.op;
        // The calls cover sectors 8 to 11, so a rule on sector 10 alone hits the middle of the
        // transfer, and the whole call must fail rather than report the two sectors before it.
        r.first_lba = 10;
        r.last_lba = 10;
        r.status = c.status;
        // The rule fires once. A second try inside the block call would succeed and return 2048,
        // so the expected codes also show that there is none.
        r.times = 1;
        m->stack.faults->add_rule(r);
        std::vector<uint8_t> buf(2048);
        th::port_knows(buf);
        int32_t rc = c.op == sim::IoOp::kRead ? qx_block_read(m.get(), 8, buf.data(), 2048)
                                              : qx_block_write(m.get(), 8, buf.data(), 2048);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(m->stack.faults->fired(), 1u);
    }
}

// A drive of two tiers over the given members: 16 pages of 16 KiB, tpage t on tier t & 1.
hlun* small_drive(std::shared_ptr<th::Member> fast, std::shared_ptr<th::Member> slow) {
    th::DriveDesc s;
    s.pages = 16;
    // 32 sectors of 512 bytes make the 16 KiB page; the eight pages of each tier together hold the
    // 16 pages of the drive.
    s.page_sectors = 32;
    s.tier[0].members = {fast};
    s.tier[0].vpages = 8;
    s.tier[1].members = {slow};
    s.tier[1].vpages = 8;
    return th::make_drive(0, s);
}

TEST_F(HostTest, PiecesRunThroughTheStackAndItsFaults) {
    // Eight pages of 32 sectors take 256 sectors, and each member has 64 more than that.
    auto fast = th::make_member(8 * 32 + 64), slow = th::make_member(8 * 32 + 64);
    hlun* hl = small_drive(fast, slow);
    // The data covers two pages, so one request is split into a piece on the fast member and a
    // piece on the slow one.
    std::vector<uint8_t> data = pattern(32 * 512 * 2, 9);
    ASSERT_EQ(th::io(hl, QX_RW_WRITE, 0, data), 0);
    std::vector<uint8_t> page(32 * 512);
    fast->read(0, page.data(), page.size());
    EXPECT_EQ(memcmp(page.data(), data.data(), page.size()), 0) << "tpage 0: fast page 0";
    slow->read(0, page.data(), page.size());
    EXPECT_EQ(memcmp(page.data(), data.data() + page.size(), page.size()), 0) << "tpage 1: slow page 0";
    sim::FaultInjectStorage::Rule r;
    r.op = sim::IoOp::kRead;
    r.status = sim::IoStatus::kReadError;
    r.times = 1;
    slow->stack.faults->add_rule(r);
    th::Request q;
    q.lun = hl;
    q.rw = QX_RW_READ;
    q.lba = 0;
    q.bytes = (uint32_t)data.size();
    // `run` returning 0 does not mean that the data arrived; the outcome is in `q.status`. One
    // piece succeeds and one fails, yet the request ends once, with the error, and holds no
    // reference on the drive afterwards.
    EXPECT_EQ(th::run(q), 0);
    EXPECT_EQ(q.status, -6);
    EXPECT_EQ(q.end_calls, 1);
    EXPECT_EQ(th::held_refs(&qx_global_zid->tdisks[0]), 0u);
    // Silent corruption: the read succeeds with one byte flipped, the medium keeps its data.
    r.status = sim::IoStatus::kOk;
    // `times` is still 1 from the rule above, so only the next read is corrupted and the one after
    // it must return the data as written.
    r.corrupt_byte = 100;
    slow->stack.faults->add_rule(r);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(th::io(hl, QX_RW_READ, 0, back), 0);
    std::vector<uint8_t> expect = data;
    // The slow member supplies the second page, so byte 100 of its read is byte 16384 + 100 =
    // 16484 of the request.
    expect[page.size() + 100] ^= 0x5A;
    EXPECT_EQ(back, expect);
    ASSERT_EQ(th::io(hl, QX_RW_READ, 0, back), 0);
    EXPECT_EQ(back, data);
}

// Four pages are written and flushed, four more are written and left in the cache, then power
// goes. After the restart the first four must be there and the others must read as zeros.
TEST_F(HostTest, PowerCutLosesCachedWritesAndTheEngineRestartsOverTheSameStores) {
    sim::MemberOptions o;
    o.blocks = 8 * 32 + 64;
    // Each request puts two pages, 64 blocks, on each member, so a cache of 1024 blocks has room
    // for both requests.
    o.cache_blocks = 1024;
    o.checker = true;
    auto fast = th::make_member(o), slow = th::make_member(o);
    ASSERT_TRUE(fast && slow);
    hlun* hl = small_drive(fast, slow);
    std::vector<uint8_t> kept = pattern(4 * 32 * 512, 1), lost = pattern(4 * 32 * 512, 2);
    ASSERT_EQ(th::io(hl, QX_RW_WRITE, 0, kept), 0);
    // Pages alternate between the tiers, so the kept data lies on both members and both have to be
    // flushed.
    EXPECT_EQ(qx_wrap_sync_pdisk(fast.get()), 0);
    EXPECT_EQ(qx_wrap_sync_pdisk(slow.get()), 0);
    ASSERT_EQ(th::io(hl, QX_RW_WRITE, 4 * 32, lost), 0);
    // Without dirty blocks the cut would have nothing to lose, and the check for zeros below would
    // not test it.
    EXPECT_GT(fast->stack.cache->dirty_blocks(), 0u);
    // The cut comes before the shutdown, so nothing the engine does while it stops can save the
    // cached writes. The test's own shared pointers keep both stores alive over the restart.
    fast->power_cut();
    slow->power_cut();
    th::shutdown_root();

    th::boot_root();
    // The drive is described anew, with the same sizes and the members in the same order;
    // otherwise the addresses would lead to other pages.
    hl = small_drive(fast, slow);
    std::vector<uint8_t> back(kept.size());
    ASSERT_EQ(th::io(hl, QX_RW_READ, 0, back), 0);
    EXPECT_EQ(back, kept) << "flushed before the cut";
    ASSERT_EQ(th::io(hl, QX_RW_READ, 4 * 32, back), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0)) << "cached at the cut: dropped";
    EXPECT_TRUE(fast->stack.checker->violations().empty());
    EXPECT_TRUE(slow->stack.checker->violations().empty());
}

TEST_F(HostTest, ImageFileMembersKeepTheirDataAcrossInstances) {
    // The process number in the name keeps test processes that run at the same time out of each
    // other's files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qx_testhost_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    sim::MemberOptions o;
    o.image_path = (dir / "m0.img").string();
    o.block_size = 4096;
    o.blocks = 256;
    std::vector<uint8_t> data = pattern(8192, 5), back(8192);
    {
        // The member ends with this block, so the read further down goes through a second instance
        // and finds the data only if the file holds it.
        auto m = th::make_member(o);
        ASSERT_TRUE(m);
        th::port_knows(data);
        ASSERT_EQ(qx_block_write(m.get(), 10, data.data(), 8192), 8192);
    }
    th::shutdown_root();
    th::boot_root();
    // The block size stays at 4096, so the 1 MiB file must come back as 256 sectors.
    o.blocks = 0;  // the file's own size
    auto m = th::make_member(o);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sectors, 256u);
    EXPECT_EQ(m->sector_size, 4096u);
    th::port_knows(back);
    ASSERT_EQ(qx_block_read(m.get(), 10, back.data(), 8192), 8192);
    EXPECT_EQ(back, data);
    // The folder `missing` was never created, so the file cannot be opened and `make_member`
    // returns null instead of a member.
    o.image_path = (dir / "missing" / "m1.img").string();
    EXPECT_FALSE(th::make_member(o)) << "an image that cannot be opened";
    // The member lets go of its image before the folder is removed.
    m.reset();
    std::filesystem::remove_all(dir);
}

TEST_F(HostTest, SparseMembersOfTerabytes) {
    // 2^44 bytes over 2^12 give 2^32 sectors. The last address just fits 32 bits, while the
    // address one past the end would become 0 if it were cut to 32 bits; the refused write below
    // would then succeed.
    const uint64_t sectors = (16ull << 40) / 4096;  // 16 TiB of 4096-byte sectors
    auto m = th::make_member(sectors, 4096);
    std::vector<uint8_t> data = pattern(4096, 11), back(4096);
    th::port_knows(data);
    th::port_knows(back);
    ASSERT_EQ(qx_block_write(m.get(), sectors - 1, data.data(), 4096), 4096);
    ASSERT_EQ(qx_block_read(m.get(), sectors - 1, back.data(), 4096), 4096);
    EXPECT_EQ(back, data);
    ASSERT_EQ(qx_block_read(m.get(), sectors / 2, back.data(), 4096), 4096);
    EXPECT_EQ(back, std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(qx_block_write(m.get(), sectors, data.data(), 4096), -1);
    auto* media = dynamic_cast<sim::MemoryStorage*>(m->stack.media.get());
    ASSERT_NE(media, nullptr);
    // Only the written sector takes memory: neither reading an untouched sector nor the refused
    // write may add a block.
    EXPECT_EQ(media->blocks_held(), 1u);
}

// The clock only moves forward, while `qx_get_time` gives 32 bits that wrap. The target 0x100
// after 0xFFF00000 is therefore reached by passing the wrap, not by stepping back.
TEST_F(HostTest, ClockSetsForwardToTheTickAtOrAboveTheTarget) {
    const uint32_t inc = sim::kTimeIncrement;
    for (uint64_t target : {0x12ull, 0x44100000ull, 0xFFF00000ull, 0x100ull}) {
        uint64_t before = th::time_100ns();
        th::set_time_100ns(target);
        uint32_t reading = qx_get_time();
        // The difference is taken in 32 bits, so it is right across the wrap too. A reading below
        // the target would give a huge value and fail.
        EXPECT_LT((uint32_t)(reading - (uint32_t)target), inc) << std::hex << target;
        EXPECT_GE(th::time_100ns(), before) << "never back";
    }
    // The engine's sleep and the test's `advance_ms` add to the same counter, hence 250 and then
    // 250 + 1000 = 1250.
    uint64_t ms = th::slept_ms();
    qx_msleep(250);
    EXPECT_EQ(th::slept_ms() - ms, 250u);
    th::advance_ms(1000);
    EXPECT_EQ(th::slept_ms() - ms, 1250u);
}

TEST_F(HostTest, EventsPrintsAndMemoryComeFromTheFrameServices) {
    th::clear_printed();
    qx_printk("hello from %s\n", "the engine");
    EXPECT_TRUE(th::printed("hello from the engine"));
    qx_wrap_log_event(QX_EVENT_DDF_ERROR, 7);
    ASSERT_EQ(th::events().size(), 1u);
    EXPECT_EQ(th::events()[0].kind, (uint32_t)QX_EVENT_DDF_ERROR);
    EXPECT_EQ(th::events()[0].value, 7u);
    th::clear_events();
    EXPECT_TRUE(th::events().empty());
    // Blocks are counted against this starting value, since the booted engine may hold some of its
    // own.
    size_t blocks = th::live_blocks();
    void* p = qx_wrap_malloc(nullptr, 100, QX_MEM_TRACKED, 1);
    void* q = qx_wrap_malloc(nullptr, 200000, QX_MEM_TRACKED, 1);
    ASSERT_TRUE(p && q);
    EXPECT_EQ(th::live_blocks(), blocks + 2);
    qx_wrap_dealloc(nullptr, p);
    qx_wrap_dealloc(nullptr, q);
    EXPECT_EQ(th::live_blocks(), blocks);
    // A block the engine keeps past its teardown is reported at the machine's shutdown.
    ASSERT_NE(qx_wrap_malloc(nullptr, 64, QX_MEM_TRACKED, 0), nullptr);
    th::shutdown_root();
    ASSERT_FALSE(th::last_shutdown().clean());
    EXPECT_EQ(th::last_shutdown().leaks.front(), "1 engine blocks still in use");
    // TearDown needs a root to shut down, and its check must see the result of a shutdown without
    // the block kept above.
    th::boot_root();
}

}  // namespace
