// Every kind of member through every write of metadata onto all members, each write made on an engine that
// found its members at a start (their state read back from their records, not made in the session) and
// followed by a restart: each member keeps its reference and its state, each drive and device its data.
#include <functional>
#include <map>

#include "qx_create.h"
#include "several_drives.h"

namespace mgmt_test {
namespace {

constexpr uint32_t kSmallMiB = 16;
constexpr uint64_t kWaitStep100ns = 10 * 10000;  // 10 ms
constexpr uint32_t kWaitSteps = 500;

struct Identity {
    uint32_t status;
    uint32_t ref;  // not compared for a blank member, which draws a new one at each start
};

// Beside SeveralDrives' machine (members of two drives, one also holding a stand-alone device on a host LUN,
// one also a stand-alone device off the host): a spare member holding a free tier device, an initialised
// member holding nothing, a blank one, and one more blank one that the walk initialises and removes.
class MemberIdentity : public SeveralDrives {
  public:
    void SetUp() override {
        SeveralDrives::SetUp();
        if (HasFatalFailure()) return;
        pdisk *s = bind(kSmallMiB), *e = bind(kSmallMiB), *b = bind(kSmallMiB, false), *f = bind(kSmallMiB, false);
        ASSERT_TRUE(s && e && b && f);
        spare = s->num, empty = e->num, blank = b->num, fodder = f->num;
        ASSERT_EQ((send("-c v r=15 d=" + std::to_string(spare) + " s=4000"), last_rc), 0);
        spare_vref = z->vdisks[qx_vdisk_setup_of(z)->assigned].vref;
        for (uint32_t p = 0; p < z->nump; p++) kept[p] = {z->pdisks[p].status, z->pdisks[p].ref};
        ASSERT_EQ(kept[empty].status, QX_PD_INITIALISED);
        ASSERT_EQ(kept[spare].status, QX_PD_CONFIGURED);
        ASSERT_NO_FATAL_FAILURE(restart_serving());
        ASSERT_EQ(identity_faults(), "");
    }

    // The number of the tier device of reference `vref` (a start numbers the devices afresh).
    uint32_t vdisk_of(uint32_t vref) const {
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
            if (z->vdisks[v].vref == vref) return v;
        return QX_MAX_VDISKS;
    }

    // Lines name members and devices by placeholders: {spare}, {fodder}, and {made} (the device the walk made).
    std::string line_of(std::string line) const {
        const std::map<std::string, std::string> names = {{"{spare}", std::to_string(spare)},
                                                          {"{fodder}", std::to_string(fodder)},
                                                          {"{made}", std::to_string(vdisk_of(made_vref))}};
        for (auto& [from, to] : names)
            if (size_t at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
        return line;
    }

    // Every posted metadata request served by the scan's service.
    bool settled() {
        for (uint32_t i = 0; i < kWaitSteps; i++) {
            if (!z->update_meta_full && !z->update_meta_config && !z->updating_meta) return true;
            sim::run_for(kWaitStep100ns);
        }
        return false;
    }

    // Each member as `kept` says, each drive and device with its data.
    std::string identity_faults() {
        std::string out;
        for (auto& [p, k] : kept) {
            const pdisk& pd = z->pdisks[p];
            const std::string name = "pDrive[" + std::to_string(p) + "] ";
            if (pd.status != k.status)
                out += name + "status " + std::to_string(pd.status) + ", was " + std::to_string(k.status) + "\n";
            else if (pd.status != QX_PD_BOUND && pd.ref != k.ref)
                out += name + "ref " + hex(pd.ref) + "h, was " + hex(k.ref) + "h\n";
        }
        if (vdisk_of(spare_vref) == QX_MAX_VDISKS) out += "the spare member's free tier device is gone\n";
        return out + drives_whole() + lone_whole();
    }

    uint32_t spare = 0, empty = 0, blank = 0, fodder = 0, spare_vref = 0, made_vref = 0;
    std::map<uint32_t, Identity> kept;
};

struct MetadataWrite {
    const char* name;
    const char* line;           // empty: `post` only
    uint8_t zid::* post;        // a request the scan's service serves, posted as the engine's code posts it
    std::function<void(MemberIdentity&)> then;  // what the write changed on purpose
};

// The writes that rebuild the members' records from the engine's tables and put them on every member.
const MetadataWrite kWrites[] = {
    {"FullWrite", "-s c=99", nullptr, {}},  // -s c=98 and the engine's own requests take the same way
    {"ConfigurationRecords", "", &zid::update_meta_config, {}},
    {"ControllerRecords", "-s c=181", nullptr, {}},
    {"MemberInitialised", "-i c=1 d={fodder}", nullptr,
     [](MemberIdentity& t) { t.kept[t.fodder] = {QX_PD_INITIALISED, t.z->pdisks[t.fodder].ref}; }},
    {"TierDeviceMade", "-c v r=15 d={spare} b=4000 s=2000", nullptr,
     [](MemberIdentity& t) { t.made_vref = t.z->vdisks[qx_vdisk_setup_of(t.z)->assigned].vref; }},
    {"TierDeviceRemoved", "-d v={made}", nullptr, {}},
    {"MemberRemoved", "-d d={fodder}", nullptr, [](MemberIdentity& t) { t.kept[t.fodder] = {QX_PD_BOUND, 0}; }},
};

// The writes one after another on one machine, each after a start and followed by one, and a last full write
// after the start that follows them all.
TEST_F(MemberIdentity, EveryMemberKeepsItsIdentityThroughEveryMetadataWrite) {
    for (const MetadataWrite& w : kWrites) {
        SCOPED_TRACE(w.name);
        if (w.post) z->*w.post = 1;
        if (*w.line) {
            const std::string line = line_of(w.line);
            Reply r = send(line);
            ASSERT_EQ(last_rc, 0) << line << "\n" << r.text;
        }
        ASSERT_TRUE(settled());
        if (w.then) w.then(*this);
        ASSERT_NO_FATAL_FAILURE(restart_serving());
        EXPECT_EQ(identity_faults(), "");
    }
    Reply r = send("-s c=99");
    EXPECT_EQ(last_rc, 0) << r.text;
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    EXPECT_EQ(identity_faults(), "");
}

// A byte-for-byte copy of the initialised member shown beside it: the start enters the member scanned first
// and refuses the copy, whose ref another member holds, so that no write takes the copy for the member.
TEST_F(MemberIdentity, CopyOfAnInitialisedMemberIsRefused) {
    stop_service();
    th::shutdown_root();
    th::Device copy = {};
    for (const th::Device& d : th::devices())
        if (d.desc.device_number == empty) copy = d;
    ASSERT_NE(copy.member, nullptr);
    const uint32_t slot = fodder + 1;
    copy.desc.device_number = slot;
    th::plug_device(copy.member, copy.desc);
    for (int start = 0; start < 2; start++) {
        z = th::start_engine();
        ASSERT_NE(z, nullptr);
        start_service();
        z->run = 1;
        EXPECT_EQ(z->pdisks[slot].status, QX_PD_ERROR_FAILED) << "start " << start;
        EXPECT_EQ(identity_faults(), "") << "start " << start;
        Reply r = send("-s c=99");
        EXPECT_EQ(last_rc, 0) << r.text;
        stop_service();
        th::shutdown_root();
    }
    z = th::start_engine();
}

}  // namespace
}  // namespace mgmt_test
