// SCSI-to-ATA translation answered from the driver's own data or by chains: INQUIRY and VPD pages
// (decoded by sg_vpd), capacity, mode pages, ATA PASS-THROUGH with descriptor sense (decoded by
// sg_decode_sense), REPORT LUNS with the log reads, the settings chain, and the control requests.
#include <cstring>

#include "ahci_stack.h"
#include "decoder.h"

namespace ahcitest {

using testtools::runDecoder;
using testtools::toolsInstalled;

namespace {

// Packs the sense key, ASC and ASCQ into one number: key 5, ASC 24h, ASCQ 00h give 0x052400. It
// reads bytes 2, 12 and 13, the fixed-format positions, so it does not suit descriptor sense
// (0x72). Sense shorter than 14 bytes gives 0, the value the refusal table uses for "none".
uint32_t senseCode(const sp::Completion& c)
{
    return c.sense.size() > 13 ? uint32_t(c.sense[2] & 0xF) << 16 | uint32_t(c.sense[12]) << 8 | c.sense[13] : 0;
}

// The allocation length goes into the CDB and `length` is the size of the data buffer; they differ
// only where a test wants a buffer shorter than the CDB claims. A `length` of 0 means the two are
// equal. The result is cut to the transferred length, so its size shows how much the driver
// returned.
std::vector<uint8_t> inquiry(Stack& s, bool evpd, uint8_t page, uint16_t allocation, uint32_t length = 0,
                             uint8_t* status = nullptr)
{
    if (length == 0) length = allocation;
    // 64 guard bytes follow the part the request is told about. They must still hold 0xCC
    // afterwards, which catches a driver that trusts the allocation length over the buffer length.
    std::vector<uint8_t> buf(length + 64, 0xCC);
    // The allocation length is big-endian in bytes 3 and 4: 572 is sent as 02h 3Ch.
    sp::Completion c = s.scsi(0, {SCSIOP_INQUIRY, uint8_t(evpd), page, uint8_t(allocation >> 8), uint8_t(allocation), 0},
                              buf.data(), length);
    if (status) *status = c.srb_status;
    for (size_t i = length; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xCC) << "written past the buffer at " << i;
    buf.resize(c.transfer_length);
    return buf;
}

// Builds a miniport control buffer: a 28-byte header, then a zeroed payload of total - 28 bytes.
// The return code at byte 20 stays 0 until the driver sets it. `total` must be at least 28, or the
// length wraps and the copies run past the vector.
std::vector<uint8_t> ioctl(uint32_t code, uint32_t total)
{
    std::vector<uint8_t> b(total, 0);
    uint32_t header = 28, length = total - 28, timeout = 10;
    std::memcpy(b.data(), &header, 4);
    std::memcpy(b.data() + 4, "SCSIDISK", 8);
    std::memcpy(b.data() + 12, &timeout, 4);
    std::memcpy(b.data() + 16, &code, 4);
    std::memcpy(b.data() + 24, &length, 4);
    return b;
}

// The same buffer carries the request in and the answer out, hence both direction flags. Callers
// read results from the vector they passed, which must therefore be built afresh for each request.
sp::Completion sendIoctl(Stack& s, std::vector<uint8_t>& b, uint8_t target = 0)
{
    sp::Request r;
    r.function = SRB_FUNCTION_IO_CONTROL;
    r.target = target;
    r.buffer = b.data();
    r.length = uint32_t(b.size());
    r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    return sp::execute(s.adapter, r);
}

// Copies instead of casting, because the pointer is into a byte buffer with no promise of
// alignment.
uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

TEST(AhciTranslate, InquiryAndVitalProductData)
{
    Stack s;
    s.ae()->InstanceNumber = 3;
    std::vector<uint8_t> std36 = inquiry(s, false, 0, 36);
    ASSERT_EQ(std36.size(), 36u);
    EXPECT_EQ(std36[5], 0x83);
    // Both fields have a fixed width: 8 bytes for the vendor, padded with a space here, and 16 for
    // the product, which ends in the middle of a word.
    EXPECT_EQ(std::string(std36.begin() + 8, std36.begin() + 16), "Pellmor ");
    EXPECT_EQ(std::string(std36.begin() + 16, std36.begin() + 32), "Simulated SATA D");
    std::vector<uint8_t> p0 = inquiry(s, true, 0x00, 255);
    // A 4-byte header and seven page codes make 11 bytes; byte 3 counts only the codes.
    ASSERT_EQ(p0.size(), 11u);
    EXPECT_EQ(p0[3], 7);
    uint8_t status = 0;
    inquiry(s, true, 0xB3, 255, 0, &status);
    EXPECT_EQ(status, SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID);
    // VPD 89h to a buffer shorter than the page: nothing past the buffer, the length cut.
    std::vector<uint8_t> short89 = inquiry(s, true, 0x89, 572, 100);
    EXPECT_EQ(short89.size(), 100u);
    std::vector<uint8_t> p89 = inquiry(s, true, 0x89, 572);
    // The ATA Information page has 60 bytes before the 512 bytes of IDENTIFY data, 572 in all.
    // Byte 56 names the command that produced the data, ECh for IDENTIFY DEVICE.
    ASSERT_EQ(p89.size(), 572u);
    EXPECT_EQ(p89[56], 0xEC);
    EXPECT_TRUE(violations().empty()) << firstViolation();
    // A missing decoder fails the test instead of skipping it. The byte checks come first, so they
    // have reported by then.
    ASSERT_TRUE(toolsInstalled("sg_vpd"));
    std::string ata = runDecoder("sg_vpd --raw --inhex=", p89);
    EXPECT_NE(ata.find("ATA information"), std::string::npos) << ata;
    EXPECT_NE(ata.find("Pellmor"), std::string::npos) << ata;
    EXPECT_NE(ata.find("PMSATA0000000001"), std::string::npos) << ata;
    std::string serial = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0x80, 255));
    EXPECT_NE(serial.find("PMSATA0000000001"), std::string::npos) << serial;
    std::string ids = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0x83, 255));
    EXPECT_NE(ids.find("T10 vendor identification"), std::string::npos) << ids;
    std::string lbp = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0xB2, 255));
    EXPECT_NE(lbp.find("(LBPU): 1"), std::string::npos) << lbp;
}

// The disk is 16 blocks larger than 32 bits can count, so READ CAPACITY(10) must answer with all
// ones and the caller has to turn to the 16-byte form.
TEST(AhciTranslate, CapacityOfALargeDisk)
{
    Stack s(StackOptions{.blocks = (1ull << 32) + 16, .tune = [](sim::ahci::HbaConfig& c) { c.ports[0].disk.ncq = false; }});
    std::vector<uint8_t> buf(32);
    ASSERT_EQ(s.scsi(0, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buf.data(), 8).srb_status, SRB_STATUS_SUCCESS);
    // The AND of the four bytes is 0xFF only if every one of them is 0xFF.
    EXPECT_EQ(buf[0] & buf[1] & buf[2] & buf[3], 0xFF);
    ASSERT_EQ(s.scsi(0, {SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, buf.data(), 32)
                  .srb_status,
              SRB_STATUS_SUCCESS);
    // The last LBA is big-endian and one less than the block count: 2^32 + 16 blocks give 2^32 +
    // 15.
    uint64_t last = 0;
    for (int i = 0; i < 8; i++) last = last << 8 | buf[i];
    EXPECT_EQ(last, (1ull << 32) + 15);
    EXPECT_EQ(s.port(0)->AddressMode, 2);
}

TEST(AhciTranslate, CapacityReportsProvisioningFromTheDisk)
{
    // READ CAPACITY(16) byte 14: LBPME (bit 7) where the disk trims, LBPRZ (bit 6) where it also promises
    // deterministic zeros after a trim; the same answer whatever the caller's buffer held before.
    struct Case {
        const char* name;
        bool trim, deterministic, zeroes, removable;
        uint8_t provisioning;
    } cases[] = {
        {"trim, zeros after it", true, true, true, false, 0xC0},
        {"trim, deterministic data", true, true, false, false, 0x80},
        {"trim, zeros without deterministic reads", true, false, true, false, 0x80},
        {"no trim", false, true, true, false, 0x00},
        {"nothing", false, false, false, false, 0x00},
        {"removable, identified again", true, true, true, true, 0xC0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Stack s(StackOptions{.tune = [&](sim::ahci::HbaConfig& c) {
            c.ports[0].disk.trim = tc.trim;
            c.ports[0].disk.deterministic_trim = tc.deterministic;
            c.ports[0].disk.zeroes_after_trim = tc.zeroes;
            c.ports[0].disk.removable = tc.removable;
        }});
        // Two fills tell a byte that was written from one that was left alone. A reserved byte the
        // driver skipped would read 0xFF in the first pass, yet look right in the second.
        for (uint8_t fill : {uint8_t(0xFF), uint8_t(0x00)}) {
            // The cast makes the message print a number; a uint8_t would be streamed as a
            // character.
            SCOPED_TRACE(testing::Message() << "buffer filled with " << int(fill));
            std::vector<uint8_t> buf(32, fill);
            std::vector<uint8_t> cdb = {SCSIOP_SERVICE_ACTION_IN16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
            sp::Completion c = s.scsi(0, cdb, buf.data(), 32);
            ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
            // The CDB allows 32 bytes, but 16 are expected back, so the bytes checked below are
            // the last ones transferred.
            ASSERT_EQ(c.transfer_length, 16u);
            EXPECT_EQ(buf[12], 0);
            EXPECT_EQ(buf[13], 0) << "one logical block per physical block";
            EXPECT_EQ(buf[14], tc.provisioning) << "LBPME, LBPRZ and a lowest aligned LBA of 0";
            EXPECT_EQ(buf[15], 0);
        }
        EXPECT_TRUE(violations().empty()) << firstViolation();
        // The VPD page of logical block provisioning says the same, as sg_vpd reads it.
        ASSERT_TRUE(toolsInstalled("sg_vpd"));
        std::string lbp = runDecoder("sg_vpd --raw --inhex=", inquiry(s, true, 0xB2, 255));
        // The page must agree with byte 14: 0xC0 expects 1 for both fields, 0x80 expects LBPU 1
        // and LBPRZ 0.
        EXPECT_NE(lbp.find(std::string("(LBPU): ") + (tc.provisioning & 0x80 ? "1" : "0")), std::string::npos) << lbp;
        EXPECT_NE(lbp.find(std::string("(LBPRZ): ") + (tc.provisioning & 0x40 ? "1" : "0")), std::string::npos) << lbp;
    }
}

TEST(AhciTranslate, ModeSenseStaysInsideItsBuffer)
{
    Stack s;
    std::vector<uint8_t> buf(64, 0xCC);
    sp::Completion c = s.scsi(0, {SCSIOP_MODE_SENSE, 0, 0x1C, 0, 255, 0}, buf.data(), 64);
    EXPECT_EQ(c.srb_status, SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(c.transfer_length, 0u);
    // All pages into a 10-byte buffer with an allocation length of 255.
    std::fill(buf.begin(), buf.end(), 0xCC);
    // Buffer and allocation length disagree on purpose; the transfer must stop at the smaller, 10
    // bytes.
    c = s.scsi(0, {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 255, 0}, buf.data(), 10);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(c.transfer_length, 10u);
    for (size_t i = 10; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xCC) << i;
    // The mode data length describes the whole answer even when it is cut. It leaves out its own
    // byte, so the 4-byte header counts as 3, and the sum is 23 although 10 bytes were moved.
    EXPECT_EQ(buf[0], 3 + 8 + 12) << "header, block descriptor, caching page";
    std::fill(buf.begin(), buf.end(), 0);
    // Bit 3 of byte 1 (DBD) asks for no block descriptor, so the caching page follows the 8-byte
    // header directly and its byte 2, with the write cache bit, is at offset 10.
    c = s.scsi(0, {SCSIOP_MODE_SENSE10, 0x08, 0x08, 0, 0, 0, 0, 0, 64, 0}, buf.data(), 64);
    ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(c.transfer_length, 8u + 12);
    EXPECT_EQ(buf[8], 0x08);
    EXPECT_EQ(buf[10] & 0x04, 0x04) << "write cache enabled";
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// A request the translation refuses keeps its INVALID_REQUEST and says which field was bad: CHECK CONDITION,
// ILLEGAL REQUEST with the code SPC gives for it, read back by sg_decode_sense; without room for sense the
// status alone.
TEST(AhciTranslate, RefusalsSayWhichFieldWasBad)
{
    Stack s;
    ASSERT_TRUE(toolsInstalled("sg_decode_sense"));
    std::vector<uint8_t> buf(4096, 0);
    std::vector<uint8_t> badPage(16, 0);  // MODE SELECT(6): header, then a page that is not caching
    // The header gives a block descriptor length of 0, so the page starts at byte 4. Its length of
    // 0Ah covers the remaining 10 bytes: 4 + 2 + 10 = 16. The list is well formed, and only the
    // page code can be refused.
    badPage[4] = 0x0A;
    badPage[5] = 0x0A;
    // Each row has one fault. The page control bits in 0xC8 ask for saved values of page 08h, and
    // the READ wants 8 blocks, 4096 bytes, with a buffer of 3584. The two MODE SELECT rows send
    // the same list: without PF the CDB is at fault (24h), with PF the parameter list is (26h).
    const struct {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t length;
        uint32_t flags;
        const std::vector<uint8_t>* data;  // sent (data out)
        // 18 bytes hold a complete fixed-format sense; 8 are too few for the ASC and ASCQ, so that
        // row expects no sense at all.
        uint8_t senseBytes;
        uint32_t sense;  // key, ASC, ASCQ; 0: none
        const char* decoded;
    } rows[] = {
        {"unsupported VPD page", {SCSIOP_INQUIRY, 1, 0xB3, 0, 255, 0}, 255, SRB_FLAGS_DATA_IN, nullptr, 18, 0x052400,
         "Invalid field in cdb"},
        {"mode sense of saved values", {SCSIOP_MODE_SENSE, 0, 0xC8, 0, 255, 0}, 255, SRB_FLAGS_DATA_IN, nullptr, 18,
         0x053900, "Saving parameters not supported"},
        {"mode sense of a page it has not", {SCSIOP_MODE_SENSE, 0, 0x1C, 0, 255, 0}, 255, SRB_FLAGS_DATA_IN, nullptr,
         18, 0x052400, "Invalid field in cdb"},
        {"mode select without PF", {SCSIOP_MODE_SELECT, 0, 0, 0, 16, 0}, 16, SRB_FLAGS_DATA_OUT, &badPage, 18,
         0x052400, "Invalid field in cdb"},
        {"mode select of a page it has not", {SCSIOP_MODE_SELECT, 0x10, 0, 0, 16, 0}, 16, SRB_FLAGS_DATA_OUT, &badPage,
         18, 0x052600, "Invalid field in parameter list"},
        {"read capacity into 4 bytes", {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, SRB_FLAGS_DATA_IN, nullptr,
         18, 0x052400, "Invalid field in cdb"},
        {"read longer than its buffer", {SCSIOP_READ, 0, 0, 0, 0, 10, 0, 0, 8, 0}, 7 * 512, SRB_FLAGS_DATA_IN, nullptr,
         18, 0x052400, "Invalid field in cdb"},
        {"unsupported operation code", {0x01, 0, 0, 0, 0, 0}, 0, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 18, 0x052000,
         "Invalid command operation code"},
        {"unsupported operation code, no room for sense", {0x01, 0, 0, 0, 0, 0}, 0, SRB_FLAGS_NO_DATA_TRANSFER, nullptr,
         8, 0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.data != nullptr) std::copy(row.data->begin(), row.data->end(), buf.begin());
        const sp::Completion c = s.scsi(0, row.cdb, row.length != 0 ? buf.data() : nullptr, row.length, row.flags,
                                        row.senseBytes);
        // SRB_STATUS() strips the flag bits, so this line compares the bare status and the next
        // one checks the autosense flag alone.
        EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ((c.srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0, row.sense != 0);
        if (row.sense == 0) continue;
        EXPECT_EQ(c.scsi_status, SCSISTAT_CHECK_CONDITION);
        ASSERT_GE(c.sense.size(), 14u);
        EXPECT_EQ(senseCode(c), row.sense);
        const std::string out = runDecoder("sg_decode_sense --binary=", std::vector<uint8_t>(c.sense.begin(), c.sense.begin() + 18));
        EXPECT_NE(out.find("Illegal Request"), std::string::npos) << out;
        EXPECT_NE(out.find(row.decoded), std::string::npos) << out;
    }
    // 8 blocks of 512 bytes fill the 4096-byte buffer exactly. A good read after all the refusals
    // shows that none of them left the port stuck.
    EXPECT_EQ(s.rw(SCSIOP_READ, 0, 8, buf.data()).srb_status, SRB_STATUS_SUCCESS) << "the port goes on";
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciTranslate, WriteCacheSettingIsKeptAndRestoredAfterAReset)
{
    // A disk with a write cache and without WRITE BUFFER: the write-cache bit decides.
    Stack s;
    ASSERT_FALSE(s.port(0)->IdentifyData[82] & (1u << 12));
    // Sends a 4-byte header and the 12-byte caching page with PF set. The write cache bit is bit 2
    // of the page's byte 2, which is list[6].
    auto select = [&](bool wce) {
        std::vector<uint8_t> list = {0, 0, 0, 0, 0x08, 0x0A, uint8_t(wce ? 0x04 : 0), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return s.scsi(0, {SCSIOP_MODE_SELECT, 0x10, 0, 0, uint8_t(list.size()), 0}, list.data(), uint32_t(list.size()),
                      SRB_FLAGS_DATA_OUT);
    };
    // Off, on, off: three changes of one setting, so a list that appended would hold more than one
    // entry. The last one, 82h, is the SET FEATURES code that disables the write cache.
    ASSERT_EQ(select(false).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(s.hba->write_cache_enabled(0));
    ASSERT_EQ(select(true).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(select(false).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.port(0)->SettingsValid, 1u) << "one entry, replaced in place";
    EXPECT_EQ(s.port(0)->Settings[0][0], 0x82);
    // The disk forgets its setting on a COMRESET; the driver sends it again.
    s.hba->clear_commands(0);
    // The command record was emptied just before, so whatever it holds after the reset was sent
    // because of the reset.
    EXPECT_EQ(s.function(SRB_FUNCTION_RESET_BUS).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(s.waitState(0, START_COMPLETE));
    // The port can report START_COMPLETE while its chain is still running. The wait is bounded at
    // about 100 ms, and the checks below fail if the command never came.
    for (int i = 0; i < 100 && (s.port(0)->PortFlags & PORT_CHAIN_RUNNING); i++) s.sleepMs(1);
    auto cmds = s.hba->commands(0);
    // Has to be an ASSERT: back() on an empty vector is undefined.
    ASSERT_FALSE(cmds.empty());
    // EFh is SET FEATURES. It must be the last command recorded, with the value selected last
    // before the reset.
    EXPECT_EQ(cmds.back().command, 0xEF);
    EXPECT_EQ(cmds.back().features, 0x82);
    EXPECT_EQ(cmds.back().slot, 0);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciTranslate, PassThroughReturnsDescriptorSense)
{
    Stack s;
    // SMART RETURN STATUS with CK_COND: the result registers come back as an ATA Status Return
    // descriptor, also into a sense buffer too small for it.
    std::vector<uint8_t> cdb = {SCSIOP_ATA_PASSTHROUGH16, 0x06, 0x20, 0, 0xDA, 0, 0, 0, 0, 0, 0x4F, 0, 0xC2, 0xA0,
                                0xB0, 0};
    // 9 bytes hold the 8-byte header and the first byte of the descriptor; 32 hold the header and
    // the whole 14-byte descriptor, 22 in all.
    for (uint8_t senseLength : {uint8_t(9), uint8_t(32)}) {
        sp::Completion c = s.scsi(0, cdb, nullptr, 0, 0, senseLength);
        EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS | SRB_STATUS_AUTOSENSE_VALID);
        ASSERT_GE(c.sense.size(), 9u);
        // 72h marks current sense in descriptor format, and 09h at byte 8 is the type of the ATA
        // Status Return descriptor.
        EXPECT_EQ(c.sense[0], 0x72);
        EXPECT_EQ(c.sense[8], 0x09);
        if (senseLength < 22) continue;
        // LBA mid is at byte 9 of the descriptor and LBA high at byte 11. The SMART signature
        // 4Fh/C2h comes back unchanged from a disk that reports no exceeded threshold, and the
        // decoder joins it as lba=0xc24f00.
        EXPECT_EQ(c.sense[8 + 9], 0x4F);
        EXPECT_EQ(c.sense[8 + 11], 0xC2);
        ASSERT_TRUE(toolsInstalled("sg_decode_sense"));
        std::vector<uint8_t> bytes(c.sense.begin(), c.sense.begin() + 22);
        std::string out = runDecoder("sg_decode_sense --binary=", bytes);
        EXPECT_NE(out.find("ATA Status Return"), std::string::npos) << out;
        EXPECT_NE(out.find("lba=0xc24f00"), std::string::npos) << out;
    }
    // A failure whose ATA outcome is in the sense data answers SUCCESS with that sense; one without
    // stays a failure.
    std::vector<uint8_t> unknown = {SCSIOP_ATA_PASSTHROUGH16, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xFE, 0};
    sp::Completion c = s.scsi(0, unknown);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS | SRB_STATUS_AUTOSENSE_VALID);
    // Without CK_COND the key is looked up at byte 2, its place in fixed-format sense, and not at
    // byte 1 as in the descriptor format above.
    EXPECT_EQ(c.sense[2] & 0xF, 0x0B);
    std::string out = runDecoder("sg_decode_sense --binary=", std::vector<uint8_t>(c.sense.begin(), c.sense.begin() + 18));
    EXPECT_NE(out.find("Aborted Command"), std::string::npos) << out;
    // The same command is sent to a disk that is gone. No ATA outcome exists now, so the request
    // must not be turned into a success.
    s.hba->unplug(0);
    s.sleepMs(5);
    c = s.scsi(0, unknown);
    EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_NO_DEVICE);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// Counts the commands that REPORT LUNS causes: one IDENTIFY and then the log reads. Without device
// statistics one log read is enough; with them there are three, even when the disk turns out to
// have no date and time.
TEST(AhciTranslate, ReportLunsReadsTheLogsOfTheDisk)
{
    struct Case {
        bool statistics, dateTime;
        size_t logReads;
    } cases[] = {{true, true, 3}, {true, false, 3}, {false, false, 1}};
    for (const Case& tc : cases) {
        Stack s(StackOptions{.tune = [&](sim::ahci::HbaConfig& c) {
            c.ports[0].disk.device_statistics = tc.statistics;
            c.ports[0].disk.date_time = tc.dateTime;
        }});
        // Drops the commands of the port's start, so the count below covers REPORT LUNS alone.
        s.hba->clear_commands(0);
        std::vector<uint8_t> buf(64);
        sp::Completion c = s.scsi(0, {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, buf.data(), 64);
        ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
        // One LUN entry takes 8 bytes; with the 8-byte list header that makes the 16 transferred.
        EXPECT_EQ(buf[3], 8);
        EXPECT_EQ(c.transfer_length, 16u);
        auto cmds = s.hba->commands(0);
        ASSERT_EQ(cmds.size(), 1 + tc.logReads);
        EXPECT_EQ(cmds[0].command, 0xEC);
        EXPECT_EQ(s.port(0)->DateTimeSupported, tc.dateTime ? 1u : 0u);
    }
}

TEST(AhciTranslate, SmartControlRequests)
{
    Stack s;
    std::vector<uint8_t> v = ioctl(0x1B0500, 52);
    ASSERT_EQ(sendIoctl(s, v).srb_status, SRB_STATUS_SUCCESS);
    // The payload starts at byte 28, so this is its byte 3, the device map with bit 0 set for the
    // first device. The capability bits follow at payload byte 4.
    EXPECT_EQ(v[31], 0x01);
    EXPECT_EQ(get32(v.data() + 32), 7u);
    // RETURN STATUS: the result registers land at byte 44.
    std::vector<uint8_t> rs = ioctl(0x1B0502, 60);
    // The task file registers start at byte 32, after the header and a 4-byte size: features at
    // 32, LBA low, mid and high at 34 to 36, the command at 38. DAh with 4Fh/C2h under command B0h
    // is SMART RETURN STATUS.
    rs[32] = 0xDA;
    rs[35] = 0x4F;
    rs[36] = 0xC2;
    rs[38] = 0xB0;
    ASSERT_EQ(sendIoctl(s, rs).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(rs[44 + 3], 0x4F);
    EXPECT_EQ(rs[44 + 4], 0xC2);
    std::vector<uint8_t> captive = ioctl(0x1B0502, 60);
    // D4h starts a self-test and LBA low selects which. Bit 7 in 81h makes it captive, so the
    // command would stay busy until the test ends; the driver is expected to refuse it.
    captive[32] = 0xD4;
    captive[34] = 0x81;
    captive[38] = 0xB0;
    EXPECT_EQ(sendIoctl(s, captive).srb_status, SRB_STATUS_INVALID_REQUEST);
    std::vector<uint8_t> id = ioctl(0x1B0501, 44 + 512);
    ASSERT_EQ(sendIoctl(s, id).srb_status, SRB_STATUS_SUCCESS);
    uint16_t w83;
    // The IDENTIFY data follows the same 44-byte prefix as the registers above. Word 83 is at 44 +
    // 166 = 210, and its bit 10 reports 48-bit addressing.
    std::memcpy(&w83, id.data() + 44 + 83 * 2, 2);
    EXPECT_TRUE(w83 & (1u << 10));
    // Not for the controller: a target other than 0.
    std::vector<uint8_t> other = ioctl(0x1B0500, 52);
    EXPECT_EQ(sendIoctl(s, other, 1).srb_status, SRB_STATUS_SUCCESS);
    // The SRB itself succeeds here; the refusal is only in the return code of the control header,
    // at byte 20. Checking the SRB status alone would miss it.
    EXPECT_EQ(get32(other.data() + 20), 4u);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciTranslate, ControlRequestLengthsAreCheckedBeforeUse)
{
    Stack s;
    // Each case cuts or inflates one length or field. In the first, 36 bytes end in the middle of
    // the registers at 32 to 39, before the command at 38.
    struct Case {
        const char* name;
        uint32_t code, total;
        // Adjusts the zeroed payload before sending; null leaves it as built.
        std::function<void(std::vector<uint8_t>&)> fill;
        uint8_t status;
        int nrb;  // -1: not checked
    } cases[] = {
        {"SMART registers cut off", 0x1B0502, 36, nullptr, SRB_STATUS_INVALID_REQUEST, -1},
        {"NVCACHE shorter than its block", 0x1B0600, 60, nullptr, SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 2},
        {"hint count wrapping 32 bits", 0x1B0600, 200,
         [](std::vector<uint8_t>& b) {
             b[32] = 0xE0;
             // 2^23 entries: times an entry size of 512 bytes or more the product no longer fits
             // 32 bits, and a check done in that width could see a small length and accept it.
             uint32_t count = 0x00800000;
             std::memcpy(b.data() + 44, &count, 4);
         },
         SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 4},
        {"NVCACHE info too short", 0x1B0600, 90, [](std::vector<uint8_t>& b) { b[32] = 0xEC; },
         SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 2},
        {"hint subcommand 5", 0x1B0600, 200,
         [](std::vector<uint8_t>& b) {
             b[32] = 0xE0;
             b[76] = 0x63;
             b[77] = 5;
         },
         SRB_STATUS_BAD_FUNCTION, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<uint8_t> b = ioctl(tc.code, tc.total);
        if (tc.fill) tc.fill(b);
        sp::Completion c = sendIoctl(s, b);
        EXPECT_EQ(c.srb_status, tc.status);
        // The 36-byte case has to skip this, as bytes 40 to 43 lie outside its buffer.
        if (tc.nrb >= 0) {
            EXPECT_EQ(get32(b.data() + 40), uint32_t(tc.nrb));
        }
    }
    // The port itself refuses a header that claims more than the buffer holds.
    std::vector<uint8_t> b = ioctl(0x1B0500, 52);
    // The buffer holds 52 - 28 = 24 bytes of payload, while the header now claims 100.
    uint32_t length = 100;
    std::memcpy(b.data() + 24, &length, 4);
    EXPECT_EQ(sendIoctl(s, b).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

}  // namespace ahcitest
