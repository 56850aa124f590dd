// Stops and removals of controllers around a power-down, on the real frame with two controllers: adapter
// control at the IRQLs StorPort documents (stop at device IRQL under the interrupt lock, power at
// DISPATCH_LEVEL) with the rule checker quiet, and the lenient IRQLs to compare.
#include <gtest/gtest.h>

#include "layer_rig.h"
#include "virtstor_host.h"

using namespace layertest;

namespace {

std::string firstViolation()
{
    for (const sim::Violation& v : sim::violations()) {
        // Asserts are reported by their own check.
        if (v.rule != sim::Rule::FailedAssert) return v.text;
    }
    return "";
}

class LayerPower : public ::testing::TestWithParam<sp::ControlIrql> {};

TEST_P(LayerPower, StopsDuringAPowerDownWaitForItsWorkAndTheLastFreesOnceNoControllerIsLeft)
{
    LayerOptions o;
    o.controllers = 2;
    LayerStack s(o);
    sp::set_control_irql(GetParam());
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    ASSERT_NE(ext->powerWork, nullptr);
    // A management command holds the layer's work back while both adapters power down.
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    for (sp::Adapter* a : s.adapters) EXPECT_TRUE(sp::adapter_power(a, StorPowerDeviceD3, StorPowerActionHibernate));
    EXPECT_EQ(ext->inHibernate, 1u);
    s.stop(1);
    EXPECT_EQ(VirtStorDevExt, ext) << "one controller left";
    EXPECT_EQ(ext->hibernations, 0u);
    s.stop(0);
    EXPECT_EQ(VirtStorDevExt, ext) << "the free waits for the power-down's work";
    EXPECT_EQ(engine.releases, 0);
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    sim::run_for(sim::kSecond);
    EXPECT_EQ(VirtStorDevExt, nullptr) << "removed while powered down: nothing is left to come back";
    EXPECT_EQ(engine.unplugged.size(), 2u);
    EXPECT_EQ(engine.releases, 1);
    EXPECT_EQ(countLogged("Free devext"), 1u);
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

TEST_P(LayerPower, RemovalOfOneOfTwoFreesNothingAndTheLastRemovalFreesEverything)
{
    LayerOptions o;
    o.controllers = 2;
    LayerStack s(o);
    sp::set_control_irql(GetParam());
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    sp::stop_adapter(s.adapters[1], true);  // surprise removal
    sim::run_for(sim::kSecond);
    EXPECT_EQ(VirtStorDevExt, ext);
    EXPECT_GE(countLogged("IGNORE FREE RESOURCES"), 1u);
    EXPECT_EQ(engine.unplugged.size(), 1u);
    s.stop(0);
    EXPECT_EQ(VirtStorDevExt, nullptr);
    EXPECT_EQ(engine.releases, 1);
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

INSTANTIATE_TEST_SUITE_P(Irql, LayerPower, ::testing::Values(sp::ControlIrql::kStrict, sp::ControlIrql::kLenient),
                         [](const ::testing::TestParamInfo<sp::ControlIrql>& p) {
                             return p.param == sp::ControlIrql::kStrict ? "Strict" : "Lenient";
                         });

}  // namespace
