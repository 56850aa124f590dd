// Command lines in sequence over drives in a known state: each input is up to eight lines, one per line
// feed, sent as command pages one after the other, each reply read back. Every input starts from a new
// root with the same drives, so that a line which needs a drive in some state (promotes off, the page map
// open, a member of the drive) reaches the code behind it, and a failing input replays alone:
//   drive 0: tiered, member 0 on the fast tier, member 1 on the slow tier, a host LUN;
//   drive 1: single, member 2, a host LUN;
//   member 3 initialised and free, member 4 bound without metadata.
// Promotes are off on both drives; the scan runs beside the lines. A command may refuse anything; no line
// may reach a driver assert.
//
// After the lines the engine is stopped (the scan's last pass serves what was posted) and started again
// from the members' metadata, as a restart does: every drive that was there must be found again by its
// ref, its map loaded without errors and equal to the map it had, and each host page's first sector (read
// through its LUN) the same. A difference aborts the run, as a failed assert does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drive_check.h"
#include "fuzz_root.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"

namespace {

constexpr size_t kMaxLines = 8;
constexpr size_t kMaxLine = 480;  // the line room of a command page
constexpr size_t kPageHead = 32;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kMetadataReserve = 2ull << 30;  // room for the default metadata reserve behind the data
constexpr uint64_t kMs100ns = 10000;
constexpr uint64_t kServicePeriod = 10 * kMs100ns;
// Scan periods between two lines, as between a user's commands: enough ticks that a drive whose promotes
// a line turned on starts promoting (it waits some idle ticks first) within an input.
constexpr uint64_t kPeriodsBetweenLines = 3;

// A member's reads take no virtual time here, so the read-performance check (set code 111), which reads
// until its duration has passed, would never end: a read far beyond what any other command makes fails.
constexpr uint32_t kReadsBeforeFailure = 100000;

std::shared_ptr<th::Member> disk(uint64_t usable_mib) {
    auto m = th::make_member((usable_mib * kMiB + kMetadataReserve) / 512, 512);
    th::BlockFault f;
    f.when = th::Dir::read;
    f.result = QX_ERROR_NODEV;
    f.after = kReadsBeforeFailure;
    m->faults.push_back(f);
    return m;
}

// The scan work item beside the commands, as in the driver: a scan tick every scan period (a pass when
// the drives give it work: promotion once a line turns it on, migrations, the deferred resets), and in
// between the metadata service that posted requests and rewrites wait on. Stopped around a new root.
struct Service {
    bool stop = false;
    sim::ThreadId thread = 0;
    void start() {
        stop = false;
        thread = sim::spawn([this] {
            uint64_t next_tick = 0;
            while (!stop) {
                zid* z = qx_global_zid;
                if (z && sim::now() >= next_tick) {
                    qx_atomic_set(&z->scan_running, 1);
                    qx_pscan_timer_tick(z);
                    qx_atomic_set(&z->scan_running, 0);
                    next_tick = sim::now() + (uint64_t)z->timer * kMs100ns;
                } else if (z) {
                    qx_pscan_service_metadata(z);
                }
                sim::run_for(kServicePeriod);
            }
        });
    }
    void join() {
        if (!thread) return;
        stop = true;
        sim::join(thread);
        thread = 0;
    }
};
Service g_service;

th::Created drive(uint32_t mode, uint64_t fast_mib, uint64_t slow_mib) {
    return th::create_drive(th::one_member_per_tier(mode, fast_mib, slow_mib, disk));
}

void fresh_root() {
    // One machine for the whole run (this thread is its main thread); the roots come and go on it.
    static const bool booted = [] {
        sim::boot({});
        return true;
    }();
    (void)booted;
    zid* z = th::boot_root();
    qx_set_vendor_info(z);
    z->run = 1;  // counter records are written
    th::Created tiered = drive(QX_MODE_TIERED, 64, 256);
    th::Created single = drive(QX_MODE_SINGLE, 128, 0);
    if (tiered.rc != 0 || single.rc != 0) abort();
    if (!th::bind_new_member(disk(256)) || !th::bind_new_member(disk(256), 1, false)) abort();
    if (qx_ddf_update_all(z) != 0) abort();
    tiered.td->on = 0;
    single.td->on = 0;
    g_service.start();
}

void send(const uint8_t* line, size_t n) {
    std::vector<uint8_t> page(kPageHead + n);
    uint32_t magic = QX_LOG_MAGIC, command = QX_CMD_LINE;
    memcpy(page.data(), &magic, 4);
    memcpy(page.data() + 8, &command, 4);
    if (n) memcpy(page.data() + kPageHead, line, n);
    qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), (uint32_t)page.size());
    std::vector<uint8_t> reply(QX_RET_LOG_BYTES);
    qx_log_read_command(nullptr, QX_LOG_RETURN, 0, 1, reply.data(), (uint32_t)reply.size());
}

// Set codes whose purpose is to take a drive apart or write its metadata by hand, so that the next start
// may rightly not find it as it was: the restart still runs (and must reach no assert), but what it finds
// is not compared.
//   4    clears one member's metadata, a drive's member too
//   80   writes one page-map entry, on one member and in memory (never onto another page's place)
//   154  attaches a tier device to a drive's empty tier, which the drive's next metadata write records
// and so does a forced delete of a tier device or a member (-d with v=, d= or n=, and f), and reset code 11,
// which zeroes the page map of a drive taken offline (in memory only: the members keep theirs).
const int32_t kTakesDrivesApart[] = {4, 80, 154};
const int32_t kResetsTakeMapsApart[] = {11};

// Whether a line may run one of those: it holds a set command and a c= of the code anywhere, or a delete
// with a device and f anywhere (the parser finds commands and options wherever they stand, so no way of
// writing the line escapes; a line passed over for nothing is only a restart not compared).
bool may_take_drives_apart(const std::string& line) {
    if (size_t d = line.find("-d"); d != std::string::npos) {
        std::string rest = line.substr(d + 2);
        bool device = rest.find("v=") != std::string::npos || rest.find("d=") != std::string::npos ||
                      rest.find("n=") != std::string::npos;
        if (device && rest.find('f') != std::string::npos) return true;
    }
    const bool set = line.find("-s") != std::string::npos, reset = line.find("-r") != std::string::npos;
    for (size_t c = line.find("c="); c != std::string::npos; c = line.find("c=", c + 2)) {
        long code = strtol(line.c_str() + c + 2, nullptr, 10);
        for (int32_t apart : kTakesDrivesApart)
            if (set && code == apart) return true;
        for (int32_t apart : kResetsTakeMapsApart)
            if (reset && code == apart) return true;
    }
    return false;
}

bool takes_drives_apart(const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        if (may_take_drives_apart(l)) return true;
    return false;
}

// The engine stopped and started again over the same members; aborts when a drive is not found as it was.
void restart_and_compare(const std::vector<std::string>& lines) {
    zid* z = qx_global_zid;
    if (!z) return;
    qx_pscan_service_metadata(z);  // the last pass serves the requests still posted
    std::vector<th::DriveImage> before = th::image_drives(z, true);
    std::string broken;
    for (const th::DriveImage& d : before)
        if (std::string f = th::map_fault(&z->tdisks[d.slot]); !f.empty())
            broken += "tDrive[" + std::to_string(d.slot) + "] before the restart: " + f;
    th::shutdown_root();
    z = th::start_engine();
    std::string diff = broken + th::restart_difference(before, z, true);
    if (diff.empty() || takes_drives_apart(lines)) return;
    fprintf(stderr, "*** the restart did not find the drives as they were:\n%s*** after the lines:\n", diff.c_str());
    for (const std::string& l : lines) fprintf(stderr, "  %s\n", l.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fresh_root();
    std::vector<std::string> sent;
    size_t at = 0;
    for (size_t lines = 0; lines < kMaxLines && at < size; lines++) {
        const uint8_t* nl = static_cast<const uint8_t*>(memchr(data + at, '\n', size - at));
        size_t end = nl ? (size_t)(nl - data) : size;
        size_t n = end - at < kMaxLine ? end - at : kMaxLine;
        send(data + at, n);
        sent.emplace_back(reinterpret_cast<const char*>(data + at), strnlen(reinterpret_cast<const char*>(data + at), n));
        if (zid* z = qx_global_zid) sim::run_for(kPeriodsBetweenLines * z->timer * kMs100ns);
        at = end + 1;
    }
    // The drives are released within the input that shaped them, so that an assert on the way out is
    // charged to the lines that caused it.
    g_service.join();
    restart_and_compare(sent);
    th::shutdown_root();
    return 0;
}
