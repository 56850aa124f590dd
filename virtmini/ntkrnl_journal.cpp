// The block and meta journals: text buffers written to numbered files by work items.
#include <cstdio>
#include <cstring>

#include "ntddk.h"
#include "ntkrnl.h"
#include "storport.h"
#include "virtstor.h"

// A writer that cannot take its journal's busy flag within this many tries (1 us apart) drops the
// buffer.
static constexpr uint32_t JournalBusyTries = 2000000;
static constexpr ULONG JournalBusyStallUs = 1;
// Both names have 44 characters before the number; with at most 11 for a signed 32-bit number, 4
// for the extension and the NUL they need 60 bytes.
static constexpr size_t JournalNameBytes = 64;
// Buffers a file takes before the journal moves on to the next file.
static constexpr uint16_t JournalBuffersPerFile = 31;

struct JournalKind {
    const char* fileName;
    const char* startName;
    const char* writeName;
    const char* sequenceWord;
};

// Indexed by NTKRNL_JOURNAL_BLOCK and NTKRNL_JOURNAL_META, as are the layer's journal and
// journalBuffer arrays, so the order here must follow those numbers.
static const JournalKind Journals[NTKRNL_JOURNAL_COUNT] = {
    {"\\DosDevices\\F:\\Journal\\winjnl\\qxblockjournal%d.txt", "NtkrnlStartJournal", "NtkrnlJournalWrite", "Journal"},
    {"\\DosDevices\\F:\\Journal\\winjnl\\qxcachejournal%d.txt", "NtkrnlStartMetaJournal", "NtkrnlMetaJournalWrite",
     "MetaJournal"},
};

static void set_file_position(HANDLE file, int64_t position, NTSTATUS* result)
{
    IO_STATUS_BLOCK iosb;
    FILE_POSITION_INFORMATION info;
    info.CurrentByteOffset.QuadPart = position;
    *result = ZwSetInformationFile(file, &iosb, &info, sizeof(info), FilePositionInformation);
}

// Opens the journal's next numbered file and reports whether one is open afterwards; a file that
// is open already is left alone. count_buffer also uses it to move on, and has to close the old
// file first.
static bool start_journal(VirtualDeviceExtension* ext, uint32_t which)
{
    NtkrnlJournal* journal = &ext->journal[which];
    const JournalKind& kind = Journals[which];
    if (journal->file != nullptr) {
        return true;
    }
    // Files are numbered 0 to depth - 1, then from 0 again.
    const uint32_t depth = ext->journalDepth;
    // Depth 3 gives files 0, 1, 2 and then 0 again, since index 3 exceeds 2. Depth 0 is tested
    // first because depth - 1 would wrap to the largest number; file 0 is then reused each time.
    const uint32_t number = (depth == 0 || journal->index > depth - 1) ? 0 : journal->index;
    // Advanced before the open, so a failed attempt uses up its number too.
    journal->index = number + 1;

    char name[JournalNameBytes];
    snprintf(name, sizeof(name), kind.fileName, static_cast<int32_t>(number));
    ANSI_STRING ansiName;
    UNICODE_STRING wideName;
    RtlInitAnsiString(&ansiName, name);
    // TRUE has the conversion allocate the wide buffer, which is why RtlFreeUnicodeString follows
    // the open whether or not the open succeeded.
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wideName, &ansiName, TRUE))) {
        return false;
    }
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle is not tied to the process that opened the file, so the work items can use
    // it from a system thread.
    InitializeObjectAttributes(&attributes, &wideName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE file = nullptr;
    // FILE_OPEN_IF takes an existing file without truncating it, so a reused number is overwritten
    // from its beginning. Synchronous access makes ZwWriteFile return with its byte count settled.
    NTSTATUS status = ZwCreateFile(&file, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    RtlFreeUnicodeString(&wideName);
    if (!NT_SUCCESS(status)) {
        NtkrnlDebugPrint("%s: ZwCreateFile failed: status: %X...\n", kind.startName, static_cast<uint32_t>(status));
        journal->file = nullptr;
        return false;
    }
    // Writing starts at the file's beginning.
    journal->position = 0;
    set_file_position(file, 0, &status);
    if (!NT_SUCCESS(status)) {
        NtkrnlDebugPrint("%s: Failed to initialize file position: status: %X...\n", kind.startName,
                         static_cast<uint32_t>(status));
        ZwClose(file);
        journal->file = nullptr;
        return false;
    }
    // Stored last: a non-null file is what the start, write and stop paths take as an open
    // journal.
    journal->file = file;
    NtkrnlDebugPrint("%s: Got journal file handle: %X...\n", kind.startName,
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file)));
    return true;
}

bool NtkrnlStartJournal(VirtualDeviceExtension* extension) { return start_journal(extension, NTKRNL_JOURNAL_BLOCK); }

bool NtkrnlStartMetaJournal(VirtualDeviceExtension* extension)
{
    return start_journal(extension, NTKRNL_JOURNAL_META);
}

static void close_journal_file(NtkrnlJournal* journal)
{
    if (journal->file != nullptr) {
        ZwClose(journal->file);
        journal->file = nullptr;
    }
}

// Frees a buffer the writer is done with. The layer forgets it first, so nobody appends to freed
// memory; the IO work item that ran the writer goes with it.
static void release_journal_buffer(VirtualDeviceExtension* ext, uint32_t which, JournalBuffer* buffer,
                                   NtkrnlWorkItemRecord* item)
{
    // Clears the slot only while it still names this buffer, so a buffer put there since stays in
    // place.
    JournalBuffer* expected = buffer;
    __atomic_compare_exchange_n(&ext->journalBuffer[which], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    // The record lies in the buffer's own header when NtkrnlStopJournals queued it, so its work
    // item has to be freed before the buffer's memory goes.
    if (item->ioWorkItem != nullptr) {
        IoFreeWorkItem(item->ioWorkItem);
        item->ioWorkItem = nullptr;
    }
    NtkrnlLayerFreePool(ext, buffer, QX_TAG_ENGINE);
}

// Makes the caller the journal's one writer, or gives up with false after about two seconds of
// stalling. The acquire order pairs with the release store at the end of journal_write, so file,
// position and counters are seen as the last writer left them.
static bool take_journal(NtkrnlJournal* journal)
{
    for (uint32_t tries = 0; tries < JournalBusyTries; ++tries) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&journal->busy, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return true;
        }
        KeStallExecutionProcessor(JournalBusyStallUs);
    }
    return false;
}

// The strings of the data area, one after another without their NULs, written at the file position.
static void write_strings(NtkrnlJournal* journal, const JournalKind& kind, JournalBuffer* buffer)
{
    const char* data = NtkrnlTraceData(buffer);
    uint32_t capacity = buffer->capacity;
    // A capacity of 0 writes nothing; one beyond the data area is cut down so that the scan stays
    // inside the buffer.
    ASSERT(capacity <= QX_TRACE_CAPACITY);
    if (capacity > QX_TRACE_CAPACITY) {
        capacity = QX_TRACE_CAPACITY;
    }
    uint32_t consumed = 0;
    while (consumed < capacity && journal->file != nullptr) {
        // Bounded, because the last text may run to the end without a NUL, as the fill of
        // NtkrnlStopJournals does. For the texts ab and cde, consumed goes 0, 3, 7 while the file
        // gets 2 and 3 bytes.
        const uint32_t length = static_cast<uint32_t>(strnlen(data + consumed, capacity - consumed));
        if (length == 0) {
            NtkrnlDebugPrint("%s: Zero-length string...\n", kind.writeName);
            break;
        }
        IO_STATUS_BLOCK iosb;
        iosb.Information = 0;
        LARGE_INTEGER offset;
        offset.QuadPart = journal->position;
        NTSTATUS status = ZwWriteFile(journal->file, nullptr, nullptr, nullptr, &iosb,
                                      const_cast<char*>(data + consumed), length, &offset, nullptr);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (iosb.Information == 0) {
            NtkrnlDebugPrint("%s: Zero-bytes written...\n", kind.writeName);
            break;
        }
        journal->position += static_cast<int64_t>(iosb.Information);
        set_file_position(journal->file, journal->position, &status);
        ++journal->stringCount;
        consumed += length + 1;
    }
}

// A final buffer closes the journal; a file that has taken its share of buffers is ended and the next
// one opened.
static void count_buffer(VirtualDeviceExtension* ext, uint32_t which, const JournalBuffer* buffer)
{
    NtkrnlJournal* journal = &ext->journal[which];
    const JournalKind& kind = Journals[which];
    ++journal->sequence;
    if (buffer->finalBuffer) {
        journal->sequence = 0;
        journal->stringCount = 0;
        journal->noTraceCount = 0;
        close_journal_file(journal);
    } else if (journal->sequence > JournalBuffersPerFile) {
        LARGE_INTEGER position;
        position.QuadPart = journal->position;
        NtkrnlDebugPrint("%s: %s sequence complete: LowPart: %X: HighPart: %X: Sequence: %d: StringCount: %d: "
                         "noTraceCount: %d...\n",
                         kind.writeName, kind.sequenceWord, position.LowPart, static_cast<uint32_t>(position.HighPart),
                         journal->sequence - 1, journal->stringCount, journal->noTraceCount);
        journal->noTraceCount = 0;
        // Closed first, as start_journal returns at once while a file is open. If the next file
        // cannot be opened, file stays null, later buffers are counted without being written, and
        // the next full count tries again.
        close_journal_file(journal);
        journal->sequence = 0;
        journal->stringCount = 0;
        start_journal(ext, which);
    }
}

// Common writer of both journals, run from a work item that hands over the buffer; the buffer is
// released on either path.
static void journal_write(uint32_t which, JournalBuffer* buffer, NtkrnlWorkItemRecord* item)
{
    VirtualDeviceExtension* ext = buffer->owner;
    NtkrnlJournal* journal = &ext->journal[which];
    const JournalKind& kind = Journals[which];
    if (!take_journal(journal)) {
        NtkrnlDebugPrint("%s: Exhausted retries...\n", kind.writeName);
        release_journal_buffer(ext, which, buffer, item);
        return;
    }
    write_strings(journal, kind, buffer);
    count_buffer(ext, which, buffer);
    release_journal_buffer(ext, which, buffer, item);
    __atomic_store_n(&journal->busy, 0u, __ATOMIC_RELEASE);
}

void NtkrnlJournalWrite(void* record, NtkrnlWorkItemRecord* item)
{
    journal_write(NTKRNL_JOURNAL_BLOCK, static_cast<JournalBuffer*>(record), item);
}

void NtkrnlMetaJournalWrite(void* record, NtkrnlWorkItemRecord* item)
{
    journal_write(NTKRNL_JOURNAL_META, static_cast<JournalBuffer*>(record), item);
}

// The start results are not passed on: a journal that could not be opened keeps a null file, and
// NtkrnlStopJournals passes over it.
void NtkrnlStartJournals(VirtualDeviceExtension* extension, uint32_t depth)
{
    extension->journalDepth = depth;
    extension->journal[NTKRNL_JOURNAL_BLOCK].index = 0;
    NtkrnlDebugPrint("VirtStorStartJournal: JournalDepth: %d...\n", depth);
    NtkrnlStartJournal(extension);
    NtkrnlStartMetaJournal(extension);
}

void NtkrnlStopJournals(VirtualDeviceExtension* extension)
{
    NtkrnlDebugPrint("VirtStorStopJournal: Current JournalId: %d...\n", extension->journal[NTKRNL_JOURNAL_BLOCK].index);
    static NtkrnlWorkItemFn* const writers[NTKRNL_JOURNAL_COUNT] = {NtkrnlJournalWrite, NtkrnlMetaJournalWrite};
    PDEVICE_OBJECT device = extension->driverObject != nullptr ? extension->driverObject->DeviceObject : nullptr;
    for (uint32_t which = 0; which < NTKRNL_JOURNAL_COUNT; ++which) {
        if (extension->journal[which].file == nullptr) {
            continue;
        }
        JournalBuffer* buffer = qx_wrap_get_journal_buffer(extension, which);
        // A final buffer is already on its way to the writer (a second stop before it ran).
        if (buffer == nullptr || buffer->finalBuffer) {
            continue;
        }
        // What was not written yet is filled, so the file shows the buffer's full extent.
        const uint32_t used = buffer->used < QX_TRACE_CAPACITY ? buffer->used : QX_TRACE_CAPACITY;
        // With 1,000 bytes used, 1,999,296 colons follow and no NUL ends them; write_strings stops
        // at the capacity instead.
        memset(NtkrnlTraceData(buffer) + used, ':', QX_TRACE_CAPACITY - used);
        // The flag and the record are complete before queueing, since the writer may run at once
        // and free the buffer; nothing here touches it afterwards.
        buffer->finalBuffer = 1;
        buffer->workItem.routine = writers[which];
        buffer->workItem.context = buffer;
        NtkrnlQueueWorkItem(device, &buffer->workItem);
    }
}
