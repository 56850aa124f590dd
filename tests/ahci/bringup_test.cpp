// Bring-up and the plain request path.
#include <cstring>
#include <random>

#include "ahci_stack.h"

namespace ahcitest {

TEST(AhciBringup, PortsStartAndTheDiskIsIdentified)
{
    Stack s;
    ASSERT_TRUE(s.started()) << firstViolation();
    EXPECT_EQ(s.port(0)->StartState, START_COMPLETE);
    EXPECT_EQ(s.port(1)->StartState, START_FAILED);
    EXPECT_EQ(s.port(0)->DeviceType, ULONG(DEVICE_ATA));
    EXPECT_EQ(s.port(0)->TotalSectors, 16384u);
    EXPECT_TRUE(s.port(0)->PortFlags & PORT_NCQ_ENABLED);
    EXPECT_STREQ(s.port(0)->Model, "Pellmor Simulated SATA Disk");
    std::vector<uint8_t> w(8 * 512), r(8 * 512);
    for (size_t i = 0; i < w.size(); i++) w[i] = uint8_t(i * 13 + 1);
    EXPECT_EQ(s.rw(SCSIOP_WRITE, 100, 8, w.data()).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.rw(SCSIOP_READ, 100, 8, r.data()).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(w, r);
    EXPECT_TRUE(s.hba->protocol_faults().empty()) << s.hba->protocol_faults()[0];
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

}  // namespace ahcitest
