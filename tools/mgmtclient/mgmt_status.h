// Status commands of the management client: the engine summary (log 0xA1), the tiered drive of a host
// LUN (log 0xA2) and the member list (log 0xA4), read through the client and decoded from their page
// layouts. The decoders read only the bytes they are given; a short buffer leaves fields at their
// defaults and says so.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mgmt_client.h"

namespace pellmor::mgmt {

inline constexpr uint8_t kLogEngineInfo = 0xA1;
inline constexpr uint8_t kLogDriveInfo = 0xA2;
inline constexpr uint8_t kLogMemberList = 0xA4;
inline constexpr uint8_t kEngineInfoPages = 4;
inline constexpr uint8_t kMemberListPages = 16;

struct LunStatus {
    uint8_t slot = 0;
    uint8_t lun = 0;
    uint8_t status = 0;
    uint8_t kind = 0;          // 1 tiered drive, 2 tier device, 3 member device; 255 not shown
    uint8_t tier_devices = 0;
    uint8_t members = 0;
    uint32_t pages = 0;
    uint64_t size = 0;         // sectors
    uint8_t index = 0;         // slot of the drive, tier device or member
    uint8_t object_status = 0;
};

struct TierDeviceSummary {
    uint8_t num = 0;
    uint8_t owner = 0;  // tiered drive; 255 none
    uint8_t members = 0;
    uint8_t status = 0;
    uint32_t max_pages = 0;
    uint64_t config_size = 0;  // sectors
};

struct EngineStatus {
    std::string vendor, product, revision, version;
    uint16_t max_drives = 0, max_tier_devices = 0, max_members = 0;
    uint16_t drives = 0, tier_devices = 0, members = 0, members_used = 0;
    uint8_t mode = 0, init_complete = 0, stop_on_error = 0, tiering = 0, members_foreign = 0;
    uint8_t changing_state = 0;
    uint64_t error_flags = 0;
    std::array<uint8_t, 8> lun_status{};
    std::array<uint8_t, 7> drive_status{};
    std::array<uint8_t, 15> tier_device_status{};
    uint32_t scan_timer_ms = 0;
    uint32_t default_page_bytes = 0;
    std::array<uint16_t, 3> bios_rev{};
    uint8_t bios_int13 = 0, bios_opt = 0, controller_type = 0;
    bool full_update = false, config_update = false;
    int counter_update_drive = -1;  // -1 none
    std::vector<LunStatus> luns;                 // LUN slots in use
    std::vector<TierDeviceSummary> tier_devices_in_use;
};

struct DriveStatus {
    uint8_t num = 0, status = 0, mode = 0, init = 0, policy = 0, tier_device_count = 0;
    uint16_t sector_bytes = 0;
    uint32_t ref = 0;
    std::string revision, sysname, product, vendor, serial;
    uint64_t used_size = 0;  // sectors
    uint32_t page_sectors = 0, max_pages = 0, pages = 0;
    uint8_t promotes_on = 0;
    uint32_t promote_count = 0, available = 0, threshold = 0;
    std::array<uint64_t, 8> io{};  // reads, last reads, writes, last writes, read and write volume, two more
    std::array<uint8_t, 2> tier_device{};
    std::array<uint32_t, 2> tier_pages{};
    std::array<uint64_t, 2> tier_size{};
    uint16_t regions = 0;
    uint64_t error_flags = 0;
    uint32_t stall_count = 0;
    std::array<uint32_t, 8> errors{};  // promotes, request and promote out of range, DDF, vmap, region, checksum, ref
    uint64_t trim_count = 0;
};

struct MemberStatus {
    uint8_t num = 0, status = 0, assignment = 0, drive = 0, ddf_state = 0, minor = 0;
    uint16_t sector_bytes = 0;
    uint32_t ref = 0;
    std::string revision, product, vendor, serial;
    uint64_t raw_size = 0, config_size = 0;  // sectors
};

// The decoders: false when the bytes are too few for the layout.
bool decode_engine_status(const uint8_t* bytes, size_t size, EngineStatus* out);
bool decode_drive_status(const uint8_t* bytes, size_t size, DriveStatus* out);
// Every record up to the first unused (all 0xFF) one.
bool decode_member_list(const uint8_t* bytes, size_t size, std::vector<MemberStatus>* out);

template <typename T>
struct Status {
    Outcome outcome = Outcome::Ok;
    uint8_t srb_status = 0;
    T value{};
};

Status<EngineStatus> engine_status(Client& client);
// The tiered drive of the client's host LUN.
Status<DriveStatus> drive_status(Client& client);
Status<std::vector<MemberStatus>> member_list(Client& client);

}  // namespace pellmor::mgmt
