// The frame's asserts: each contract broken on purpose, through the public routines, is reported as a
// failed assert naming its file and line, and the routine still gives its runtime answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "assert_text.h"
#include "host_layer.h"

namespace {

struct BrokenCall {
    const char* name;
    const char* file;        // the source holding the assert
    const char* expression;  // the assert's text
    // Breaks the contract, makes the call and checks the answer given after the assert.
    std::function<void(HostLayer&)> run;
    LayerOptions options = {};
};

constexpr uint32_t kLargeBlockMode = 2;  // NtkrnlMalloc's mode for a block from the large heap


const BrokenCall kBrokenCalls[] = {
    {"large block from a heap whose used pages do not match its next free address", "ntkrnl_memory.cpp",
     "current_heap_consistent(ext)",
     [](HostLayer& layer) {
         VirtualDeviceExtension* ext = layer.ext();
         ext->heapUsedPages += 3;
         EXPECT_NE(qx_wrap_malloc(nullptr, PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
     }},
    {"large block from a heap beyond the heap count", "ntkrnl_memory.cpp", "ext->currentHeap < ext->heapCount",
     [](HostLayer& layer) {
         VirtualDeviceExtension* ext = layer.ext();
         const uint16_t current = ext->currentHeap;
         ext->currentHeap = ext->heapCount;
         EXPECT_EQ(qx_wrap_malloc(nullptr, PAGE_SIZE, QX_MEM_LARGE, 0), nullptr);
         ext->currentHeap = current;
     }},
    {"pool table counted past its end", "ntkrnl_memory.cpp", "count <= NTKRNL_ALLOCATION_TABLE_ENTRIES",
     [](HostLayer& layer) {
         VirtualDeviceExtension* ext = layer.ext();
         const uint32_t count = ext->poolCount;
         ext->poolCount = NTKRNL_ALLOCATION_TABLE_ENTRIES + 1;
         // The table counts as full: the request becomes a large block.
         EXPECT_NE(qx_wrap_malloc(nullptr, 24, QX_MEM_TRACKED, 0), nullptr);
         EXPECT_EQ(ext->largeCount, 1u);
         ext->poolCount = count;
     }},
    {"tracked bytes that are not the pool and large bytes", "ntkrnl_memory.cpp", "byte_counts_consistent(ext)",
     [](HostLayer& layer) {
         layer.ext()->trackedBytes += 8;
         EXPECT_NE(qx_wrap_malloc(nullptr, 24, QX_MEM_TRACKED, 0), nullptr);
     }},
    {"trace buffer with more capacity than its data area", "ntkrnl_print.cpp", "capacity <= QX_TRACE_CAPACITY",
     [](HostLayer& layer) {
         TraceRingBuffer* buffer = qx_wrap_get_trace_buffer(layer.ext());
         buffer->capacity = QX_TRACE_CAPACITY + 1;
         buffer->used = QX_TRACE_CAPACITY - 2;
         buffer->magic[QX_TRACE_LINE_START_BYTE] = ' ';  // the text begins a line: it gets a time stamp
         NtkrnlTraceAppend(buffer, "ring\n");  // the data area's end holds: the text wraps
         EXPECT_EQ(buffer->used, strlen("ring\n") + 1 + strlen("1/5/2026 0:0:0:0 - "));
         buffer->capacity = QX_TRACE_CAPACITY;
     }},
    {"trace buffer used past its capacity", "ntkrnl_print.cpp", "old <= capacity",
     [](HostLayer& layer) {
         TraceRingBuffer* buffer = qx_wrap_get_trace_buffer(layer.ext());
         buffer->used = buffer->capacity + 1;
         buffer->magic[QX_TRACE_LINE_START_BYTE] = 0;
         NtkrnlTraceAppend(buffer, "x");
         EXPECT_EQ(buffer->used, 2u);  // wrapped to the data area's start
     }},
    {"journal buffer with more capacity than its data area", "ntkrnl_journal.cpp", "capacity <= QX_TRACE_CAPACITY",
     [](HostLayer& layer) {
         JournalBuffer* buffer = qx_wrap_get_journal_buffer(layer.ext(), NTKRNL_JOURNAL_BLOCK);
         ASSERT_NE(buffer, nullptr);
         buffer->capacity = QX_TRACE_CAPACITY + 1;
         NtkrnlJournalWrite(buffer, &buffer->workItem);  // no file open: nothing written, buffer freed
         EXPECT_EQ(layer.ext()->journalBuffer[NTKRNL_JOURNAL_BLOCK], nullptr);
     }},
    {"large block with tracked bytes that are not the pool and large bytes", "ntkrnl_memory.cpp",
     "byte_counts_consistent(ext)",
     [](HostLayer& layer) {
         layer.ext()->trackedBytes += 8;
         EXPECT_NE(NtkrnlMalloc(layer.ext(), PAGE_SIZE, kLargeBlockMode, 0), nullptr);
         layer.ext()->trackedBytes -= 8;
     }},
    {"minimal arena asked for all that is left", "ntkrnl_memory.cpp", "allocatedMemory",
     [](HostLayer& layer) {
         VirtualDeviceExtension* ext = layer.ext();
         const uint32_t left = ext->arenaAvailable;
         EXPECT_EQ(NtkrnlMalloc(ext, left, 0, 0), nullptr);  // a request must stay below what is left
         EXPECT_EQ(ext->arenaAvailable, left);
     },
     LayerOptions{.minimal = true}},
    {"work item without a routine", "ntkrnl_workitem.cpp", "record->routine != nullptr",
     [](HostLayer& layer) {
         NtkrnlWorkItemRecord record = {};
         EXPECT_FALSE(NtkrnlQueueWorkItem(layer.device(), &record));
         EXPECT_EQ(record.ioWorkItem, nullptr);
     }},
};
// The tiered-drive layer's own asserts are fired in tests/virtmini/layer/member_test.cpp, whose rig links
// the layer. Not fired anywhere:
// - layer/virtstor_flush.cpp, the trim work item's context, request and extension: the routine goes on to use
//   them, so a broken call would crash rather than answer.
// - layer/virtstor_deferred.cpp `slot < VIRTSTOR_DEFERRED_SLOTS`: a slot past the table writes past the records.
// - layer/ntkrnl_scsi.cpp `expected == BlockAbandoned`: the block's owner word is private to the command path;
//   only a forged request reaches it.
// - layer/ntkrnl_pool.cpp, a chunk's items within its bytes: the slack per item is a constant above the header.
// - layer/ntkrnl_op.cpp, the processor number: the kernel numbers processors below the table's 64.
// - layer/qx_wrap_remap.cpp, a piece of whole member blocks: the piece then goes to the member as a command, so a
//   broken call needs a bound member, which this host layer has not.
// - layer/virtstor_deferred.cpp, a log request of less than a block: refused before it is parked, and the
//   routine goes on to complete the request through StorPort.

}  // namespace

TEST(FrameAsserts, BrokenContractsAreReportedWithFileAndLine)
{
    for (const BrokenCall& call : kBrokenCalls) {
        SCOPED_TRACE(call.name);
        HostLayer layer(sim::MachineConfig{}, call.options);
        sim::clear_violations();
        sim::clear_assertions();
        call.run(layer);
        ASSERT_EQ(sim::violation_count(sim::Rule::FailedAssert), 1u);
        const std::string text = pellmor::last_failed_assert_text();
        EXPECT_TRUE(pellmor::names_source_line(text, "virtmini/", call.file)) << text;
        EXPECT_NE(text.find(std::string(": ") + call.expression), std::string::npos) << text;
        ASSERT_EQ(sim::assertions().size(), 1u);
        EXPECT_EQ(sim::assertions()[0].expression, call.expression);
        sim::acknowledge_failed_asserts();
        sim::clear_violations();
    }
}
