/*
 * Builds the layer record by hand in one of two shapes and points the driver's globals at it, with
 * the engine root and the trace buffer as the options ask. The full shape is a calloc block beside
 * a separate companion object; the minimal shape is one zeroed block carved into record, object
 * and arena. release() undoes this, and finish() runs it before the machine shuts down, so that
 * the report counts only what was left over. The globals are shared, so one layer must be gone
 * before the next is built.
 */
#include "host_layer.h"

#include <cstring>

// This test program stands in for the engine: it owns the engine root pointer.
zid* qx_global_zid = nullptr;

HostLayer::HostLayer(const sim::MachineConfig& config, const LayerOptions& options)
    : machine_(config), options_(options)
{
    object_ = std::make_unique<VirtStorObject>();
    memset(object_.get(), 0, sizeof(VirtStorObject));
    if (options.minimal) {
        // Leading fields, then the companion object's room, then the arena.
        minimalRecord_ = std::make_unique<uint8_t[]>(VIRTSTOR_MINIMAL_RECORD_BYTES);
        memset(minimalRecord_.get(), 0, VIRTSTOR_MINIMAL_RECORD_BYTES);
        ext_ = reinterpret_cast<VirtualDeviceExtension*>(minimalRecord_.get());
        ext_->minimalMode = 1;
        ext_->virtStorObject = reinterpret_cast<VirtStorObject*>(minimalRecord_.get() + VIRTSTOR_MINIMAL_LEADING_BYTES);
        ext_->arenaNext = minimalRecord_.get() + VIRTSTOR_MINIMAL_LEADING_BYTES + VIRTSTOR_MINIMAL_OBJECT_BYTES;
        ext_->arenaAvailable = VIRTSTOR_MINIMAL_ARENA_BYTES;
    } else {
        ext_ = static_cast<VirtualDeviceExtension*>(calloc(1, sizeof(VirtualDeviceExtension)));
        ext_->localFlushOnly = 1;
        ext_->virtStorObject = object_.get();
        ext_->Scale = options.scale;
        ext_->MaxOpDepth = options.maxOpDepth;
    }
    ext_->layerAdapter = adapter_;
    device_.DriverObject = &driver_;
    driver_.DeviceObject = options.minimal ? nullptr : &device_;
    driver_.DriverName.Buffer = reinterpret_cast<PWSTR>(driverName_.data());
    // UNICODE_STRING lengths are in bytes and leave out the terminator: the 15 characters of the
    // name give 30.
    driver_.DriverName.Length = static_cast<USHORT>(driverName_.size() * sizeof(char16_t));
    driver_.DriverName.MaximumLength = driver_.DriverName.Length;
    ext_->driverObject = options.minimal ? nullptr : &driver_;
    VirtStorDevExt = ext_;

    root_ = std::make_unique<zid>();
    memset(root_.get(), 0, sizeof(zid));
    root_->host_context = ext_;
    if (options.publishRoot) {
        qx_global_zid = root_.get();
    }
    if (options.traceBuffer) {
        TraceBufferGlobal = qx_wrap_get_trace_buffer(ext_);
        EXPECT_NE(TraceBufferGlobal, nullptr);
    }
    if (!options.minimal && options.createHeap) {
        EXPECT_TRUE(NtkrnlInitializeLargeMemory(ext_));
    }
}

// A second call returns at once, since ext_ is null by then. The record is freed last because the
// steps before it still use it; a minimal record belongs to minimalRecord_ and must not reach
// free().
void HostLayer::release()
{
    if (ext_ == nullptr) {
        return;
    }
    if (!ext_->minimalMode) {
        for (uint32_t i = 0; i < ext_->poolCount; ++i) {
            ExFreePoolWithTag(reinterpret_cast<void*>(static_cast<uintptr_t>(ext_->poolTable[i].address)), QX_TAG_ENGINE);
        }
        ext_->poolCount = 0;
        NtkrnlDeallocateLargeMemory(ext_);
    }
    NtkrnlFreeTraceBuffers(ext_);
    qx_global_zid = nullptr;
    VirtStorDevExt = nullptr;
    TraceBufferGlobal = nullptr;
    if (!ext_->minimalMode) {
        free(ext_);
    }
    ext_ = nullptr;
}

sim::ShutdownReport HostLayer::finish()
{
    release();
    // Keeps the destructor from shutting the machine down a second time.
    finished_ = true;
    return machine_.shutdown();
}

HostLayer::~HostLayer()
{
    if (!finished_) {
        sim::ShutdownReport report = finish();
        EXPECT_TRUE(report.clean()) << (report.leaks.empty() ? std::string("threads left") : report.leaks.front());
    }
}

// Splits at the terminators: "ab", NUL, "c", NUL with used = 5 gives "ab" at 0 and "c" at 3. The
// strnlen bound keeps an unterminated last text from being read past used.
std::vector<std::string> HostLayer::ringTexts(TraceRingBuffer* buffer)
{
    std::vector<std::string> texts;
    const char* data = NtkrnlTraceData(buffer);
    uint32_t at = 0;
    while (at < buffer->used) {
        const size_t length = strnlen(data + at, buffer->used - at);
        texts.emplace_back(data + at, length);
        at += static_cast<uint32_t>(length) + 1;
    }
    return texts;
}
