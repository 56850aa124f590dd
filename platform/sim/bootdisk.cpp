// The kernel's boot-disk information: the machine has no boot loader, so a test names the boot disk.
#include <atomic>
#include <cstring>
#include <mutex>

#include "simkernel.h"

namespace {
// Keeps one process-wide boot-disk record that tests set or clear and IoGetBootDiskInformation
// copies out, with g_mu keeping record and flag consistent.
std::mutex g_mu;
bool g_set = false;
BOOTDISK_INFORMATION_EX g_info{};
std::atomic<uint64_t> g_queries{0};
}  // namespace

namespace sim {

void set_boot_disk(const BOOTDISK_INFORMATION_EX& info)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_info = info;
    g_set = true;
}

void clear_boot_disk()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_set = false;
    memset(&g_info, 0, sizeof(g_info));
    g_queries = 0;
}

uint64_t boot_disk_queries() { return g_queries.load(); }

}  // namespace sim

extern "C" NTSTATUS IoGetBootDiskInformation(PVOID BootDiskInformation, ULONG Size)
{
    // Counted before any check, so refused calls count too.
    ++g_queries;
    // The smallest buffer accepted is 2 * 8 + 2 * 4 = 24 bytes.
    if (BootDiskInformation == nullptr || Size < sizeof(LONGLONG) * 2 + sizeof(ULONG) * 2)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_set)
        return STATUS_UNSUCCESSFUL;
    // A shorter buffer gets only the leading bytes; a longer one keeps its tail untouched.
    memcpy(BootDiskInformation, &g_info, Size < sizeof(g_info) ? Size : sizeof(g_info));
    return STATUS_SUCCESS;
}
