// The engine-wide set codes: switches and defaults of the root, the identity texts, the metadata
// requests and the two member-wide maintenance codes (clear all metadata, forget removed members).
#include <cstring>

#include "qx_config.h"
#include "qx_create.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_set.h"
#include "qx_set_rows.h"
#include "qx_teardown.h"
#include "qx_user_print.h"

// All ones serves two purposes here: as a pdisk status it marks an empty slot, and as a boot
// reference it means that no drive or member is chosen.
#define QX_REF_NONE 0xFFFFFFFFu
// This is how long set_tiering lets running promotes drain before it gives up and answers busy.
#define QX_PROMOTE_QUIESCE_MS 35000u
#define QX_MODE_PASSTHROUGH 15u
// clear_one writes this config to a member whose metadata was cleared while unconfig_passthrough
// is on; otherwise the member gets QX_NONE.
#define QX_PD_CONFIG_PASSTHROUGH 239u
#define QX_CONTROLLER_SINGLE 3u
// Both ends are allowed, and the upper one fits the 16-bit default_cache_pages, so the cast in
// set_cache_pages loses nothing.
#define QX_CACHE_PAGES_MIN 2u
#define QX_CACHE_PAGES_MAX 64u
// Zero is accepted besides this range and means off. The upper end still fits the 16-bit
// default_sector_size.
#define QX_SECTOR_MIN 512u
#define QX_SECTOR_MAX 32768u
// The scan period runs from one second to seven days: 7 * 24 * 3600 * 1000 = 604800000 ms.
#define QX_SCAN_PERIOD_MIN_MS 1000u
#define QX_SCAN_PERIOD_MAX_MS 604800000u
#define QX_MAX_MDARRAYS 15u
// These widths are handed to the blank-padding copy, so each must match the size of its field in
// the zid. The product width also sizes the print buffer in forget_removed.
#define QX_FIELD_VENDOR 8u
#define QX_FIELD_PRODUCT 40u
#define QX_FIELD_REV 8u
#define QX_FIELD_SERIAL 20u
// Transfers are cut in whole 4 KiB units (the smallest page and transfer the engine cuts at), at most 2 MiB.
#define QX_XFER_UNIT 4096u
#define QX_XFER_MAX 2097152u
// A member's metadata reserve: at least the records of the maker's small reserve, at most the root's own.
#define QX_META_RESERVE_MIN 0x10000u
#define QX_META_RESERVE_MAX 0x80000000u
// A map region holds at most 4 MiB of map words.
#define QX_REGION_PAGES_MAX 0x100000u

namespace {

// The handlers use this pointer without a null test, so qx_global_zid must be set before any row
// of the table is run.
zid* Z() { return qx_global_zid; }
const char* on_off(uint32_t v) { return v ? "ON" : "OFF"; }
const char* frozen(uint32_t v) { return v ? "Frozen" : "Unfrozen"; }
// The name may fill its whole array with no terminator, so the length is bounded by the array.
// Callers pass it as the precision of %.*s or as a copy length.
uint32_t namelen(const pdisk* pd) { return (uint32_t)strnlen(pd->name, sizeof pd->name); }

// Turning tiering off while it is on first drains the promotes. If that fails, the flag is left as
// it was and the caller is told to try again. Turning it on, or turning it off when it is already
// off, skips the wait.
int32_t set_tiering(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    if (cp->value == 0 && qx_stat_get(z->tiering) && qx_quiesce_promotes(z, QX_PROMOTE_QUIESCE_MS) < 0) {
        qx_log_ret_printf("Promotes busy - global tiering left ON - try again\n");
        return QX_ERROR_BUSY;
    }
    qx_stat_put(z->tiering, (uint8_t)cp->value);
    qx_log_ret_printf("Global tiering %s (update meta to make permanent)\n", on_off(cp->value));
    qx_printk_level("qx_user: zid->global_tiering_enable = %d\n", (int)cp->value);
    return 0;
}

// The number of parameters picks the target: two set the level of the whole engine, three set that
// of one tdisk. With another count nothing is changed.
int32_t set_debug(qx_cmd_params* cp, tdisk*) {
    qx_log_ret_printf("qx_user: Set debug level\n");
    if (cp->param_count == 2) {
        Z()->display_lvl = (int32_t)cp->value;
        qx_log_ret_printf("Set ZID debug level = %u\n", cp->value);
    } else if (cp->param_count == 3) {
        // The sign is tested before the upper bound: a tnum of 0xFFFFFFFF is -1 when signed and
        // gets its own answer here, whereas the next test alone would also catch it and answer 0.
        if ((int32_t)cp->tnum < 0) return QX_SET_NO_TDISK;
        if (cp->tnum >= QX_MAX_TDISKS) return 0;
        Z()->tdisks[cp->tnum].debug = (int32_t)cp->value;
        qx_log_ret_printf("Set tDrive[%d] debug level = %u\n", (int)cp->tnum, cp->value);
    }
    return 0;
}

int32_t set_mode(qx_cmd_params* cp, tdisk*) {
    if (cp->value != QX_MODE_PASSTHROUGH && cp->value != QX_MODE_TIERED) return qx_set_bad_value(cp->value);
    Z()->mode = cp->value;
    qx_log_ret_printf("Set ZID mode = %d\n", (int)cp->value);
    return 0;
}

// Codes 6 and 9 share this handler. It changes nothing, names the replacement that fits the code,
// and fails every time.
int32_t unsupported_init(qx_cmd_params* cp, tdisk*) {
    qx_log_ret_printf(cp->set_code == 6 ? "Error, command no longer supported. Use -i d=<n> instead.\n"
                                        : "Error, command no longer supported. Use -i c=2 d=<n> instead.\n");
    qx_printk_level("qx_user: *** error, set c=%d no longer supported. Use -i\n", (int)cp->set_code);
    return QX_ERROR_INVALID;
}

int32_t set_scan_period(qx_cmd_params* cp, tdisk*) {
    // The old period is printed before the next line overwrites it.
    qx_log_ret_printf("Changing ZID page_scan_period from %u to %u (ms)\n", Z()->timer, cp->value);
    Z()->timer = cp->value;
    return 0;
}

// The reply does not hang on the display level: a line answered 0 says what it set, a refusal why.
int32_t set_scsi_hosts(qx_cmd_params* cp, tdisk*) {
    // The bound must be tested before the cast to 8 bits: 256 would otherwise be stored as 0. The
    // row for code 27 has no range of its own.
    if (cp->value > 32) return qx_set_bad_value(cp->value);
    Z()->scsi_hosts = (uint8_t)cp->value;
    qx_log_ret_printf("Set ZID scsi hosts = %d\n", (int)cp->value);
    return 0;
}

int32_t set_md_arrays(qx_cmd_params* cp, tdisk*) {
    // The row limits the value to QX_MAX_MDARRAYS, so the narrowing cast keeps it whole. The count
    // stored here later caps how many entries set_md_list copies.
    Z()->num_mdarrays = (uint8_t)cp->value;
    qx_log_ret_printf("Set ZID MD arrays = %d\n", (int)cp->value);
    return 0;
}

// Codes 31 and 34: only the numbers the line gave are copied, at most the MD array count.
int32_t set_md_list(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    if (z->num_mdarrays >= QX_MAX_MDARRAYS) return QX_ERROR_INVALID;
    // With num_mdarrays at 4, a line of two numbers sets entries 0 and 1, and a line of six sets
    // entries 0 to 3. Entries past n keep their old values.
    uint32_t n = cp->s_list_count < z->num_mdarrays ? cp->s_list_count : z->num_mdarrays;
    bool status = cp->set_code == 34;
    uint32_t* list = status ? z->active_mddisks_status : z->active_mddisks;
    for (uint32_t i = 0; i < n; i++) list[i] = cp->s_list[i];
    if (status) {
        qx_log_ret_printf("Set ZID MD status: \n");
        qx_user_show_mddisk_status(list, QX_MAX_VDISKS);
    } else {
        qx_log_ret_printf("Set ZID MD list: \n");
        qx_user_show_active_mddisks(list, QX_MAX_VDISKS);
    }
    return 0;
}

int32_t set_latency(qx_cmd_params* cp, tdisk*) {
    Z()->show_latency = (uint8_t)cp->value;
    qx_log_ret_printf("Show latency = %d\n", (int)cp->value);
    return 0;
}

// The value comes from cp->page, not cp->value. The check sits here because the row for code 41
// has no range, and the default stays unchanged when the value is refused.
int32_t set_cache_pages(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    qx_log_ret_printf("Set Default CachePages = 0x%x (%d) (old value = 0x%x)\n", cp->page, (int)cp->page,
                      (unsigned)z->default_cache_pages);
    if (cp->page < QX_CACHE_PAGES_MIN || cp->page > QX_CACHE_PAGES_MAX) {
        qx_log_ret_printf("Error, bad value 0x%X. Valid range is 0x%X to 0x%X\n", cp->page, QX_CACHE_PAGES_MIN,
                          QX_CACHE_PAGES_MAX);
        return QX_ERROR_INVALID;
    }
    z->default_cache_pages = (uint16_t)cp->page;
    return 0;
}

// A default the metadata or host path reads, refused outside what it can work with: the line says what is
// allowed; nothing changes, -22.
int32_t refuse_default(uint32_t value, const char* allowed) {
    qx_log_ret_printf("Error, bad value %u (0x%X). Valid values are %s\n", value, value, allowed);
    return QX_ERROR_INVALID;
}

// Both ends are included, and unit must not be zero. With 4096 to 2097152 in units of 4096, 8192
// passes, while 6144 fails because it leaves a remainder of 2048.
bool in_units(uint32_t v, uint32_t lo, uint32_t hi, uint32_t unit) { return v >= lo && v <= hi && v % unit == 0; }

// Like set_cache_pages this reads cp->page. The default is written only after the value has passed
// the check, so a refusal leaves the old page size in force.
int32_t set_page_size(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    qx_log_ret_printf("Set Default Pagesize = 0x%x (%d) (old value = 0x%x)\n", cp->page, (int)cp->page,
                      z->default_page_size);
    // A drive made with pages the start cannot read back would be found with other pages.
    if (!in_units(cp->page, QX_PAGE_BYTES_READ_MIN, QX_PAGE_BYTES_READ_MAX, QX_XFER_UNIT))
        return refuse_default(cp->page, "0x10000 to 0x400000 bytes in whole 4096-byte units");
    z->default_page_size = cp->page;
    return 0;
}

// The flag is stored first so that the metadata update that follows can carry it. The answer is
// the result of that update; if it fails, the new value still stands in memory.
int32_t set_stop_on_error(qx_cmd_params* cp, tdisk*) {
    Z()->stop_on_error = cp->value;
    qx_log_ret_printf("Set ZID stop promote on error = %d\n", (int)cp->value);
    qx_log_ret_printf("Updating metadata on disks ...\n");
    return qx_set_scan_update();
}

// Code 70, step 2 for one slot; false ends the walk.
bool clear_one(zid* z, pdisk* pd, uint32_t n, qx_cmd_params* cp, int32_t* rc) {
    // An empty slot does not touch *rc and never ends the walk, so gaps in the table do not hide
    // the members after them.
    if (pd->status == QX_REF_NONE) {
        // An empty slot has no metadata to clear; a stale device left in it is closed with force.
        if (pd->dev_handle && cp->force) {
            qx_log_ret_printf("  unregistering stale pDrive[%d]: %.*s\n", (int)n, (int)namelen(pd), pd->name);
            qx_close_pdisk(pd);
        }
        return true;
    }
    qx_log_ret_printf("  pDrive[%d] metadata: %.*s\n", (int)n, (int)namelen(pd), pd->name);
    *rc = qx_ddf_clear_meta(z, pd, cp->value);
    if (*rc < 0) {
        qx_log_ret_printf("Error %d\n", (int)*rc);
        // Without force the first failure ends the walk, and this slot keeps its status, config
        // and visibility, because those are changed further down. With force the remaining steps
        // are still carried out.
        if (!cp->force) return false;
    }
    // The low sectors are cleared only for this controller type, and after the metadata. A failure
    // is treated as above: it ends the walk unless force is given.
    if (z->controller_type == QX_CONTROLLER_SINGLE) {
        qx_log_ret_printf("  pDrive[%d] low sectors: %.*s\n", (int)n, (int)namelen(pd), pd->name);
        *rc = qx_ddf_clear_low_lba(z, pd, 0);
        if (*rc < 0) {
            qx_log_ret_printf("Error %d clearing low sectors\n", (int)*rc);
            if (!cp->force) return false;
        }
    }
    // The flag records that the device is shown to the host, so a member that is already visible
    // is not unhidden a second time.
    if (!pd->visible_to_host) {
        qx_wrap_unhide_device(pd);
        pd->visible_to_host = 1;
    }
    // The slot stays occupied: status 0 differs from QX_REF_NONE, so a second run of code 70 would
    // clear this member again instead of skipping it as empty.
    pd->status = 0;
    pd->config = z->unconfig_passthrough ? QX_PD_CONFIG_PASSTHROUGH : QX_NONE;
    return true;
}

// The order matters: promotes are stopped, reset_all runs, and only then does the walk clear the
// members one by one. Every way out after the stop puts the saved tiering setting back.
int32_t clear_meta_all(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    qx_printk_level("qx_user: CLEAR META ALL command {s=%u}\n", cp->value);
    // The setting is read before promotes are stopped, since afterwards the user's choice could
    // not be told. An engine that had tiering off therefore ends with it off.
    uint8_t saved = qx_stat_get(z->tiering);
    qx_set_global_promotes(z, 0);
    int32_t rc = reset_all(z, 1, (int32_t)cp->force);
    // When the reset fails, no member's metadata has been touched by the walk yet, so restoring
    // the promotes is all that is left to do.
    if (rc < 0) {
        qx_set_global_promotes(z, saved);
        return rc;
    }
    qx_log_ret_printf("Clearing metadata on all drives\n");
    // A false from clear_one leaves the later slots as they are, but control still reaches the
    // restore below, and rc carries the error that stopped the walk.
    for (uint32_t n = 0; n < QX_MAX_PDISKS; n++)
        if (!clear_one(z, &z->pdisks[n], n, cp, &rc)) break;
    qx_set_global_promotes(z, saved);
    return rc;
}

// Without force each member with status 0 is named in the log and removed one at a time. With
// force that walk is skipped. Either way the member table is set up anew at the end.
int32_t forget_removed(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    if (!cp->force) {
        for (uint32_t n = 0; n < QX_MAX_PDISKS; n++) {
            pdisk* pd = &z->pdisks[n];
            if (pd->status != 0) continue;
            // The member's name field is narrower than the printed one: padded, never read past.
            char field[QX_FIELD_PRODUCT];
            // The field printer takes 40 characters, so the blanks go in first and the name is
            // laid over them without a terminator. A name of 5 characters leaves 35 blanks behind
            // it.
            memset(field, ' ', sizeof field);
            memcpy(field, pd->name, namelen(pd));
            qx_log_ret_printf("  removing pDrive[%d]: ", (int)n);
            qx_user_print_field40(field, '\n');
            qx_ddf_remove_pdisk(z, n, (int32_t)cp->force);
        }
    }
    qx_init_pdisk_table(z);
    return 0;
}

// Value 0 looks for new devices, and value 1 resets and rescans the whole engine. Both first take
// back devices that were given up, so that the scan that follows can find them.
int32_t rescan(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    if (z->display_lvl != 0) qx_printk_level("qx_user: RESCAN META command {s=%u}\n", cp->value);
    if (cp->value > 1) return qx_set_bad_value(cp->value);  // no rescan of that kind: refused, not answered done
    // Devices given up while they stayed (a member removed or unplugged) are looked for as a bus change would.
    if (uint32_t back = qx_wrap_take_back_devices(z)) qx_log_ret_printf("Found %u pDrive(s) again\n", back);
    if (cp->value == 1) return qx_reset_and_rescan(z, 1, 1, (int32_t)cp->force);
    // The mark is up only while the scan runs and is lowered before the result is returned,
    // whether the scan succeeded or not. A return placed between these lines would leave later
    // scans marked as asked for by the user.
    z->user_rescan = 1;
    int32_t rc = qx_scan_new_vdevs(z, (int32_t)cp->force);
    z->user_rescan = 0;
    return rc;
}

// This only raises a flag and returns at once; no metadata is written here.
int32_t update_next_scan(qx_cmd_params*, tdisk*) {
    qx_stat_put(Z()->update_meta_full, (uint8_t)1);
    qx_log_ret_printf("Updating metadata on next scan ...\n");
    return 0;
}

int32_t overwrite_now(qx_cmd_params* cp, tdisk*) { return qx_set_overwrite_now(cp); }

// The reply prints the stored field, so the user sees the text as it was kept in 8 characters. The
// other text codes go through set_text, which echoes the text as given.
int32_t set_vendor_text(qx_cmd_params* cp, tdisk*) {
    qx_copy_blank_padded(cp->name, Z()->vendor, cp->name_len, QX_FIELD_VENDOR);
    qx_log_ret_printf("  Set ZID vendorid to ");
    qx_user_print_field8(Z()->vendor, '\n');
    return 0;
}

// Entry 1 of vendor_id holds the sub id; entry 0 belongs to set_vendor_id.
int32_t set_sub_vendor(qx_cmd_params* cp, tdisk*) {
    Z()->vendor_id[1] = cp->value;
    qx_log_ret_printf("  Set ZID sub numerical vendorid to %Xh (%d)\n", cp->value, (int)cp->value);
    return 0;
}

// The argument line is used as a format string and must hold exactly one %s, for the name. The
// width must be the true size of field, since the copy is told nothing else about it.
int32_t set_text(qx_cmd_params* cp, char* field, uint32_t width, const char* line) {
    qx_copy_blank_padded(cp->name, field, cp->name_len, width);
    qx_log_ret_printf(line, cp->name);
    return 0;
}
int32_t set_product(qx_cmd_params* cp, tdisk*) {
    return set_text(cp, Z()->product, QX_FIELD_PRODUCT, "  Set ZID productid to %s\n");
}
int32_t set_rev(qx_cmd_params* cp, tdisk*) { return set_text(cp, Z()->rev, QX_FIELD_REV, "  Set ZID product rev to %s\n"); }
int32_t set_serial(qx_cmd_params* cp, tdisk*) {
    return set_text(cp, Z()->serialnum, QX_FIELD_SERIAL, "  Set ZID serial number to %s\n");
}

int32_t set_vendor_id(qx_cmd_params* cp, tdisk*) {
    Z()->vendor_id[0] = cp->value;
    qx_log_ret_printf("  Set ZID vendorid to %Xh (%d)\n", cp->value, (int)cp->value);
    return 0;
}

int32_t set_ram_disk(qx_cmd_params* cp, tdisk*) {
    Z()->ram_disk = (uint8_t)cp->value;
    qx_log_ret_printf("Set ZID RAM Disk Enable = %d\n", (int)cp->value);
    return 0;
}

// Codes 108-110 answer a bad value with their own line.
int32_t set_switch(qx_cmd_params* cp, const char* line) {
    // The rows of these codes carry no range, so this is their check. It comes before the 8-bit
    // casts, where 256 would otherwise turn into 0 and pass as off.
    if (cp->value > 1) {
        qx_log_ret_printf("*** error, bad value %d\n", (int)cp->value);
        return QX_ERROR_INVALID;
    }
    zid* z = Z();
    // The set code picks the field, so a new code routed through set_switch needs its own line
    // here; without one it would print success and store nothing.
    if (cp->set_code == 108) z->unconfig_passthrough = cp->value;
    if (cp->set_code == 109) z->auto_mount = (uint8_t)cp->value;
    if (cp->set_code == 110) z->log_echo = (uint8_t)cp->value;
    qx_log_ret_printf(line, (int)cp->value);
    return 0;
}
int32_t set_passthrough(qx_cmd_params* cp, tdisk*) {
    return set_switch(cp, "Set Un-configured Disk Pass-through Mode = %d\n");
}
int32_t set_automount(qx_cmd_params* cp, tdisk*) { return set_switch(cp, "Set Automount tDrive = %d\n"); }
int32_t set_echo(qx_cmd_params* cp, tdisk*) { return set_switch(cp, "Set Log Console Echo = %d\n"); }

int32_t set_error_report(qx_cmd_params* cp, tdisk*) {
    Z()->error_report = cp->value;
    qx_log_ret_printf("Set ZID report tDrive errors = %d\n", (int)cp->value);
    return 0;
}

int32_t set_global_freeze(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    // The old state is saved before the write so that the reply can name both states.
    uint32_t old = z->counters_frozen;
    z->counters_frozen = cp->value;
    qx_log_ret_printf("Global Counters %s (previous state was %s)\n", frozen(cp->value), frozen(old));
    return 0;
}

// The value must be a whole number of 4096-byte units: 0x10000 passes, while 0x11800 is refused
// for a remainder of 2048. A refusal leaves the earlier default standing.
int32_t set_metadata_size(qx_cmd_params* cp, tdisk*) {
    if (!in_units(cp->value, QX_META_RESERVE_MIN, QX_META_RESERVE_MAX, QX_XFER_UNIT))
        return refuse_default(cp->value, "0x10000 to 0x80000000 bytes in whole 4096-byte units");
    Z()->default_max_metadata_size = cp->value;
    qx_printk_level("qx_user: zid->metadata_size_bytes = %d (0x%X)\n", (int)cp->value, cp->value);
    qx_log_ret_printf("Set default metadata size in bytes to %d (0x%X)\n", (int)cp->value, cp->value);
    return 0;
}

int32_t set_keep_slow(qx_cmd_params* cp, tdisk*) {
    Z()->keep_slow_tier_alive = (uint8_t)cp->value;
    qx_log_ret_printf("Keep Slow Tier Alive now %s\n", on_off(cp->value));
    qx_printk_level("qx_user: zid->keep_slow_tier_alive = %d\n", (int)cp->value);
    return 0;
}

// Page-map transfers and host requests are cut to this size, and new drives take it: a size below a page of
// map words or not in whole sectors leaves every later map write, and so every host request, failing.
int32_t set_max_transfer(qx_cmd_params* cp, tdisk*) {
    if (!in_units(cp->value, QX_XFER_UNIT, QX_XFER_MAX, QX_XFER_UNIT))
        return refuse_default(cp->value, "4096 to 2097152 bytes in whole 4096-byte units");
    Z()->default_max_transfer_size = cp->value;
    qx_printk_level("qx_user: zid->max_transfer_size = %d (0x%X)\n", (int)cp->value, cp->value);
    qx_log_ret_printf("Set default max_transfer_size in bytes to %d (0x%X)\n", (int)cp->value, cp->value);
    return 0;
}

int32_t set_custom_header(qx_cmd_params* cp, tdisk*) {
    // Any nonzero value is folded to 1 before the cast; a plain cast would turn 256 into 0 and
    // select the default header.
    Z()->use_custom_ddf_header = (uint8_t)(cp->value != 0);
    qx_printk_level("qx_user: zid->use_custom_ddf_header = %d\n", (int)cp->value);
    qx_log_ret_printf(cp->value ? "Set metadata to use Custom QUOLBEX header\n" : "Set metadata to use default DDF header\n");
    return 0;
}

// The drives found by the next rescan or start are laid out in regions of this many pages: each must still
// fit the table of map regions.
int32_t set_pages_per_region(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    const uint32_t v = cp->value;
    // The zero test comes first and also guards the division in the loop below, which runs only
    // while fits is true.
    bool fits = v != 0 && v <= QX_REGION_PAGES_MAX && qx_is_power_of_two(v);
    // The walk stops at the first drive that does not fit. A drive of 1000000 pages with v = 1024
    // gives 976 + 1 = 977 regions and passes; with v = 512 it gives 1953 + 1 = 1954, which is over
    // the limit of 1024. The added one covers a last, partly filled region.
    for (uint32_t t = 0; fits && t < QX_MAX_TDISKS; t++)
        if (tdisk* td = qx_get_configured_tdisk(z, t)) fits = td->maxpages / v + 1 <= QX_VMAP_MAX_REGIONS;
    if (!fits) return refuse_default(v, "powers of two up to 0x100000 that lay every drive out in at most 1024 regions");
    z->numpagespermallocregion_default = v;
    qx_printk_level("qx_user: set zid->numpagespermallocregion_default = %d (0x%X)\n", (int)cp->value, cp->value);
    qx_log_ret_printf("Set default pages per malloc region to %d (0x%X)\n", (int)cp->value, cp->value);
    return 0;
}

int32_t set_pi_per_cycle(qx_cmd_params* cp, tdisk*) {
    Z()->promote_immediate_max_per_cycle = cp->value;
    qx_printk_level("qx_user: zid->promote_immediate_max_per_cycle = %d\n", (int)cp->value);
    qx_log_ret_printf("Set default promote_immediate_max_per_cycle to %d\n", (int)cp->value);
    return 0;
}

// The boot member must be one of the boot drive's: a d= naming anything else changes nothing.
int32_t set_boot_drive(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_ERROR_INVALID;
    pdisk* pd = nullptr;
    // A negative devicenum means that no member was named. Then only the drive reference changes,
    // and boot_pdisk_ref keeps its earlier value.
    if (cp->devicenum >= 0) {
        int32_t rc = 0;
        pd = qx_set_drive_member(cp, td, &rc);
        if (!pd) return rc;
    }
    z->boot_tier_ref = td->tref;
    if (pd) {
        z->boot_pdisk_ref = pd->ref;
        qx_log_ret_printf("Set tDrive[%d] (ref=%Xh) and pdisk[%d] (ref=%Xh)\n", (int)td->num, td->tref,
                          (int)cp->devicenum, pd->ref);
    } else {
        qx_log_ret_printf("Set tDrive[%d] (ref=%Xh) as current boot disk\n", (int)td->num, td->tref);
    }
    qx_log_ret_printf("Updating controller metadata on all disks ...\n");
    // The references are already set in memory, so the rewrite can carry them to the disks. Its
    // result is the answer to the user.
    return qx_set_controller_rewrite();
}

int32_t clear_boot_refs(qx_cmd_params*, tdisk*) {
    zid* z = Z();
    // Both references are cleared together, so no member reference outlives the drive it belonged
    // to.
    z->boot_tier_ref = z->boot_pdisk_ref = QX_REF_NONE;
    qx_log_ret_printf("Clearing tDrive and pDrive boot refs from all controller logs ...\n");
    // Every member with metadata, under the metadata guard: a blank member has no controller log to clear.
    return qx_set_controller_rewrite();
}

// The override is stored before the rewrite, and the answer is that of the rewrite. The row limits
// the value to 0 to 2.
int32_t set_disk_type(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    qx_log_ret_printf("Change global default disk type override %u => %u\n", (unsigned)z->disk_type_override,
                      cp->value);
    z->disk_type_override = (uint8_t)cp->value;
    return qx_set_controller_rewrite();
}

int32_t set_sector_size(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    qx_log_ret_printf("Set Default Sectorsize = %d (old value = %d)\n", (int)cp->value, (int)z->default_sector_size);
    // Zero has to be let through on its own because it lies below the minimum: 0 is accepted, 256
    // is refused and 512 is accepted.
    if (cp->value != 0 && (cp->value < QX_SECTOR_MIN || cp->value > QX_SECTOR_MAX)) {
        qx_log_ret_printf("Error, bad value %d. Valid range is 0 (off) or %d to %d\n", (int)cp->value, QX_SECTOR_MIN,
                          QX_SECTOR_MAX);
        return QX_ERROR_INVALID;
    }
    z->default_sector_size = (uint16_t)cp->value;
    return 0;
}

int32_t set_first_boot(qx_cmd_params* cp, tdisk*) {
    zid* z = Z();
    qx_log_ret_printf("Set First Boot Flag = %u (old value = %u)\n", cp->value, (unsigned)z->first_boot);
    z->first_boot = (uint8_t)cp->value;
    return 0;
}

// A row made with ROW_ANY carries no range, so a handler whose value has limits must check them
// itself, as set_mode and set_switch do. ROW_RANGE puts the bounds, and the kind of answer to a
// value outside them, into the row.
#define ROW_ANY(code, n, exact, fn) {code, n, exact, 0, QX_RANGE_NONE, 0, 0, fn, nullptr}
#define ROW_RANGE(code, n, exact, answer, lo, hi, fn) {code, n, exact, 0, answer, lo, hi, fn, nullptr}

// Several handlers lean on the bounds in their row before they narrow a value to 8 bits, so
// widening a range here means checking the handler's cast too. Codes that share a handler, such as
// 31 and 34, are told apart there by set_code.
constexpr qx_set_row kRows[] = {
    ROW_RANGE(0, 2, 1, QX_RANGE_BAD_FAIL, 0, 1, set_tiering),
    ROW_RANGE(3, 2, 0, QX_RANGE_BAD_FAIL, 0, 6, set_debug),
    ROW_ANY(5, 2, 0, set_mode),
    ROW_ANY(6, 1, 0, unsupported_init),
    ROW_RANGE(8, 2, 0, QX_RANGE_SILENT, QX_SCAN_PERIOD_MIN_MS, QX_SCAN_PERIOD_MAX_MS, set_scan_period),
    ROW_ANY(9, 1, 0, unsupported_init),
    ROW_ANY(27, 2, 0, set_scsi_hosts),
    ROW_RANGE(30, 2, 0, QX_RANGE_BAD_VALUE, 0, QX_MAX_MDARRAYS, set_md_arrays),
    ROW_ANY(31, 2, 0, set_md_list),
    ROW_RANGE(32, 2, 0, QX_RANGE_BAD_VALUE, 0, 32, set_latency),
    ROW_ANY(34, 2, 0, set_md_list),
    ROW_ANY(41, 2, 1, set_cache_pages),
    ROW_ANY(49, 2, 1, set_page_size),
    ROW_RANGE(53, 2, 1, QX_RANGE_BAD_VALUE, 0, 1, set_stop_on_error),
    ROW_ANY(70, 1, 0, clear_meta_all),
    ROW_ANY(71, 1, 0, forget_removed),
    ROW_ANY(97, 2, 0, rescan),
    ROW_ANY(98, 1, 1, update_next_scan),
    ROW_ANY(99, 1, 0, overwrite_now),
    ROW_ANY(100, 2, 0, set_vendor_text),
    ROW_ANY(101, 2, 0, set_sub_vendor),
    ROW_ANY(102, 2, 0, set_product),
    ROW_ANY(103, 2, 0, set_rev),
    ROW_ANY(104, 2, 0, set_serial),
    ROW_ANY(105, 2, 0, set_vendor_id),
    ROW_RANGE(107, 2, 1, QX_RANGE_BAD_VALUE, 0, 1, set_ram_disk),
    ROW_ANY(108, 2, 1, set_passthrough),
    ROW_ANY(109, 2, 1, set_automount),
    ROW_ANY(110, 2, 1, set_echo),
    ROW_RANGE(132, 2, 1, QX_RANGE_BAD_VALUE, 0, 1, set_error_report),
    ROW_RANGE(133, 2, 1, QX_RANGE_BAD_VALUE, 0, 1, set_global_freeze),
    ROW_ANY(134, 2, 1, set_metadata_size),
    ROW_RANGE(135, 2, 1, QX_RANGE_BAD_VALUE, 0, 1, set_keep_slow),
    ROW_ANY(136, 2, 1, set_max_transfer),
    ROW_ANY(137, 2, 1, set_custom_header),
    ROW_ANY(138, 2, 1, set_pages_per_region),
    ROW_ANY(139, 2, 1, set_pi_per_cycle),
    ROW_ANY(180, 2, 0, set_boot_drive),
    ROW_ANY(181, 1, 0, clear_boot_refs),
    ROW_RANGE(182, 2, 0, QX_RANGE_SILENT, 0, 2, set_disk_type),
    ROW_ANY(185, 2, 1, set_sector_size),
    ROW_ANY(186, 2, 1, set_first_boot),
};
// The comparison is made at compile time, which is why kRows must stay constexpr. A row that does
// not agree with the code table stops the build instead of failing at run time.
static_assert(qx_set_rows_match(kRows, QX_FAM_ENGINE), "the rows are the code table's");


}  // namespace

// The table is private to this unit, and this is its way out. The caller gets a pointer to static
// storage that stays valid for the whole run and must not be freed. count is written without a
// test and must not be null.
const qx_set_row* qx_set_engine_rows(uint32_t* count) {
    *count = (uint32_t)(sizeof kRows / sizeof kRows[0]);
    return kRows;
}
