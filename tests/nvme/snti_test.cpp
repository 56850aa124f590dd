// SCSI translation of a namespace: the dispatcher's refusals, identification and capacity answers,
// the data commands with their PRP entries, and the completion status mapping.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "decoder.h"
#include "nvme_fixture.h"

using namespace nvmetest;
using testtools::runDecoder;
using testtools::toolsInstalled;

namespace {

// The flag in this value matters: a request whose sense buffer is too small ends with plain
// `SRB_STATUS_INVALID_REQUEST`, and one test below relies on that difference.
constexpr uint8_t kInvalidWithSense = SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID;

// `result` tells SNTI_CHECK_CONDITION from SNTI_UNSUPPORTED, a difference visible to the driver's
// caller alone: the SRB and SCSI status expected of the two are the same. The CDB is a vector
// because the rows range from 6 to 16 bytes.
struct Refusal {
    const char* name;
    std::vector<uint8_t> cdb;
    SntiResult result;
    uint8_t key, asc, ascq;
};

// Besides the sense codes, each row checks that the request leaves no trace: a transfer length of
// 0 and an NVMe command still zero, so nothing half-built could be submitted later.
TEST(SntiDispatch, RefusesWithSenseAndNothingTransferred)
{
    const Refusal cases[] = {
        {"NACA on TEST UNIT READY", {0x00, 0, 0, 0, 0, 0x04}, SNTI_CHECK_CONDITION, 0x05, 0x24, 0},
        {"NACA on READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0x04}, SNTI_CHECK_CONDITION, 0x05, 0x24, 0},
        {"FORMAT UNIT", {0x04, 0, 0, 0, 0, 0}, SNTI_UNSUPPORTED, 0x05, 0x20, 0},
        {"SECURITY PROTOCOL IN", {0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SNTI_UNSUPPORTED, 0x05, 0x20, 0},
        {"VERIFY(10) unknown to the control-byte check", {0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SNTI_UNSUPPORTED, 0x05,
         0x20, 0},
        {"PERSISTENT RESERVE IN without reservations", {0x5E, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SNTI_UNSUPPORTED, 0x05,
         0x20, 0},
        {"SERVICE ACTION IN(16) with reserved bits", {0x9E, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         SNTI_UNSUPPORTED, 0x05, 0x24, 0},
        {"INQUIRY page code without EVPD", {0x12, 0, 0x80, 0, 64, 0}, SNTI_CHECK_CONDITION, 0x05, 0x24, 0},
        {"INQUIRY unknown VPD page", {0x12, 1, 0x86, 0, 64, 0}, SNTI_CHECK_CONDITION, 0x05, 0x24, 0},
        {"UNMAP with ANCHOR", {0x42, 1, 0, 0, 0, 0, 0, 0, 24, 0}, SNTI_UNSUPPORTED, 0x05, 0x24, 0},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Controller ctl;
        Request r(ctl, {}, 64);
        // The row's CDB is copied over the empty one the request was created with, since its
        // length differs from row to row.
        std::memcpy(SrbGetCdb(r.srb)->AsByte, c.cdb.data(), c.cdb.size());
        // UNMAP gets a valid parameter list, so that the ANCHOR bit is what remains to be refused.
        // The CDB length of 24 is the 8-byte header plus one 16-byte descriptor.
        if (c.cdb[0] == 0x42) {
            putBe(r.data + 2, 16, 2);  // one descriptor of one block
            putBe(r.data + 8 + 8, 1, 4);
        }
        EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), c.result);
        EXPECT_EQ(r.srbStatus(), kInvalidWithSense);
        EXPECT_EQ(r.scsiStatus(), SCSISTAT_CHECK_CONDITION);
        // 70h is current sense in fixed format. The additional length of 0Ah in byte 7 makes 8 +
        // 10 = 18 bytes in total.
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[7], 0x0A);
        EXPECT_EQ(r.senseKey(), c.key);
        EXPECT_EQ(r.asc(), c.asc);
        EXPECT_EQ(r.ascq(), c.ascq);
        EXPECT_EQ(r.transferLength(), 0u);
        EXPECT_EQ(r.ext->command.OPC, 0) << "a refused request leaves no command";
        EXPECT_EQ(r.ext->command.CDW10, 0u);
    }
}

// A wrong path, a wrong target, a LUN without a namespace and a hidden slot must give the host the
// same answer, an illegal request with ASC 24h.
TEST(SntiDispatch, NoNamespaceForOtherPathsTargetsOrHiddenSlots)
{
    Controller ctl;
    for (int variant = 0; variant < 4; variant++) {
        SCOPED_TRACE(variant);
        Request r(ctl, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
        // The controller is shared by the four variants, so the slot is made visible again before
        // one of them hides it.
        ctl.lun(0)->slotState = LUN_VISIBLE;
        if (variant == 0) r.setAddress(1, 0, 0);
        if (variant == 1) r.setAddress(0, 1, 0);
        if (variant == 2) r.setAddress(0, 0, 200);
        if (variant == 3) ctl.lun(0)->slotState = LUN_HIDDEN;
        EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), SNTI_CHECK_CONDITION);
        EXPECT_EQ(r.srbStatus(), kInvalidWithSense);
        EXPECT_EQ(r.senseKey(), 0x05);
        EXPECT_EQ(r.asc(), 0x24);
    }
}

// The answer comes from the driver's own state and not from a command: success when running, and
// sense 02h/04h/00h (not ready) while the state machine is still at an initialization step.
TEST(SntiDispatch, TestUnitReadyFollowsTheControllerState)
{
    Controller ctl;
    Request ready(ctl, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), ready.srb), SNTI_COMPLETED);
    EXPECT_EQ(ready.srbStatus(), SRB_STATUS_SUCCESS);

    ctl.ae->DriverState = NVMeStateIdentifyNamespace;
    Request starting(ctl, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), starting.srb), SNTI_CHECK_CONDITION);
    EXPECT_EQ(starting.srbStatus(), kInvalidWithSense);
    EXPECT_EQ(starting.senseKey(), 0x02);
    EXPECT_EQ(starting.asc(), 0x04);
    EXPECT_EQ(starting.ascq(), 0x00);
}

// The list is an 8-byte header and one 8-byte entry for LUN 0, which is all zeros. Byte 3 states a
// list length of 8 even when the 8-byte buffer has no room for the entry.
TEST(SntiDispatch, ReportLunsWritesOnlyWithinTheTransferLength)
{
    Controller ctl;
    for (uint32_t length : {8u, 16u, 24u}) {
        Request r(ctl, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, length);
        // The 0xEE fill shows that the driver clears the bytes itself, and it extends 8 bytes
        // beyond the transfer so that a write past the end is noticed.
        std::memset(r.data, 0xEE, length + 8);
        EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), SNTI_COMPLETED);
        EXPECT_EQ(r.srbStatus(), SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.transferLength(), length);
        // At length 24 the bytes after the 16-byte answer must be zero as well, and the transfer
        // length stays 24.
        std::vector<uint8_t> expect(length, 0);
        expect[3] = 8;
        EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + length), expect);
        EXPECT_EQ(r.data[length], 0xEE) << "nothing written past the buffer";
    }
}

// Fixed-format sense takes 18 bytes. With a 17-byte buffer the driver must write none of it and
// leave the autosense flag off, yet the request still fails with CHECK CONDITION.
TEST(SntiDispatch, SenseNeedsEighteenBytesButStatusIsSetAnyway)
{
    Controller ctl;
    Request r(ctl, {0x04, 0, 0, 0, 0, 0}, 0, true, 0, 17);
    std::memset(r.sense, 0xAA, sizeof(r.sense));
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), SNTI_UNSUPPORTED);
    EXPECT_EQ(r.srbStatus(), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(r.scsiStatus(), SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r.sense[0], 0xAA);
}

TEST(SntiDispatch, ClassicRequestFormIsTranslatedToo)
{
    Controller ctl;
    // The `false` selects the classic SRB layout instead of the extended one. The driver reads the
    // CDB, data and status through accessors, so both forms have to give the same answers.
    Request r(ctl, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, false);
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), SNTI_COMPLETED);
    EXPECT_EQ(r.srbStatus(), SRB_STATUS_SUCCESS);
    // The fixture's default namespace has 1000 blocks, so the last block address is 999.
    EXPECT_EQ(getBe(r.data, 4), 999u);
    Request bad(ctl, {0x04, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), bad.srb), SNTI_UNSUPPORTED);
    EXPECT_EQ(bad.srbStatus(), kInvalidWithSense);
}

// ---- INQUIRY and VPD -------------------------------------------------------------------------------
std::vector<uint8_t> inquiry(Controller& ctl, bool evpd, uint8_t page, uint16_t alloc, uint32_t buffer = 255)
{
    Request r(ctl, {0x12, (uint8_t)(evpd ? 1 : 0), page, (uint8_t)(alloc >> 8), (uint8_t)alloc, 0}, buffer);
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), SNTI_COMPLETED);
    EXPECT_EQ(r.srbStatus(), SRB_STATUS_SUCCESS);
    return r.data != nullptr ? r.returned() : std::vector<uint8_t>();
}

TEST(SntiInquiry, StandardDataAndItsLengths)
{
    Controller ctl;
    // Byte 2 claims SPC-4, byte 3 combines HiSUP with response format 2, and byte 7 is CmdQue.
    // Byte 4 is 1Fh = 31, the bytes that follow it in a 36-byte page (36 - 5).
    std::vector<uint8_t> expect = {0x00, 0x00, 0x06, 0x12, 0x1F, 0x00, 0x00, 0x02};
    // Vendor and product are fixed fields of 8 and 16 characters, so the model name is cut after
    // "Simulate".
    for (char c : std::string("NVMe    Pellmor Simulate")) expect.push_back((uint8_t)c);
    for (char c : std::string(".2.3")) expect.push_back((uint8_t)c);
    EXPECT_EQ(inquiry(ctl, false, 0, 36), expect);
    EXPECT_EQ(inquiry(ctl, false, 0, 255), expect) << "the page is 36 bytes";
    EXPECT_EQ(inquiry(ctl, false, 0, 5), std::vector<uint8_t>(expect.begin(), expect.begin() + 5));
    EXPECT_TRUE(inquiry(ctl, false, 0, 0).empty());
    // The allocation length never stretches the transfer past the host's buffer.
    EXPECT_EQ(inquiry(ctl, false, 0, 255, 20), std::vector<uint8_t>(expect.begin(), expect.begin() + 20));
    EXPECT_EQ(sp::device_queue_depth(ctl.stack.adapter, 0, 0, 0), 254u);
}

// With "12345 78" the first blank is at index 5, so the revision is the four bytes before it,
// "2345". Without a blank the last four of the eight are taken, and "1.0" has just three, so it is
// padded with a space.
TEST(SntiInquiry, ProductRevisionIsTheFourPrintableFirmwareBytesBeforeTheFirstBlank)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ABCDEFGH", "EFGH"}, {"1.0     ", "1.0 "}, {"1.2.3   ", ".2.3"}, {"12345 78", "2345"}};
    for (auto [fr, rev] : cases) {
        Controller ctl;
        std::memcpy(ctl.ae->identifyController + IDCTL_FR, fr, 8);
        std::vector<uint8_t> page = inquiry(ctl, false, 0, 36);
        EXPECT_EQ(std::string(page.begin() + 32, page.end()), rev) << fr;
    }
}

TEST(SntiInquiry, FixedVpdPages)
{
    Controller ctl;
    // Page 00h must list the pages that the driver answers, itself included. A page added to the
    // driver has to be added here too, with the length in byte 3.
    EXPECT_EQ(inquiry(ctl, true, 0x00, 255), (std::vector<uint8_t>{0, 0, 0, 6, 0, 0x80, 0x83, 0xB0, 0xB1, 0xB2}));

    std::vector<uint8_t> b0 = inquiry(ctl, true, 0xB0, 255);
    ASSERT_EQ(b0.size(), 64u);
    // The first four bytes read as one number: page code B0h and length 3Ch. 60 bytes plus the
    // 4-byte header give the size of 64.
    EXPECT_EQ(getBe(b0.data(), 4), 0x00B0003Cu);
    EXPECT_EQ(getBe(b0.data() + 20, 4), 0xFFFFu);
    EXPECT_EQ(getBe(b0.data() + 24, 4), 256u);

    std::vector<uint8_t> b1 = inquiry(ctl, true, 0xB1, 255);
    ASSERT_EQ(b1.size(), 64u);
    EXPECT_EQ(getBe(b1.data(), 4), 0x00B1003Cu);
    // A medium rotation rate of 1 means a non-rotating medium.
    EXPECT_EQ(getBe(b1.data() + 4, 2), 1u);

    // 84h is LBPU (bit 7) with LBPRZ (bit 2), followed by provisioning type 1. These depend on the
    // controller's Dataset Management support, as the change to ONCS below shows.
    EXPECT_EQ(inquiry(ctl, true, 0xB2, 255), (std::vector<uint8_t>{0, 0xB2, 0, 4, 0, 0x84, 1, 0}));
    putLe(ctl.ae->identifyController + IDCTL_ONCS, 0, 2);
    EXPECT_EQ(inquiry(ctl, true, 0xB2, 255), (std::vector<uint8_t>{0, 0xB2, 0, 4, 0, 0, 0, 0}));
    // Bit 0 of NSFEAT marks thin provisioning. It changes the provisioning type to 2 on its own,
    // even though unmap support is still switched off.
    ctl.lun()->identifyNamespace[IDNS_NSFEAT] = 1;
    EXPECT_EQ(inquiry(ctl, true, 0xB2, 255), (std::vector<uint8_t>{0, 0xB2, 0, 4, 0, 0, 2, 0}));
    b0 = inquiry(ctl, true, 0xB0, 255);
    // Eight bytes are read at once to cover both limits: the LBA count at 20 and the descriptor
    // count at 24.
    EXPECT_EQ(getBe(b0.data() + 20, 8), 0u) << "no unmap limits without Dataset Management";
}

// Steps through the three sources in rising priority on one controller: serial number, EUI-64,
// NGUID. The EUI-64 stays set when the NGUID is added, so the last form also shows that the NGUID
// wins.
TEST(SntiInquiry, UnitSerialNumberForms)
{
    Controller ctl;
    ctl.lun()->namespaceId = 10;
    std::vector<uint8_t> page = inquiry(ctl, true, 0x80, 255);
    EXPECT_EQ(page[1], 0x80);
    // 20 characters of serial number, an underscore, 8 hex digits of the namespace id and a period
    // make 30. Namespace 10 prints as 0000000A.
    EXPECT_EQ(page[3], 30);
    EXPECT_EQ(std::string(page.begin() + 4, page.end()), "SN0123456789ABCDEFGH_0000000A.");

    for (int i = 0; i < 8; i++) ctl.lun()->identifyNamespace[IDNS_EUI64 + i] = (uint8_t)(0xA0 + i);
    page = inquiry(ctl, true, 0x80, 255);
    EXPECT_EQ(std::string(page.begin() + 4, page.end()), "A0A1_A2A3_A4A5_A6A7.");

    for (int i = 0; i < 16; i++) ctl.lun()->identifyNamespace[IDNS_NGUID + i] = (uint8_t)(0x10 * i + 0x0F);
    page = inquiry(ctl, true, 0x80, 255);
    // 32 hex digits, 7 underscores between groups of four and the closing period make 40.
    EXPECT_EQ(page[3], 40);
    EXPECT_EQ(std::string(page.begin() + 4, page.end()), "0F1F_2F3F_4F5F_6F7F_8F9F_AFBF_CFDF_EFFF.");
    EXPECT_EQ(inquiry(ctl, true, 0x80, 10).size(), 10u);
}

// The designators of page 83h as (code set, type, length) triples.
std::vector<std::array<int, 3>> designators(const std::vector<uint8_t>& page)
{
    std::vector<std::array<int, 3>> out;
    for (size_t at = 4; at + 4 <= page.size(); at += 4 + page[at + 3]) {
        out.push_back({page[at] & 0xF, page[at + 1] & 0xF, page[at + 3]});
    }
    return out;
}

// Covers the combinations of controller version, EUI-64 and NGUID that change the page. Version
// 1.0 controllers keep serial-number forms next to the namespace identifiers, later ones use the
// identifiers alone, and with both identifiers present the NGUID takes the name and EUI entries.
TEST(SntiInquiry, DeviceIdentificationCases)
{
    struct Case {
        bool v1, e, g;
        int pageLength;
        std::vector<std::array<int, 3>> expect;
    };
    // The triples are code set, type and length. The T10 forms start with 24 characters of vendor
    // and product: 24 + 16 hex digits = 40 for the EUI-64, and 24 + 32 = 56 for the NGUID.
    const std::array<int, 3> naa = {1, 3, 16}, t10Serial = {2, 1, 49}, t10Eui = {2, 1, 40}, t10Nguid = {2, 1, 56},
                             nameSerial = {3, 8, 68}, nameEui = {3, 8, 20}, nameNguid = {3, 8, 36},
                             eui8 = {1, 2, 8}, eui16 = {1, 2, 16};
    // The page length is the sum of the designators with 4 header bytes each. In the first row
    // that is 20 + 53 + 72 = 145. In the last row no identifier exists, and the page is a bare
    // header.
    const Case cases[] = {
        {true, false, false, 145, {naa, t10Serial, nameSerial}},
        {true, false, true, 133, {naa, t10Serial, nameNguid, eui16}},
        {true, true, true, 133, {naa, t10Serial, nameNguid, eui16}},
        {true, true, false, 109, {naa, t10Serial, nameEui, eui8}},
        {false, true, false, 100, {naa, t10Eui, nameEui, eui8}},
        {false, true, true, 140, {naa, t10Nguid, nameNguid, eui16}},
        {false, false, true, 120, {t10Nguid, nameNguid, eui16}},
        {false, false, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "v1=" << c.v1 << " e=" << c.e << " g=" << c.g);
        Controller ctl;
        ctl.ae->VsAtFind = c.v1 ? 0x00010000 : 0x00010200;
        // One nonzero byte makes an identifier count as present. It is the last byte here and the
        // first one for the NGUID, so a test of the first byte alone would miss the EUI-64.
        if (c.e) ctl.lun()->identifyNamespace[IDNS_EUI64 + 7] = 0x42;
        if (c.g) ctl.lun()->identifyNamespace[IDNS_NGUID] = 0x99;
        std::vector<uint8_t> page = inquiry(ctl, true, 0x83, 255);
        EXPECT_EQ(page[3], c.pageLength);
        EXPECT_EQ(page.size(), (size_t)c.pageLength + 4);
        EXPECT_EQ(designators(page), c.expect);
    }
}

TEST(SntiInquiry, DeviceIdentificationSerialFormBytes)
{
    Controller ctl;
    ctl.ae->VsAtFind = 0x00010000;
    std::vector<uint8_t> page = inquiry(ctl, true, 0x83, 255);
    // NAA 6, OUI 52 54 00, VID 1B36, the first 52 bits of "SN0123" + '4' high nibble, NSID 1.
    const std::vector<uint8_t> naa = {0x65, 0x25, 0x40, 0x01, 0xB3, 0x65, 0x34, 0xE3,
                                      0x03, 0x13, 0x23, 0x33, 0x00, 0x00, 0x00, 0x01};
    // Offset 8 skips the page header and the first designator's header. The hex digits add up to 1
    // + 6 + 4 + 13 + 8 = 32, which is 16 bytes.
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + 8, page.begin() + 24), naa);
    // The first designator ends at 24, so this one's text starts at 28. Its 49 characters end at
    // 77, which puts the text of the third at 81.
    std::string t10(page.begin() + 28, page.begin() + 28 + 49);
    EXPECT_EQ(t10, std::string("NVMe    Pellmor Simulate") + "1B36" + "534E303132333" + "00000001");
    std::string name(page.begin() + 81, page.begin() + 81 + 68);
    // The model name keeps its full 40 characters with trailing blanks, so the string has 20 + 4 +
    // 40 + 4 = 68 characters.
    EXPECT_EQ(name, std::string("SN0123456789ABCDEFGH") + "0001" + "Pellmor Simulated NVMe Controller       " + "1B36");

    // Designators stop once the allocation length is covered.
    std::vector<uint8_t> head = inquiry(ctl, true, 0x83, 24);
    EXPECT_EQ(head.size(), 24u);
    // The page length still states the full 145 even though just the first designator was
    // returned, so a host can ask again with a larger buffer.
    EXPECT_EQ(head[3], 145);
    EXPECT_EQ(inquiry(ctl, true, 0x83, 4).size(), 4u);
}

// ---- READ CAPACITY -------------------------------------------------------------------------------
TEST(SntiCapacity, ReadCapacityTenAndSixteen)
{
    // The 10-byte command has 32 bits for the last block address and answers FFFFFFFFh when it
    // does not fit, as for 2^33 blocks. At exactly 2^32 blocks the last address is FFFFFFFFh by
    // itself, so the two cases look alike there and the 16-byte command tells them apart.
    struct Case {
        uint64_t nsze;
        uint8_t lbads;
        uint32_t last10;
        uint64_t last16;
    };
    const Case cases[] = {
        {1000, 9, 999, 999},
        {1ull << 33, 12, 0xFFFFFFFF, (1ull << 33) - 1},
        {0x100000000ull, 9, 0xFFFFFFFF, 0xFFFFFFFF},
        {0, 9, 0, 0},  // an empty namespace never reports 2^64 - 1 blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nsze);
        Controller ctl;
        ctl.setNamespace(0, 1, c.nsze, c.lbads);
        Request r10(ctl, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r10.srb), SNTI_COMPLETED);
        EXPECT_EQ(r10.transferLength(), 8u);
        EXPECT_EQ(getBe(r10.data, 4), c.last10);
        EXPECT_EQ(getBe(r10.data + 4, 4), 1u << c.lbads);

        Request r16(ctl, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
        EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r16.srb), SNTI_COMPLETED);
        EXPECT_EQ(r16.transferLength(), 32u);
        EXPECT_EQ(getBe(r16.data, 8), c.last16);
        EXPECT_EQ(getBe(r16.data + 8, 4), 1u << c.lbads);
        // Bit 6 of byte 14 is LBPRZ, and the whole byte is compared.
        EXPECT_EQ(r16.data[14], 0x40);
    }
}

// Beyond the protection bits, this checks the two lengths that limit an answer and a block size
// that the driver does not accept.
TEST(SntiCapacity, ProtectionBitsLengthsAndSmallBlocks)
{
    // Indexed by the protection type in DPS. PROT_EN is bit 0 and P_TYPE, from bit 1, holds the
    // type less one: type 3 gives 2 * 2 + 1 = 5. The reserved types 4 to 7 keep PROT_EN with a
    // P_TYPE of 0.
    const uint8_t protection[8] = {0x00, 0x01, 0x03, 0x05, 0x01, 0x01, 0x01, 0x01};
    for (int dps = 0; dps < 8; dps++) {
        Controller ctl;
        ctl.lun()->identifyNamespace[IDNS_DPS] = (uint8_t)dps;
        Request r(ctl, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
        SntiTranslateCommand(ctl.ae.get(), r.srb);
        EXPECT_EQ(r.data[12], protection[dps]) << dps;
    }
    Controller ctl;
    // First the allocation length of 12 is below the 32-byte buffer, then a buffer of 16 is below
    // the allocation length of 32. The smaller value wins both times.
    Request shortAlloc(ctl, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 32);
    SntiTranslateCommand(ctl.ae.get(), shortAlloc.srb);
    EXPECT_EQ(shortAlloc.transferLength(), 12u);
    Request shortBuffer(ctl, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 16);
    SntiTranslateCommand(ctl.ae.get(), shortBuffer.srb);
    EXPECT_EQ(shortBuffer.transferLength(), 16u);
    // Without a buffer the command still completes, and the driver must not touch the missing
    // data.
    Request none(ctl, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), none.srb), SNTI_COMPLETED);
    EXPECT_EQ(none.transferLength(), 0u);

    // Blocks smaller than 512 bytes are refused with sense 09h/44h and no capacity is reported.
    ctl.setNamespace(0, 1, 1000, 8);  // 256-byte blocks
    Request small(ctl, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), small.srb), SNTI_CHECK_CONDITION);
    EXPECT_EQ(small.srbStatus(), kInvalidWithSense);
    EXPECT_EQ(small.senseKey(), 0x09);
    EXPECT_EQ(small.asc(), 0x44);
}

// ---- READ and WRITE ----------------------------------------------------------------------------
struct RwCase {
    const char* name;
    std::vector<uint8_t> cdb;
    uint32_t transferLength;
    SntiResult result;
    uint8_t srbStatus;
    uint8_t opcode;
    uint32_t cdw10, cdw11, cdw12;
    uint32_t finalLength;
    uint8_t asc;
};

TEST(SntiReadWrite, CdbParsingAndRangeChecks)
{
    // FUA is bit 30 of CDW12. The low 16 bits of that word hold the number of blocks less one, so
    // 256 blocks appear as 255 and a single block as 0.
    const uint32_t fua = 1u << 30;
    // The namespace has 1000 blocks, so 3E7h = 999 is its last one. Starting there, one block
    // passes and two are refused. The wrapping row would reach LBA 1 if start and count were
    // simply added in 64 bits, so the driver must not rely on that sum.
    const RwCase cases[] = {
        {"READ(6) masks the LBA to 21 bits and 0 blocks mean 256", {0x08, 0xE0, 0x00, 0x05, 0x00, 0}, 256 * 512,
         SNTI_COMMAND_BUILT, 0, 0x02, 5, 0, 255 | fua, 256 * 512, 0},
        {"WRITE(6) always carries FUA", {0x0A, 0, 0, 0x10, 1, 0}, 512, SNTI_COMMAND_BUILT, 0, 0x01, 16, 0, 0 | fua,
         512, 0},
        {"READ(10) FUA bit", {0x28, 0x08, 0, 0, 0, 7, 0, 0, 2, 0}, 1024, SNTI_COMMAND_BUILT, 0, 0x02, 7, 0, 1 | fua,
         1024, 0},
        {"READ(10) of 0 blocks completes at once", {0x28, 0, 0, 0, 0, 7, 0, 0, 0, 0}, 512, SNTI_COMPLETED,
         SRB_STATUS_SUCCESS, 0, 0, 0, 0, 0, 0},
        {"READ(12)", {0xA8, 0, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0}, 1536, SNTI_COMMAND_BUILT, 0, 0x02, 9, 0, 2, 1536, 0},
        {"READ(16) of the last block", {0x88, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 0, 1, 0, 0}, 512,
         SNTI_COMMAND_BUILT, 0, 0x02, 999, 0, 0, 512, 0},
        {"READ(16) past the end", {0x88, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 0, 2, 0, 0}, 1024,
         SNTI_CHECK_CONDITION, kInvalidWithSense, 0, 0, 0, 0, 0, 0x21},
        {"READ(16) whose LBA + count wraps", {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0},
         1024, SNTI_CHECK_CONDITION, kInvalidWithSense, 0, 0, 0, 0, 0, 0x21},
        {"WRITE(16) count larger than the namespace", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE9, 0, 0},
         1001 * 512, SNTI_CHECK_CONDITION, kInvalidWithSense, 0, 0, 0, 0, 0, 0x21},
        {"WRITE(10) with a longer transfer is cut to the blocks", {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 4096,
         SNTI_COMMAND_BUILT, 0, 0x01, 1, 0, 0, 512, 0},
        {"WRITE(10) with a shorter transfer overruns", {0x2A, 0, 0, 0, 0, 1, 0, 0, 2, 0}, 512, SNTI_CHECK_CONDITION,
         SRB_STATUS_DATA_OVERRUN | SRB_STATUS_AUTOSENSE_VALID, 0, 0, 0, 0, 0, 0x24},
    };
    for (const RwCase& c : cases) {
        SCOPED_TRACE(c.name);
        Controller ctl;
        Request r(ctl, {}, c.transferLength);
        std::memcpy(SrbGetCdb(r.srb)->AsByte, c.cdb.data(), c.cdb.size());
        // The list describes the full transfer, even in the row where the driver cuts the request
        // from 4096 bytes to one block.
        r.buildSgList(c.transferLength);
        EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), c.result);
        EXPECT_EQ(r.srbStatus(), c.srbStatus);
        EXPECT_EQ(r.ext->command.OPC, c.opcode);
        EXPECT_EQ(r.ext->command.CDW10, c.cdw10);
        EXPECT_EQ(r.ext->command.CDW11, c.cdw11);
        EXPECT_EQ(r.ext->command.CDW12, c.cdw12);
        // A built command reports the bytes that the blocks need, while refused and empty requests
        // report 0. The host learns from this value how much data moved.
        EXPECT_EQ(r.transferLength(), c.finalLength);
        if (c.result == SNTI_COMMAND_BUILT) {
            EXPECT_EQ(r.ext->command.NSID, 1u);
            EXPECT_EQ(r.ext->onAdminQueue, 0);
        }
        if (c.asc != 0) {
            EXPECT_EQ(r.senseKey(), 0x05);
            EXPECT_EQ(r.asc(), c.asc);
        }
        if (c.result == SNTI_COMPLETED) {
            EXPECT_EQ(r.scsiStatus(), SCSISTAT_GOOD);
        }
    }
}

// The namespace has 2^20 blocks, so its size cannot be the reason for the refusal. The driver does
// not accept this count even though 65535 would still fit the 16-bit field.
TEST(SntiReadWrite, CountOf65536IsRefusedEvenWhenTheBufferAllows)
{
    Controller ctl;
    ctl.setNamespace(0, 1, 1ull << 20, 9);
    // The request is created without data and then claims 32 MiB. That works because the refusal
    // comes before the data is looked at.
    Request r(ctl, {0xA8, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 0);
    SrbSetDataTransferLength(r.srb, 65536u * 512);
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), SNTI_CHECK_CONDITION);
    EXPECT_EQ(r.asc(), 0x21);
}

// PRP entries: PRP1 carries the offset, PRP2 the second page, or all further pages go to the list.
TEST(SntiReadWrite, PrpEntriesFollowThePhysicalPages)
{
    // The page count follows from offset plus length rounded up to 4096: 512 + 3584 fills one page
    // exactly, while 512 + 4096 = 4608 needs two.
    struct Case {
        uint32_t offset, length, pages;
    };
    // The last row gives 33 pages: one in PRP1 and 32 in the list, which is as many as the list
    // can hold.
    const Case cases[] = {{0, 4096, 1}, {512, 3584, 1}, {512, 4096, 2}, {512, 8192, 3}, {512, 9000, 3},
                          {0, 0x20000, 32}, {512, 0x20000, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        Controller ctl;
        ctl.setNamespace(0, 1, 1 << 20, 9);
        // Whole blocks are requested: 9000 bytes become 17 blocks or 8704 bytes. With the offset
        // that is 9216 and still three pages.
        uint32_t blocks = c.length / 512;
        Request r(ctl, {0x28, 0, 0, 0, 0, 0, 0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0}, c.length, true, c.offset);
        r.buildSgList(c.length);
        ASSERT_EQ(SntiTranslateCommand(ctl.ae.get(), r.srb), SNTI_COMMAND_BUILT);
        auto& pm = sim::PhysMem::instance();
        // Subtracting the offset goes back to the start of the first page. PRP entries after the
        // first must point at page starts.
        auto pageOf = [&](uint32_t i) { return pm.phys(r.data - c.offset + 4096ull * i); };
        EXPECT_EQ(r.ext->prpEntryCount, c.pages);
        EXPECT_EQ(r.ext->command.PRP1, pm.phys(r.data));
        if (c.pages == 1) {
            EXPECT_EQ(r.ext->command.PRP2, 0u);
        } else if (c.pages == 2) {
            EXPECT_EQ(r.ext->command.PRP2, pageOf(1));
        } else {
            EXPECT_EQ(r.ext->command.PRP2, 0u) << "the submission points PRP2 at the entry's list";
            // The list begins with the second page, because PRP1 already covers the first. Hence
            // the shift by one.
            for (uint32_t i = 1; i < c.pages; i++) EXPECT_EQ(r.ext->prpList[i - 1], pageOf(i)) << i;
        }
    }
}

TEST(SntiReadWrite, DataPointersThatCannotBeBuiltAreRefused)
{
    // More pages than a command entry's PRP list holds (32 entries at the default transfer size).
    Controller ctl;
    ctl.setNamespace(0, 1, 1 << 20, 9);
    // 108h blocks are 21000h bytes. With the offset of 512 they touch 34 pages, which would need
    // 33 list entries, one more than there is room for.
    Request tooBig(ctl, {0x28, 0, 0, 0, 0, 0, 0, 0x01, 0x08, 0}, 0x21000, true, 512);
    tooBig.buildSgList(0x21000);
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), tooBig.srb), SNTI_CHECK_CONDITION);
    EXPECT_EQ(tooBig.srbStatus(), kInvalidWithSense);
    // The opcode and block address must be cleared again, since the failure shows up after the CDB
    // was already parsed.
    EXPECT_EQ(tooBig.ext->command.OPC, 0);
    EXPECT_EQ(tooBig.ext->command.CDW10, 0u);

    // A middle element that is not whole pages.
    Request ragged(ctl, {0x28, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 3 * 4096);
    auto& pm = sim::PhysMem::instance();
    // The three elements add up to the 12288 bytes of 24 blocks, so the length is right. The
    // second one stops in the middle of a page, and PRP entries cannot describe such a gap.
    ragged.setSgList({{pm.phys(ragged.data), 4096}, {pm.phys(ragged.data + 4096), 2048},
                      {pm.phys(ragged.data + 8192), 4096 + 2048}});
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), ragged.srb), SNTI_CHECK_CONDITION);

    // No scatter-gather list at all for a data transfer.
    Request noList(ctl, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
    // Without a list there is nothing to build PRP entries from, and the request must be refused
    // and not sent with empty data pointers.
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), noList.srb), SNTI_CHECK_CONDITION);
}

// A request from the port has no frame list: the translation takes StorPort's, page by page.
TEST(SntiReadWrite, StorPortListIsUsedWithoutAFrameList)
{
    Controller ctl;
    // The data starts 512 bytes into the vector, and the extra 512 bytes make room for that.
    std::vector<uint8_t> buffer(3 * 4096 + 512);
    uint8_t* data = buffer.data() + 512;
    for (size_t i = 0; i < 3 * 4096; i++) data[i] = (uint8_t)(i * 7 + 1);
    ASSERT_EQ(ctl.stack.io(SCSIOP_WRITE, 8, 24, data).srb_status, SRB_STATUS_SUCCESS);
    std::vector<uint8_t> media(3 * 4096);
    // Reading the media directly leaves the driver's read path out of the comparison, so a mapping
    // error shared by reads and writes could not hide.
    ASSERT_TRUE(ctl.stack.media->read(8, 24, media.data()).ok());
    EXPECT_EQ(0, std::memcmp(media.data(), data, media.size()));
}

// ---- SYNCHRONIZE CACHE and UNMAP ----------------------------------------------------------------
TEST(SntiFlush, FlushOnlyWithAVolatileCache)
{
    Controller ctl;
    // The fixture's controller reports a volatile write cache, so the SCSI command becomes an NVMe
    // Flush and stays pending until that completes.
    Request withCache(ctl, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), withCache.srb), SNTI_COMMAND_BUILT);
    EXPECT_EQ(withCache.srbStatus(), SRB_STATUS_PENDING);
    EXPECT_EQ(withCache.ext->command.OPC, NVME_IO_FLUSH);
    EXPECT_EQ(withCache.ext->command.NSID, 1u);

    // Without a write cache there is nothing to flush and the request completes at once. This half
    // uses the 16-byte command, so both CDB forms are covered.
    ctl.ae->identifyController[IDCTL_VWC] = 0;
    Request noCache(ctl, {0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), noCache.srb), SNTI_COMPLETED);
    EXPECT_EQ(noCache.srbStatus(), SRB_STATUS_SUCCESS);
}

struct Descriptor {
    uint64_t lba;
    uint32_t count;
};

// Builds the UNMAP parameter list: an 8-byte header with the descriptor length at offset 2, then
// 16 bytes per descriptor. UINT32_MAX for `bdl` or `transfer` means the value that fits the list;
// other values create mismatches on purpose. `holder` owns the request, so the returned pointer is
// valid just as long as it is.
Request* unmapRequest(Controller& ctl, std::unique_ptr<Request>& holder, const std::vector<Descriptor>& ds,
                      uint32_t bdl = UINT32_MAX, uint32_t transfer = UINT32_MAX)
{
    uint32_t bytes = 8 + 16 * (uint32_t)ds.size();
    // The spare 4096 bytes keep an overridden transfer length inside the allocation.
    holder = std::make_unique<Request>(ctl, std::initializer_list<uint8_t>{0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                       std::max(bytes, 8u) + 4096);
    SrbSetDataTransferLength(holder->srb, transfer == UINT32_MAX ? bytes : transfer);
    putBe(holder->data + 2, bdl == UINT32_MAX ? 16 * ds.size() : bdl, 2);
    for (size_t i = 0; i < ds.size(); i++) {
        putBe(holder->data + 8 + 16 * i, ds[i].lba, 8);
        putBe(holder->data + 8 + 16 * i + 8, ds[i].count, 4);
    }
    return holder.get();
}

// The third descriptor covers 995..999 and so ends exactly at the last block of the namespace,
// which must still be accepted.
TEST(SntiUnmap, DescriptorsBecomeDeallocateRanges)
{
    Controller ctl;
    std::unique_ptr<Request> h;
    Request* r = unmapRequest(ctl, h, {{10, 5}, {20, 0}, {995, 5}});
    EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r->srb), SNTI_COMMAND_BUILT);
    EXPECT_EQ(r->ext->command.OPC, NVME_IO_DATASET_MANAGEMENT);
    // The range count in CDW10 is zero-based, so two ranges are written as 1.
    EXPECT_EQ(r->ext->command.CDW10, 1u) << "two ranges: the empty descriptor takes none";
    // Bit 2 of CDW11 is the deallocate attribute. Without it, Dataset Management would not unmap
    // the blocks.
    EXPECT_EQ(r->ext->command.CDW11, 4u);
    auto* ranges = reinterpret_cast<NVMe_DSM_RANGE*>(r->ext->scratchArea);
    EXPECT_EQ(ranges[0].StartingLBA, 10u);
    EXPECT_EQ(ranges[0].LengthInLogicalBlocks, 5u);
    EXPECT_EQ(ranges[1].StartingLBA, 995u);
    // The ranges are built in the request's scratch area, and the command points at that copy
    // rather than at the host's parameter list.
    EXPECT_EQ(r->ext->command.PRP1, sim::PhysMem::instance().phys(ranges));
}

TEST(SntiUnmap, EmptyAndRefusedLists)
{
    struct Case {
        const char* name;
        std::vector<Descriptor> ds;
        uint32_t bdl, transfer;
        SntiResult result;
        uint8_t srbStatus, asc;
    };
    // One more than the 256 descriptors that the block limits page announces.
    std::vector<Descriptor> many(257, Descriptor{0, 1});
    // An empty list and a list of empty descriptors count as success without a command. In the
    // length row 8 + 32 = 40 bytes are claimed and 24 sent. In "beyond the end" the first
    // descriptor is valid, but 999 + 2 passes block 1000, and that one error refuses the whole
    // list.
    const Case cases[] = {
        {"no descriptors", {}, 0, 8, SNTI_COMPLETED, SRB_STATUS_SUCCESS, 0},
        {"only empty descriptors", {{1, 0}, {2, 0}}, UINT32_MAX, UINT32_MAX, SNTI_COMPLETED, SRB_STATUS_SUCCESS, 0},
        {"257 descriptors", many, UINT32_MAX, UINT32_MAX, SNTI_CHECK_CONDITION, kInvalidWithSense, 0x26},
        {"parameter list shorter than 8 bytes", {}, 0, 7, SNTI_CHECK_CONDITION, kInvalidWithSense, 0x26},
        {"descriptor length beyond the transfer", {{0, 1}}, 32, 24, SNTI_CHECK_CONDITION, kInvalidWithSense, 0x26},
        {"beyond the end", {{0, 1}, {999, 2}}, UINT32_MAX, UINT32_MAX, SNTI_CHECK_CONDITION, kInvalidWithSense, 0x21},
        {"LBA + count wraps", {{~0ull, 2}}, UINT32_MAX, UINT32_MAX, SNTI_CHECK_CONDITION, kInvalidWithSense, 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Controller ctl;
        std::unique_ptr<Request> h;
        Request* r = unmapRequest(ctl, h, c.ds, c.bdl, c.transfer);
        EXPECT_EQ(SntiTranslateCommand(ctl.ae.get(), r->srb), c.result);
        EXPECT_EQ(r->srbStatus(), c.srbStatus);
        if (c.asc != 0) {
            EXPECT_EQ(r->asc(), c.asc);
        }
        if (c.result != SNTI_COMMAND_BUILT) {
            EXPECT_EQ(r->ext->command.CDW10, 0u);
        }
    }
}

// 256 ranges of 16 bytes fill 4096 bytes, so a list that does not begin on a page boundary spills
// into a second page and needs PRP2.
TEST(SntiUnmap, ListCrossingAPageGetsPrp2)
{
    Controller ctl;
    std::unique_ptr<Request> h;
    std::vector<Descriptor> ds(256, Descriptor{1, 1});
    Request* r = unmapRequest(ctl, h, ds);
    ASSERT_EQ(SntiTranslateCommand(ctl.ae.get(), r->srb), SNTI_COMMAND_BUILT);
    EXPECT_EQ(r->ext->command.CDW10, 255u);
    uintptr_t list = (uintptr_t)r->ext->scratchArea;
    // The rest of the test holds only for a list that starts inside a page, so this stops it if
    // the fixture's layout changes.
    ASSERT_NE(list % 4096, 0u) << "the fixture's list starts inside a page";
    // Setting the low 12 bits and adding one gives the start of the next page, which is where PRP2
    // must point.
    EXPECT_EQ(r->ext->command.PRP2, sim::PhysMem::instance().phys((void*)((list | 4095) + 1)));
    EXPECT_EQ(r->ext->prpEntryCount, 2u);
}

// ---- completion mapping ----------------------------------------------------------------------------
struct Row {
    int sct, sc;
    uint8_t srbStatus, scsiStatus, key, asc, ascq;
};

TEST(SntiCompletion, EveryStatusOfTheMappingTables)
{
    // CC is CHECK CONDITION and TA is TASK ABORTED. Rows with TA also expect sense data, key 0Bh.
    const uint8_t E = SRB_STATUS_ERROR, A = SRB_STATUS_ABORTED, CC = 2, TA = 0x40;
    const Row rows[] = {
        {0, 0x00, SRB_STATUS_SUCCESS, 0, 0, 0, 0}, {0, 0x01, E, CC, 5, 0x20, 0}, {0, 0x02, E, CC, 5, 0x24, 0},
        {0, 0x03, E, CC, 5, 0x24, 0}, {0, 0x04, E, CC, 3, 0, 0}, {0, 0x05, A, TA, 0x0B, 0, 0},
        {0, 0x06, E, CC, 4, 0x44, 0}, {0, 0x07, A, TA, 0x0B, 0, 0}, {0, 0x08, A, TA, 0x0B, 0, 0},
        {0, 0x09, A, TA, 0x0B, 0, 0}, {0, 0x0A, A, TA, 0x0B, 0, 0}, {0, 0x0B, E, CC, 5, 0x20, 9},
        {0, 0x80, E, CC, 5, 0x21, 0}, {0, 0x81, E, CC, 3, 0, 0}, {0, 0x82, E, CC, 2, 4, 1},
        {1, 0x00, E, CC, 5, 0, 0}, {1, 0x01, E, CC, 6, 0x44, 0}, {1, 0x02, E, CC, 6, 0x44, 0},
        {1, 0x03, E, CC, 5, 0, 0}, {1, 0x04, E, CC, 6, 0x44, 0}, {1, 0x05, E, CC, 6, 0x44, 0},
        {1, 0x06, E, CC, 6, 0x44, 0}, {1, 0x07, E, CC, 6, 0x44, 0}, {1, 0x08, E, CC, 6, 0x44, 0},
        {1, 0x09, E, CC, 6, 0x44, 0}, {1, 0x0A, E, CC, 5, 0x31, 1}, {1, 0x80, E, CC, 5, 0x24, 0},
        {1, 0x81, E, CC, 6, 0x44, 0}, {1, 0x82, E, CC, 7, 0x27, 0}, {2, 0x80, E, CC, 3, 3, 0},
        {2, 0x81, E, CC, 3, 0x11, 0}, {2, 0x82, E, CC, 3, 0x10, 1}, {2, 0x83, E, CC, 3, 0x10, 2},
        {2, 0x84, E, CC, 3, 0x10, 3}, {2, 0x85, E, CC, 0x0E, 0x1D, 0}, {2, 0x86, E, CC, 7, 0x20, 2},
        // Codes without a row still fail the request.
        {0, 0x0C, E, CC, 4, 0x44, 0}, {0, 0x83, E, CC, 4, 0x44, 0}, {1, 0x0B, E, CC, 4, 0x44, 0},
        {2, 0x00, E, CC, 4, 0x44, 0}, {2, 0x87, E, CC, 4, 0x44, 0}, {3, 0x00, E, CC, 4, 0x44, 0},
        {7, 0xFF, E, CC, 4, 0x44, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "SCT " << row.sct << " SC 0x" << std::hex << row.sc);
        Controller ctl;
        Request r(ctl, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
        NVMe_COMPLETION_QUEUE_ENTRY cqe = {};
        // Builds the completion's status field: the phase bit in bit 0, the code from bit 1 and
        // the type from bit 9. Type 2 with code 81h becomes 400h + 102h + 1 = 503h.
        cqe.Status = (USHORT)((row.sct << 9) | (row.sc << 1) | 1);
        r.ext->completionEntry = &cqe;
        // A true result means that the request is finished and can be completed to the port.
        EXPECT_TRUE(SntiMapCompletionStatus(r.ext.get()));
        // Just the success row has SCSI status 0. The others must carry the autosense flag as well
        // as the sense bytes.
        bool sensed = row.scsiStatus != 0;
        EXPECT_EQ(r.srbStatus(), row.srbStatus | (sensed ? SRB_STATUS_AUTOSENSE_VALID : 0));
        EXPECT_EQ(r.scsiStatus(), row.scsiStatus);
        if (sensed) {
            EXPECT_EQ(r.senseKey(), row.key);
            EXPECT_EQ(r.asc(), row.asc);
            EXPECT_EQ(r.ascq(), row.ascq);
        } else {
            EXPECT_EQ(r.sense[0], 0) << "no sense for GOOD";
        }
    }
}

// One abort request may stand for several NVMe Abort commands. The mapping returns false until the
// last one has completed, and a failure seen on the way must not be overwritten: in the last row
// the first abort fails, the second succeeds and the result is still an error.
TEST(SntiCompletion, AbortRequestWaitsForEveryAbortCommand)
{
    struct Case {
        uint32_t issued;
        std::vector<int> scs;  // completion status of each Abort command in order
        uint8_t finalStatus;
    };
    const Case cases[] = {
        {1, {0}, SRB_STATUS_SUCCESS},
        {1, {0x03}, SRB_STATUS_ERROR},
        {2, {0, 0}, SRB_STATUS_SUCCESS},
        {2, {0x03, 0}, SRB_STATUS_ERROR},
    };
    for (const Case& c : cases) {
        Controller ctl;
        Request r(ctl, {});
        r.setFunction(SRB_FUNCTION_ABORT_COMMAND);
        // Both counters start at the number of commands issued, as if the aborts had just been
        // sent. The mapping needs them to recognize the last completion.
        r.ext->abortsIssued = c.issued;
        r.ext->abortsOutstanding = c.issued;
        NVMe_COMPLETION_QUEUE_ENTRY cqe = {};
        r.ext->completionEntry = &cqe;
        for (size_t i = 0; i < c.scs.size(); i++) {
            // A nonzero code is sent with status type 1, so 03h becomes 200h + 6 = 206h. Zero
            // stays plain success.
            cqe.Status = (USHORT)((1 << 9) * (c.scs[i] != 0) | (c.scs[i] << 1));
            bool last = i + 1 == c.scs.size();
            EXPECT_EQ((bool)SntiMapCompletionStatus(r.ext.get()), last) << i;
        }
        EXPECT_EQ(SRB_STATUS(r.srbStatus()), c.finalStatus);
    }
}

// LOG SENSE reads the log page into a buffer the driver allocates itself. When the command fails
// there is nothing to translate, but the buffer still has to be released, or it would leak with
// each error.
TEST(SntiCompletion, CallbackFreesTheBufferOfAFailedLogSense)
{
    Controller ctl;
    Request r(ctl, {0x4D, 0, 0x2F, 0, 0, 0, 0, 2, 0, 0}, 512);
    r.ext->pDataBuffer = NVMeAllocateDataBuffer(r.ext.get(), 512);
    ASSERT_NE(r.ext->pDataBuffer, nullptr);
    NVMe_COMPLETION_QUEUE_ENTRY cqe = {};
    cqe.Status = (USHORT)(0x06 << 1);
    r.ext->completionEntry = &cqe;
    // The callback clears the pointer in the extension, so a copy is kept to ask the port about
    // the memory afterwards.
    void* buffer = r.ext->pDataBuffer;
    // Confirms first that the port lists the allocation. Otherwise the same lookup after the
    // callback would prove nothing.
    ASSERT_NE(sp::contiguous_node(buffer), UINT32_MAX);
    EXPECT_TRUE(SntiCompletionCallback(ctl.ae.get(), r.ext.get()));
    EXPECT_EQ(r.ext->pDataBuffer, nullptr);
    EXPECT_EQ(sp::contiguous_node(buffer), UINT32_MAX) << "given back to the port";
    EXPECT_EQ(r.senseKey(), 4);
}

// ---- independent decoding by sg3_utils ---------------------------------------------------------
TEST(SntiDecoding, SgUtilsReadsWhatTheDriverProduced)
{
    // Missing tools fail the test rather than skip it, so the decoding cannot silently drop out of
    // a run.
    ASSERT_TRUE(toolsInstalled("sg_inq sg_vpd sg_decode_sense"));
    Controller ctl;
    // Version 1.0 without an EUI-64 or NGUID selects the serial-number designators, and namespace
    // 10 gives the identifiers an ending, 0000000A, that is easy to recognize.
    ctl.ae->VsAtFind = 0x00010000;
    ctl.lun()->namespaceId = 10;

    // The other tests compare bytes with this suite's own reading of the standard. Here a separate
    // decoder has to find the same meaning in them, so a shared misunderstanding of a field would
    // show.
    std::string inq = runDecoder("sg_inq --raw --inhex=", inquiry(ctl, false, 0, 36));
    EXPECT_NE(inq.find("NVMe"), std::string::npos) << inq;
    EXPECT_NE(inq.find("Pellmor Simulate"), std::string::npos) << inq;
    EXPECT_NE(inq.find(".2.3"), std::string::npos) << inq;
    EXPECT_NE(inq.find("SPC-4"), std::string::npos) << inq;
    EXPECT_NE(inq.find("CmdQue=1"), std::string::npos) << inq;
    EXPECT_NE(inq.find("HiSUP=1"), std::string::npos) << inq;

    std::string sp = runDecoder("sg_vpd --raw --inhex=", inquiry(ctl, true, 0x00, 255));
    for (const char* name : {"Unit serial number", "Device identification", "Block limits",
                             "Block device characteristics", "Logical block provisioning"}) {
        EXPECT_NE(sp.find(name), std::string::npos) << name << "\n" << sp;
    }
    std::string sn = runDecoder("sg_vpd --raw --inhex=", inquiry(ctl, true, 0x80, 255));
    EXPECT_NE(sn.find("SN0123456789ABCDEFGH_0000000A."), std::string::npos) << sn;

    std::string di = runDecoder("sg_vpd --raw --inhex=", inquiry(ctl, true, 0x83, 255));
    EXPECT_NE(di.find("designator type: NAA"), std::string::npos) << di;
    // The same layout as in the byte-level test, with namespace id 10 in the last eight digits.
    EXPECT_NE(di.find("0x65254001b36534e3031323330000000a"), std::string::npos) << di;
    EXPECT_NE(di.find("T10 vendor identification"), std::string::npos) << di;
    EXPECT_NE(di.find("SCSI name string"), std::string::npos) << di;
    EXPECT_NE(di.find("1B36534E3031323330000000A"), std::string::npos) << di;

    std::string bl = runDecoder("sg_vpd --raw --inhex=", inquiry(ctl, true, 0xB0, 255));
    // The two limits from the block limits page, FFFFh and 256, as the tool names them.
    EXPECT_NE(bl.find("Maximum unmap LBA count: 65535"), std::string::npos) << bl;
    EXPECT_NE(bl.find("Maximum unmap block descriptor count: 256"), std::string::npos) << bl;
    std::string bc = runDecoder("sg_vpd --raw --inhex=", inquiry(ctl, true, 0xB1, 255));
    EXPECT_NE(bc.find("Non-rotating medium"), std::string::npos) << bc;
    std::string lbp = runDecoder("sg_vpd --raw --inhex=", inquiry(ctl, true, 0xB2, 255));
    EXPECT_NE(lbp.find("(LBPU): 1"), std::string::npos) << lbp;
    EXPECT_NE(lbp.find("(LBPRZ): 1"), std::string::npos) << lbp;
    EXPECT_NE(lbp.find("Provisioning type: 1"), std::string::npos) << lbp;

    // Asks for two blocks starting at 999, the last one, to obtain genuine sense data for an
    // address out of range.
    Request bad(ctl, {0x88, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 0, 2, 0, 0}, 1024);
    bad.buildSgList(1024);
    SntiTranslateCommand(ctl.ae.get(), bad.srb);
    // The 18 bytes passed on are the complete fixed-format sense data.
    std::string sense = runDecoder("sg_decode_sense --binary=", std::vector<uint8_t>(bad.sense, bad.sense + 18));
    EXPECT_NE(sense.find("Fixed format"), std::string::npos) << sense;
    EXPECT_NE(sense.find("Illegal Request"), std::string::npos) << sense;
    EXPECT_NE(sense.find("Logical block address out of range"), std::string::npos) << sense;
}

}  // namespace
