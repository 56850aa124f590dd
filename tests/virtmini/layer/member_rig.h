// One NVMe controller on the simulated machine (the stack rig) with the tiered-drive layer's record
// built around it as the layer's creation would: companion object in pool, large-memory heaps, the
// deferred-operation mutex, and an engine root with its member table.
#pragma once

#include <memory>

#include "nvme_stack.h"
#include "ntkrnl_op.h"
#include "qx_engine.h"

struct MemberRig {
    explicit MemberRig(nvmetest::StackOptions options = {}, uint32_t maxOpDepth = 16);
    ~MemberRig();

    nvmetest::Stack& stack() { return *stack_; }
    VirtualDeviceExtension* ext() { return ext_; }
    AggregateObject* aggregate() { return &ext_->virtStorObject->aggregate; }
    FilterObject* member(uint32_t slot = 0) { return ext_->virtStorObject->filterObjects + slot; }
    zid* root() { return root_.get(); }
    // Discovery, geometry and marking as the layer's bring-up runs them.
    int32_t discover();
    // Pool memory the device can reach (physical addresses); freed with the rig.
    uint8_t* buffer(uint32_t bytes);

private:
    std::unique_ptr<nvmetest::Stack> stack_;
    VirtualDeviceExtension* ext_ = nullptr;
    std::unique_ptr<zid> root_;
    std::unique_ptr<pdisk[]> pdisks_;
    std::vector<void*> buffers_;
};
