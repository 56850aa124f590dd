// Journal files and event-log entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>

#include "host_layer.h"

namespace fs = std::filesystem;

namespace {

// Owns a temporary directory for one test. Declare it before the HostLayer that writes into it:
// locals are destroyed in reverse order, so the layer is torn down before the directory is
// removed.
class JournalFiles {
public:
    JournalFiles()
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Test name and process id together keep tests that run at the same time in separate
        // processes out of each other's files.
        root_ = fs::path(::testing::TempDir()) / (std::string("journal_") + info->name() + "_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~JournalFiles() { fs::remove_all(root_); }

    std::string root() const { return root_.string(); }
    fs::path file(const std::string& name) const { return root_ / "F" / "Journal" / "winjnl" / name; }
    // A file that does not exist reads as an empty string, so a missing journal shows up as a
    // failed comparison and not as an exception.
    std::string read(const std::string& name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Removes the journal folders too and leaves only the root, so the next start has to work
    // without them.
    void clear() const { fs::remove_all(root_ / "F"); }

private:
    fs::path root_;
};

sim::MachineConfig withFiles(const JournalFiles& files)
{
    sim::MachineConfig config;
    config.file_root = files.root();
    return config;
}

}  // namespace

// Each start and stop writes each journal's buffer (its colon fill) to the next numbered file; the block
// journal restarts at file 0 with every start, the meta journal goes on: 0, 1, 0, 1 with a depth of 2.
TEST(HostJournal, StartStopCyclesThroughTheFiles)
{
    JournalFiles files;
    HostLayer layer(withFiles(files));
    VirtualDeviceExtension* ext = layer.ext();
    const std::string colons(QX_TRACE_CAPACITY, ':');
    for (int cycle = 0; cycle < 4; ++cycle) {
        // With the old files gone, whatever exists after the stop was written in this cycle; the
        // checks for absent files depend on it.
        files.clear();
        NtkrnlStartJournals(ext, 2);
        ASSERT_NE(ext->journal[NTKRNL_JOURNAL_BLOCK].file, nullptr);
        ASSERT_NE(ext->journal[NTKRNL_JOURNAL_META].file, nullptr);
        NtkrnlStartJournals(ext, 2);  // already open: nothing changes
        NtkrnlStopJournals(ext);
        // The stop only hands the buffers over. The files are complete, and the handles and buffer
        // pointers null, once the queued writers have run.
        ASSERT_TRUE(sim::run_until_idle());
        EXPECT_EQ(ext->journal[NTKRNL_JOURNAL_BLOCK].file, nullptr);
        EXPECT_EQ(ext->journal[NTKRNL_JOURNAL_META].file, nullptr);
        EXPECT_EQ(ext->journalBuffer[0], nullptr);
        EXPECT_EQ(ext->journalBuffer[1], nullptr);
        EXPECT_EQ(files.read("qxblockjournal0.txt"), colons) << cycle;
        EXPECT_FALSE(fs::exists(files.file("qxblockjournal1.txt")));
        // Cycles 0 to 3 expect meta files 0, 1, 0, 1, while the block journal is expected in file
        // 0 each time.
        const int meta = cycle % 2;
        EXPECT_EQ(files.read("qxcachejournal" + std::to_string(meta) + ".txt"), colons) << cycle;
        EXPECT_FALSE(fs::exists(files.file("qxcachejournal" + std::to_string(1 - meta) + ".txt"))) << cycle;
    }
    EXPECT_NE(HostLayer::debugText().find("VirtStorStartJournal: JournalDepth: 2...\n"), std::string::npos);
    // A second stop before the writers ran hands nothing over twice.
    files.clear();
    NtkrnlStartJournals(ext, 2);
    NtkrnlStopJournals(ext);
    NtkrnlStopJournals(ext);
    ASSERT_TRUE(sim::run_until_idle());
    EXPECT_EQ(files.read("qxblockjournal0.txt"), colons);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front().text;
    // Stopping with nothing open writes nothing.
    NtkrnlStopJournals(ext);
    ASSERT_TRUE(sim::run_until_idle());
    EXPECT_EQ(ext->journalBuffer[0], nullptr);
}

// Buffers that do not end the journal: 32 fill a file, then the next file is opened. The writer frees
// each buffer and the layer forgets it.
TEST(HostJournal, ThirtyTwoBuffersFillAFile)
{
    JournalFiles files;
    HostLayer layer(withFiles(files));
    VirtualDeviceExtension* ext = layer.ext();
    // Set by hand because NtkrnlStartJournal takes no depth, unlike NtkrnlStartJournals.
    ext->journalDepth = 2;
    ASSERT_TRUE(NtkrnlStartJournal(ext));
    std::string expected;
    for (int k = 0; k < 32; ++k) {
        JournalBuffer* buffer = qx_wrap_get_journal_buffer(ext, NTKRNL_JOURNAL_BLOCK);
        ASSERT_NE(buffer, nullptr);
        const std::string first = "entry " + std::to_string(k) + " ";
        // Two appends make one line: the expected text has a time stamp before the first and none
        // before the second. Each append still counts as a string of its own in the completion
        // message below.
        NtkrnlTraceAppend(buffer, first.c_str());
        NtkrnlTraceAppend(buffer, "done\n");
        expected += "1/5/2026 0:0:0:0 - " + first + "done\n";
        // Called directly and not queued, so the write is done on return and the next line can
        // check at once that the layer dropped the buffer.
        NtkrnlJournalWrite(buffer, &buffer->workItem);
        EXPECT_EQ(ext->journalBuffer[NTKRNL_JOURNAL_BLOCK], nullptr);
    }
    EXPECT_EQ(files.read("qxblockjournal0.txt"), expected);
    // The message gives the file's length in hex. A line has 32 characters for k below 10 and 33
    // from there on, so 10 * 32 + 22 * 33 = 1046 is printed as 416. Sequence counts from 0, so the
    // 32nd buffer is 31, and 32 buffers of two appends make 64 strings.
    EXPECT_NE(HostLayer::debugText().find("NtkrnlJournalWrite: Journal sequence complete: LowPart: " +
                                          [&] {
                                              char hex[16];
                                              snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(expected.size()));
                                              return std::string(hex);
                                          }() +
                                          ": HighPart: 0: Sequence: 31: StringCount: 64: noTraceCount: 0...\n"),
              std::string::npos);
    // The journal went on in file 1.
    EXPECT_NE(ext->journal[NTKRNL_JOURNAL_BLOCK].file, nullptr);
    // Files 0 and 1 have been opened, so index is one past the open file. It may therefore equal
    // the depth of 2 and is not itself a valid file number at that moment.
    EXPECT_EQ(ext->journal[NTKRNL_JOURNAL_BLOCK].index, 2u);
    EXPECT_EQ(ext->journal[NTKRNL_JOURNAL_BLOCK].sequence, 0u);
    EXPECT_TRUE(fs::exists(files.file("qxblockjournal1.txt")));
    NtkrnlStopJournals(ext);
    ASSERT_TRUE(sim::run_until_idle());
    // Nothing was appended after the switch, so file 1 holds just the one buffer written by the
    // stop, at its full capacity.
    EXPECT_EQ(files.read("qxblockjournal1.txt").size(), QX_TRACE_CAPACITY);
}

// Both journals are tried: the second message shows that a failed block journal does not keep the
// meta journal from its own attempt. The stop that follows must cope with neither being open.
TEST(HostJournal, FileFailuresLeaveTheJournalClosed)
{
    HostLayer layer;  // no file root: files cannot be created
    VirtualDeviceExtension* ext = layer.ext();
    NtkrnlStartJournals(ext, 2);
    EXPECT_EQ(ext->journal[NTKRNL_JOURNAL_BLOCK].file, nullptr);
    EXPECT_EQ(ext->journal[NTKRNL_JOURNAL_META].file, nullptr);
    EXPECT_NE(HostLayer::debugText().find("NtkrnlStartJournal: ZwCreateFile failed: status: "), std::string::npos);
    EXPECT_NE(HostLayer::debugText().find("NtkrnlStartMetaJournal: ZwCreateFile failed: status: "), std::string::npos);
    NtkrnlStopJournals(ext);
    ASSERT_TRUE(sim::run_until_idle());
    EXPECT_EQ(ext->journalBuffer[0], nullptr);
}

TEST(HostEventLog, KindsOneToFourWriteAnEntryNamingTheDriver)
{
    HostLayer layer;
    // The values on either side of the range 1 to 4, and the largest one, must leave the log
    // empty; the exact count of four entries further down relies on that.
    for (const uint32_t kind : {0u, 5u, 6u, 0xFFFFFFFFu}) {
        VirtStorLogEvent(kind, 1);
    }
    EXPECT_TRUE(sim::error_log().empty());

    for (uint32_t kind = 1; kind <= 4; ++kind) {
        qx_wrap_log_event(kind, 100 + kind);
    }
    const std::vector<sim::ErrorLogEntry> entries = sim::error_log();
    ASSERT_EQ(entries.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        const sim::ErrorLogEntry& entry = entries[i];
        EXPECT_EQ(entry.io_object, layer.device());
        EXPECT_EQ(entry.packet.MajorFunctionCode, 0x0F);
        // The code is 0x40000001 plus the kind, so kind 1 gives 0x40000002 and kind 4 gives
        // 0x40000005. The second argument comes back unchanged as UniqueErrorValue, 101 to 104.
        EXPECT_EQ(static_cast<uint32_t>(entry.packet.ErrorCode), 0x40000002u + i);
        EXPECT_EQ(entry.packet.UniqueErrorValue, 101u + i);
        EXPECT_EQ(entry.packet.FinalStatus, 0);
        EXPECT_EQ(entry.packet.NumberOfStrings, 1u);
        EXPECT_EQ(entry.packet.StringOffset, 40u);
        // The size is the 48-byte packet plus 15 UTF-16 characters and a terminator, 80 bytes in
        // all. The string starts at offset 40, inside the packet's own size, so it ends at 72 and
        // fits.
        EXPECT_EQ(entry.bytes.size(), 48u + 2 * 15 + 2);
        ASSERT_EQ(entry.strings_narrow.size(), 1u);
        EXPECT_EQ(entry.strings_narrow[0], "\\Driver\\pellmor");
    }
}

TEST(HostEventLog, NothingWithoutRoomOrInMinimalMode)
{
    {
        HostLayer layer;
        // Only the next error-log allocation fails. The later call in this block succeeds, which
        // is why exactly one entry is expected there.
        sim::fail_nth_allocation(1, sim::kAllocErrorLog);
        VirtStorLogEvent(1, 7);
        EXPECT_TRUE(sim::error_log().empty());
        EXPECT_NE(HostLayer::debugText().find("PellmorEVNT: ZERO allocation IoAllocateErrorLogEntry with driverobject 0x"),
                  std::string::npos);

        // A driver without a name gives an entry without an insertion string.
        layer.driver()->DriverName.Length = 0;
        VirtStorLogEvent(2, 8);
        const std::vector<sim::ErrorLogEntry> entries = sim::error_log();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].bytes.size(), 48u);
        EXPECT_EQ(entries[0].packet.NumberOfStrings, 0u);
    }
    {
        // A minimal layer has no driver object to log against, so the call must return without an
        // entry. The block above has ended by now, so its layer no longer holds the shared
        // globals.
        HostLayer layer(sim::MachineConfig{}, LayerOptions{.minimal = true});
        VirtStorLogEvent(1, 7);
        EXPECT_TRUE(sim::error_log().empty());
    }
}

