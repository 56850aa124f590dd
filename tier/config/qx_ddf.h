// On-disk metadata records: their byte layout, the metadata CRC and the codecs between a member's bytes
// (big-endian) and the in-memory copies (host order, same offsets).
//
// Everything read from a member is untrusted: every decoder takes the length of the buffer it reads,
// refuses a buffer shorter than its record, and refuses counts that would index past the arrays they
// describe, before any of them is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- sizes, signatures, codes ------------------------------------------------------------------

#define DDF_HEADER_BYTES 512u
#define DDF_CONTROLLER_BYTES 512u
#define DDF_PDDATA_BYTES 512u
#define DDF_PDRECORDS_BYTES 8192u
#define DDF_VDRECORDS_BYTES 1024u
#define DDF_VDCONFIG_BYTES 1024u
#define DDF_VDCONFIG_MAX 8u
#define DDF_VDCONFIG_AREA_BYTES (DDF_VDCONFIG_BYTES * DDF_VDCONFIG_MAX)
#define DDF_VSLOG_BYTES 1024u
#define DDF_CNT_BYTES 1024u

#define DDF_MAX_PD_ENTRIES 127u
#define DDF_MAX_VD_ENTRIES 15u
#define DDF_MAX_TDENTRIES 7u
#define DDF_MAX_PRIMARY_ELEMENTS 16u
#define DDF_MAX_PARTITIONS 8u
#define DDF_CONFIG_RECORD_SECTORS 2u
#define DDF_TDISK_MAX_VDISKS 2u  // one tier device per tier

#define DDF_ANCHOR_SIG 0xE1E1E1E1u
#define DDF_PRIMARY_SIG 0xDE11DE11u
#define DDF_CONTROLLER_SIG 0xAD111111u
#define DDF_PDDATA_SIG 0x33333333u
#define DDF_PDRECORDS_SIG 0x22222222u
#define DDF_VDRECORDS_SIG 0xDDDDDDDDu
#define DDF_VDCONFIG_SIG 0xEEEEEEEEu
#define DDF_VSLOG_SIG 0x01DBEEF0u

#define DDF_HEADER_TYPE_ANCHOR 0u
#define DDF_HEADER_TYPE_PRIMARY 1u

#define DDF_VENDOR_ID 0x7E51u
#define DDF_REV "CC000009"
#define DDF_IDENTITY_GUID "QUOLBEX BRANTLOCK   0001"  // 24 characters, stored without terminator
#define DDF_GUID_BYTES 24u
#define DDF_NO_REF 0xFFFFFFFFu

#define DDF_ERR_CRC (-54)
#define DDF_ERR_INVAL (-22)

// ---- big-endian and little-endian access on bytes (never on host order) --------------------------

static inline uint16_t ddf_be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t ddf_be32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline uint64_t ddf_be64(const uint8_t* p) { return ((uint64_t)ddf_be32(p) << 32) | ddf_be32(p + 4); }
static inline void ddf_put_be16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void ddf_put_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline void ddf_put_be64(uint8_t* p, uint64_t v) {
    ddf_put_be32(p, (uint32_t)(v >> 32));
    ddf_put_be32(p + 4, (uint32_t)v);
}
static inline uint64_t ddf_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
static inline void ddf_put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// ---- the records (in-memory copies: host order, the on-disk offsets) ---------------------------

#pragma pack(push, 1)

// Anchor (type 0) and primary header (type 1). Offsets are in sectors from the primary header, lengths
// in sectors; LBAs in the member's sectors. All integers big-endian on the member.
struct ddf_header {
    uint32_t signature;       // DDF_ANCHOR_SIG or DDF_PRIMARY_SIG
    uint32_t crc;             // record CRC; 0 or 0xFFFFFFFF: not set
    uint8_t guid[24];         // identity GUID, no terminator
    char ddf_rev[8];          // "CC000009", no terminator; selects the layout version
    uint32_t sequence;        // anchor 0xFFFFFFFF, primary 1
    uint32_t timestamp;       // engine clock (100-ns units, 32 bits) when the anchor was set
    uint8_t open_flag;        // anchor 0xFF, primary 1
    uint8_t foreign_flag;     // 0
    uint8_t diskgrouping;     // 0
    uint8_t reserved1[13];    // 0xFF
    uint8_t header_ext[32];   // 0xFF
    uint64_t pri_hdr_lba;     // LBA of this member's primary header; 0 or all ones: not set
    uint64_t sec_hdr_lba;     // all ones: no secondary header
    uint8_t header_type;      // DDF_HEADER_TYPE_ANCHOR or DDF_HEADER_TYPE_PRIMARY
    uint8_t reserved2[3];     // 0xFF
    uint32_t workspace_len;   // sectors; not set by the initialisers
    uint64_t workspace_lba;   // LBA; not set by the initialisers
    uint16_t max_pd_entries;  // 127
    uint16_t max_vd_entries;  // 15
    uint16_t max_partitions;  // 8 VD configuration records per member
    uint16_t config_record_sectors;  // sectors of one VD configuration record (2)
    uint16_t max_primary_elements;   // 16 members per tier device
    uint8_t reserved3[54];           // 0xFF
    uint32_t controller_data;        // sectors from the primary header
    uint32_t controller_data_len;    // sectors
    uint32_t physical_record;        // sectors from the primary header
    uint32_t physical_record_len;    // sectors
    uint32_t virtual_record;         // sectors from the primary header
    uint32_t virtual_record_len;     // sectors
    uint32_t config_record;          // sectors from the primary header
    uint32_t config_record_len;      // sectors
    uint32_t physical_data;          // sectors from the primary header
    uint32_t physical_data_len;      // sectors
    uint32_t bbm_log;                // 0: no bad-block log
    uint32_t bbm_log_len;            // 0
    uint32_t diag_space;             // 0
    uint32_t diag_space_len;         // 0
    uint32_t vendorlog;              // sectors from the primary header: the VS log
    uint32_t vendorlog_len;          // sectors
    uint8_t reserved4[256];          // 0xFF
};

// Controller data record; bytes 76-127, 132-136, 147 and 148 are the boot program's parameters.
struct ddf_controller {
    uint32_t signature;     // DDF_CONTROLLER_SIG
    uint32_t crc;           // record CRC
    uint8_t guid[24];       // identity GUID
    uint16_t vendor_id;     // PCI vendor id
    uint16_t device_id;     // PCI device id
    uint16_t subvendor_id;  // PCI subsystem vendor id; other than 0x7E51 replaces the root's identity
    uint16_t subdevice_id;  // PCI subsystem id
    char product[16];       // blank-padded text, no terminator
    uint8_t reserved1[8];   // 0xFF (forced)
    uint32_t numt;          // tiered drives of the root
    uint32_t numv;          // tier devices
    uint32_t nump_used;     // members in use
    uint8_t tvalid;         // DDF_TVALID_*
    uint8_t same_device;    // 1: tier 0 and tier 1 start on one member; 0xFF: not described
    uint8_t tier_nump[2];   // members of the tier device of tier 0 and 1
    uint32_t tier_ref[2];   // reference of each tier device's first member
    uint64_t tier_base[2];  // start LBA of that member's extent; all ones: member unknown
    uint64_t tier_size[2];  // configured size of each tier device, sectors
    uint32_t tier_maxpages[2];  // pages of each tier device
    uint32_t rsvd_meta_bytes;   // the root's default metadata reserve, bytes
    uint8_t boot_flag;          // the tiered drive's boot byte; 0 otherwise
    uint8_t eboot_result;       // 0 as written; the boot program's result
    uint16_t boot_record_len;   // bytes: 1024 with a tiered drive, else 0xFFFF
    uint8_t reserved_boot[8];   // 0 with a tiered drive, else 0xFF
    uint8_t load_on_crc_error;  // the member's switch
    uint8_t root_byte;          // the root's default load-on-error
    uint8_t stop_on_error;      // the root's switch
    uint8_t override_mode;      // the tiered drive's disk type override; 0xFF: none described
    uint32_t page_bytes;        // page size, bytes; 0xFFFFFFFF: nothing described
    uint32_t tdisk_ref;         // reference of the member's tiered drive; 0xFFFFFFFF: none
    uint32_t pdisk_ref_boot;    // the root's boot member (written by older versions: this member's own)
    uint8_t oem_byte0;          // OEM identity byte
    uint8_t oem_vendor;         // OEM identity selector (2-254 taken over on import)
    uint32_t oem_word;          // OEM identity word
    uint16_t oem_half;          // OEM identity half-word
    char vendor[8];             // blank-padded vendor text
    uint32_t secondary_pref[2];  // the member's secondary preferences; 0xFFFFFFFF: none
    uint8_t vmap_update_disable;  // the root's page-map update disable switch; 0xFF: not described
    uint32_t boot_tdisk_ref;     // the root's boot tiered drive; 0xFFFFFFFF (an older record): none
    uint8_t reserved2[323];      // 0xFF
};

// Control bits of ddf_pd_data.cntrl.
#define DDF_PD_CNTRL_VISIBLE_TO_HOST 0x01u
#define DDF_PD_CNTRL_VMAPCNT_OFF_MODE 0x02u
#define DDF_PD_CNTRL_VMAP_CNT_DISABLE 0x04u
#define DDF_PD_CNTRL_MOUNT 0x08u
#define DDF_PD_CNTRL_REMAP 0x10u
#define DDF_PD_CNTRL_REMAP_CON 0x20u

// The member's own data.
struct ddf_pd_data {
    uint32_t signature;          // DDF_PDDATA_SIG
    uint32_t crc;                // record CRC
    uint8_t guid[24];            // PD GUID: vendor (8) and product (16) identification
    uint32_t ref;                // the member's reference
    uint8_t forced_ref;          // the member's forced-reference byte
    uint8_t forced_guid;         // 1
    uint32_t tdisk_ref;          // reference of the member's tiered drive, 0xFFFFFFFF: none; unaligned
    uint8_t ssd;                 // 1: solid state
    uint8_t cntrl;               // DDF_PD_CNTRL_* bits; 0xFF: record of an older layout
    uint32_t max_transfer_size;  // bytes
    uint64_t remap_off;          // read back only when cntrl is not 0xFF
    uint64_t remap_tresh;        // read back only when cntrl is not 0xFF
    uint8_t esp_error;
    uint8_t reserved1[4];        // 0xFF, copied unchanged
    uint8_t reserved2[443];      // 0xFF
};

// Section header shared by the PD and VD records.
struct ddf_section_header {
    uint32_t signature;    // DDF_PDRECORDS_SIG or DDF_VDRECORDS_SIG
    uint32_t crc;          // record CRC over the header and all entries
    uint16_t populated;    // entries in use: the root's nump_used or numv
    uint16_t max_entries;  // 127 or 15
    uint8_t reserved[52];  // 0xFF (forced)
};

// One physical-disk entry; blank entries hold the empty GUID and reference 0xFFFFFFFF.
struct ddf_pd_entry {
    uint8_t guid[24];     // PD GUID of the member; all 0xFF: blank
    uint32_t ref;         // the member's reference; 0xFFFFFFFF: blank
    uint16_t type;        // 2 member of a tier device, | 32 legacy, | SCSI device type << 12
    uint16_t state;       // 1 bound or member, 64 unplugged, else 0
    uint64_t cfg_size;    // raw size less the metadata reserve, sectors
    uint8_t path[18];     // 0xAA filled, 0x55 blank
    uint8_t reserved[6];  // 0xFF (forced)
};

// One virtual-disk entry per tier-device slot.
struct ddf_vd_entry {
    uint8_t guid[24];        // VD GUID; all 0xFF: blank
    uint16_t number;         // the tier device's slot; 255: blank
    uint16_t reserved1;      // 0xFFFF
    uint32_t type;           // 0
    uint8_t state;           // status byte, | 8 and | 16 two flags of the tier device
    uint8_t init_state;      // 2 filled, 0 blank
    uint8_t reserved2[14];   // 0xFF (forced)
    uint8_t name[16];        // kept from the blank entry (0xAA)
};

// Configuration of one tier device as one of its members stores it (2 sectors, up to 8 per member).
struct ddf_vdconfig_record {
    uint32_t signature;               // DDF_VDCONFIG_SIG
    uint32_t crc;                     // record CRC
    uint8_t guid[24];                 // VD GUID
    uint32_t timestamp;               // engine clock when built (100-ns units, 32 bits)
    uint32_t sequence;                // 1
    uint8_t reserved1[24];            // 0xFF
    uint16_t primary_element_count;   // members of the tier device, 1 to 16
    uint8_t stripe_size;              // the tier device's stripe size code
    uint8_t raid_level;               // tier-device mode: 0 stripe, 1 mirror, 15 single, 31 concatenation
    uint8_t qualifier;                // 0
    uint8_t reserved2[3];             // 0xFF
    uint64_t extent_size;             // this member's extent, sectors
    uint64_t vd_size;                 // the tier device's configured size, sectors
    uint8_t reserved3[8];             // 0xFF
    uint32_t spares[8];               // 0xFFFFFFFF
    uint64_t cache_policies;          // 0
    uint8_t bg_rate;                  // 0xFF
    uint8_t reserved4[343];           // 0xFF
    uint8_t tier_config;              // 1, 2 or 253 for a tier of a tiered drive, else 0xFF
    uint32_t maxpages;                // pages of the tier device; unaligned
    uint8_t tier;                     // the tier device's tier number
    uint8_t vd_byte;                  // one further byte of the tier device, copied unchanged
    uint8_t filler[25];               // "E" (0x45), not read back
    uint32_t member_ref[16];          // member references in slot order; 0xFFFFFFFF: unused slot
    uint64_t member_base[16];         // start LBA of each member's extent; all ones: unused slot
    uint8_t reserved5[320];           // 0xFE, not read back
};

// Header of the engine's vendor-specific log (the 7 drive entries follow it).
struct ddf_vslog {
    uint32_t signature;      // DDF_VSLOG_SIG
    uint32_t crc;            // record CRC over the header and all entries
    uint64_t vendor_id;      // 0x7E51
    uint8_t reserved1[16];   // 0xFF (forced)
    uint32_t numt;           // tiered drives
    uint32_t numv;           // tier devices
    uint32_t nump_used;      // members in use
    uint32_t tiering;        // 1: import turns the global tiering switch on
    uint32_t reserved_word;  // 255
    uint32_t mode;           // the root's mode: 15 single devices, 32 tiered
    uint8_t reserved2[72];   // 0xFF (forced)
};

// One tiered drive's entry in the VS log; each member's copy carries its own map and counter offsets.
struct tdentry {
    uint32_t ref;            // the drive's reference; 0 or 0xFFFFFFFF: blank
    char product[16];        // product identification, blank-padded
    uint32_t mode;           // 15 single, 32 tiered, 48/49 with copy tier
    uint32_t init;           // page-map initialisation mode
    uint32_t status;         // drive status
    uint32_t vref[2];        // reference of each tier's device; 0xFFFFFFFF: none
    uint64_t vsize[2];       // size of each tier, sectors; 0: none
    uint32_t vpages[2];      // pages of each tier; 0: none
    uint32_t override_mode;  // disk type override (import keeps bits 0-1)
    uint32_t sector_size;    // bytes
    uint64_t usedsize;       // sectors
    uint64_t maxaddr;        // bytes
    uint32_t maxpages;       // pages of the drive (page-map words)
    uint32_t pagesize;       // sectors per page
    uint32_t numv;           // tier devices of the drive, at most 2
    uint32_t nump;           // members of the drive, at most 32
    uint32_t vmap_lba_off;   // this member's page-map offset, sectors (from the primary header, or absolute)
    uint32_t vmap_bytes;     // page-map length, bytes
    uint32_t cnt_lba_off;    // this member's counter-record offset, sectors, same rule
    uint32_t cnt_bytes;      // counter-record length, bytes (1024)
    uint16_t cpages;         // cache pages
    uint32_t create_time;    // creation time; 0: none; unaligned
    uint8_t excluded[2];     // excluded pages of each tier's device; 0xFF: none
};

// Counter record of one tiered drive: no signature, no CRC; big-endian but for the hibernation LBAs.
// tPage-valued fields hold the drive's maxpages for "no page".
struct qx_cnt_log {
    uint32_t count;              // promotes done
    uint32_t avail;
    uint64_t rd_ios;             // read requests
    uint64_t last_rd_ios;        // read requests at the last scan
    uint64_t wr_ios;             // write requests
    uint64_t last_wr_ios;        // write requests at the last scan
    uint64_t rd_blocks;          // blocks read
    uint64_t last_rd_blocks;     // blocks read at the last scan
    uint32_t curprregion;        // page region
    uint64_t lowactregval;       // unaligned
    uint32_t chk_nr;
    uint32_t threshold;          // promote threshold
    uint32_t reserved1;          // 0
    uint32_t matp;               // recovery pointer: tPage of the most-active page in flight
    uint32_t latp;               // recovery pointer: tPage of the least-active page in flight
    uint32_t mavp;               // recovery pointer: vPage of the most-active page
    uint32_t lavp;               // recovery pointer: vPage of the least-active page
    uint32_t flags;              // QX_CNT_FLAG_* fields and bits
    uint32_t free_page_count;    // copy-tier free pages
    uint32_t ct_promote_page;    // tPage
    uint32_t ct_limit;           // maxpages, or the copy-tier limit word
    uint32_t hvp;                // recovery pointer: hot cache page's vPage before the move
    uint32_t cvp;                // recovery pointer: cold cache page's vPage before the move
    uint32_t hi_activity_threshold;  // low 32 bits
    uint8_t rd_shift;
    uint8_t wr_shift;
    uint8_t reserved2[114];      // 0xFF, not read back
    uint64_t hiber_start_lba;    // hibernation file start LBA, little-endian on disk; all ones: never written
    uint64_t hiber_end_lba;      // hibernation file end LBA, little-endian on disk
    uint8_t reserved3[60];       // 0xFF
    uint8_t reserved4[4];        // FF FF 00 00
    uint8_t reserved5[192];      // 0xFF, not read back
    uint32_t hist_w0[32];        // promote history: word 0 (the page) of the last 32 entries
    uint32_t hist_w1[32];        // word 1 of the same entries
    uint32_t hist_w2[32];        // word 2
    uint32_t hist_w3[32];        // word 3
};

#pragma pack(pop)

// Counter-record flag bits.
#define QX_CNT_FLAG_POLICY_MASK 0x0000000Fu
#define QX_CNT_FLAG_RAMCACHE_SHIFT 4
#define QX_CNT_FLAG_FREEZE 0x00004000u
#define QX_CNT_FLAG_LINEAR 0x00008000u
#define QX_CNT_FLAG_PROMOTES 0x00010000u
#define QX_CNT_FLAG_DETACH 0x00020000u
#define QX_CNT_FLAG_HI_ACTIVE_SKIP 0x00040000u
#define QX_CNT_FLAG_SLO_DETACH 0x00080000u
#define QX_CNT_FLAG_DIVISOR_SHIFT 20
#define QX_CNT_FLAG_BYTE_MASK 0xFFu  // width of the RAM cache and scan divisor fields
#define QX_CNT_HIST_ENTRIES 32u      // promote history entries kept in the record
#define DDF_CNT_HIST_BYTES (4u * 4u * QX_CNT_HIST_ENTRIES)  // bytes 512-1023: four words per entry

// ddf_controller.tvalid: which boot parameters the record describes.
#define DDF_TVALID_NONE 0u
#define DDF_TVALID_TIERED 1u        // a tiered drive, no secondary preferences
#define DDF_TVALID_VDISK 2u         // a single tier device
#define DDF_TVALID_TIERED_PREFS 3u  // a tiered drive with secondary preferences
#define DDF_BOOT_RECORD_BYTES 1024u // boot_record_len when a tiered drive is described

static_assert(sizeof(ddf_header) == DDF_HEADER_BYTES);
static_assert(offsetof(ddf_header, guid) == 8 && offsetof(ddf_header, ddf_rev) == 32);
static_assert(offsetof(ddf_header, sequence) == 40 && offsetof(ddf_header, open_flag) == 48);
static_assert(offsetof(ddf_header, reserved1) == 51 && offsetof(ddf_header, header_ext) == 64);
static_assert(offsetof(ddf_header, pri_hdr_lba) == 96 && offsetof(ddf_header, sec_hdr_lba) == 104);
static_assert(offsetof(ddf_header, header_type) == 112 && offsetof(ddf_header, workspace_len) == 116);
static_assert(offsetof(ddf_header, workspace_lba) == 120 && offsetof(ddf_header, max_pd_entries) == 128);
static_assert(offsetof(ddf_header, max_primary_elements) == 136 && offsetof(ddf_header, reserved3) == 138);
static_assert(offsetof(ddf_header, controller_data) == 192 && offsetof(ddf_header, config_record_len) == 220);
static_assert(offsetof(ddf_header, bbm_log) == 232 && offsetof(ddf_header, vendorlog) == 248);
static_assert(offsetof(ddf_header, vendorlog_len) == 252 && offsetof(ddf_header, reserved4) == 256);

static_assert(sizeof(ddf_controller) == DDF_CONTROLLER_BYTES);
static_assert(offsetof(ddf_controller, vendor_id) == 32 && offsetof(ddf_controller, product) == 40);
static_assert(offsetof(ddf_controller, reserved1) == 56 && offsetof(ddf_controller, numt) == 64);
static_assert(offsetof(ddf_controller, tvalid) == 76 && offsetof(ddf_controller, tier_nump) == 78);
static_assert(offsetof(ddf_controller, tier_ref) == 80 && offsetof(ddf_controller, tier_base) == 88);
static_assert(offsetof(ddf_controller, tier_size) == 104 && offsetof(ddf_controller, tier_maxpages) == 120);
static_assert(offsetof(ddf_controller, rsvd_meta_bytes) == 128 && offsetof(ddf_controller, boot_flag) == 132);
static_assert(offsetof(ddf_controller, boot_record_len) == 134 && offsetof(ddf_controller, reserved_boot) == 136);
static_assert(offsetof(ddf_controller, load_on_crc_error) == 144 && offsetof(ddf_controller, override_mode) == 147);
static_assert(offsetof(ddf_controller, page_bytes) == 148 && offsetof(ddf_controller, tdisk_ref) == 152);
static_assert(offsetof(ddf_controller, pdisk_ref_boot) == 156 && offsetof(ddf_controller, oem_byte0) == 160);
static_assert(offsetof(ddf_controller, oem_word) == 162 && offsetof(ddf_controller, oem_half) == 166);
static_assert(offsetof(ddf_controller, vendor) == 168 && offsetof(ddf_controller, secondary_pref) == 176);
static_assert(offsetof(ddf_controller, vmap_update_disable) == 184 && offsetof(ddf_controller, boot_tdisk_ref) == 185);
static_assert(offsetof(ddf_controller, reserved2) == 189);

static_assert(sizeof(ddf_pd_data) == DDF_PDDATA_BYTES);
static_assert(offsetof(ddf_pd_data, ref) == 32 && offsetof(ddf_pd_data, forced_ref) == 36);
static_assert(offsetof(ddf_pd_data, tdisk_ref) == 38 && offsetof(ddf_pd_data, ssd) == 42);
static_assert(offsetof(ddf_pd_data, cntrl) == 43 && offsetof(ddf_pd_data, max_transfer_size) == 44);
static_assert(offsetof(ddf_pd_data, remap_off) == 48 && offsetof(ddf_pd_data, remap_tresh) == 56);
static_assert(offsetof(ddf_pd_data, esp_error) == 64 && offsetof(ddf_pd_data, reserved2) == 69);

static_assert(sizeof(ddf_section_header) == 64 && offsetof(ddf_section_header, populated) == 8);
static_assert(sizeof(ddf_pd_entry) == 64 && offsetof(ddf_pd_entry, ref) == 24);
static_assert(offsetof(ddf_pd_entry, type) == 28 && offsetof(ddf_pd_entry, cfg_size) == 32);
static_assert(offsetof(ddf_pd_entry, path) == 40 && offsetof(ddf_pd_entry, reserved) == 58);
static_assert(64 + 64 * DDF_MAX_PD_ENTRIES == DDF_PDRECORDS_BYTES);
static_assert(sizeof(ddf_vd_entry) == 64 && offsetof(ddf_vd_entry, number) == 24);
static_assert(offsetof(ddf_vd_entry, type) == 28 && offsetof(ddf_vd_entry, state) == 32);
static_assert(offsetof(ddf_vd_entry, reserved2) == 34 && offsetof(ddf_vd_entry, name) == 48);
static_assert(64 + 64 * DDF_MAX_VD_ENTRIES == DDF_VDRECORDS_BYTES);

static_assert(sizeof(ddf_vdconfig_record) == DDF_VDCONFIG_BYTES);
static_assert(offsetof(ddf_vdconfig_record, timestamp) == 32 && offsetof(ddf_vdconfig_record, reserved1) == 40);
static_assert(offsetof(ddf_vdconfig_record, primary_element_count) == 64);
static_assert(offsetof(ddf_vdconfig_record, raid_level) == 67 && offsetof(ddf_vdconfig_record, extent_size) == 72);
static_assert(offsetof(ddf_vdconfig_record, vd_size) == 80 && offsetof(ddf_vdconfig_record, spares) == 96);
static_assert(offsetof(ddf_vdconfig_record, cache_policies) == 128 && offsetof(ddf_vdconfig_record, bg_rate) == 136);
static_assert(offsetof(ddf_vdconfig_record, tier_config) == 480 && offsetof(ddf_vdconfig_record, maxpages) == 481);
static_assert(offsetof(ddf_vdconfig_record, tier) == 485 && offsetof(ddf_vdconfig_record, filler) == 487);
static_assert(offsetof(ddf_vdconfig_record, member_ref) == 512 && offsetof(ddf_vdconfig_record, member_base) == 576);
static_assert(offsetof(ddf_vdconfig_record, reserved5) == 704);

static_assert(sizeof(ddf_vslog) == 128 && offsetof(ddf_vslog, vendor_id) == 8);
static_assert(offsetof(ddf_vslog, numt) == 32 && offsetof(ddf_vslog, mode) == 52);
static_assert(sizeof(tdentry) == 128 && offsetof(tdentry, product) == 4);
static_assert(offsetof(tdentry, mode) == 20 && offsetof(tdentry, vref) == 32 && offsetof(tdentry, vsize) == 40);
static_assert(offsetof(tdentry, vpages) == 56 && offsetof(tdentry, override_mode) == 64);
static_assert(offsetof(tdentry, usedsize) == 72 && offsetof(tdentry, maxpages) == 88);
static_assert(offsetof(tdentry, vmap_lba_off) == 104 && offsetof(tdentry, cnt_bytes) == 116);
static_assert(offsetof(tdentry, cpages) == 120 && offsetof(tdentry, create_time) == 122);
static_assert(offsetof(tdentry, excluded) == 126);
static_assert(128 + 128 * DDF_MAX_TDENTRIES == DDF_VSLOG_BYTES);

static_assert(sizeof(qx_cnt_log) == DDF_CNT_BYTES);
static_assert(offsetof(qx_cnt_log, curprregion) == 56 && offsetof(qx_cnt_log, lowactregval) == 60);
static_assert(offsetof(qx_cnt_log, chk_nr) == 68 && offsetof(qx_cnt_log, matp) == 80);
static_assert(offsetof(qx_cnt_log, flags) == 96 && offsetof(qx_cnt_log, hvp) == 112);
static_assert(offsetof(qx_cnt_log, hi_activity_threshold) == 120 && offsetof(qx_cnt_log, rd_shift) == 124);
static_assert(offsetof(qx_cnt_log, reserved2) == 126 && offsetof(qx_cnt_log, hiber_start_lba) == 240);
static_assert(offsetof(qx_cnt_log, reserved3) == 256 && offsetof(qx_cnt_log, reserved4) == 316);
static_assert(offsetof(qx_cnt_log, hist_w0) == 512 && offsetof(qx_cnt_log, hist_w3) == 896);

// ---- CRC -----------------------------------------------------------------------------------------

// Reflected CRC-32 of 0xEDB88320 from `crc`, no final inversion.
uint32_t qx_ddf_crc32(uint32_t crc, const void* data, size_t bytes);
// The CRC of a record whose CRC field (bytes 4-7) is taken as 0xFFFFFFFF; `record` is not changed.
uint32_t qx_ddf_record_crc(const uint8_t* record, uint32_t bytes);

// ---- helpers -------------------------------------------------------------------------------------

uint32_t ddf_anchor_sig(void);
int32_t ddf_is_anchor_sig(uint32_t signature);
uint32_t qx_ddf_guid_ref(const uint8_t* guid);
int32_t qx_ddf_guid_is_empty(const uint8_t* guid);
static inline bool qx_ddf_ref_valid(uint32_t ref) { return ref != 0 && ref != DDF_NO_REF; }
// A drive's creation time as a drive entry holds it, one rule for writer and import: the time is the
// 32-bit engine clock, so values above 0x7FFFFFFF (negative as signed) are ordinary stamps and are kept;
// only all ones, which no writer means as a time, is stored (and read back) as 0, "none".
static inline uint32_t ddf_create_time_stored(uint32_t create_time) {
    return create_time == 0xFFFFFFFFu ? 0u : create_time;
}

// ---- counts that fit their arrays ---------------------------------------------------------------------
// What every encoder is given and every successful decoder leaves: the writers assert them before
// encoding and the readers after decoding (the codec itself asserts nothing: its fuzz targets run it
// without a host).

bool ddf_section_fits(const ddf_section_header* h, uint32_t max_entries);
bool ddf_tdentry_fits(const tdentry* e);
bool ddf_vslog_fits(const ddf_vslog* h, const tdentry* entries);  // the header and its 7 entries
bool ddf_vdconfig_fits(const ddf_vdconfig_record* r);              // 1 to 16 members

// ---- decoders --------------------------------------------------------------------------------------
// `buffer` holds `bytes` bytes read from a member (member byte order); it is modified: its CRC field
// ends up holding the computed CRC. A buffer shorter than the record is refused (-22) untouched; so is a
// record whose counts do not fit their arrays (the copy's count is then set to 0). -54: CRC error, the
// copy filled all the same.

int32_t ddf_get_header(uint8_t* buffer, uint32_t bytes, ddf_header* out);
int32_t ddf_get_controller(uint8_t* buffer, uint32_t bytes, ddf_controller* out, uint8_t foreign);
// The boot parameters of a controller record (tvalid, same_device, the tier fields), which the import
// does not take but the dump stack's minimal engine maps with; false for a buffer shorter than a record.
bool ddf_get_controller_boot(const uint8_t* buffer, uint32_t bytes, ddf_controller* out);
int32_t ddf_get_pddata(uint8_t* buffer, uint32_t bytes, ddf_pd_data* out);
int32_t ddf_get_pdrecords(uint8_t* buffer, uint32_t bytes, ddf_section_header* out, ddf_pd_entry* entries);
int32_t ddf_get_vdrecords(uint8_t* buffer, uint32_t bytes, ddf_section_header* out, ddf_vd_entry* entries);
// `target` is the 8 KiB area of eight records; `count` records are asked for (at most 8 decoded).
int32_t ddf_get_vdconfig(uint8_t* buffer, uint32_t bytes, ddf_vdconfig_record* target, uint32_t count);
int32_t ddf_get_vslog(uint8_t* buffer, uint32_t bytes, ddf_vslog* out, tdentry* entries);
int32_t ddf_get_counters(const uint8_t* buffer, uint32_t bytes, qx_cnt_log* out);

// ---- encoders: fill an output of the record's size, return its byte count -------------------------

int32_t ddf_serialize_header(const ddf_header* in, uint8_t* out);
int32_t ddf_serialize_ctlr_data(const ddf_controller* in, uint8_t* out);
int32_t ddf_serialize_controller(const ddf_pd_data* in, uint8_t* out);  // encodes the PD data record
int32_t ddf_serialize_pdrecords(const ddf_section_header* in, const ddf_pd_entry* entries, uint8_t* out);
int32_t ddf_serialize_vdrecords(const ddf_section_header* in, const ddf_vd_entry* entries, uint8_t* out);
int32_t ddf_serialize_vdconfig(const ddf_vdconfig_record* in, uint8_t* out);
int32_t ddf_serialize_vslog(const ddf_vslog* in, const tdentry* entries, uint8_t* out);
// The counter record from its in-memory copy (qx_ddf_serialize_counters builds that copy from a drive).
int32_t ddf_serialize_counters(const qx_cnt_log* in, uint8_t* out);

// ---- the initialisers that need no engine record ---------------------------------------------------

void qx_ddf_init_pd_entry(ddf_pd_entry* entry);
void qx_ddf_init_vd_entry(ddf_vd_entry* entry);
void qx_ddf_blank_tdentry(tdentry* entry);
