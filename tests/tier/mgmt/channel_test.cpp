// The log-page channel: what each (log, page, count) read returns and writes, the writes of the BIOS page
// and of command pages, the return log's header as the sender sees it.
#include "mgmt_fixture.h"

namespace mgmt_test {
namespace {

using Channel = MgmtTest;

struct ReadCase {
    uint32_t log, page, count;
    int32_t rc;
    uint32_t written;  // leading bytes of the buffer changed
};

// Bytes of `b` that differ from the fill, counted from the front up to the last changed one.
uint32_t changed_prefix(const std::vector<uint8_t>& b, uint8_t fill) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < b.size(); i++)
        if (b[i] != fill) n = i + 1;
    return n;
}

TEST_F(Channel, GlobalReadsByLogPageAndCount) {
    qx_log_ret_clear(z);
    qx_log_ret_printf("%s", std::string(100, 'r').c_str());
    const ReadCase cases[] = {
        {0x00, 0, 256, 0, 0},        // directory needs a whole page
        {0x00, 7, 512, 0, 512},      // page number ignored
        {0x30, 0, 4608, -1, 0},      // listed, never served
        {0x10, 0, 512, -1, 0},
        {0x9F, 0, 512, -1, 0},       // below the vendor range
        {0xA0, 0, 512, -1, 0},       // in range, no size
        {0xFF, 0, 512, -1, 0},
        {0xAF, 0, 256, -1, 0},       // below the minimum
        {0xAF, 95, 512, 0, 0},       // the last page of the log: zeros over zeros
        {0xAF, 96, 512, -1, 0},
        {0xAF, 0, 512, 0, 512},      // header, 100 bytes of text and the zeros after it
        {0xAD, 1, 512, -1, 0},       // nothing left of the log after page 0
        {0xB0, 63, 1024, 0, 512},    // clipped at the log's end
        {0xA1, 0, 2048, 0, 2048},    // engine information, served without a LUN
        {0xA2, 0, 512, -6, 0},       // needs a host LUN
        {0xB9, 0, 512, -6, 0},
    };
    for (const ReadCase& c : cases) {
        std::vector<uint8_t> buf(c.count, 0xCC);
        EXPECT_EQ(qx_log_read_command(nullptr, c.log, c.page, 1, buf.data(), c.count), c.rc)
            << "log " << c.log << " page " << c.page;
        if (c.log == 0xAF && c.page == 95) {
            EXPECT_EQ(changed_prefix(buf, 0xCC), 512u);
            continue;
        }
        EXPECT_EQ(changed_prefix(buf, 0xCC), c.written) << "log " << c.log << " page " << c.page;
    }
    EXPECT_EQ(z->log_call_active, 0u);
    EXPECT_EQ(z->invalid_lun_call, 2u);
}

TEST_F(Channel, DirectoryAndPattern) {
    std::vector<uint8_t> dir(512, 0xCC);
    ASSERT_EQ(qx_log_read_command(nullptr, 0, 0, 1, dir.data(), 512), 0);
    auto word = [&](uint32_t n) { return (uint32_t)(dir[2 * n] | dir[2 * n + 1] << 8); };
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(0xAF), 96u);
    EXPECT_EQ(word(0xB1), 512u);
    EXPECT_EQ(word(0xAE), 0u);
    EXPECT_EQ(word(0x30), 9u);
    EXPECT_EQ(word(0xB5), 4u);
    EXPECT_EQ(word(0xA0), 0u);

    std::vector<uint8_t> pat(1024, 0xCC);
    ASSERT_EQ(qx_log_read_command(nullptr, QX_LOG_PATTERN, 2, 1, pat.data(), 1024), 0);
    EXPECT_EQ(std::vector<uint8_t>(pat.begin(), pat.begin() + 512), std::vector<uint8_t>(512, 0x02));
    EXPECT_EQ(std::vector<uint8_t>(pat.begin() + 512, pat.end()), std::vector<uint8_t>(512, 0x03));
}

TEST_F(Channel, ReturnLogPagesAreTheLogItself) {
    send("-h");
    std::vector<uint8_t> whole(QX_RET_LOG_BYTES);
    ASSERT_EQ(qx_log_read_command(nullptr, QX_LOG_RETURN, 0, 1, whole.data(), (uint32_t)whole.size()), 0);
    std::vector<uint8_t> page(512);
    for (uint32_t p : {0u, 1u, 95u}) {
        ASSERT_EQ(qx_log_read_command(nullptr, QX_LOG_RETURN, p, 1, page.data(), 512), 0);
        EXPECT_TRUE(std::equal(page.begin(), page.end(), whole.begin() + p * 512)) << "page " << p;
    }
    // Reads change nothing.
    std::vector<uint8_t> again(QX_RET_LOG_BYTES);
    qx_log_read_command(nullptr, QX_LOG_RETURN, 0, 1, again.data(), (uint32_t)again.size());
    EXPECT_EQ(whole, again);
}

TEST_F(Channel, CommandPageHeaderIsEchoedAndTheMagicSetOnEveryExit) {
    Reply r = send("-h");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.magic, QX_LOG_MAGIC);
    EXPECT_EQ(get32(r.raw, 4), 0u);
    EXPECT_EQ(get32(r.raw, 8), QX_CMD_LINE);
    EXPECT_EQ(r.raw[12], QX_LOG_RETURN);
    EXPECT_EQ(r.raw[13], 0xA5);
    EXPECT_EQ(r.raw[16] | r.raw[17] << 8, 0x1234);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, 0u);

    std::vector<uint8_t> page = command_page("-h");
    EXPECT_EQ(qx_log_write_command(nullptr, 0x05, 0, page.data(), 512), -1);
    r = read_reply();
    EXPECT_EQ(r.magic, QX_LOG_MAGIC);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(qx_log_write_command(nullptr, 0xB0, 0, page.data(), 512), -1);  // sized, not writable
    EXPECT_EQ(read_reply().magic, QX_LOG_MAGIC);
}

TEST_F(Channel, BadCommandPages) {
    std::vector<uint8_t> page = command_page("-h", 0x12345678);
    EXPECT_EQ(qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), 512), -4);
    Reply r = read_reply();
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(r.text, "Error [   4] CMD Line Header\n\r");

    // A page too short for its header: nothing of it is copied and the header is refused.
    page = command_page("-h");
    EXPECT_EQ(qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), 16), -4);
    r = read_reply();
    EXPECT_EQ(r.text, "Error [   4] CMD Line Header\n\r");
    EXPECT_EQ(get32(r.raw, 8), 0u);

    // Another command word does nothing.
    page = command_page("-h", QX_LOG_MAGIC, 0x222);
    EXPECT_EQ(qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), 512), 0);
    EXPECT_EQ(read_reply().text, "");

    // A line without its NUL ends at the page's end: the parser sees only the bytes written.
    page.assign(64, 'x');
    put32(page, 0, QX_LOG_MAGIC);
    put32(page, 8, QX_CMD_LINE);
    page[60] = '-';
    page[61] = 'h';
    page[62] = ' ';
    page[63] = '-';
    EXPECT_EQ(qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), 64), 0);
    EXPECT_NE(read_reply().text.find("Low Level Command Line Help"), std::string::npos);
}

TEST_F(Channel, BiosParameterPage) {
    z->bios_int13 = 1;
    z->bios_opt = 3;
    std::vector<uint8_t> w(512, 0);
    w[12] = QX_LOG_BIOS;
    w[32] = 2, w[34] = 7, w[36] = 9;  // 2.7.9
    w[38] = 2;                        // not 0 or 1: kept
    w[39] = 5;
    for (int i = 0; i < 208; i++) w[48 + i] = (uint8_t)i;
    EXPECT_EQ(qx_log_write_command(nullptr, QX_LOG_BIOS, 0, w.data(), 512), 0);
    EXPECT_EQ(z->bios_rev[0], 2u);
    EXPECT_EQ(z->bios_rev[1], 7u);
    EXPECT_EQ(z->bios_rev[2], 9u);
    EXPECT_EQ(z->bios_int13, 1u);
    EXPECT_EQ(z->bios_opt, 5u);

    std::vector<uint8_t> r(512, 0xCC);
    ASSERT_EQ(qx_log_read_command(nullptr, QX_LOG_BIOS, 0, 1, r.data(), 512), 0);
    EXPECT_EQ(get32(r, 0), QX_LOG_MAGIC);
    EXPECT_EQ(get32(r, 8), QX_CMD_BIOS_PARAMS);
    for (int i = 12; i < 24; i++) EXPECT_EQ(r[i], 0) << i;
    for (int i = 24; i < 32; i++) EXPECT_EQ(r[i], 0xFF) << i;
    EXPECT_EQ(r[32], 2);
    EXPECT_EQ(r[38], 1);
    EXPECT_EQ(r[39], 5);
    for (int i = 40; i < 48; i++) EXPECT_EQ(r[i], 0xFF) << i;
    EXPECT_TRUE(std::equal(r.begin() + 48, r.begin() + 256, w.begin() + 48));
    for (int i = 256; i < 512; i++) EXPECT_EQ(r[i], 0xFF) << i;

    // Too short: kept as it was, answered in the return log.
    w[32] = 4;
    EXPECT_EQ(qx_log_write_command(nullptr, QX_LOG_BIOS, 0, w.data(), 256), 0);
    EXPECT_EQ(z->bios_rev[0], 2u);
    Reply reply = read_reply();
    EXPECT_EQ(reply.status, 22);
    EXPECT_EQ(reply.text, "Error [  22] Bad Logsize 256\n\r");
}

TEST_F(Channel, DriveLogsByLun) {
    std::vector<uint8_t> buf(512, 0xCC);
    hlun lun = {};
    lun.lun = 3;
    lun.status = QX_NONE;
    lun.size = 100;
    EXPECT_EQ(qx_log_read_command(&lun, 0xA2, 0, 1, buf.data(), 512), -6);  // unconfigured
    lun.status = 1;
    lun.size = 0;
    EXPECT_EQ(qx_log_read_command(&lun, 0xA2, 0, 1, buf.data(), 512), -6);  // no size
    lun.size = 100;
    lun.type = QX_LUN_VDISK;
    lun.dev_ptr = &z->vdisks[0];
    EXPECT_EQ(qx_log_read_command(&lun, 0xA2, 0, 1, buf.data(), 512), -1);  // a tier device
    lun.type = QX_LUN_TDISK;
    lun.dev_ptr = &z->tdisks[0];
    z->tdisks[0].num = 0;
    EXPECT_EQ(qx_log_read_command(&lun, 0xB9, 0, 1, buf.data(), 512), 0);
    EXPECT_EQ(qx_log_read_command(&lun, 0xB5, 0, 1, buf.data(), 512), -1);
    EXPECT_EQ(changed_prefix(buf, 0xCC), 0u);
    EXPECT_EQ(qx_log_read_command(&lun, 0xA2, 0, 1, buf.data(), 512), 0);  // the drive's record
    z->tdisks[0].num = 9;
    EXPECT_EQ(qx_log_read_command(&lun, 0xB9, 0, 1, buf.data(), 512), -6);
    EXPECT_EQ(z->invalid_lun_call, 2u);
}

}  // namespace
}  // namespace mgmt_test
