// The set command: the option scan of a "-s" line, the dispatcher of the set codes and the engine-wide
// codes, and the small operations other commands borrow (the custom init table, the DDF header read).
//
// The option text is outside input: every value is parsed by the bounded parsers of the command line,
// drive numbers are checked against the tables before any code runs, and the root's force switches are
// cleared on every way out of the command, option errors included.
#include <cstring>

#include "qx_config.h"
#include "qx_create.h"
#include "qx_ddf.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_set.h"
#include "qx_set_rows.h"
#include "qx_teardown.h"
#include "qx_user_opts.h"
#include "qx_user_print.h"
#include "qx_vmap_layout.h"

// Marks an unused slot. References of tDrives and tier devices count as unset when they are this
// or 0; a member's status is tested against this value alone.
#define QX_REF_NONE 0xFFFFFFFFu
#define QX_MAX_PAGE_OPTION 0x0FFFFFFFu  // p= and e= page numbers stay below
#define QX_ERRLINE_LUN 12
#define QX_ERRLINE_PAGE 13
#define QX_CODE_DEBUG 3
#define QX_CODE_ADD_PDISK 36

namespace {

bool code_in(int32_t code, std::initializer_list<int32_t> codes) {
    for (int32_t c : codes)
        if (c == code) return true;
    return false;
}

// s= as the line's code reads it (the walk has read it by its field).
void take_s(const qx_opt& o, qx_cmd_params* cp) {
    // A list fills only s_list and s_list_count; value, value_hex and start_lba keep what they
    // held. The copy has no bound of its own and relies on list_count fitting s_list.
    if (o.form == QX_OPT_LIST) {
        for (uint32_t i = 0; i < o.list_count; i++) cp->s_list[i] = o.list[i];
        cp->s_list_count = o.list_count;
        return;
    }
    // The field the walk read decides the one destination. The range check in qx_set_run_row looks
    // at cp->value, so a number stored in start_lba or value_hex is not covered by it.
    switch (o.field) {
    case QX_NUM_DEC64: cp->start_lba = o.number; break;
    case QX_NUM_HEX64:
        cp->value_hex = o.number;
        qx_printk_level("  value = %llxh\n", (unsigned long long)cp->value_hex);
        break;
    case QX_NUM_HEX32:
        cp->value = (uint32_t)o.number;
        qx_printk_level("  value = %xh\n", cp->value);
        break;
    default: cp->value = (uint32_t)o.number;
    }
}

int32_t check_tnum(qx_cmd_params* cp) {
    // The debug code runs without a drive check, so any t= passes with it. The test uses set_code
    // as it stands when t= is scanned.
    if (cp->set_code == QX_CODE_DEBUG) return 0;
    zid* z = qx_global_zid;
    // The bound is tested before the table is indexed; a number past its end reads as reference 0
    // and is refused below like an unset slot.
    uint32_t ref = cp->tnum < QX_MAX_TDISKS ? z->tdisks[cp->tnum].tref : 0;
    if (cp->tnum >= QX_MAX_TDISKS || ref == 0 || ref == QX_REF_NONE) {
        qx_printk_level("qx_user: *** invalid tdisk %d\n", (int)cp->tnum);
        qx_log_ret_printf("Error, Bad tdisk number %d\n", (int)cp->tnum);
        return QX_SET_BAD_OPTION;
    }
    return 0;
}

int32_t check_devicenum(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    // As unsigned, a negative number becomes very large (-1 is 0xFFFFFFFF), so the one upper bound
    // below refuses it too.
    uint32_t d = (uint32_t)cp->devicenum;
    // The add code names the slot to fill, so only the range counts: a slot whose status is
    // QX_REF_NONE passes here, while the other codes refuse it.
    if (cp->set_code == QX_CODE_ADD_PDISK) {
        if (d < QX_MAX_PDISKS) return 0;
        qx_printk_level("qx_user: *** invalid add pdisk num %d, %s\n", (int)d, cp->name);
        qx_log_ret_printf("*** Error, cannot find pdisk %d, %s\n", (int)d, cp->name);
        return QX_SET_BAD_OPTION;
    }
    if (d < QX_MAX_PDISKS && z->pdisks[d].status != QX_REF_NONE) return 0;
    qx_printk_level("qx_user: *** invalid pdisk num %d, %s\n", (int)d, cp->name);
    qx_log_ret_printf("Error, bad pDrive number %d\n", (int)d);
    return QX_SET_BAD_OPTION;
}

int32_t check_vdisks(qx_cmd_params* cp) {
    char line[QX_RET_LOG_LINE];
    int32_t at = snprintf(line, sizeof line, "  vDisks = %d: [", (int)cp->vdisk_count);
    // snprintf returns the length it wanted to write, so `at` can pass the end of the line.
    // Testing it before each round stops the loop at the first cut, and the unsigned subtraction
    // for the space left cannot wrap.
    for (int32_t i = 0; i < cp->vdisk_count && at > 0 && (uint32_t)at < sizeof line; i++)
        at += snprintf(line + at, sizeof line - (uint32_t)at, i ? ",%u" : "%u", cp->vdisks[i]);
    qx_printk_level("%s]\n", line);
    // Only a list of one sets vnum, the number tested below: v=3 makes it 3, while v=3,4 leaves it
    // as it was.
    if (cp->vdisk_count == 1) cp->vnum = cp->vdisks[0];
    // These codes take their v= numbers without a look at the tier device table; for 82 they are
    // tiers, so a table check would refuse valid lines.
    if (code_in(cp->set_code, {82, 85, 86})) return 0;
    zid* z = qx_global_zid;
    if (cp->vnum >= QX_MAX_VDISKS) {
        qx_printk_level("qx_user: *** invalid vdisk %d out of range\n", (int)cp->vnum);
        qx_log_ret_printf("Error, bad vDrive number %d\n", (int)cp->vnum);
        return QX_SET_BAD_OPTION;
    }
    uint32_t ref = z->vdisks[cp->vnum].vref;
    if (ref == 0 || ref == QX_REF_NONE) {
        qx_printk_level("qx_user: *** invalid vdisk %d ref=%Xh\n", (int)cp->vnum, ref);
        qx_log_ret_printf("Error, bad vDrive number %d\n", (int)cp->vnum);
        return QX_SET_BAD_OPTION;
    }
    return 0;
}

// A page option (a number): false when refused (its error line written).
bool read_page(uint64_t p, uint32_t* out, const char* refusal) {
    // The comparison is made on all 64 bits, before the number is narrowed: 0x100000005 is refused
    // here, where its low half would pass as page 5. The highest page accepted is 0x0FFFFFFE, and
    // a refused number leaves *out untouched.
    if (p >= QX_MAX_PAGE_OPTION) {
        qx_log_ret_error(QX_ERRLINE_PAGE, (int32_t)p, refusal);
        return false;
    }
    *out = (uint32_t)p;
    return true;
}

// One option of set. A refused l=, p= or e= ends the line without running the code: `ctx` then holds the
// negative of its error line's code, the line's answer.
int32_t scan_option(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp, void* ctx) {
    int32_t* refused = static_cast<int32_t*>(ctx);
    const uint64_t n = o.number;
    int32_t rc = 0;
    switch (o.letter) {
    case 'f': qx_opt_force(cp); return QX_WALK_SKIP;
    case 'b': cp->base = n; break;
    case 'c': cp->set_code = (int32_t)n; break;
    case 'i': cp->init_mode = (uint32_t)n; break;
    case 'm': cp->mode_sel = (uint32_t)n; break;
    case 'r': cp->region = (uint32_t)n; break;
    case 't':
        cp->tnum = (uint32_t)n;
        rc = check_tnum(cp);
        break;
    case 'd':
        cp->devicenum = (int32_t)n;
        rc = check_devicenum(cp);
        break;
    case 'l':
        cp->lun = (uint32_t)n;
        // cp->lun already holds the number when it is refused, unlike the page options, which are
        // stored only once accepted. The refusal keeps the line from acting on it.
        if (cp->lun >= QX_MAX_HLUNS) {
            qx_log_ret_error(QX_ERRLINE_LUN, (int32_t)cp->lun, "Bad lun number ");
            *refused = -QX_ERRLINE_LUN;
        }
        break;
    case 'p':
        if (!read_page(n, &cp->page, "Bad Pagenum")) *refused = -QX_ERRLINE_PAGE;
        break;
    case 'e':
        // Read as a 64-bit decimal, e= is an end LBA and has no limit here; in every other form it
        // is a page number under the page limit.
        if (o.field == QX_NUM_DEC64) cp->end_lba = n;
        else if (!read_page(n, &cp->end_page, "Bad vPagenum")) *refused = -QX_ERRLINE_PAGE;
        break;
    case 'n':
        // n= is a count unless the walk read it as a name. A name is stored by qx_opt_name and
        // leaves through its own return, past the common exit below.
        if (o.form != QX_OPT_NAME) {
            cp->count = (uint32_t)n;
            break;
        }
        qx_opt_name(w, o, cp);
        return QX_WALK_LAST;
    case 's': take_s(o, cp); break;
    case 'v':
        for (uint32_t i = 0; i < o.list_count; i++) cp->vdisks[i] = o.list[i];
        cp->vdisk_count = (int32_t)o.list_count;
        rc = check_vdisks(cp);
        break;
    default: return QX_WALK_SKIP;
    }
    // Refusals take two ways out. A failed check of t=, d= or v= returns its own negative code,
    // while l=, p= and e= record theirs in *refused and stop the walk; qx_user_set_options joins
    // the two.
    if (rc < 0) return rc;
    return *refused ? QX_WALK_STOP : QX_WALK_TAKEN;
}

}  // namespace

int32_t qx_user_set_options(qx_cmd_params* cp, bool* act) {
    QX_ASSERT(cp && qx_global_zid);
    cp->param_count = 0;
    zid* z = qx_global_zid;
    if (z->display_lvl != 0) qx_printk_level("QX-CMD Set:  %s, len=%d\n", cp->param, (int)cp->param_len);
    int32_t refused = 0;
    // The scan reports through both rc and `refused`, and *act is true only when both are 0, so a
    // caller must look at *act before running the code.
    const int32_t rc = qx_user_walk('s', cp, 0, scan_option, &refused);
    *act = rc == 0 && refused == 0;
    // The walk's own error comes first. With l= out of range and a walk that returns 0, the answer
    // is -12, the negated QX_ERRLINE_LUN.
    return rc != 0 ? rc : refused;
}

int32_t cmd_set(qx_cmd_params* cp) { return qx_user_run_command(QX_KIND_SET, cp); }

// ---- dispatcher ----------------------------------------------------------------------------------------------

namespace {

bool in_family(int32_t code, qx_code_family family) {
    // A code without a row has no family, so both family tests below answer false for it.
    const qx_code_row* row = qx_code_row_of('s', code);
    return row && row->family == family;
}

}  // namespace

// True only for gaps within the code range, such as 18. A negative code, or one past
// QX_SET_CODE_LAST, gives false here although qx_user_set_code also succeeds on it without acting.
bool qx_set_is_noop(int32_t code) { return code >= 0 && code <= QX_SET_CODE_LAST && !qx_code_row_of('s', code); }
bool qx_set_is_tdisk_family(int32_t code) { return in_family(code, QX_FAM_TDISK); }
bool qx_set_is_device_family(int32_t code) { return in_family(code, QX_FAM_DEVICE); }

const qx_set_row* qx_set_find_row(const qx_set_row* rows, uint32_t count, int32_t code) {
    for (uint32_t i = 0; i < count; i++)
        if (rows[i].code == code) return &rows[i];
    return nullptr;
}

// Runs one row in a fixed order: option count, then drive, then value range, then the routine. A
// refusal at any step returns before row->run, so nothing has been changed by then.
int32_t qx_set_run_row(const qx_set_row* row, qx_cmd_params* cp) {
    // The two count checks answer differently: a failed at-least check passes its own code on,
    // while a failed exact check becomes QX_ERROR_INVALID and prints the row's usage text if it
    // has one.
    if (row->count == QX_COUNT_AT_LEAST) {
        if (int32_t rc = qx_set_need_at_least(cp, row->params)) return rc;
    } else if (qx_set_need_exactly(cp, row->params) < 0) {
        if (row->usage) qx_log_ret_printf("%s", row->usage);
        return QX_ERROR_INVALID;
    }
    tdisk* td = nullptr;
    // td stays null for a row that does not need a drive, so such a routine must not use its
    // second argument.
    if (row->needs_tdisk && !(td = qx_set_lookup(cp))) {
        if (cp->tnum == QX_NONE)
            qx_log_ret_printf("Error, c=%d needs t=, the tDrive it acts on - nothing done\n", (int)row->code);
        else
            qx_log_ret_printf("Error, tDrive[%d] is not defined - nothing done\n", (int)cp->tnum);
        qx_log_ret_printf("  The way: -g c=11 lists the tDrives\n");
        return QX_SET_NO_TDISK;
    }
    // Both bounds are inclusive: with lo 0 and hi 1, s=1 runs and s=2 is refused. QX_RANGE_NONE
    // leaves any check of the value to the routine.
    if (row->range == QX_RANGE_NONE || (cp->value >= row->lo && cp->value <= row->hi)) return row->run(cp, td);
    switch (row->range) {
    case QX_RANGE_SILENT:
    case QX_RANGE_FAIL:
        // A value the code does not take is refused with its range: no refusal leaves the reason unsaid.
        qx_log_ret_printf("Error, bad value %u - c=%d takes s=%u to %u - nothing done\n", cp->value, (int)row->code,
                          row->lo, row->hi);
        return QX_ERROR_INVALID;
    case QX_RANGE_BAD_HEX: qx_log_ret_printf("Error, bad value %Xh\n", cp->value); return QX_ERROR_INVALID;
    default: return qx_set_bad_value(cp->value);
    }
}

bool qx_user_set_code_known(int32_t code) { return qx_code_row_of('s', code) != nullptr; }

int32_t qx_user_set_code(qx_cmd_params* cp) {
    // -1 stands for no d= and passes; any other negative number is refused through the unsigned
    // cast. This comes before the row lookup, so a bad device fails even with a code that does
    // nothing.
    if (cp->devicenum != -1 && (uint32_t)cp->devicenum >= QX_MAX_PDISKS) {
        qx_log_ret_printf("Error, device %d out of range\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    const qx_code_row* code = qx_code_row_of('s', cp->set_code);
    if (!code) return 0;  // codes without a row do nothing and succeed
    zid* z = qx_global_zid;
    // Tested after the lookup: a code without a row succeeds even with no engine root, while one
    // with a row needs the root and both tables.
    if (!z || !z->tdisks || !z->pdisks) return QX_ERROR_NOROOT;
    uint32_t n = 0;
    const qx_set_row* rows = nullptr;
    // The default branch stands for QX_FAM_DEVICE. QX_FAM_OWN cannot reach it, because
    // qx_code_table_sound stops the build if a set code carries that family.
    switch (code->family) {
    case QX_FAM_ENGINE: rows = qx_set_engine_rows(&n); break;
    case QX_FAM_PROMOTE: rows = qx_set_promote_rows(&n); break;
    case QX_FAM_TDISK: rows = qx_set_tdisk_rows(&n); break;
    default: rows = qx_set_device_rows(&n); break;
    }
    const qx_set_row* row = qx_set_find_row(rows, n, cp->set_code);
    QX_ASSERT(row);  // the family's rows are the table's (qx_set_rows_match)
    return qx_set_run_row(row, cp);
}

namespace {

// A code of `family` run from its row; a code of another family is no code of this one.
int32_t run_in_family(qx_cmd_params* cp, const qx_set_row* rows, uint32_t n) {
    QX_ASSERT(cp);
    zid* z = qx_global_zid;
    if (!z || !z->tdisks || !z->pdisks) return QX_ERROR_NOROOT;
    const qx_set_row* row = qx_set_find_row(rows, n, cp->set_code);
    // Here a code outside the rows is an error, where qx_user_set_code answers 0 for a code it has
    // no row for.
    return row ? qx_set_run_row(row, cp) : QX_ERROR_INVALID;
}

}  // namespace

// Goes straight to the tDrive rows, without the device range check that qx_user_set_code makes
// first; qx_user_set_device_code does the same with its rows.
int32_t qx_user_set_tdisk_code(qx_cmd_params* cp) {
    uint32_t n = 0;
    const qx_set_row* rows = qx_set_tdisk_rows(&n);
    return run_in_family(cp, rows, n);
}

int32_t qx_user_set_device_code(qx_cmd_params* cp) {
    uint32_t n = 0;
    const qx_set_row* rows = qx_set_device_rows(&n);
    return run_in_family(cp, rows, n);
}

// ---- small operations for other commands -----------------------------------------------------------------------

void qx_user_clear_vmap_init_table(zid* z) {
    qx_vmap_init_table* t = qx_vmap_init_table_of(z);
    if (!t) return;
    for (uint32_t i = 0; i < QX_VMAP_INIT_ENTRIES; i++) {
        t->start_tpage[i] = 0;
        t->pages[i] = 0;
        t->tier[i] = 0;
        t->start_vpage[i] = 0;
    }
}

int32_t qx_user_read_ddf_header(zid* z, pdisk* pd, uint32_t override) {
    if (qx_ddf_read_anchor(z, pd, z->ddf_buf) < 0) {
        qx_log_ret_printf("*** error reading DDF anchor\n");
        return QX_ERROR_INVALID;
    }
    // The signature is tested before any other anchor field is used, since pri_hdr_lba means
    // nothing on a drive without DDF data.
    const ddf_header* anchor = static_cast<const ddf_header*>(z->ddf_anchor);
    if (!ddf_is_anchor_sig(anchor->signature)) {
        qx_log_ret_printf("*** no DDF data on this drive\n");
        return QX_ERROR_INVALID;
    }
    if (override) {
        qx_log_ret_printf("Override - using the imported DDF primary lba 0x%llx\n",
                          (unsigned long long)anchor->pri_hdr_lba);
        // Must precede qx_ddf_read_header, as the primary header is looked for at this address.
        // The new address stays on the member even if a later step fails.
        pd->ddf_prihdr = anchor->pri_hdr_lba;
    }
    int32_t rc = qx_ddf_read_header(z, pd, z->ddf_buf);
    const ddf_header* primary = static_cast<const ddf_header*>(z->ddf_primary_hdr);
    // The signature is judged before rc, so a failed read that leaves no primary signature is
    // reported as a missing header; the read error message appears only when the signature is
    // there. Both return QX_ERROR_INVALID.
    if (primary->signature != DDF_PRIMARY_SIG) {
        qx_printk_level("*** no DDF primary header found @ %llx\n", (unsigned long long)pd->ddf_prihdr);
        return QX_ERROR_INVALID;
    }
    if (rc < 0) {
        qx_printk_level("*** qx_user: error reading DDF data\n");
        return QX_ERROR_INVALID;
    }
    // Without the override the call ends here, and this function leaves the member's section
    // offsets as they were.
    if (!override) return 0;
    qx_log_ret_printf("Override - using the imported DDF offsets\n");
    // Of all the failures in this function, only this one raises the error counters here; the
    // earlier ones just report and return.
    if (qx_ddf_set_section_offsets(pd, primary) < 0) {
        qx_printk_level("*** error initializing Primary Header offsets\n");
        z->ddf_read++;
        pd->ddf_rdio_errors++;
        return QX_ERROR_INVALID;
    }
    return 0;
}
