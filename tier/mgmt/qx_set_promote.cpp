// Set codes of one drive's promotion and statistics: promote switch, thresholds and policies, queue and
// history depths, counter histories, and the page commands (copy, lock, unlock, immediate, directed).
//
// Settings are plain stores read by the scan and the promoter at their next pass; the queue-depth codes
// stay within the arrays the drive's allocation made for the largest depth. The page commands call the
// engine's moves, which take and release the drive's promote `active` word themselves.
#include "qx_config.h"
#include "qx_create.h"
#include "qx_engine.h"
#include "qx_host.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "qx_moves.h"
#include "qx_pqueue.h"
#include "qx_quiesce.h"
#include "qx_set.h"
#include "qx_set_rows.h"
#include "qx_vmap.h"

// The limits are applied in two ways. Some become the lo and hi of a row in kRows, and the setters
// of those rows store the value without a check of their own; the others are compared inside the
// setter, which then writes its own error line. Before changing a limit, look up which of the two
// uses it.
#define QX_SWITCH_MAX 1u
#define QX_Q_DEPTH_MIN 4u
#define QX_Q_DEPTH_MAX 32768u
#define QX_HIST_DEPTH_MIN 32u
#define QX_HIST_DEPTH_MAX 1024u
#define QX_COUNTER_HIST_MAX 512u
#define QX_HOST_RQ_HIST_MAX 2047
#define QX_HOST_INACTIVE_MAX 65535u
#define QX_PROMOTES_PER_SCAN_MAX 32u
// The touched-flag timeout is a 32-bit count of 100-ns units: 429 s is the most it holds.
#define QX_TOUCHED_TIMEOUT_MAX_S 429u
#define QX_SCAN_CYCLES_MAX 10000u
#define QX_PERCENT 100u
#define QX_RIGIDITY_MAX 63u
#define QX_PAGE_COUNT_MODE_MAX 6u
#define QX_PAGE_COUNT_THRESHOLD_MAX 4000000000u
#define QX_PROMOTE_REQUEST 2u
#define QX_REGION_SELECT_ALL 255u
#define QX_REGION_SELECT_MAX 3u
#define QX_MS_PER_S 1000u
#define QX_M_DEFAULT 255u
#define QX_M_NO_WAIT 1u
#define QX_M_WAIT 0u

namespace {

// Any non-zero value reads as ON, not just 1.
const char* on_off(uint32_t v) { return v ? "ON" : "OFF"; }
const char* frozen(uint32_t v) { return v ? "Frozen" : "Unfrozen"; }
int T(tdisk* td) { return (int)td->num; }

// ---- settings with a plain store ----------------------------------------------------------------------

int32_t set_threshold(qx_cmd_params* cp, tdisk* td) {
    // Row 1 gives no range, so every 32-bit threshold is accepted. The drive's field is stored
    // before the save is asked for, and the result is the save's: a save that fails is reported,
    // but the new threshold stays in the drive structure.
    td->threshold = cp->value;
    qx_log_ret_printf("Set tDrive[%d] promote threshold = %u\n", T(td), cp->value);
    return qx_set_counter_save(cp, td, QX_SAVE_DIRECT);
}

// Row 2 carries the range 0 to 5 for this value; nothing here checks it again. As with the
// threshold, the answer to the command is the result of the counter save.
int32_t set_policy(qx_cmd_params* cp, tdisk* td) {
    td->policy = cp->value;
    qx_log_ret_printf("Set promote policy = %d\n", (int)cp->value);
    return qx_set_counter_save(cp, td, QX_SAVE_DIRECT);
}

int32_t set_wrap(qx_cmd_params* cp, tdisk* td) {
    // The cast to a byte loses nothing as long as the row keeps its range of 0 to 1. Widening a
    // row past 255 would make the stored byte differ from the value in the message; the same holds
    // for the other byte-sized switches below.
    td->counter_wrap_buffer = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] counter_wrap_buffer = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_snapshot_new(qx_cmd_params* cp, tdisk* td) {
    td->counter_snapshot_new = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] counter_snapshot_new = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_skip_ma(qx_cmd_params* cp, tdisk* td) {
    td->skip_ma_copy = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] skip MA copy = %d\n", T(td), (int)cp->value);
    return 0;
}

// The new depth is stored first and the queue flushed second, so the flush already runs with the
// depth that will be in use. The range 4 to 32768 stands in row 42 alone; a larger depth would
// pass the arrays allocated for the queue.
int32_t set_q_depth(qx_cmd_params* cp, tdisk* td) {
    td->promote_q.qdepth = cp->value;
    qx_tier_flush_promote_q(td);
    qx_log_ret_printf("Set tDrive[%d] promote queue depth = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_per_scan(qx_cmd_params* cp, tdisk* td) {
    td->promotes_per_scan = cp->value;
    qx_log_ret_printf("Set tDrive[%d] promotes per scan = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_flush(qx_cmd_params* cp, tdisk* td) {
    td->promote_flush = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] promote flush = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_look_ahead(qx_cmd_params* cp, tdisk* td) {
    td->page_look_ahead = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] page lookahead mode = %u\n", T(td), cp->value);
    return 0;
}

// The time is counted in scan periods, not seconds. Zero is refused along with values above 65535,
// so this limit cannot be switched off by this code.
int32_t set_inactivity(qx_cmd_params* cp, tdisk* td) {
    if (cp->value < 1 || cp->value > QX_HOST_INACTIVE_MAX) {
        qx_log_ret_printf("Host inactivity time %d out of range (max=%d)\n", (int)cp->value, QX_HOST_INACTIVE_MAX + 1);
        return QX_ERROR_INVALID;
    }
    td->no_act_limit = cp->value;
    qx_log_ret_printf("Set host inactivity time to %d scan periods\n", (int)cp->value);
    return 0;
}

// New history entries name no page: `maxpages` in the page words. A depth the ring cannot take is
// answered, not passed over in silence.
int32_t set_hist_depth(qx_cmd_params* cp, tdisk* td) {
    // The check comes before any write, so a refused depth leaves both the ring and its index as
    // they were. Accepted depths run from 32 to 1024, both included.
    if (cp->value < QX_HIST_DEPTH_MIN || cp->value > QX_HIST_DEPTH_MAX) {
        qx_log_ret_printf("Error, value %u out of range (%u-%u)\n", cp->value, QX_HIST_DEPTH_MIN, QX_HIST_DEPTH_MAX);
        return QX_ERROR_INVALID;
    }
    qx_promote_history& h = td->promote_hist;
    // Only growth needs new entries: going from 32 to 64 resets entries 32 to 63, while going from
    // 64 to 32 does not enter the loop. Growing again later resets the same entries once more, so
    // moves recorded before the ring was shortened do not come back. Without an entries block the
    // loop is skipped and only the depth is stored.
    for (uint32_t i = h.hdepth; i < cp->value && h.entries; i++) {
        uint32_t* e = h.entries + (uint64_t)i * QX_HIST_WORDS;
        for (uint32_t w = 0; w < QX_HIST_WORDS; w++) e[w] = 0;
        // Words 0 and 2 are the page words of an entry. Zero would name page 0, a real page, so
        // they take maxpages, which is one past the last page number.
        e[0] = e[2] = td->maxpages;
    }
    // The depth is stored after the added entries are filled, so a reader that goes by the depth
    // finds them set. The index tested next counts words, not entries: with a new depth of 32, an
    // index of 40 * QX_HIST_WORDS goes back to 0, while 10 * QX_HIST_WORDS stays where it is.
    h.hdepth = cp->value;
    // A shorter ring whose next entry would lie past its end goes on from its start, as the ring itself
    // wraps: the counter record reads the newest entries from there.
    if (h.history_index >= h.hdepth * QX_HIST_WORDS) h.history_index = 0;
    qx_log_ret_printf("Set tDrive[%d] promote history depth = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_hist_exclude(qx_cmd_params* cp, tdisk* td) {
    td->promote_history_exclude = cp->value;
    qx_log_ret_printf("Set tDrive[%d] promote history exclude %s\n", T(td), on_off(cp->value));
    return 0;
}

int32_t set_touched_timeout(qx_cmd_params* cp, tdisk* td) {
    // The row's upper limit keeps this within 32 bits: 429 s is 429,000 ms, or 4,290,000,000 units
    // of 100 ns, just under 4,294,967,295, while 430 s would give 4,300,000,000. The row also
    // refuses 0, so a timeout set here is at least one second.
    td->touched_flag_timeout = qx_msecs_to_100ns(cp->value * QX_MS_PER_S);
    qx_log_ret_printf("Set tDrive[%d] page region touched flags to timeout in %lus\n", T(td), (unsigned long)cp->value);
    return 0;
}

int32_t set_vmap_check(qx_cmd_params* cp, tdisk* td) {
    // Zero is a legal period and means the check is disabled; it gets its own message so that the
    // answer does not read as a period of 0 cycles. The rigidity period below follows the same
    // rule, and both rows allow up to 10000 cycles.
    td->vmap_check_period = cp->value;
    if (cp->value == 0)
        qx_log_ret_printf("Set tDrive[%d] vmap check time in scan cycles => disabled\n", T(td));
    else
        qx_log_ret_printf("Set tDrive[%d] vmap check time in scan cycles = %d\n", T(td), (int)cp->value);
    return 0;
}

int32_t set_rigidity_dec(qx_cmd_params* cp, tdisk* td) {
    td->rigidity_dec_period = cp->value;
    if (cp->value == 0)
        qx_log_ret_printf("Set tDrive[%d] rigidity dec time in scan cycles => disabled\n", T(td));
    else
        qx_log_ret_printf("Set tDrive[%d] rigidity dec time in scan cycles = %d\n", T(td), (int)cp->value);
    return 0;
}

// The selection compares the window with idle times in ms: it is kept in ms.
int32_t set_lar_window(qx_cmd_params* cp, tdisk* td) {
    // No conversion is made, unlike the touched-flag timeout, which arrives in seconds. Row 56
    // sets no range, so the value is stored as given.
    td->lar_activity_window = cp->value;
    qx_log_ret_printf("Set tDrive[%d] vmap LAR activity window in msecs = %d\n", T(td), (int)cp->value);
    return 0;
}

int32_t set_least_weight(qx_cmd_params* cp, tdisk* td) {
    td->least_weight_policy = cp->value;
    qx_log_ret_printf("Set tDrive[%d] leastweightpolicy %d\n", T(td), (int)cp->value);
    return 0;
}

int32_t set_least_region(qx_cmd_params* cp, tdisk* td) {
    td->least_weight_pr_policy = cp->value;
    qx_log_ret_printf("Set tDrive[%d] leastpageregionpolicy %d\n", T(td), (int)cp->value);
    return 0;
}

int32_t set_region_scan(qx_cmd_params* cp, tdisk* td) {
    // The old policy is read before the store, since the message reports both values.
    uint32_t old = td->scan_policy;
    td->scan_policy = cp->value;
    qx_log_ret_printf("Set tDrive[%d] qx_policy_region_scan %d (old value=%d)\n", T(td), (int)cp->value, (int)old);
    return 0;
}

int32_t set_weight_calc(qx_cmd_params* cp, tdisk* td) {
    td->leastpageregionweightcalcpolicy = cp->value;
    qx_log_ret_printf("Set tDrive[%d] leastpageregionweightcalcpolicy %d\n", T(td), (int)cp->value);
    return 0;
}

// The divisor is one of the settings that end in a counter save, so the save's result becomes the
// command's result. The change is also written to the kernel log, besides the text returned to the
// caller.
int32_t set_scan_divisor(qx_cmd_params* cp, tdisk* td) {
    td->scan_divisor = cp->value;
    qx_log_ret_printf("Set tDrive[%d] scan divide to %u\n", T(td), cp->value);
    qx_printk_level("qx_user: Set tDisk[%d] scan divide to %u\n", T(td), cp->value);
    return qx_set_counter_save(cp, td, QX_SAVE_DIRECT);
}

// Same pattern as the scan divisor, but the save is asked for with QX_SAVE_WAIT instead of
// QX_SAVE_DIRECT.
int32_t set_ram_cache(qx_cmd_params* cp, tdisk* td) {
    td->ram_cache = cp->value;
    qx_log_ret_printf("Set tDrive[%d] ramcache mode %d\n", T(td), (int)cp->value);
    qx_printk_level("qx_user: Set tDisk[%d] ramcache mode %d\n", T(td), (int)cp->value);
    return qx_set_counter_save(cp, td, QX_SAVE_WAIT);
}

int32_t set_pi_only(qx_cmd_params* cp, tdisk* td) {
    // Leaving immediate-only mode while promotes are on first waits for the running promotes to
    // stop, for at most QX_SET_PROMOTE_STOP_MS. Entering the mode, or leaving it with promotes
    // off, waits for nothing.
    if (cp->value == 0 && qx_stat_get(td->on)) qx_wait_promotes_stop(td, QX_SET_PROMOTE_STOP_MS);
    td->promote_immediate_only = cp->value;
    qx_log_ret_printf("Set tDrive[%d] promote immediate only %s\n", T(td), on_off(cp->value));
    return 0;
}

int32_t set_pi_prescan(qx_cmd_params* cp, tdisk* td) {
    td->promote_immediate_prescan = cp->value;
    qx_log_ret_printf("Set tDrive[%d] promote immediate pre-scan mode %s\n", T(td), on_off(cp->value));
    return 0;
}

int32_t set_pi_depth(qx_cmd_params* cp, tdisk* td) {
    // Same order as the promote queue: depth first, then the flush. Row 176 holds the same range
    // of 4 to 32768.
    td->pi_q.qi_depth = cp->value;
    qx_tier_flush_promote_immediate_q(td);
    qx_log_ret_printf("Set tDrive[%d] promote immediate queue depth = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_dec_policy(qx_cmd_params* cp, tdisk* td) {
    // The old value has to be taken before the store for the message. Both the field and the
    // message use the value cut to a byte, so the text shows what was really stored.
    uint32_t old = td->dec_below_threshold_policy;
    td->dec_below_threshold_policy = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] decrement below threshold policy %d (old value = %d)\n", T(td),
                      (int)(uint8_t)cp->value, (int)old);
    return 0;
}

int32_t set_ram_active(qx_cmd_params* cp, tdisk* td) {
    td->ram_cache_active = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] ramcache active %d\n", T(td), (int)cp->value);
    qx_printk_level("qx_user: Set tDisk[%d] ramcache active %d\n", T(td), (int)cp->value);
    return 0;
}

// The product of a tier's page count and a percentage passes 32 bits on large tiers.
int32_t set_locked_alert(qx_cmd_params* cp, tdisk* td) {
    for (uint32_t t = 0; t < 2; t++) {
        // A tier with no virtual disk has no page count to take a share of; its old alert value
        // stays and no line is written for it.
        if (td->vdiskmap[t] == QX_NONE) continue;
        // The product is formed in 64 bits and divided last. A tier of 50,000,000 pages at 90%
        // gives 4,500,000,000, past 32 bits, and then 45,000,000. The division rounds down: 150
        // pages at 33% give 49. With the row's limit of 100% the result is never more than the
        // tier's page count, so the cast back to 32 bits fits.
        td->lockedpagesalert[t] = (uint32_t)((uint64_t)td->vpages[t] * cp->value / QX_PERCENT);
        qx_log_ret_printf("Locked page alert threshold tier%d = %Xh pages, %u%%\n", (int)t, td->lockedpagesalert[t],
                          cp->value);
    }
    return 0;
}

int32_t set_region_select(qx_cmd_params* cp, tdisk* td) {
    // The selection is read from the command's region field, not from its value, so a range in the
    // row could not cover it. 0 to 3 and 255 pass, and all of these fit the byte they are stored
    // in.
    if (cp->region > QX_REGION_SELECT_MAX && cp->region != QX_REGION_SELECT_ALL) {
        qx_log_ret_printf("Error, bad value %u: 0-3 or 255 for global\n", cp->region);
        return QX_ERROR_INVALID;
    }
    td->activity_region_select = (uint8_t)cp->region;
    qx_log_ret_printf("Set tDrive[%d] activity region select to %d\n", T(td), (int)cp->region);
    return 0;
}

int32_t set_free_pages(qx_cmd_params* cp, tdisk* td) {
    // The limit is the drive's own ct_pages, which differs between drives, so it is tested here
    // and not in the constant table. A count equal to ct_pages is accepted.
    if (cp->value > td->ct_pages) {
        qx_log_ret_printf("Error, bad value %Xh\n", cp->value);
        return QX_ERROR_INVALID;
    }
    td->free_page_count = cp->value;
    qx_log_ret_printf("Set tDrive[%d] free page count = %Xh\n", T(td), cp->value);
    return 0;
}

int32_t set_max_la_weight(qx_cmd_params* cp, tdisk* td) {
    td->max_region_la_weight = cp->value;
    qx_log_ret_printf("Set tDrive[%d] max region LA policy weight  = %d\n", T(td), (int)cp->value);
    return 0;
}

int32_t set_discard_time(qx_cmd_params* cp, tdisk* td) {
    // Kept for the message, which gives the old and the new time, both in ms.
    uint32_t old = td->policy_discard_page_time;
    td->policy_discard_page_time = cp->value;
    qx_log_ret_printf("Set tDrive[%d] policy_discard_page_time = %ums (previously = %ums)\n", T(td), cp->value, old);
    return 0;
}

int32_t set_freeze_threshold(qx_cmd_params* cp, tdisk* td) {
    // Row 234 keeps the value within 0 to 63, so the byte holds it whole. The message prints it in
    // hex: a threshold of 32 is reported as 20h.
    td->rigidity_freeze_threshold = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] rigidity freeze threshold = %Xh\n", T(td), cp->value);
    return 0;
}

int32_t set_rigidity_promote(qx_cmd_params* cp, tdisk* td) {
    td->rigidity_promote_value = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] rigidity promote value = %Xh\n", T(td), cp->value);
    return 0;
}

int32_t set_maq_fill(qx_cmd_params* cp, tdisk* td) {
    td->maq_force_fill = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] MAQ force fill = %Xh\n", T(td), cp->value);
    return 0;
}

int32_t set_hi_skip(qx_cmd_params* cp, tdisk* td) {
    td->hi_active_promote_skip = (uint8_t)cp->value;
    // The switch is in force from this store on; the save that follows, asked for with
    // QX_SAVE_POST, decides only the result of the command.
    qx_log_ret_printf("Set tDrive[%d] disable promote on high activity = %Xh\n", T(td), cp->value);
    return qx_set_counter_save(cp, td, QX_SAVE_POST);
}

int32_t set_hi_threshold(qx_cmd_params* cp, tdisk* td) {
    td->hi_activity_threshold = cp->value;
    qx_log_ret_printf("Set tDrive[%d] host IO hi threshold = %llXh\n", T(td), (unsigned long long)cp->value);
    return qx_set_counter_save(cp, td, QX_SAVE_POST);
}

int32_t set_fill_direction(qx_cmd_params* cp, tdisk* td) {
    td->fill_direction = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] fill direction = %Xh\n", T(td), cp->value);
    return 0;
}

int32_t set_force_lock(qx_cmd_params* cp, tdisk* td) {
    // One setter serves two rows: code 242 stores to index 0, the fast tier, and code 243 to index
    // 1, the slow tier. Every code other than 242 takes the slow branch, so a further row pointing
    // here would need its own case.
    bool fast = cp->set_code == 242;
    td->force_lock_tier[fast ? 0 : 1] = (uint8_t)cp->value;
    qx_log_ret_printf(fast ? "Set tDrive[%d] force lock tier fast = %u\n" : "Set tDrive[%d] force lock tier slow = %u\n",
                      T(td), (unsigned)(uint8_t)cp->value);
    return 0;
}

int32_t set_count_shift(qx_cmd_params* cp, tdisk* td) {
    // Shared by two rows in the same way: code 247 sets the read shift and any other code, here
    // 248, the write shift. The message text is chosen by the same flag, so that the two cannot
    // disagree.
    bool rd = cp->set_code == 247;
    (rd ? td->rd_shift : td->wr_shift) = (uint8_t)cp->value;
    qx_log_ret_printf(rd ? "Set tDrive[%d] active RD count shift = %u\n" : "Set tDrive[%d] active WR count shift = %u\n",
                      T(td), (unsigned)(uint8_t)cp->value);
    return qx_set_counter_save(cp, td, QX_SAVE_WAIT);
}

// ---- counter histories, host request history ----------------------------------------------------------

// Code 14. The length in use is stored only once both blocks hold it, so the recorder never writes
// past a block; the allocation gives back what it took when the second block cannot be had.
int32_t set_counter_history(qx_cmd_params* cp, tdisk* td) {
    // A non-zero interval means that counters are being recorded into the blocks, so they may not
    // be replaced now. The full order for a resize is code 15 with s=0, code 14 with s=0, code 14
    // with the new length, then code 15 with the interval.
    if (td->hist_interval != 0) {
        qx_log_ret_printf("Error, must set counter interval to 0 before changing buffer\n");
        return QX_ERROR_INVALID;
    }
    if (cp->value > QX_COUNTER_HIST_MAX) {
        qx_log_ret_printf("Error, bad value %d. Max allowed is %d\n", (int)cp->value, QX_COUNTER_HIST_MAX);
        return QX_ERROR_INVALID;
    }
    zid* z = qx_global_zid;
    if (cp->value == 0) {
        qx_malloc_counter_history(td, 0);
        td->hist_size = 0;
        // Each tier's write position goes back to 0 together with the blocks. Otherwise a position
        // left from a 512-entry history could lie past the end of a later one of 64. Tiers without
        // a virtual disk are skipped.
        for (uint32_t t = 0; t < 2; t++)
            if (vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t)) vd->history_pos = 0;
    } else {
        // A history is never resized in place: going from 64 to 128 entries takes a command with 0
        // in between. The size in use and the allocated entries are both tested, and either one
        // being non-zero refuses the command.
        if (td->hist_size != 0 || td->counter_history_entries != 0) {
            qx_log_ret_printf("Error, size already set, set to zero first before resizing\n");
            return QX_ERROR_INVALID;
        }
        // Filled by the allocation with the tier it failed on, for the error line only.
        uint32_t tier = 0;
        if (qx_malloc_counter_history(td, cp->value, &tier) < 0) {
            qx_log_ret_printf("Error allocating memory for tDrive v%d counter_history\n", (int)tier);
            return QX_ERROR_NOMEM;
        }
        td->hist_size = cp->value;
    }
    qx_log_ret_printf("Set tDrive[%d] counter_snapshot_buffer_len = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_snapshot_interval(qx_cmd_params* cp, tdisk* td) {
    // Without a buffer there is nothing to record into. This also refuses s=0, which does no harm,
    // because code 14 frees the buffer only when the interval is already 0.
    if (td->hist_size == 0) {
        qx_log_ret_printf("Error, set counter history buffer len before enabling counter trace\n");
        return QX_ERROR_INVALID;
    }
    if (cp->value > QX_COUNTER_HIST_MAX) return qx_set_bad_value(cp->value);
    // Zero stops the recording and is what code 14 asks for before it changes the buffer. Other
    // values count timer ticks, up to 512, the same bound as the history length.
    td->hist_interval = cp->value;
    qx_log_ret_printf("Set tDrive[%d] counter_snapshot_interval (timer ticks) = %u\n", T(td), cp->value);
    return 0;
}

int32_t set_host_rq_history(qx_cmd_params* cp, tdisk* td) {
    // The value is taken as signed, so 80000000h and above turn negative and are caught by the s <
    // 0 test below.
    int32_t s = (int32_t)cp->value;
    // A trace in use can only be dropped, not resized: with a length of 100 set, s=200 is refused
    // and s=0 goes on. This test comes before the range test, so an out-of-range size on a drive
    // with a trace gets this answer.
    if (td->host_rq_hist_len != 0 && s != 0) {
        qx_log_ret_printf("Error, must set history len (%d) to 0 before changing buffer size to %d\n",
                          (int)td->host_rq_hist_len, s);
        return QX_ERROR_INVALID;
    }
    // The bound is exclusive: 2046 is the largest size accepted, and 2047, the number in the
    // message, is refused.
    if (s < 0 || s >= QX_HOST_RQ_HIST_MAX) {
        qx_log_ret_printf("Host request trace buffer size %d out of range (max=%d)\n", s, QX_HOST_RQ_HIST_MAX);
        return QX_ERROR_INVALID;
    }
    // Size 0 goes through the same call, which is how a trace is given up. A negative result is
    // passed on unchanged after the error line.
    int32_t rc = qx_alloc_host_rq_history(td, s);
    if (rc < 0) {
        qx_log_ret_printf("*** error changing host request queue\n");
        return rc;
    }
    qx_log_ret_printf("Set host request trace buffer size to %d\n", s);
    return 0;
}

// ---- promotes on and off --------------------------------------------------------------------------------

bool refuse_with_errors(tdisk* td) {
    // One non-zero field out of the five is enough to refuse. The reason is written twice, to the
    // caller's answer and to the kernel log, with all five values, so that the one at fault can be
    // told from the text.
    if (!td->errors && !td->flags && !td->ddf_errors && !td->flags_set && !td->vmap_chksum) return false;
    qx_log_ret_printf("Cannot turn promotes ON as tDrive[%d] has errors (errors=%u, flags=%llXh, ddf_errors=%u, "
                      "flags_set=%u, vmap_chk_errors=%u)\n",
                      T(td), td->errors, (unsigned long long)td->flags, td->ddf_errors, td->flags_set, td->vmap_chksum);
    qx_printk_level("qx_user: cannot turn promotes ON: tDrive[%d] has errors (errors=%u, flags=%llXh, ddf_errors=%u, "
                    "flags_set=%u, vmap_chk_errors=%u)\n",
                    T(td), td->errors, (unsigned long long)td->flags, td->ddf_errors, td->flags_set, td->vmap_chksum);
    return true;
}

// The steps run from refusals to changes: errors on the drive, the wait for running promotes, the
// request value 2, the range, then the stores and the save. The counters, the promote state and
// promote_saved are written only after all of the early returns.
int32_t set_promotes(qx_cmd_params* cp, tdisk* td) {
    uint32_t s = cp->value;
    // An unloaded vmap is only warned about; the change of state goes on.
    if (!td->vmap_loaded)
        qx_printk_level("qx_setup: ** warning, promote state change t=%d vmap is not loaded or failed: status=%Xh\n",
                        T(td), td->status);
    // The error check covers every non-zero value, so s=2 and an invalid s=3 are also answered
    // with the drive's errors first. force skips it, and turning promotes off is never held back
    // by errors.
    if (s != 0 && !cp->force && refuse_with_errors(td)) return QX_SET_TDISK_ERRORS;
    // Turning off has to wait only if promotes are on now. When the wait fails, the command ends
    // here: neither promote_saved nor the counters are touched, and a timeout is reported as busy
    // while any other failure shows the drive's status.
    if (s == 0 && qx_stat_get(td->on)) {
        qx_printk_level("qx_user: turn off promote command: waiting for promotes to stop ...\n");
        int32_t rc = qx_wait_promotes_stop(td, QX_SET_PROMOTE_STOP_MS);
        if (rc < 0) {
            qx_printk_level("qx_user: ** timed out while waiting for promotes to stop\n");
            if (rc == QX_ERROR_QUIESCE_TIMEOUT)
                qx_log_ret_printf("tDrive[%d] busy - try again\n", T(td));
            else
                qx_log_ret_printf("tDrive[%d] has errors (status=%Xh)\n", T(td), td->status);
            return rc;
        }
    }
    // The value 2 only raises promote_request and returns. The switch, promote_saved and the saved
    // counters keep their state, and the test must stay ahead of the s > 1 check, which would
    // refuse it.
    if (s == QX_PROMOTE_REQUEST) {
        td->promote_request = 1;
        return 0;
    }
    if (s > 1) {
        qx_log_ret_printf("Error, bad parameter: %d\n", (int)s);
        return QX_ERROR_INVALID;
    }
    // In this mode the counters follow the switch in the opposite sense: s=0 freezes them with 1,
    // and s=1 unfreezes them with 0. In other modes freeze_counters is left alone.
    if (cp->init_mode == 1) {
        td->freeze_counters = s == 0 ? 1 : 0;
        qx_log_ret_printf("Set tDrive[%d] Counters to %s\n", T(td), frozen(td->freeze_counters));
        qx_printk_level("qx_user: t=%d freeze count state = %u\n", T(td), (unsigned)td->freeze_counters);
    }
    qx_set_tdisk_promotes(td, s);
    // promote_saved records the state that was asked for, while the messages below read td->on
    // again and so report the state the drive really has after the call.
    td->promote_saved = (uint8_t)s;
    const char* now = on_off(qx_stat_get(td->on));
    qx_log_ret_printf("Set tDrive[%d] promote %s\n", T(td), now);
    qx_printk_level("qx_user: Set tDisk[%d] promote %s\n", T(td), now);
    // The condition governs the log line alone; the save after it is made in both cases, with the
    // mode left to the command's m=.
    if (cp->force || !qx_metadata_update_pending(qx_global_zid))
        qx_printk_level("qx_user: directly updating cnt metadata t=%d\n", T(td));
    return qx_set_counter_save(cp, td, QX_SAVE_BY_M);
}

// Code 144: the counter request goes to the scan pass whatever the pending state; m= decides the wait.
int32_t set_freeze(qx_cmd_params* cp, tdisk* td) {
    // Row 144 has no range, so the switch is checked here, with a text of its own.
    if (cp->value > QX_SWITCH_MAX) {
        qx_log_ret_printf("Incorrect value s=%u\n", cp->value);
        return QX_ERROR_INVALID;
    }
    uint32_t old = td->freeze_counters;
    td->freeze_counters = (uint8_t)cp->value;
    qx_log_ret_printf("tDrive[%d] Counters %s (previous state was %s)\n", T(td), frozen(cp->value), frozen(old));
    uint32_t m = cp->mode_sel;
    // The freeze state has already changed by now; an m other than 0, 1 or 255 just leaves out the
    // save and answers success.
    if (m != QX_M_DEFAULT && m != QX_M_WAIT && m != QX_M_NO_WAIT) return 0;
    // With m=1 the drive's number is posted for the scan pass and the command returns at once.
    // With m=0, or with the default of 255, it goes through the save that waits.
    if (m == QX_M_NO_WAIT) {
        qx_stat_put(qx_global_zid->update_meta_cnt_tdisk, td->num);
        return 0;
    }
    return qx_set_counter_save(cp, td, QX_SAVE_WAIT);
}

// The drive parameter is unnamed because rows 210 and 211 carry 0 where the other rows carry 1:
// this setter looks up the drive itself from the command and answers a bad number with its own
// text. Using the parameter here would break that arrangement.
int32_t set_page_count_mode(qx_cmd_params* cp, tdisk*) {
    tdisk* td = qx_set_lookup(cp);
    if (!td) {
        qx_log_ret_printf("Error, Bad tdisk number %d\n", (int)cp->tnum);
        return QX_SET_NO_TDISK;
    }
    if (cp->value > QX_PAGE_COUNT_MODE_MAX) {
        qx_log_ret_printf("Error, Bad page count threshold mode value %llu\n", (unsigned long long)cp->value);
        return QX_ERROR_INVALID;
    }
    td->page_count_threshold_mode = cp->value;
    // Turning the mode off clears the program counts, each region's lag and the drive's total
    // together, so the total does not outlive the counts it goes with. A change between non-zero
    // modes keeps them all.
    if (cp->value == 0) {
        qx_tier_reset_prog_counts(td);
        qx_tier_reset_region_prog_lag(td);
        td->prog_lag_total = 0;
    }
    qx_log_ret_printf("Page count threshold mode value %u\n", cp->value);
    return 0;
}

int32_t set_page_count_threshold(qx_cmd_params* cp, tdisk*) {
    // Looked up here for the same reason as in the mode setter above; a null result must be
    // answered before the first use of td.
    tdisk* td = qx_set_lookup(cp);
    if (!td) {
        qx_log_ret_printf("Error, Bad tdisk number %d\n", (int)cp->tnum);
        return QX_SET_NO_TDISK;
    }
    if (cp->value > QX_PAGE_COUNT_THRESHOLD_MAX) {
        qx_log_ret_printf("Error, Bad page count threshold value %llu\n", (unsigned long long)cp->value);
        return QX_ERROR_INVALID;
    }
    // The largest threshold, 4,000,000,000, still fits in 32 unsigned bits but not in a signed
    // int, which is why the message prints it as unsigned long.
    td->page_count_threshold = cp->value;
    qx_log_ret_printf("Page count threshold value %lu\n", (unsigned long)cp->value);
    return 0;
}

// ---- page commands ------------------------------------------------------------------------------------
//
// A page command refused changes nothing and answers why with a non-zero result; the line that reports a
// move is written only for a move made.

void left_to_import(tdisk* td, const char* what) {
    // Shared by the copies and the exchange. The caller passes the end of the sentence, which says
    // what was not done, and the second line tells the operator how to get past it.
    qx_log_ret_printf("Error, tDrive[%d] has a page move its members do not let be placed yet - %s\n", T(td), what);
    qx_log_ret_printf("  The way: the scan places it once they take writes again (the next start does too), then "
                      "the line again\n");
}

// A copy's steps stand on every member's flush: a member that refuses them for writes its cache may have
// lost is named, so that the failure is traced to that member rather than to the copy.
void say_flushes_refused(tdisk* td) {
    zid* z = qx_global_zid;
    for (uint32_t tier = 0; z && tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        // The member count of the virtual disk is capped by QX_MAX_VDISK_MEMBERS as well. A tier
        // without a virtual disk ends the loop at once, and a member with no device handle is
        // passed over, since there is no device to ask.
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (pd && pd->dev_handle && qx_wrap_pdisk_flush_lost(pd->dev_handle))
                qx_log_ret_printf("  member p%d of tier %u refuses flushes: its write cache may have lost writes\n",
                                  (int)pd->num, tier);
        }
    }
}

// Why a copy stopped, for the move's result.
int32_t copy_failed(qx_cmd_params* cp, tdisk* td, int32_t rc, bool tpages) {
    // Reached for any non-zero result, and the result is returned unchanged, so this function only
    // adds the explanation. The named cases report that nothing was copied, apart from busy, which
    // just asks for another try. The default case is the one where earlier pages may already have
    // been copied, and it goes on to name members that refuse flushes.
    switch (rc) {
    case QX_COPY_PROMOTES_ON:
        qx_log_ret_printf("Error, tDrive[%d] promotes or a page migration are on - no pages copied\n", T(td));
        break;
    case QX_COPY_RANGE:
        // The same range result needs two texts: tpages have one common range for the drive, whose
        // last page is one below qx_tpage_moves_end, while vpages are bounded by the tier they lie
        // on.
        if (tpages)
            qx_log_ret_printf("Error, tpages out of range (pages 0-%Xh only) - no pages copied\n",
                              qx_tpage_moves_end(td) - 1);
        else
            qx_log_ret_printf("Error, vpages out of range of their tier or held by a cache page - no pages copied\n");
        break;
    case QX_COPY_OVERLAP:
        qx_log_ret_printf("Error, page runs overlap or start in an excluded area - no pages copied\n");
        break;
    case QX_COPY_TIER:
        qx_log_ret_printf("Error, tier %u or %u out of range - no pages copied\n", cp->vdisks[0], cp->vdisks[1]);
        break;
    case QX_COPY_NOT_STAGED:
        // This separates two causes. With a fast tier mapped, or in a mode other than copy-tier
        // and reserve, the drive simply has no spare page. Otherwise the fast tier is absent and
        // its free copy-tier pages with it, so the second text tells the operator to wait for the
        // fast member.
        if (td->vdiskmap[0] < QX_MAX_VDISKS || (td->mode != QX_MODE_COPYTIER && td->mode != QX_MODE_RESERVE)) {
            qx_log_ret_printf("Error, tDrive[%d] has no spare page to carry the pages' data through - no pages "
                              "copied\n",
                              T(td));
            break;
        }
        qx_log_ret_printf("Error, tDrive[%d] runs without its fast tier - no pages copied\n", T(td));
        qx_log_ret_printf("  its free copy-tier pages carry the pages' data: copy once its fast member is back\n");
        break;
    case QX_MOVE_LEFT_TO_IMPORT: left_to_import(td, "no pages copied"); break;
    case QX_COPY_SLOW_COPY:
        qx_log_ret_printf("Error, tDrive[%d] keeps a slow-tier copy of a page on a fast place of the run - copy it "
                          "with m=0 or m=1 - no pages copied\n",
                          T(td));
        break;
    case QX_ERROR_BUSY: qx_log_ret_printf("tDrive[%d] busy - try again\n", T(td)); break;
    default:
        qx_log_ret_printf("*** Error %d copying pages: the pages before the failed one were copied\n", (int)rc);
        say_flushes_refused(td);
    }
    return rc;
}

// A run of no pages copies nothing: refused before the copy, so no rewrite is asked for either.
bool no_pages_to_copy(qx_cmd_params* cp) {
    if (cp->count != 0) return false;
    qx_log_ret_printf("Error, no pages to copy (n=0)\n");
    return true;
}

int32_t copy_vpages(qx_cmd_params* cp, tdisk* td) {
    if (no_pages_to_copy(cp)) return QX_ERROR_INVALID;
    uint32_t a = cp->vdisks[0], b = cp->vdisks[1];
    // Despite its name, end_page is the first page of the destination run and not the end of the
    // source: page=10h, end_page=80h and count=4 copy from 10h-13h to 80h-83h. The two vdisks
    // entries are the tiers of source and destination, and value carries the lock setting.
    int32_t rc = qx_promote_copy_vpages(td, cp->page, a, cp->end_page, b, cp->count, cp->mode_sel, cp->value, cp->force);
    if (rc) return copy_failed(cp, td, rc, false);
    // Written only after the copy has returned 0, even though the text says that it is copying.
    // The scan update is then asked for, and its result becomes the command's result.
    qx_log_ret_printf("Copying pages from page %Xh tier %u to page %Xh tier %u for %u pages mode=%u lock=%u...\n",
                      cp->page, a, cp->end_page, b, cp->count, cp->mode_sel, cp->value);
    return qx_set_scan_update();
}

int32_t copy_tpages(qx_cmd_params* cp, tdisk* td) {
    if (no_pages_to_copy(cp)) return QX_ERROR_INVALID;
    // Unlike the vpage copy, this one logs to the kernel before the move, so the attempt is on
    // record there even when the copy is refused. The caller's own line still waits for success.
    qx_printk_level("qx_user: copying pages from tpage %Xh to %Xh for %u pages mode=%u lock=%u...\n", cp->page,
                    cp->end_page, cp->count, cp->mode_sel, cp->value);
    int32_t rc = qx_promote_copy_tpages(td, cp->page, cp->end_page, cp->count, cp->mode_sel, cp->value, cp->force);
    if (rc) return copy_failed(cp, td, rc, true);
    qx_log_ret_printf("Copying pages from tpage %Xh to %Xh for %u pages mode=%u lock=%u...\n", cp->page, cp->end_page,
                      cp->count, cp->mode_sel, cp->value);
    return qx_set_scan_update();
}

// Common answer of the lock, unlock and immediate commands, which test detach_mode before they do
// anything else.
int32_t detach_mode_on() {
    qx_log_ret_printf("Detach mode is on - please disable first\n");
    return QX_SET_DETACH_ON;
}

// Serves code 140, which locks, and code 141, which unlocks. The last page is worked out for the
// message alone: page 10h with a count of 4 ends at 13h, and with a count of 0 at 10h. The helpers
// receive the count as given, so the 0 reaches them as 0.
int32_t lock_pages(qx_cmd_params* cp, tdisk* td) {
    if (td->detach_mode) return detach_mode_on();
    // A count of 0 locks (unlocks) one page.
    uint32_t last = cp->page + (cp->count ? cp->count : 1) - 1;
    bool lock = cp->set_code == 140;
    int32_t rc = lock ? qx_tier_lock_pages(td, cp->page, cp->count) : qx_tier_unlock_pages(td, cp->page, cp->count);
    if (rc < 0) {
        qx_log_ret_printf(lock ? "Error %d locking page %X\n" : "Error %d unlocking page %X\n", (int)rc, cp->page);
        return rc;
    }
    qx_log_ret_printf(lock ? "Pages %X-%X locked ok\n" : "Pages %X-%X unlocked ok\n", cp->page, last);
    return 0;
}

int32_t promote_immediate(qx_cmd_params* cp, tdisk* td) {
    if (td->detach_mode) return detach_mode_on();
    // Here a count of 0 is an error, whereas the lock commands take it as one page. It also keeps
    // the last page, worked out below as page + count - 1, from falling before the first.
    if (cp->count == 0) {
        qx_log_ret_printf("Error, no pages to insert (n=0)\n");
        return QX_ERROR_INVALID;
    }
    int32_t rc = qx_tier_add_promote_immediate(td, cp->page, cp->count, (uint8_t)cp->value);
    if (rc < 0) {
        qx_log_ret_printf("Error %d inserting pages into the promote immediate queue\n", (int)rc);
        return rc;
    }
    uint32_t last = cp->page + cp->count - 1;
    qx_log_ret_printf("Pages %X-%X inserted into high priority promote ok\n", cp->page, last);
    // The caller gets the line every time; the kernel log gets a copy only while the drive's debug
    // setting is on.
    if (td->debug != 0) qx_printk_level("qx_user: Pages %X-%X inserted into high priority promote ok\n", cp->page, last);
    return 0;
}

// The move takes the drive's promote `active` word and gives it back itself; clearing it here would
// free it under a promote cycle or page scan that holds it. b= is 64 bits: a value past the pages a
// command moves is refused whole, never cut to a page number.
int32_t directed_exchange(qx_cmd_params* cp, tdisk* td) {
    // The end is exclusive, so a page equal to it is out of range and the messages print end - 1
    // as the last valid page. b= is compared at its full width: 100000005h is refused here,
    // whereas cut to 32 bits it would have passed as page 5.
    const uint32_t end = qx_tpage_moves_end(td);
    const bool p_out = cp->page >= end, b_out = cp->base >= end;
    if (p_out && b_out) {
        qx_log_ret_printf("Error, pages %X and %llX out of range (pages 0-%X only) - nothing exchanged\n", cp->page,
                          (unsigned long long)cp->base, end - 1);
        return QX_MOVE_OUT_OF_RANGE;
    }
    // Exactly one of the two is out of range at this point, so if it is not p= it must be b=, and
    // the message can choose between them by testing p_out alone.
    if (p_out || b_out) {
        // The line says which of the two is out of range, and names both.
        qx_log_ret_printf("Error, page %llX out of range (pages 0-%X only) - pages %X and %llX not exchanged\n",
                          p_out ? (unsigned long long)cp->page : (unsigned long long)cp->base, end - 1, cp->page,
                          (unsigned long long)cp->base);
        return QX_MOVE_OUT_OF_RANGE;
    }
    // The value is below end, a 32-bit number, so the cast drops nothing. It has to stay after the
    // range checks.
    const uint32_t other = (uint32_t)cp->base;
    // The flag is raised only around the call and is lowered before the result is looked at, so no
    // outcome leaves it set.
    td->directed_exchange = 1;
    int32_t rc = qx_promote_directed(qx_global_zid, td, cp->page, other);
    td->directed_exchange = 0;
    switch (rc) {
    case 0: qx_log_ret_printf("Exchanging pages %X and %X ...\n", cp->page, other); break;
    case QX_MOVE_PROMOTES_ON:
        qx_log_ret_printf("Error, tDrive[%d] promotes are on - turn them off to exchange pages\n", T(td));
        break;
    case QX_MOVE_BUSY: qx_log_ret_printf("tDrive[%d] busy - try again\n", T(td)); break;
    case QX_MOVE_LEFT_TO_IMPORT: left_to_import(td, "nothing exchanged"); break;
    case QX_MOVE_NOT_ON_TIERS:
        // The exchange has a direction: page must lie on the slow tier and the b= page on the fast
        // one. Giving the same two pages in the other order ends here.
        qx_log_ret_printf("Error, page %X is not on the slow tier or page %X not on the fast tier - nothing exchanged\n",
                          cp->page, other);
        break;
    default: qx_log_ret_printf("*** Error %d exchanging pages %X and %X\n", (int)rc, cp->page, other);
    }
    return rc;
}

// The columns are the code, the parameter count, how that count is compared, whether the row needs
// a drive, the kind of range answer with its lo and hi, the setter and the usage text. ROW gives
// no range, so its setter has to check the value itself or be able to take all of them. The 3
// stands for c=, t= and s=.
#define ROW(code, fn) {code, 3, QX_COUNT_AT_LEAST, 1, QX_RANGE_NONE, 0, 0, fn, nullptr}
#define ROW_R(code, answer, lo, hi, fn) {code, 3, QX_COUNT_AT_LEAST, 1, answer, lo, hi, fn, nullptr}
// For commands with another parameter count; copying vpages needs at least 7, for example.
#define ROW_Q(code, n, fn) {code, n, QX_COUNT_AT_LEAST, 1, QX_RANGE_NONE, 0, 0, fn, nullptr}
// The count must match exactly, and the row brings a usage text for when it does not.
#define ROW_X(code, answer, lo, hi, fn, usage) {code, 3, QX_COUNT_EXACT, 1, answer, lo, hi, fn, usage}

const char kUsage3[] = "Error, incorrect params - need c= t= s=\n";
const char kUsageMode[] = "Error, incorrect params - need c= t= s=\nUsage:\n  t - tdisk number\n  s - page count mode value\n";
const char kUsageThreshold[] =
    "Error, incorrect params - need c= t= s=\nUsage:\n  t - tdisk number\n  s - page count threshold value\n";

// A setter given a range here relies on it: several cast the value to a byte or use it as a depth
// without looking again, so dropping a range means adding a check to the setter. The two rows
// written out in full differ from the macros in having 0 in the drive column. The table is
// constexpr because the assertion below reads it at compile time.
constexpr qx_set_row kRows[] = {
    ROW(1, set_threshold),
    ROW_R(2, QX_RANGE_BAD_VALUE, 0, 5, set_policy),
    ROW(14, set_counter_history),
    ROW(15, set_snapshot_interval),
    ROW_R(16, QX_RANGE_BAD_VALUE, 0, 1, set_wrap),
    ROW_R(17, QX_RANGE_BAD_VALUE, 0, 1, set_snapshot_new),
    ROW_R(40, QX_RANGE_BAD_VALUE, 0, 1, set_skip_ma),
    ROW_R(42, QX_RANGE_SILENT, QX_Q_DEPTH_MIN, QX_Q_DEPTH_MAX, set_q_depth),
    ROW(43, set_host_rq_history),
    ROW_X(44, QX_RANGE_BAD_VALUE, 0, QX_PROMOTES_PER_SCAN_MAX, set_per_scan, kUsage3),
    ROW_X(45, QX_RANGE_BAD_VALUE, 0, 1, set_flush, kUsage3),
    ROW_X(46, QX_RANGE_BAD_VALUE, 0, 1, set_look_ahead, kUsage3),
    ROW(47, set_inactivity),
    ROW(48, set_hist_depth),
    ROW(50, set_promotes),
    ROW_R(51, QX_RANGE_BAD_VALUE, 0, 1, set_hist_exclude),
    ROW_R(52, QX_RANGE_BAD_VALUE, 1, QX_TOUCHED_TIMEOUT_MAX_S, set_touched_timeout),
    ROW_R(54, QX_RANGE_BAD_VALUE, 0, QX_SCAN_CYCLES_MAX, set_vmap_check),
    ROW_R(55, QX_RANGE_BAD_VALUE, 0, QX_SCAN_CYCLES_MAX, set_rigidity_dec),
    ROW(56, set_lar_window),
    ROW_Q(85, 7, copy_vpages),
    ROW_Q(86, 5, copy_tpages),
    ROW_R(122, QX_RANGE_BAD_VALUE, 0, 6, set_least_weight),
    ROW_R(123, QX_RANGE_BAD_VALUE, 0, 6, set_least_region),
    ROW_R(125, QX_RANGE_BAD_VALUE, 0, 255, set_region_scan),
    ROW_R(127, QX_RANGE_BAD_VALUE, 0, 3, set_weight_calc),
    ROW_R(128, QX_RANGE_BAD_VALUE, 0, 255, set_scan_divisor),
    ROW_R(129, QX_RANGE_BAD_VALUE, 0, 255, set_ram_cache),
    ROW_Q(140, 4, lock_pages),
    ROW_Q(141, 4, lock_pages),
    ROW_Q(142, 4, promote_immediate),
    ROW_R(143, QX_RANGE_BAD_VALUE, 0, 1, set_pi_only),
    ROW_Q(144, 3, set_freeze),
    ROW_Q(147, 3, directed_exchange),
    ROW_R(148, QX_RANGE_BAD_VALUE, 0, 1, set_pi_prescan),
    ROW_R(176, QX_RANGE_SILENT, QX_Q_DEPTH_MIN, QX_Q_DEPTH_MAX, set_pi_depth),
    ROW(178, set_dec_policy),
    ROW_R(179, QX_RANGE_BAD_VALUE, 0, 1, set_ram_active),
    ROW_R(184, QX_RANGE_FAIL, 0, QX_PERCENT, set_locked_alert),
    ROW(202, set_region_select),
    {210, 3, QX_COUNT_EXACT, 0, QX_RANGE_NONE, 0, 0, set_page_count_mode, kUsageMode},
    {211, 3, QX_COUNT_EXACT, 0, QX_RANGE_NONE, 0, 0, set_page_count_threshold, kUsageThreshold},
    ROW(230, set_free_pages),
    ROW(231, set_max_la_weight),
    ROW(232, set_discard_time),
    ROW_R(234, QX_RANGE_BAD_HEX, 0, QX_RIGIDITY_MAX, set_freeze_threshold),
    ROW_R(235, QX_RANGE_BAD_HEX, 0, QX_RIGIDITY_MAX, set_rigidity_promote),
    ROW_R(236, QX_RANGE_BAD_HEX, 0, 1, set_maq_fill),
    ROW_R(237, QX_RANGE_BAD_HEX, 0, 1, set_hi_skip),
    ROW(238, set_hi_threshold),
    ROW_R(239, QX_RANGE_BAD_HEX, 0, 1, set_fill_direction),
    ROW(242, set_force_lock),
    ROW(243, set_force_lock),
    ROW(247, set_count_shift),
    ROW(248, set_count_shift),
};
// Evaluated by the compiler, so a code added, dropped or changed on one side alone stops the build
// instead of failing when the command is sent.
static_assert(qx_set_rows_match(kRows, QX_FAM_PROMOTE), "the rows are the code table's");


}  // namespace

// The one function here visible outside the unnamed namespace, and the way to reach all the
// setters. The table is static and stays owned by this file. count is written without a null test,
// so the caller must pass a valid pointer; the number comes from the array's size and follows the
// table by itself.
const qx_set_row* qx_set_promote_rows(uint32_t* count) {
    *count = (uint32_t)(sizeof kRows / sizeof kRows[0]);
    return kRows;
}
