// The frame's registration with StorPort and its routing of requests between the controller's own
// namespace and the tiered-drive layer, on the simulated StorPort and the model.
#include "nvme_fixture.h"
#include "nvme_stack.h"
#include "virtstor.h"
#include "virtstor_srb.h"

// The tests clear this table by hand with sizeof(PVOID) * 16, so the bound here and the memset
// sizes have to change together.
extern PVOID LoadedControllerTable[16];
BOOLEAN VirtStorIsPhysicalSrb(PVOID adapter, PVOID srb);

using namespace nvmetest;
namespace nv = sim::nvme;

namespace {

// Points the global VirtStorDevExt at a zeroed extension for as long as the guard lives. The
// destructor body clears the global before the member frees the memory, so the pointer is not left
// dangling. Declare a guard after the Stack or Controller it serves: it is then destroyed first,
// and the adapter stops with no layer present.
struct LayerGuard {
    std::unique_ptr<VirtualDeviceExtension, void (*)(void*)> layer{nullptr, std::free};
    LayerGuard()
    {
        layer.reset((VirtualDeviceExtension*)std::calloc(1, sizeof(VirtualDeviceExtension)));
        VirtStorDevExt = layer.get();
    }
    ~LayerGuard() { VirtStorDevExt = nullptr; }
};

// The model as a function whose sixth base address register is set, as an AHCI controller's is.
class WithSixthBar final : public sim::PciFunction {
public:
    // The wrapper only borrows the inner function, so the model has to outlive it.
    explicit WithSixthBar(sim::PciFunction& inner) : inner_(inner) {}
    void config_read(uint32_t offset, void* dst, uint32_t bytes) override
    {
        inner_.config_read(offset, dst, bytes);
        // Base address register 5 sits at 0x10 + 5 * 4 = 0x24. The loop patches that byte wherever
        // it falls in the window: index 0 of a 4-byte read at 0x24, index 36 of a 64-byte read at
        // 0. Other bytes, the register's upper three included, keep the inner function's values.
        for (uint32_t i = 0; i < bytes; i++) {
            if (offset + i == 0x24) static_cast<uint8_t*>(dst)[i] = 0x01;
        }
    }
    void config_write(uint32_t offset, const void* src, uint32_t bytes) override { inner_.config_write(offset, src, bytes); }
    uint64_t bar_size(uint32_t bar) const override { return inner_.bar_size(bar); }
    uint32_t mmio_read32(uint32_t bar, uint64_t offset) override { return inner_.mmio_read32(bar, offset); }
    void mmio_write32(uint32_t bar, uint64_t offset, uint32_t value) override { inner_.mmio_write32(bar, offset, value); }
    uint32_t msix_vectors() const override { return inner_.msix_vectors(); }
    void connect_interrupts(sim::PciInterruptSink* sink, IrqMode mode) override { inner_.connect_interrupts(sink, mode); }

private:
    sim::PciFunction& inner_;
};

TEST(VirtStorMiniport, DriverEntryRegistersOneMiniport)
{
    // Each pass builds its own Stack, which loads the driver again, so the single registration
    // belongs to the current mode.
    for (bool dump : {false, true}) {
        SCOPED_TRACE(dump ? "crash-dump stack" : "driver");
        StackOptions o;
        o.adapter.dump = dump;
        o.adapter.arguments = dump ? "dump=1" : "";
        Stack s(o);
        const std::vector<sp::Registration> registrations = sp::registrations();
        ASSERT_EQ(registrations.size(), 1u);
        const HW_INITIALIZATION_DATA& init = registrations[0].hw;
        // Stack passes DriverEntry a null driver object exactly when the dump option is set.
        EXPECT_EQ(registrations[0].driver_object == nullptr, dump);
        EXPECT_EQ(init.HwInitializationDataSize, 208u);
        // The sizes are literals on purpose: a change to either form of the device extension, or
        // to the SRB extension below, has to be made here too.
        EXPECT_EQ(init.DeviceExtensionSize, dump ? 57936u : 1186408u);
        EXPECT_EQ(init.SrbExtensionSize, 5888u);
        EXPECT_EQ(init.FeatureSupport, 0x7Eu);
        EXPECT_EQ(init.SrbTypeFlags, 2u);
        EXPECT_EQ(init.NumberOfAccessRanges, 6u);
        EXPECT_EQ(init.MapBuffers, 2);
        EXPECT_EQ(init.AdapterInterfaceType, PCIBus);
        EXPECT_TRUE(init.HwBuildIo != nullptr && init.HwStartIo != nullptr && init.HwFindAdapter != nullptr);
        EXPECT_EQ(logged("MINIMAL MODE DRIVER ENTRY"), dump);
        EXPECT_TRUE(s.started());
    }
}

TEST(VirtStorMiniport, FindAdapterRefusesAhciAndEntersNvme)
{
    std::memset(LoadedControllerTable, 0, sizeof(PVOID) * 16);
    {
        SCOPED_TRACE("sixth base address register");
        // The machine and the model of a stack, and a second adapter on the model seen through the wrapper.
        Stack s(StackOptions{});
        // Stopping the adapter leaves the model itself alive in s.controller, so a second adapter
        // can be started on it through the wrapper.
        sp::stop_adapter(s.adapter);
        // The frame's stop path, which clears the stopped controller's slot, is not built yet.
        std::memset(LoadedControllerTable, 0, sizeof(PVOID) * 16);
        WithSixthBar ahci(*s.controller);
        sp::AdapterOptions a;
        a.function = &ahci;
        sp::StartResult result;
        sp::Adapter* refused = sp::start_adapter(a, &result);
        EXPECT_EQ(result.find_status, (ULONG)SP_RETURN_ERROR);
        EXPECT_TRUE(logged("{!!!} AHCI MODE"));
        EXPECT_EQ(LoadedControllerTable[0], nullptr) << "a refused controller leaves no entry";
        // The refused adapter was started on the wrapper, so it is stopped before the wrapper goes
        // out of scope.
        sp::stop_adapter(refused);
    }
    std::memset(LoadedControllerTable, 0, sizeof(PVOID) * 16);
    {
        SCOPED_TRACE("NVMe controller");
        StackOptions o;
        // The tune callback runs before the model is constructed, so the driver finds these IDs
        // when it reads configuration space.
        o.tune = [](nv::ControllerConfig& cfg) {
            cfg.vendor_id = 0x1B36;
            cfg.device_id = 0x0010;
        };
        Stack s(o);
        ASSERT_EQ(s.result.find_status, (ULONG)SP_RETURN_FOUND);
        EXPECT_EQ(LoadedControllerTable[0], s.ae());
        EXPECT_EQ(s.ae()->controllerType, 2u);
        EXPECT_EQ(s.ae()->pciVendorId, 0x1B36);
        EXPECT_EQ(s.ae()->pciDeviceId, 0x0010);
    }
    std::memset(LoadedControllerTable, 0, sizeof(PVOID) * 16);
}

TEST(VirtStorMiniport, RoutingBetweenControllerAndLayer)
{
    Controller ctl;
    // Builds a request on path 2. It is held by pointer because its SRB extension stores the
    // address of the srb array inside the same object, which must therefore not move. Used as a
    // temporary, it lives until the end of the full expression, long enough for the routing call.
    auto request = [&](std::initializer_list<uint8_t> cdb, uint8_t target, uint32_t function = SRB_FUNCTION_EXECUTE_SCSI) {
        auto r = std::make_unique<Request>(ctl, cdb, 64);
        r->setAddress(2, target, 0);
        r->setFunction(function);
        return r;
    };
    // Without the layer every request is the controller's.
    EXPECT_TRUE(VirtStorIsPhysicalSrb(ctl.ae.get(), request({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1)->srb));

    LayerGuard layer;
    // Also sets minimalMode on the shared layer, and the setting outlasts the request. The
    // argument is evaluated before the routing call, so the call sees the new mode. Later checks
    // inherit it unless it is reset.
    auto ioctl = [&](const char* signature, bool minimal) {
        auto r = request({}, 0, SRB_FUNCTION_IO_CONTROL);
        std::memcpy(((PSRB_IO_CONTROL)r->data)->Signature, signature, 8);
        layer.layer->minimalMode = minimal;
        return r;
    };
    // The same READ(10) goes to the controller at target 0 and to the layer at target 1. MODE
    // SENSE and MODE SELECT stay with the controller even at target 1.
    EXPECT_TRUE(VirtStorIsPhysicalSrb(ctl.ae.get(), request({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0)->srb));
    EXPECT_FALSE(VirtStorIsPhysicalSrb(ctl.ae.get(), request({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1)->srb));
    EXPECT_TRUE(VirtStorIsPhysicalSrb(ctl.ae.get(), request({0x5A, 0, 0x08, 0, 0, 0, 0, 0, 64, 0}, 1)->srb));
    EXPECT_TRUE(VirtStorIsPhysicalSrb(ctl.ae.get(), request({0x15, 0, 0, 0, 12, 0}, 1)->srb));
    EXPECT_FALSE(VirtStorIsPhysicalSrb(ctl.ae.get(), ioctl("WETVLYxx", false)->srb));
    EXPECT_TRUE(VirtStorIsPhysicalSrb(ctl.ae.get(), ioctl("NvmeMini", false)->srb));
    EXPECT_TRUE(VirtStorIsPhysicalSrb(ctl.ae.get(), ioctl("WETVLYxx", true)->srb)) << "minimal mode has no private interface";
    layer.layer->minimalMode = FALSE;
    // Shutdown and flush differ although both are addressed to target 0: shutdown is the layer's,
    // flush the controller's.
    EXPECT_FALSE(VirtStorIsPhysicalSrb(ctl.ae.get(), request({}, 0, SRB_FUNCTION_SHUTDOWN)->srb));
    EXPECT_TRUE(VirtStorIsPhysicalSrb(ctl.ae.get(), request({}, 0, SRB_FUNCTION_FLUSH)->srb));
}

TEST(VirtStorMiniport, BuildIoHidesBlockedPathsAndRewritesOwnedModePages)
{
    Stack s(1);
    ASSERT_TRUE(s.started());
    s.ae()->blockedPath[0] = 1;
    EXPECT_EQ(s.scsi({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_NO_DEVICE);
    // Without this reset the later requests on path 0 would be answered with "no device" as well.
    s.ae()->blockedPath[0] = 0;

    LayerGuard layer;
    // Index 3 matches the path that both layer requests below carry.
    layer.layer->lunController[3] = s.ae();
    // MODE SENSE to the layer's path is rewritten to the controller's own namespace, which answers it
    // instead of refusing a foreign path.
    std::vector<uint8_t> data(64);
    sp::Request modeSense;
    modeSense.path = 3;
    modeSense.target = 1;
    // The full answer is 100 bytes: 8 of header, 8 of descriptor and 84 of pages. An allocation of
    // 64 cuts the transfer, but MODE DATA LENGTH still reports 100 - 2 = 98. The first page starts
    // at 8 + 8 = 16.
    modeSense.cdb = {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 64, 0};
    modeSense.buffer = data.data();
    modeSense.length = 64;
    modeSense.srb_flags = SRB_FLAGS_DATA_IN;
    sp::Completion c = sp::execute(s.adapter, modeSense);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(c.transfer_length, 64u);
    EXPECT_EQ(data[1], 98) << "MODE DATA LENGTH of all pages with the block descriptor";
    EXPECT_EQ(data[16], 0x08) << "the caching page first";

    // A physical read goes through both halves and reaches the controller.
    std::vector<uint8_t> buffer(1024);
    EXPECT_EQ(s.io(SCSIOP_READ, 4, 2, buffer.data()).srb_status, SRB_STATUS_SUCCESS);

    // A host-LUN read while the layer cannot serve it is answered, never lost.
    sp::Request host = s.rwRequest(SCSIOP_READ, 0, 1, buffer.data());
    host.path = 3;
    host.target = 1;
    // Any failure status will do here; what matters is that the request completes, which the
    // outstanding count of zero confirms.
    EXPECT_NE(sp::execute(s.adapter, host).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sp::outstanding(s.adapter), 0u);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

}  // namespace
