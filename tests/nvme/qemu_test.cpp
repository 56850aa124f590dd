// Our NVMe driver, unchanged, on QEMU's emulated NVMe controller through the simulated StorPort: an
// implementation of the standard we did not write, so that a misreading shared by our driver and our
// model shows here. Real time: QEMU's controller runs beside a free-running machine.
#include <gtest/gtest.h>

#include "nvme_stack.h"

using namespace nvmetest;

namespace {

StackOptions onQemu(uint32_t processors = 1)
{
    StackOptions o;
    o.backend = Backend::Qemu;
    o.processors = processors;
    return o;
}

TEST(QemuBringUp, Smoke)
{
    SKIP_WITHOUT_QEMU();
    Stack s(onQemu());
    ASSERT_TRUE(s.started());
    exerciseDisk(s, 1);
}

}  // namespace
namespace {
TEST(QemuBringUp, Debug)
{
    SKIP_WITHOUT_QEMU();
    Stack s(onQemu());
    ASSERT_TRUE(s.started());
    std::vector<uint8_t> b(236 * 512);
    auto c = s.io(SCSIOP_WRITE, 3173, 236, b.data());
    printf("status %d sense %zu\n", c.srb_status, c.sense.size());
    for (auto x : c.sense) printf("%02x ", x);
    printf("\n");
    c = s.io(SCSIOP_WRITE, 3173, 8, b.data());
    printf("status8 %d\n", c.srb_status);
    for (auto& l : sim::debug_lines()) printf("%s", l.text.c_str());
}
}
