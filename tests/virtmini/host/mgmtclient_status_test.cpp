// The client's status commands on the frame's tiered drive: what its own decoders make of logs 0xA1,
// 0xA2 and 0xA4 must be the engine's fields, over both carriers.
#include <cstring>
#include <string>

#include "host_rig.h"
#include "mgmt_client.h"
#include "mgmt_status.h"
#include "qx_engine.h"
#include "storport_transport.h"

using namespace pellmor::mgmt;

namespace {

// A text field of the engine as the decoder gives it: up to its NUL, trailing blanks dropped.
std::string field(const char* p, size_t n)
{
    // Takes exactly n bytes, since a field that fills its width, such as an 8-byte vendor, has no
    // NUL to stop at.
    std::string s(p, n);
    // With no NUL, find gives npos and substr keeps the whole string.
    s = s.substr(0, s.find('\0'));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // The empty check comes first because back() on an empty string is undefined; an all-blank
    // field ends up as "".
    return s;
}

// Each test runs once per carrier on its own rig, with the scan armed before the body and stopped
// after it.
class StatusOnTheFrame : public ::testing::TestWithParam<Carrier> {
protected:
    void SetUp() override
    {
        // A failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(rig.ready()) << rig.failure();
        // Must precede the first command: over Carrier::Control the client hears busy until the
        // scan runs.
        VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    }
    void TearDown() override
    {
        // Stop, then drain, while the rig still exists; the violation check comes last so that it
        // also covers the final pass.
        EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
        VirtStorDrainScan(rig.ext());
        EXPECT_EQ(nvmetest::firstViolation(), "");
    }
    Client client()
    {
        ClientOptions o;
        o.carrier = GetParam();
        // The same option is filled per carrier: the rig's host path for pass-through, the LUN's
        // number cut to a byte for control.
        o.lun = GetParam() == Carrier::PassThrough ? rig.path() : static_cast<uint8_t>(rig.lun()->lun);
        return Client(transport, o);
    }

    // Declared before transport, whose initializer reads the rig's adapter; members are built in
    // this order and destroyed in reverse.
    HostRig rig;
    StorPortTransport transport{rig.stack().adapter, 1, 0};
};

// The reply is a snapshot, while the expected values are read from the live engine afterwards, so
// the compared fields must hold still in between.
TEST_P(StatusOnTheFrame, EngineSummaryIsTheRoots)
{
    Client c = client();
    Status<EngineStatus> s = engine_status(c);
    ASSERT_EQ(s.outcome, Outcome::Ok) << to_string(s.outcome) << " srb " << int(s.srb_status);
    zid* z = rig.root();
    const EngineStatus& e = s.value;
    EXPECT_EQ(e.vendor, field(z->vendor, 8));
    EXPECT_EQ(e.product, field(z->product, 16));
    EXPECT_EQ(e.max_drives, QX_MAX_TDISKS);
    EXPECT_EQ(e.max_tier_devices, QX_MAX_VDISKS);
    EXPECT_EQ(e.max_members, QX_MAX_PDISKS);
    EXPECT_EQ(e.drives, z->numt);
    EXPECT_EQ(e.tier_devices, z->numv);
    EXPECT_EQ(e.members, z->nump);
    EXPECT_EQ(e.mode, z->mode);
    EXPECT_EQ(e.init_complete, z->init_complete);
    EXPECT_EQ(e.error_flags, z->qx_zid_flags);
    EXPECT_EQ(e.scan_timer_ms, z->timer);
    EXPECT_EQ(e.default_page_bytes, z->default_page_size);
    // The cast keeps the low eight bits of the engine's status; anything above them is not
    // compared.
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) EXPECT_EQ(e.drive_status[t], (uint8_t)z->tdisks[t].status) << t;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) EXPECT_EQ(e.tier_device_status[v], (uint8_t)z->vdisks[v].status) << v;
    // The status arrays cover every slot, the two lists only those in use, so the expected list
    // lengths are counted here from the engine.
    uint32_t luns_in_use = 0, devices_in_use = 0;
    for (uint32_t l = 0; l < QX_MAX_HLUNS; l++) {
        EXPECT_EQ(e.lun_status[l], z->hluns[l].status) << l;
        luns_in_use += z->hluns[l].status < QX_NONE;
    }
    // A tier device counts as in use by its config, not by the status compared above.
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) devices_in_use += z->vdisks[v].config != QX_NONE;
    ASSERT_EQ(e.luns.size(), luns_in_use);
    ASSERT_EQ(e.tier_devices_in_use.size(), devices_in_use);
    const hlun* l = rig.lun();
    const tdisk* td = rig.drive();
    // Looked up by LUN number, because a list without the unused slots need not keep the hluns
    // index.
    auto it = std::find_if(e.luns.begin(), e.luns.end(), [&](const LunStatus& x) { return x.lun == l->lun; });
    ASSERT_NE(it, e.luns.end());
    EXPECT_EQ(it->kind, QX_LUN_TDISK);
    EXPECT_EQ(it->index, td->num);
    EXPECT_EQ(it->pages, td->pages);
    EXPECT_EQ(it->size, td->usedsize);
    // This is the status of the drive behind the LUN, not the LUN's own, which lun_status holds.
    EXPECT_EQ(it->object_status, (uint8_t)td->status);
}

// The request names no drive; the LUN set in client() is what ties the reply to rig.drive().
TEST_P(StatusOnTheFrame, DriveStatusIsTheLunsDrive)
{
    Client c = client();
    Status<DriveStatus> s = drive_status(c);
    ASSERT_EQ(s.outcome, Outcome::Ok) << to_string(s.outcome) << " srb " << int(s.srb_status);
    const tdisk* td = rig.drive();
    const DriveStatus& d = s.value;
    EXPECT_EQ(d.num, td->num);
    EXPECT_EQ(d.status, (uint8_t)td->status);
    EXPECT_EQ(d.mode, (uint8_t)td->mode);
    EXPECT_EQ(d.ref, td->tref);
    EXPECT_EQ(d.sector_bytes, td->sector_size);
    EXPECT_EQ(d.used_size, td->usedsize);
    EXPECT_EQ(d.page_sectors, td->pagesize);
    EXPECT_EQ(d.max_pages, td->maxpages);
    EXPECT_EQ(d.pages, td->pages);
    EXPECT_EQ(d.product, field(td->productid, 16));
    EXPECT_EQ(d.vendor, field(td->vendor, 8));
    for (int t = 0; t < 2; t++) {
        EXPECT_EQ(d.tier_device[t], td->vdiskmap[t]);
        EXPECT_EQ(d.tier_pages[t], td->vpages[t]);
        EXPECT_EQ(d.tier_size[t], td->vsize[t]);
    }
    EXPECT_EQ(d.regions, td->numpr);
    EXPECT_EQ(d.error_flags, td->flags);
    // These are live counters: they agree because the test sends the drive no reads or writes
    // between the reply and this point.
    EXPECT_EQ(d.io[0], td->rd_ios);
    EXPECT_EQ(d.io[2], td->wr_ios);
}

TEST_P(StatusOnTheFrame, MemberListIsThePresentMembers)
{
    Client c = client();
    Status<std::vector<MemberStatus>> s = member_list(c);
    ASSERT_EQ(s.outcome, Outcome::Ok) << to_string(s.outcome) << " srb " << int(s.srb_status);
    zid* z = rig.root();
    std::vector<const pdisk*> present;
    // Slot order matters, as the lists are compared by position: with slots 0 and 2 present,
    // s.value[1] must be slot 2.
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (z->pdisks[p].status != QX_NONE && z->pdisks[p].status != QX_PD_UNUSED) present.push_back(&z->pdisks[p]);
    // Without this, two empty lists would match and the loop would check nothing.
    ASSERT_FALSE(present.empty());
    ASSERT_EQ(s.value.size(), present.size());
    for (size_t i = 0; i < present.size(); i++) {
        const pdisk* pd = present[i];
        const MemberStatus& m = s.value[i];
        EXPECT_EQ(m.num, pd->num);
        EXPECT_EQ(m.status, (uint8_t)pd->status);
        EXPECT_EQ(m.ref, pd->ref);
        EXPECT_EQ(m.sector_bytes, pd->secsize);
        EXPECT_EQ(m.raw_size, pd->raw_size);
        EXPECT_EQ(m.config_size, pd->cfg_size);
        EXPECT_EQ(m.drive, (uint8_t)pd->tnum);
        EXPECT_EQ(m.product, field(pd->product, 16));
        EXPECT_EQ(m.vendor, field(pd->vendor, 8));
    }
}

// No name generator is given, so the test names end in /0 for PassThrough and /1 for Control.
INSTANTIATE_TEST_SUITE_P(Carriers, StatusOnTheFrame, ::testing::Values(Carrier::PassThrough, Carrier::Control));

}  // namespace
