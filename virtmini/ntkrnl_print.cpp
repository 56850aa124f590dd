// Debug print, the trace ring buffer and the text buffers of the journals.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ntddk.h"
#include "ntkrnl.h"
#include "qx_engine.h"
#include "storport.h"
#include "virtstor.h"

// Build-time switch: the layer's lines go to the kernel's debug print instead of StorPort's.
static constexpr bool UseDbgPrint = false;

// Tries at the print flag before a line is dropped; the tries do not wait, so prints stay callable up
// to DISPATCH_LEVEL.
static constexpr uint32_t PrintFlagTries = 2048;

// The engine's levelled print is dropped above this display level.
static constexpr int32_t MaxPrintedDisplayLevel = 2;

// Receives a copy of each line passed to NtkrnlDebugOutput; while it is null those lines reach the
// debug print alone. It does not own the buffer: NtkrnlFreeTraceBuffers clears it when it points
// at the buffer being freed.
TraceRingBuffer* TraceBufferGlobal = nullptr;

// Serialises the engine's prints (qx_printk_level, qx_printk) with each other.
static uint32_t PrintFlag = 0;

// The trailing blank matters: it is the line-start mark NtkrnlTraceAppend tests, so the first text
// put into a fresh buffer gets a time stamp.
static const char TraceMagic[17] = "QX_TRACE_BUFFER ";
static const char JournalMagic[17] = "QX_JRNAL_BUFFER ";

// A line is at most 255 characters; longer output is cut, never overrun.
static void NtkrnlFormatLine(char (&line)[QX_LINE_BYTES], const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
static void NtkrnlFormatLine(char (&line)[QX_LINE_BYTES], const char* format, va_list args)
{
    // Zeroing first leaves an empty, terminated string should vsnprintf fail before it has written
    // anything.
    memset(line, 0, sizeof(line));
    const int n = vsnprintf(line, sizeof(line), format, args);
    if (n < 0 || n >= static_cast<int>(sizeof(line)) - 1) {
        line[sizeof(line) - 1] = 0;
    }
}

// ---- ring buffers ----------------------------------------------------------------------------------

static void NtkrnlResetTextBuffer(TraceRingBuffer* buffer)
{
    // Only the pointer and the capacity are set; `used` keeps its value, and that is what decides
    // where the next append lands.
    __atomic_store_n(&buffer->writePointer, NtkrnlTraceData(buffer), __ATOMIC_RELAXED);
    __atomic_store_n(&buffer->capacity, QX_TRACE_CAPACITY, __ATOMIC_RELAXED);
}

// Returns an unpublished buffer, or null when the pool has none. The block is counted in
// layerAllocations here, so a caller that discards it must take the count back.
static TraceRingBuffer* NtkrnlCreateTextBuffer(VirtualDeviceExtension* extension, const char* magic)
{
    void* memory = NtkrnlLayerAllocatePool(extension, QX_TRACE_BUFFER_BYTES, QX_TAG_ENGINE);
    if (memory == nullptr) {
        return nullptr;
    }
    memset(memory, 0, QX_TRACE_BUFFER_BYTES);
    TraceRingBuffer* buffer = static_cast<TraceRingBuffer*>(memory);
    memcpy(buffer->magic, magic, sizeof(buffer->magic));
    buffer->owner = extension;
    buffer->used = 0;
    NtkrnlResetTextBuffer(buffer);
    __atomic_add_fetch(&extension->layerAllocations, 1u, __ATOMIC_RELAXED);
    return buffer;
}

// Returns the buffer in *slot, creating it when missing. Two creators racing keep the first buffer
// published; the loser's goes back to the pool.
static TraceRingBuffer* NtkrnlGetTextBuffer(VirtualDeviceExtension* extension, TraceRingBuffer** slot,
                                            const char* magic)
{
    TraceRingBuffer* buffer = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (buffer == nullptr) {
        TraceRingBuffer* fresh = NtkrnlCreateTextBuffer(extension, magic);
        if (fresh == nullptr) {
            return nullptr;
        }
        // A failed exchange stores the winner's pointer in `buffer`, so both branches leave
        // `buffer` naming the published one.
        if (__atomic_compare_exchange_n(slot, &buffer, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            buffer = fresh;
        } else {
            NtkrnlLayerFreePool(extension, fresh, QX_TAG_ENGINE);
            __atomic_sub_fetch(&extension->layerAllocations, 1u, __ATOMIC_RELAXED);
        }
    }
    // A zero capacity would make every append drop its text, so the buffer is made usable again
    // before it is handed out.
    if (__atomic_load_n(&buffer->capacity, __ATOMIC_RELAXED) == 0) {
        NtkrnlResetTextBuffer(buffer);
    }
    return buffer;
}

TraceRingBuffer* qx_wrap_get_trace_buffer(VirtualDeviceExtension* extension)
{
    if (extension == nullptr) {
        return nullptr;
    }
    return NtkrnlGetTextBuffer(extension, &extension->traceBuffer, TraceMagic);
}

JournalBuffer* qx_wrap_get_journal_buffer(VirtualDeviceExtension* extension, uint32_t which)
{
    // `which` indexes journalBuffer directly, so the bound must be checked before the slot's
    // address is formed.
    if (extension == nullptr || which > NTKRNL_JOURNAL_META) {
        return nullptr;
    }
    return NtkrnlGetTextBuffer(extension, &extension->journalBuffer[which], JournalMagic);
}

// Stores one text, with its terminator, as a single piece: a text that does not fit in the space
// left goes whole to the start of the data area. Text that begins a line is prefixed with the
// local date and time.
void NtkrnlTraceAppend(TraceRingBuffer* buffer, const char* line)
{
    LARGE_INTEGER systemTime;
    LARGE_INTEGER localTime;
    TIME_FIELDS fields;
    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    RtlTimeToTimeFields(&localTime, &fields);

    // The magic's last byte: blank when this text begins a line.
    uint8_t* lineStart = reinterpret_cast<uint8_t*>(&buffer->magic[QX_TRACE_LINE_START_BYTE]);
    char stored[QX_STORED_LINE_BYTES];
    if (__atomic_load_n(lineStart, __ATOMIC_RELAXED) != 0) {
        snprintf(stored, sizeof(stored), "%d/%d/%d %d:%d:%d:%d - %s", fields.Month, fields.Day, fields.Year,
                 fields.Hour, fields.Minute, fields.Second, fields.Milliseconds, line);
    } else {
        snprintf(stored, sizeof(stored), "%s", line);
    }
    // Sets the mark for the next append. After "abc" it is 0, so a following "def\n" continues the
    // line without a stamp; that newline makes it blank again, and the text after it is stamped.
    __atomic_store_n(lineStart, static_cast<uint8_t>(strchr(line, '\n') != nullptr ? ' ' : 0), __ATOMIC_RELAXED);

    // The terminator is counted and copied too: "ab" takes 3 bytes.
    const uint32_t n = static_cast<uint32_t>(strlen(stored)) + 1;
    uint32_t capacity = __atomic_load_n(&buffer->capacity, __ATOMIC_RELAXED);
    ASSERT(capacity <= QX_TRACE_CAPACITY);
    if (capacity > QX_TRACE_CAPACITY) {
        capacity = QX_TRACE_CAPACITY;
    }
    if (n > capacity) {
        return;
    }

    // Appends may race (the layer's own prints take no flag): each writer reserves its range by
    // compare-and-swap on `used`, bounded by the capacity, so no copy leaves the data area.
    char* data = NtkrnlTraceData(buffer);
    uint32_t old = __atomic_load_n(&buffer->used, __ATOMIC_RELAXED);
    ASSERT(old <= capacity);  // a buffer past its capacity wraps below
    uint32_t offset;
    uint32_t next;
    bool wrap;
    do {
        // Testing old < capacity first keeps the unsigned subtraction from going below zero. With
        // 10 bytes left, a text of 10 still fits and moves `used` to the capacity; a text of 11
        // wraps to offset 0 and `used` becomes 11.
        wrap = !(old < capacity && n <= capacity - old);
        offset = wrap ? 0 : old;
        next = offset + n;
    } while (!__atomic_compare_exchange_n(&buffer->used, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    // Blanks the tail the wrapped text skipped, so no remains of an earlier lap stay there. When
    // `used` stood exactly at the capacity there is no tail.
    if (wrap && old < capacity) {
        memset(data + old, ' ', capacity - old);
    }
    memcpy(data + offset, stored, n);
    // Appends reserve their space through `used` alone, so the order in which racing writers store
    // this pointer does not affect where text goes.
    __atomic_store_n(&buffer->writePointer, data + next, __ATOMIC_RELAXED);
}

void NtkrnlFreeTraceBuffers(VirtualDeviceExtension* extension)
{
    if (extension == nullptr) {
        return;
    }
    // Swapping the slot to null takes the buffer out before it is freed, so a second call finds
    // nothing to free.
    TraceRingBuffer* trace = __atomic_exchange_n(&extension->traceBuffer, nullptr, __ATOMIC_ACQ_REL);
    if (trace != nullptr) {
        TraceRingBuffer* expected = trace;
        // Done ahead of the free, so that later debug output does not pick up the old pointer. The
        // compare leaves the global alone when it names another buffer.
        __atomic_compare_exchange_n(&TraceBufferGlobal, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        NtkrnlLayerFreePool(extension, trace, QX_TAG_ENGINE);
    }
    for (JournalBuffer*& slot : extension->journalBuffer) {
        JournalBuffer* journal = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQ_REL);
        if (journal != nullptr) {
            NtkrnlLayerFreePool(extension, journal, QX_TAG_ENGINE);
        }
    }
}

// ---- prints ----------------------------------------------------------------------------------------

void NtkrnlDebugOutput(const char* line)
{
    if (UseDbgPrint) {
        DbgPrint("%s", line);
    } else {
        // The line is passed as an argument, never as the format, because it may itself contain
        // percent signs.
        StorPortDebugPrint(0, const_cast<PCCHAR>("%s"), line);
    }
    TraceRingBuffer* buffer = __atomic_load_n(&TraceBufferGlobal, __ATOMIC_ACQUIRE);
    if (buffer != nullptr) {
        NtkrnlTraceAppend(buffer, line);
    }
}

void NtkrnlDebugPrint(const char* format, ...)
{
    char line[QX_LINE_BYTES];
    va_list args;
    va_start(args, format);
    NtkrnlFormatLine(line, format, args);
    va_end(args);
    NtkrnlDebugOutput(line);
}

// Discards the print, though the caller still evaluates the arguments.
void NtkrnlNullPrint(uint32_t level, const char* format, ...)
{
    (void)level;
    (void)format;
}

void qx_wrap_trace_write(const char* line)
{
    // With no extension the line is dropped entirely, before the debug print as well.
    VirtualDeviceExtension* extension = NtkrnlDefaultExtension();
    if (extension == nullptr) {
        return;
    }
    DbgPrint("%s", line);
    // The first line written creates the trace buffer; if that fails, the line has still gone to
    // the debug print.
    TraceRingBuffer* buffer = qx_wrap_get_trace_buffer(extension);
    if (buffer != nullptr) {
        NtkrnlTraceAppend(buffer, line);
    }
}

static void qx_vprintk(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Formats and writes one line while holding PrintFlag. The flag is not recursive: a print made by
// the holder itself would use up its tries and be dropped.
static void qx_vprintk(const char* format, va_list args)
{
    bool taken = false;
    for (uint32_t tries = 0; tries < PrintFlagTries && !taken; ++tries) {
        // Must be set afresh on each try: a failed exchange overwrites it with 1, and the next try
        // would then match a flag that is still held.
        uint32_t expected = 0;
        taken = __atomic_compare_exchange_n(&PrintFlag, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    }
    if (!taken) {
        return;
    }
    char line[QX_LINE_BYTES];
    NtkrnlFormatLine(line, format, args);
    qx_wrap_trace_write(line);
    __atomic_store_n(&PrintFlag, 0u, __ATOMIC_RELEASE);
}

void qx_assert_failed(const char* expression, const char* file, uint32_t line)
{
    RtlAssert((PVOID)expression, (PVOID)file, line, NULL);
}

// Unlike qx_printk_level, ignores the display level.
void qx_printk(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qx_vprintk(format, args);
    va_end(args);
}

void qx_printk_level(const char* format, ...)
{
    zid* root = __atomic_load_n(&qx_global_zid, __ATOMIC_ACQUIRE);
    // Level 2 still prints and level 3 does not. Before the engine root exists there is no level
    // to consult, so the line is printed.
    if (root != nullptr && __atomic_load_n(&root->display_lvl, __ATOMIC_RELAXED) > MaxPrintedDisplayLevel) {
        return;
    }
    va_list args;
    va_start(args, format);
    qx_vprintk(format, args);
    va_end(args);
}
