// Mode pages, log pages, START STOP UNIT, WRITE BUFFER and REQUEST SENSE of a namespace, through the port
// and the controller model: the NVMe commands each sends, the bytes and sense it answers, a failure at
// each step of the multi-command translations, and decoding of the bytes by sdparm, sg_logs and
// sg_decode_sense.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder.h"
#include "nvme_stack.h"

using namespace nvmetest;
using testtools::runDecoder;
using testtools::toolsInstalled;
namespace nv = sim::nvme;

namespace {

// Statuses are compared as whole bytes, so these constants also require the flag that says sense
// data was returned.
constexpr uint8_t kInvalidWithSense = SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID;
constexpr uint8_t kErrorWithSense = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
constexpr uint8_t kGuard = 0xEE;

// An answer and the bytes it returned; the buffer is `length` bytes with guard bytes behind it.
struct Answer {
    sp::Completion c;
    std::vector<uint8_t> data;  // the returned bytes (transfer length)
    bool guardIntact = true;
    // A missing sense byte yields 0xFF, which a 4-bit sense key cannot equal, so a test that
    // expects a key fails cleanly when no sense came back.
    uint8_t key() const { return c.sense.size() > 2 ? c.sense[2] & 0xF : 0xFF; }
    uint8_t asc() const { return c.sense.size() > 12 ? c.sense[12] : 0xFF; }
};

// Sends one command and captures its answer. A non-empty `out` makes it a data-out command and
// must fit in `length`, because it is copied in before the guard bytes are checked. A length of 0
// passes no buffer at all. The returned bytes are limited to `length`, so an excessive transfer
// length cannot read beyond the buffer; for data-out commands they are simply the bytes sent.
Answer ask(Stack& s, std::vector<uint8_t> cdb, uint32_t length, std::vector<uint8_t> out = {})
{
    std::vector<uint8_t> buffer(length + 16, kGuard);
    std::copy(out.begin(), out.end(), buffer.begin());
    uint32_t flags = out.empty() ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    Answer a;
    a.c = s.scsi(std::move(cdb), length != 0 ? buffer.data() : nullptr, length, flags);
    a.data.assign(buffer.begin(), buffer.begin() + std::min(a.c.transfer_length, length));
    for (uint32_t i = length; i < buffer.size(); i++) a.guardIntact &= buffer[i] == kGuard;
    return a;
}

// The allocation length is the single byte 4 here, so 255 is the largest possible; the 10-byte
// form below has two bytes for it. `page` fills byte 2 whole, so its top two bits select which
// values are asked for.
std::vector<uint8_t> modeSense6(uint8_t page, bool dbd, uint8_t alloc = 255)
{
    return {0x1A, uint8_t(dbd ? 0x08 : 0), page, 0, alloc, 0};
}
std::vector<uint8_t> modeSense10(uint8_t page, bool dbd, uint16_t alloc = 255)
{
    return {0x5A, uint8_t(dbd ? 0x08 : 0), page, 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc), 0};
}
std::vector<uint8_t> logSense(uint8_t page, uint16_t alloc = 255, uint8_t pc = 1)
{
    // The shift binds before the OR: pc 1 with page 0x2F gives 0x6F.
    return {0x4D, 0, uint8_t(pc << 6 | page), 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc), 0};
}

// Commands the model executed since the adapter came up (bring-up sends its own).
struct Commands {
    Stack& s;
    uint64_t base[2][256];
    explicit Commands(Stack& stack) : s(stack)
    {
        for (int q = 0; q < 2; q++)
            for (int op = 0; op < 256; op++) base[q][op] = s.controller->commands_executed(q == 1, uint8_t(op));
    }
    uint64_t admin(uint8_t op) const { return s.controller->commands_executed(true, op) - base[1][op]; }
    uint64_t io(uint8_t op) const { return s.controller->commands_executed(false, op) - base[0][op]; }
};

// Makes one admin command complete with Invalid Field, which the tests expect back as sense key 5
// with code 0x24. Pass `fid` to pick out one feature of a Get Features command; the opcodes
// without a feature identifier leave it at -1. With `times` at 1 the fault is meant for a single
// command, so a later one can succeed.
nv::FaultRule failAdmin(uint8_t opcode, int fid = -1)
{
    nv::FaultRule r;
    r.queue = nv::FaultRule::Queue::kAdmin;
    r.opcode = opcode;
    r.fid = fid;
    r.status = nv::st::kInvalidField;
    r.times = 1;
    return r;
}

// Nothing leaked, nothing violated: the adapter's removal reports what it still holds.
void expectClean(Stack& s)
{
    sp::stop_adapter(s.adapter);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// ---- MODE SENSE ----------------------------------------------------------------------------------------
TEST(ModeSense, FixedPagesHeadersAndDescriptor)
{
    Stack s;
    ASSERT_TRUE(s.started());
    Commands sent(s);
    // 8192 blocks of 512 bytes.
    const std::vector<uint8_t> descriptor = {0, 0, 0x20, 0x00, 0, 0, 0x02, 0x00};
    const std::vector<uint8_t> control = {0x0A, 0x0A, 0x06, 0x12, 0x00, 0xC0, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    Answer a = ask(s, modeSense6(0x0A, false), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // The header's length byte excludes itself: 4 + 8 + 12 = 24 bytes in all, so 23 or 0x17. The
    // last header byte is the descriptor length.
    std::vector<uint8_t> expect = {0x17, 0x00, 0x00, 0x08};
    expect.insert(expect.end(), descriptor.begin(), descriptor.end());
    expect.insert(expect.end(), control.begin(), control.end());
    EXPECT_EQ(a.data, expect);

    a = ask(s, modeSense10(0x1C, true), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // With the descriptor disabled the answer is an 8-byte header and a 12-byte page. The two-byte
    // length field excludes itself, giving 20 - 2 = 18.
    EXPECT_EQ(a.data, (std::vector<uint8_t>{0, 18, 0, 0, 0, 0, 0, 0, 0x1C, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    a = ask(s, modeSense10(0x1A, false), 255);
    ASSERT_EQ(a.data.size(), 8u + 8 + 40);
    EXPECT_EQ(a.data[16], 0x1A);
    // A page's length byte leaves out the page's first two bytes, so 0x26 = 38 stands for a
    // 40-byte page.
    EXPECT_EQ(a.data[17], 0x26);
    EXPECT_EQ(sent.admin(0x0A), 0u) << "fixed pages need no command";
    expectClean(s);
}

TEST(ModeSense, AllocationLengthAndBufferBoundEveryPage)
{
    Stack s;
    ASSERT_TRUE(s.started());
    // The expected transfer is the smallest of allocation length, buffer length and full answer.
    // All pages with the descriptor disabled come to 100 - 8 = 92 bytes, so 255 and 255 still give
    // 92. An allocation length of 0 is a success that returns nothing.
    struct Case {
        std::vector<uint8_t> cdb;
        uint32_t length;
        uint32_t transfer;
    };
    const Case cases[] = {
        {modeSense6(0x0A, false, 10), 64, 10},  {modeSense6(0x0A, false, 255), 10, 10},
        {modeSense6(0x08, true, 255), 7, 7},    {modeSense6(0x08, true, 3), 64, 3},
        {modeSense10(0x3F, false, 255), 30, 30}, {modeSense10(0x3F, false, 20), 255, 20},
        {modeSense10(0x3F, true, 255), 255, 92}, {modeSense6(0x3F, false, 0), 64, 0},
        {modeSense6(0x1C, false, 255), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << int(c.cdb[2]) << " length " << c.length);
        Answer a = ask(s, c.cdb, c.length);
        EXPECT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(a.c.transfer_length, c.transfer);
        EXPECT_TRUE(a.guardIntact) << "nothing written past the buffer";
    }
    expectClean(s);
}

TEST(ModeSense, CachingPageReadsTheWriteCacheAndAllPagesReadTheHealthLog)
{
    Stack s;
    ASSERT_TRUE(s.started());
    Commands sent(s);
    Answer a = ask(s, modeSense6(0x08, true), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // The 24 bytes are the 4-byte header and the 20-byte caching page. The write cache bit is in
    // byte 2 of the page, hence index 6.
    ASSERT_EQ(a.data.size(), 24u);
    EXPECT_EQ(a.data[4], 0x08);
    EXPECT_EQ(a.data[6] & 0x04, 0x04) << "WCE from Get Features 06h";
    EXPECT_EQ(sent.admin(0x0A), 1u);

    a = ask(s, modeSense10(0x3F, false), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // Behind 16 bytes of header and descriptor come pages of 20, 12, 40 and 12 bytes, which puts
    // them at 16, 36, 48 and 88 and ends the answer at 100.
    ASSERT_EQ(a.data.size(), 100u);
    EXPECT_EQ(a.data[1], 98);
    EXPECT_EQ(a.data[3], 0) << "not write protected";
    EXPECT_EQ(a.data[16], 0x08);
    EXPECT_EQ(a.data[18] & 0x04, 0x04) << "WCE patched in after the cache read";
    EXPECT_EQ(a.data[36], 0x0A);
    EXPECT_EQ(a.data[48], 0x1A);
    EXPECT_EQ(a.data[88], 0x1C);
    // The counters run from the start of the test: the all-pages request added one health log read
    // and the second Get Features, the first being from the caching page above.
    EXPECT_EQ(sent.admin(0x02), 1u);
    EXPECT_EQ(sent.admin(0x0A), 2u);

    // Read-only media: WP in the header and the namespace marked read-only.
    s.controller->set_health({0x08 | 0x01, -1, -1});
    a = ask(s, modeSense6(0x3F, true), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // The device-specific byte with the write-protect bit is byte 2 of the 6-byte form's header,
    // but byte 3 in the 10-byte form checked above.
    EXPECT_EQ(a.data[2], 0x80);
    EXPECT_EQ(s.ae()->lunExtensions[0]->readOnly, 1);
    expectClean(s);
}

TEST(ModeSense, WithoutVolatileCacheNoFeatureIsRead)
{
    StackOptions o;
    o.tune = [](nv::ControllerConfig& c) { c.volatile_write_cache = false; };
    Stack s(o);
    ASSERT_TRUE(s.started());
    Commands sent(s);
    Answer a = ask(s, modeSense6(0x08, true), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // The whole byte has to be 0, not just the write cache bit.
    EXPECT_EQ(a.data[6], 0);
    a = ask(s, modeSense6(0x3F, true), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(a.data[6], 0);
    EXPECT_EQ(sent.admin(0x0A), 0u);
    // The all-pages answer still reads the health log for write protection; only the cache query
    // is dropped.
    EXPECT_EQ(sent.admin(0x02), 1u);
    expectClean(s);
}

TEST(ModeSense, RefusalsAndFailingSteps)
{
    Stack s;
    ASSERT_TRUE(s.started());
    // Saved values: "saving parameters not supported"; an unknown page: an invalid field. Never "invalid
    // operation code", which tells the host the command itself is unsupported.
    const std::pair<std::vector<uint8_t>, uint8_t> refusals[] = {{{0x1A, 0, 0xC8, 0, 255, 0}, 0x39},
                                                                 {{0x5A, 0, 0xC8, 0, 0, 0, 0, 0, 255, 0}, 0x39},
                                                                 {modeSense6(0x19, false), 0x24},
                                                                 {modeSense10(0x19, false), 0x24}};
    for (const auto& [cdb, asc] : refusals) {
        Answer a = ask(s, cdb, 255);
        EXPECT_EQ(a.c.srb_status, kInvalidWithSense);
        EXPECT_EQ(a.key(), 5);
        EXPECT_EQ(a.asc(), asc) << "MODE SENSE op " << int(cdb[0]) << " byte 2 " << int(cdb[2]);
    }
    // A failure at each step of the all-pages answer and of the caching page: the mapped sense, and the
    // 512-byte buffer given back (the rule checker reports leaks at unload).
    struct Step {
        std::vector<uint8_t> cdb;
        nv::FaultRule fault;
    };
    // The all-pages request reads the health log and feature 06h, so it is failed once at each.
    // The caching page alone has only the feature read to fail.
    const Step steps[] = {{modeSense10(0x3F, false), failAdmin(0x02)},
                          {modeSense10(0x3F, false), failAdmin(0x0A, 0x06)},
                          {modeSense6(0x08, false), failAdmin(0x0A, 0x06)}};
    for (const Step& st : steps) {
        s.controller->add_fault(st.fault);
        Answer a = ask(s, st.cdb, 255);
        EXPECT_EQ(a.c.srb_status, kErrorWithSense);
        EXPECT_EQ(a.key(), 5);
        EXPECT_EQ(a.asc(), 0x24);
        // Clearing the rule keeps a fault that was not consumed from spilling into the next step.
        s.controller->clear_faults();
    }
    // A normal request after the failures shows that they left nothing behind that blocks the next
    // all-pages answer.
    EXPECT_EQ(ask(s, modeSense10(0x3F, false), 255).c.srb_status, SRB_STATUS_SUCCESS);
    expectClean(s);
}

// ---- MODE SELECT ---------------------------------------------------------------------------------------
TEST(ModeSelect, CachingPageSetsTheWriteCache)
{
    Stack s;
    ASSERT_TRUE(s.started());
    Commands sent(s);
    // The list is a 4-byte header and the 20-byte caching page, whose length byte is 0x12 = 20 -
    // 2.
    std::vector<uint8_t> list(4 + 20, 0);
    list[4] = 0x08;
    list[5] = 0x12;  // WCE clear
    Answer a = ask(s, {0x15, 0x10, 0, 0, 24, 0}, 24, list);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sent.admin(0x09), 1u);
    // Reading the page back checks the state the controller really has, which the count of Set
    // Features commands alone would not show.
    EXPECT_EQ(ask(s, modeSense6(0x08, true), 255).data[6] & 0x04, 0) << "the controller's cache is off now";
    list[6] = 0x04;
    std::vector<uint8_t> list10(8, 0);
    // The same page is reused behind the 8-byte header of the 10-byte form, so the list grows from
    // 24 to 28 bytes.
    list10.insert(list10.end(), list.begin() + 4, list.end());
    a = ask(s, {0x55, 0x10, 0, 0, 0, 0, 0, 0, 28, 0}, 28, list10);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ask(s, modeSense6(0x08, true), 255).data[6] & 0x04, 0x04);
    expectClean(s);
}

TEST(ModeSelect, ListsAndPages)
{
    Stack s;
    ASSERT_TRUE(s.started());
    Commands sent(s);
    // The page length bytes stay 0 in these lists, and the complete ones are accepted all the
    // same. Byte 3 of the header gives the descriptor length, so in the last list the page code
    // moves from index 4 to 4 + 8 = 12.
    std::vector<uint8_t> power(4 + 40, 0), control(4 + 12, 0), iec(4 + 12, 0), withDescriptor(4 + 8 + 20, 0);
    power[4] = 0x1A;
    control[4] = 0x0A;
    iec[4] = 0x1C;
    withDescriptor[3] = 8;
    withDescriptor[12] = 0x08;
    struct Case {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t length;
        std::vector<uint8_t> list;
        uint8_t status, asc;
    };
    // Sense code 0x24 is expected where a page is refused or cut short, and 0x26 where the list
    // itself does not add up. In the buffer case the CDB announces 44 bytes but 3 are transferred.
    // In the last case 12 bytes hold just header and descriptor, with no room for a page.
    const Case cases[] = {
        {"length 0", {0x15, 0x10, 0, 0, 0, 0}, 0, {}, SRB_STATUS_SUCCESS, 0},
        {"power condition", {0x15, 0x10, 0, 0, 44, 0}, 44, power, SRB_STATUS_SUCCESS, 0},
        {"control", {0x15, 0x10, 0, 0, 16, 0}, 16, control, SRB_STATUS_SUCCESS, 0},
        {"after a block descriptor", {0x15, 0x10, 0, 0, 32, 0}, 32, withDescriptor, SRB_STATUS_SUCCESS, 0},
        {"informational exceptions refused", {0x15, 0x10, 0, 0, 16, 0}, 16, iec, kInvalidWithSense, 0x24},
        {"power condition cut short", {0x15, 0x10, 0, 0, 30, 0}, 30, power, kInvalidWithSense, 0x24},
        {"list longer than the buffer", {0x15, 0x10, 0, 0, 44, 0}, 3, power, kInvalidWithSense, 0x26},
        {"descriptor length past the list", {0x15, 0x10, 0, 0, 12, 0}, 12, withDescriptor, kInvalidWithSense, 0x26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is cut to the transfer length because ask() copies all it is given into a
        // buffer of that size.
        std::vector<uint8_t> list(c.list.begin(), c.list.begin() + std::min<size_t>(c.list.size(), c.length));
        Answer a = ask(s, c.cdb, c.length, c.length != 0 ? list : std::vector<uint8_t>{});
        EXPECT_EQ(a.c.srb_status, c.status);
        // An `asc` of 0 marks a case that expects success and so has no sense to compare.
        if (c.asc != 0) {
            EXPECT_EQ(a.asc(), c.asc);
        }
    }
    EXPECT_EQ(sent.admin(0x09), 1u) << "only the caching page (after the descriptor) sends a command";
    expectClean(s);
}

// ---- LOG SENSE -----------------------------------------------------------------------------------------
TEST(LogSense, PagesFromTheHealthLogAndTheThreshold)
{
    Stack s;
    ASSERT_TRUE(s.started());
    Commands sent(s);
    // 318 is a temperature in kelvin; the pages below report it as 318 - 273 = 45 degrees Celsius.
    s.controller->set_health({-1, 318, -1});
    Answer a = ask(s, logSense(0x00), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // The 4-byte header gives a length of 3, followed by the three supported page codes. The list
    // is fixed, so no health log is read for it.
    EXPECT_EQ(a.data, (std::vector<uint8_t>{0, 0, 0, 3, 0, 0x0D, 0x2F}));
    EXPECT_EQ(sent.admin(0x02), 0u);

    a = ask(s, logSense(0x2F), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // Length 8 covers one parameter: a 4-byte parameter header and 4 bytes of data, with the
    // temperature in the third of them.
    EXPECT_EQ(a.data, (std::vector<uint8_t>{0x2F, 0, 0, 8, 0, 0, 0x23, 4, 0, 0, 45, 0}));

    a = ask(s, logSense(0x0D), 255);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    // The model's over-temperature threshold is 343 K.
    EXPECT_EQ(a.data, (std::vector<uint8_t>{0x0D, 0, 0, 0x0C, 0, 0, 3, 2, 0, 45, 0, 1, 3, 2, 0, 70}));
    // Each of the two temperature-bearing pages read the health log once, but only page 0Dh asked
    // for the threshold.
    EXPECT_EQ(sent.admin(0x02), 2u);
    EXPECT_EQ(sent.admin(0x0A), 1u);

    // The full pages are 7, 16 and 12 bytes long. A buffer of 5 cuts each of them, 11 cuts the two
    // longer ones, and 15 cuts only page 0Dh by its last byte. An allocation length of 4 returns
    // the header alone.
    for (uint32_t length : {5u, 11u, 15u}) {
        for (uint8_t page : {0x00, 0x0D, 0x2F}) {
            Answer cut = ask(s, logSense(page), length);
            EXPECT_EQ(cut.c.srb_status, SRB_STATUS_SUCCESS);
            EXPECT_LE(cut.c.transfer_length, length);
            EXPECT_TRUE(cut.guardIntact) << "page " << int(page) << " length " << length;
            Answer shortAlloc = ask(s, logSense(page, 4), 64);
            EXPECT_EQ(shortAlloc.c.transfer_length, 4u);
        }
    }
    expectClean(s);
}

TEST(LogSense, RefusalsAndFailingSteps)
{
    Stack s;
    ASSERT_TRUE(s.started());
    // In order: two page control values other than 1, an unsupported page, and a valid page with
    // bit 0 of byte 1 set.
    for (auto cdb : {logSense(0x2F, 255, 0), logSense(0x2F, 255, 3), logSense(0x10),
                     std::vector<uint8_t>{0x4D, 1, 0x6F, 0, 0, 0, 0, 0, 255, 0}}) {
        Answer a = ask(s, cdb, 255);
        EXPECT_EQ(a.c.srb_status, kInvalidWithSense);
        EXPECT_EQ(a.asc(), 0x24);
    }
    // Page 0Dh needs two commands, so it is failed once at the health log and once at the
    // threshold, feature 04h. Page 2Fh, below, is failed at the health log.
    for (nv::FaultRule f : {failAdmin(0x02), failAdmin(0x0A, 0x04)}) {
        s.controller->add_fault(f);
        Answer a = ask(s, logSense(0x0D), 255);
        EXPECT_EQ(a.c.srb_status, kErrorWithSense);
        s.controller->clear_faults();
    }
    s.controller->add_fault(failAdmin(0x02));
    EXPECT_EQ(ask(s, logSense(0x2F), 255).c.srb_status, kErrorWithSense);
    expectClean(s);
}

// ---- START STOP UNIT, WRITE BUFFER, REQUEST SENSE ------------------------------------------------------
TEST(StartStopUnit, FlushThenPowerStep)
{
    Stack s;
    ASSERT_TRUE(s.started());
    Commands sent(s);
    // byte4 holds the power condition in its upper four bits, NO_FLUSH in bit 2 and START in bit
    // 0; the low bits of byte3 hold the condition's modifier. So 0x74 is condition 7 without a
    // flush, and 0x01 is condition 0 with START set.
    struct Case {
        const char* name;
        uint8_t byte1, byte3, byte4;
        uint8_t status;
        uint64_t flushes, setFeatures;
    };
    // The command runs in two steps, an I/O flush and then a Set Features, and the last two
    // columns tell which of them was reached. A request refused up front sends neither. STANDBY
    // with modifier 2 is refused only after its flush, so it shows 1 and 0.
    const Case cases[] = {
        {"IMMED", 1, 0, 0x00, kInvalidWithSense, 0, 0},
        {"LU_CONTROL with NO_FLUSH", 0, 0, 0x74, SRB_STATUS_SUCCESS, 0, 0},
        {"ACTIVE with NO_FLUSH", 0, 0, 0x14, SRB_STATUS_SUCCESS, 0, 1},
        {"START_VALID", 0, 0, 0x01, SRB_STATUS_SUCCESS, 1, 1},
        {"IDLE modifier 2", 0, 2, 0x20, SRB_STATUS_SUCCESS, 1, 1},
        {"STANDBY modifier 2 refused after the flush", 0, 2, 0x30, kErrorWithSense, 1, 0},
        {"LU_CONTROL after the flush", 0, 5, 0x70, SRB_STATUS_SUCCESS, 1, 0},
        {"power condition 5 with NO_FLUSH", 0, 0, 0x54, kInvalidWithSense, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are totals for the whole test, so each case compares against values taken
        // just before it.
        uint64_t flushes = sent.io(0x00), sets = sent.admin(0x09);
        Answer a = ask(s, {0x1B, c.byte1, 0, c.byte3, c.byte4, 0}, 0);
        EXPECT_EQ(a.c.srb_status, c.status);
        EXPECT_EQ(sent.io(0x00) - flushes, c.flushes);
        EXPECT_EQ(sent.admin(0x09) - sets, c.setFeatures);
    }
    // Flush is an I/O command, so the rule is built by hand: failAdmin() covers just the admin
    // queue. The internal error must come back as sense key 4, where Invalid Field gives 5.
    nv::FaultRule flushFails;
    flushFails.queue = nv::FaultRule::Queue::kIo;
    flushFails.opcode = 0x00;
    flushFails.status = nv::Status{0, 0x06};  // internal error
    flushFails.times = 1;
    s.controller->add_fault(flushFails);
    uint64_t sets = sent.admin(0x09);
    Answer a = ask(s, {0x1B, 0, 0, 0, 0x01, 0}, 0);
    EXPECT_EQ(a.c.srb_status, kErrorWithSense);
    EXPECT_EQ(a.key(), 4);
    EXPECT_EQ(sent.admin(0x09), sets) << "no power step after a failed flush";
    expectClean(s);
}

TEST(WriteBuffer, DownloadAndCommit)
{
    Stack s;
    ASSERT_TRUE(s.started());
    Commands sent(s);
    std::vector<uint8_t> image(4096, 0x5A);
    // Offset and length are 24-bit big-endian fields: a length of 4096 becomes 0x00, 0x10, 0x00.
    auto wb = [](uint8_t mode, uint8_t id, uint32_t offset, uint32_t length) {
        return std::vector<uint8_t>{0x3B, mode, id, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset),
                                    uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0};
    };
    // Mode 05h downloads and commits in one command, 0Eh downloads only, and 0Fh commits what was
    // downloaded and carries no data. The running totals of opcodes 11h and 10h tell the three
    // apart.
    Answer a = ask(s, wb(0x05, 1, 0, 4096), 4096, image);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sent.admin(0x11), 1u);
    EXPECT_EQ(sent.admin(0x10), 1u) << "download, then commit";
    a = ask(s, wb(0x0E, 1, 0, 4096), 4096, image);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sent.admin(0x11), 2u);
    EXPECT_EQ(sent.admin(0x10), 1u) << "deferred: no commit";
    a = ask(s, wb(0x0F, 1, 0, 0), 0);
    ASSERT_EQ(a.c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sent.admin(0x10), 2u);

    struct Refused {
        const char* name;
        std::vector<uint8_t> cdb;
        uint32_t length;
    };
    // Each entry breaks one rule and keeps the rest valid. 4094 is not a multiple of 4, nor is
    // offset 2; in "longer than the transfer" the CDB asks for 4096 bytes but 2048 are sent.
    const Refused refused[] = {
        {"mode 07h", wb(0x07, 1, 0, 4096), 4096},          {"length 0", wb(0x05, 1, 0, 0), 4096},
        {"length not dwords", wb(0x05, 1, 0, 4094), 4096}, {"offset not dwords", wb(0x0E, 1, 2, 4096), 4096},
        {"longer than the transfer", wb(0x05, 1, 0, 4096), 2048}, {"buffer ID 8", wb(0x0F, 8, 0, 0), 0},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        Answer x = ask(s, r.cdb, r.length, r.length != 0 ? std::vector<uint8_t>(r.length, 1) : std::vector<uint8_t>{});
        EXPECT_EQ(x.c.srb_status, kInvalidWithSense);
        EXPECT_EQ(x.asc(), 0x24);
    }
    // The download count is unchanged, so the refused requests were stopped before a download went
    // to the controller. The commit count checked below covers the refused commit in the same way.
    EXPECT_EQ(sent.admin(0x11), 2u);
    s.controller->add_fault(failAdmin(0x11));
    a = ask(s, wb(0x05, 1, 0, 4096), 4096, image);
    EXPECT_EQ(a.c.srb_status, kErrorWithSense);
    EXPECT_EQ(sent.admin(0x10), 2u) << "no commit after a failed download";
    expectClean(s);
}

TEST(RequestSense, AlwaysNoSense)
{
    Stack s;
    ASSERT_TRUE(s.started());
    Answer fixed = ask(s, {0x03, 0, 0, 0, 252, 0}, 252);
    ASSERT_EQ(fixed.c.srb_status, SRB_STATUS_SUCCESS);
    // Fixed format is 8 bytes followed by the 0x0A = 10 more that byte 7 announces, 18 in all. The
    // sense key in byte 2 stays 0.
    std::vector<uint8_t> expect(18, 0);
    expect[0] = 0x70;
    expect[7] = 0x0A;
    EXPECT_EQ(fixed.data, expect);
    Answer desc = ask(s, {0x03, 1, 0, 0, 252, 0}, 252);
    // Bit 0 of CDB byte 1 asks for descriptor format, whose response code is 0x72; the test pins
    // this answer at 16 bytes.
    std::vector<uint8_t> expectDesc(16, 0);
    expectDesc[0] = 0x72;
    EXPECT_EQ(desc.data, expectDesc);
    // Here the buffer is the limit, with the allocation length still 252. The last request turns
    // that round: 4 bytes allowed, 64 available.
    Answer cut = ask(s, {0x03, 0, 0, 0, 252, 0}, 5);
    EXPECT_EQ(cut.data, std::vector<uint8_t>(expect.begin(), expect.begin() + 5));
    EXPECT_TRUE(cut.guardIntact);
    EXPECT_EQ(ask(s, {0x03, 0, 0, 0, 4, 0}, 64).c.transfer_length, 4u);

    ASSERT_TRUE(toolsInstalled("sg_decode_sense"));
    std::string text = runDecoder("sg_decode_sense --binary=", fixed.data);
    EXPECT_NE(text.find("Fixed format"), std::string::npos) << text;
    EXPECT_NE(text.find("No Sense"), std::string::npos) << text;
    expectClean(s);
}

// ---- independent decoding --------------------------------------------------------------------------------
TEST(PageDecoding, SdparmAndSgLogsReadWhatTheDriverProduced)
{
    // A missing tool fails the test instead of skipping it, so the decoding cannot silently go
    // unchecked.
    ASSERT_TRUE(toolsInstalled("sdparm sg_logs sg_decode_sense"));
    Stack s;
    ASSERT_TRUE(s.started());
    s.controller->set_health({-1, 318, -1});
    // The byte offsets in the tests above share the driver's reading of the page layouts. The
    // external decoders find the fields by themselves, so a misplaced field shows up as a wrong
    // name or value.
    std::string all = runDecoder("sdparm --raw --all --inhex=", ask(s, modeSense10(0x3F, false), 255).data);
    EXPECT_NE(all.find("Caching (SBC) mode page"), std::string::npos) << all;
    EXPECT_NE(all.find("WCE           1"), std::string::npos) << all;
    EXPECT_NE(all.find("Control mode page"), std::string::npos) << all;
    // The control page sets D_SENSE although the sense the driver returns is fixed format.
    EXPECT_NE(all.find("D_SENSE       1"), std::string::npos) << all;
    EXPECT_NE(all.find("Power condition mode page"), std::string::npos) << all;
    EXPECT_NE(all.find("Informational exceptions control mode page"), std::string::npos) << all;
    // The 6-byte form has a 4-byte header, which the decoder has to be told with --six. QERR 1
    // comes from byte 3 of the control page, 0x12, whose bits 2 and 1 hold 01; TAS is bit 6 of
    // byte 5, 0xC0.
    std::string six = runDecoder("sdparm --raw --six --all --inhex=", ask(s, modeSense6(0x0A, false), 255).data);
    EXPECT_NE(six.find("QERR          1"), std::string::npos) << six;
    EXPECT_NE(six.find("TAS           1"), std::string::npos) << six;

    std::string supported = runDecoder("sg_logs --raw --inhex=", ask(s, logSense(0x00), 255).data);
    EXPECT_NE(supported.find("Temperature"), std::string::npos) << supported;
    EXPECT_NE(supported.find("Informational exceptions"), std::string::npos) << supported;
    std::string temp = runDecoder("sg_logs --raw --inhex=", ask(s, logSense(0x0D), 255).data);
    EXPECT_NE(temp.find("Current temperature = 45 C"), std::string::npos) << temp;
    EXPECT_NE(temp.find("Reference temperature = 70 C"), std::string::npos) << temp;
    std::string ie = runDecoder("sg_logs --raw --inhex=", ask(s, logSense(0x2F), 255).data);
    EXPECT_NE(ie.find("Current temperature = 45 C"), std::string::npos) << ie;

    Answer refused = ask(s, logSense(0x10), 255);
    // This decodes the sense from the completion itself and not the data buffer, since a refused
    // request reports its reason there.
    std::string sense = runDecoder("sg_decode_sense --binary=", refused.c.sense);
    EXPECT_NE(sense.find("Illegal Request"), std::string::npos) << sense;
    EXPECT_NE(sense.find("Invalid field in cdb"), std::string::npos) << sense;
}

}  // namespace
