// The maker's single-device drive: one NVMe namespace with fast, high-endurance flash below a split
// point and slow flash above it. A blank device of the product is recognised by its identity and
// capacity, and made into a two-tier drive (mode 32) without being asked: fresh metadata with the page
// map at fixed offsets, the boot image in its first 4 MiB, one single tier device below the split and
// one above, the drive mounted. A striped variant does the same over several such devices.
//
// Contract with the callers: start-up and the device add run the creation on the bind path, the
// management commands on their work item; never two at once, never beside a metadata update. The
// creation writes the member's metadata and the two tier devices' records; the drive's own records and
// page map are left to the caller's full metadata rewrite (start-up rewrites once for every member,
// the device add after its member).
#pragma once

#include <cstdint>

struct zid;
struct pdisk;
struct qx_intent;

// A creation a management line records (see qx_intent.h): an intent on its blank members before their
// first metadata, then one of the whole creation on every member before any record of it; `write` writes
// the drive's records on every member and marks the creation made (0), leaves the rewrite posted
// (QX_ERROR_TIMEOUT: the drive stands as made), or fails, and the creation is then taken back on every
// member (QX_ERROR_TAKEN_BACK, the reply saying whether now or at the next start). The drive is mounted
// once its records are written or posted.
struct qx_auto_record {
    int32_t (*write)(zid* z, const qx_intent* in, void* ctx);
    void* ctx;
};

#define QX_AUTO_ERR_TIER (-74)        // space or creation of a tier device
#define QX_AUTO_ERR_INIT (-81)        // metadata of a member of the striped drive
#define QX_AUTO_ERR_RELOCATE (-85)    // the member's data could not be relocated; its request stays pending
#define QX_AUTO_STRIPE_MEMBERS 16u
#define QX_AUTO_BASE_BYTES 0x8000000ull  // the fast tier starts 128 MiB into the device
#define QX_AUTO_BOOT_IMAGE 1u         // boot option: the GPT boot image
#define QX_AUTO_BOOT_CAPMBR 2u        // boot option: the boot-sector image only
#define QX_AUTO_INIT_BLANK 0u         // page-map init mode of a blank device

struct qx_split_entry {
    uint64_t capacity;  // sectors
    uint64_t split;     // sectors
};
#define QX_SPLIT_ENTRIES 7u
extern const qx_split_entry qx_split_table[QX_SPLIT_ENTRIES];

// 1 when the pDisk is the product (its split point is then set), else 0.
int32_t qx_check_single_device_drive(zid* z, pdisk* pd);
// 1 and the split point set when the capacity is in the table, else 0; no identity test.
int32_t qx_single_device_split(zid* z, pdisk* pd);
// 0 or a negative code; the new drive's slot is in the drive creation block. A boot image whose write
// failed stops the creation with the image's step code (a refusal before any write does not), and the
// member's new metadata is cleared again.
int32_t qx_auto_create_tdrive(zid* z, uint32_t pnum, uint64_t base_override, uint64_t split_override,
                              uint32_t init_mode, uint32_t boot_option, const qx_auto_record* rec = nullptr);
// `pnums`: 16 pDisk numbers, -1 for unused entries. 0, -81, -74, a boot image's step code (the members
// prepared so far withdrawn) or the drive creation's code.
int32_t qx_create_stripe_tdrive(zid* z, const int32_t* pnums, uint64_t base_override, uint64_t split_override,
                                uint32_t init_mode, uint32_t boot_option, const qx_auto_record* rec = nullptr);

// The start-up and device-add step for one member after its partition inspection and metadata scan: a
// blank product device (or one its tools marked for the remap conversion) becomes the automatic drive,
// and the member's own device is hidden from the host. 1 a drive was created (the caller rewrites all
// metadata), 0 nothing to do, or the creation's negative code.
int32_t qx_setup_auto_create_pdisk(zid* z, uint32_t pnum);
#define QX_AUTO_INIT_REMAP 13u
