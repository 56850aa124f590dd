// Decoders of the information logs the status commands read. Offsets are the page layouts'; every value
// is little-endian but the error-flag words, which are big-endian.
#include "mgmt_status.h"

#include <algorithm>

namespace pellmor::mgmt {
namespace {

constexpr size_t kEnginePage0 = 512;
// The eight LUN records fill bytes 256 to 511 (256 + 8 * 32 = 512), so the single check against
// kEnginePage0 covers them along with the fixed fields before them.
constexpr size_t kLunRecords = 256, kLunRecordBytes = 32, kLuns = 8;
// The fifteen summaries run from byte 512 to byte 991, past the first page, so they need a size
// check of their own.
constexpr size_t kSummaries = 512, kSummaryBytes = 32, kTierDevices = 15;
constexpr size_t kDriveRecordBytes = 512;
constexpr size_t kMemberRecordBytes = 64;
constexpr uint8_t kUnused = 0xFF;

// Starts at the last byte and shifts down to the first, so the bytes 34 12 give 0x1234. The width
// may be at most 8; callers narrow the result to the field's type.
uint64_t le(const uint8_t* p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// Shifts from the first byte on, so the bytes 12 34 give 0x1234.
uint64_t be(const uint8_t* p, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++) v = v << 8 | p[i];
    return v;
}

// A text field up to its first NUL, trailing blanks dropped.
std::string text(const uint8_t* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    // With no NUL, find returns npos and substr keeps all n bytes, so a field filled to its end is
    // taken whole.
    s = s.substr(0, s.find('\0'));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool all_unused(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t c) { return c == kUnused; });
}

void decode_lun(const uint8_t* r, uint8_t slot, EngineStatus* out)
{
    // An unused slot adds no entry, so a position in `luns` is not a slot number: with only slots
    // 0 and 3 in use there are two entries, and the second carries slot 3.
    if (r[3] == kUnused) return;  // the slot is not in use
    LunStatus l;
    l.slot = slot;
    l.lun = r[0];
    l.status = r[3];
    l.kind = r[16];
    l.tier_devices = r[1];
    l.members = r[2];
    l.pages = static_cast<uint32_t>(le(r + 4, 4));
    l.size = le(r + 8, 8);
    l.index = r[17];
    l.object_status = r[18];
    out->luns.push_back(l);
}

void decode_summary(const uint8_t* r, EngineStatus* out)
{
    // The whole record must be 0xFF, not one byte as in a LUN record, because a summary in use can
    // hold an owner of 255.
    if (all_unused(r, kSummaryBytes)) return;
    TierDeviceSummary s;
    s.num = r[0];
    s.owner = r[1];
    s.members = r[2];
    s.status = r[3];
    s.max_pages = static_cast<uint32_t>(le(r + 4, 4));
    s.config_size = le(r + 8, 8);
    out->tier_devices_in_use.push_back(s);
}

}  // namespace

bool decode_engine_status(const uint8_t* b, size_t size, EngineStatus* out)
{
    if (size < kEnginePage0) return false;
    // Fields are gathered in a local and moved to `*out` at the end, so a false return leaves the
    // caller's object as it was, and a true one replaces its old vector entries instead of adding
    // to them.
    EngineStatus e;
    e.vendor = text(b, 8);
    e.product = text(b + 16, 16);
    e.revision = text(b + 32, 4);
    e.version = text(b + 40, 8);
    e.max_drives = static_cast<uint16_t>(le(b + 48, 2));
    e.max_tier_devices = static_cast<uint16_t>(le(b + 50, 2));
    e.max_members = static_cast<uint16_t>(le(b + 52, 2));
    e.drives = static_cast<uint16_t>(le(b + 54, 2));
    e.tier_devices = static_cast<uint16_t>(le(b + 56, 2));
    e.members = static_cast<uint16_t>(le(b + 60, 2));
    e.members_used = static_cast<uint16_t>(le(b + 62, 2));
    e.mode = b[64];
    e.init_complete = b[65];
    e.stop_on_error = b[66];
    e.tiering = b[67];
    e.members_foreign = b[69];
    e.changing_state = b[71];
    e.error_flags = be(b + 72, 8);
    std::copy(b + 80, b + 88, e.lun_status.begin());
    std::copy(b + 112, b + 119, e.drive_status.begin());
    std::copy(b + 144, b + 159, e.tier_device_status.begin());
    e.scan_timer_ms = static_cast<uint32_t>(le(b + 176, 4));
    e.default_page_bytes = static_cast<uint32_t>(le(b + 184, 4));
    for (int i = 0; i < 3; i++) e.bios_rev[i] = static_cast<uint16_t>(le(b + 192 + 2 * i, 2));
    e.bios_int13 = b[198];
    e.bios_opt = b[199];
    e.controller_type = b[200];
    // Both flags share one byte: 0x03 sets the two of them, 0x02 sets config_update alone.
    e.full_update = b[201] & 1;
    e.config_update = b[201] & 2;
    if (b[201] & 0x08) e.counter_update_drive = (b[201] >> 3) & 7;
    for (size_t l = 0; l < kLuns; l++) decode_lun(b + kLunRecords + l * kLunRecordBytes, static_cast<uint8_t>(l), &e);
    // A reply of 512 to 991 bytes still decodes and returns true; tier_devices_in_use is then
    // empty, as it is when each summary is unused.
    if (size >= kSummaries + kTierDevices * kSummaryBytes)
        for (size_t v = 0; v < kTierDevices; v++) decode_summary(b + kSummaries + v * kSummaryBytes, &e);
    *out = std::move(e);
    return true;
}

bool decode_drive_status(const uint8_t* b, size_t size, DriveStatus* out)
{
    // The last field read, trim_count, ends at byte 416, so this one check covers every offset
    // below.
    if (size < kDriveRecordBytes) return false;
    DriveStatus d;
    d.num = b[0], d.status = b[1], d.mode = b[2], d.init = b[3], d.policy = b[4], d.tier_device_count = b[5];
    d.sector_bytes = static_cast<uint16_t>(le(b + 6, 2));
    d.ref = static_cast<uint32_t>(le(b + 8, 4));
    d.revision = text(b + 12, 4);
    d.sysname = text(b + 16, 8);
    d.used_size = le(b + 24, 8);
    d.product = text(b + 32, 16);
    d.vendor = text(b + 48, 8);
    d.serial = text(b + 56, 8);
    d.page_sectors = static_cast<uint32_t>(le(b + 64, 4));
    d.max_pages = static_cast<uint32_t>(le(b + 68, 4));
    d.pages = static_cast<uint32_t>(le(b + 72, 4));
    d.promotes_on = b[78];
    d.promote_count = static_cast<uint32_t>(le(b + 80, 4));
    d.available = static_cast<uint32_t>(le(b + 84, 4));
    d.threshold = static_cast<uint32_t>(le(b + 96, 4));
    for (int i = 0; i < 8; i++) d.io[i] = le(b + 112 + 8 * i, 8);
    d.tier_device = {b[176], b[177]};
    // Index t ties tier_device, tier_pages and tier_size together: for t = 1 they come from bytes
    // 177, 196 and 216.
    for (int t = 0; t < 2; t++) {
        d.tier_pages[t] = static_cast<uint32_t>(le(b + 192 + 4 * t, 4));
        d.tier_size[t] = le(b + 208 + 8 * t, 8);
    }
    d.regions = static_cast<uint16_t>(le(b + 240, 2));
    d.error_flags = be(b + 248, 8);
    d.stall_count = static_cast<uint32_t>(le(b + 292, 4));
    for (int i = 0; i < 8; i++) d.errors[i] = static_cast<uint32_t>(le(b + 304 + 4 * i, 4));
    d.trim_count = le(b + 408, 8);
    *out = std::move(d);
    return true;
}

bool decode_member_list(const uint8_t* b, size_t size, std::vector<MemberStatus>* out)
{
    if (size < kMemberRecordBytes) return false;
    out->clear();
    // Takes whole records only: 150 bytes give the records at 0 and 64, and the 22 bytes left over
    // are ignored.
    for (size_t at = 0; at + kMemberRecordBytes <= size; at += kMemberRecordBytes) {
        const uint8_t* r = b + at;
        // The first unused record ends the list, so later ones are not looked at. A list that
        // starts with one comes out empty and still returns true.
        if (all_unused(r, kMemberRecordBytes)) break;
        MemberStatus m;
        m.num = r[0], m.status = r[1], m.assignment = r[2], m.drive = r[3], m.ddf_state = r[4], m.minor = r[5];
        m.sector_bytes = static_cast<uint16_t>(le(r + 6, 2));
        m.ref = static_cast<uint32_t>(le(r + 8, 4));
        m.revision = text(r + 12, 4);
        m.raw_size = le(r + 16, 8);
        m.config_size = le(r + 24, 8);
        m.product = text(r + 32, 16);
        m.vendor = text(r + 48, 8);
        m.serial = text(r + 56, 8);
        out->push_back(m);
    }
    return true;
}

namespace {
// Shared path of the three status commands. The outcome and SRB status of the read are passed on
// as they are, and the decoder runs only after an Ok read. When it finds too few bytes, Ok becomes
// BadReply and `value` keeps its defaults, so callers must check the outcome before using the
// value.
template <typename T, typename Decode>
Status<T> read_and_decode(Client& client, uint8_t log, uint8_t pages, Decode decode)
{
    Status<T> s;
    LogRead r = client.read_log(log, 0, pages);
    s.outcome = r.outcome;
    s.srb_status = r.srb_status;
    if (r.outcome == Outcome::Ok && !decode(r.data.data(), r.data.size(), &s.value)) s.outcome = Outcome::BadReply;
    return s;
}
}  // namespace

Status<EngineStatus> engine_status(Client& client)
{
    return read_and_decode<EngineStatus>(client, kLogEngineInfo, kEngineInfoPages, decode_engine_status);
}

Status<DriveStatus> drive_status(Client& client)
{
    return read_and_decode<DriveStatus>(client, kLogDriveInfo, 1, decode_drive_status);
}

Status<std::vector<MemberStatus>> member_list(Client& client)
{
    return read_and_decode<std::vector<MemberStatus>>(client, kLogMemberList, kMemberListPages, decode_member_list);
}

}  // namespace pellmor::mgmt
