// Debug print and the trace ring buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_layer.h"

namespace {

// The default machine boots at 2026-01-05 00:00:00 (local time = system time).
const std::string kBootStamp = "1/5/2026 0:0:0:0 - ";

// The layer's trace buffer, published and emptied of what the layer's bring-up printed.
TraceRingBuffer* publishTraceBuffer(HostLayer& layer)
{
    TraceRingBuffer* buffer = qx_wrap_get_trace_buffer(layer.ext());
    TraceBufferGlobal = buffer;
    buffer->used = 0;
    buffer->writePointer = NtkrnlTraceData(buffer);
    buffer->magic[15] = ' ';
    return buffer;
}

}  // namespace

TEST(HostPrint, TraceBufferLayout)
{
    HostLayer layer(sim::MachineConfig{}, LayerOptions{.traceBuffer = false});
    TraceRingBuffer* buffer = publishTraceBuffer(layer);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(qx_wrap_get_trace_buffer(layer.ext()), buffer);  // created once
    EXPECT_EQ(std::string(buffer->magic, 16), "QX_TRACE_BUFFER ");
    EXPECT_EQ(buffer->capacity, 2000296u);
    EXPECT_EQ(buffer->used, 0u);
    EXPECT_EQ(buffer->writePointer, reinterpret_cast<char*>(buffer) + 208);
    EXPECT_EQ(sim::pool_blocks_with_tag(sim::tag("qxtd")), 1u);

    JournalBuffer* block = qx_wrap_get_journal_buffer(layer.ext(), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block->magic, 16), "QX_JRNAL_BUFFER ");
    EXPECT_NE(qx_wrap_get_journal_buffer(layer.ext(), 1), block);
    EXPECT_EQ(qx_wrap_get_journal_buffer(layer.ext(), 2), nullptr);

    // A buffer whose capacity was lost gets it back.
    buffer->capacity = 0;
    EXPECT_EQ(qx_wrap_get_trace_buffer(layer.ext()), buffer);
    EXPECT_EQ(buffer->capacity, 2000296u);
}

TEST(HostPrint, LineStartRulesAndTimeStamps)
{
    HostLayer layer;
    TraceRingBuffer* buffer = publishTraceBuffer(layer);
    NtkrnlDebugPrint("first %d", 1);
    NtkrnlDebugPrint("%s\n", "rest of the line");
    qx_printk("next line\n");
    qx_printk("a");
    qx_printk("b");

    const std::vector<std::string> texts = HostLayer::ringTexts(buffer);
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], kBootStamp + "first 1");
    EXPECT_EQ(texts[1], "rest of the line\n");
    EXPECT_EQ(texts[2], kBootStamp + "next line\n");
    EXPECT_EQ(texts[3], kBootStamp + "a");
    EXPECT_EQ(texts[4], "b");
    uint32_t expectedUsed = 0;
    for (const std::string& t : texts) {
        expectedUsed += static_cast<uint32_t>(t.size()) + 1;
    }
    EXPECT_EQ(buffer->used, expectedUsed);
    EXPECT_EQ(buffer->writePointer, NtkrnlTraceData(buffer) + expectedUsed);

    // The debugger gets the line itself, without the stamp: the layer through StorPort, the engine
    // through the kernel's debug print.
    bool storport = false;
    bool kernel = false;
    for (const sim::DebugLine& line : sim::debug_lines()) {
        storport |= line.source == sim::DebugLine::Source::StorPort && line.text == "first 1";
        kernel |= line.source == sim::DebugLine::Source::DbgPrint && line.text == "next line\n";
    }
    EXPECT_TRUE(storport);
    EXPECT_TRUE(kernel);
}

TEST(HostPrint, LinesAreCutAt255Characters)
{
    HostLayer layer;
    TraceRingBuffer* buffer = publishTraceBuffer(layer);
    const std::string longText(300, 'x');
    NtkrnlDebugPrint("%s", longText.c_str());
    qx_printk("%s!", longText.c_str());
    qx_printk_level("%s?", longText.c_str());

    const std::vector<std::string> texts = HostLayer::ringTexts(buffer);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], kBootStamp + std::string(255, 'x'));
    EXPECT_EQ(texts[1], std::string(255, 'x'));  // the first line had no line feed
    EXPECT_EQ(texts[2], std::string(255, 'x'));
    for (const sim::DebugLine& line : sim::debug_lines()) {
        EXPECT_LE(line.text.size(), 255u);
    }
}

TEST(HostPrint, DisplayLevelGatesOnlyTheLevelledPrint)
{
    HostLayer layer;
    TraceRingBuffer* buffer = publishTraceBuffer(layer);
    layer.root()->display_lvl = 3;
    qx_printk_level("hidden\n");
    EXPECT_EQ(buffer->used, 0u);
    EXPECT_EQ(HostLayer::debugText().find("hidden"), std::string::npos);
    qx_printk("shown\n");
    layer.root()->display_lvl = 2;
    qx_printk_level("levelled\n");
    const std::vector<std::string> texts = HostLayer::ringTexts(buffer);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], kBootStamp + "shown\n");
    EXPECT_EQ(texts[1], kBootStamp + "levelled\n");
}

TEST(HostPrint, RingWrapsWithBlankFill)
{
    HostLayer layer;
    TraceRingBuffer* buffer = publishTraceBuffer(layer);
    char* data = NtkrnlTraceData(buffer);
    memset(data, 'o', buffer->capacity);  // stands for older text
    // Leave 10 bytes of room: "0123456789" and its NUL need 11.
    buffer->used = buffer->capacity - 10;
    buffer->writePointer = data + buffer->used;
    buffer->magic[15] = 0;  // continuing a line: no stamp
    NtkrnlDebugPrint("0123456789");

    EXPECT_EQ(buffer->used, 11u);
    EXPECT_EQ(buffer->writePointer, data + 11);
    EXPECT_STREQ(data, "0123456789");
    EXPECT_EQ(std::string(data + buffer->capacity - 10, 10), std::string(10, ' '));
    EXPECT_EQ(data[11], 'o');  // the older text behind it is still there

    // A text that fits exactly takes the room to the last byte.
    buffer->used = buffer->capacity - 11;
    buffer->writePointer = data + buffer->used;
    buffer->magic[15] = 0;
    NtkrnlDebugPrint("abcdefghij");
    EXPECT_EQ(buffer->used, buffer->capacity);
    EXPECT_STREQ(data + buffer->capacity - 11, "abcdefghij");
    // The next one wraps with no room to blank.
    buffer->magic[15] = 0;
    NtkrnlDebugPrint("z");
    EXPECT_EQ(buffer->used, 2u);
    EXPECT_STREQ(data, "z");
}

TEST(HostPrint, NoLayerNoBuffer)
{
    HostLayer layer(sim::MachineConfig{}, LayerOptions{.publishRoot = false, .traceBuffer = false});
    // Without a trace buffer published the layer's lines reach the debugger only.
    NtkrnlDebugPrint("debugger only\n");
    EXPECT_NE(HostLayer::debugText().find("debugger only"), std::string::npos);
    EXPECT_EQ(layer.ext()->traceBuffer, nullptr);

    // Without a root the engine's prints use the layer record, creating its buffer.
    qx_printk("through the layer\n");
    ASSERT_NE(layer.ext()->traceBuffer, nullptr);
    EXPECT_EQ(HostLayer::ringTexts(layer.ext()->traceBuffer).size(), 1u);

    // With neither, nothing happens.
    VirtualDeviceExtension* saved = VirtStorDevExt;
    VirtStorDevExt = nullptr;
    sim::clear_debug_lines();
    qx_printk("nowhere\n");
    EXPECT_TRUE(sim::debug_lines().empty());
    VirtStorDevExt = saved;
}

TEST(HostPrint, EnginePrintWithoutPoolReachesOnlyTheDebugger)
{
    HostLayer layer(sim::MachineConfig{}, LayerOptions{.traceBuffer = false});
    sim::fail_allocations_with_tag(sim::tag("qxtd"));
    qx_printk("no buffer\n");
    sim::clear_fail_rules();
    EXPECT_EQ(layer.ext()->traceBuffer, nullptr);
    EXPECT_NE(HostLayer::debugText().find("no buffer"), std::string::npos);
}

// The layer's own prints take no flag, so appends race; every copy must stay inside the data area and
// each stored text must stay whole.
TEST(HostPrint, RacingAppendsStayInsideTheDataArea)
{
    sim::MachineConfig config;
    config.mode = sim::Mode::FreeRunning;
    config.processors = 4;
    HostLayer layer(config);
    TraceRingBuffer* buffer = publishTraceBuffer(layer);
    char* data = NtkrnlTraceData(buffer);
    // Start close to the end so the writers wrap while they race.
    buffer->used = buffer->capacity - 1000;
    buffer->writePointer = data + buffer->used;
    const uint8_t* tail = reinterpret_cast<const uint8_t*>(data) + buffer->capacity;
    const uint32_t spare = QX_TRACE_BUFFER_BYTES - QX_TRACE_HEADER_BYTES - buffer->capacity;

    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    for (int t = 0; t < kThreads; ++t) {
        sim::spawn([t] {
            for (int i = 0; i < kLines; ++i) {
                if (t % 2 == 0) {
                    NtkrnlDebugPrint("writer %d line %03d ----------------------------------------\n", t, i);
                } else {
                    qx_printk("writer %d line %03d ----------------------------------------\n", t, i);
                }
            }
        });
    }
    ASSERT_TRUE(sim::run_until_idle());
    EXPECT_LE(buffer->used, buffer->capacity);
    for (uint32_t i = 0; i < spare; ++i) {
        EXPECT_EQ(tail[i], 0) << "byte " << i << " past the data area";
    }
    const size_t lineLength = std::string("writer 0 line 000 ").size() + 40 + 1;
    const std::vector<std::string> texts = HostLayer::ringTexts(buffer);
    EXPECT_GT(texts.size(), 0u);
    for (const std::string& text : texts) {
        const size_t at = text.find("writer ");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.size() - at, lineLength) << text;
    }
}
