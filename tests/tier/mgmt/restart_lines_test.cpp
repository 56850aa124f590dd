// Lines that move, copy, lock or queue pages, each followed by a restart through the engine's own start-up
// over the same members: the next start must find both drives with the map the line left and every host
// page's data where it was. A line refused leaves the map as it was.
#include <string>
#include <vector>

#include "drive_check.h"
#include "mgmt_fixture.h"
#include "qx_convert.h"
#include "qx_ddf.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "qx_vmap.h"

namespace mgmt_test {
namespace {

struct RestartLine {
    const char* name;
    std::vector<std::string> before;  // lines that must answer 0 first
    std::string line;
    int32_t rc;
    std::string reply;  // the whole reply; empty: not compared
    bool moves = false;  // the map may change (the data stays with its tpage)
    std::vector<std::string> after = {};  // lines that must answer 0 after the line (a drive back online)
    bool relays = false;  // the map was laid out afresh: the restart finds what the drive shows after it
    bool imported = false;  // the drives found by a start-up first (their maps count as loaded)
};

void PrintTo(const RestartLine& c, std::ostream* os) { *os << c.name; }

// Drive 0 tiered as the default machine's: 20h pages of 1 MiB, 1Eh for the host and the two cache pages
// 1Eh and 1Fh (fast tier 10h pages, slow tier 10h). Drive 1 single: 10h pages, 0Fh for the host and the
// cache page 0Fh. Promotes off on both; every host page's first sector holds its own stamp.
class RestartAfterLine : public MgmtTest, public ::testing::WithParamInterface<RestartLine> {
  public:
    void SetUp() override {
        MgmtTest::SetUp();
        qx_set_vendor_info(z);
        z->run = 1;
        th::CreateDesc tiered;
        tiered.tier[0].members.push_back(member(16));
        tiered.tier[1].members.push_back(member(16));
        tiered.tier[1].media = 0;
        th::Created t = th::create_drive(tiered);
        ASSERT_EQ(t.rc, 0);
        th::Created s = th::create_drive(th::one_member_per_tier(QX_MODE_SINGLE, 16, 0, member));
        ASSERT_EQ(s.rc, 0);
        ASSERT_EQ(t.td->maxpages, 0x20u);
        ASSERT_EQ(t.td->cbase, 0x1Eu);
        ASSERT_EQ(qx_ddf_update_all(z), 0);
        t.td->on = 0;
        s.td->on = 0;
        stamp(t);
        stamp(s);
        start_service();
    }
    static void stamp(const th::Created& c) {
        for (uint32_t tp = 0; tp < c.td->pages; tp++) {
            std::vector<uint8_t> sector(c.lun->sector_size, 0);
            snprintf((char*)sector.data(), sector.size(), "drive %u page %u", (unsigned)c.td->num, tp);
            uint64_t lba = (uint64_t)tp * c.td->pagesize;
            ASSERT_EQ(th::io(c.lun, QX_RW_WRITE, lba, sector), 0);
        }
    }
    // A tiered drive laid out with a reserve (init mode 6: the host sees the slow tier's pages, the fast
    // tier's lie beyond them, below the cache pages), promotes off, its metadata written, its pages stamped.
    tdisk* reserve_drive() {
        th::CreateDesc d;
        d.init = 6;
        d.tier[0].members.push_back(member(16));
        d.tier[1].members.push_back(member(32));
        d.tier[1].media = 0;
        th::Created c = th::create_drive(d);
        EXPECT_EQ(c.rc, 0);
        if (!c.td) return nullptr;
        c.td->on = 0;
        EXPECT_EQ(qx_ddf_update_all(z), 0);
        stamp(c);
        return c.td;
    }
    // A tiered drive whose slow member has room to grow into (48 MiB, its tier device 16 MiB).
    th::Created create_growable_drive() {
        th::CreateDesc d;
        d.tier[0].members.push_back(member(16));
        d.tier[1].members.push_back(member(48));
        d.tier[1].size = {16 * kMiB / 512};
        d.tier[1].media = 0;
        return th::create_drive(d);
    }
    // The drives as they stand, each host page with the data `written` holds (or, without it, the data it
    // shows now), are what the restart finds; every map whole before it.
    void expect_found_after_restart(const std::vector<th::DriveImage>* written) {
        std::vector<th::DriveImage> now = th::image_drives(z, written == nullptr);
        if (written) ASSERT_EQ(now.size(), written->size());
        for (size_t i = 0; i < now.size(); i++) {
            EXPECT_EQ(th::map_fault(&z->tdisks[now[i].slot]), "");
            if (written) now[i].data = (*written)[i].data;
        }
        restart();
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(th::restart_difference(now, z, true), "");
    }
};

TEST_P(RestartAfterLine, FindsTheDrivesAndTheirData) {
    const RestartLine& c = GetParam();
    if (c.imported) {
        restart();
        ASSERT_NE(z, nullptr);
        start_service();
    }
    const std::vector<th::DriveImage> written = th::image_drives(z, true);
    for (const std::string& line : c.before) {
        Reply r = send(line);
        ASSERT_EQ(last_rc, 0) << line << "\n" << r.text;
    }
    std::vector<th::DriveImage> was = th::image_drives(z, false);
    Reply r = send(c.line);
    EXPECT_EQ(last_rc, c.rc) << r.text;
    if (!c.reply.empty()) {
        EXPECT_EQ(r.text, c.reply);
    }
    std::vector<th::DriveImage> now = th::image_drives(z, false);
    ASSERT_EQ(now.size(), was.size());
    for (size_t i = 0; i < now.size() && !c.moves && !c.relays; i++)
        EXPECT_EQ(now[i].map, was[i].map) << "tDrive " << now[i].slot << " changed";
    for (const std::string& line : c.after) {
        Reply a = send(line);
        ASSERT_EQ(last_rc, 0) << line << "\n" << a.text;
    }
    expect_found_after_restart(c.relays ? nullptr : &written);
}

const std::string kOff0 = "-s c=50 t=0 s=0", kOff1 = "-s c=50 t=1 s=0";
const std::string kNoCopy = "Error, tpages out of range (pages 0-1Dh only) - no pages copied\n";
const std::string kRewrite = "Updating metadata on all initialized disks...\n";
const std::string kNoPages = "Error, no pages to copy (n=0)\n";
const std::string kSwap = "-s c=147 t=0 p=1D b=1";
// A guard's refusal says the way after its own line.
const std::string kOnline0 = "Error, tDrive[0] is online - take it offline first\n"
                             "  The way: -s c=121 t=0 takes it offline, -s c=120 t=0 brings it back (docs/operator.md)\n";
const std::string kDrive1Online = "Error, tDrive[1] is online - take it offline first\n"
                                 "  The way: -s c=121 t=1 takes it offline, -s c=120 t=1 brings it back (docs/operator.md)\n";
const std::string kPartWay0 = "  The way: take tDrive[0]'s tier off this device first (docs/operator.md)\n";
const std::string kOffline0 = "-s c=121 t=0", kOnline0Line = "-s c=120 t=0";
const std::string kTierNumber = "Set non-tiered vDrive[2] tier num to 0\n" + kRewrite;
// Drive 0's runs in the other order: the slow run first, then the fast one (a whole layout).
const std::string kTable0 = "-s c=82 s=0 p=0 n=F v=1 b=0", kTable1 = "-s c=82 s=1 p=F n=F v=0 b=0";
const std::string kNoCopyV = "Error, vpages out of range of their tier or held by a cache page - no pages copied\n";

// Map updates turned off under drive 0, on the host or not.
const std::string kUpdatesOff =
    "Error, tDrive[0] would lose its moved pages at the next start - map updates not turned off\n"
    "  The way: stop its page moves instead, -s c=50 t=0 s=0 (docs/operator.md)\n";

std::string bad(int code) {
    char b[48];
    snprintf(b, sizeof b, "Error [%4d] Bad Command\n\r", code);
    return b;
}

// Drive 0's cache pages: tpage 1Eh on the slow tier's vpage Fh, 1Fh on the fast tier's vpage Fh.
const RestartLine kLines[] = {
    // Copies of tpage runs (code 86) and of vpage runs (85) that reach a cache page, from either side.
    {"CopyIntoACachePage", {kOff0}, "-s c=86 t=0 p=1D e=1F n=1 m=2 s=0", -56, kNoCopy + bad(56)},
    {"CopyRunEndingInTheCachePages", {kOff0}, "-s c=86 t=0 p=1C e=1E n=2 m=2 s=0", -56, kNoCopy + bad(56)},
    {"CopyFromACachePage", {kOff0, kOffline0}, "-s c=86 t=0 p=1E e=0 n=1 m=0 s=0", -56, kNoCopy + bad(56), false,
     {kOnline0Line}},
    {"CopyIntoTheSingleDrivesCachePage", {kOff1}, "-s c=86 t=1 p=E e=F n=1 m=2 s=0", -56,
     "Error, tpages out of range (pages 0-Eh only) - no pages copied\n" + bad(56)},
    {"CopyVpagesOntoTheFastCachePage", {kOff0}, "-s c=85 t=0 p=E v=0,0 e=F n=1 m=2 s=0", -56, kNoCopyV + bad(56)},
    {"CopyVpagesFromTheSlowCachePage", {kOff0}, "-s c=85 t=0 p=F v=1,0 e=0 n=1 m=2 s=0", -56, kNoCopyV + bad(56)},
    {"CopyOfNoPages", {kOff0}, "-s c=86 t=0 p=0 e=4 n=0 m=2 s=0", -22, kNoPages + bad(22)},
    {"CopyOfNoVpages", {kOff0}, "-s c=85 t=0 p=0 v=0,1 e=2 n=0 m=2 s=0", -22, kNoPages + bad(22)},
    {"CopyOfHostPages", {kOff0}, "-s c=86 t=0 p=0 e=4 n=2 m=2 s=0", 0,
     "Copying pages from tpage 0h to 4h for 2 pages mode=2 lock=0...\n" + kRewrite, true},
    {"CopyOfHostVpages", {kOff0}, "-s c=85 t=0 p=0 v=0,1 e=2 n=1 m=2 s=0", 0,
     "Copying pages from page 0h tier 0 to page 2h tier 1 for 1 pages mode=2 lock=0...\n" + kRewrite, true},
    // Locks (140, 141) and the immediate ring (142) stay below the cache pages.
    {"LockOfACachePage", {}, "-s c=140 t=0 p=1E n=1", -1, "Error -1 locking page 1E\n"},
    {"LockRunEndingInTheCachePages", {}, "-s c=140 t=0 p=1C n=3", -1, "Error -1 locking page 1C\n"},
    {"UnlockOfACachePage", {}, "-s c=141 t=0 p=1F n=0", -1, "Error -1 unlocking page 1F\n"},
    {"LockOfTheLastHostPage", {}, "-s c=140 t=0 p=1D n=0", 0, "Pages 1D-1D locked ok\n"},
    {"ImmediateIntoACachePage", {}, "-s c=142 t=0 p=1D n=2 s=0", -22,
     "Error -22 inserting pages into the promote immediate queue\n" + bad(22)},
    {"ImmediateOfNoPage", {}, "-s c=142 t=0 p=0 n=0 s=0", -22, "Error, no pages to insert (n=0)\n" + bad(22)},
    // Directed exchanges (147): a cache page on either side or both, a page number past 32 bits, no second
    // page, promotes on. The line says which page is out of range and names both.
    {"ExchangeWithACachePage", {kOff0}, "-s c=147 t=0 p=1D b=1E", -2,
     "Error, page 1E out of range (pages 0-1D only) - pages 1D and 1E not exchanged\n" + bad(2)},
    {"ExchangeOfACachePage", {kOff0}, "-s c=147 t=0 p=1F b=1", -2,
     "Error, page 1F out of range (pages 0-1D only) - pages 1F and 1 not exchanged\n" + bad(2)},
    {"ExchangeOfTwoCachePages", {kOff0}, "-s c=147 t=0 p=1E b=1F", -2,
     "Error, pages 1E and 1F out of range (pages 0-1D only) - nothing exchanged\n" + bad(2)},
    {"ExchangeWithAPagePast32Bits", {kOff0}, "-s c=147 t=0 p=1D b=100000001", -2,
     "Error, page 100000001 out of range (pages 0-1D only) - pages 1D and 100000001 not exchanged\n" + bad(2)},
    {"ExchangeWithNoSecondPage", {}, "-s c=147 t=0 p=1D b=FFFFFFFFFFFFFFFF", -2,
     "Error, page FFFFFFFFFFFFFFFF out of range (pages 0-1D only) - pages 1D and FFFFFFFFFFFFFFFF not exchanged\n" +
         bad(2)},
    {"ExchangeWithPromotesOn", {"-s c=50 t=0 s=1"}, "-s c=147 t=0 p=1D b=1", -70,
     "Error, tDrive[0] promotes are on - turn them off to exchange pages\n" + bad(70)},
    {"ExchangeOfHostPages", {kOff0}, "-s c=147 t=0 p=1D b=1", 0, "Exchanging pages 1D and 1 ...\n", true},
    // The page-map write (80) of a cache page's entry, or of a host page onto a cache page's or another host
    // page's place.
    {"MapEntryOfACachePage", {kOff0, kOffline0}, "-s c=80 d=0 p=1F e=E s=0", -22,
     "Error, tpage value 1f out of range\n" + bad(22), false, {kOnline0Line}},
    {"MapEntryOntoACachePagesPlace", {kOff0, kOffline0}, "-s c=80 d=0 p=1 e=F s=0", -22,
     "Error, vpage value f out of range\n" + bad(22), false, {kOnline0Line}},
    {"MapEntryOntoAnotherPagesPlace", {kOff0, kOffline0}, "-s c=80 d=0 p=1 e=2 s=0", -22,
     "Error, vpage 2 of tier 0 is tpage 2's place - not written\n" + bad(22), false, {kOnline0Line}},
    // The same entry on the drive the host reads: refused before any check of its values.
    {"MapEntryOfAnOnlineDrive", {kOff0}, "-s c=80 d=0 p=1 e=2 s=0", -71, kOnline0 + bad(71)},
    // Activity counters of a run into the cache pages (93).
    {"ThresholdCountersIntoTheCachePages", {}, "-s c=93 t=0 p=1D n=2 s=5 m=2", -60,
     "Error, pages 1Dh-1Eh out of range (pages 0-1Dh only)\n" + bad(60)},
    // The stand-alone record of a tier device (155) is not written for a drive's own, online or not.
    {"StandAloneRecordOfADrivesTierDevice", {}, "-s c=155 v=0", -68,
     "Error, vDrive[0] belongs to tDrive[0] - not written\n" + kPartWay0 + bad(68)},
    {"StandAloneRecordOfAnOfflineDrivesTierDevice", {"-s c=121 t=0"}, "-s c=155 v=1", -68,
     "Error, vDrive[1] belongs to tDrive[0] - not written\n" + kPartWay0 + bad(68), false, {"-s c=120 t=0"}},
    // A reserve reset (16) of a drive laid out without a reserve: its reason, nothing changed.
    {"ReserveOfADriveWithoutOne", {}, "-r c=16 t=0", -59,
     "Error, tDrive[0] reserve area not reset - its init mode has no reserve\n" + bad(59)},
    // An init-mode change the drive refuses while online (87): the refusal alone, and a result that says so.
    {"InitModeOfAnOnlineDrive", {}, "-s c=87 t=0 s=6", -71, kOnline0 + bad(71)},
    {"InitModeOfAnOnlineDriveForced", {}, "-s c=87 t=0 s=6 f", -71, kOnline0 + bad(71)},
    // Lines that re-lay, zero, replace or detach where host pages live, on drives holding data: refused
    // while the host reads the drive, forced or not (host page 1Dh first exchanged, so a new layout would
    // show other data).
    {"LayoutOfAnOnlineDrive", {kOff0, kSwap}, "-r c=8 t=0 s=0", -71, kOnline0 + bad(71), false, {}, false, true},
    {"LayoutOfAnOnlineDriveForced", {kOff0, kSwap}, "-r c=8 t=0 s=1 f", -71, kOnline0 + bad(71), false, {}, false, true},
    {"TableLayoutOfAnOnlineDrive", {kOff0, kSwap, kTable0, kTable1}, "-r c=8 t=0 s=5", -71, kOnline0 + bad(71), false, {},
     false, true},
    {"ZeroedMapOfAnOnlineDrive", {}, "-r c=11 t=0", -71, kOnline0 + bad(71)},
    {"ZeroedMapWrittenOnAnOnlineDrive", {}, "-r c=11 t=0 d=0 f", -71, kOnline0 + bad(71)},
    {"MapLoadIntoAnOnlineDrive", {kSwap}, "-s c=241 t=0 d=0 f", -71, kOnline0 + bad(71)},
    {"DetachOfAMappedTier", {}, "-s c=154 v=1 t=0 s=1 f", -68,
     "Error, tDrive[0] has 16 pages mapped on tier 1 - vDrive[1] not detached\n" + bad(68)},
    {"AttachOverAMappedTier", {}, "-s c=154 v=2 t=0 s=0", -68,
     "Error, tier 1 of tDrive[0] holds vDrive[1] - vDrive[2] not attached\n" + bad(68)},
    {"TierNumberOfAnOnlineDrive", {}, "-s c=153 v=2 s=0", -71, kDrive1Online + bad(71)},
    {"TierNumberOfAnOnlineDriveForced", {}, "-s c=153 v=2 s=0 f", -71, kDrive1Online + bad(71)},
    // Lines that keep every host page where it is, online: the rigidity reset writes the map as it is (the
    // promoter stopped meanwhile).
    {"RigidityResetWrittenOnAnOnlineDrive", {kSwap}, "-r c=12 t=0 f", 0,
     "Resetting tDrive Rigidity Table for tDisk[0] ...\nUpdating tDrive DDF VMAP Table for tDisk[0] ...\n"},
    // The same on a drive taken offline: a new layout is taken and reaches the members; the others keep
    // the map in use, and a map that gives pages one place never reaches the members or the host.
    {"LayoutOfAnOfflineDrive", {kOff0, kSwap, "-s c=121 t=0", "-s c=241 t=0 d=0"}, "-r c=8 t=0 s=0", 0,
     "Initializing vDrive Page Maps for tDrive[0], Mode = 0 ...\n  tDrive[0] => 0 GiB sectors=f000h pages=20h sectorsize=512\n",
     false, {"-s c=120 t=0"}, true},
    {"RefusedLayoutOfAnOfflineDrive", {kSwap, "-s c=121 t=0", "-s c=241 t=0 d=1"}, "-r c=8 t=0 s=3", -22,
     "Initializing vDrive Page Maps for tDrive[0], Mode = 3 ...\n"
     "Error, tDrive[0] (mode 32) has no layout in init mode 3 - map not changed\n" + bad(22), false, {"-s c=120 t=0"}},
    {"ZeroedMapNotBroughtOnline", {kSwap, "-s c=121 t=0", "-r c=11 t=0"}, "-s c=120 t=0 f", -72,
     "Error, tDrive[0] page map does not give every page a place of its own - not brought online\n" + bad(72), false,
     {"-s c=241 t=0 d=1", "-s c=120 t=0"}},
    {"ZeroedMapNotWritten", {kSwap, "-s c=121 t=0", "-r c=11 t=0"}, "-r c=12 t=0 f", -22,
     "Error, tDrive[0] page map does not give every page a place of its own - not written\n" + bad(22), false,
     {"-s c=241 t=0 d=0", "-s c=120 t=0"}},
    {"ZeroedMapNotRewrittenWithTheMetadata", {kSwap, "-s c=121 t=0", "-r c=11 t=0"}, "-s c=99 f", 0, kRewrite + "Updated metadata OK\n", false,
     {"-s c=241 t=0 d=1", "-s c=120 t=0"}},
    {"ZeroedMapNotWrittenToAMember", {kSwap, "-s c=121 t=0"}, "-r c=11 t=0 d=1 f", -22,
     "Resetting vmap tables to zero ...\n  Writing to pDrive[1]\n"
     "Error, tDrive[0] page map does not give every page a place of its own - not written\n" + bad(22), false,
     {"-s c=120 t=0"}},
    {"MapLoadIntoAnOfflineDrive", {kSwap, "-s c=121 t=0"}, "-s c=241 t=0 d=1", 0,
     "Loading vmaps from pDrive[1] @207fbc => 128\nChecking vmaps for pDrive[1]\nLoaded OK\n", false, {"-s c=120 t=0"}},
    {"DetachOfAMappedTierOffline", {"-s c=121 t=0"}, "-s c=154 v=0 t=0 s=1", -68,
     "Error, tDrive[0] has 16 pages mapped on tier 0 - vDrive[0] not detached\n" + bad(68), false, {"-s c=120 t=0"}},
    {"TierNumberOfAnOfflineDrive", {"-s c=121 t=1"}, "-s c=153 v=2 s=0", 0, kTierNumber, true, {"-s c=120 t=1"}},
    // A drive on a blank member (246), forced onto a member of drive 0: the member is no blank member.
    {"DriveOnAMemberOfADrive", {}, "-s c=246 d=0 f", -68,
     "Error, pDrive[0] holds tier devices of tDrive[0] - not written\n" + kPartWay0 + bad(68)},
    // Maintenance the guard refuses names its way: member map updates (416), a member's geometry (112-116,
    // 119), a member of a drive removed, all drives' map updates (415), online or offline: map updates off
    // are refused alike on and off the host (taking the drive offline would not help), with the way that works.
    {"MemberMapUpdatesOff", {kOffline0}, "-s c=416 d=0 s=1", -68, kUpdatesOff + bad(68), false, {kOnline0Line}},
    {"MemberSectorSize", {}, "-s c=112 d=1 s=4096", -68,
     "Error, pDrive[1] holds tier devices of tDrive[0] - not written\n"
     "  The way: a member's geometry is set before a drive is made on it (docs/operator.md)\n" + bad(68)},
    {"MemberCapacity", {kOffline0}, "-s c=119 d=0 s=1000 f", -68,
     "Error, pDrive[0] holds tier devices of tDrive[0] - not written\n"
     "  The way: a member's geometry is set before a drive is made on it (docs/operator.md)\n" + bad(68), false,
     {kOnline0Line}},
    {"MemberRemoved", {kOffline0}, "-d d=1", -68,
     "Error, pDrive[1] holds tier devices of tDrive[0] - not removed\n" + kPartWay0 + bad(68), false, {kOnline0Line}},
    {"MapUpdatesOff", {}, "-s c=415 s=1", -68, kUpdatesOff + bad(68)},
    {"MapUpdatesOffOffline", {kOffline0}, "-s c=415 s=1", -68, kUpdatesOff + bad(68), false, {kOnline0Line}},
    {"DriveOnAMemberOfAnOfflineDrive", {kOffline0}, "-s c=246 d=0 f", -68,
     "Error, pDrive[0] holds tier devices of tDrive[0] - not written\n" + kPartWay0 + bad(68), false, {kOnline0Line}},
};

// The promoter takes a reserve's pages as exchange partners, and so may a directed exchange; the restart
// finds the drive as the exchange left it.
TEST_F(RestartAfterLine, ReservePagesStayExchangePartners) {
    tdisk* td = reserve_drive();
    ASSERT_NE(td, nullptr);
    ASSERT_LT(td->pages, qx_tpage_moves_end(td));
    const uint32_t slow = first_on_tier(td, 1);
    uint32_t reserve = td->pages;
    while (reserve < qx_tpage_moves_end(td) && qx_tpage_get_tier(td, reserve) != 0) reserve++;
    ASSERT_LT(reserve, qx_tpage_moves_end(td));
    std::vector<th::DriveImage> was = th::image_drives(z, true);
    Reply r = send("-s c=147 t=" + std::to_string(td->num) + " p=" + hex(slow) + " b=" + hex(reserve));
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text, "Exchanging pages " + hex(slow) + " and " + hex(reserve) + " ...\n");
    EXPECT_EQ(qx_tpage_get_tier(td, slow), 0);
    expect_found_after_restart(&was);
}

// The reserve of a drive the host reads is laid out afresh (reset 16) only once no host page is on it:
// the host pages keep their places and their data, and the next start finds the layout.
TEST_F(RestartAfterLine, ReserveLaidOutAfreshKeepsTheHostPages) {
    tdisk* td = reserve_drive();
    ASSERT_NE(td, nullptr);
    const std::vector<th::DriveImage> written = th::image_drives(z, true);
    const std::string t = " t=" + std::to_string(td->num);
    const std::string host = hex(first_on_tier(td, 1)), reserve = hex(td->pages);
    const std::string swap = "-s c=147" + t + " p=" + host + " b=" + reserve;
    Reply r = send(swap);
    ASSERT_EQ(last_rc, 0) << swap << "\n" << r.text;
    std::vector<th::DriveImage> was = th::image_drives(z, false);
    const std::string refused = "Error, tDrive[" + std::to_string(td->num) + "] reserve area not reset - ";
    struct {
        uint8_t on;  // the promote switch during the reset
        int32_t rc;
        std::string line;
    } refusals[] = {{0, -60, refused + "pages are still on the reserve tier\n"}, {1, -70, refused + "promotes are on\n"}};
    for (auto& k : refusals) {
        td->on = k.on;
        r = send("-r c=16" + t);
        td->on = 0;
        EXPECT_EQ(last_rc, k.rc) << r.text;
        EXPECT_EQ(r.text, k.line + bad(-k.rc));
        EXPECT_EQ(th::image_drives(z, false)[2].map, was[2].map) << "nothing changed";
    }
    const std::string back = "-s c=147" + t + " p=" + reserve + " b=" + host;
    r = send(back);
    ASSERT_EQ(last_rc, 0) << back << "\n" << r.text;
    r = send("-r c=16" + t);
    EXPECT_EQ(last_rc, 0) << r.text;
    // The same on the drive taken offline, which then goes back online.
    for (const std::string& line : {"-s c=121" + t, "-r c=16" + t, "-s c=120" + t}) {
        r = send(line);
        EXPECT_EQ(last_rc, 0) << line << "\n" << r.text;
    }
    expect_found_after_restart(&written);
}

// A drive grows into its slow member's free space (152), read by the host or offline: its pages keep their
// places and data, the new pages come after them, and the next start finds it grown.
TEST_F(RestartAfterLine, ExpansionOfADriveTheHostReads) {
    th::Created c = create_growable_drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    td->on = 0;
    vdisk* slow = qx_get_tier_vdisk_ptr(z, td, 1);
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    stamp(c);
    const uint32_t pages = td->pages;
    std::vector<th::DriveImage> written = th::image_drives(z, true);
    const std::string v = " v=" + std::to_string(slow->num), t = " t=" + std::to_string(td->num);
    Reply r = send("-s c=152" + v + " s=8000");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(td->pages, pages + 16);
    // And again while the drive is offline, which then goes back online.
    for (const std::string& line : {"-s c=121" + t, "-s c=152" + v + " s=4000", "-s c=120" + t}) {
        r = send(line);
        ASSERT_EQ(last_rc, 0) << line << "\n" << r.text;
    }
    EXPECT_EQ(td->pages, pages + 24);
    std::vector<th::DriveImage> now = th::image_drives(z, true);
    ASSERT_EQ(now.size(), written.size());
    for (size_t i = 0; i < now.size(); i++) {
        ASSERT_GE(now[i].data.size(), written[i].data.size());
        for (size_t p = 0; p < written[i].data.size(); p++) EXPECT_EQ(now[i].data[p], written[i].data[p]) << p;
    }
    expect_found_after_restart(nullptr);
}

// A member whose anchors name an early layout (its counters right after its page map, where a longer map
// would run into them) is refused the expansion with its reason; nothing changes, and the next start finds
// the drive as it was.
TEST_F(RestartAfterLine, ExpansionRefusedOnAMemberOfAnEarlyLayout) {
    th::Created c = create_growable_drive();
    ASSERT_EQ(c.rc, 0);
    c.td->on = 0;
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    stamp(c);
    const uint32_t tref = c.td->tref;
    auto slow_of = [&](tdisk** td) {
        const int32_t t = qx_find_tdisk_by_ref(z, tref);
        *td = t >= 0 ? &z->tdisks[t] : nullptr;
        return *td ? qx_get_tier_vdisk_ptr(z, *td, 1) : nullptr;
    };
    restart();  // the metadata on the member, as a stop leaves it
    ASSERT_NE(z, nullptr);
    tdisk* td = nullptr;
    vdisk* slow = slow_of(&td);
    ASSERT_NE(slow, nullptr);
    pdisk* pd = qx_get_pdisk_ptr(z, slow, 0);
    ASSERT_NE(pd, nullptr);
    ASSERT_EQ(pd->layout_version, QX_DDF_LAYOUT_OWN);
    std::shared_ptr<th::Member> m;
    for (auto& dev : th::devices())
        if (dev.desc.device_number == pd->num) m = dev.member;
    ASSERT_TRUE(m);
    uint32_t anchors = 0;
    for (uint64_t lba : {pd->ddf_anchor, pd->anchor2_lba}) {
        uint8_t h[DDF_HEADER_BYTES];
        m->read(lba - pd->ddf_anchor_offset, h, sizeof h);
        if (ddf_be32(h) != DDF_ANCHOR_SIG) continue;
        anchors++;
        ASSERT_EQ(memcmp(h + 32, DDF_REV, 8), 0);
        memcpy(h + 32, "CC000004", 8);
        ddf_put_be32(h + 4, 0xFFFFFFFFu);
        ddf_put_be32(h + 4, qx_ddf_crc32(0, h, sizeof h));
        m->write(lba - pd->ddf_anchor_offset, h, sizeof h);
    }
    ASSERT_GE(anchors, 1u);
    restart();
    ASSERT_NE(z, nullptr);
    start_service();
    slow = slow_of(&td);
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(qx_get_pdisk_ptr(z, slow, 0)->layout_version, 4u);
    td->on = 0;
    const std::vector<th::DriveImage> written = th::image_drives(z, true);
    const uint32_t pages = td->pages;
    Reply r = send("-s c=152 v=" + std::to_string(slow->num) + " s=8000");
    EXPECT_EQ(last_rc, QX_CONVERT_ERR_LAYOUT_REV) << r.text;
    EXPECT_NE(r.text.find("not expanded - its member's metadata layout is too old"), std::string::npos) << r.text;
    EXPECT_EQ(td->pages, pages);
    expect_found_after_restart(&written);
}

// The boot image forced over the tier data of a drive the host reads (init code 3 with f) would overwrite
// host pages: refused whole, nothing written, and the next start finds the data.
TEST_F(RestartAfterLine, BootImageOverTheDataOfADriveTheHostReads) {
    const std::vector<th::DriveImage> written = th::image_drives(z, true);
    char line[64];
    snprintf(line, sizeof line, "-i c=3 m=1 s=%X f", z->tdisks[0].tref);
    Reply r = send(line);
    EXPECT_EQ(last_rc, -71) << r.text;
    EXPECT_NE(r.text.find(kOnline0), std::string::npos) << r.text;
    expect_found_after_restart(&written);
}

// Rescans from the members, the second after the engine's own reset and rescan, never import a drive the
// engine holds: each drive stays on its one host LUN, counted once, and a drive on its LUN is not given a
// second one.
TEST_F(RestartAfterLine, RescansLeaveEachDriveOnItsOneLun) {
    const std::vector<th::DriveImage> written = th::image_drives(z, true);
    auto shown = [&](uint32_t t) {
        uint32_t n = 0;
        for (uint32_t p = 0; p < QX_MAX_HLUNS; p++) n += th::path(p).lun && th::path(p).lun->t == t;
        return n;
    };
    const struct {
        const char* line;
        int32_t rc;
    } lines[] = {{"-s c=97 s=1", 0}, {"-s c=97 s=0", 0}, {"-s c=120 t=0", -71}, {"-s c=97 s=0", 0}, {"-s c=120 t=1", -71}};
    for (const auto& l : lines) {
        Reply r = send(l.line);
        EXPECT_EQ(last_rc, l.rc) << l.line << "\n" << r.text;
        EXPECT_EQ(z->numt, 2u) << l.line;
        EXPECT_EQ(z->luns, 2u) << l.line;
        for (uint32_t t : {0u, 1u}) {
            EXPECT_EQ(z->tdisks[t].status, QX_TD_ONLINE) << l.line << " tDrive " << t;
            EXPECT_EQ(shown(t), 1u) << l.line << " tDrive " << t;
        }
    }
    expect_found_after_restart(&written);
}

// A drive whose map has errors on every member (tpage 1 on tpage 2's place on both, as a fault would leave
// it) is not mounted by the next start; the checks of its map run on it and say it has errors, not that it
// is busy.
TEST_F(RestartAfterLine, ChecksOfADriveWhoseMapHasErrorsSaySo) {
    ASSERT_EQ((send("-s c=50 t=0 s=0"), last_rc), 0);
    tdisk* td = &z->tdisks[0];
    for (uint32_t d : {0u, 1u}) ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(td, &z->pdisks[d], 1, 0, 0, 0, 2), 0) << d;
    restart();
    ASSERT_NE(z, nullptr);
    start_service();
    ASSERT_EQ(z->tdisks[0].status, QX_TD_FAILED);
    Reply r = send("-s c=91 t=0");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.text, "tDrive[0] has errors (status=F0h)\nChecking tDrive[0] vmap for duplicates...\n"
                      "Duplicates found: 2\n. Check syslog for more details ...\n");
    r = send("-s c=95 t=0");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.text.rfind("tDrive[0] has errors (status=F0h)\n", 0), 0u) << r.text;
    EXPECT_EQ(r.text.find("busy"), std::string::npos) << r.text;
    EXPECT_EQ(qx_stat_get(z->tdisks[0].on), 0u) << "no promotes on a drive with errors";
}

INSTANTIATE_TEST_SUITE_P(Table, RestartAfterLine, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<RestartLine>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mgmt_test
