// The status decoders on pages laid out by hand from the information logs' tables.
#include <gtest/gtest.h>

#include <cstring>

#include "mgmt_status.h"

using namespace pellmor::mgmt;

namespace {

// Stores the low `width` bytes of v, lowest first: put(b, 176, 2000, 4) writes D0 07 00 00.
// Nothing checks the range, so at + width must fit in b, and width may be at most 8.
void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int width)
{
    for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(StatusDecoders, EngineSummary)
{
    // Slots the test leaves at 0xFF count as unused, which is why just one LUN and one tier device
    // are expected below.
    std::vector<uint8_t> b(2048, 0xFF);
    // Names are padded with blanks and carry no terminator; the decoder must return them trimmed.
    memcpy(b.data(), "QUOLBEX ", 8);
    memcpy(b.data() + 16, "TIERDRIVE       ", 16);
    put(b, 54, 2, 2);
    b[64] = 32;
    const uint8_t flags[8] = {0x80, 0, 0, 0, 0, 0, 0x01, 0x02};  // big-endian
    memcpy(b.data() + 72, flags, 8);
    b[80] = 1;
    put(b, 176, 2000, 4);
    b[201] = 0x02 | 0x08 | (5 << 3);
    // LUN slot 0: a member device shown on LUN 4
    b[256] = 4, b[257] = 0, b[258] = 1, b[259] = 1;
    put(b, 260, 77, 4);
    // Wider than 32 bits, so a size read as four bytes would fail the check.
    put(b, 264, 0x123456789ull, 8);
    b[272] = 3, b[273] = 9, b[274] = 2;
    // tier device 3's summary
    b[512 + 96] = 3, b[512 + 97] = 0, b[512 + 98] = 2, b[512 + 99] = 0;
    put(b, 512 + 100, 0x40, 4);
    put(b, 512 + 104, 0x1000, 8);
    EngineStatus e;
    ASSERT_TRUE(decode_engine_status(b.data(), b.size(), &e));
    EXPECT_EQ(e.vendor, "QUOLBEX");
    EXPECT_EQ(e.product, "TIERDRIVE");
    EXPECT_EQ(e.drives, 2);
    EXPECT_EQ(e.mode, 32);
    EXPECT_EQ(e.error_flags, 0x8000000000000102ull);
    EXPECT_EQ(e.scan_timer_ms, 2000u);
    EXPECT_FALSE(e.full_update);
    EXPECT_TRUE(e.config_update);
    EXPECT_EQ(e.counter_update_drive, 5);
    ASSERT_EQ(e.luns.size(), 1u);
    EXPECT_EQ(e.luns[0].lun, 4);
    EXPECT_EQ(e.luns[0].kind, 3);
    EXPECT_EQ(e.luns[0].index, 9);
    EXPECT_EQ(e.luns[0].pages, 77u);
    EXPECT_EQ(e.luns[0].size, 0x123456789ull);
    ASSERT_EQ(e.tier_devices_in_use.size(), 1u);
    EXPECT_EQ(e.tier_devices_in_use[0].num, 3);
    EXPECT_EQ(e.tier_devices_in_use[0].config_size, 0x1000u);
    // One byte short of 512 must be refused.
    EXPECT_FALSE(decode_engine_status(b.data(), 511, &e));
}

TEST(StatusDecoders, MemberListStopsAtTheFirstUnusedRecord)
{
    std::vector<uint8_t> b(512, 0xFF);
    // Records are 64 bytes; the third, at 128, stays 0xFF and ends the list at two.
    for (int r = 0; r < 2; r++) {
        std::fill(b.begin() + 64 * r, b.begin() + 64 * (r + 1), 0);
        b[64 * r] = static_cast<uint8_t>(10 + r);
        put(b, 64 * r + 8, 0xA0 + r, 4);
        // Fills bytes 56 to 63, the record's last: the serial must end by its width, as the next
        // record follows directly.
        memcpy(b.data() + 64 * r + 56, "SN012345", 8);
    }
    std::vector<MemberStatus> m;
    ASSERT_TRUE(decode_member_list(b.data(), b.size(), &m));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].num, 11);
    EXPECT_EQ(m[1].ref, 0xA1u);
    EXPECT_EQ(m[0].serial, "SN012345");
}

}  // namespace
