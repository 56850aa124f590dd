// Several drives in one engine: a line made for one drive, tier device or member never takes another
// drive's place, its LUN or its data, now or at the next two starts.
#include <string>
#include <vector>

#include "several_drives.h"

namespace mgmt_test {
namespace {

bool has(const Reply& r, const std::string& text) { return r.text.find(text) != std::string::npos; }

struct RefusedDrive {
    const char* name;
    std::vector<std::string> before;  // lines that must answer 0 first
    std::string line;
};
void PrintTo(const RefusedDrive& c, std::ostream* os) { *os << c.name; }

class DriveOverAnother : public SeveralDrives, public ::testing::WithParamInterface<RefusedDrive> {};

// Each member keeps one page-map area, filled by the one drive whose tier device it holds: a drive whose
// tier device lies on a member of another drive is refused before anything is written, and the other drive
// stays online, on its LUN, whole, at once and at the next two starts.
TEST_P(DriveOverAnother, IsRefusedAndTheOtherStaysWhole) {
    const RefusedDrive& c = GetParam();
    for (const std::string& line : c.before) ASSERT_EQ((send(line), last_rc), 0) << line;
    const uint32_t numv = z->numv;
    Reply r = send(c.line);
    EXPECT_LT(last_rc, 0) << r.text;
    EXPECT_TRUE(has(r, "holds the page map of tDrive[")) << r.text;
    EXPECT_EQ(z->numt, 2u);
    EXPECT_EQ(z->numv, numv) << "nothing made";
    for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass == 0 ? "after the line" : pass == 1 ? "the next start" : "the start after");
        EXPECT_EQ(drive_whole(0), "");
        EXPECT_EQ(drive_whole(1), "");
        if (pass < 2) {
            restart();
            ASSERT_NE(z, nullptr);
            start_service();
            z->run = 1;
        }
    }
}

const std::string kLoneOff = "-s c=151 v=4", kSecondLone = "-c v r=15 d=1 b=100000 s=20000";
INSTANTIATE_TEST_SUITE_P(
    Lines, DriveOverAnother,
    ::testing::Values(RefusedDrive{"SingleOverTheLoneDevice", {}, "-c t m=15 v=4"},
                      RefusedDrive{"TieredOverDevicesOnItsMembers", {kLoneOff, kSecondLone}, "-c t m=32 v=4,5"},
                      RefusedDrive{"MapFromDisk", {kLoneOff, kSecondLone}, "-c t m=32 i=254 v=4,5"},
                      RefusedDrive{"FromItsMembers", {}, "-c t d=0,1 i=0"},
                      RefusedDrive{"FromAMemberOfEach", {}, "-c t d=1,2 i=0"}),
    [](const ::testing::TestParamInfo<RefusedDrive>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mgmt_test
