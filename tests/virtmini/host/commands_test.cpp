// The host LUN's command set answer by answer, its data read back by sg3_utils; flush and unmap; the
// parked request and its busy answers; the private control codes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "decoder.h"
#include "host_rig.h"
#include "lun_range.h"
#include "nvme_model.h"
#include "qx_exchange.h"
#include "qx_move_io.h"
#include "qx_pio.h"
#include "qx_vmap.h"
#include "simkernel.h"
#include "storage.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kProbe = 0xA5;  // fill of a buffer before the answer, to see what was written

// The status is kept without its flag bits. The data is the whole buffer as it stands after the
// request, so bytes the driver did not write still hold kProbe, and transfer tells how far the
// driver says it went.
struct Answer {
    uint8_t srb_status;
    uint32_t transfer;
    Bytes data;
};

// Sends one CDB and hands back what the host would see. For a length of 0 a one-byte buffer is
// still taken, so that the pointer is valid, but the request goes out with a null buffer and the
// answer's data is empty.
Answer ask(HostRig& rig, const Bytes& cdb, uint32_t length, uint32_t flags = SRB_FLAGS_DATA_IN)
{
    uint8_t* buffer = rig.buffer(length == 0 ? 1 : length);
    memset(buffer, kProbe, length);
    auto c = rig.scsi(cdb, length != 0 ? buffer : nullptr, length, flags);
    return {static_cast<uint8_t>(SRB_STATUS(c.srb_status)), c.transfer_length, Bytes(buffer, buffer + length)};
}

// Reads n bytes, at most 8, in the big-endian order of SCSI fields: the bytes 0, 0, 0, 8 give 8.
// There is no bounds check, so at + n must lie within the data.
uint64_t be(const Bytes& d, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | d[at + i];
    return v;
}

// The end is clipped to the size of the data and an empty range counts as true. A caller that
// depends on the length has to know it from elsewhere, as the table does from the length it asked
// for.
bool all(const Bytes& d, size_t from, size_t to, uint8_t value)
{
    for (size_t i = from; i < to && i < d.size(); ++i)
        if (d[i] != value) return false;
    return true;
}

// An empty check means that the status alone is compared.
struct Case {
    const char* name;
    Bytes cdb;
    uint32_t length;
    uint8_t status;
    std::function<void(HostRig&, const Answer&)> check;
};

TEST(HostLunCommands, EveryAnswerOfTheCommandSet)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    // READ CAPACITY reports the address of the last block, not the number of blocks. The lambdas
    // below take this value by copy.
    const uint64_t maxLba = rig.lun()->size - 1;
    const std::vector<Case> cases = {
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, SRB_STATUS_SUCCESS, nullptr},
        {"start stop unit", {0x1B, 0, 0, 0, 1, 0}, 0, SRB_STATUS_SUCCESS, nullptr},
        {"persistent reserve in", {0x5E, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, SRB_STATUS_SUCCESS, nullptr},
        {"verify(16)", {0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 0, SRB_STATUS_SUCCESS, nullptr},
        {"log sense zeroed", {0x4D, 0, 0, 0, 0, 0, 0, 0, 64, 0}, 64, SRB_STATUS_SUCCESS,
         [](HostRig&, const Answer& a) { EXPECT_TRUE(all(a.data, 0, 64, 0)); }},
        {"report luns: one LUN, LUN 0", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, SRB_STATUS_SUCCESS,
         [](HostRig&, const Answer& a) {
             // The LUN list length counts bytes, not LUNs: one entry of 8 bytes. The entry itself
             // is all zero because it names LUN 0.
             EXPECT_EQ(be(a.data, 0, 4), 8u);
             EXPECT_TRUE(all(a.data, 4, 64, 0));
         }},
        {"read capacity(10): the capacity is left to (16)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_STATUS_SUCCESS,
         [](HostRig&, const Answer& a) { EXPECT_EQ(a.data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})); }},
        {"service action in(16), another action still answers the capacity",
         {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, SRB_STATUS_SUCCESS,
         [maxLba](HostRig&, const Answer& a) {
             // The standard layout of READ CAPACITY(16): the last block address in the first 8
             // bytes, the block length in the next 4. The remaining bytes must be cleared, since
             // the buffer went in filled with kProbe.
             EXPECT_EQ(be(a.data, 0, 8), maxLba);
             EXPECT_EQ(be(a.data, 8, 4), 512u);
             EXPECT_TRUE(all(a.data, 12, 32, 0));
         }},
        {"read capacity(16) into 8 bytes stays within them", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 8,
         SRB_STATUS_SUCCESS, [maxLba](HostRig&, const Answer& a) { EXPECT_EQ(be(a.data, 0, 8), maxLba); }},
        {"inquiry 36: no serial, additional length 0", {0x12, 0, 0, 0, 36, 0}, 36, SRB_STATUS_SUCCESS,
         [](HostRig& r, const Answer& a) {
             // Byte 0 is the device type, 2 the version, 3 the response data format and 4 the
             // additional length. The product lies at 16 to 31 and the revision at 32 to 35, which
             // is where a 36-byte answer ends, so the serial has no room in it.
             EXPECT_EQ(a.data[0], 0);
             EXPECT_EQ(a.data[2], 4);
             EXPECT_EQ(a.data[3], 2);
             EXPECT_EQ(a.data[4], 0);
             EXPECT_EQ(a.data[7], 0x52);
             EXPECT_EQ(memcmp(&a.data[16], r.lun()->product, 16), 0);
             EXPECT_EQ(memcmp(&a.data[32], r.lun()->revision, 4), 0);
         }},
        {"inquiry 96: serial at 36-43", {0x12, 0, 0, 0, 96, 0}, 96, SRB_STATUS_SUCCESS,
         [](HostRig& r, const Answer& a) {
             // The additional length follows the length asked for: 96 less the 4 bytes in front of
             // the field gives 92. The 36-byte request above gets 0 instead.
             EXPECT_EQ(a.data[4], 92);
             EXPECT_EQ(memcmp(&a.data[36], r.lun()->serialnum, 8), 0);
             EXPECT_TRUE(all(a.data, 44, 96, 0));
         }},
        {"vpd 00", {0x12, 1, 0x00, 0, 64, 0}, 64, SRB_STATUS_SUCCESS,
         [](HostRig&, const Answer& a) {
             // Four header bytes, the last of them the count 5, then the supported page codes in
             // rising order. Page 0x83 is not among them, which agrees with the row below that
             // expects it to be refused.
             EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 9), (Bytes{0, 0, 0, 5, 0, 0x80, 0xB0, 0xB1, 0xB2}));
         }},
        {"vpd 80", {0x12, 1, 0x80, 0, 64, 0}, 64, SRB_STATUS_SUCCESS,
         [](HostRig& r, const Answer& a) {
             EXPECT_EQ(a.data[1], 0x80);
             // The page length leaves out the 4-byte header, so the page ends at byte 24. The
             // serial fills 8 of its 20 bytes and the other 12 must be zero.
             EXPECT_EQ(a.data[3], 20);
             EXPECT_EQ(memcmp(&a.data[4], r.lun()->serialnum, 8), 0);
             EXPECT_TRUE(all(a.data, 12, 24, 0));
         }},
        {"vpd b0 short: page length 0x10, transfer 20", {0x12, 1, 0xB0, 0, 20, 0}, 20, SRB_STATUS_SUCCESS,
         [](HostRig&, const Answer& a) {
             // 0x10 is 16 bytes of page after the 4-byte header, which makes the 20 bytes asked
             // for.
             EXPECT_EQ(a.data[3], 0x10);
             EXPECT_EQ(a.transfer, 20u);
         }},
        {"vpd b0 long: the unmap limits", {0x12, 1, 0xB0, 0, 64, 0}, 64, SRB_STATUS_SUCCESS,
         [](HostRig&, const Answer& a) {
             // 0x3C is 60 bytes after the header, 64 in all. Bytes 20 to 23 hold the largest block
             // count of one UNMAP and bytes 24 to 27 the largest number of descriptors. The list
             // test further down goes one past each of these limits, so a change here needs a
             // change there.
             EXPECT_EQ(a.data[3], 0x3C);
             EXPECT_EQ(be(a.data, 20, 4), 0x10000000u);
             EXPECT_EQ(be(a.data, 24, 4), 16u);
         }},
        {"vpd b1: rotation", {0x12, 1, 0xB1, 0, 64, 0}, 64, SRB_STATUS_SUCCESS,
         [](HostRig& r, const Answer& a) {
             EXPECT_EQ(a.data[1], 0xB1);
             EXPECT_EQ(a.data[3], 0x3C);
             // Byte 5 is the low byte of the medium rotation rate. The low half of byte 7 is the
             // form factor, which stays at 0, not reported.
             EXPECT_EQ(a.data[5], qx_wrap_hlun_rotation(r.ext(), r.path()));
             EXPECT_EQ(a.data[7] & 0x0F, 0);
         }},
        {"vpd b2: unmap supported, transfer 8", {0x12, 1, 0xB2, 0, 64, 0}, 64, SRB_STATUS_SUCCESS,
         [](HostRig&, const Answer& a) {
             // The top bit of byte 5 announces UNMAP. Although 64 bytes were asked for, the
             // reported transfer is the page's own size: 4 header bytes and 4 of page.
             EXPECT_EQ(a.data[3], 4);
             EXPECT_EQ(a.data[5], 0x80);
             EXPECT_EQ(a.transfer, 8u);
         }},
        {"vpd unsupported", {0x12, 1, 0x83, 0, 64, 0}, 64, SRB_STATUS_ERROR, nullptr},
        {"inquiry into 4 bytes is not written past them", {0x12, 0, 0, 0, 4, 0}, 4, SRB_STATUS_SUCCESS,
         [](HostRig&, const Answer& a) { EXPECT_EQ(a.data, (Bytes{0, 0, 4, 2})); }},
        {"unsupported code", {0x01, 0, 0, 0, 0, 0}, 0, SRB_STATUS_INVALID_REQUEST, nullptr},
        {"code above 0xA0", {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, SRB_STATUS_INVALID_REQUEST, nullptr},
    };
    // All rows go to the same LUN, one after the other. The checks are EXPECTs, so a wrong answer
    // in one row does not keep the later rows from running.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = ask(rig, c.cdb, c.length);
        EXPECT_EQ(a.srb_status, c.status);
        // Calling an empty std::function throws, so rows without a check are passed over.
        if (c.check) c.check(rig, a);
    }
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST(HostLunCommands, InquiryAndVpdPagesDecodeWithSg3Utils)
{
    // The answers are judged here by an independent decoder instead of by offsets. A machine
    // without the tools fails the test and does not skip it.
    ASSERT_TRUE(testtools::toolsInstalled("sg_inq sg_vpd"));
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    const std::string vendor(reinterpret_cast<const char*>(rig.lun()->vendor), 8);
    std::string standard = testtools::runDecoder("sg_inq --raw --inhex=", ask(rig, {0x12, 0, 0, 0, 96, 0}, 96).data);
    EXPECT_NE(standard.find("Peripheral device type: disk"), std::string::npos) << standard;
    // INQUIRY pads the vendor with spaces, so they are cut off before the search. The index of the
    // last other character plus one is the length to keep: "ABC" padded to 8 gives 2 + 1 = 3.
    EXPECT_NE(standard.find("Vendor identification: " + vendor.substr(0, vendor.find_last_not_of(' ') + 1)),
              std::string::npos)
        << standard;
    std::string pages = testtools::runDecoder("sg_vpd --raw --inhex=", ask(rig, {0x12, 1, 0x00, 0, 64, 0}, 64).data);
    // The names the decoder prints for the pages 0x80, 0xB0, 0xB1 and 0xB2.
    for (const char* name : {"Unit serial number", "Block limits", "Block device characteristics",
                             "Logical block provisioning"})
        EXPECT_NE(pages.find(name), std::string::npos) << name << "\n" << pages;
    std::string limits = testtools::runDecoder("sg_vpd --raw --inhex=", ask(rig, {0x12, 1, 0xB0, 0, 64, 0}, 64).data);
    // The decimal form of the 0x10000000 that the table test reads from the same page.
    EXPECT_NE(limits.find("Maximum unmap LBA count: 268435456"), std::string::npos) << limits;
    EXPECT_NE(limits.find("Maximum unmap block descriptor count: 16"), std::string::npos) << limits;
    Answer lbp = ask(rig, {0x12, 1, 0xB2, 0, 64, 0}, 64);
    // The page is 8 bytes long in a 64-byte buffer whose tail still holds the probe fill. Cutting
    // the data to the reported transfer keeps that fill away from the decoder.
    lbp.data.resize(lbp.transfer);
    std::string provisioning = testtools::runDecoder("sg_vpd --raw --inhex=", lbp.data);
    EXPECT_NE(provisioning.find("Unmap command supported (LBPU): 1"), std::string::npos) << provisioning;
    std::string serial = testtools::runDecoder("sg_vpd --raw --inhex=", ask(rig, {0x12, 1, 0x80, 0, 64, 0}, 64).data);
    const std::string expected(reinterpret_cast<const char*>(rig.lun()->serialnum), 8);
    // The length 2 is needed: built from the plain literal, the string would stop at the NUL and
    // spaces alone would be trimmed.
    EXPECT_NE(serial.find(expected.substr(0, expected.find_last_not_of(std::string(" \0", 2)) + 1)), std::string::npos)
        << serial;
}

// ---- flush and unmap --------------------------------------------------------------------------------
TEST(HostLunFlush, EveryMemberOnceAndAFailingMemberReported)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    // The counter runs for the life of the extension and has already counted the rig's own
    // commands, so only the difference is compared.
    const uint32_t before = rig.ext()->memberCommands;
    // 0x35 is SYNCHRONIZE CACHE(10). The failing flush below is sent as 0x91, the 16-byte form, so
    // both forms are covered.
    EXPECT_EQ(ask(rig, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).srb_status, SRB_STATUS_SUCCESS);
    // Both tiers lie on the one namespace: one member, flushed once.
    EXPECT_EQ(rig.ext()->memberCommands - before, 1u);
    sim::nvme::FaultRule flushFails;
    flushFails.queue = sim::nvme::FaultRule::Queue::kIo;
    flushFails.opcode = 0x00;  // NVM Flush
    // The rule applies to the I/O queue alone and stays in force until clear_faults. The last
    // flush of the test then shows that one failed flush does not make later ones fail.
    rig.stack().controller->add_fault(flushFails);
    const uint32_t errors = rig.ext()->memberCommandErrors;
    EXPECT_EQ(ask(rig, {0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(rig.ext()->memberCommandErrors - errors, 1u);
    rig.stack().controller->clear_faults();
    EXPECT_EQ(ask(rig, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).srb_status, SRB_STATUS_SUCCESS);
}

// Declared ahead of its definition because the member failure test below already needs a list.
Bytes unmap_list(uint32_t lengthField, std::initializer_list<std::pair<uint64_t, uint32_t>> ranges);

// A rig whose member has a fault layer between its controller and its media.
struct FaultyRig {
    // Declared before the rig, so it is destroyed after it: members are destroyed in reverse
    // order. The rig's configuration shares ownership, and the tests add and clear rules through
    // this pointer while the controller runs.
    std::shared_ptr<sim::FaultInjectStorage> faults;
    std::unique_ptr<HostRig> rig;
    explicit FaultyRig(uint32_t processors = 1)
    {
        // The callback wraps the namespace's storage while the configuration is still being made,
        // so the controller starts on the fault layer and has no path around it. It also fills the
        // faults member, which is usable once the constructor has returned.
        rig = std::make_unique<HostRig>(1u << 23, 0x100000, processors, [this](sim::nvme::ControllerConfig& cfg) {
            faults = std::make_shared<sim::FaultInjectStorage>(cfg.namespaces[0].storage);
            cfg.namespaces[0].storage = faults;
        });
    }
};

// The engine's barriers and metadata steps stand on the member flush's answer: one that failed fails them.
TEST(HostLunFlush, EngineBarriersFailWhenAMemberFlushFails)
{
    FaultyRig f;
    HostRig& rig = *f.rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    zid* z = rig.root();
    tdisk* td = rig.drive();
    void* member = z->pdisks[0].dev_handle;
    ASSERT_NE(member, nullptr);
    // The present place of page 0, read once. The map entry step below puts this same place each
    // time it runs, so repeating it does not move the page.
    const uint32_t tier = uint32_t(qx_tpage_get_tier(td, 0)), vp = qx_tpage_get_vpage(td, 0);
    const struct {
        const char* name;
        std::function<int32_t()> step;
    } steps[] = {
        {"the member's flush", [&] { return qx_wrap_sync_pdisk(member); }},
        {"a page move's barrier", [&] { return qx_pr_io_flush_members(z, td); }},
        {"a page move's map entry", [&] { return qx_mv_put_entry(z, td, 0, 0, tier, vp); }},
    };
    // Each step runs three times: on a healthy member, with every flush refused, and healthy
    // again. The first run proves that the failure in the second comes from the rule, the third
    // that nothing of the failure stays behind.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.step(), 0);
        f.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kWriteFault, 0, 0, -1});
        EXPECT_NE(step.step(), 0) << "a step whose barrier failed fails";
        f.faults->clear_rules();
        EXPECT_EQ(step.step(), 0);
    }
}

// Barriers of two callers (two page moves, a move and a metadata step) meet on the member's one flush
// context. Each sends a flush of its own once the other's has ended, and hears its own answer: neither
// takes the other's flush, sent before its writes completed, for its own, nor fails because it was out.
TEST(HostLunFlush, BarriersThatMeetOnAMemberEachSendTheirOwnFlush)
{
    // Long enough for the two barriers to overlap: the second caller waits a fifth of it, 10 ms,
    // and then still finds the first flush out for another 40 ms.
    constexpr sim::VTime kFlushTime = 50 * sim::kMillisecond;
    const struct {
        const char* name;
        bool secondFails;  // the media refuse the second flush only
    } cases[] = {{"both flushes done", false}, {"the second flush refused", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyRig f(2);
        HostRig& rig = *f.rig;
        ASSERT_TRUE(rig.ready()) << rig.failure();
        void* member = rig.root()->pdisks[0].dev_handle;
        ASSERT_NE(member, nullptr);
        if (c.secondFails) {
            // The closing 1, 1 let the first matching flush pass and strike the one after it,
            // once. The rule below, with 0, -1, has no such limits. Both use the same delay, so
            // the timing is alike in the two cases.
            f.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kWriteFault, kFlushTime, 1, 1});
        }
        f.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kOk, kFlushTime, 0, -1});
        // Counts the Flush commands that reach the controller. Two are demanded later: if the
        // second caller had shared the first one's flush, the count would have risen by 1.
        const uint64_t before = rig.stack().controller->commands_executed(false, 0x00);
        // Both start at 1, which is neither the 0 of a done barrier nor the -1 of a failed one. A
        // result that was never stored therefore fails its check.
        std::atomic<int32_t> first{1}, second{1};
        const sim::ThreadId a = sim::spawn([&] { first = qx_wrap_sync_pdisk(member); }, {"first", 0});
        const sim::ThreadId b = sim::spawn(
            [&] {
                sim::run_for(kFlushTime / 5);  // the first barrier's flush is out by now
                second = qx_wrap_sync_pdisk(member);
            },
            {"second", 1});
        // Both threads write to locals of this scope through references, so they must have ended
        // before the results are read and before the rig goes away.
        ASSERT_TRUE(sim::join(a));
        ASSERT_TRUE(sim::join(b));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, c.secondFails ? -1 : 0) << "the second barrier hears its own flush";
        EXPECT_EQ(rig.stack().controller->commands_executed(false, 0x00), before + 2) << "a flush for each";
        EXPECT_EQ(nvmetest::firstViolation(), "");
    }
}

// What the host hears of a command: SRB status, SCSI status and the sense key, ASC and ASCQ.
struct Heard {
    // The statuses are kept whole, flag bits included. Two answers are therefore equal only if
    // they also agree on whether sense is present. The -1 of the sense fields stands for no sense
    // and cannot be mixed up with a real key or code of 0.
    uint8_t srb, scsi;
    int key = -1, asc = -1, ascq = -1;
    bool operator==(const Heard& o) const
    {
        return srb == o.srb && scsi == o.scsi && key == o.key && asc == o.asc && ascq == o.ascq;
    }
};

// Lets a failed comparison print both answers in readable form. The sense values come out in
// decimal, so an ASC of 0x11 is shown as 17.
std::ostream& operator<<(std::ostream& os, const Heard& h)
{
    return os << "SRB " << int(h.srb) << " SCSI " << int(h.scsi) << " sense " << h.key << "/" << h.asc << "/" << h.ascq;
}

// Reads fixed-format sense: the key in the low half of byte 2, ASC in byte 12 and ASCQ in byte 13.
// All three are taken or none: sense that is not flagged valid, or that ends before byte 13,
// leaves the -1 values.
Heard heard(const nvmetest::sp::Completion& c)
{
    Heard h{c.srb_status, c.scsi_status};
    if ((c.srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0 && c.sense.size() > 13) {
        h.key = c.sense[2] & 0xF;
        h.asc = c.sense[12];
        h.ascq = c.sense[13];
    }
    return h;
}

// A member that refuses a flush or a trim is heard by the host as a refused write is: the member's own
// status and sense, whatever it answered (NOT READY stays retryable, never a medium error).
TEST(HostLunFlush, AMemberFailureReachesTheHostAsTheMemberAnsweredIt)
{
    FaultyRig f;
    HostRig& rig = *f.rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    namespace nv = sim::nvme;
    // A row fails in one of two places. With media set, the storage under the namespace returns io
    // and the controller turns it into an answer; otherwise the controller gives the NVMe status
    // itself and the io field is not used for a rule.
    const struct {
        const char* name;
        bool media;  // the media's status; else the controller's own answer
        sim::IoStatus io;
        nv::Status nvme;
    } statuses[] = {
        {"media not ready", true, sim::IoStatus::kNotReady, {}},
        {"media write fault", true, sim::IoStatus::kWriteFault, {}},
        {"media read error", true, sim::IoStatus::kReadError, {}},
        {"media out of range", true, sim::IoStatus::kOutOfRange, {}},
        {"namespace not ready", false, {}, nv::st::kNamespaceNotReady},
        {"write fault", false, {}, nv::st::kWriteFault},
        {"data transfer error", false, {}, nv::st::kDataTransferError},
        {"invalid field", false, {}, nv::st::kInvalidField},
        {"abort requested", false, {}, nv::st::kAbortRequested},
        {"internal: invalid opcode", false, {}, nv::st::kInvalidOpcode},
    };
    // These values index ops, opcodes and answers alike, so the three must keep the same order.
    // The write comes first because its answer is the yardstick for the other two.
    enum { kWrite, kFlush, kUnmap };
    const sim::IoOp ops[] = {sim::IoOp::kWrite, sim::IoOp::kFlush, sim::IoOp::kTrim};
    const int opcodes[] = {0x01, 0x00, 0x09};  // NVM Write, Flush, Dataset Management
    uint8_t* io = rig.buffer(8 * 512);
    memset(io, 0x3C, 8 * 512);
    // 16 is the length of the one descriptor in the list. It covers the same 8 blocks at LBA 64
    // that the write uses.
    const Bytes list = unmap_list(16, {{64, 8}});
    for (const auto& st : statuses) {
        SCOPED_TRACE(st.name);
        Heard answers[3];
        for (int op = kWrite; op <= kUnmap; ++op) {
            if (st.media) {
                // Only the operation of this round is made to fail, and both kinds of rule are
                // cleared at the end of the round. A write's fault can therefore not colour the
                // flush or the unmap that follows.
                f.faults->add_rule({ops[op], 0, UINT64_MAX, st.io, 0, 0, -1});
            } else {
                nv::FaultRule r;
                r.queue = nv::FaultRule::Queue::kIo;
                r.opcode = opcodes[op];
                r.status = st.nvme;
                rig.stack().controller->add_fault(r);
            }
            if (op == kWrite) {
                answers[op] = heard(rig.rw(true, 64, 8, io));
            } else if (op == kFlush) {
                answers[op] = heard(rig.scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, SRB_FLAGS_NO_DATA_TRANSFER));
            } else {
                uint8_t* buffer = rig.buffer(uint32_t(list.size()));
                memcpy(buffer, list.data(), list.size());
                answers[op] = heard(rig.scsi({0x42, 0, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, buffer,
                                             uint32_t(list.size()), SRB_FLAGS_DATA_OUT));
            }
            f.faults->clear_rules();
            rig.stack().controller->clear_faults();
        }
        // Needed for the two comparisons below to mean something: without it, three requests that
        // all succeeded would be equal and the row would pass.
        EXPECT_NE(SRB_STATUS(answers[kWrite].srb), SRB_STATUS_SUCCESS) << answers[kWrite];
        EXPECT_EQ(answers[kFlush], answers[kWrite]) << "flush";
        EXPECT_EQ(answers[kUnmap], answers[kWrite]) << "unmap";
        // The equality alone would accept any common answer. These two rows also fix the key
        // itself, so that a member that is not ready is not turned into some other failure on the
        // way.
        if (st.io == sim::IoStatus::kNotReady || st.nvme == nv::st::kNamespaceNotReady) {
            EXPECT_EQ(answers[kFlush].key, SCSI_SENSE_NOT_READY);
        }
    }
    // Shows that none of the refused commands has left the member or the drive in a failed state.
    EXPECT_EQ(SRB_STATUS(rig.rw(true, 64, 8, io).srb_status), SRB_STATUS_SUCCESS) << "well again";
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// Builds the 8-byte header and puts the descriptors behind it. The caller supplies the descriptor
// length for bytes 2 and 3, high byte first, and it is not checked against the ranges. Bytes 0 and
// 1 stay zero. Two ranges need 32 and make a list of 40 bytes.
Bytes unmap_list(uint32_t lengthField, std::initializer_list<std::pair<uint64_t, uint32_t>> ranges)
{
    Bytes list(8, 0);
    list[2] = uint8_t(lengthField >> 8);
    list[3] = uint8_t(lengthField);
    const Bytes d = lunrange::unmap_descriptors(ranges);
    list.insert(list.end(), d.begin(), d.end());
    return list;
}

// The transfer length goes both into bytes 7 and 8 of the CDB and into the request, and it may
// differ from the size of the list: 39 for a 40-byte list cuts its last byte off. The buffer has
// 16 zero bytes to spare behind the list.
uint8_t send_unmap(HostRig& rig, const Bytes& list, uint32_t transfer)
{
    uint8_t* buffer = rig.buffer(static_cast<uint32_t>(list.size()) + 16);
    memset(buffer, 0, list.size() + 16);
    memcpy(buffer, list.data(), list.size());
    const Bytes cdb = {0x42, 0, 0, 0, 0, 0, 0, uint8_t(transfer >> 8), uint8_t(transfer), 0};
    return SRB_STATUS(rig.scsi(cdb, buffer, transfer, SRB_FLAGS_DATA_OUT).srb_status);
}

// The blocks at `lba` as a read returns them (a failed read fails the test).
Bytes read_back(HostRig& rig, uint64_t lba, uint32_t blocks)
{
    // The fill makes a read that reports success without delivering data show up as 0xA5 bytes.
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    uint8_t* data = rig.buffer(blocks * 512);
    memset(data, kProbe, blocks * 512);
    EXPECT_EQ(SRB_STATUS(rig.rw(false, lba, blocks, data, true).srb_status), SRB_STATUS_SUCCESS) << "read at " << lba;
    return Bytes(data, data + blocks * 512);
}

TEST(HostLunUnmap, LengthChecksAndBalancedReferences)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    const uint32_t page = rig.drive()->pagesize;
    // Two descriptors, one whole page at the start and 8 blocks at the fifth page. With the header
    // the list takes 8 + 32 = 40 bytes, so a transfer of 39 is one too short and 40 just fits.
    const Bytes two = unmap_list(32, {{0, page}, {4 * page, 8}});
    uint32_t commands = rig.ext()->memberCommands;
    EXPECT_EQ(send_unmap(rig, two, 39), SRB_STATUS_INVALID_REQUEST) << "list longer than the transfer";
    EXPECT_EQ(rig.ext()->memberCommands, commands) << "nothing trimmed";
    EXPECT_EQ(send_unmap(rig, two, 40), SRB_STATUS_SUCCESS);
    // Taken again, because the trim above has sent member commands. The empty list that follows
    // must succeed without adding one.
    commands = rig.ext()->memberCommands;
    EXPECT_EQ(send_unmap(rig, unmap_list(0, {}), 8), SRB_STATUS_SUCCESS) << "nothing to trim";
    EXPECT_EQ(rig.ext()->memberCommands, commands);
    // Trims mixed with writes leave no reference and no active count behind.
    uint8_t* io = rig.buffer(page * 512);
    memset(io, 0x5A, page * 512);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(SRB_STATUS(rig.rw(true, i * page, page, io).srb_status), SRB_STATUS_SUCCESS);
        // The range starts one block into page i and is a page long, so its last block is the
        // first of page i + 1. Each trim therefore takes and has to give back references on two
        // pages.
        EXPECT_EQ(send_unmap(rig, unmap_list(16, {{i * page + 1, page}}), 24), SRB_STATUS_SUCCESS);
    }
    // A request that was completed without its count being taken back, or the reverse, would show
    // here after the mix of refused, empty and real requests.
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// A list with any bad descriptor is refused whole, with the sense of its first bad one, and nothing of it is
// trimmed: a count over the block-limits page's maximum, a range past the LUN's end, in either order; and a
// list of more descriptors than the page announces, each of them good.
TEST(HostLunUnmap, AListIsCheckedWholeBeforeAnythingIsTrimmed)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    ASSERT_TRUE(testtools::toolsInstalled("sg_decode_sense"));
    // The first address past the LUN, so {end - 1, 2} has one good block and one bad, and {end, 1}
    // starts outside.
    const uint64_t end = rig.lun()->size;
    constexpr uint32_t kBlocks = 8;
    constexpr uint32_t kOverLimit = 0x10000001u;  // one past the announced maximum unmap LBA count
    const char* invalidField = "Invalid field in parameter list";
    const char* outOfRange = "Logical block address out of range";
    struct Row {
        const char* name;
        std::vector<std::pair<uint64_t, uint32_t>> ranges;
        const char* sense;
    };
    // The good range is always the 8 blocks at 16, which the loop fills and reads back. A count of
    // 0x10000000 passes the count check and fails on the end of the LUN, one more fails on the
    // count itself. The 17 ranges of the last row are each valid and together one over the 16
    // announced.
    const Row rows[] = {
        {"over the count after a good range", {{16, kBlocks}, {16, kOverLimit}}, invalidField},
        {"over the count before a good range", {{16, kOverLimit}, {16, kBlocks}}, invalidField},
        {"past the end after a good range", {{16, kBlocks}, {end - 1, 2}}, outOfRange},
        {"at the count limit, past the end", {{16, kBlocks}, {0, 0x10000000u}}, outOfRange},
        {"the first bad range decides", {{16, kBlocks}, {end, 1}, {16, kOverLimit}}, outOfRange},
        {"more descriptors than announced", std::vector<std::pair<uint64_t, uint32_t>>(17, {16, kBlocks}), invalidField},
    };
    uint8_t* data = rig.buffer(kBlocks * 512);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        memset(data, 0x6E, kBlocks * 512);
        // Written again for every row, so a row that did trim the blocks is not hidden by, and
        // does not disturb, its neighbours.
        ASSERT_EQ(SRB_STATUS(rig.rw(true, 16, kBlocks, data).srb_status), SRB_STATUS_SUCCESS);
        const uint32_t commands = rig.ext()->memberCommands;
        const Bytes list = lunrange::unmap_list(row.ranges);
        uint8_t* buffer = rig.buffer(static_cast<uint32_t>(list.size()));
        memcpy(buffer, list.data(), list.size());
        // The longest list needs both length bytes: 17 descriptors make 8 + 272 = 280 bytes, which
        // is 0x118, sent as 1 and 0x18.
        const Bytes cdb = {0x42, 0, 0, 0, 0, 0, 0, uint8_t(list.size() >> 8), uint8_t(list.size()), 0};
        const auto c = rig.scsi(cdb, buffer, static_cast<uint32_t>(list.size()), SRB_FLAGS_DATA_OUT);
        EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_ERROR);
        EXPECT_TRUE(c.srb_status & SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(c.scsi_status, SCSISTAT_CHECK_CONDITION);
        // Missing sense is given to the searches below as plain text and not to the decoder, so
        // the failure message names the cause.
        const std::string sense = c.sense.empty() ? "no sense" : testtools::runDecoder("sg_decode_sense --binary=", c.sense);
        EXPECT_NE(sense.find("Illegal Request"), std::string::npos) << sense;
        EXPECT_NE(sense.find(row.sense), std::string::npos) << sense;
        // The counter shows that no command went to the member, the read below that the data is
        // still there. The counter is compared first, since the read adds commands of its own.
        EXPECT_EQ(rig.ext()->memberCommands, commands) << "nothing trimmed";
        EXPECT_EQ(read_back(rig, 16, kBlocks), Bytes(kBlocks * 512, 0x6E)) << "the good range kept its data";
    }
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// A descriptor within the announced count may cover more bytes than one remap call carries (4 GiB and more on
// 512-byte blocks): it is trimmed whole, in runs.
TEST(HostLunUnmap, ADescriptorOfMoreThanFourGibibytesIsTrimmedWhole)
{
    HostRig rig(1ull << 25);
    ASSERT_TRUE(rig.ready()) << rig.failure();
    constexpr uint32_t kBlocks = 8;
    // The size in bytes is 0x120000000. Kept in 32 bits it would be 0x20000000, half a gibibyte or
    // 0x100000 blocks, and the trim would end long before the second of the places checked below.
    constexpr uint32_t kLong = 0x900000;  // 4.5 GiB of 512-byte blocks
    // Leaves room behind the range for the 8 blocks that must survive the trim.
    ASSERT_GT(rig.lun()->size, uint64_t(kLong) + 16);
    uint8_t* data = rig.buffer(kBlocks * 512);
    // The start of the range, the last 8 blocks below the 4 GiB mark at block 0x800000, and the
    // last 8 blocks of the range. A trim that stops at the mark or loses its last run leaves data
    // at one of them.
    const uint64_t places[] = {0, 0x7FFFF8, kLong - kBlocks};
    for (uint64_t lba : places) {
        memset(data, 0x6E, kBlocks * 512);
        ASSERT_EQ(SRB_STATUS(rig.rw(true, lba, kBlocks, data, true).srb_status), SRB_STATUS_SUCCESS);
    }
    memset(data, 0x6E, kBlocks * 512);
    // Written directly behind the range: a trim that is rounded up or runs one piece too far would
    // clear it.
    ASSERT_EQ(SRB_STATUS(rig.rw(true, kLong, kBlocks, data, true).srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(send_unmap(rig, unmap_list(16, {{0, kLong}}), 24), SRB_STATUS_SUCCESS);
    for (uint64_t lba : places) {
        EXPECT_EQ(read_back(rig, lba, kBlocks), Bytes(kBlocks * 512, 0)) << "trimmed at " << lba;
    }
    EXPECT_EQ(read_back(rig, kLong, kBlocks), Bytes(kBlocks * 512, 0x6E)) << "the block after the range kept its data";
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// A trim of a page a move holds is answered as a write of it is: busy, which the port offers again until the
// move lets the page go; then it is trimmed.
TEST(HostLunUnmap, APageAMoveHoldsIsBusyUntilTheMoveEnds)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    tdisk* td = rig.drive();
    const uint32_t page = td->pagesize;
    constexpr uint32_t kHeldPage = 3;
    constexpr uint32_t kBlocks = 8;
    constexpr uint64_t kHoldMs = 50;
    uint8_t* data = rig.buffer(kBlocks * 512);
    memset(data, 0x6E, kBlocks * 512);
    ASSERT_EQ(SRB_STATUS(rig.rw(true, kHeldPage * page, kBlocks, data).srb_status), SRB_STATUS_SUCCESS);
    const Bytes list = unmap_list(16, {{uint64_t(kHeldPage) * page, kBlocks}});
    uint8_t* buffer = rig.buffer(static_cast<uint32_t>(list.size()));
    memcpy(buffer, list.data(), list.size());
    // The test plays the move: it takes the drive's active mark first and then names the page. The
    // thread below undoes this in the opposite order, so the page is let go before another move
    // can become active.
    ASSERT_TRUE(qx_promote_take_active(td));
    // The value that stands for no page is read from the drive and put back later, so the test
    // does not depend on what it is.
    const uint32_t idle = qx_stat_get(td->ma_promote_page);
    qx_stat_put(td->ma_promote_page, kHeldPage);
    const sim::ThreadId move = sim::spawn([&] {
        LARGE_INTEGER hold;
        // A negative time is relative and counts units of 100 ns: 50 ms are 500000 units. The
        // elapsed time checked below is in the same units.
        hold.QuadPart = -static_cast<int64_t>(kHoldMs) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &hold);
        qx_stat_put(td->ma_promote_page, idle);
        qx_promote_release_active(td);
    });
    const uint64_t start = sim::now();
    // Sent while the other thread still holds the page. The call returns after the port has
    // offered the request again often enough to get a final answer, so success alone would not
    // show the wait; the retry count does.
    const auto c = rig.scsi({0x42, 0, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0}, buffer, uint32_t(list.size()),
                            SRB_FLAGS_DATA_OUT);
    ASSERT_TRUE(sim::join(move));
    EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_GT(c.busy_retries, 0u) << "answered busy while the move held the page";
    // The trim cannot have been done before the page was let go, so at least the whole hold must
    // have passed.
    EXPECT_GE(sim::now() - start, kHoldMs * 10000);
    EXPECT_EQ(read_back(rig, uint64_t(kHeldPage) * page, kBlocks), Bytes(kBlocks * 512, 0)) << "trimmed once the move was done";
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// ---- why a request failed ------------------------------------------------------------------------------
// One request to the LUN's path with a sense buffer of `senseBytes`.
nvmetest::sp::Completion ask_with_sense(HostRig& rig, const Bytes& cdb, uint8_t* buffer, uint32_t length,
                                        uint32_t flags, uint8_t senseBytes)
{
    // The request is put together by hand because the size of the sense buffer has to vary from
    // row to row.
    nvmetest::sp::Request r;
    r.path = rig.path();
    r.target = 1;
    r.cdb = cdb;
    r.buffer = length != 0 ? buffer : nullptr;
    r.length = length;
    // Without data the direction given by the caller is dropped, so a row of length 0 needs no
    // flags of its own.
    r.srb_flags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : flags;
    r.sense_length = senseBytes;
    return nvmetest::sp::execute(rig.stack().adapter, r);
}

// 0x2A is WRITE(10) and 0x28 READ(10).
Bytes rw_cdb(bool write, uint64_t lba, uint32_t blocks) { return lunrange::cdb_rw(write ? 0x2A : 0x28, lba, blocks); }

// Every way the LUN fails a request carries the sense a disk gives for its cause, as far as the request's
// sense buffer reaches, with AUTOSENSE_VALID and CHECK CONDITION; the SRB status stays the one the case is
// answered with. A page a failed move holds (its roll-back could not write its metadata) is NOT READY,
// operation in progress, to reads, writes and unmaps: it comes back once the move is placed.
TEST(HostLunSense, EveryFailedAnswerSaysWhy)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    ASSERT_TRUE(testtools::toolsInstalled("sg_decode_sense"));
    tdisk* td = rig.drive();
    constexpr uint32_t kHeldPage = 5;
    constexpr uint32_t kBlocks = 8;
    const uint64_t held = uint64_t(kHeldPage) * td->pagesize;
    uint8_t* io = rig.buffer(kBlocks * 512);
    memset(io, 0x4B, kBlocks * 512);
    // Known data on the page before it is held. The last read of the test finds it unchanged,
    // which shows that the refused write of 0x11 and the refused unmap had no effect.
    ASSERT_EQ(SRB_STATUS(rig.rw(true, held, kBlocks, io).srb_status), SRB_STATUS_SUCCESS);
    const Bytes unmapHeld = unmap_list(16, {{held, kBlocks}});
    uint8_t* list = rig.buffer(512);
    const char* notReady = "Not Ready";
    const char* inProgress = "operation in progress";
    const char* illegal = "Illegal Request";
    struct Row {
        const char* name;
        Bytes cdb;
        Bytes data;       // sent (data out) when not empty
        // Passed on separately from the CDB, so the two may disagree: the row of the read longer
        // than its buffer asks for 2 blocks, 1024 bytes, with a transfer length of 512.
        uint32_t length;  // transfer length
        uint8_t senseBytes;
        bool holdPage;
        bool lunAway;     // the path's LUN taken off it, as a management change does for a while
        uint8_t status;   // SRB status, AUTOSENSE_VALID apart
        // A key with an asc of -1 means that the sense buffer ends before the cause. The decoded
        // texts are not used in such rows, which is why they may be null.
        int key, asc, ascq;  // -1: no sense
        const char* decodedKey;
        const char* decodedCause;
    };
    // Fixed-format sense is 18 bytes long, with the key in byte 2 and the cause in bytes 12 and
    // 13. A buffer of 18 therefore gets everything, one of 8 gets the key alone and one of 0
    // nothing, while the SRB status stays the same in all three.
    const Row rows[] = {
        {"read of a held page", rw_cdb(false, held, kBlocks), {}, kBlocks * 512, 18, true, false, SRB_STATUS_ABORTED,
         SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, SCSI_SENSEQ_OPERATION_IN_PROGRESS, notReady, inProgress},
        {"write of a held page", rw_cdb(true, held + 1, 1), Bytes(512, 0x11), 512, 18, true, false, SRB_STATUS_ABORTED,
         SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, SCSI_SENSEQ_OPERATION_IN_PROGRESS, notReady, inProgress},
        {"unmap of a held page", {0x42, 0, 0, 0, 0, 0, 0, 0, uint8_t(unmapHeld.size()), 0}, unmapHeld,
         uint32_t(unmapHeld.size()), 18, true, false, SRB_STATUS_ABORTED, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY,
         SCSI_SENSEQ_OPERATION_IN_PROGRESS, notReady, inProgress},
        {"held page, 8-byte sense buffer: the key alone", rw_cdb(false, held, 1), {}, 512, 8, true, false,
         SRB_STATUS_ABORTED, SCSI_SENSE_NOT_READY, -1, -1, nullptr, nullptr},
        {"held page, no sense buffer", rw_cdb(false, held, 1), {}, 512, 0, true, false, SRB_STATUS_ABORTED, -1, -1, -1,
         nullptr, nullptr},
        {"unsupported vital product data page", {0x12, 1, 0x83, 0, 64, 0}, {}, 64, 18, false, false, SRB_STATUS_ERROR,
         SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0, illegal, "Invalid field in cdb"},
        {"unsupported operation code", {0x01, 0, 0, 0, 0, 0}, {}, 0, 18, false, false, SRB_STATUS_INVALID_REQUEST,
         SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 0, illegal, "Invalid command operation code"},
        {"a read longer than its buffer", rw_cdb(false, 0, 2), {}, 512, 18, false, false, SRB_STATUS_INVALID_REQUEST,
         SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0, illegal, "Invalid field in cdb"},
        {"an unmap list shorter than its header", {0x42, 0, 0, 0, 0, 0, 0, 0, 4, 0}, Bytes(4, 0), 4, 18, false, false,
         SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_PARAMETER_LIST_LENGTH, 0, illegal,
         "Parameter list length error"},
        {"a read on a path whose LUN is away", rw_cdb(false, 0, 1), {}, 512, 18, false, true,
         SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_LUN, 0, illegal,
         "Logical unit not supported"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.holdPage) {
            // The hold together with the failed roll-back mark makes the page's state one that
            // retrying does not end. The answer is then an abort with sense, unlike the busy of
            // the unmap test above, where a running move lets the page go.
            ASSERT_EQ(qx_get_set_tpage_href(td, kHeldPage), 0);
            td->exchange_rollback_failed = 1;
        }
        // Data to be sent goes into the separate 512-byte buffer, so no row may carry more than
        // that. Reads use the other buffer.
        uint8_t* buffer = row.data.empty() ? io : list;
        if (!row.data.empty()) memcpy(buffer, row.data.data(), row.data.size());
        const bool out = !row.data.empty();
        hlun* lun = rig.lun();
        if (row.lunAway) rig.ext()->hostLun[rig.path()] = nullptr;
        const auto c = ask_with_sense(rig, row.cdb, buffer, row.length, out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN,
                                      row.senseBytes);
        // Put back straight after the request and before any check: an ASSERT that fails leaves
        // the function, and the rig would be torn down with its LUN missing. In rows that did not
        // take the LUN away this stores the same pointer again.
        rig.ext()->hostLun[rig.path()] = lun;
        if (row.holdPage) {
            // Undone for each row, also before the checks, so that the following rows and the
            // final read find the page free.
            td->exchange_rollback_failed = 0;
            qx_tpage_href_get_clear(td, kHeldPage);
        }
        EXPECT_EQ(SRB_STATUS(c.srb_status), row.status);
        EXPECT_EQ(c.scsi_status, SCSISTAT_CHECK_CONDITION);
        // The flag must be set exactly when sense is expected. With no sense buffer the request
        // still ends in CHECK CONDITION, but must not claim that sense is there.
        EXPECT_EQ((c.srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0, row.key >= 0) << "autosense";
        EXPECT_LE(c.sense.size(), size_t(row.senseBytes)) << "sense past the request's buffer";
        if (row.key < 0) continue;
        ASSERT_GE(c.sense.size(), 3u);
        EXPECT_EQ(c.sense[0], SCSI_SENSE_ERRORCODE_FIXED_CURRENT);
        EXPECT_EQ(c.sense[2] & 0xF, row.key);
        if (row.asc < 0) continue;
        // Bytes 12 and 13 are read next, so a short sense has to stop the test here.
        ASSERT_EQ(c.sense.size(), 18u);
        EXPECT_EQ(c.sense[12], row.asc);
        EXPECT_EQ(c.sense[13], row.ascq);
        const std::string decoded = testtools::runDecoder("sg_decode_sense --binary=", c.sense);
        EXPECT_NE(decoded.find(row.decodedKey), std::string::npos) << decoded;
        EXPECT_NE(decoded.find(row.decodedCause), std::string::npos) << decoded;
    }
    EXPECT_EQ(read_back(rig, held, kBlocks), Bytes(kBlocks * 512, 0x4B)) << "the page, let go, as it was";
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// Every engine result that fails a request carries sense; busy and no device are the port's and the
// class driver's answers, without sense.
TEST(HostLunSense, EveryEngineFailureCarriesSense)
{
    const int32_t results[] = {QX_ERROR_GENERIC, QX_ERROR_TIER, QX_ERROR_NO_TIER_VDISK, QX_ERROR_CONCAT_TIER,
                               QX_ERROR_NODEV, QX_ERROR_RANGE, QX_ERROR_NOMEM, QX_ERROR_RAM_WRITE,
                               QX_ERROR_METADATA_GUARD, QX_ERROR_BUSY, QX_ERROR_NOROOT, QX_ERROR_INVALID,
                               QX_ERROR_NO_MEMBERS, QX_ERROR_CONCAT_PAGE, QX_ERROR_UNREGISTER, QX_ERROR_MODE,
                               QX_ERROR_UNCONFIGURED, QX_ERROR_MEMBER, QX_ERROR_DRIVE_FAILED, QX_ERROR_HOST_ACTIVE,
                               QX_ERROR_QUIESCE_TIMEOUT, QX_ERROR_TIMEOUT, QX_ERROR_PAGE_HELD, QX_ERROR_TAKEN_BACK,
                               QX_ERROR_TO_FINISH};
    for (const int32_t rc : results) {
        SCOPED_TRACE(rc);
        uint8_t sense[18];
        memset(sense, 0xEE, sizeof(sense));
        // The function that answers the engine's result is called directly on a request block
        // built here, so each result can be tried without bringing an engine into that state.
        SCSI_REQUEST_BLOCK srb{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof(sense);
        VirtStorAnswerEngineResult(&srb, rc);
        const uint8_t status = SRB_STATUS(srb.SrbStatus);
        // These two keep statuses of their own, which the layers above act on by retrying or by
        // dropping the device. The check of the flag makes sure that no sense is claimed with
        // them.
        if (rc == QX_ERROR_BUSY || rc == QX_ERROR_NODEV) {
            EXPECT_EQ(status, rc == QX_ERROR_BUSY ? SRB_STATUS_BUSY : SRB_STATUS_NO_DEVICE);
            EXPECT_EQ(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID, 0);
            continue;
        }
        EXPECT_EQ(status, SRB_STATUS_ABORTED);
        EXPECT_NE(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID, 0);
        EXPECT_EQ(srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(sense[0], SCSI_SENSE_ERRORCODE_FIXED_CURRENT);
        EXPECT_NE(sense[2] & 0xF, SCSI_SENSE_NO_SENSE);
        // Every other result must name a cause, whichever it is. The table does not fix a
        // particular code for each result.
        EXPECT_NE(sense[12], 0) << "a cause";
    }
}

// A member command that failed without sense of its own (not sent, no answer) fails the request as a medium
// error of its direction; one with the member's sense keeps it.
TEST(HostLunSense, AMemberFailureWithoutSenseIsAMediumError)
{
    // The operation decides the cause when the member gave none: reads become an unrecovered read
    // error, writes and unmaps a write error. Sense from the member wins over this, and a busy
    // member yields no sense at all.
    const struct {
        const char* name;
        uint8_t op;
        uint8_t memberStatus;
        uint8_t memberSenseKey;  // 0: none
        int key, asc;
    } rows[] = {
        {"read, error", SCSIOP_READ, SRB_STATUS_ERROR, 0, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_UNRECOVERED_ERROR},
        {"read(16), aborted", SCSIOP_READ16, SRB_STATUS_ABORTED, 0, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_UNRECOVERED_ERROR},
        {"write, error", SCSIOP_WRITE, SRB_STATUS_ERROR, 0, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_WRITE_ERROR},
        {"unmap, error", SCSIOP_UNMAP, SRB_STATUS_ERROR, 0, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_WRITE_ERROR},
        {"read, the member's own sense", SCSIOP_READ, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID,
         SCSI_SENSE_NOT_READY, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY},
        {"read, busy: no sense", SCSIOP_READ, SRB_STATUS_BUSY, 0, -1, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtStorSrbExtension header{};
        uint8_t sense[18];
        memset(sense, 0, sizeof(sense));
        SCSI_REQUEST_BLOCK parent{};
        parent.Length = sizeof(parent);
        parent.Function = SRB_FUNCTION_EXECUTE_SCSI;
        parent.CdbLength = 10;
        parent.Cdb[0] = row.op;
        // The request carries the layer's header as its extension, as it would when it comes from
        // the port. The same header is there for both calls below.
        parent.SrbExtension = &header;
        parent.SenseInfoBuffer = sense;
        parent.SenseInfoBufferLength = sizeof(sense);
        uint8_t memberSense[18] = {SCSI_SENSE_ERRORCODE_FIXED_CURRENT, 0, row.memberSenseKey};
        // The additional length counts the bytes after byte 7, so 10 gives the full 18 bytes of
        // fixed-format sense.
        memberSense[7] = 10;
        memberSense[12] = SCSI_ADSENSE_LUN_NOT_READY;
        // Two steps: the first records the member's failure for the request, the second,
        // VirtStorTakeMemberFailure, writes it into the request's status and sense and returns
        // true because there was one. A row with key 0 passes null, as for a member that gave no
        // sense.
        VirtStorKeepMemberFailure(&parent, row.memberStatus, SCSISTAT_CHECK_CONDITION,
                                  row.memberSenseKey != 0 ? memberSense : nullptr, sizeof(memberSense));
        ASSERT_TRUE(VirtStorTakeMemberFailure(&parent));
        EXPECT_EQ(SRB_STATUS(parent.SrbStatus), SRB_STATUS(row.memberStatus));
        EXPECT_EQ((parent.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0, row.key >= 0);
        if (row.key < 0) continue;
        EXPECT_EQ(parent.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(sense[2] & 0xF, row.key);
        EXPECT_EQ(sense[12], row.asc);
    }
}

// ---- the parked request -------------------------------------------------------------------------------
TEST(HostLunCarriers, BusyWhileARequestIsParked)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    VirtualDeviceExtension* ext = rig.ext();
    // Holding the deferred-operation mutex keeps the first carrier parked.
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    uint8_t* first = rig.buffer(512);
    memset(first, 0x3C, 512);
    nvmetest::sp::Request r;
    r.path = rig.path();
    r.target = 1;
    // The CDB is the same as that of the second carrier, so the different answers come from the
    // first one being parked and not from the request.
    r.cdb = {0x85, 0, 0, 0, 0, 0, 1, 0, 0xAF, 0, 2, 0, 0, 0, 0x57, 0};
    r.buffer = first;
    r.length = 512;
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    bool firstDone = false;
    uint8_t firstStatus = 0;
    // Submitted without waiting for the end. A call that waits would never return here, since this
    // thread holds the mutex the first carrier needs.
    nvmetest::sp::submit(rig.stack().adapter, r, [&](const nvmetest::sp::Completion& c) {
        firstStatus = SRB_STATUS(c.srb_status);
        firstDone = true;
    });
    // Waits up to 1000 ticks of 1 ms (10000 units of 100 ns) for the request to be parked. The
    // pointer is set outside this function, hence the atomic load with acquire order. A request
    // that never parks ends the wait and fails the next check.
    for (int i = 0; i < 1000 && __atomic_load_n(&ext->pendingSrb, __ATOMIC_ACQUIRE) == nullptr; ++i) {
        LARGE_INTEGER tick;
        tick.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
    ASSERT_NE(ext->pendingSrb, nullptr);
    uint32_t word = 0;
    // Copied out byte by byte, because the word's place in the buffer need not be aligned for a
    // 32-bit read.
    memcpy(&word, first + VIRTSTOR_CARRIER_WORD_OFFSET, 4);
    EXPECT_EQ(word, VIRTSTOR_CARRIER_PARKED);
    Answer second = ask(rig, {0x85, 0, 0, 0, 0, 0, 1, 0, 0xAF, 0, 2, 0, 0, 0, 0x57, 0}, 512, SRB_FLAGS_DATA_OUT);
    // Busy is told in the carrier's data, not in the SRB status: the request itself succeeds and
    // the client has to look at the word.
    EXPECT_EQ(second.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(be(second.data, VIRTSTOR_CARRIER_WORD_OFFSET, 1), VIRTSTOR_CARRIER_BUSY);
    // The second carrier must not have completed or replaced the parked one.
    EXPECT_FALSE(firstDone);
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    for (int i = 0; i < 1000 && !firstDone; ++i) {
        LARGE_INTEGER tick;
        tick.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(firstStatus, SRB_STATUS_SUCCESS);
    // The slot has to be empty again after the completion, as any later carrier would otherwise be
    // answered busy.
    EXPECT_EQ(ext->pendingSrb, nullptr);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// A member whose controller is coming back (powered up, its queues made again: a resume's, a reset's): the
// management channel answers busy meanwhile, as during the hibernation, and an engine's command to the
// member waits for the controller, then runs. A command the controller dropped in a reset is sent again.
TEST(HostLunCarriers, BusyAndMemberCommandsWaitWhileAMemberComesBack)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    FilterObject* member = rig.members.member(0);
    NVMeAdapterExtension* controller = rig.stack().ae();
    const Bytes carrier = {0x85, 0, 0, 0, 0, 0, 1, 0, 0xAF, 0, 2, 0, 0, 0, 0x57, 0};
    // A member that is up is the starting point. Without this check the busy answers below could
    // come from a state the rig was already in.
    ASSERT_FALSE(NtkrnlMemberComingUp(member));
    // The two halves of a controller's return are tried apart, each with its own flag, since
    // either one has to hold commands back.
    for (int coming : {0, 1}) {
        SCOPED_TRACE(coming ? "queues being made again" : "powered down");
        if (coming)
            controller->PolledMode = TRUE;
        else
            NVMeSetFlag(&controller->PoweredDown, TRUE);
        EXPECT_TRUE(NtkrnlMemberComingUp(member));
        Answer held = ask(rig, carrier, 512, SRB_FLAGS_DATA_OUT);
        EXPECT_EQ(held.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(be(held.data, VIRTSTOR_CARRIER_WORD_OFFSET, 1), VIRTSTOR_CARRIER_BUSY);
        constexpr uint64_t kBackAfter = 50 * 10000;  // 50 ms
        // Ends whichever of the two states this round has set. It runs beside the write below,
        // which is called while the member is still away and has nothing else to release it.
        sim::ThreadId back = sim::spawn([&] {
            sim::run_for(kBackAfter);
            controller->PolledMode = FALSE;
            NVMeSetFlag(&controller->PoweredDown, FALSE);
        });
        uint8_t* block = rig.buffer(512);
        memset(block, 0x5A + coming, 512);
        const uint64_t sent = sim::now();
        // The write returns the number of bytes written. A full 512 means that it neither failed
        // at once nor gave up during the wait.
        EXPECT_EQ(qx_block_write(member, 4096, block, 512), 512) << "the member's write waited for its controller";
        // Proves that the command was held back: had it gone to the controller at once, less than
        // the 50 ms would have passed.
        EXPECT_GE(sim::now() - sent, kBackAfter);
        ASSERT_TRUE(sim::join(back));
        EXPECT_FALSE(NtkrnlMemberComingUp(member));
        Answer ran = ask(rig, carrier, 512, SRB_FLAGS_DATA_OUT);
        EXPECT_EQ(ran.srb_status, SRB_STATUS_SUCCESS);
        // The word may now be anything but busy. What the channel does with the carrier is not the
        // subject here.
        EXPECT_NE(be(ran.data, VIRTSTOR_CARRIER_WORD_OFFSET, 1), VIRTSTOR_CARRIER_BUSY);
    }
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// ---- the private control interface ----------------------------------------------------------------------
constexpr uint32_t kDataArea = 0x43C;
constexpr uint32_t kDisplayInfoBytes = 20584;  // DISPLAY_INFO_EX: 104 bytes of head, 128 entries of 160
constexpr uint32_t kMemberEntries = 104;
constexpr uint32_t kMemberEntryBytes = 160;
constexpr uint32_t kMemoryInfoBytes = kDataArea + 64;
constexpr uint8_t kFill = 0x5A;  // what a block holds where the driver should clear or leave it

// The block is the whole buffer after the call, header included. A returnCode of 0xDEAD is the
// value put in beforehand, so the driver has not set one.
struct IoctlAnswer {
    uint8_t srb_status;
    uint32_t returnCode;
    Bytes block;
};

// Sends one private control request and returns the block as the driver left it. The length covers
// the header and must be at least that size. The fill runs after the header has been written, so a
// caller can set fields anywhere in the block. Eight bytes of the signature are read, whatever
// NULs it contains.
IoctlAnswer control(HostRig& rig, uint32_t code, uint32_t length, const char* signature = "WETVLY\0\0",
                    std::function<void(uint8_t*)> fill = nullptr)
{
    uint8_t* block = rig.buffer(length);
    memset(block, 0, length);
    auto* header = reinterpret_cast<SRB_IO_CONTROL*>(block);
    header->HeaderLength = sizeof(SRB_IO_CONTROL);
    memcpy(header->Signature, signature, 8);
    header->ControlCode = code;
    header->ReturnCode = 0xDEAD;
    // The field counts the bytes behind the header only, so the driver's length checks see the
    // header and this value together.
    header->Length = length - sizeof(SRB_IO_CONTROL);
    if (fill) fill(block);
    nvmetest::sp::Request r;
    r.function = SRB_FUNCTION_IO_CONTROL;
    r.path = rig.path();
    r.buffer = block;
    r.length = length;
    // The one block carries the request in and the answer out.
    r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    auto c = nvmetest::sp::execute(rig.stack().adapter, r);
    return {static_cast<uint8_t>(SRB_STATUS(c.srb_status)), header->ReturnCode, Bytes(block, block + length)};
}

// The counterpart of be for the driver's own structures, low byte first: the bytes 0x00, 0x02 give
// 512. Reading byte by byte also serves 8-byte fields at offsets that are not multiples of 8, such
// as 0x44C.
uint64_t le(const Bytes& d, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | d[at + i];
    return v;
}

// The one member of the rig's drive, listed from its own probe and the engine's binding.
void expect_member_list(HostRig& rig, uint64_t memberBlocks, const IoctlAnswer& a)
{
    // All offsets below rely on this size. In a void helper a failed ASSERT ends the helper alone,
    // and the calling test goes on.
    ASSERT_EQ(a.block.size(), kDisplayInfoBytes);
    EXPECT_EQ(a.block[32], 1) << "members listed";
    EXPECT_EQ(a.block[33], 0) << "aggregate id";
    EXPECT_TRUE(all(a.block, 34, kMemberEntries, 0)) << "no identity is kept for the aggregate; the rest cleared";
    // The first entry follows the head directly, and the fields are addressed relative to it.
    const size_t e = kMemberEntries;
    EXPECT_TRUE(all(a.block, e, e + 64, 0)) << "an own namespace has no root device name";
    // The member's own path is hidden from the host: its INQUIRY answer is read as its probe kept it, and
    // decoded by the standard's layout against the controller the rig made.
    const uint8_t* inquiry = &a.block[e + 64];
    EXPECT_TRUE(std::equal(inquiry, inquiry + 64, rig.members.member(0)->inquiryData)) << "the member's INQUIRY data";
    EXPECT_EQ(inquiry[0], 0) << "a direct-access device";
    EXPECT_EQ(std::string(inquiry + 8, inquiry + 16), "NVMe    ") << "vendor";
    EXPECT_EQ(std::string(inquiry + 16, inquiry + 32), sim::nvme::ControllerConfig{}.model.substr(0, 16)) << "product";
    EXPECT_EQ(le(a.block, e + 128, 4), 0u) << "disk signature: own namespaces are not read for one";
    // The rig's 1 << 23 blocks fit into 32 bits, so the short field and the 64-bit one must agree.
    EXPECT_EQ(le(a.block, e + 132, 4), memberBlocks) << "32-bit last LBA plus one";
    EXPECT_EQ(le(a.block, e + 136, 8), memberBlocks) << "64-bit last LBA plus one";
    EXPECT_EQ(le(a.block, e + 144, 4), 512u) << "block length";
    EXPECT_EQ(a.block[e + 148], 0) << "boot disk";
    EXPECT_EQ(a.block[e + 149], 1) << "branded";
    EXPECT_EQ(a.block[e + 150], 0) << "UINumber: the controller's slot";
    EXPECT_EQ(a.block[e + 151], 0) << "invalidated";
    ASSERT_NE(rig.members.member(0)->pHandle, nullptr);
    EXPECT_EQ(a.block[e + 152], rig.members.member(0)->pHandle->num) << "the engine's member number";
    // 255 is the value for a member that is not bound, so the number compared above must not be
    // it.
    EXPECT_NE(a.block[e + 152], 255) << "bound";
    EXPECT_EQ(a.block[e + 153], 255) << "not on an AHCI port";
    // Starts in the 6 bytes of padding that end the first entry and runs over the other 127. The
    // caller has filled the block with kFill, so zeros here were written by the driver.
    EXPECT_TRUE(all(a.block, e + 154, kDisplayInfoBytes, 0)) << "entry padding and the unused entries cleared";
}

// The memory figures of `a` are those of the layer's allocator, in the block's order.
void expect_memory_figures(VirtualDeviceExtension* ext, const IoctlAnswer& a)
{
    // Compares with the live counters of the extension, so nothing may allocate or free between
    // the request and this call.
    const Bytes& b = a.block;
    EXPECT_EQ(le(b, 0x43C, 4), ext->allocationCalls);
    EXPECT_EQ(le(b, 0x440, 4), ext->recycledAllocations);
    EXPECT_EQ(le(b, 0x444, 4), ext->freeCalls);
    EXPECT_EQ(le(b, 0x448, 4), ext->unmatchedFrees);
    EXPECT_EQ(le(b, 0x44C, 8), ext->largeBytes);
    EXPECT_EQ(le(b, 0x454, 8), ext->trackedBytes);
    EXPECT_EQ(le(b, 0x45C, 4), ext->poolBytes);
    EXPECT_EQ(le(b, 0x460, 4), ext->poolCount);
    EXPECT_EQ(le(b, 0x464, 4), ext->largeCount);
    EXPECT_EQ(le(b, 0x468, 4), ext->heapFreePages);
    EXPECT_EQ(le(b, 0x46C, 4), ext->heapUsedPages);
    EXPECT_EQ(b[0x470], 2) << "Scale";
    EXPECT_EQ(le(b, 0x474, 2), ext->currentHeap + 1u) << "current heap number plus one";
    EXPECT_EQ(le(b, 0x476, 2), 128u) << "heap count at Scale 2";
    // The gaps around the scale and the heap numbers, and the end of the block up to 0x47C. They
    // count as cleared because the table row fills the whole area with kFill first.
    EXPECT_TRUE(all(b, 0x471, 0x474, 0) && all(b, 0x478, kMemoryInfoBytes, 0)) << "the rest of the 64 bytes cleared";
    EXPECT_EQ(le(b, 0x454, 8), le(b, 0x44C, 8) + le(b, 0x45C, 4)) << "tracked bytes are pool and large bytes";
}

TEST(HostPrivateInterface, CodesByTableAndShortBlocksRefused)
{
    constexpr uint64_t kMemberBlocks = 1u << 23;
    HostRig rig(kMemberBlocks);
    ASSERT_TRUE(rig.ready()) << rig.failure();
    // Before the scan runs only the harmless codes are served.
    EXPECT_EQ(control(rig, 8, 0x480).srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(control(rig, 13, kDisplayInfoBytes).srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(control(rig, 14, kMemoryInfoBytes).srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(control(rig, 4, 0x480).srb_status, SRB_STATUS_SUCCESS);
    // From here on the codes that have just been answered busy are served. The timer runs until it
    // is stopped at the end of the test.
    VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    // Makes a fill for part of the block. It serves two opposite checks: over the answer's own
    // area the bytes must be gone afterwards, behind the answer they must still be there.
    const auto fillFrom = [](uint32_t from, uint32_t to) {
        return [from, to](uint8_t* b) { memset(b + from, kFill, to - from); };
    };
    struct Row {
        const char* name;
        uint32_t code, length;
        uint8_t status;
        uint32_t returnCode;
        std::function<void(uint8_t*)> fill = nullptr;
        std::function<void(const IoctlAnswer&)> check = nullptr;
    };
    // Lengths come in pairs around each limit, the shortest accepted one and one byte less. In the
    // column of return codes 0xDEAD means that the code is not compared, as used for the short
    // blocks.
    const Row rows[] = {
        {"no-op code", 4, 64, SRB_STATUS_SUCCESS, 1},
        {"no-op code 31", 31, 64, SRB_STATUS_SUCCESS, 1},
        {"below the range", 3, 64, SRB_STATUS_INVALID_REQUEST, 6},
        {"above the range", 32, 64, SRB_STATUS_INVALID_REQUEST, 6},
        {"unassigned 7", 7, 64, SRB_STATUS_INVALID_REQUEST, 6},
        {"unassigned 20", 20, 64, SRB_STATUS_INVALID_REQUEST, 6},
        {"statistics", 8, kDataArea + 64, SRB_STATUS_SUCCESS, 1},
        {"statistics, short block", 8, kDataArea + 63, SRB_STATUS_INVALID_REQUEST, 0xDEAD},
        {"sata log, short block", 6, kDataArea - 1, SRB_STATUS_INVALID_REQUEST, 0xDEAD},
        {"memory info, short block", 14, kMemoryInfoBytes - 1, SRB_STATUS_INVALID_REQUEST, 0xDEAD},
        {"memory info: the allocator's figures", 14, kMemoryInfoBytes, SRB_STATUS_SUCCESS, 1,
         fillFrom(kDataArea, kMemoryInfoBytes), [&](const IoctlAnswer& a) { expect_memory_figures(rig.ext(), a); }},
        {"extra block, short block", 30, kDataArea + 511, SRB_STATUS_INVALID_REQUEST, 0xDEAD},
        {"extra block", 30, kDataArea + 512, SRB_STATUS_SUCCESS, 1},
        {"display info, one byte short", 13, kDisplayInfoBytes - 1, SRB_STATUS_INVALID_REQUEST, 0xDEAD,
         fillFrom(32, kDisplayInfoBytes - 1)},
        {"display info: the member list", 13, kDisplayInfoBytes, SRB_STATUS_SUCCESS, 1, fillFrom(34, kDisplayInfoBytes),
         [&](const IoctlAnswer& a) { expect_member_list(rig, kMemberBlocks, a); }},
        {"display info, a larger block: nothing past the list is written", 13, kDisplayInfoBytes + 16,
         SRB_STATUS_SUCCESS, 1, fillFrom(kDisplayInfoBytes, kDisplayInfoBytes + 16),
         [](const IoctlAnswer& a) {
             EXPECT_EQ(a.block[32], 1);
             // The block is 16 bytes longer than the list, and those 16 must keep the fill
             // although the length would allow writing them.
             EXPECT_TRUE(all(a.block, kDisplayInfoBytes, a.block.size(), kFill));
         }},
        {"display info, aggregate 1", 13, kDisplayInfoBytes, SRB_STATUS_INVALID_REQUEST, 6,
         [](uint8_t* b) { b[33] = 1; }},
        {"trace, short block", 9, 0x45B, SRB_STATUS_INVALID_REQUEST, 0xDEAD},
        {"trace, no capacity offered", 9, 0x460, SRB_STATUS_DATA_OVERRUN, 0x12},
        {"aggregate, invalid id field cut off", 5, 0x1E, SRB_STATUS_INVALID_REQUEST, 0xDEAD},
        {"aggregate port, parked and completed once", 5, 64, SRB_STATUS_SUCCESS, 1},
        {"update view, parked and completed once", 15, 64, SRB_STATUS_SUCCESS, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IoctlAnswer a = control(rig, row.code, row.length, "WETVLY\0\0", row.fill);
        EXPECT_EQ(a.srb_status, row.status);
        if (row.returnCode != 0xDEAD) {
            EXPECT_EQ(a.returnCode, row.returnCode);
        }
        // Builds the block again as it was sent and compares it with what came back. The header is
        // left out, since its return code may have been set by the refusal.
        if (row.status == SRB_STATUS_INVALID_REQUEST) {
            Bytes sent(row.length, 0);
            if (row.fill) row.fill(sent.data());
            EXPECT_TRUE(std::equal(sent.begin() + sizeof(SRB_IO_CONTROL), sent.end(), a.block.begin() + sizeof(SRB_IO_CONTROL)))
                << "nothing written";
        }
        if (row.check) row.check(a);
    }
    // Six signature bytes count.
    EXPECT_EQ(control(rig, 4, 64, "WETVLZ\0\0").srb_status, SRB_STATUS_INVALID_REQUEST);
    // The last two bytes may be anything, while a wrong sixth byte is refused just above.
    EXPECT_EQ(control(rig, 4, 64, "WETVLYxx").srb_status, SRB_STATUS_SUCCESS);
    // The statistics carry the scan's counters.
    IoctlAnswer stats = control(rig, 8, kDataArea + 64);
    // The counter lies 0x2C bytes into the data area and is copied out because its place in the
    // vector carries no promise of alignment.
    uint32_t ticks;
    memcpy(&ticks, &stats.block[0x468], 4);
    EXPECT_EQ(ticks, rig.ext()->scanTicks);
    // A sata_log_cmd for the LUN reaches the management channel: the return log answers.
    IoctlAnswer log = control(rig, 6, kDataArea + 512, "WETVLY\0\0", [&](uint8_t* b) {
        // The 512 bytes provided are those this block has behind kDataArea. The values 1, 0xAF, 2
        // and 0x57 set below are the ones the carrier CDBs of the earlier tests hold.
        const uint16_t provided = 512;
        memcpy(b + 0x428, &provided, 2);
        b[0x432] = 1;
        b[0x434] = 0xAF;
        b[0x436] = 2;
        b[0x43A] = 0x57;
        b[0x43B] = uint8_t(rig.lun()->lun);
        memset(b + kDataArea + 8, 0x3C, 12);
    });
    EXPECT_EQ(log.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(log.returnCode, 1u);
    // Stops the timer armed above, then waits for the scan work that may still be under way, so
    // that none of it runs into the teardown of the rig. The order matters: a drain before the
    // stop could be followed by a new pass.
    EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
    VirtStorDrainScan(rig.ext());
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// Each figure of READ_MEMORY_INFO moves with the allocation that moves it, and no other: a fresh pool
// block, the same size recycled, a block freed once too often, and a fresh large block.
TEST(HostPrivateInterface, MemoryFiguresFollowTheAllocator)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    // Served as once the scan runs, with no pass armed that could allocate between the two reads.
    rig.ext()->scanTimerStarted = 1;
    // 9873 rounds up to 1235 * 8 = 9880. 217089 is one byte more than 53 pages of 4096, so it
    // takes 54.
    constexpr uint32_t kPoolAsked = 9873, kPoolBytes = 9880;                  // rounded to 8
    constexpr uint32_t kLargeAsked = 217089, kLargePages = 54;               // rounded to pages
    constexpr uint64_t kLargeBytes = uint64_t(kLargePages) * 4096;
    // The rig has allocated before this, so the test compares differences and not totals.
    const IoctlAnswer before = control(rig, 14, kMemoryInfoBytes);
    ASSERT_EQ(before.srb_status, SRB_STATUS_SUCCESS);
    void* pool = qx_wrap_malloc(rig.ext(), kPoolAsked, QX_MEM_TRACKED, 0);
    qx_wrap_dealloc(rig.ext(), pool);
    // The freed block has to come back at the same address. This counts as an allocation call and
    // a recycled one, but adds neither a table entry nor pool bytes.
    EXPECT_EQ(qx_wrap_malloc(rig.ext(), kPoolAsked, QX_MEM_TRACKED, 0), pool) << "recycled";
    // The first of the three frees gives the block back and the other two find nothing to free.
    // With the earlier free that makes 4 calls, 2 of them unmatched.
    for (int i = 0; i < 3; ++i) qx_wrap_dealloc(rig.ext(), pool);
    void* large = qx_wrap_malloc(rig.ext(), kLargeAsked, QX_MEM_TRACKED, 0);
    ASSERT_NE(large, nullptr);
    const IoctlAnswer after = control(rig, 14, kMemoryInfoBytes);
    ASSERT_EQ(after.srb_status, SRB_STATUS_SUCCESS);
    // Checks the absolute values against the allocator before the differences are looked at.
    expect_memory_figures(rig.ext(), after);
    struct Figure {
        const char* name;
        uint32_t at, bytes;
        int64_t moved;
    };
    // Three allocations were made: a new pool block, the same one recycled, and the large block.
    // The pool block stays in the table and in the byte counts though it is free again, so pool
    // bytes rise by 9880 and all tracked bytes by that plus the 221184 of the large block.
    const Figure figures[] = {
        {"allocation calls", 0x43C, 4, 3},
        {"recycled allocations", 0x440, 4, 1},
        {"free calls", 0x444, 4, 4},
        {"frees that matched nothing", 0x448, 4, 2},
        {"bytes in large blocks", 0x44C, 8, int64_t(kLargeBytes)},
        {"bytes of all tracked blocks", 0x454, 8, int64_t(kLargeBytes + kPoolBytes)},
        {"bytes in pool blocks", 0x45C, 4, kPoolBytes},
        {"pool table entries", 0x460, 4, 1},
        {"large-memory table entries", 0x464, 4, 1},
        {"free pages of the current heap", 0x468, 4, -int64_t(kLargePages)},
        {"used pages of the current heap", 0x46C, 4, kLargePages},
        {"current heap number", 0x474, 2, 0},
        {"heap count", 0x476, 2, 0},
    };
    for (const Figure& f : figures) {
        SCOPED_TRACE(f.name);
        // The subtraction is done unsigned and then read as signed, so a figure that falls comes
        // out right: 54 fewer free pages wrap around and give -54.
        EXPECT_EQ(int64_t(le(after.block, f.at, f.bytes) - le(before.block, f.at, f.bytes)), f.moved);
    }
    // Freed after the second reading, so that this call is not part of the 4 frees expected above.
    qx_wrap_dealloc(rig.ext(), large);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

}  // namespace
