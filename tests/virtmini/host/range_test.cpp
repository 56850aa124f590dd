// Reads, writes, verifies and unmaps past the end of a tiered drive's host LUN: refused as a disk refuses
// them, never answered as a lost device.
#include "host_rig.h"
#include "lun_range.h"

namespace {

TEST(HostLunRange, RequestsPastTheEndAreIllegalRequests)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    uint8_t* buffer = rig.buffer(2 * lunrange::kBlock);
    const lunrange::Send send = [&](const lunrange::Bytes& cdb, uint8_t* data, uint32_t length, uint32_t flags) {
        return rig.scsi(cdb, data, length, flags);
    };
    lunrange::expect_refusals(send, rig.lun()->size, buffer);
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

}  // namespace
