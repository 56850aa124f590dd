// Files, strings and UUIDs. Kernel file names ("\DosDevices\F:\Journal\x.txt", "\??\F:\...") land under
// the machine's file root as <root>/F/Journal/x.txt; folders are created as needed. Names that would leave
// the root (".." components) are refused. Handles are small integers into a table of open files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <strings.h>

#include <cctype>
#include <filesystem>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::detail;

namespace {

// The UUID service's script (simkernel.h): kept apart from the machine so that it survives a reboot.
std::mutex g_uuid_mu;
// Steps are taken from the front, one for each ExUuidCreate call, until none are left. Guarded by
// g_uuid_mu, as is the counter below.
std::vector<UuidStep> g_uuid_script;
// Counts scripted and random calls alike. Neither setting nor clearing the script resets it, so a
// test that wants its own count compares two readings.
uint64_t g_uuid_calls = 0;

// The file position lives here and not in the descriptor, because transfers use pread and pwrite,
// which leave the host's own offset alone.
struct OpenFile {
    int fd;
    std::string path;
    uint64_t position;
};

// Guards the table and the entries it points to. Transfers hold it for their whole length, so
// ZwClose cannot delete an entry that is still in use.
std::mutex g_mu;
// A closed file leaves a null slot that a later open may fill. Slots are not erased one by one,
// since that would shift the handles of the files behind them.
std::vector<OpenFile*> g_files;  // handle value = index + 1

// n counts 16-bit units, not bytes, and no terminator is needed. A surrogate pair becomes one code
// point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as the four bytes F0 9F
// 98 80.
std::string utf16_to_utf8(const WCHAR* s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            // The low surrogate is used up here, so the loop must not see it again as a character
            // of its own.
            ++i;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Maps a kernel name to a host path under the root; empty on a name we do not accept.
std::string host_path(const std::string& root, const std::string& name, NTSTATUS& status)
{
    // Failure is the preset, so each early return below reports a bad name; only a name that
    // passes every check reaches the success at the end.
    status = STATUS_OBJECT_NAME_INVALID;
    if (root.empty()) {
        status = STATUS_OBJECT_PATH_NOT_FOUND;
        return {};
    }
    std::string rest;
    // The prefix matches in any letter case and must have something after it. If neither matches,
    // rest stays empty and the drive check below refuses the name.
    for (const char* prefix : {"\\DosDevices\\", "\\??\\"}) {
        size_t n = std::strlen(prefix);
        if (name.size() > n && strncasecmp(name.c_str(), prefix, n) == 0) {
            rest = name.substr(n);
            break;
        }
    }
    // The size test comes first so that rest[1] exists when it is read.
    if (rest.size() < 2 || rest[1] != ':' || !std::isalpha(static_cast<unsigned char>(rest[0])))
        return {};
    // The drive letter is upper-cased so that "f:" and "F:" share one folder. The components after
    // it keep their case.
    std::string path = root + "/" + char(std::toupper(static_cast<unsigned char>(rest[0])));
    size_t parts = 0;
    size_t i = 2;
    // For "F:\Journal\x.txt" the scan starts at 2, skips the backslash, takes "Journal" from 3 up
    // to 10, then "x.txt" from 11 to the end, which makes two parts. A run of backslashes counts
    // as one separator.
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == '\\')
            ++i;
        size_t j = rest.find('\\', i);
        if (j == std::string::npos)
            j = rest.size();
        std::string part = rest.substr(i, j - i);
        if (!part.empty()) {
            // A slash is an ordinary character to this parser but a separator to the host, and an
            // embedded null would cut the path short once it is passed on as a C string.
            if (part == "." || part == ".." || part.find('/') != std::string::npos || part.find('\0') != std::string::npos)
                return {};
            path += "/" + part;
            ++parts;
        }
        i = j;
    }
    if (parts == 0 || rest.back() == '\\')  // a volume or a folder, not a file
        return {};
    status = STATUS_SUCCESS;
    return path;
}

// The caller holds g_mu. Gives null for a null handle, one beyond the table, or one whose slot has
// been closed.
OpenFile* lookup(HANDLE h)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(h);
    if (i == 0 || i > g_files.size())
        return nullptr;
    return g_files[i - 1];
}

// Code that runs outside a simulated thread has no IRQL to test, so it passes without a check.
void check_passive(const char* routine)
{
    SimThread* t = self();
    if (t && t->irql != PASSIVE_LEVEL)
        violation(Rule::BadIrql, fmt("%s at IRQL %d", routine, KIRQL(t->irql)));
}

NTSTATUS errno_status(int e)
{
    switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case ENOSPC: return STATUS_DISK_FULL;
    default: return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

namespace sim::detail {

// Each leaked file is reported under the handle value its opener received (index + 1), then
// closed. The table ends up empty, so the next file opened gets handle 1 again.
std::vector<std::string> file_leaks_and_close()
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(g_mu);
    for (size_t i = 0; i < g_files.size(); ++i)
        if (g_files[i]) {
            out.push_back(fmt("handle %zu of file %s never closed", i + 1, g_files[i]->path.c_str()));
            ::close(g_files[i]->fd);
            delete g_files[i];
        }
    g_files.clear();
    return out;
}

}  // namespace sim::detail

extern "C" {

// ---- strings ---------------------------------------------------------------------------------------

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    size_t n = SourceString ? std::strlen(SourceString) : 0;
    // The cap keeps n + 1, the size with the terminator, within 16 bits: 0xFFFE + 1 = 0xFFFF.
    if (n > 0xFFFE)
        n = 0xFFFE;
    // Nothing is copied: the result points at the source, which must outlive it.
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    DestinationString->Length = USHORT(n);
    DestinationString->MaximumLength = SourceString ? USHORT(n + 1) : 0;
}

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    size_t n = 0;
    if (SourceString)
        while (SourceString[n])
            ++n;
    // Counted in characters. 0x7FFE of them take 0xFFFC bytes, or 0xFFFE with the terminator; one
    // more would make 0x10000 and wrap MaximumLength to 0.
    if (n > 0x7FFE)
        n = 0x7FFE;
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = USHORT(n * 2);
    DestinationString->MaximumLength = SourceString ? USHORT(n * 2 + 2) : 0;
}

// With AllocateDestinationString set, the buffer comes from the pool and the caller gives it back
// through RtlFreeUnicodeString. Otherwise the caller's buffer is filled, and it needs room for the
// characters but not for a terminator.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    size_t n = SourceString->Length;
    // The longest source that passes is 32766 characters, which needs 65534 bytes; 32767 would
    // need 65536, too many for a USHORT.
    if (n * 2 + 2 > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    if (AllocateDestinationString) {
        auto* buf = static_cast<PWSTR>(pool_alloc(n * 2 + 2, tag("Strg"), kAllocPool, false));
        if (buf == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buf;
        DestinationString->MaximumLength = USHORT(n * 2 + 2);
    } else if (DestinationString->MaximumLength < n * 2) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Code page: the low 128 characters map one to one; others become their Latin-1 values.
    for (size_t i = 0; i < n; ++i)
        DestinationString->Buffer[i] = WCHAR(uint8_t(SourceString->Buffer[i]));
    DestinationString->Length = USHORT(n * 2);
    // The terminator is written only where it fits, so a caller's buffer of exactly n * 2 bytes is
    // left without one. Length is what tells the end.
    if (DestinationString->MaximumLength >= n * 2 + 2)
        DestinationString->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

// Only for strings whose buffer came from the pool, not for those set by RtlInitUnicodeString. The
// fields are cleared, so freeing the same string twice does nothing the second time.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer)
        pool_free(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

// ---- files -------------------------------------------------------------------------------------------

// The open flags and the IO_STATUS_BLOCK information a create disposition gives for a file that exists or
// not; the error it meets, if any.
static NTSTATUS apply_disposition(ULONG CreateDisposition, bool exists, int& flags, ULONG_PTR& info)
{
    NTSTATUS status = STATUS_SUCCESS;
    switch (CreateDisposition) {
    case FILE_OPEN:
        if (!exists)
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        info = FILE_OPENED;
        break;
    case FILE_CREATE:
        if (exists)
            status = STATUS_OBJECT_NAME_COLLISION;
        // O_EXCL covers a file that appears after the existence test: open then fails with EEXIST,
        // which errno_status turns into the same name collision.
        flags |= O_CREAT | O_EXCL;
        info = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        flags |= O_CREAT;
        info = exists ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        if (!exists)
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        // There is no O_CREAT here: overwriting needs a file that is already there.
        flags |= O_TRUNC;
        info = FILE_OVERWRITTEN;
        break;
    case FILE_OVERWRITE_IF:
        flags |= O_CREAT | O_TRUNC;
        info = exists ? FILE_OVERWRITTEN : FILE_CREATED;
        break;
    case FILE_SUPERSEDE:
        // On the host this is the same as FILE_OVERWRITE_IF; only the information reported
        // differs.
        flags |= O_CREAT | O_TRUNC;
        info = exists ? FILE_SUPERSEDED : FILE_CREATED;
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        info = 0;
        break;
    }
    return status;
}

// The handle of an open file: its slot in the table plus one, so that no handle is null.
static HANDLE enter_open_file(int fd, const std::string& path)
{
    // Takes g_mu itself, so the caller must not hold it. The lowest free slot wins: with handles 1
    // and 3 open, the next file gets 2.
    std::lock_guard<std::mutex> g(g_mu);
    size_t slot = 0;
    while (slot < g_files.size() && g_files[slot] != nullptr)
        ++slot;
    if (slot == g_files.size())
        g_files.push_back(nullptr);
    g_files[slot] = new OpenFile{fd, path, 0};
    return reinterpret_cast<HANDLE>(uintptr_t(slot + 1));
}

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    (void)AllocationSize;
    (void)FileAttributes;
    (void)ShareAccess;
    (void)CreateOptions;
    (void)EaBuffer;
    (void)EaLength;
    check_passive("ZwCreateFile");
    if (FileHandle == nullptr || ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr ||
        IoStatusBlock == nullptr)
        return STATUS_INVALID_PARAMETER;
    *FileHandle = nullptr;
    const UNICODE_STRING* us = ObjectAttributes->ObjectName;
    // Length is in bytes, so an odd value cannot be a whole number of UTF-16 units.
    if (us->Buffer == nullptr || us->Length % 2 != 0)
        return STATUS_OBJECT_NAME_INVALID;
    std::string name = utf16_to_utf8(us->Buffer, us->Length / 2);
    NTSTATUS status;
    std::string path = host_path(machine().config.file_root, name, status);
    if (!NT_SUCCESS(status)) {
        IoStatusBlock->Status = status;
        return status;
    }
    std::error_code ec;
    // This runs before the disposition is looked at, so even a FILE_OPEN that finds no file leaves
    // the folders behind. Folders that already exist are no error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        IoStatusBlock->Status = STATUS_OBJECT_PATH_NOT_FOUND;
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // Has to be asked before open, which may create the file; afterwards opened and created could
    // not be told apart.
    bool exists = ::access(path.c_str(), F_OK) == 0;
    int flags = O_CLOEXEC;
    bool write = DesiredAccess & (GENERIC_WRITE | GENERIC_ALL);
    bool read = DesiredAccess & (GENERIC_READ | GENERIC_ALL);
    flags |= (write && read) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    ULONG_PTR info;
    status = apply_disposition(CreateDisposition, exists, flags, info);
    // POSIX leaves O_TRUNC on a read-only descriptor unspecified, so a GENERIC_READ open with
    // FILE_OVERWRITE_IF, for example, is raised to read-write.
    if (NT_SUCCESS(status) && (flags & O_TRUNC) && !write)
        flags = (flags & ~(O_RDONLY | O_WRONLY | O_RDWR)) | O_RDWR;
    if (!NT_SUCCESS(status)) {
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = 0;
        return status;
    }
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        status = errno_status(errno);
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = 0;
        return status;
    }
    *FileHandle = enter_open_file(fd, path);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = info;
    return STATUS_SUCCESS;
}

// Reads and writes share this path and differ only in the host call and the end-of-file rule. The
// position used is the file's own unless ByteOffset gives another.
static NTSTATUS transfer(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                         PLARGE_INTEGER ByteOffset, bool write)
{
    check_passive(write ? "ZwWriteFile" : "ZwReadFile");
    if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_mu);
    OpenFile* f = lookup(FileHandle);
    if (f == nullptr)
        return STATUS_INVALID_HANDLE;
    // A byte offset of -1 with the low part FILE_USE_FILE_POINTER_POSITION means "the current position".
    uint64_t pos = f->position;
    if (ByteOffset != nullptr && !(ByteOffset->HighPart == -1 && ByteOffset->LowPart == 0xFFFFFFFE)) {
        if (ByteOffset->QuadPart < 0)
            return STATUS_INVALID_PARAMETER;
        pos = uint64_t(ByteOffset->QuadPart);
    }
    size_t done = 0;
    // The host may move fewer bytes than asked. If 60 of 100 are done, the next round asks for 40
    // at pos + 60.
    while (done < Length) {
        ssize_t n = write ? ::pwrite(f->fd, static_cast<char*>(Buffer) + done, Length - done, off_t(pos + done))
                          : ::pread(f->fd, static_cast<char*>(Buffer) + done, Length - done, off_t(pos + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The descriptor is open as long as its entry is in the table, so EBADF here means it
            // was not opened for this direction, such as a write to a file opened for reading.
            NTSTATUS st = errno == EBADF ? STATUS_ACCESS_DENIED : errno_status(errno);
            IoStatusBlock->Status = st;
            IoStatusBlock->Information = done;
            return st;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    // An explicit offset moves the position too: 10 bytes at offset 100 leave it at 110. The error
    // return above leaves it unchanged.
    f->position = pos + done;
    IoStatusBlock->Information = done;
    // A read that gets some bytes before the end succeeds with the shorter count. Only one that
    // asked for bytes and got none reports the end of the file.
    if (!write && done == 0 && Length > 0) {
        IoStatusBlock->Status = STATUS_END_OF_FILE;
        return STATUS_END_OF_FILE;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    (void)Event;
    (void)ApcRoutine;
    (void)ApcContext;
    (void)Key;
    return transfer(FileHandle, IoStatusBlock, Buffer, Length, ByteOffset, true);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    (void)Event;
    (void)ApcRoutine;
    (void)ApcContext;
    (void)Key;
    return transfer(FileHandle, IoStatusBlock, Buffer, Length, ByteOffset, false);
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass)
{
    check_passive("ZwSetInformationFile");
    if (IoStatusBlock == nullptr || FileInformation == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_mu);
    OpenFile* f = lookup(FileHandle);
    if (f == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS st = STATUS_SUCCESS;
    switch (FileInformationClass) {
    case FilePositionInformation: {
        if (Length < sizeof(FILE_POSITION_INFORMATION)) {
            st = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        auto* info = static_cast<PFILE_POSITION_INFORMATION>(FileInformation);
        // Only the stored number changes. It is not compared with the file's size, so a position
        // past the end is accepted.
        if (info->CurrentByteOffset.QuadPart < 0)
            st = STATUS_INVALID_PARAMETER;
        else
            f->position = uint64_t(info->CurrentByteOffset.QuadPart);
        break;
    }
    case FileEndOfFileInformation: {
        if (Length < sizeof(FILE_END_OF_FILE_INFORMATION)) {
            st = STATUS_INFO_LENGTH_MISMATCH;
            break;
        }
        auto* info = static_cast<PFILE_END_OF_FILE_INFORMATION>(FileInformation);
        // ftruncate cuts the file or extends it with zeros; the stored position stays where it
        // was.
        if (info->EndOfFile.QuadPart < 0 || ::ftruncate(f->fd, off_t(info->EndOfFile.QuadPart)) != 0)
            st = STATUS_INVALID_PARAMETER;
        break;
    }
    default:
        st = STATUS_INVALID_PARAMETER;
        break;
    }
    IoStatusBlock->Status = st;
    IoStatusBlock->Information = 0;
    return st;
}

NTSTATUS ZwClose(HANDLE Handle)
{
    check_passive("ZwClose");
    std::lock_guard<std::mutex> g(g_mu);
    OpenFile* f = lookup(Handle);
    if (f == nullptr)
        return STATUS_INVALID_HANDLE;
    ::close(f->fd);
    delete f;
    // The slot is emptied, not removed, so the other handles keep their meaning and this one can
    // be given out again.
    g_files[reinterpret_cast<uintptr_t>(Handle) - 1] = nullptr;
    return STATUS_SUCCESS;
}

// ---- UUIDs -----------------------------------------------------------------------------------------

NTSTATUS ExUuidCreate(UUID* Uuid)
{
    UuidStep step;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> g(g_uuid_mu);
        g_uuid_calls++;
        if (!g_uuid_script.empty()) {
            step = g_uuid_script.front();
            g_uuid_script.erase(g_uuid_script.begin());
            scripted = true;
        }
    }
    // A step that has a value replaces the whole result, and its bytes are returned untouched,
    // without the version and variant bits set below.
    if (scripted && step.has_value) {
        std::memcpy(Uuid, step.value, 16);
        return step.status;
    }
    Kernel& m = machine();
    uint64_t a, b;
    {
        // The generator belongs to the machine and is advanced under its lock. g_uuid_mu has been
        // released by now, so the two locks are not nested here.
        Lock lk(m.mu);
        a = m.uuid_rng();
        b = m.uuid_rng();
    }
    uint8_t bytes[16];
    std::memcpy(bytes, &a, 8);
    std::memcpy(bytes + 8, &b, 8);
    std::memcpy(Uuid, bytes, 16);
    // Replaces the top four bits and keeps the rest: 0xABCD becomes 0x4BCD.
    Uuid->Data3 = USHORT((Uuid->Data3 & 0x0FFF) | 0x4000);  // version 4 (random)
    // Sets the top two bits to 10, so the byte lands between 0x80 and 0xBF: 0xFF becomes 0xBF.
    Uuid->Data4[0] = UCHAR((Uuid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    // A step without a value still decides the status, so a script can pair a chosen status with
    // random bytes.
    return scripted ? step.status : STATUS_SUCCESS;
}

}  // extern "C"

namespace sim {
// Replaces what is left of an earlier script instead of adding to it.
void script_uuids(std::vector<UuidStep> steps)
{
    std::lock_guard<std::mutex> g(g_uuid_mu);
    g_uuid_script = std::move(steps);
}
void clear_uuid_script()
{
    std::lock_guard<std::mutex> g(g_uuid_mu);
    g_uuid_script.clear();
}
uint64_t uuid_calls()
{
    std::lock_guard<std::mutex> g(g_uuid_mu);
    return g_uuid_calls;
}
}  // namespace sim
