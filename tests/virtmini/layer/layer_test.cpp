// The layer over the whole stack: created by the frame's find-adapter, started by the controllers'
// post-initialise steps, fed by later controllers, taken apart by their stops.
#include <gtest/gtest.h>

#include <cstring>

#include "layer_rig.h"

using namespace layertest;

namespace {

std::vector<std::string> violationTexts()
{
    std::vector<std::string> out;
    for (auto& v : sim::violations()) out.push_back(std::string(sim::rule_name(v.rule)) + ": " + v.text);
    return out;
}

// Allocations of `kinds` (and of that size) fail, `times` of them (0: all).
void failAllocations(uint32_t kinds, uint64_t times, size_t minSize = 0, size_t maxSize = SIZE_MAX)
{
    sim::FailRule r;
    r.kinds = kinds;
    r.times = times;
    r.min_size = minSize;
    r.max_size = maxSize;
    sim::add_fail_rule(r);
}

}  // namespace

// 1, 2 and 4 controllers; with more than one the first is started with "PASSTHROUGH", so the second
// creates the layer and its post-initialise finds both.
class LayerStart : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LayerStart, CreatedOnceStartedOnceMembersAddedLaterHiddenUnlessVisible)
{
    const uint32_t n = GetParam();
    const int passthrough = n > 1 ? 0 : -1;
    engine.visibleMember = 0;
    LayerOptions o;
    o.controllers = n;
    o.passthrough = passthrough;
    LayerStack s(o);
    const uint32_t creator = n > 1 ? 1 : 0;
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(countLogged("Allocated VirtStorObject"), 1u) << "the layer is created once";
    EXPECT_EQ(ext->layerAdapter, s.ae(creator));
    // Every controller found after the layer exists runs the post-initialise step.
    EXPECT_EQ(countLogged("VirtStorPostInitialize: Initializing library"), size_t(n - creator));
    EXPECT_EQ(engine.starts, 1);
    const uint32_t atStart = creator + 1;
    EXPECT_EQ(engine.boundAtStart.size(), size_t(atStart));
    EXPECT_EQ(engine.adds, int(n - atStart));
    EXPECT_EQ(engine.addsToController, int(n - atStart));
    EXPECT_EQ(engine.scans, int(n - atStart)) << "each add is followed by a rescan";
    std::vector<uint32_t> addedSlots;  // the configuration's add names the slot the engine gave the member
    for (uint32_t i = atStart; i < n; ++i) addedSlots.push_back(ext->virtStorObject->aggregate.objects[i]->pHandle->num);
    EXPECT_EQ(engine.addRequests, addedSlots);
    for (uint32_t i = 0; i < n; ++i) {
        FilterObject* f = ext->virtStorObject->aggregate.objects[i];
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->adapterExtension, s.ae(i));
        EXPECT_NE(f->pHandle, nullptr) << "member " << i << " bound";
        EXPECT_EQ(f->UINumber, i);
    }
    // The host LUN sits on the adapter of its first member, on path 0.
    EXPECT_EQ(ext->hostLun[0], &engine.lun);
    EXPECT_EQ(ext->lunController[0], s.ae(0));
    EXPECT_EQ(ext->hostLunCount, 1u);
    // Members in the LUN are hidden unless visible; members added later are in no LUN.
    for (uint32_t i = 0; i < n; ++i) {
        const bool hidden = i < atStart && i != engine.visibleMember;
        EXPECT_EQ(s.readStatus(i), hidden ? SRB_STATUS_NO_DEVICE : SRB_STATUS_SUCCESS) << "controller " << i;
    }
    EXPECT_TRUE(violationTexts().empty()) << violationTexts()[0];
}

INSTANTIATE_TEST_SUITE_P(Controllers, LayerStart, ::testing::Values(1u, 2u, 4u));

TEST(LayerStop, OneOfTwoUnplugsItsMembersAndFreesNothingTheLastFreesEverything)
{
    LayerOptions o;
    o.controllers = 2;
    LayerStack s(o);
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->layerAdapter, s.ae(0));
    void* second = s.ae(1);
    s.stop(0);  // the layer's own adapter first: completions move to the other
    EXPECT_EQ(VirtStorDevExt, ext) << "one controller left: nothing freed";
    EXPECT_EQ(LoadedControllerTable[0], nullptr);
    EXPECT_EQ(LoadedControllerTable[1], second);
    ASSERT_EQ(engine.unplugged.size(), 1u);
    EXPECT_EQ(engine.unplugged[0], 0u);
    EXPECT_EQ(engine.releases, 0);
    EXPECT_EQ(ext->layerAdapter, second);
    FilterObject* gone = ext->virtStorObject->aggregate.objects[0];
    EXPECT_TRUE(gone->stale);
    EXPECT_EQ(gone->pHandle, nullptr);
    EXPECT_NE(ext->virtStorObject->aggregate.objects[1]->pHandle, nullptr);
    s.stop(1);
    EXPECT_EQ(VirtStorDevExt, nullptr);
    EXPECT_EQ(engine.unplugged.size(), 2u);
    EXPECT_EQ(engine.releases, 1);
    EXPECT_TRUE(countLogged("Free devext") == 1);
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

TEST(LayerStop, WithoutAnEngineTheLastStopLeavesNoLeak)
{
    LayerOptions o;
    o.controllers = 1;
    o.engineSeams = false;
    LayerStack s(o);
    ASSERT_NE(VirtStorDevExt, nullptr);
    EXPECT_EQ(VirtStorDevExt->zid, nullptr);
    EXPECT_TRUE(countLogged("Tiering library not started") >= 1);
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_EQ(VirtStorDevExt, nullptr);
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

TEST(LayerStart, NoCompanionObjectLeavesNoLayerAndTheNextControllerCreatesIt)
{
    LayerOptions o;
    o.controllers = 2;
    o.beforeStart = [] { failAllocations(sim::kAllocPool, 1, sizeof(VirtStorObject), sizeof(VirtStorObject)); };
    LayerStack s(o);
    EXPECT_EQ(countLogged("Unable to allocate VirtStorObject"), 1u);
    ASSERT_NE(VirtStorDevExt, nullptr);
    EXPECT_EQ(VirtStorDevExt->layerAdapter, s.ae(1));
    EXPECT_EQ(engine.starts, 1);
    EXPECT_EQ(engine.boundAtStart.size(), 2u);
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// Without large memory the operation pools cannot be primed: the engine does not start (its host path,
// at DISPATCH_LEVEL, could map no heap for them), and the next controller's post-initialise starts it
// once memory is there.
TEST(LayerStart, NoLargeMemoryLeavesTheEngineForTheNextController)
{
    LayerOptions o;
    o.controllers = 1;
    o.beforeStart = [] { failAllocations(sim::kAllocMdlPages, 0); };
    LayerStack s(o);
    ASSERT_NE(VirtStorDevExt, nullptr);
    EXPECT_TRUE(countLogged("No large memory") == 1);
    EXPECT_EQ(NtkrnlDynAllocate(VirtStorDevExt, NTKRNL_OPCONTEXT_BYTES, 0), nullptr);
    EXPECT_EQ(engine.starts, 0);
    sim::clear_fail_rules();
    s.startController(std::make_shared<sim::MemoryStorage>(512, 8192));
    EXPECT_EQ(engine.starts, 1);
    EXPECT_NE(NtkrnlDynAllocate(VirtStorDevExt, NTKRNL_OPCONTEXT_BYTES, 0), nullptr);
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// The configuration refuses a later member: the frame forgets it, the engine's slot is empty again, the
// device is not offered again until it is probed again, and nothing is rescanned.
TEST(LayerAdd, RefusedMemberLeavesNoHalfBoundSlot)
{
    LayerOptions o;
    o.controllers = 2;
    o.beforeStart = [] { engine.refuseAddWith = QX_ERROR_REF_LOADED; };
    LayerStack s(o);
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    FilterObject* later = ext->virtStorObject->aggregate.objects[1];
    EXPECT_EQ(engine.adds, 1);
    ASSERT_EQ(engine.addRequests.size(), 1u);
    const pdisk& slot = engine.root->pdisks[engine.addRequests[0]];
    EXPECT_EQ(later->pHandle, nullptr);
    EXPECT_EQ(later->signedDevice, 0);
    EXPECT_EQ(later->added, 0);
    EXPECT_EQ(slot.status, QX_PD_UNUSED);
    EXPECT_EQ(slot.dev_handle, nullptr);
    EXPECT_EQ(slot.ref, QX_NO_REF);
    EXPECT_EQ(engine.scans, 0);
    EXPECT_EQ(countLogged("qx_ddf_add_pdisk_to_controller: failed: rc: -83"), 1u);
    EXPECT_EQ(qx_wrap_add_to_config(engine.root, 0), 0u) << "not offered again";
    EXPECT_EQ(engine.adds, 1);
}

// A member the engine cannot take stops the pass, but those taken in before it still count, so the
// rescan that completes them runs.
TEST(LayerAdd, FailedAddKeepsTheCountOfThoseAddedBefore)
{
    LayerOptions o;
    o.controllers = 3;
    LayerStack s(o);
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    AggregateObject& aggregate = ext->virtStorObject->aggregate;
    for (uint32_t i = 1; i < 3; ++i) {
        ASSERT_NE(aggregate.objects[i]->pHandle, nullptr);
        aggregate.objects[i]->pHandle = nullptr;  // both unbound again, as after a configuration reset
    }
    engine.failAddOf = 2;
    EXPECT_EQ(qx_wrap_add_to_config(engine.root, 0), 1u);
    EXPECT_NE(aggregate.objects[1]->pHandle, nullptr);
    EXPECT_EQ(aggregate.objects[2]->pHandle, nullptr);
    EXPECT_EQ(aggregate.objects[2]->signedDevice, 0);
}
