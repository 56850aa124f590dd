/*
 * Starts a controller stack first, then builds a zeroed layer record, its companion object, large
 * memory and an engine root, linked to each other by raw pointers, with the record also published
 * in a global. The destructor releases the hand-made parts before the stack. Construction does not
 * probe the member, so tests call discover() themselves.
 */
#include "member_rig.h"

#include <cstdlib>
#include <cstring>

MemberRig::MemberRig(nvmetest::StackOptions options, uint32_t maxOpDepth)
{
    // The table is global, so entries left by an earlier rig are wiped before the new stack
    // starts.
    memset(LoadedControllerTable, 0, sizeof(PVOID) * 16);
    stack_ = std::make_unique<nvmetest::Stack>(options);
    EXPECT_TRUE(stack_->started());
    ext_ = static_cast<VirtualDeviceExtension*>(calloc(1, sizeof(VirtualDeviceExtension)));
    ext_->virtStorObject = static_cast<VirtStorObject*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(VirtStorObject), QX_TAG_LAYER));
    memset(ext_->virtStorObject, 0, sizeof(VirtStorObject));
    ext_->localFlushOnly = 1;
    ext_->Scale = 2;
    ext_->MaxOpDepth = maxOpDepth;
    ext_->layerAdapter = stack_->ae();
    ext_->aggregateCount = 1;
    ext_->slotsPerAggregate = VIRTSTOR_AGGREGATE_SLOTS;
    KeInitializeMutex(&ext_->DeferredOpMutex, 0);
    KeInitializeMutex(&ext_->NonLocalCommandMutex, 0);
    ext_->virtStorObject->aggregate.extension = ext_;
    EXPECT_TRUE(NtkrnlInitializeLargeMemory(ext_));
    VirtStorDevExt = ext_;
    root_ = std::make_unique<zid>();
    memset(root_.get(), 0, sizeof(zid));
    pdisks_ = std::make_unique<pdisk[]>(QX_MAX_PDISKS);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; ++p) qx_clear_pdisk(&pdisks_[p], p);
    root_->pdisks = pdisks_.get();
    root_->host_context = ext_;
    ext_->zid = root_.get();
}

MemberRig::~MemberRig()
{
    // The global is cleared first so that it does not point at a freed record; the stack goes last
    // because the record's layerAdapter comes from it.
    VirtStorDevExt = nullptr;
    for (void* b : buffers_) ExFreePoolWithTag(b, QX_TAG_LAYER);
    NtkrnlDeallocateLargeMemory(ext_);
    ExFreePoolWithTag(ext_->virtStorObject, QX_TAG_LAYER);
    free(ext_);
    memset(LoadedControllerTable, 0, sizeof(PVOID) * 16);
    stack_.reset();
}

int32_t MemberRig::discover()
{
    int32_t n = NtkrnlGetDeviceRelations(aggregate());
    VirtStorInitializeGeometry(aggregate());
    VirtStorMarkAggregateObjects(aggregate());
    return n;
}

uint8_t* MemberRig::buffer(uint32_t bytes)
{
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QX_TAG_LAYER);
    memset(b, 0, bytes);
    buffers_.push_back(b);
    return static_cast<uint8_t*>(b);
}
