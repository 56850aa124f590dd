// Files under the machine's root folder, strings and UUIDs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "simkernel.h"

namespace {

// Checks the simulated kernel's file calls, string conversion and UUID creation as a driver would
// use them. The fixture boots a machine whose file_root is a host folder named by the process id,
// so a file created under a kernel name through open() can be read back on the host with
// contents(). Results are therefore checked from both sides: status and Information on the handle,
// and the bytes on disk. Tests that need no folder boot a sim::Machine of their own instead.
class KernelFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side out of each other's folder.
        // Ids are reused, so the removal below clears what a run that died before TearDown may
        // have left.
        root_ = std::filesystem::temp_directory_path() / ("simkernel-files-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        sim::MachineConfig c;
        c.file_root = root_.string();
        sim::boot(c);
    }
    void TearDown() override
    {
        // A test that shuts the machine down itself, to look at the report, has nothing left to
        // stop here.
        if (sim::booted())
            sim::shutdown();
        std::filesystem::remove_all(root_);
    }

    // Opens a kernel name with the given disposition; returns the status.
    NTSTATUS open(const char* name, ULONG disposition, HANDLE* h, ULONG_PTR* info = nullptr)
    {
        ANSI_STRING a;
        UNICODE_STRING u;
        RtlInitAnsiString(&a, name);
        // TRUE makes the conversion allocate the buffer of u, so the function must reach
        // RtlFreeUnicodeString below. The check is an EXPECT because ASSERT macros cannot be used
        // in a function that returns a value.
        EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // Zeroed, so that a refused open that leaves the block untouched still hands a defined
        // value to *info.
        IO_STATUS_BLOCK iosb{};
        // Synchronous I/O makes the file object keep a current position, which the tests use when
        // they pass no offset; it needs SYNCHRONIZE in the access mask.
        NTSTATUS st = ZwCreateFile(h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
        if (info)
            *info = iosb.Information;
        RtlFreeUnicodeString(&u);
        return st;
    }

    // Takes the host form of the name: the drive letter is a plain folder, so F:\Journal\x is read
    // as "F/Journal/x". A file that cannot be opened gives an empty string.
    std::string contents(const char* rel)
    {
        std::ifstream f(root_ / rel, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::filesystem::path root_;
};

TEST_F(KernelFiles, JournalPathLandsUnderTheRootWithFoldersCreated)
{
    HANDLE h = nullptr;
    ULONG_PTR info = 0;
    // SetUp left no folders behind, so success here also shows that the open created each one on
    // the path.
    ASSERT_EQ(open("\\DosDevices\\F:\\Journal\\winjnl\\qxblockjournal0.txt", FILE_OPEN_IF, &h, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, ULONG_PTR(FILE_CREATED));
    IO_STATUS_BLOCK iosb;
    char text[] = "first line\n";
    // 11 counts the characters without the terminating zero. No offset is passed, so the write
    // starts at position 0 and leaves it at 11, where the 7 bytes of the next write follow.
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, text, 11, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 11u);
    char more[] = "second\n";
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, more, 7, nullptr, nullptr), STATUS_SUCCESS);
    // Back to the start: the tail of a longer file stays.
    FILE_POSITION_INFORMATION pos;
    pos.CurrentByteOffset.QuadPart = 0;
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
    char over[] = "FIRST";
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, over, 5, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // The two writes made 18 bytes; the third replaced the first 5 and the other 13 stayed.
    EXPECT_EQ(contents("F/Journal/winjnl/qxblockjournal0.txt"), "FIRST line\nsecond\n");

    // The other prefix and a lower-case drive letter must lead to the same file: FILE_OPEN does
    // not create one, so success proves it was found.
    ASSERT_EQ(open("\\??\\f:\\Journal\\winjnl\\qxblockjournal0.txt", FILE_OPEN, &h, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, ULONG_PTR(FILE_OPENED));
    char buf[32] = {};
    LARGE_INTEGER off;
    off.QuadPart = 6;
    // Offset 6 skips "FIRST ", leaving 18 - 6 = 12 bytes. Fewer bytes than the 32 asked for is
    // still a success, and Information carries the real count.
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, &off, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buf, iosb.Information), "line\nsecond\n");
    // The read above also moved the current position to the end, so a read without an offset finds
    // nothing more.
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, nullptr, nullptr), STATUS_END_OF_FILE);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(sim::shutdown().clean());
}

TEST_F(KernelFiles, DispositionsAndRefusedNames)
{
    HANDLE h;
    // The rows run in order and depend on each other: a.txt is missing for the first two, the
    // third creates it, the fourth therefore collides and the fifth overwrites it. The remaining
    // rows are names that must be refused whatever the disposition would allow.
    struct Case {
        const char* name;
        ULONG disposition;
        NTSTATUS status;
    } cases[] = {
        {"\\DosDevices\\C:\\a.txt", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\DosDevices\\C:\\a.txt", FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\DosDevices\\C:\\a.txt", FILE_CREATE, STATUS_SUCCESS},
        {"\\DosDevices\\C:\\a.txt", FILE_CREATE, STATUS_OBJECT_NAME_COLLISION},
        {"\\DosDevices\\C:\\a.txt", FILE_OVERWRITE_IF, STATUS_SUCCESS},
        {"\\DosDevices\\C:\\..\\escape.txt", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {"\\DosDevices\\C:\\dir\\", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {"\\DosDevices\\C:", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {"C:\\a.txt", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
        {"\\Device\\Harddisk0\\x", FILE_OPEN_IF, STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        // Reset for each row; otherwise a refused open could leave the handle of an earlier row in
        // place and it would be closed a second time.
        h = nullptr;
        EXPECT_EQ(open(c.name, c.disposition, &h), c.status) << c.name << " " << c.disposition;
        if (h)
            ZwClose(h);
    }
    EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "escape.txt"));
}

TEST_F(KernelFiles, HandleLeftOpenIsReportedAtShutdown)
{
    HANDLE h;
    ASSERT_EQ(open("\\DosDevices\\F:\\x.txt", FILE_OPEN_IF, &h), STATUS_SUCCESS);
    sim::ShutdownReport r = sim::shutdown();
    // The one handle left open gives one line in the report and one violation, and the count can
    // still be read after the shutdown.
    ASSERT_EQ(r.leaks.size(), 1u);
    EXPECT_EQ(sim::violation_count(sim::Rule::HandleLeak), 1u);
}

TEST(KernelFilesNoRoot, RefusedWithoutAFileRoot)
{
    // This machine gets no file_root, so a name that is spelled correctly is refused for its path
    // and not as an invalid name.
    sim::Machine m;
    UNICODE_STRING u;
    static const WCHAR name[] = {'\\', '?', '?', '\\', 'F', ':', '\\', 'x', 0};
    RtlInitUnicodeString(&u, name);
    // Lengths are in bytes: 8 characters of 2 bytes make 16, and the terminating zero makes 18.
    EXPECT_EQ(u.Length, 16);
    EXPECT_EQ(u.MaximumLength, 18);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &u, 0, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE h;
    EXPECT_EQ(ZwCreateFile(&h, GENERIC_WRITE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0),
              STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST(KernelStrings, AnsiToUnicodeIntoAGivenBuffer)
{
    sim::Machine m;
    ANSI_STRING a;
    RtlInitAnsiString(&a, "abc");
    EXPECT_EQ(a.Length, 3);
    EXPECT_EQ(a.MaximumLength, 4);
    WCHAR small[2];
    UNICODE_STRING u{0, sizeof small, small};
    // The buffer holds 4 bytes while "abc" needs 6 even without its terminator. FALSE means the
    // caller's buffer is used, so it cannot grow.
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, FALSE), STATUS_BUFFER_OVERFLOW);
    WCHAR room[8];
    UNICODE_STRING v{0, sizeof room, room};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&v, &a, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(v.Length, 6);
    EXPECT_EQ(room[2], 'c');
    // The terminator is written but not counted in Length, which stays 6.
    EXPECT_EQ(room[3], 0);
    // The next allocation fails. Passing TRUE below makes the conversion allocate its buffer, so
    // it runs into that failure.
    sim::fail_nth_allocation(1);
    UNICODE_STRING w;
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&w, &a, TRUE), STATUS_NO_MEMORY);
}

TEST(KernelUuids, RandomVersionFourAndReproducibleBySeed)
{
    auto make = [](uint64_t seed) {
        sim::MachineConfig c;
        c.seed = seed;
        // The machine ends with the lambda, so each call boots a fresh one from its seed; the UUID
        // is returned by value and outlives it.
        sim::Machine m(c);
        UUID a, b;
        EXPECT_EQ(ExUuidCreate(&a), STATUS_SUCCESS);
        EXPECT_EQ(ExUuidCreate(&b), STATUS_SUCCESS);
        EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
        // The version sits in the top four bits of Data3. The variant is the top two bits of
        // Data4[0], which must be 10, so that byte lies between 0x80 and 0xBF.
        EXPECT_EQ(a.Data3 >> 12, 4);
        EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
        return a;
    };
    UUID x = make(5), y = make(5), z = make(6);
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
    EXPECT_NE(std::memcmp(&x, &z, sizeof x), 0);
}

}  // namespace
