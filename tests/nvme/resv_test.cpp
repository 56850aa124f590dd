// Persistent reservations of a namespace: PERSISTENT RESERVE OUT onto the NVMe reservation commands and
// Reservation Persistence, PERSISTENT RESERVE IN answers decoded by a small reader written from SPC, and
// conflicts with a second host the controller model holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvme_fixture.h"

using namespace nvmetest;
namespace nv = sim::nvme;

namespace {

// The SRB status byte holds a status code plus flag bits. Comparing the whole byte with this value
// checks two things at once: the request was refused as invalid, and the driver reported sense
// data with it.
constexpr uint8_t kInvalidWithSense = SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID;

// ---- a reader of PERSISTENT RESERVE IN data (SPC-4 6.16) --------------------------------------------
struct PrDescriptor {
    uint64_t key = 0;
    bool allTargetPorts = false, holder = false;
    uint8_t scope = 0, type = 0;
    uint16_t relativePort = 0;
    std::vector<uint8_t> transportId;
};
// One result type for three service actions. Each reader fills the header fields and its own part
// and leaves the rest at the defaults, so empty `keys` after readReservation says nothing about
// registrations.
struct PrIn {
    uint32_t generation = 0, additionalLength = 0;
    std::vector<uint64_t> keys;            // READ KEYS
    bool reserved = false;                 // READ RESERVATION
    uint64_t reservationKey = 0;
    uint8_t scope = 0, type = 0;
    std::vector<PrDescriptor> descriptors;  // READ FULL STATUS
};

// Collects 8-byte keys after the 8-byte header until either the returned bytes or ADDITIONAL
// LENGTH runs out, so a cut answer yields just the whole keys that arrived. The caller must pass
// at least 8 bytes, because the header is read unchecked.
PrIn readKeys(const std::vector<uint8_t>& d)
{
    PrIn p;
    p.generation = uint32_t(getBe(d.data(), 4));
    p.additionalLength = uint32_t(getBe(d.data() + 4, 4));
    for (size_t at = 8; at + 8 <= d.size() && at < 8 + p.additionalLength; at += 8) p.keys.push_back(getBe(&d[at], 8));
    return p;
}

// A header-only answer means no reservation, and `reserved` then stays false. With a holder, 16
// more bytes follow: the key at 8..15 and, in byte 21, SCOPE in the high nibble and TYPE in the
// low one. Both the stated length and the real size are checked before those bytes are read.
PrIn readReservation(const std::vector<uint8_t>& d)
{
    PrIn p;
    p.generation = uint32_t(getBe(d.data(), 4));
    p.additionalLength = uint32_t(getBe(d.data() + 4, 4));
    if (p.additionalLength >= 0x10 && d.size() >= 24) {
        p.reserved = true;
        p.reservationKey = getBe(&d[8], 8);
        p.scope = d[21] >> 4;
        p.type = d[21] & 0xF;
    }
    return p;
}

// Descriptors vary in size: 24 fixed bytes plus the TransportID, whose length stands in bytes
// 20..23 of the descriptor. With an 8-byte TransportID, the first starts at 8 and the next at 40.
// The walk is bounded by the bytes received, while ADDITIONAL LENGTH is just recorded for the
// tests.
PrIn readFullStatus(const std::vector<uint8_t>& d)
{
    PrIn p;
    p.generation = uint32_t(getBe(d.data(), 4));
    p.additionalLength = uint32_t(getBe(d.data() + 4, 4));
    size_t at = 8;
    while (at + 24 <= d.size()) {
        PrDescriptor x;
        x.key = getBe(&d[at], 8);
        x.allTargetPorts = d[at + 12] & 2;
        x.holder = d[at + 12] & 1;
        x.scope = d[at + 13] >> 4;
        x.type = d[at + 13] & 0xF;
        x.relativePort = uint16_t(getBe(&d[at + 18], 2));
        uint32_t idLength = uint32_t(getBe(&d[at + 20], 4));
        // A descriptor whose TransportID was cut off ends the walk and is dropped, otherwise the
        // assign below would read past the vector.
        if (at + 24 + idLength > d.size()) break;
        x.transportId.assign(d.begin() + at + 24, d.begin() + at + 24 + idLength);
        p.descriptors.push_back(x);
        at += 24 + idLength;
    }
    return p;
}

// ---- through the port ---------------------------------------------------------------------------------
struct Host {
    Stack s;
    Host() { EXPECT_TRUE(s.started()); }

    // The defaults describe a well-formed 24-byte parameter list. `listLength` goes into CDB bytes
    // 5..8 while `transfer` is the data length of the request, so a test can make the two
    // disagree. SCOPE and TYPE share CDB byte 2: scope 1 with type 0 gives 10h.
    sp::Completion out(uint8_t action, uint8_t type, uint64_t key, uint64_t serviceKey, bool aptpl = false,
                       uint32_t listLength = 24, uint32_t transfer = 24, uint8_t scope = 0)
    {
        // At least 24 bytes are allocated even for a shorter transfer, because the key and flag
        // writes below reach byte 20.
        std::vector<uint8_t> list(std::max<uint32_t>(transfer, 24), 0);
        putBe(list.data(), key, 8);
        putBe(list.data() + 8, serviceKey, 8);
        list[20] = aptpl ? 1 : 0;
        std::vector<uint8_t> cdb = {0x5F, action, uint8_t(scope << 4 | type), 0, 0, 0, 0, 0, 0, 0};
        putBe(cdb.data() + 5, listLength, 4);
        return s.scsi(cdb, list.data(), transfer, SRB_FLAGS_DATA_OUT);
    }
    // Expects success, so a test of a refusal has to send its CDB through `s.scsi` itself.
    // `length` must fit the 16-bit ALLOCATION LENGTH in CDB bytes 7..8.
    std::vector<uint8_t> in(uint8_t action, uint32_t length = 512, sp::Completion* c = nullptr)
    {
        std::vector<uint8_t> data(length, 0);
        sp::Completion done = s.scsi({0x5E, action, 0, 0, 0, 0, 0, uint8_t(length >> 8), uint8_t(length), 0},
                                     data.data(), length);
        if (c != nullptr) *c = done;
        EXPECT_EQ(done.srb_status, SRB_STATUS_SUCCESS) << "action " << int(action);
        // Cutting the vector to the reported transfer length lets callers check the answer's size
        // and keeps the readers off bytes the driver did not return.
        data.resize(done.transfer_length);
        return data;
    }
    // Both counters come from the controller model, per queue and opcode. Comparing them before
    // and after a call shows whether the driver really sent a command.
    uint64_t admin(uint8_t op) { return s.controller->commands_executed(true, op); }
    uint64_t io(uint8_t op) { return s.controller->commands_executed(false, op); }
};

TEST(PersistentReserve, RegisterReserveReportRelease)
{
    Host h;
    // The host has no registration yet, so the current key is 0 and the service action key 0xAA is
    // the one being registered.
    EXPECT_EQ(h.out(0x00, 0, 0, 0xAA).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(readKeys(h.in(0x00)).keys, std::vector<uint64_t>{0xAA});
    EXPECT_EQ(readReservation(h.in(0x01)).additionalLength, 0u) << "no holder: 8 bytes, length 0";
    EXPECT_EQ(h.in(0x01).size(), 8u);

    // TYPE 3 (exclusive access) is NVMe type 2; it reads back as TYPE 3.
    EXPECT_EQ(h.out(0x01, 3, 0xAA, 0).srb_status, SRB_STATUS_SUCCESS);
    PrIn r = readReservation(h.in(0x01));
    EXPECT_TRUE(r.reserved);
    EXPECT_EQ(r.reservationKey, 0xAAu);
    EXPECT_EQ(r.type, 3);
    PrIn full = readFullStatus(h.in(0x03));
    ASSERT_EQ(full.descriptors.size(), 1u);
    // 32 is one descriptor: 24 fixed bytes and the 8-byte TransportID.
    EXPECT_EQ(full.additionalLength, 32u);
    EXPECT_TRUE(full.descriptors[0].holder);
    EXPECT_TRUE(full.descriptors[0].allTargetPorts);
    EXPECT_EQ(full.descriptors[0].type, 3);
    EXPECT_EQ(full.descriptors[0].relativePort, 1) << "the controller id";
    // The Part's 8-byte TransportID: the host identifier with its byte order reversed.
    EXPECT_EQ(full.descriptors[0].transportId, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x7E, 0x51}));

    // RELEASE names the same type and key as the RESERVE. It ends the reservation but leaves the
    // key registered, which is why a separate unregister follows.
    EXPECT_EQ(h.out(0x02, 3, 0xAA, 0).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(readReservation(h.in(0x01)).reserved);
    // REGISTER with key 0 unregisters with the reservation key as the current key.
    EXPECT_EQ(h.out(0x00, 0, 0xAA, 0).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(readKeys(h.in(0x00)).keys.empty());
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// The rows break one field at a time and expect the same sense code, 26h. The command counters
// show that the refusal happens before anything reaches the controller.
TEST(PersistentReserve, RefusedFieldsAndLists)
{
    Host h;
    struct Case {
        const char* name;
        uint8_t action, type;
        uint32_t listLength, transfer;
        uint8_t scope;
        bool specIpt;
    };
    const Case cases[] = {
        {"TYPE 2", 0x01, 2, 24, 24, 0, false},
        {"TYPE 9", 0x01, 9, 24, 24, 0, false},
        {"list of 23", 0x00, 0, 23, 24, 0, false},
        {"list of 24 in a 16-byte buffer", 0x00, 0, 24, 16, 0, false},
        {"SCOPE 1", 0x00, 0, 24, 24, 1, false},
        {"service action 08h", 0x08, 0, 24, 24, 0, false},
        {"SPEC_I_PT with REGISTER", 0x00, 0, 24, 24, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for each row, as the sum of two I/O opcodes, so the check covers both the
        // registering and the reserving service actions in the table.
        uint64_t before = h.io(0x0D) + h.io(0x11);
        sp::Completion done;
        if (c.specIpt) {
            // `Host::out` has no argument for SPEC_I_PT, so this list is written by hand: service
            // action key 1 ending at byte 15, and the bit itself in byte 20.
            std::vector<uint8_t> list(24, 0);
            list[15] = 1;
            list[20] = 0x08;
            done = h.s.scsi({0x5F, c.action, 0, 0, 0, 0, 0, 0, 24, 0}, list.data(), 24, SRB_FLAGS_DATA_OUT);
        } else {
            done = h.out(c.action, c.type, 0, 0xAB, false, c.listLength, c.transfer, c.scope);
        }
        EXPECT_EQ(done.srb_status, kInvalidWithSense);
        ASSERT_GE(done.sense.size(), 13u);
        EXPECT_EQ(done.sense[12], 0x26);
        EXPECT_EQ(h.io(0x0D) + h.io(0x11), before) << "no command sent";
    }
    // The counterpart to the refusals: the same key in a well-formed list is accepted, so it was
    // the altered fields that caused the errors above.
    EXPECT_EQ(h.out(0x00, 0, 0, 0xAB, false, 24, 24).srb_status, SRB_STATUS_SUCCESS) << "24 is accepted";
    sp::Completion bad;
    std::vector<uint8_t> data(64);
    bad = h.s.scsi({0x5E, 0x04, 0, 0, 0, 0, 0, 0, 64, 0}, data.data(), 64);
    EXPECT_EQ(bad.srb_status, kInvalidWithSense);
    EXPECT_EQ(bad.sense[12], 0x26);
}

TEST(PersistentReserve, PersistThroughPowerLossUsesTheNamespacesFeature)
{
    Host h;
    // Only the difference from this count matters, so Set Features commands sent while the stack
    // started do not disturb the check.
    uint64_t sets = h.admin(0x09);
    EXPECT_EQ(h.out(0x00, 0, 0, 0xCC, true).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(h.admin(0x09), sets + 1) << "Set Features 83h before the register";
    EXPECT_EQ(readKeys(h.in(0x00)).keys, std::vector<uint64_t>{0xCC});
    std::vector<uint8_t> caps = h.in(0x02);
    ASSERT_EQ(caps.size(), 8u);
    EXPECT_EQ(getBe(caps.data(), 2), 8u);
    EXPECT_EQ(caps[2], 0x05) << "ATP_C and PTPL_C";
    EXPECT_EQ(caps[3], 0x81) << "TMV and PTPL_A, read from the namespace's feature";
    // EAh sets bits 7, 6, 5, 3 and 1, one for each of the five types named in the message. The
    // sixth type has its bit in the next byte.
    EXPECT_EQ(caps[4], 0xEA) << "WR_EX, EX_AC, WR_EX_RO, EX_AC_RO, WR_EX_AR";
    EXPECT_EQ(caps[5], 0x01) << "EX_AC_AR";
    EXPECT_EQ(h.in(0x02, 4).size(), 4u);

    // A failing Set Features stops the sequence before the register.
    nv::FaultRule f;
    // The rule matches just Set Features for feature 83h on the admin queue, and fires once, so
    // later commands are not affected.
    f.queue = nv::FaultRule::Queue::kAdmin;
    f.opcode = 0x09;
    f.fid = 0x83;
    f.times = 1;
    h.s.controller->add_fault(f);
    uint64_t registers = h.io(0x0D);
    EXPECT_EQ(h.out(0x06, 0, 0, 0xDD, true).srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(h.io(0x0D), registers);

    // A namespace that cannot persist refuses APTPL.
    h.s.ae()->lunExtensions[0]->identifyNamespace[IDNS_RESCAP] &= (uint8_t)~1;
    // 0xCC is still the registered key, since the failed attempt to replace it with 0xDD never
    // reached the register command. The refusal therefore comes from the cleared capability bit
    // and not from a wrong key.
    sp::Completion c = h.out(0x00, 0, 0xCC, 0xDD, true);
    EXPECT_EQ(c.srb_status, kInvalidWithSense);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(PersistentReserve, ConflictsWithASecondHost)
{
    Host h;
    ASSERT_EQ(h.out(0x00, 0, 0, 0xAA).srb_status, SRB_STATUS_SUCCESS);
    // The other host holds write exclusive.
    h.s.controller->set_other_host(1, 0xBB, true, 1);
    std::vector<uint8_t> buffer(512);
    // Write exclusive still lets other hosts read, so the same buffer and block succeed here and
    // conflict on the write below.
    EXPECT_EQ(h.s.io(SCSIOP_READ, 0, 1, buffer.data()).srb_status, SRB_STATUS_SUCCESS);
    sp::Completion w = h.s.io(SCSIOP_WRITE, 0, 1, buffer.data());
    // `SRB_STATUS()` strips the flag bits, so this compares the status code alone, whether or not
    // sense data came along.
    EXPECT_EQ(SRB_STATUS(w.srb_status), SRB_STATUS_ERROR) << "reservation conflict";
    EXPECT_EQ(SRB_STATUS(h.out(0x01, 1, 0xAA, 0).srb_status), SRB_STATUS_ERROR) << "reserve while it holds";

    PrIn keys = readKeys(h.in(0x00));
    // This host is listed first and the other second. The descriptor indexes 0 and 1 below rely on
    // that order.
    EXPECT_EQ(keys.keys, (std::vector<uint64_t>{0xAA, 0xBB}));
    PrIn full = readFullStatus(h.in(0x03));
    ASSERT_EQ(full.descriptors.size(), 2u);
    EXPECT_FALSE(full.descriptors[0].holder);
    EXPECT_TRUE(full.descriptors[1].holder);
    EXPECT_EQ(full.descriptors[1].relativePort, 2);
    EXPECT_EQ(full.descriptors[1].type, 1);

    // PREEMPT takes the reservation and removes the other host's key.
    EXPECT_EQ(h.out(0x04, 1, 0xAA, 0xBB).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(readKeys(h.in(0x00)).keys, std::vector<uint64_t>{0xAA});
    EXPECT_EQ(readReservation(h.in(0x01)).reservationKey, 0xAAu);
    // The write that conflicted earlier now goes through, so the preempt took effect on the media
    // path and not just in the reports.
    EXPECT_EQ(h.s.io(SCSIOP_WRITE, 0, 1, buffer.data()).srb_status, SRB_STATUS_SUCCESS);
    // CLEAR drops everything.
    EXPECT_EQ(h.out(0x03, 1, 0xAA, 0).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(readKeys(h.in(0x00)).keys.empty());
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// ---- answers built from a report, on the fixture -------------------------------------------------------
// A Reservation Report of `registrants` entries (keys 1, 2, ...) in the request's scratch area.
void fillReport(Request& r, uint16_t registrants, uint8_t rtype, uint32_t holderIndex = 0xFFFF)
{
    uint8_t* d = r.ext->scratchArea;
    std::memset(d, 0, 3096);
    putLe(d, 7, 4);
    d[4] = rtype;
    putLe(d + 5, registrants, 2);
    for (uint32_t i = 0; i < registrants && i < 128; i++) {
        uint8_t* e = d + 24 + 24 * i;
        putLe(e, 10 + i, 2);
        e[2] = i == holderIndex ? 1 : 0;
        putLe(e + 8, 0x1122334455667788ull, 8);
        putLe(e + 16, 1 + i, 8);
    }
}

// Calls the response translation directly on a prepared report, so that buffer sizes and
// registrant counts can be chosen that the simulated controller would not readily produce.
TEST(PersistentReserveIn, AnswersAreCutToTheTransferLength)
{
    Controller ctl;
    // Three keys need 8 + 3 * 8 = 32 bytes, but the buffer has 20. That leaves the header, key 1
    // and the upper four bytes of key 2, which are zero in big-endian order.
    Request keys(ctl, {0x5E, 0x00, 0, 0, 0, 0, 0, 0, 255, 0}, 20);
    fillReport(keys, 3, 0);
    EXPECT_EQ(SntiTranslatePersReserveInResponse(keys.srb), SNTI_SEQUENCE_DONE);
    EXPECT_EQ(keys.transferLength(), 20u);
    EXPECT_EQ(getBe(keys.data, 4), 7u);
    EXPECT_EQ(getBe(keys.data + 4, 4), 24u) << "ADDITIONAL LENGTH follows REGCTL";
    EXPECT_EQ(getBe(keys.data + 8, 8), 1u);
    EXPECT_EQ(getBe(keys.data + 16, 4), 0u) << "the high half of key 2";

    // More registrants than the report area holds: 128 answered, the length still from REGCTL.
    Request many(ctl, {0x5E, 0x00, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    fillReport(many, 200, 0);
    SntiTranslatePersReserveInResponse(many.srb);
    // 8 + 128 * 8 = 1032 bytes are returned, while the length field states 200 * 8 = 1600, so a
    // host can see that the list is incomplete.
    EXPECT_EQ(many.transferLength(), 8u + 128 * 8);
    EXPECT_EQ(getBe(many.data + 4, 4), 1600u);

    // Two descriptors would take 8 + 2 * 32 = 72 bytes. At 50, the first is whole (bytes 8..39)
    // and the second is cut after 10 bytes.
    Request full(ctl, {0x5E, 0x03, 0, 0, 0, 0, 0, 0x10, 0, 0}, 50);
    fillReport(full, 2, 5, 1);
    EXPECT_EQ(SntiTranslatePersReserveInResponse(full.srb), SNTI_SEQUENCE_DONE);
    EXPECT_EQ(full.transferLength(), 50u);
    EXPECT_EQ(full.data[8 + 13], 7) << "NVMe type 5 is write exclusive, all registrants";
    EXPECT_EQ(getBe(full.data + 8 + 24, 8), 0x1122334455667788ull) << "the host identifier, bytes reversed";

    // Report type 7 has no SCSI TYPE to translate to. The answer must then fail with sense and a
    // transfer length of 0, so no half-built data reaches the host.
    Request badType(ctl, {0x5E, 0x03, 0, 0, 0, 0, 0, 0x10, 0, 0}, 64);
    fillReport(badType, 1, 7);
    EXPECT_EQ(SntiTranslatePersReserveInResponse(badType.srb), SNTI_CHECK_CONDITION);
    EXPECT_EQ(badType.srbStatus(), kInvalidWithSense);
    EXPECT_EQ(badType.senseKey(), 0x09);
    EXPECT_EQ(badType.transferLength(), 0u);

    Request holder(ctl, {0x5E, 0x01, 0, 0, 0, 0, 0, 0, 255, 0}, 16);
    fillReport(holder, 2, 6, 1);
    SntiTranslatePersReserveInResponse(holder.srb);
    EXPECT_EQ(holder.transferLength(), 16u) << "24 bytes cut to the buffer";
    // The holder is entry 1, whose key is 2. Its key occupies bytes 8..15 and so survives the cut
    // to 16.
    EXPECT_EQ(getBe(holder.data + 8, 8), 2u);
}

}  // namespace
