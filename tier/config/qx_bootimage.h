// The boot image written to a member: a 4 MiB GPT template (protective MBR, GPT, an EFI system
// partition with the engine's UEFI programs, a data-area partition stretched to the device's end) kept
// packed in the driver, patched per device and written with read-back; and the one-sector boot-sector
// image that only marks the device with a reserved partition entry.
//
// Contract with the callers (automatic creation, the init command): they run on the start-up path or
// the management work item, never beside a metadata update, because the writer expands the template in
// the root's two 2 MiB metadata buffers. A device the template does not fit (fewer than 8,192 + 34
// sectors, logical sectors other than 512 bytes, a data partition that would end before it starts) is
// refused before anything is written; otherwise the steps stop at the first failure with that step's
// code, leaving what was already written.
#pragma once

#include <cstdint>

struct zid;
struct pdisk;

// The packed halves (generated at build time by tools/bootimage/qx_bootimage_gen): (count, byte) pairs.
extern const uint8_t qx_boot_image_a[];
extern const uint32_t qx_boot_image_a_bytes;
extern const uint8_t qx_boot_image_b[];
extern const uint32_t qx_boot_image_b_bytes;

#define QX_BOOT_HALF_BYTES 0x200000u     // each half expands to 2 MiB
#define QX_BOOT_TEMPLATE_SECTORS 8192u   // of 512 bytes
#define QX_BOOT_SECTOR_BYTES 512u        // the only sector size the template is laid out for
#define QX_BOOT_GPT_TAIL_SECTORS 34u     // protective MBR and header, or backup header, plus 32 entry sectors
#define QX_BOOT_DATA_FIRST_LBA 7424u     // the data-area partition starts here
#define QX_BOOT_CHUNK_BYTES 0x20000u     // verified write pieces: 128 KiB
#define QX_BOOT_CHUNK_ATTEMPTS 3u
#define QX_MBR_TYPE_PROTECTIVE 0xEEu
#define QX_MBR_TYPE_RESERVED 0x73u

// Step codes of qx_write_boot_gpt.
#define QX_BOOT_ERR_NO_SECTOR (-5771)
#define QX_BOOT_ERR_TOO_SMALL (-5772)    // refused before any write: the template and backup GPT do not fit
#define QX_BOOT_ERR_SECTOR_SIZE (-5773)  // refused before any write: logical sectors are not 512 bytes
#define QX_BOOT_ERR_LAYOUT (-5774)       // refused before any write: the data partition would end before it starts
#define QX_BOOT_ERR_EXPAND_A (-5814)
#define QX_BOOT_ERR_WRITE_A (-5922)
#define QX_BOOT_ERR_BACKUP_ENTRIES (-5960)
#define QX_BOOT_ERR_BACKUP_HEADER (-5964)
#define QX_BOOT_ERR_EXPAND_B (-5994)
#define QX_BOOT_ERR_WRITE_B (-6002)

int32_t qx_write_boot_gpt(zid* z, pdisk* pd);
// Whether a result of qx_write_boot_gpt is a refusal made before anything was written.
bool qx_boot_refused(int32_t rc);
// Withdraws a boot image, whole or in part: zeros over the protective MBR and the primary and backup GPT
// headers, so that no tool takes the sectors written for a disk layout, flushed. 0, or the first failure
// (every sector is tried).
int32_t qx_clear_boot_gpt(zid* z, pdisk* pd);
int32_t qx_write_capmbr(zid* z, pdisk* pd);  // 0, or the write's result when it did not write 512 bytes
// 0 when every piece was written and read back equal; -1 otherwise (every piece is tried).
int32_t qx_write_boot_chunks(zid* z, pdisk* pd, uint64_t lba, const uint8_t* source, uint8_t* readback,
                             uint32_t length);
// Fills 16 bytes with a new UUID in its on-disk (GPT) byte order; the platform's status.
int32_t qx_create_uuid(uint8_t* uuid);
// CRC-32 of the UEFI form without the final complement: callers store ~qx_crc32(0, bytes, length).
uint32_t qx_crc32(uint32_t seed, const uint8_t* bytes, uint32_t length);
// Expands a run-length image into `out` (at most `capacity` bytes); the bytes produced, or 0 when the
// image is malformed (a zero count) or would pass `capacity`.
uint32_t qx_boot_expand(const uint8_t* packed, uint32_t packed_bytes, uint8_t* out, uint32_t capacity);
