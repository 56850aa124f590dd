// Bring-up, the port start state machine with its ticks, and the entry points' own functions.
#include <cstring>

#include "ahci_stack.h"

namespace ahcitest {

TEST(AhciBringup, PortsStartInSequenceAndTheDiskIsIdentified)
{
    // Port 1 gets a small disk of its own, while port 2 keeps the empty default, so a single start
    // shows both outcomes.
    Stack s(StackOptions{.ports = 3, .tune = [](sim::ahci::HbaConfig& c) {
                             c.ports[1].kind = sim::ahci::DeviceKind::kAta;
                             c.ports[1].disk.storage = std::make_shared<sim::MemoryStorage>(512, 4096);
                         }});
    ASSERT_TRUE(s.started()) << firstViolation();
    EXPECT_EQ(s.port(0)->StartState, START_COMPLETE);
    EXPECT_EQ(s.port(1)->StartState, START_COMPLETE);
    EXPECT_EQ(s.port(2)->StartState, START_FAILED);
    // Bits 0 and 1 stand for the two ports with disks; the failed port 2 leaves its bit clear.
    EXPECT_EQ(s.ae()->StartedPortMask, 0x3u);
    EXPECT_EQ(s.ae()->StartPortsInSequence, 0) << "clears itself after the highest port";
    // Port 1 starts only once port 0 has reached StartComplete.
    std::string text = sim::debug_text();
    size_t done0 = text.find("Entering StartComplete: PortNumber: 0");
    size_t start1 = text.find("Entering WaitOnDET: PortNumber: 1");
    ASSERT_NE(done0, std::string::npos);
    ASSERT_NE(start1, std::string::npos);
    EXPECT_LT(done0, start1);

    PAhciChannelExtension p0 = s.port(0);
    EXPECT_EQ(p0->DeviceType, ULONG(DEVICE_ATA));
    EXPECT_EQ(p0->TotalSectors, 16384u);
    EXPECT_EQ(p0->AddressMode, 2) << "NCQ commands carry 48-bit addresses";
    EXPECT_TRUE(p0->PortFlags & PORT_NCQ_ENABLED);
    EXPECT_STREQ(p0->Model, "Pellmor Simulated SATA Disk");
    EXPECT_STREQ(p0->SerialNumber, "PMSATA0000000001");
    EXPECT_EQ(s.port(2)->DeviceType, ULONG(DEVICE_NOT_IDENTIFIED));

    // The read buffer starts zeroed, so a read that succeeds without moving data fails the
    // comparison.
    std::vector<uint8_t> w(8 * 512), r(8 * 512);
    for (size_t i = 0; i < w.size(); i++) w[i] = uint8_t(i * 13 + 1);
    EXPECT_EQ(s.rw(SCSIOP_WRITE, 100, 8, w.data()).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.rw(SCSIOP_READ, 100, 8, r.data()).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(w, r);
    EXPECT_EQ(s.rw(SCSIOP_READ, 0, 1, r.data(), 2).srb_status, SRB_STATUS_NO_DEVICE) << "a port that failed to start";
    // The message is evaluated only when the check fails, so element 0 is not touched while the
    // list is empty.
    EXPECT_TRUE(s.hba->protocol_faults().empty()) << s.hba->protocol_faults()[0];
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// Each transition of the start table, entered by a port reset (RESET_BUS for the path) with the link
// fault set first; the ticks each wait took are what the table promises.
struct StartCase {
    const char* name;
    // Applied to a port that has already started cleanly, so it acts only on the restart that the
    // reset causes.
    std::function<void(sim::ahci::Hba&)> fault;
    bool fullReinit;
    uint8_t finalState;
    // Runs once the port has settled, and reads the tick counters the start left in the channel
    // extension.
    std::function<void(const AhciChannelExtension&, Stack&)> check;
};

// Every case gets a new Stack, so tick counters, COMRESET counts and stuck link states do not
// carry over. The order matters: start cleanly, set the fault, set the port flag, reset the path,
// then poll until the port has either completed or failed.
TEST(AhciBringup, StartStateTransitionsTakeTheirTicks)
{
    const StartCase cases[] = {
        {"DET stays 0: fails after 4 ticks", [](sim::ahci::Hba& h) { h.set_det_stuck(0, 0); }, false, START_FAILED,
         [](const AhciChannelExtension& c, Stack&) { EXPECT_EQ(c.TicksWaitOnDet, 4); }},
        {"DET stays 0, full re-initialisation: 34 ticks", [](sim::ahci::Hba& h) { h.set_det_stuck(0, 0); }, true,
         START_FAILED, [](const AhciChannelExtension& c, Stack&) { EXPECT_EQ(c.TicksWaitOnDet, 34); }},
        {"DET 0 in Partial goes straight to WaitOnFRE",
         [](sim::ahci::Hba& h) {
             // DET reads 0 just as in the first case, but IPM 2 marks the link as being in Partial
             // and not as absent. That is why no tick is spent waiting on DET and the port still
             // completes.
             h.set_det_stuck(0, 0);
             h.set_ipm(0, 2);
         },
         false, START_COMPLETE, [](const AhciChannelExtension& c, Stack&) { EXPECT_EQ(c.TicksWaitOnDet, 0); }},
        {"DET stays 1: speed limited, WaitOnDET3 fails", [](sim::ahci::Hba& h) { h.set_det_stuck(0, 1); }, false,
         START_FAILED,
         [](const AhciChannelExtension& c, Stack& s) {
             // Both waits run out in turn: 101 ticks while DET is 1, then, with the speed limited,
             // another 101 waiting for DET 3. The register check reads the speed field, bits 4 to
             // 7 of the port's SCTL, where 1 limits the link to the first generation.
             EXPECT_EQ(c.TicksWaitWhileDet1, 101);
             EXPECT_EQ(c.TicksWaitOnDet3, 101);
             EXPECT_EQ((s.hba->mmio_read32(5, sim::ahci::reg::port(0, sim::ahci::reg::kSctl)) >> 4) & 0xF, 1u);
         }},
        {"PHY offline: fails at once", [](sim::ahci::Hba& h) { h.set_det_stuck(0, 4); }, false, START_FAILED,
         [](const AhciChannelExtension& c, Stack&) { EXPECT_EQ(c.TicksWaitOnDet, 0); }},
        {"FR never sets: on after 6 tries", [](sim::ahci::Hba& h) { h.set_fr_never(0, true); }, false, START_COMPLETE,
         [](const AhciChannelExtension& c, Stack&) { EXPECT_EQ(c.TicksWaitOnFre, 6); }},
        {"BSY stays: COMRESET at 50, fails past the weighted limit", [](sim::ahci::Hba& h) { h.set_bsy_stuck(0, true); },
         false, START_FAILED,
         [](const AhciChannelExtension& c, Stack& s) {
             // The doubled count must exceed 5990, so the port has to have waited at least 2996
             // ticks: 2996 * 2 = 5992 passes, 2995 * 2 = 5990 does not.
             EXPECT_GT(c.TicksWaitOnBsyDrq * 2u, 6000u - 10);
             EXPECT_EQ(s.hba->comresets(0), 2u) << "the reset's COMRESET and the one at tick 50";
         }},
    };
    for (const StartCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        Stack s;
        ASSERT_TRUE(s.started());
        tc.fault(*s.hba);
        // Set after the first start and before the reset, so only the restart sees it. An atomic
        // OR keeps the other flag bits as they are.
        if (tc.fullReinit) InterlockedOr(&s.port(0)->PortFlags, PORT_FULL_REINIT);
        uint64_t before = s.hba->comresets(0);
        EXPECT_EQ(s.function(SRB_FUNCTION_RESET_BUS).srb_status, SRB_STATUS_SUCCESS);
        // Exactly one COMRESET by the time the request returns; the later one in the BSY case
        // comes from the start ticks.
        EXPECT_EQ(s.hba->comresets(0), before + 1);
        s.hba->clear_commands(0);
        // Stops at either final state, and gives up after 7000 * 20 ms = 140 s of virtual time so
        // that a port stuck in between fails the next check and does not hang the test. The BSY
        // case needs the room, with its thousands of ticks.
        for (int i = 0; i < 7000 && s.port(0)->StartState != START_COMPLETE && s.port(0)->StartState != START_FAILED; i++)
            s.sleepMs(20);
        EXPECT_EQ(s.port(0)->StartState, tc.finalState);
        tc.check(*s.port(0), s);
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

TEST(AhciBringup, PathsWithoutAPortEndNoDevice)
{
    Stack s(StackOptions{.ports = 2});
    std::vector<uint8_t> buf(512);
    // Path 5 has no port record: every function that needs one ends NO_DEVICE, whatever the target.
    for (uint8_t target : {uint8_t(0), uint8_t(1)}) {
        // Built by hand because Stack::scsi takes no target.
        sp::Request r;
        r.path = 5;
        r.target = target;
        r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        r.buffer = buf.data();
        r.length = 512;
        r.srb_flags = SRB_FLAGS_DATA_IN;
        EXPECT_EQ(sp::execute(s.adapter, r).srb_status, SRB_STATUS_NO_DEVICE) << int(target);
        EXPECT_EQ(s.function(SRB_FUNCTION_SHUTDOWN, 5, target).srb_status, SRB_STATUS_NO_DEVICE);
    }
    // RESET_BUS with a non-zero target resets every present port, the highest one included.
    uint32_t c0 = s.hba->comresets(0), c1 = s.hba->comresets(1);
    // Path 5 has no port here either, yet this succeeds where SHUTDOWN on the same path and target
    // did not. Port 1 is empty and still has to show its COMRESET.
    EXPECT_EQ(s.function(SRB_FUNCTION_RESET_BUS, 5, 1).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.hba->comresets(0), c0 + 1);
    EXPECT_EQ(s.hba->comresets(1), c1 + 1);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciBringup, FlushShutdownAndDumpPointers)
{
    Stack s;
    // Drops the commands that start and scan sent, so the log shows only what the requests below
    // cause.
    s.hba->clear_commands(0);
    EXPECT_EQ(s.function(SRB_FUNCTION_FLUSH).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(s.hba->commands(0).empty()) << "FLUSH sends nothing";
    // The disk's cache is flushed first; it takes the date and time: SHUTDOWN sends it on its own request,
    // and no standby outside the dump modes.
    ASSERT_TRUE(s.port(0)->DateTimeSupported);
    EXPECT_EQ(s.function(SRB_FUNCTION_SHUTDOWN).srb_status, SRB_STATUS_SUCCESS);
    auto cmds = s.hba->commands(0);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].command, 0xEA) << "FLUSH CACHE EXT";
    EXPECT_EQ(cmds[1].command, 0x77);

    // One byte too short and then exactly long enough: the last field read below is an 8-byte
    // pointer at offset 64, and 64 + 8 = 72.
    for (uint32_t length : {71u, 72u}) {
        std::vector<uint8_t> buf(length);
        sp::Request r;
        r.function = SRB_FUNCTION_DUMP_POINTERS;
        r.buffer = buf.data();
        r.length = length;
        sp::Completion c = sp::execute(s.adapter, r);
        if (length == 71) {
            EXPECT_EQ(c.srb_status, SRB_STATUS_INVALID_REQUEST);
            continue;
        }
        ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(buf[0] | buf[1] << 8 | buf[2] << 16 | buf[3] << 24, 0x00700100);
        std::string name;
        // The name is held in 16-bit characters from offset 4. Only the low byte of each is taken,
        // for at most 16 characters or up to the first zero.
        for (int i = 0; i < 16 && buf[4 + 2 * i]; i++) name += char(buf[4 + 2 * i]);
        EXPECT_EQ(name, "pellmor");
        uint8_t* context;
        // Copied out with memcpy because a byte buffer promises no alignment for a pointer. The
        // value leads to the driver's own context, whose field at offset 96 is read the same way.
        std::memcpy(&context, buf.data() + 64, sizeof(context));
        uint32_t end;
        std::memcpy(&end, context + 96, 4);
        EXPECT_EQ(end, 36u);
        // Reuses r, so the free request carries the same buffer that the first one filled in.
        r.function = SRB_FUNCTION_FREE_DUMP_POINTERS;
        EXPECT_EQ(sp::execute(s.adapter, r).srb_status, SRB_STATUS_SUCCESS);
    }
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciBringup, DumpModeIdentifiesBeforeInquiryAndStandsByAtShutdown)
{
    // The same run with and without a disk that takes the date and time, because that command is
    // the only difference expected at shutdown.
    for (bool dateTime : {true, false}) {
        SCOPED_TRACE(dateTime);
        Stack s(StackOptions{.adapter = {.dump = true},
                             .create = {.dumpMode = 1},
                             .tune = [dateTime](sim::ahci::HbaConfig& c) { c.ports[0].disk.date_time = dateTime; }});
        ASSERT_TRUE(s.started()) << firstViolation();
        // Polled: a port never identified (the empty port 1) makes INQUIRY identify first.
        ASSERT_EQ(s.port(1)->DeviceType, ULONG(DEVICE_NOT_IDENTIFIED));
        // Start-up commands are dropped here, so the single command found after the INQUIRY can
        // only be the IDENTIFY DEVICE (0xEC) it caused.
        s.hba->clear_commands(0);
        std::vector<uint8_t> inq(36);
        sp::Completion c = s.scsi(0, {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, inq.data(), 36);
        EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(c.transfer_length, 36u);
        ASSERT_EQ(s.hba->commands(0).size(), 1u);
        EXPECT_EQ(s.hba->commands(0)[0].command, 0xEC);
        // Bytes 8 to 15 of the INQUIRY data are the vendor field, padded with blanks to eight
        // characters.
        EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 16), "Pellmor ");
        s.hba->clear_commands(0);
        EXPECT_EQ(s.function(SRB_FUNCTION_SHUTDOWN).srb_status, SRB_STATUS_SUCCESS);
        auto cmds = s.hba->commands(0);
        // Flush, date and time, standby make three; without date support the middle one drops out.
        // Standby is therefore checked through back() and not by a fixed index.
        ASSERT_EQ(cmds.size(), dateTime ? 3u : 2u);
        EXPECT_TRUE(cmds[0].command == 0xEA || cmds[0].command == 0xE7) << "FLUSH CACHE (EXT)";
        if (dateTime) {
            EXPECT_EQ(cmds[1].command, 0x77);
        }
        EXPECT_EQ(cmds.back().command, 0xE0) << "STANDBY IMMEDIATE";
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

TEST(AhciBringup, UnitCapabilitiesQuery)
{
    Stack s;
    // Filled with ones so that a capability bit the driver leaves unwritten shows up as set and
    // fails the zero check at the end.
    std::vector<uint8_t> caps(24, 0xFF);
    sp::Request r;
    r.function = SRB_FUNCTION_PNP;
    r.pnp_action = StorQueryCapabilities;
    r.buffer = caps.data();
    r.length = 24;
    // Written straight into the port record ahead of the query; the removable bit is expected in
    // the answer.
    s.port(0)->PortProperties = 1;
    ASSERT_EQ(sp::execute(s.adapter, r).srb_status, SRB_STATUS_SUCCESS);
    uint32_t word;
    // The capability bits are the 32-bit word at offset 4 of the structure.
    std::memcpy(&word, caps.data() + 4, 4);
    EXPECT_TRUE(word & (1u << 4)) << "removable";
    EXPECT_TRUE(word & (1u << 7)) << "silent install";
    // 0x66F covers bits 0 to 3, 5, 6, 9 and 10, which must all be clear. Bits 4 and 7 are checked
    // above, and bit 8 is left unchecked.
    EXPECT_EQ(word & 0x66Fu, 0u);
}

}  // namespace ahcitest
