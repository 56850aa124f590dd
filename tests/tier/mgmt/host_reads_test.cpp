// What the host reads outside the engine's drives, beside two drives and a stand-alone device on its own
// host LUN: a blank member whose own device the host reads (a namespace the driver shows as the host's
// disk), an initialised one the host reads with a free tier device on it, the stand-alone device itself and
// a blank member shown on a LUN of its own. Each line that would write over one of them, remove it or put a
// device of it on a LUN is refused with its reason and the way, and changes nothing; the way works; the
// next start finds every drive and device as it was. A tier device is made only where no metadata, page
// map or other device lies.
#include <cstring>
#include <string>
#include <vector>

#include "qx_create.h"
#include "several_drives.h"

namespace mgmt_test {
namespace {

class HostReads : public SeveralDrives {
  public:
    static constexpr uint64_t kDiskMiB = 16;  // beside the test members' 2 GiB of room

    void SetUp() override {
        SeveralDrives::SetUp();
        if (HasFatalFailure()) return;
        pdisk* blank = bind(kDiskMiB, false);
        pdisk* used = bind(kDiskMiB);
        ASSERT_TRUE(blank && used);
        host_disk = blank->num;
        used_disk = used->num;
        ASSERT_EQ((send("-c v r=15 d=" + std::to_string(used_disk) + " s=2000"), last_rc), 0);
        used_vdisk = qx_vdisk_setup_of(z)->assigned;
        th::set_host_reads(host_disk, true);
        th::set_host_reads(used_disk, true);
        blank_hash = member_ends_hash(host_disk, kEndSectors);
    }
    static constexpr uint64_t kEndSectors = 0x2000;  // 4 MiB at each end of the host's disk
    std::string d(uint32_t p) const { return "d=" + std::to_string(p); }

    // Every drive and the stand-alone device as they were, and the blank host's disk untouched.
    void expect_whole(const std::string& why) {
        EXPECT_EQ(drives_whole(), "") << why;
        EXPECT_EQ(lone_whole(), "") << why;
        EXPECT_EQ(member_ends_hash(host_disk, kEndSectors), blank_hash) << why;
    }

    uint32_t host_disk = 0, used_disk = 0, used_vdisk = 0;
    uint64_t blank_hash = 0;
};

TEST_F(HostReads, LinesThatWriteOrTakeWhatTheHostReadsAreRefusedWithTheWay) {
    const std::string disk = std::to_string(host_disk), used = std::to_string(used_disk);
    const std::string lone_lun_n = std::to_string(lone_lun()->lun);
    const std::string own = "Error, pDrive[" + disk + "] is the host's own disk - take it off the host first\n";
    const std::string own_way = "  The way: -s c=167 d=" + disk + " s=0 m=1 takes it off the host, -s c=167 d=" + disk +
                                " s=1 m=1 gives it back (docs/operator.md)\n";
    const std::string lone = "Error, vDrive[5] is on host LUN " + lone_lun_n + " - take it off the host first\n";
    const std::string lone_way = "  The way: -s c=151 v=5 takes it off the host, -s c=150 v=5 brings it back "
                                 "(docs/operator.md)\n";
    const std::string on_used = "Error, vDrive[" + std::to_string(used_vdisk) + "] lies on pDrive[" + used +
                                "], the host's own disk - take it off the host first\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The blank disk the host reads: records, a device, a drive, a fill, a clear, a removal.
        {"-i c=1 " + d(host_disk), own + own_way},
        {"-i c=1", own + own_way},
        {"-c v r=15 " + d(host_disk) + " s=1000", own + own_way},
        {"-c t m=15 " + d(host_disk), own + own_way},
        {"-s c=246 " + d(host_disk), own + own_way},
        {"-s c=246 " + d(host_disk) + " f", own + own_way},
        {"-s c=81 " + d(host_disk) + " b=0 n=8 s=171", own + own_way},
        {"-d " + d(host_disk), own + own_way},
        // Shown whole on a LUN of its own, it would leave the path the host reads it on.
        {"-s c=161 " + d(host_disk), own + own_way},
        // Every member cleared or forgotten: refused (the drives' own refusal may come first).
        {"-s c=70 s=0", ""},
        {"-s c=71", ""},
        // A device of the initialised disk the host reads: shown on a LUN, or taken into a drive, its
        // member's own path would go.
        {"-s c=150 v=" + std::to_string(used_vdisk), on_used},
        {"-s c=154 v=" + std::to_string(used_vdisk) + " t=1 s=0", on_used},
        {"-s c=92 t=1 m=48 v=" + std::to_string(used_vdisk), on_used},
        {"-c t m=32 v=2," + std::to_string(used_vdisk), on_used},
        // The stand-alone device on its own LUN: deleted, its records written, made a tier.
        {"-d v=5", lone + lone_way},
        {"-d v=5 f", lone + lone_way},
        {"-s c=155 v=5", lone + lone_way},
        {"-s c=154 v=5 t=1 s=0", lone + lone_way},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        Reply r = send(line);
        EXPECT_LT(last_rc, 0) << r.text;
        EXPECT_NE(r.text.find(reason), std::string::npos) << r.text;
        EXPECT_EQ(z->pdisks[host_disk].status, QX_PD_BOUND);
        EXPECT_EQ(member_ends_hash(host_disk, kEndSectors), blank_hash);
        EXPECT_NE(lone_lun(), nullptr);
    }
    expect_whole("after the lines");
    // The pDrive list names the host's disk, as the host sees it.
    char row[32];
    snprintf(row, sizeof row, "\n %-3d%-3X-- -- ", (int)host_disk, 0u);
    Reply list = send("-g c=9");
    const size_t at = list.text.find(row);
    ASSERT_NE(at, std::string::npos) << list.text;
    EXPECT_NE(list.text.compare(at + strlen(row), 6, "hidden"), 0) << list.text;
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    th::set_host_reads(host_disk, true);
    expect_whole("the next start");
}

TEST_F(HostReads, TheWayTakesTheDiskOffTheHostAndThenTheLineRuns) {
    const std::string disk = std::to_string(host_disk);
    ASSERT_EQ((send("-s c=167 d=" + disk + " s=0 m=1"), last_rc), 0);
    Reply r = send("-i c=1 d=" + disk);
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(z->pdisks[host_disk].status, QX_PD_INITIALISED);
    // The stand-alone device off the host is the operator's to delete; the drives stay.
    ASSERT_EQ((send("-s c=151 v=5"), last_rc), 0);
    r = send("-d v=5");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(drives_whole(), "");
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    EXPECT_EQ(z->pdisks[host_disk].status, QX_PD_INITIALISED);
    EXPECT_EQ(lone_lun(), nullptr);
    EXPECT_EQ(drives_whole(), "");
}

// A blank member shown whole on its own LUN keeps its status: it has no records, and every full metadata
// write and page copy after it runs as before, with it on the host and after it leaves.
TEST_F(HostReads, ABlankMemberOnItsOwnLunClaimsNoRecords) {
    th::set_host_reads(host_disk, false);
    drives.erase(drives.begin() + 1);  // drive 1's pages are copied: only drive 0 is held to its layout
    const std::string disk = std::to_string(host_disk);
    ASSERT_EQ((send("-s c=108 s=1"), last_rc), 0);
    Reply r = send("-s c=161 d=" + disk);
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(z->pdisks[host_disk].status, QX_PD_BOUND);
    const std::pair<std::string, bool> lines[] = {
        {"-s c=99", true}, {"-s c=86 t=1 p=0 e=4 n=1 m=2", true}, {"-i c=1 d=" + disk, false}, {"-s c=246 d=" + disk, false}};
    for (const auto& [line, runs] : lines) {
        r = send(line);
        if (runs)
            EXPECT_EQ(last_rc, 0) << line << "\n" << r.text;
        else
            EXPECT_LT(last_rc, 0) << line << "\n" << r.text;
    }
    ASSERT_EQ((send("-s c=162 d=" + disk), last_rc), 0);
    EXPECT_EQ(z->pdisks[host_disk].status, QX_PD_BOUND);
    r = send("-s c=99");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(drives_whole(), "");
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    EXPECT_EQ(z->pdisks[host_disk].status, QX_PD_BOUND);
    EXPECT_EQ(drives_whole(), "");
    EXPECT_EQ(lone_whole(), "");
}

// A tier device goes only where its member holds nothing else: not over the member's metadata (which starts
// below the end's reserve on a drive's member where the reserve is small), not over another device on any of
// its members.
TEST_F(HostReads, ADeviceIsMadeOnlyInSpaceNothingHolds) {
    // The maker's small reserve at the member's end (its last 80h sectors): the metadata starts below it.
    pdisk& slow0 = z->pdisks[1];
    slow0.rsvd_meta_size = 0x80;
    const uint32_t numv = z->numv;
    ASSERT_LT(slow0.ddf_prihdr + 0x1000, qx_pdisk_usable_end(&slow0));
    ASSERT_GT(slow0.ddf_prihdr, 0x4000u);
    char over_meta[96], into_meta[96];
    snprintf(over_meta, sizeof over_meta, "-c v r=15 d=1 b=%llX s=2000", (unsigned long long)(slow0.ddf_prihdr - 0x1000));
    snprintf(into_meta, sizeof into_meta, "-c v r=15 d=1 b=%llX s=800", (unsigned long long)slow0.ddf_prihdr);
    struct Case {
        std::string line, reason;
    } const cases[] = {
        {over_meta, " of pDrive[1] hold its metadata - give a base and size within "},
        {into_meta, " of pDrive[1] hold its metadata - give a base and size within "},
        {"-c v r=15 d=2 b=800 s=1000", "Error, pDrive already in use"},
        // Striped over member 3 (room from 22000h on) and member 0, where the stand-alone device lies.
        {"-c v r=0 d=3,0 b=110000 s=4000", "vDrive[5] holds sectors of pDrive[0] up to 11ffff - give a base at or above 120000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Reply r = send(c.line);
        EXPECT_LT(last_rc, 0) << r.text;
        EXPECT_NE(r.text.find(c.reason), std::string::npos) << r.text;
        EXPECT_EQ(z->numv, numv);
    }
    // Below the metadata and after every device, it is made.
    char fits[96];
    snprintf(fits, sizeof fits, "-c v r=15 d=1 b=%llX s=1000", (unsigned long long)(slow0.ddf_prihdr - 0x1000));
    Reply r = send(fits);
    EXPECT_EQ(last_rc, 0) << r.text;
    ASSERT_NO_FATAL_FAILURE(restart_serving());
    EXPECT_EQ(drives_whole(), "");
    EXPECT_EQ(lone_whole(), "");
}

}  // namespace
}  // namespace mgmt_test
