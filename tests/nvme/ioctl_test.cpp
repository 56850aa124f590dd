// Control requests of the NVMe controller: the "NvmeMini" pass-through with every return code at its
// boundary lengths, the two-step SMART, hiding and re-exposing namespaces, Format NVM tracking, namespace
// management and attachment, the "SCSIDISK" SMART and identify requests and the "PROTOCOL" queries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nvmeIoctl.h"
#include "nvme_fixture.h"

using namespace nvmetest;
namespace nv = sim::nvme;

namespace {

// Builds raw control buffers, sends them through the simulated port to the driver, and checks both
// the reply and what the model controller executed. A Block owns the buffer, and helpers such as
// passThrough, hideBlock and protocol fill in its fields. Machine starts a stack, and its send
// lets the driver answer in the same buffer, so return code, completion entry and data are read
// from the Block afterwards. Command and bus change counters are mostly compared with a value
// taken just before the request. A test that starts a Machine ends with clean, which stops the
// adapter and reports recorded violations.
constexpr uint32_t kPassThrough = 0xE0002000, kReset = 0xE0002004, kReexpose = 0xE0002008, kHide = 0xE000200C;

// A control block: the SRB_IO_CONTROL header and what follows, `transfer` bytes handed to the port.
struct Block {
    // Holds 64 bytes more than the request. They start as zero and are not part of the length
    // given to the port, so a driver write just past the end shows up as a non-zero byte at index
    // `transfer`.
    std::vector<uint8_t> bytes;
    uint32_t transfer;
    Block(const char* signature, uint32_t code, uint32_t length) : bytes(length + 64, 0), transfer(length)
    {
        // HeaderLength, the size of SRB_IO_CONTROL. The signature follows at 4, the control code
        // at 16, the return code at 20 and Length at 24.
        put(0, 28);
        // Copies exactly 8 bytes with no terminator, so a shorter signature has to be padded to 8
        // in the literal.
        std::memcpy(&bytes[4], signature, 8);
        put(16, code);
        // Length counts the bytes after the header: a 152-byte request gives 124. The test for 28
        // keeps a tiny request from wrapping the unsigned subtraction to a huge value.
        put(24, length >= 28 ? length - 28 : 0);
    }
    // Goes through memcpy because the offsets are plain byte positions in a byte vector. There is
    // no bounds check, so the caller must stay inside `bytes`.
    void put(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
    uint32_t get(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, &bytes[at], 4);
        return v;
    }
    uint32_t returnCode() const { return get(20); }
    uint8_t* data() { return &bytes[NVME_PT_DATA]; }
    NVMe_COMMAND* cmd() { return reinterpret_cast<NVMe_COMMAND*>(&bytes[NVME_PT_COMMAND]); }
    // The upper half of the completion entry's last dword. Its bit 0 is the phase tag, so callers
    // shift right once more before they look at the status: a raw 0x0004 means status code 0x02.
    uint16_t cqeStatus() const { return uint16_t(get(NVME_PT_COMPLETION + 12) >> 16); }
};

// A pass-through block: the command, its queue and direction, and the caller's two lengths.
Block passThrough(uint32_t transfer, uint8_t opcode, bool admin, uint32_t direction, uint32_t dataLength,
                  uint32_t returnLength, uint32_t nsid = 1)
{
    Block b("NvmeMini", kPassThrough, transfer);
    // A request too short for the fixed head keeps only its header. The 151-byte case relies on
    // this: the driver has to refuse it by length, before the command fields matter.
    if (transfer >= NVME_PT_DATA) {
        b.cmd()->OPC = opcode;
        b.cmd()->NSID = nsid;
        b.put(NVME_PT_DIRECTION, direction);
        // Queue 0 is the admin queue; 1 stands for an I/O queue.
        b.put(NVME_PT_QUEUE, admin ? 0 : 1);
        b.put(NVME_PT_DATA_LENGTH, dataLength);
        b.put(NVME_PT_RETURN_LENGTH, returnLength);
    }
    return b;
}

// One started stack with the shortcuts the tests share. A failed start is only recorded by EXPECT,
// so the test body still runs on.
struct Machine {
    Stack s;
    explicit Machine(StackOptions o = {}) : s(o) { EXPECT_TRUE(s.started()); }
    sp::Completion send(Block& b)
    {
        sp::Request r;
        r.function = SRB_FUNCTION_IO_CONTROL;
        // Passes the Block's own memory, so the answer lands where returnCode, cqeStatus and data
        // read it. The Block must outlive the call.
        r.buffer = b.bytes.data();
        // The request's length, not the vector's size. The 64 guard bytes stay outside what the
        // driver may touch.
        r.length = b.transfer;
        r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
        return sp::execute(s.adapter, r);
    }
    // Number of commands with this opcode that the model has executed on the admin queue; `io`
    // does the same for the I/O side. The same opcode means different commands on the two, for
    // example 0x02 is Get Log Page here and Read there.
    uint64_t admin(uint8_t op) { return s.controller->commands_executed(true, op); }
    uint64_t io(uint8_t op) { return s.controller->commands_executed(false, op); }
    uint64_t busChanges() { return sp::counters(s.adapter).bus_change; }
    NVMeLunExtension* slot(int i = 0) { return s.ae()->lunExtensions[i]; }
    uint8_t read()
    {
        // Large enough for one block in either format the tests use, 512 or 4096 bytes.
        std::vector<uint8_t> buffer(4096);
        return s.io(SCSIOP_READ, 0, 1, buffer.data()).srb_status;
    }
    void clean()
    {
        // Stops the adapter first, so that violations recorded during the stop are caught too.
        // Nothing can be sent on this Machine afterwards, so this call has to come last.
        sp::stop_adapter(s.adapter);
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
};

// ---- the pass-through's return codes ------------------------------------------------------------------
struct RcCase {
    const char* name;
    // A factory instead of a finished Block, so that each case builds its buffer only when its
    // turn comes.
    std::function<Block()> block;
    uint32_t rc;
    bool admin;
    uint8_t opcode;  // the command that reaches the model when accepted
    // Runs on the started machine before the request is sent. It changes the driver's state or its
    // copy of the identify data, which start-up would otherwise fill in again.
    std::function<void(Machine&)> setup = nullptr;
};

Block getLog(uint32_t transfer, uint32_t returnLength)
{
    Block b = passThrough(transfer, 0x02, true, 2, 0, returnLength, 0xFFFFFFFF);
    // The upper half holds the number of dwords minus one: 127 means 128 dwords, or 512 bytes.
    // With the 152-byte head, a return length of 664 just fits and 663 leaves room for 511.
    b.cmd()->CDW10 = (127u << 16) | 0x01;  // error log, 512 bytes
    return b;
}
Block features(bool set, uint8_t fid, uint32_t dataLength, uint32_t returnLength, uint32_t transfer)
{
    // Set Features sends data to the device (direction 1) and Get Features fetches it (direction
    // 2). The feature number alone fills CDW10.
    Block b = passThrough(transfer, set ? 0x09 : 0x0A, true, set ? 1 : 2, dataLength, returnLength);
    b.cmd()->CDW10 = fid;
    return b;
}
// Takes and returns the block by value so that a table row can stay a single expression. What the
// value means depends on the opcode: 1 selects the controller data for Identify, 1023 means 4096
// bytes for a firmware download, 4 means 16 bytes for a vendor command.
Block withCdw10(Block b, uint32_t cdw10)
{
    b.cmd()->CDW10 = cdw10;
    return b;
}

TEST(PassThrough, EveryReturnCodeAtItsBoundary)
{
    // Lengths come in pairs around a limit, counted from the 152-byte head. Identify needs 152 +
    // 4096 = 4248, so 4247 fails. Outgoing data that is too short, or that runs past the request,
    // gives 4: a 4000-byte request has only 3848 bytes for a 4096-byte firmware piece. Too little
    // room for returned data gives 5. Refused rows carry opcode 0, because no command is expected
    // to reach the model.
    const RcCase cases[] = {
        {"shorter than 152", [] { return passThrough(151, 0x06, true, 2, 0, 4248); }, 4, true, 0},
        {"return buffer below 152", [] { return passThrough(4248, 0x06, true, 2, 0, 151); }, 5, true, 0},
        {"Identify with 4247", [] { return passThrough(4248, 0x06, true, 2, 0, 4247); }, 5, true, 0},
        {"Identify with 4248", [] { return withCdw10(passThrough(4248, 0x06, true, 2, 0, 4248), 1); }, 0, true, 0x06},
        {"Identify in a shorter request", [] { return passThrough(4247, 0x06, true, 2, 0, 4248); }, 5, true, 0},
        {"Create I/O SQ", [] { return passThrough(152, 0x01, true, 0, 0, 152); }, 6, true, 0},
        {"Abort", [] { return passThrough(152, 0x08, true, 0, 0, 152); }, 6, true, 0},
        {"Get Log Page, room for 511", [] { return getLog(664, 663); }, 5, true, 0},
        {"Get Log Page, room for 512", [] { return getLog(664, 664); }, 0, true, 0x02},
        {"Set Features, number of queues", [] { return features(true, 7, 0, 152, 152); }, 6, true, 0},
        {"Set Features, LBA range of 63", [] { return features(true, 3, 63, 152, 216); }, 4, true, 0},
        {"Set Features, LBA range of 64", [] { return features(true, 3, 64, 152, 216); }, 0, true, 0x09},
        {"Get Features, LBA range in 64 bytes", [] { return features(false, 3, 0, 216, 216); }, 5, true, 0},
        {"Get Features, LBA range in 4096", [] { return features(false, 3, 0, 4248, 4248); }, 0, true, 0x0A},
        {"Get Features without data", [] { return features(false, 6, 0, 152, 152); }, 0, true, 0x0A},
        {"Firmware download of 4095", [] { return withCdw10(passThrough(4248, 0x11, true, 1, 4095, 152), 1023); },
         4, true, 0},
        {"Firmware download past the request",
         [] { return withCdw10(passThrough(4000, 0x11, true, 1, 4096, 152), 1023); }, 4, true, 0},
        {"Firmware download of 4096", [] { return withCdw10(passThrough(4248, 0x11, true, 1, 4096, 152), 1023); },
         0, true, 0x11},
        {"Security Send short",
         [] {
             Block b = passThrough(200, 0x81, true, 1, 15, 152);
             // Security Send states its transfer length in bytes in CDW11. The block supplies 15
             // of the 16, hence return code 4.
             b.cmd()->CDW11 = 16;
             return b;
         },
         4, true, 0},
        {"Security Receive short",
         [] {
             Block b = passThrough(200, 0x82, true, 2, 0, 167);
             // 16 bytes are asked for, but a return length of 167 leaves 167 - 152 = 15, hence
             // return code 5.
             b.cmd()->CDW11 = 16;
             return b;
         },
         5, true, 0},
        {"reserved admin opcode", [] { return passThrough(152, 0x03, true, 0, 0, 152); }, 9, true, 0},
        {"vendor admin without length", [] { return passThrough(200, 0xC1, true, 1, 16, 152); }, 21, true, 0},
        {"vendor admin short", [] { return withCdw10(passThrough(200, 0xC1, true, 1, 15, 152), 4); }, 4, true, 0},
        {"vendor admin direction 3", [] { return withCdw10(passThrough(200, 0xC1, true, 3, 16, 152), 4); }, 13,
         true, 0},
        {"vendor admin refused", [] { return withCdw10(passThrough(200, 0xC1, true, 1, 16, 152), 4); }, 11, true, 0,
         [](Machine& m) { m.s.ae()->identifyController[IDCTL_AVSCC] = 0; }},
        {"vendor admin out", [] { return withCdw10(passThrough(200, 0xC1, true, 1, 16, 152), 4); }, 0, true, 0xC1},
        {"vendor admin in, short", [] { return withCdw10(passThrough(200, 0xC2, true, 2, 0, 167), 4); }, 5, true, 0},
        {"AER beyond the limit", [] { return passThrough(152, 0x0C, true, 0, 0, 152); }, 22, true, 0,
         [](Machine& m) { m.s.ae()->AerPassedThrough = 4; }},
        {"Namespace Management without the capability", [] { return passThrough(152, 0x0D, true, 0, 0, 152); }, 6,
         true, 0, [](Machine& m) { m.s.ae()->identifyController[IDCTL_OACS] &= (uint8_t)~NVME_OACS_NS_MANAGEMENT; }},
        {"Format NVM while a hide is on", [] { return passThrough(152, 0x80, true, 0, 0, 152); }, 18, true, 0,
         [](Machine& m) { m.s.ae()->FormatState = NVMeFormatNamespacesHidden; }},
        {"I/O Read", [] { return passThrough(664, 0x02, false, 2, 0, 664); }, 7, false, 0},
        {"I/O Write", [] { return passThrough(664, 0x01, false, 1, 512, 152); }, 7, false, 0},
        {"I/O Flush", [] { return passThrough(152, 0x00, false, 0, 0, 152); }, 0, false, 0x00},
        {"Compare of 511", [] { return passThrough(664, 0x05, false, 1, 511, 152); }, 4, false, 0},
        {"Compare of 512", [] { return passThrough(664, 0x05, false, 1, 512, 152); }, 0, false, 0x05},
        {"Compare, namespace hidden", [] { return passThrough(664, 0x05, false, 1, 512, 152); }, 16, false, 0,
         [](Machine& m) { m.slot()->slotState = LUN_HIDDEN; }},
        {"DSM of 15", [] { return passThrough(200, 0x09, false, 1, 15, 152); }, 4, false, 0},
        {"reserved I/O opcode", [] { return passThrough(152, 0x03, false, 0, 0, 152); }, 10, false, 0},
        {"vendor I/O refused", [] { return withCdw10(passThrough(200, 0x81, false, 1, 16, 152), 4); }, 12, false, 0,
         [](Machine& m) { m.s.ae()->identifyController[IDCTL_NVSCC] = 0; }},
        {"vendor I/O without data", [] { return passThrough(152, 0x80, false, 0, 0, 152); }, 0, false, 0x80},
    };
    for (const RcCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stack per case, so that a changed identify byte or counter can't reach the next
        // row.
        Machine m;
        if (c.setup) c.setup(m);
        Block b = c.block();
        // Flush has opcode 0x00, the same value refused rows use as a filler. The return code
        // tells them apart: a row expecting 0 is counted even when its opcode is 0.
        uint64_t before = c.opcode != 0 || c.rc == 0 ? (c.admin ? m.admin(c.opcode) : m.io(c.opcode)) : 0;
        sp::Completion done = m.send(b);
        // The SRB succeeds even when the driver refuses the command; the refusal shows only in the
        // header's return code.
        EXPECT_EQ(done.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(b.returnCode(), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(c.admin ? m.admin(c.opcode) : m.io(c.opcode), before + 1) << "the command reached the model";
        }
        EXPECT_EQ(b.bytes[b.transfer], 0) << "nothing written past the request";
        // Undoes the format state and the hidden slot that some setups forced, so that the adapter
        // is stopped in its ordinary state.
        m.s.ae()->FormatState = 0;
        m.slot()->slotState = LUN_VISIBLE;
        m.clean();
    }
}

TEST(PassThrough, AHeaderLengthPastTheRequestIsRefusedByThePort)
{
    // The port checks HeaderLength + Length against the buffer before any miniport sees the request; the
    // driver's own check (return code 5) stays for ports that do not.
    Machine m;
    Block b = passThrough(4248, 0x06, true, 2, 0, 4248);
    // Length now repeats the whole request size: 28 + 4248 = 4276, which is past the 4248 bytes
    // handed over.
    b.put(24, 4248);
    uint64_t before = m.admin(0x06);
    sp::Completion done = m.send(b);
    EXPECT_EQ(done.srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(m.admin(0x06), before) << "nothing reached the controller";
    EXPECT_EQ(b.bytes[b.transfer], 0) << "nothing written past the request";
    m.clean();
}

TEST(PassThrough, DataMovesBothWaysAndTheCompletionComesBack)
{
    Machine m;
    // A vendor command pair: 0xC1 carries 16 bytes out and 0xC2 reads them back, so the pattern
    // from A0h to AFh has to survive both directions. CDW10 = 4 dwords matches the 16 bytes.
    Block out = withCdw10(passThrough(200, 0xC1, true, 1, 16, 152), 4);
    for (int i = 0; i < 16; i++) out.data()[i] = uint8_t(0xA0 + i);
    m.send(out);
    ASSERT_EQ(out.returnCode(), 0u);
    Block in = withCdw10(passThrough(200, 0xC2, true, 2, 0, 168), 4);
    sp::Completion done = m.send(in);
    ASSERT_EQ(in.returnCode(), 0u);
    EXPECT_EQ(done.transfer_length, 168u) << "the return buffer length";
    for (int i = 0; i < 16; i++) EXPECT_EQ(in.data()[i], 0xA0 + i);

    Block id = withCdw10(passThrough(4248, 0x06, true, 2, 0, 4248), 1);
    m.send(id);
    EXPECT_EQ(std::string((char*)id.data() + 4, 5), "PMSIM");
    EXPECT_EQ(id.cqeStatus() >> 1, 0);

    // A failing command: accepted, the completion entry tells.
    Block bad = withCdw10(passThrough(4248, 0x06, true, 2, 0, 4248), 0x55);
    m.send(bad);
    EXPECT_EQ(bad.returnCode(), 0u);
    EXPECT_EQ((bad.cqeStatus() >> 1) & 0xFF, 0x02) << "invalid field";
    m.clean();
}

TEST(PassThrough, TwoStepSmartReplacesPercentageUsed)
{
    StackOptions o;
    o.tune = [](nv::ControllerConfig& c) {
        // The two wear values, 20 and 35, are both above the 7 that the health log reports, so the
        // result shows which source was used.
        c.vendor_log.assign(512, 0);
        c.vendor_log[48] = 20;
        c.vendor_log[56] = 35;
    };
    Machine m(o);
    m.s.controller->set_health({-1, -1, 7});
    // Taken after start-up, so that log reads made by the driver itself don't count.
    uint64_t logs = m.admin(0x02);
    Block b = passThrough(664, 0x02, true, 2, 0, 664, 0xFFFFFFFF);
    b.cmd()->CDW10 = (127u << 16) | 0x02;
    m.send(b);
    EXPECT_EQ(b.returnCode(), 0u);
    // One request from the caller becomes two Get Log Page commands on the device.
    EXPECT_EQ(m.admin(0x02), logs + 2) << "log C0h, then the health log";
    EXPECT_EQ(b.data()[5], 35) << "the larger wear value";
    EXPECT_EQ(b.data()[3], 100) << "the rest is the health log";
    EXPECT_TRUE(logged("CAUGHT SMART VALUES! qlc: 20. slc: 35."));

    // Log C0h itself is passed unchanged.
    Block c0 = passThrough(664, 0x02, true, 2, 0, 664, 0xFFFFFFFF);
    // Only a request for log 02h starts the two steps. This one adds a single command, which
    // brings the total to 3.
    c0.cmd()->CDW10 = (127u << 16) | 0xC0;
    m.send(c0);
    EXPECT_EQ(c0.data()[56], 35);
    EXPECT_EQ(m.admin(0x02), logs + 3);
    m.clean();
}

// Walks the log length across the point where byte 56 comes within reach. At 56 bytes the last
// byte is number 55, so log C0h isn't read at all and one command is counted. At 60 bytes both
// wear values are covered, two commands run and 35 replaces 7. With 4 bytes not even byte 5 is
// returned, so the filler stays there.
TEST(PassThrough, TwoStepSmartKeepsTheDevicesValueWithoutTheWearValues)
{
    // The wear values lie at bytes 48 and 56 of log C0h, read at the health log's own length: a shorter
    // read, or a device that refuses log C0h, leaves the device's Percentage Used as it reported it.
    constexpr uint8_t kDevicePercentUsed = 7, kLargerWear = 35, kUntouched = 0xEE;
    struct Case {
        const char* name;
        uint32_t logBytes;  // (NUMD + 1) x 4
        uint32_t room;      // data bytes the request holds past its 152-byte head
        bool vendorRefused;
        uint8_t percentUsed;
        uint64_t logCommands;
    } cases[] = {
        {"4 bytes: byte 5 not returned", 4, 512, false, kUntouched, 1},
        {"8 bytes", 8, 512, false, kDevicePercentUsed, 1},
        {"56 bytes", 56, 512, false, kDevicePercentUsed, 1},
        {"56 bytes, no room past them", 56, 56, false, kDevicePercentUsed, 1},
        {"60 bytes", 60, 60, false, kLargerWear, 2},
        {"512 bytes", 512, 512, false, kLargerWear, 2},
        {"512 bytes, log C0h refused", 512, 512, true, kDevicePercentUsed, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        StackOptions o;
        o.tune = [](nv::ControllerConfig& c) {
            c.vendor_log.assign(512, 0);
            c.vendor_log[48] = 20;
            c.vendor_log[56] = kLargerWear;
        };
        Machine m(o);
        m.s.controller->set_health({-1, -1, kDevicePercentUsed});
        // The rule fires once, on the first Get Log Page after it is added. As log C0h is read
        // before the health log, the refusal hits C0h and the health log still succeeds. The
        // refused command counts as executed, hence 2.
        if (tc.vendorRefused) {
            nv::FaultRule f;
            f.queue = nv::FaultRule::Queue::kAdmin;
            f.opcode = 0x02;
            f.status = nv::st::kInvalidLogPage;
            f.times = 1;
            m.s.controller->add_fault(f);
        }
        uint64_t logs = m.admin(0x02);
        uint32_t transfer = NVME_PT_DATA + tc.room;
        Block b = passThrough(transfer, 0x02, true, 2, 0, transfer, 0xFFFFFFFF);
        // The length as dwords minus one: 60 bytes give 60 / 4 - 1 = 14, so CDW10 is 0x000E0002.
        b.cmd()->CDW10 = (tc.logBytes / 4 - 1) << 16 | 0x02;
        // Fills the data area with a value the logs don't hold at the checked places, so that a
        // byte the driver left alone can be told from one it wrote.
        std::fill(b.data(), b.data() + tc.room, kUntouched);
        m.send(b);
        EXPECT_EQ(b.returnCode(), 0u);
        EXPECT_EQ(b.cqeStatus() >> 1, 0u) << "the health log's own completion";
        EXPECT_EQ(m.admin(0x02), logs + tc.logCommands);
        EXPECT_EQ(b.data()[5], tc.percentUsed);
        EXPECT_EQ(b.data()[3], 100) << "available spare, from the health log";
        // Runs over nothing when the log fills the whole room, as in the 60-byte row.
        for (uint32_t i = tc.logBytes; i < tc.room; i++) ASSERT_EQ(b.data()[i], kUntouched) << "past the log at " << i;
        EXPECT_EQ(logged("CAUGHT SMART VALUES!"), tc.percentUsed == kLargerWear);
        m.clean();
    }
}

// ---- hide, re-expose and reset ---------------------------------------------------------------------------
Block hideBlock(uint32_t code, uint32_t nsid)
{
    Block b("NvmeMini", code, 152);
    b.cmd()->NSID = nsid;
    return b;
}

TEST(HideAndReexpose, AllNamespacesAndTheBusChanges)
{
    Machine m;
    // Three more slots visible, as if the controller had them.
    for (int i = 1; i < 4; i++) {
        m.slot(i)->namespaceId = 10 + i;
        m.slot(i)->slotState = LUN_VISIBLE;
    }
    uint64_t changes = m.busChanges();
    Block hide = hideBlock(kHide, 0xFFFFFFFF);
    EXPECT_EQ(m.send(hide).srb_status, SRB_STATUS_SUCCESS);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(m.slot(i)->slotState, (ULONG)LUN_HIDDEN);
        EXPECT_EQ(m.slot(i)->hideReason, (ULONG)NVME_HIDE_BY_REQUEST);
    }
    // One bus change for the whole request, although four slots changed.
    EXPECT_EQ(m.busChanges(), changes + 1);
    EXPECT_EQ(m.read(), SRB_STATUS_INVALID_REQUEST) << "hidden";
    // Only one hide can be on at a time: the second is refused with 8, even though it names a
    // single namespace.
    Block again = hideBlock(kHide, 1);
    EXPECT_EQ(m.send(again).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(again.returnCode(), 8u) << "a hide is on";

    // NSID 0 names no namespace. What is shown again follows from the hide that is on, here all
    // four slots.
    Block show = hideBlock(kReexpose, 0);
    EXPECT_EQ(m.send(show).srb_status, SRB_STATUS_SUCCESS);
    for (int i = 0; i < 4; i++) EXPECT_EQ(m.slot(i)->slotState, (ULONG)LUN_VISIBLE);
    EXPECT_EQ(m.busChanges(), changes + 2);
    EXPECT_EQ(m.read(), SRB_STATUS_SUCCESS) << "usable again after the re-expose";
    // Removes the made-up slots before the stop, so that clean sees only what the stack itself set
    // up.
    for (int i = 1; i < 4; i++) std::memset(m.slot(i), 0, sizeof(NVMeLunExtension));
    m.clean();
}

TEST(HideAndReexpose, OneNamespaceAndNothingHidden)
{
    Machine m;
    Block hide = hideBlock(kHide, 1);
    m.send(hide);
    EXPECT_EQ(m.slot()->slotState, (ULONG)LUN_HIDDEN);
    // With a single namespace the driver remembers which slot it hid, and the re-expose goes by
    // that.
    EXPECT_EQ(m.s.ae()->HiddenSlot, 0u);
    Block show = hideBlock(kReexpose, 0);
    m.send(show);
    EXPECT_EQ(m.slot()->slotState, (ULONG)LUN_VISIBLE);
    EXPECT_EQ(m.read(), SRB_STATUS_SUCCESS);

    // No slot holds namespace 7, so nothing is hidden and HiddenSlot keeps its "none" value. The
    // re-expose that follows therefore has nothing to undo and gets 8.
    Block none = hideBlock(kHide, 7);
    m.send(none);
    EXPECT_EQ(m.s.ae()->HiddenSlot, NVME_NO_HIDDEN_SLOT);
    Block nothing = hideBlock(kReexpose, 0);
    EXPECT_EQ(m.send(nothing).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(nothing.returnCode(), 8u);

    Block unknown("NvmeMini", 0xE0002010, 152);
    EXPECT_EQ(m.send(unknown).srb_status, SRB_STATUS_INVALID_REQUEST);
    // The literal's two zero bytes pad the six letters to the 8 that the constructor copies.
    Block foreign("WETVLY\0\0", 0x1234, 64);
    EXPECT_EQ(m.send(foreign).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(foreign.returnCode(), 3u);
    // A family's code under another signature is not served.
    Block smartAsNvmeMini("NvmeMini", 0x1B0502, 152);
    EXPECT_EQ(m.send(smartAsNvmeMini).srb_status, SRB_STATUS_INVALID_REQUEST);
    m.clean();
}

TEST(Reset, ControllerComesBackReady)
{
    Machine m;
    Block reset("NvmeMini", kReset, 152);
    // The reset is finished when send returns: the state is ready at once and a read works without
    // waiting.
    EXPECT_EQ(m.send(reset).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(m.s.ae()->DriverState, NVMeStateReady);
    EXPECT_EQ(m.read(), SRB_STATUS_SUCCESS);
    m.clean();
}

// ---- Format NVM -------------------------------------------------------------------------------------------
Block formatBlock(uint32_t nsid, uint8_t lbaf)
{
    Block b = passThrough(152, 0x80, true, 0, 0, 152, nsid);
    // The LBA format index sits in the lowest bits of CDW10. In this model 0 is the 512-byte
    // format and 1 the 4096-byte one.
    b.cmd()->CDW10 = lbaf;
    return b;
}

std::pair<uint32_t, uint32_t> capacity(Machine& m)
{
    std::vector<uint8_t> d(8);
    // READ CAPACITY (10) answers with two big-endian dwords: the last block address, not the
    // number of blocks, and then the block size.
    m.s.scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, d.data(), 8);
    return {uint32_t(getBe(d.data(), 4)), uint32_t(getBe(d.data() + 4, 4))};
}

TEST(FormatNvm, ChangesTheNamespaceAndShowsItAgain)
{
    Machine m;
    uint64_t changes = m.busChanges();
    Block b = formatBlock(1, 1);
    EXPECT_EQ(m.send(b).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(b.returnCode(), 0u);
    EXPECT_EQ(m.admin(0x80), 1u);
    EXPECT_EQ(m.slot()->slotState, (ULONG)LUN_VISIBLE);
    EXPECT_EQ(m.s.ae()->FormatState, 0u);
    EXPECT_EQ(m.busChanges(), changes + 2) << "hidden, then shown";
    // 1024 blocks of 4096 bytes and 8192 blocks of 512 are the same 4 MiB, so the last address
    // moves between 1023 and 8191 as the format changes.
    EXPECT_EQ(capacity(m), (std::pair<uint32_t, uint32_t>{1023, 4096})) << "identify data read again";

    Block all = formatBlock(0xFFFFFFFF, 0);
    m.send(all);
    EXPECT_EQ(all.returnCode(), 0u);
    EXPECT_EQ(capacity(m), (std::pair<uint32_t, uint32_t>{8191, 512}));
    EXPECT_EQ(m.read(), SRB_STATUS_SUCCESS);

    uint64_t formats = m.admin(0x80);
    // The values just outside the valid range of 1 to 128. The broadcast value 0xFFFFFFFF is far
    // above it but was accepted before.
    for (uint32_t nsid : {0u, 129u}) {  // NN is 128
        Block bad = formatBlock(nsid, 0);
        m.send(bad);
        EXPECT_EQ(bad.returnCode(), 19u) << nsid;
    }
    EXPECT_EQ(m.admin(0x80), formats) << "no command for a bad NSID";
    EXPECT_EQ(m.s.ae()->FormatState, 0u);
    m.clean();
}

TEST(FormatNvm, FailingFormatOrIdentifyShowsTheNamespaceAgain)
{
    struct Case {
        const char* name;
        nv::FaultRule fault;
    };
    nv::FaultRule format, identifyController, identifyNamespace;
    format.opcode = 0x80;
    // After the format the driver sends two Identify commands with the same opcode. Only the CNS
    // value, 1 for the controller and 0 for the namespace, lets a rule pick one of them.
    identifyController.opcode = identifyNamespace.opcode = 0x06;
    identifyController.cns = 1;
    identifyNamespace.cns = 0;
    for (nv::FaultRule* f : {&format, &identifyController, &identifyNamespace}) {
        f->queue = nv::FaultRule::Queue::kAdmin;
        f->times = 1;
    }
    for (const Case& c : {Case{"format", format}, Case{"identify controller", identifyController},
                          Case{"identify namespace", identifyNamespace}}) {
        SCOPED_TRACE(c.name);
        Machine m;
        // Added once the stack is up. The rule fires a single time, and the Identify commands of
        // start-up would have used it up.
        m.s.controller->add_fault(c.fault);
        Block b = formatBlock(1, 0);
        EXPECT_EQ(m.send(b).srb_status, SRB_STATUS_SUCCESS);
        // The caller gets the status of the step that failed, so even a format that worked reports
        // an error if a following Identify did not.
        EXPECT_EQ((b.cqeStatus() >> 1) & 0xFF, 0x02) << "the failed command's completion";
        EXPECT_EQ(m.slot()->slotState, (ULONG)LUN_VISIBLE);
        EXPECT_EQ(m.s.ae()->FormatState, 0u);
        EXPECT_TRUE(logged("FormatNVMFailure: Called!"));
        EXPECT_EQ(m.read(), SRB_STATUS_SUCCESS);
        m.clean();
    }
}

// ---- namespace management and attachment ------------------------------------------------------------
StackOptions managed()
{
    StackOptions o;
    o.tune = [](nv::ControllerConfig& c) {
        c.nn = 8;
        c.total_capacity = 64ull << 20;
        c.make_storage = [](uint32_t, uint64_t bytes) {
            return std::make_shared<sim::MemoryStorage>(512, bytes / 512);
        };
    };
    return o;
}

Block attachment(uint32_t nsid, uint32_t sel, uint16_t cntlid = 1)
{
    Block b = passThrough(152 + 4096, 0x15, true, 1, 4096, 152, nsid);
    b.cmd()->CDW10 = sel;
    // The data is a controller list: a 16-bit count, here 1, followed by the 16-bit ids. Only the
    // low byte of the id is written, so it has to be below 256. `sel` is 0 to attach and 1 to
    // detach.
    b.data()[0] = 1;
    b.data()[2] = uint8_t(cntlid);
    return b;
}

TEST(NamespaceManagement, CreateAttachDetachDelete)
{
    Machine m(managed());
    Block create = passThrough(152 + 4096, 0x0D, true, 1, 4096, 152, 0);
    // Size and capacity are in blocks: 2048 x 512 bytes = 1 MiB, well inside the 64 MiB.
    putLe(create.data(), 2048, 8);      // NSZE
    putLe(create.data() + 8, 2048, 8);  // NCAP
    m.send(create);
    ASSERT_EQ(create.returnCode(), 0u);
    // The driver picks the slot, so the test looks it up by id. Namespace 1 already exists, so the
    // new one is expected as 2.
    int slot = -1;
    for (int i = 0; i < NVME_MAX_LUNS; i++)
        if (m.slot(i)->namespaceId == 2) slot = i;
    // Has to be an ASSERT: with -1 the checks below would index in front of the slot table.
    ASSERT_GE(slot, 0);
    // A new namespace is known but not usable: it has a slot, yet stays out of sight until it is
    // attached.
    EXPECT_EQ(m.slot(slot)->howFound, (ULONG)LUN_ALLOCATED);
    EXPECT_EQ(m.slot(slot)->slotState, (ULONG)LUN_NOT_VISIBLE);

    ULONG visible = m.s.ae()->visibleLuns;
    uint64_t changes = m.busChanges();
    Block attach = attachment(2, 0);
    m.send(attach);
    EXPECT_EQ(attach.returnCode(), 0u);
    EXPECT_EQ(m.slot(slot)->howFound, (ULONG)LUN_ACTIVE);
    EXPECT_EQ(m.slot(slot)->slotState, (ULONG)LUN_VISIBLE);
    EXPECT_EQ(NVMeNsze(m.slot(slot)), 2048u) << "identified after the attach";
    EXPECT_EQ(m.s.ae()->visibleLuns, visible + 1);
    EXPECT_GT(m.busChanges(), changes);

    Block detach = attachment(2, 1);
    m.send(detach);
    EXPECT_EQ(detach.returnCode(), 0u);
    EXPECT_EQ(m.slot(slot)->howFound, (ULONG)LUN_ALLOCATED);
    EXPECT_EQ(m.slot(slot)->slotState, (ULONG)LUN_NOT_VISIBLE);
    EXPECT_EQ(m.slot(slot)->readOnly, 1);

    // A failing attach leaves it as it was, with return code 1.
    Block wrongController = attachment(2, 0, 1);
    nv::FaultRule f;
    f.queue = nv::FaultRule::Queue::kAdmin;
    f.opcode = 0x15;
    f.times = 1;
    m.s.controller->add_fault(f);
    m.send(wrongController);
    EXPECT_EQ(wrongController.returnCode(), 1u);
    EXPECT_EQ(m.slot(slot)->howFound, (ULONG)LUN_ALLOCATED);

    // Delete of an attached namespace: detached first, then deleted.
    Block reattach = attachment(2, 0);
    m.send(reattach);
    ASSERT_EQ(m.slot(slot)->slotState, (ULONG)LUN_VISIBLE);
    uint64_t attachments = m.admin(0x15);
    // Delete carries no data, so the bare 152-byte head is enough. CDW10 = 1 selects delete, where
    // the create left it at 0.
    Block del = passThrough(152, 0x0D, true, 0, 0, 152, 2);
    del.cmd()->CDW10 = 1;
    m.send(del);
    EXPECT_EQ(del.returnCode(), 0u);
    EXPECT_EQ(m.admin(0x15), attachments + 1) << "the detach";
    EXPECT_EQ(m.slot(slot)->namespaceId, 0u);
    EXPECT_EQ(m.slot(slot)->howFound, (ULONG)LUN_FREE);
    // Back to the count from before the first attach: the attaches and detaches have cancelled
    // out.
    EXPECT_EQ(m.s.ae()->visibleLuns, visible);

    // Namespace 5 is within the 8 possible ids but was never created, which gives 23.
    Block unknown = attachment(5, 0);
    m.send(unknown);
    EXPECT_EQ(unknown.returnCode(), 23u);
    Block shortCreate = passThrough(152 + 4095, 0x0D, true, 1, 4095, 152, 0);
    m.send(shortCreate);
    EXPECT_EQ(shortCreate.returnCode(), 4u);
    m.clean();
}

// ---- "SCSIDISK" ---------------------------------------------------------------------------------------
TEST(ScsiDisk, VersionIdentifyAttributesThresholds)
{
    Machine m;
    // 52 = 28 for the header + 24 for the version structure. In this family return code 1 means
    // success, while the pass-through uses 0.
    Block version("SCSIDISK", 0x1B0500, 52);
    m.send(version);
    EXPECT_EQ(version.returnCode(), 1u);
    EXPECT_EQ(version.bytes[28], 1);
    EXPECT_EQ(version.bytes[29], 1);
    EXPECT_EQ(version.get(32), 7u);

    Block shortId("SCSIDISK", 0x1B0501, 555);
    EXPECT_EQ(m.send(shortId).srb_status, SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(shortId.returnCode(), 18u);
    // 28 for the header, 16 for the size and driver status fields and 512 for the identify page,
    // so 555 is one byte short. The page therefore starts at 44.
    Block id("SCSIDISK", 0x1B0501, 556);
    EXPECT_EQ(m.send(id).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(id.returnCode(), 1u);
    EXPECT_EQ(id.get(28), 512u);
    const uint8_t* page = &id.bytes[44];
    // ATA identify data usually swaps the two bytes of each word in its strings. Here the text is
    // readable as it stands.
    EXPECT_EQ(std::string((const char*)page + 20, 15), "PMSIM0000000001") << "no byte swapping";
    EXPECT_EQ(std::string((const char*)page + 46, 3), "1.0");
    EXPECT_EQ(std::string((const char*)page + 54, 7), "Pellmor");
    // Bit 0 of words 82 and 85, which say that SMART is supported and that it is enabled.
    EXPECT_EQ(page[164] & 1, 1);
    EXPECT_EQ(page[170] & 1, 1);
    uint8_t sum = 0;
    for (int i = 0; i < 511; i++) sum = uint8_t(sum + page[i]);
    EXPECT_EQ(page[511], sum);

    m.s.controller->set_health({-1, -1, 7});
    Block attributes("SCSIDISK", 0x1B0502, 73);
    sp::Completion done = m.send(attributes);
    EXPECT_EQ(done.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(done.transfer_length, 46u);
    EXPECT_EQ(attributes.get(0), 8u);
    EXPECT_EQ(attributes.get(36), 1u);
    // Attribute entries are 4 bytes apart here, so the second id is at 48. For 310, or 0x136, the
    // byte after the first id is the upper half, 1.
    EXPECT_EQ(attributes.bytes[44], 0xE7);
    EXPECT_EQ(attributes.bytes[45], 310 >> 8);
    EXPECT_EQ(attributes.bytes[48], 0xE8);
    EXPECT_EQ(attributes.bytes[49], 7) << "percentage used";

    Block thresholds("SCSIDISK", 0x1B0503, 59);
    done = m.send(thresholds);
    EXPECT_EQ(done.transfer_length, 32u);
    EXPECT_EQ(thresholds.get(36), 1u);
    EXPECT_EQ(thresholds.bytes[44], 0xE7);
    // Only the low four bits of 0x157 are expected here, which is 7.
    EXPECT_EQ(thresholds.bytes[45], 0x157 & 0xF);
    EXPECT_EQ(thresholds.bytes[46], 0x05);
    EXPECT_EQ(thresholds.bytes[47], 10) << "available spare threshold";

    nv::FaultRule f;
    f.queue = nv::FaultRule::Queue::kAdmin;
    f.opcode = 0x02;
    f.times = 1;
    m.s.controller->add_fault(f);
    Block failed("SCSIDISK", 0x1B0502, 73);
    done = m.send(failed);
    EXPECT_EQ(done.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(done.transfer_length, 0u);
    // A failed log read doesn't fail the SRB. The caller learns of it from this dword, 4 instead
    // of 1, and from a transfer length of 0.
    EXPECT_EQ(failed.get(36), 4u);

    Block unknown("SCSIDISK", 0x1B0510, 64);
    EXPECT_EQ(m.send(unknown).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(unknown.returnCode(), 2u);
    m.clean();
}

// ---- "PROTOCOL" -----------------------------------------------------------------------------------------
Block protocol(uint32_t transfer, uint32_t dataType, uint32_t value, uint32_t offset, uint32_t length)
{
    Block b("PROTOCOL", 0x2D1400, transfer);
    b.put(40, dataType);
    b.put(44, value);
    b.put(52, offset);
    b.put(56, length);
    return b;
}

TEST(ProtocolQuery, IdentifyLogAndFeature)
{
    Machine m;
    // The exact fit: 76 bytes of head and 4096 of data. Request value 0 brings the controller's
    // identify data, whose serial number begins at byte 4.
    Block id = protocol(40 + 36 + 4096, 1, 0, 40, 4096);
    EXPECT_EQ(m.send(id).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(id.returnCode(), 0u);
    EXPECT_EQ(std::string((char*)&id.bytes[76 + 4], 5), "PMSIM");

    Block log = protocol(76 + 512, 2, 2, 40, 512);
    m.send(log);
    EXPECT_EQ(log.returnCode(), 0u);
    EXPECT_EQ(log.bytes[76 + 3], 100) << "available spare of the health log";
    EXPECT_EQ(log.bytes[76 + 512], 0) << "nothing past the request";

    Block feature = protocol(76 + 64, 3, 6, 40, 64);
    m.send(feature);
    EXPECT_EQ(feature.returnCode(), 0u);
    // A feature's value comes back in the fixed return dword among the fields, not in the data
    // area at 76.
    EXPECT_EQ(feature.get(60), 1u) << "volatile write cache on";

    struct Refused {
        const char* name;
        Block block;
        uint32_t rc;
    };
    // Each row breaks one limit. In the 140-byte requests 64 bytes are left for data, so offset
    // 4000 points far outside. The 60-byte block ends before the fields do at 76. An unknown data
    // type gives 1, and lengths or offsets that don't fit give 4.
    Refused refused[] = {
        {"data type 4", protocol(140, 4, 0, 40, 64), 1},
        {"identify past the request", protocol(76 + 4095, 1, 0, 40, 4096), 4},
        {"log past the request", protocol(76 + 511, 2, 2, 40, 512), 4},
        {"offset past the request", protocol(140, 3, 6, 4000, 64), 4},
        {"log of less than a dword", protocol(140, 2, 2, 40, 3), 4},
        {"block shorter than its fields", protocol(60, 1, 0, 40, 0), 4},
    };
    for (Refused& r : refused) {
        SCOPED_TRACE(r.name);
        // Unlike the pass-through, a refused query fails the SRB as well as setting the return
        // code.
        EXPECT_EQ(m.send(r.block).srb_status, SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(r.block.returnCode(), r.rc);
    }
    m.clean();
}

// Calls the driver's handler directly, without a started stack, so that the command it builds can
// be read from the request's extension.
TEST(ProtocolQuery, LogPageCommand)
{
    Controller ctl;
    Request r(ctl, {}, 36 + 40 + 512);
    r.setFunction(SRB_FUNCTION_IO_CONTROL);
    Block b = protocol(36 + 40 + 512, 2, 2, 40, 512);
    std::memcpy(r.data, b.bytes.data(), b.transfer);
    EXPECT_TRUE(NVMeProcessStorageQueryProtocolIoctl(ctl.ae.get(), r.srb));
    EXPECT_EQ(r.ext->command.OPC, 0x02);
    // 512 bytes are 128 dwords, stored as 127 = 0x7F in the upper half; the lower half is log page
    // 2.
    EXPECT_EQ(r.ext->command.CDW10, 0x007F0002u);
    EXPECT_EQ(r.ext->command.CID, 0);
}

}  // namespace
