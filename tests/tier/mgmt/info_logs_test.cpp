// The information logs read through the channel: every log's bytes at the offsets the management program
// reads, the fill bytes around them, reads that start at a later page, and the refusals. Expected bytes
// are laid out here field by field from the page layouts, never taken from a read.
#include "mgmt_fixture.h"
#include "qx_create.h"
#include "qx_vmap.h"

namespace mgmt_test {
namespace {

// Little-endian and big-endian fields placed into an expected image.
struct Image {
    // Bytes that no helper places keep the constructor's fill, so comparing a whole image also
    // checks the gaps between fields. The helpers index b with no bounds check: offset plus width
    // has to stay within the size given at construction.
    std::vector<uint8_t> b;
    Image(size_t n, uint8_t fill) : b(n, fill) {}
    // Low byte first, and value bits above the width are dropped: le(48, 7, 2) places 07 00.
    void le(size_t at, uint64_t v, int width) {
        for (int i = 0; i < width; i++) b[at + i] = (uint8_t)(v >> (8 * i));
    }
    // High byte first: be(8, 0x7E51, 4) places 00 00 7E 51.
    void be(size_t at, uint64_t v, int width) {
        for (int i = 0; i < width; i++) b[at + i] = (uint8_t)(v >> (8 * (width - 1 - i)));
    }
    // Copies exactly n bytes and adds no terminator, so s must have at least n readable bytes.
    void text(size_t at, const char* s, size_t n) { memcpy(b.data() + at, s, n); }
    void fill(size_t at, size_t n, uint8_t v) { memset(b.data() + at, v, n); }
};

// The inverse of Image::le: it starts at the highest byte and shifts each lower one in, so 45 23
// reads back as 2345h. A field of eight FF bytes gives ~0ull, which the tests below use to
// recognise a field left unfilled. Width can be at most 8.
uint64_t le_at(const std::vector<uint8_t>& b, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = v << 8 | b[at + i];
    return v;
}

// Shared by the tests of logs about the whole engine, and the base of DriveLogs. A test sets
// fields in the engine's tables directly, reads a log through read() and then looks at buf.
class InfoLogs : public MgmtTest {
  public:
    std::vector<uint8_t> buf;
    // Refills buf with CC before the command runs, so a byte the command did not write differs
    // from the FF and 00 it writes as fill. The previous read's bytes are lost with each call. The
    // command's return code is passed on unchanged: 0, or a negative number for a refusal. lun
    // stays null for logs that are not about one mounted drive, and group matters to the region
    // group log 0xB8.
    int32_t read(uint32_t log, uint32_t page, uint32_t count, hlun* lun = nullptr, uint32_t group = 1) {
        buf.assign(count, 0xCC);
        return qx_log_read_command(lun, log, page, group, buf.data(), count);
    }
    // Marks the slots as free but leaves their other fields as the fixture set them, so a test has
    // to set each field whose value it compares. Tier devices need config cleared as well as
    // status: the 0xBA test below frees a slot through config alone.
    void clear_tables() {
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) z->tdisks[t].status = QX_NONE;
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
            z->vdisks[v].status = QX_NONE;
            z->vdisks[v].config = QX_NONE;
        }
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
            z->pdisks[p].status = QX_PD_UNUSED;
            z->pdisks[p].ref = QX_NO_REF;
            z->pdisks[p].tnum = QX_NONE;
        }
        for (uint32_t l = 0; l < QX_MAX_HLUNS; l++) z->hluns[l].status = QX_NONE;
    }
};

// Sets the engine's fields and one record each for a drive, a host LUN and a tier device, then
// compares all four pages of log 0xA1 byte by byte. Unused slots and gaps have to read FF, the
// fill of the expected image.
TEST_F(InfoLogs, EngineInformation) {
    clear_tables();
    memcpy(z->vendor, "QUOLBEX ", 8);
    z->vendor_id[0] = 0x7E51;
    z->vendor_id[1] = 1;
    memcpy(z->product, "TIER-DRIVE-1234X", 16);
    memcpy(z->rev, "1.02", 4);
    z->numt = 1, z->numv = 2, z->nump = 3, z->nump_used = 2, z->nump_foreign = 0;
    z->mode = 32, z->init_complete = 1, z->stop_on_error = 1, z->tiering = 1;
    // Byte 71 below expects 5, the sum of these two states 2 and 3; drive 3 is counted although
    // its status is cleared.
    z->tdisks[0].changing_state = 2;
    z->tdisks[3].changing_state = 3;
    z->qx_zid_flags = 0x0102030405060708ull;
    z->timer = 2000;
    z->default_page_size = 0x400000;
    z->bios_rev[0] = 2, z->bios_rev[1] = 1, z->bios_rev[2] = 22;
    z->bios_int13 = 1, z->bios_opt = 3;
    z->controller_type = 0, z->minimal_mode = 0;
    z->update_meta_full = 1, z->update_meta_config = 0, z->update_meta_cnt_tdisk = 2;
    tdisk& td = z->tdisks[0];
    td.status = 1, td.numv = 2, td.nump = 3, td.pages = 0x1234, td.usedsize = 0x1122334455ull;
    hlun& l = z->hluns[2];
    l.lun = 2, l.status = 1, l.type = QX_LUN_TDISK, l.t = 0;
    vdisk& vd = z->vdisks[2];
    vd.config = 2, vd.num = 2, vd.tier = 1, vd.tdref = 0, vd.nump = 1, vd.status = 0, vd.maxpages = 0x100;
    vd.config_size = 0xABCDEF;

    Image e(2048, 0xFF);
    e.text(0, "QUOLBEX ", 8);
    // The two vendor ids differ in byte order: the first goes high byte first, the second low byte
    // first, so bytes 8-15 are 00 00 7E 51 01 00 00 00.
    e.be(8, 0x7E51, 4);
    e.le(12, 1, 4);
    e.text(16, "TIER-DRIVE-1234X", 16);
    e.text(32, "1.02", 4);
    e.text(40, QX_ENGINE_VERSION, 8);
    e.le(48, 7, 2), e.le(50, 15, 2), e.le(52, 127, 2);
    e.le(54, 1, 2), e.le(56, 2, 2), e.le(60, 3, 2), e.le(62, 2, 2);
    e.b[64] = 32, e.b[65] = 1, e.b[66] = 1, e.b[67] = 1, e.b[69] = 0;
    e.b[71] = 5;
    e.be(72, 0x0102030405060708ull, 8);
    // Three status tables with one byte per slot: host LUNs from 80, drives from 112, tier devices
    // from 144. A slot whose status is QX_NONE shows FF, so one byte in each table differs: LUN 2
    // with 1, drive 0 with 1 and tier device 2 with 0.
    for (int i = 0; i < 8; i++) e.b[80 + i] = i == 2 ? 1 : 0xFF;
    for (int i = 0; i < 7; i++) e.b[112 + i] = i == 0 ? 1 : 0xFF;
    for (int i = 0; i < 15; i++) e.b[144 + i] = i == 2 ? 0 : 0xFF;
    e.le(176, 2000, 4);
    e.le(184, 0x400000, 4);
    e.le(190, 512, 2);
    e.le(192, 2, 2), e.le(194, 1, 2), e.le(196, 22, 2);
    e.b[198] = 1, e.b[199] = 3, e.b[200] = 1;
    e.b[201] = 0x01 | 0x08 | (2 << 3);
    // host LUN 2: the tiered drive's record
    size_t r = 256 + 2 * 32;
    // LUN records are 32 bytes from offset 256, so LUN 2's starts at 256 + 64 = 320. The page
    // count and used size in it come from the drive the LUN points to, not from the LUN entry.
    e.b[r + 0] = 2, e.b[r + 1] = 2, e.b[r + 2] = 3, e.b[r + 3] = 1;
    e.le(r + 4, 0x1234, 4);
    e.le(r + 8, 0x1122334455ull, 8);
    e.b[r + 16] = 1, e.b[r + 17] = 0, e.b[r + 18] = 1;
    // tier device 2's summary on page 1
    size_t s = 512 + 2 * 32;
    // Tier device summaries are 32 bytes from offset 512, so device 2's starts at 576. Byte 1 is
    // the owning drive, here 0; it turns to FF further down once the device's tier is 7.
    e.b[s + 0] = 2, e.b[s + 1] = 0, e.b[s + 2] = 1, e.b[s + 3] = 0;
    e.le(s + 4, 0x100, 4);
    e.le(s + 8, 0xABCDEF, 8);

    ASSERT_EQ(read(0xA1, 0, 2048), 0);
    // ASSERT ends the test at the first byte that differs, so a shifted field is reported once, at
    // its start.
    for (size_t i = 0; i < 2048; i++) ASSERT_EQ(buf[i], e.b[i]) << "byte " << i;
    ASSERT_EQ(read(0xA1, 1, 2048), 0);  // clipped to pages 1-3
    ASSERT_EQ(buf.size(), 2048u);
    // Four pages were asked for from page 1 and three exist, so 3 x 512 = 1536 bytes are filled,
    // and they equal the image from byte 512 on. The short read still returns 0.
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1536, e.b.begin() + 512));
    EXPECT_EQ(buf[1536], 0xCC);  // nothing past the log's end
    // A tier device that is not its drive's tier 0 or 1 has no owner; a drive LUN with a bad slot stays FF.
    vd.tier = 7;
    l.t = 9;
    ASSERT_EQ(read(0xA1, 0, 1024), 0);
    EXPECT_EQ(buf[s + 1], 0xFF);
    // The LUN's own number is still reported; the bytes taken from its drive are FF because slot 9
    // gives no drive.
    EXPECT_EQ(buf[r + 0], 2);
    EXPECT_EQ(buf[r + 1], 0xFF);
    EXPECT_EQ(buf[r + 16], 0xFF);
}

// Member records are 64 bytes, eight to a 512-byte page, so with 64 members present page 7 holds
// 56 to 63. Pages after the last member are not refused: they return 0 and FF records.
TEST_F(InfoLogs, MemberListPacksPresentMembers) {
    clear_tables();
    for (uint32_t p = 0; p < 64; p++) {
        z->pdisks[p].status = QX_PD_CONFIGURED;
        z->pdisks[p].num = (uint8_t)p;
        z->pdisks[p].ref = 0x1000 + p;
    }
    struct Row {
        // The length of nums sets how many records are checked, so it has to be count / 64: 8 for
        // 512 bytes, 16 for 1024.
        uint32_t page, count;
        std::vector<int> nums;  // -1: an FF record
    };
    const Row rows[] = {
        {0, 512, {0, 1, 2, 3, 4, 5, 6, 7}},
        {7, 512, {56, 57, 58, 59, 60, 61, 62, 63}},
        {7, 1024, {56, 57, 58, 59, 60, 61, 62, 63, -1, -1, -1, -1, -1, -1, -1, -1}},
        {8, 512, {-1, -1, -1, -1, -1, -1, -1, -1}},
        {15, 512, {-1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(read(0xA4, row.page, row.count), 0) << "page " << row.page;
        for (size_t i = 0; i < row.nums.size(); i++) {
            // FF here was written by the command, since read() left CC in the buffer.
            if (row.nums[i] < 0)
                EXPECT_TRUE(std::all_of(buf.begin() + 64 * i, buf.begin() + 64 * (i + 1), [](uint8_t c) { return c == 0xFF; }))
                    << "page " << row.page << " record " << i;
            else
                EXPECT_EQ(buf[64 * i], row.nums[i]) << "page " << row.page << " record " << i;
        }
    }
    // Gaps are skipped: with member 2 gone page 0 runs on to member 8.
    z->pdisks[2].status = QX_NONE;
    // The records are now members 0, 1, 3, 4, 5, 6, 7, 8, so record 2 is member 3 and record 7 is
    // member 8.
    ASSERT_EQ(read(0xA4, 0, 512), 0);
    EXPECT_EQ(buf[64 * 2], 3);
    EXPECT_EQ(buf[64 * 7], 8);
}

// Gives a member distinct values in the fields of its record. The number is fixed at 5, so a
// caller filling another slot must set num afterwards, as is done for member 6.
void set_member(pdisk& pd) {
    pd.status = QX_PD_CONFIGURED;
    pd.num = 5;
    pd.config = 239;
    pd.tnum = 0;
    pd.ddf_state = 0x102;
    pd.minor = 9;
    pd.secsize = 4096;
    pd.ref = 0xA1B2C3D4;
    memcpy(pd.rev, "1.0A", 4);
    pd.raw_size = 0x1000000;
    pd.cfg_size = 0xF00000;
    memcpy(pd.product, "SSD-PRODUCT-0016", 16);
    memcpy(pd.vendor, "VENDOR08", 8);
    // Ten characters from each literal make up the 20 bytes. They are split because the digits
    // after \0 would otherwise be read as part of the octal escape. Both logs leave out the spaces
    // and the NUL, which leaves 17 characters: the short record shows the first 8, S3Z9NB01, and
    // the extended one shows all 17 followed by three zeros.
    memcpy(pd.serialnum, " S3Z9 NB0\0" "1234567890", 20);
}

TEST_F(InfoLogs, MemberRecords) {
    clear_tables();
    set_member(z->pdisks[5]);
    Image e(64, 0);
    // Byte 4 has room for the low byte of ddf_state alone, so 102h becomes 02h.
    e.b[0] = 5, e.b[1] = 2, e.b[2] = 239, e.b[3] = 0, e.b[4] = 0x02, e.b[5] = 9;
    e.le(6, 4096, 2);
    e.le(8, 0xA1B2C3D4, 4);
    e.text(12, "1.0A", 4);
    e.le(16, 0x1000000, 8);
    e.le(24, 0xF00000, 8);
    e.text(32, "SSD-PRODUCT-0016", 16);
    e.text(48, "VENDOR08", 8);
    e.text(56, "S3Z9NB01", 8);
    ASSERT_EQ(read(0xA4, 0, 512), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 64), e.b);
    EXPECT_TRUE(std::all_of(buf.begin() + 64, buf.end(), [](uint8_t c) { return c == 0xFF; }));

    // Extended records, four to a page: page 1 starts at member 4.
    set_member(z->pdisks[6]);
    z->pdisks[6].num = 6;
    // Both 0 and QX_NO_REF count as no recovery ref, and member 5 has one of each, so its byte 99
    // is 1. One real ref is enough for member 6 to show 3.
    z->pdisks[5].secondary_pref[0] = 0, z->pdisks[5].secondary_pref[1] = QX_NO_REF;
    z->pdisks[6].secondary_pref[0] = 5, z->pdisks[6].secondary_pref[1] = 0;
    z->pdisks[7].status = QX_PD_CONFIGURED, z->pdisks[7].num = 7, z->pdisks[7].tnum = QX_NONE;
    z->pdisks[5].ddf_errors = 0x31;
    // Slot 4 is free and gets no record, so members 5, 6 and 7 fill the first three 128-byte
    // records and the fourth stays FF.
    ASSERT_EQ(read(0xB6, 1, 512), 0);
    // The first 56 bytes match the short record; from there the layouts part, because the serial
    // number has 20 bytes here instead of 8.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 56), std::vector<uint8_t>(e.b.begin(), e.b.begin() + 56));
    EXPECT_EQ(std::string((const char*)buf.data() + 56, 20), std::string("S3Z9NB01234567890\0\0\0", 20));
    EXPECT_EQ(le_at(buf, 80, 4), 0x31u);
    EXPECT_EQ(buf[99], 1);          // recovery refs 0 and all ones
    EXPECT_EQ(buf[128 + 99], 3);    // a recovery ref set
    EXPECT_EQ(buf[256 + 0], 7);
    EXPECT_EQ(buf[256 + 99], 0);    // not in a tiered drive
    for (int i = 112; i < 128; i++) EXPECT_EQ(buf[i], 0xFF);
    EXPECT_TRUE(std::all_of(buf.begin() + 384, buf.end(), [](uint8_t c) { return c == 0xFF; }));
    EXPECT_TRUE(th::printed("qx_log: pdisk[6] log set t=0 tvalid = 3 pref2[5h, 0h]"));
}

TEST_F(InfoLogs, AllTierDevicesAndOneTierDevicePerPage) {
    clear_tables();
    // Tier devices name their members by ref, and the log turns the ref into the member's slot:
    // 9999h is found in slot 9 and shown as 9, while 4242h matches no member and shows FF.
    z->pdisks[9].ref = 0x9999, z->pdisks[9].status = QX_PD_CONFIGURED;
    for (uint32_t v = 0; v < 5; v++) {
        vdisk& vd = z->vdisks[v];
        vd.num = (uint8_t)v, vd.config = 2, vd.status = 0, vd.tier = 0, vd.tdref = 0, vd.mode = 15;
        vd.nump = 2, vd.sector_size = 512, vd.vref = 0x5000 + v, vd.foreign_num = QX_NONE;
        vd.rawsize = 0x2000, vd.config_size = 0x1F00, vd.pagesize = 2048, vd.maxpages = 3;
        vd.disk_map[0] = 0x9999, vd.disk_map[1] = 0x4242;  // the second is nowhere
        vd.disk_base[0] = 0x800, vd.disk_size[0] = 0x1F00;
    }
    // The expected record of device 3, the last of the four 128-byte records that fit in 512
    // bytes; checking it at 3 x 128 = 384 also checks the record size.
    Image c(128, 0xFF);
    c.b[0] = 3, c.b[1] = 0, c.b[2] = 15, c.b[3] = 2, c.b[4] = 0, c.le(6, 512, 2), c.le(8, 0x5003, 4);
    c.b[12] = 0, c.b[13] = 0xFF, c.le(16, 0x2000, 8), c.le(24, 0x1F00, 8), c.b[32] = 0;
    c.le(56, 0x800, 8), c.le(64, 2048, 4), c.le(68, 3, 4), c.le(72, 2, 2), c.b[75] = 15;
    c.fill(77, 3, 0);
    c.b[96] = 9;  // member 1 has no index: FF
    ASSERT_EQ(read(0xAC, 0, 512), 0);  // tier devices 0 to 3 only
    for (size_t i = 0; i < 128; i++) {
        if (i == 5 || i == 14 || i == 15 || (i >= 33 && i < 56) || i == 74 || i == 76) continue;  // not laid down
        ASSERT_EQ(buf[3 * 128 + i], c.b[i]) << "byte " << i;
    }
    for (int i = 80; i < 96; i++) EXPECT_EQ(buf[3 * 128 + i], 0xFF);

    // 0xBA: device p on page p, the full record; a free slot leaves its page FF.
    z->vdisks[1].config = QX_NONE;
    // The read starts at page 1, so the freed device 1 is the first half of buf and device 2 the
    // second.
    ASSERT_EQ(read(0xBA, 1, 1024), 0);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 512, [](uint8_t x) { return x == 0xFF; }));
    EXPECT_EQ(buf[512 + 0], 2);
    EXPECT_EQ(buf[512 + 96], 9);
    EXPECT_EQ(buf[512 + 97], 0xFF);
    // Member bases are 8 bytes each from 176 and member sizes 8 bytes each from 304. The third
    // member is therefore at 176 + 16 = 192 and 304 + 16 = 320, and 424 = 304 + 15 x 8 is the
    // sixteenth size.
    EXPECT_EQ(le_at(buf, 512 + 176, 8), 0x800u);
    EXPECT_EQ(le_at(buf, 512 + 192, 8), ~0ull);  // member 2: beyond the device's two
    EXPECT_EQ(le_at(buf, 512 + 304, 8), 0x1F00u);
    EXPECT_EQ(le_at(buf, 512 + 320, 8), ~0ull);
    EXPECT_EQ(le_at(buf, 512 + 424, 8), ~0ull);
}

// A drive of 100 pages, two tiers, mounted on LUN 0 (tpage t on tier t & 1).
class DriveLogs : public InfoLogs {
  public:
    // Both pointers refer to entries the engine holds; the tests change the drive through them and
    // do not free them.
    hlun* lun = nullptr;
    tdisk* td = nullptr;
    // The 98 pages and 2 extra ones make 100, which the two tiers of 50 pages cover exactly. The
    // drive record shows both numbers, 100 at offset 68 and 98 at 72.
    void SetUp() override {
        InfoLogs::SetUp();
        th::DriveDesc d;
        d.pages = 98;
        d.extra_pages = 2;
        d.tier[0].members.push_back(th::make_member(1 << 16));
        d.tier[0].vpages = 50;
        d.tier[1].members.push_back(th::make_member(1 << 16));
        d.tier[1].vpages = 50;
        lun = th::make_drive(0, d);
        td = &z->tdisks[0];
    }
};

TEST_F(DriveLogs, DriveRecord) {
    td->tref = 0xCAFE0001;
    td->flags = 0x8000000000000011ull;
    td->policy = 0, td->threshold = 4;
    td->stall_count = 51;
    // With two columns to a row, [3][0] is entry 3 x 2 + 0 = 6 and [2][1] is entry 2 x 2 + 1 = 5.
    // Entry 5 gets a value so that the 0 expected at offset 372 proves it is left out, while entry
    // 6 appears at 376.
    td->size_hist[3][0] = 0x66;  // entry 6
    td->size_hist[2][1] = 0x55;  // entry 5: not in the log
    td->trim_count = 0x77;
    ASSERT_EQ(read(0xA2, 0, 512, lun), 0);
    struct Field {
        size_t at;
        int width;
        uint64_t value;
    };
    // Derived values: a page is 64 sectors of 512 bytes, so offset 256 holds 32768; tier 0 has 50
    // x 64 = 3200 sectors at 208; and threshold 4 under policy 0 is class 2 at byte 273.
    const Field fields[] = {
        {0, 1, 0},          {1, 1, td->status},  {2, 1, QX_MODE_TIERED}, {8, 4, 0xCAFE0001},
        {64, 4, 64},        {68, 4, 100},        {72, 4, 98},            {100, 8, 0},
        {108, 4, 0xFFFFFFFF}, {176, 1, td->vdiskmap[0]}, {177, 1, td->vdiskmap[1]}, {192, 4, 50},
        {196, 4, 50},       {200, 8, ~0ull},     {208, 8, 50 * 64},      {256, 4, 32768},
        {273, 1, 2},        {291, 1, 1},         {292, 4, 51},           {350, 2, 0xFFFF},
        {368 + 8, 4, 0x66}, {372, 4, 0},         {408, 8, 0x77},         {431, 1, 0xFF},
        {440, 8, 0},        {448, 8, ~0ull},     {504, 8, ~0ull},
    };
    for (const Field& f : fields) EXPECT_EQ(le_at(buf, f.at, f.width), f.value) << "offset " << f.at;
    // le_at would reverse this field, so its first and last bytes are checked directly.
    EXPECT_EQ(buf[248], 0x80);  // error flags big-endian
    EXPECT_EQ(buf[255], 0x11);

    // A single-mode drive converting to linear shows the migration in place of the detach.
    // Armed with 13 pages, 9 left: 4 moved.
    td->mode = QX_MODE_SINGLE, td->linear_mode = 1, td->linear_convert_count = 9, td->linear_migrated = 13;
    ASSERT_EQ(read(0xA2, 0, 512, lun), 0);
    EXPECT_EQ(buf[275], 1);
    // The 9 pages left appear at 276 and again at 364, the 4 moved ones at 352 and 360.
    EXPECT_EQ(le_at(buf, 276, 4), 9u);
    EXPECT_EQ(le_at(buf, 352, 4), 4u);
    EXPECT_EQ(le_at(buf, 360, 4), 4u);
    EXPECT_EQ(le_at(buf, 364, 4), 9u);

    // 0xAB: every slot from the page on, one record per page.
    ASSERT_EQ(read(0xAB, 0, 1024), 0);
    EXPECT_EQ(le_at(buf, 8, 4), 0xCAFE0001u);
    EXPECT_EQ(buf[512 + 1], 0xFF);  // slot 1 unconfigured
}

// Byte 273 of the drive record and get code 121 give the same class for every policy: a block policy's
// threshold read in bytes (1, 4, 50 MiB), an I/O policy's as a count (1, 4, 50).
TEST_F(DriveLogs, ThresholdClassAgreesWithThePolicyLevel) {
    struct Case {
        uint8_t policy;
        uint16_t sector_size;
        uint32_t threshold;
        uint32_t expected;
    };
    // For block policies, threshold times sector size must hit a class exactly: 2048 x 512 is 1
    // MiB, 1024 x 4096 is 4 MiB and 102400 x 512 is 50 MiB. A sector size of 0 or the unlisted
    // policy 6 gives class 0, not an error.
    const Case cases[] = {
        {0, 512, 1, 1},          {1, 512, 50, 3},        {4, 512, 4, 2},  // write I/Os as well
        {0, 512, 2, 0},          {2, 512, 2048, 1},      // 1 MiB of 512-byte blocks
        {3, 4096, 1024, 2},      {5, 512, 102400, 3},    // 4 MiB, 50 MiB
        {2, 512, 0x100000, 0},   // a million blocks is 512 MiB, not a class
        {2, 0, 2048, 0},         {6, 512, 1, 0},
    };
    const uint16_t sector_size = td->sector_size;
    for (const Case& c : cases) {
        td->policy = c.policy;
        td->sector_size = c.sector_size;
        td->threshold = c.threshold;
        ASSERT_EQ(read(0xA2, 0, 512, lun), 0);
        const std::string level = send("-g c=121 t=0").text;
        // Put back after both reads, so the drive does not leave the test with a sector size of 0
        // or 4096.
        td->sector_size = sector_size;
        // The unary plus turns the uint8_t into an int; without it the message would print a
        // character instead of the policy number.
        EXPECT_EQ(buf[273], c.expected) << "policy " << +c.policy << " threshold " << c.threshold;
        EXPECT_EQ(level, "tDrive[0] policy Level = " + std::to_string(c.expected) + "\n")
            << "policy " << +c.policy << " threshold " << c.threshold;
    }
}

// Log 0xA3 gives one 512-byte page per tier of the mounted drive, in the order of vdiskmap. One
// unconfigured tier device makes the whole read fail with -74. Its config is restored before the
// next step, so the -22 there comes from the cleared active_tdisks entry alone.
TEST_F(DriveLogs, TierDevicesOfTheDrive) {
    ASSERT_EQ(read(0xA3, 0, 1024, lun), 0);
    for (uint32_t t = 0; t < 2; t++) {
        const vdisk& vd = z->vdisks[td->vdiskmap[t]];
        EXPECT_EQ(buf[512 * t + 0], vd.num);
        EXPECT_EQ(buf[512 * t + 12], 0);  // owned by drive 0
        EXPECT_EQ(buf[512 * t + 14], 0xFF);
        EXPECT_EQ(buf[512 * t + 15], 0xFF);
        EXPECT_EQ(le_at(buf, 512 * t + 8, 4), vd.vref);
        EXPECT_EQ(le_at(buf, 512 * t + 184, 8), ~0ull);  // one member
    }
    uint32_t v1 = td->vdiskmap[1];
    z->vdisks[v1].config = QX_NONE;
    EXPECT_EQ(read(0xA3, 0, 1024, lun), -74);
    z->vdisks[v1].config = 2;
    z->active_tdisks[0] = QX_NONE;
    EXPECT_EQ(read(0xA3, 0, 512, lun), -22);
    z->active_tdisks[0] = 0;
}

// Page t is bit t % 8 of byte t / 8. In 0xB2 a set bit means the slow tier, so odd pages give AAh,
// and the last four pages, 96 to 99, give 0Ah. Bits past the drive's end are 0, not FF.
TEST_F(DriveLogs, PageBitmaps) {
    ASSERT_EQ(read(0xB2, 0, 512, lun), 0);
    for (int j = 0; j < 12; j++) EXPECT_EQ(buf[j], 0xAA) << j;  // odd pages on the slow tier
    EXPECT_EQ(buf[12], 0x0A);  // pages 96-99
    EXPECT_TRUE(std::all_of(buf.begin() + 13, buf.end(), [](uint8_t c) { return c == 0; }));
    ASSERT_EQ(read(0xB2, 1, 512, lun), 0);  // past the drive's pages
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0; }));
    qx_tpage_set_rigidity(td, 3, QX_RIGIDITY_LOCKED);
    qx_tpage_set_rigidity(td, 99, QX_RIGIDITY_LOCKED);
    ASSERT_EQ(read(0xB3, 0, 512, lun), 0);
    // Page 3 is bit 3 of byte 0, and page 99 = 12 x 8 + 3 is bit 3 of byte 12. The 510 zero bytes
    // show that no other page is marked.
    EXPECT_EQ(buf[0], 0x08);
    EXPECT_EQ(buf[12], 0x08);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 510);
}

TEST_F(DriveLogs, RequestHistoryRunsOnAcrossPages) {
    ASSERT_EQ(qx_alloc_host_rq_history(td, 40), 0);
    for (uint32_t i = 0; i < 40; i++) {
        td->host_rq_hist_lba[i] = 0x1000 + i;
        td->host_rq_hist_bytes[i] = 512 * i;
        td->host_rq_hist_rw[i] = (uint8_t)(i % 4);
        td->host_rq_hist_tier[i] = (uint8_t)(i & 1);
        td->host_rq_hist_time[i] = (uint16_t)(0x100 + i);
    }
    // The pointer is reported in the header but does not rotate the list: entries appear in array
    // order from 0.
    td->host_rq_hist_ptr = 7;
    auto entry = [](uint32_t i) {
        Image e(16, 0);
        e.le(0, 0x1000 + i, 8), e.le(8, 512 * i, 4), e.b[12] = (uint8_t)(i % 4), e.b[13] = (uint8_t)(i & 1);
        e.le(14, 0x100 + i, 2);
        return e.b;
    };
    ASSERT_EQ(read(0xAA, 0, 512, lun), 0);
    const uint8_t header[16] = {7, 0, 3, 0, 40, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(std::equal(header, header + 16, buf.begin()));
    // The 16-byte header leaves room for 31 entries of 16 bytes on page 0, numbers 0 to 30. Page 1
    // has no header and starts with entry 31; the remaining 9 entries take 144 bytes and zeros
    // follow.
    for (uint32_t i = 0; i <= 30; i++)
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16 + 16 * i, buf.begin() + 32 + 16 * i), entry(i)) << i;
    ASSERT_EQ(read(0xAA, 1, 512, lun), 0);
    for (uint32_t i = 31; i < 40; i++)
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16 * (i - 31), buf.begin() + 16 * (i - 30)), entry(i)) << i;
    EXPECT_TRUE(std::all_of(buf.begin() + 144, buf.end(), [](uint8_t c) { return c == 0; }));
    ASSERT_EQ(qx_alloc_host_rq_history(td, 0), 0);
    ASSERT_EQ(read(0xAA, 0, 512, lun), 0);  // no history: zeros
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0; }));
}

TEST_F(DriveLogs, CounterHistoryContinuesPageZerosNumbering) {
    ASSERT_NE(td->vdisk_counter_history[0], nullptr);
    uint64_t* h0 = reinterpret_cast<uint64_t*>(td->vdisk_counter_history[0]);
    uint64_t* h1 = reinterpret_cast<uint64_t*>(td->vdisk_counter_history[1]);
    // Each value names its own place: entry number above bit 8, word number below, and 80000h for
    // tier 1. The largest entry part is 511 << 8 = 1FF00h, so it cannot reach the tier mark.
    for (uint64_t i = 0; i < 512; i++)
        for (uint64_t k = 0; k < 4; k++) h0[4 * i + k] = i << 8 | k, h1[4 * i + k] = 0x80000 | i << 8 | k;
    td->hist_count = 20, td->hist_size = 512, td->hist_interval = 8;
    td->rd_ios = 0x11, td->wr_ios = 0x22, td->rd_blocks = 0x33;
    ASSERT_EQ(read(0xA7, 0, 1024, lun), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[3], 7);  // entries on page 0
    EXPECT_EQ(le_at(buf, 4, 2), 20u);
    EXPECT_EQ(le_at(buf, 6, 2), 2u);
    EXPECT_EQ(le_at(buf, 8, 2), 512u);
    EXPECT_EQ(le_at(buf, 16, 8), 0x11u);
    EXPECT_EQ(le_at(buf, 24, 8), 0x22u);
    EXPECT_EQ(le_at(buf, 32, 8), 0x33u);
    EXPECT_EQ(le_at(buf, 40, 8), ~0ull);
    EXPECT_EQ(le_at(buf, 64, 8), 0x000u);
    // An entry is 64 bytes, tier 0's four words and then tier 1's; 64 + 32 + 24 is the last word
    // of entry 0 for tier 1.
    EXPECT_EQ(le_at(buf, 64 + 32 + 24, 8), 0x80003u);
    EXPECT_EQ(le_at(buf, 64 + 6 * 64, 8), 0x600u);
    EXPECT_EQ(le_at(buf, 512, 8), 0x700u);  // page 1 starts with entry 7
    EXPECT_EQ(le_at(buf, 512 + 7 * 64 + 8, 8), 0xE01u);  // entry 14
    // A recorded count beyond the block reads no further than the block's 512 entries.
    td->hist_count = 5000, td->hist_size = 5000;
    // Page 0 holds 7 entries after its 64-byte header and later pages hold 8, so page 63 starts
    // with 7 + 62 x 8 = 503 and its last entry is 510.
    ASSERT_EQ(read(0xA7, 63, 512, lun), 0);
    EXPECT_EQ(le_at(buf, 7 * 64, 8), 510u << 8);  // entries 503-510 on the last page
}

TEST_F(DriveLogs, QueuesHistoryAndRing) {
    td->promote_q.qdepth = 4;
    td->promote_q.ma_tpages[0] = 3, td->promote_q.ma_weights[0] = 0x40;
    td->promote_q.la_tpages[0] = 100, td->promote_q.la_weights[0] = 0x41;  // beyond the drive: no counts
    // The log keeps the low 16 bits of the read count, so 12345h is expected as 2345h.
    td->pagereads[0][3] = 0x12345;
    ASSERT_EQ(read(0xA8, 0, 512, lun), 0);
    Image q(32, 0);
    q.le(0, 3, 4), q.le(4, 0x40, 4), q.le(8, 100, 4), q.le(12, 0x41, 4), q.le(16, 0x2345, 2);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 32), q.b);
    // Four queue places of 32 bytes end at 128; the rest of the page is zero. The log has a single
    // page, and page 1 is refused.
    EXPECT_TRUE(std::all_of(buf.begin() + 128, buf.end(), [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(read(0xA8, 1, 512, lun), -22);

    qx_promote_history& h = td->promote_hist;
    h.hdepth = 3, h.history_index = 2 * QX_HIST_WORDS;  // kept in words
    // Three entries of seven words, each word with a different value. Entry 2 is words 14 to 20,
    // from 2010Eh to 20114h.
    for (uint32_t w = 0; w < 21; w++) h.entries[w] = 0x10000 * (w / 7) + 0x100 + w;
    ASSERT_EQ(read(0xA9, 0, 512, lun), 0);
    Image e(32, 0);
    for (int k = 0; k < 4; k++) e.le(4 * k, 0x20100 + 14 + k, 4);
    // Words 4 and 5 of the entry are cut to 16 bits, so 20112h and 20113h lose their upper half,
    // while word 6 keeps its full width. EEEEh at byte 24 marks the entry that history_index
    // points to; other entries have FFFFh there.
    e.le(16, 0x0100 + 18, 2), e.le(18, 0x0100 + 19, 2), e.le(20, 0x20100 + 20, 4);
    e.le(24, 0xEEEE, 2), e.le(26, 0xFFFF, 2), e.le(28, 0xFFFFFFFF, 4);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 64, buf.begin() + 96), e.b);
    EXPECT_EQ(le_at(buf, 24, 2), 0xFFFFu);
    EXPECT_TRUE(std::all_of(buf.begin() + 96, buf.end(), [](uint8_t c) { return c == 0; }));
    h.history_index = 3 * QX_HIST_WORDS;  // at the end: entry 0 is marked
    ASSERT_EQ(read(0xA9, 0, 512, lun), 0);
    EXPECT_EQ(le_at(buf, 24, 2), 0xEEEEu);

    td->pi_q.qi_depth = 2;
    td->pi_q.tpages[0] = 0x21, td->pi_q.page_counts[0] = 4, td->pi_q.rigidities[0] = 9;
    td->pi_q.tpages[1] = 0x22, td->pi_q.page_counts[1] = 1, td->pi_q.rigidities[1] = 0;
    ASSERT_EQ(read(0xB1, 0, 512, lun), 0);
    const uint8_t ring[16] = {0x21, 0, 0, 0, 4, 9, 0xFF, 0xFF, 0x22, 0, 0, 0, 1, 0, 0xFF, 0xFF};
    EXPECT_TRUE(std::equal(ring, ring + 16, buf.begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + 16, buf.end(), [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(read(0xB1, 1, 512, lun), -22);
}

TEST_F(DriveLogs, RegionLogsNeedATieringMode) {
    // The numpr value is used as an offset below: the four bytes after the last region's count
    // must still be FF.
    ASSERT_GT(td->numpr, 0u);
    td->pageregionfastpages[0] = 3;
    td->pageregionreads[1] = 0x99;
    ASSERT_EQ(read(0xA5, 0, 1024, lun), 0);
    EXPECT_EQ(le_at(buf, 0, 4), 3u);
    // Page 1 of the log holds the slow pages, which are the region's size less its 3 fast pages.
    EXPECT_EQ(le_at(buf, 512, 4), td->pregion_size - 3);
    EXPECT_EQ(le_at(buf, 4 * td->numpr, 4), 0xFFFFFFFFu);
    ASSERT_EQ(read(0xA6, 0, 512, lun), 0);
    EXPECT_EQ(le_at(buf, 8, 8), 0x99u);

    td->rgngp[1].used = 1, td->rgngp[1].regions = 5, td->rgngp[1].first_page = 2, td->rgngp[1].last_page = 9;
    td->rgngp[1].start_lba = 0x80, td->rgngp[1].end_lba = 0x27F;
    ASSERT_EQ(read(0xB7, 0, 512, lun), 0);
    EXPECT_EQ(le_at(buf, 0, 4), 4u);
    EXPECT_EQ(le_at(buf, 16, 8), ~0ull);  // group 0 not configured
    EXPECT_EQ(le_at(buf, 80, 4), 1u);
    EXPECT_EQ(le_at(buf, 84, 4), 5u);
    EXPECT_EQ(le_at(buf, 92, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le_at(buf, 112, 8), 0x80u);
    EXPECT_EQ(le_at(buf, 128, 8), 2u * 64);
    // last_page is inclusive, so pages 2 to 9 cover sectors 2 x 64 = 128 to 10 x 64 - 1 = 639.
    EXPECT_EQ(le_at(buf, 136, 8), 10u * 64 - 1);
    EXPECT_EQ(read(0xB8, 0, 512, lun, 0), -22);  // not configured
    EXPECT_EQ(read(0xB8, 0, 512, lun, 4), -22);  // out of range
    // The smallest count whose 48-byte rows pass 131072 bytes: 2731 x 48 = 131088, whereas 2730 x
    // 48 = 131040 would fit.
    td->rgngp[1].regions = 131072 / 48 + 1;
    EXPECT_EQ(read(0xB8, 0, 512, lun, 1), -12);

    // The mode is checked before the group's size: 0xB8 returns -68 here although group 1 still
    // has the region count that gave -12. Unlike a clipped read, this refusal fills the buffer
    // with FF.
    for (uint32_t log : {0xA5u, 0xA6u, 0xB4u, 0xB7u, 0xB8u}) {
        td->mode = QX_MODE_RAM;
        EXPECT_EQ(read(log, 0, 512, lun), -68) << log;
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0xFF; })) << log;
        td->mode = QX_MODE_TIERED;
    }
    // The mode is tiered again at this point, so the -68 comes from the status. The printed line
    // gives decimal numbers: log 165 is A5h and status 255 is QX_NONE.
    td->status = QX_NONE;
    EXPECT_EQ(read(0xA5, 0, 512, lun), -68);
    EXPECT_TRUE(th::printed("qx_log: log=165, wrong mode 32 or status 255"));
    td->status = 1;
}

}  // namespace
}  // namespace mgmt_test
