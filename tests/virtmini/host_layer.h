// A small stand-in for the driver frame around the host services: a booted simulated machine, a zeroed
// layer record with its companion object, a driver object with one device object, and an engine root
// whose host context is the record. Tearing it down releases what the layer would release at teardown
// and checks that the machine has nothing left over.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ntkrnl.h"
#include "qx_engine.h"
#include "simkernel.h"
#include "storport.h"
#include "virtstor.h"

struct LayerOptions {
    bool minimal = false;
    bool publishRoot = true;  // engine root present, host context = the record
    uint8_t scale = 2;
    uint32_t maxOpDepth = 1024;
    bool createHeap = true;
    bool traceBuffer = true;  // created and published, as the layer does when it is created
};

class HostLayer {
public:
    explicit HostLayer(const sim::MachineConfig& config = {}, const LayerOptions& options = {});
    ~HostLayer();
    HostLayer(const HostLayer&) = delete;
    HostLayer& operator=(const HostLayer&) = delete;

    VirtualDeviceExtension* ext() { return ext_; }
    zid* root() { return root_.get(); }
    uint8_t* adapter() { return adapter_; }
    DRIVER_OBJECT* driver() { return &driver_; }
    DEVICE_OBJECT* device() { return &device_; }

    // The texts stored in a ring buffer's data area from its start up to `used`.
    static std::vector<std::string> ringTexts(TraceRingBuffer* buffer);
    // Every debugger line captured so far, concatenated.
    static std::string debugText() { return sim::debug_text(); }

    // Releases everything the layer holds (as teardown does) and shuts the machine down.
    sim::ShutdownReport finish();

private:
    void release();

    sim::Machine machine_;
    bool finished_ = false;
    LayerOptions options_;
    alignas(64) uint8_t adapter_[256] = {};
    VirtualDeviceExtension* ext_ = nullptr;
    std::unique_ptr<uint8_t[]> minimalRecord_;
    std::unique_ptr<VirtStorObject> object_;
    std::unique_ptr<zid> root_;
    DRIVER_OBJECT driver_ = {};
    DEVICE_OBJECT device_ = {};
    std::u16string driverName_ = u"\\Driver\\pellmor";
};
