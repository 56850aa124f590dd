// The get command: the option scan of a "-g" line and the get-code dispatcher. The dispatcher checks each
// code's options and drive from one row table, then prints a single value, a metadata dump or hands the
// block to a report; every answer goes into the return log, and failures stay silent unless a row says.
//
// All options are outside input: values are range-checked by the scan or by the row, every walk is bounded
// by the parameter text, the field widths or the tables it reads.
#include <cstring>

#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_get.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_pqueue.h"
#include "qx_quiesce.h"
#include "qx_reports.h"
#include "qx_rgngp.h"
#include "qx_set.h"
#include "qx_settings_reports.h"
#include "qx_user_opts.h"
#include "qx_user_print.h"

// These numbers go out twice: qx_log_ret_error puts them in the answer, and qx_user_get_options
// negates them as the status of a refused line that acts, so a bad d= there ends as -9.
#define QX_GET_ERR_PDISK 9
#define QX_GET_ERR_VDISK 10
#define QX_GET_ERR_TDISK 11
#define QX_GET_ERR_LUN 12
#define QX_GET_ERR_PAGE 13
#define QX_GET_ERR_NAME 29
// The first page number refused, not the last one taken: take_page accepts 0x0FFFFFFE and refuses
// 0x0FFFFFFF.
#define QX_GET_PAGE_LIMIT 0x0FFFFFFFu
// These three statuses are returned as they stand, and qx_user_get_action passes a negative on
// unchanged, so a caller can tell a drive with no active slot (-11) from an undefined drive (-75)
// or an unused host LUN of code 158 (-97).
#define QX_GET_NO_SLOT (-11)
#define QX_GET_NO_TDISK (-75)
#define QX_GET_NO_HLUN_158 (-97)
// The range of s= for code 113. It is separate from QX_PDISK_PART_SLOTS, the number of entries
// partition_of reads from vnum.
#define QX_GET_PARTITIONS_MAX 16u
// The cap on vnum entries listed by code 27, whatever numparts says.
#define QX_GET_PART_VNUMS 8u
#define QX_GET_BOOT_BITS 8
#define QX_DRIVER_VERSION "2.1.1.137"
#define QX_SECTOR_BYTES 512u
#define QX_GIB_SHIFT 30

namespace {

// ---- option scan ----------------------------------------------------------------------------------------

// A refused option ends the line and runs no code. A line that acts answers the negative of the error
// line's code; a report's line the refused value, even a value of 0 (no status: it changed nothing).
struct get_refusal {
    // A flag of its own is needed because value may be 0 on a refused option, so neither value nor
    // code can be tested to learn whether the line was refused.
    bool refused;
    int32_t value;
    int32_t code;
};

// Records the refusal and hands back the walk's stop code, so a case of take_option can return the
// call directly and no later option of the line is stored.
int32_t refuse(get_refusal* r, int32_t value, int32_t code) {
    r->refused = true;
    r->value = value;
    r->code = code;
    return QX_WALK_STOP;
}

// A number checked against `highest`; refused after the error line.
int32_t checked(uint64_t n, uint32_t highest, int32_t code, const char* text, uint32_t* out, get_refusal* r) {
    // The comparison is made on the full 64-bit number before narrowing. Otherwise 4294967296
    // would shrink to 0 and pass as a valid index.
    if (n > highest) {
        qx_log_ret_error(code, (int32_t)n, text);
        return refuse(r, (int32_t)n, code);
    }
    *out = (uint32_t)n;
    // The output is written on this path alone; a refused number leaves the old value of the field
    // in place.
    return QX_WALK_TAKEN;
}

// n= of the line's code: a count (bounded, or not for the raw count), or the name that ends the scan.
int32_t take_n(qx_cmd_params* cp, const qx_opt_walk* w, const qx_opt& o, get_refusal* r) {
    // The name goes into cp through qx_opt_name and the count is left alone; pdisk_by_d_or_name
    // and pdisk_by_name read it later through name and name_len.
    if (o.form == QX_OPT_NAME) {
        qx_opt_name(w, o, cp);
        return QX_WALK_LAST;
    }
    // The bound depends on the code, so get_code must already hold the line's c= when n= is taken.
    // A bound of 0 means no limit; with a bound of 8, for example, n=0 and n=9 are refused while 1
    // to 8 are stored.
    const uint32_t most = qx_opt_get_count_most(cp->get_code);
    if (most && (o.number < 1 || o.number > most)) {
        qx_log_ret_error(QX_GET_ERR_PAGE, (int32_t)o.number, "Bad Pagenum");
        return refuse(r, (int32_t)o.number, QX_GET_ERR_PAGE);
    }
    cp->count = (uint32_t)o.number;
    return QX_WALK_TAKEN;
}

// A page clears the count, so an n= has to come after p= to have effect: p=5 n=2 leaves page 5 and
// count 2, whereas n=2 p=5 leaves count 0. The page is stored before its check, but a refused line
// runs no code, so the stored value is not used by it.
int32_t take_page(qx_cmd_params* cp, uint64_t page, get_refusal* r) {
    cp->count = 0;
    cp->page = (uint32_t)page;
    if (page < QX_GET_PAGE_LIMIT) return QX_WALK_TAKEN;
    // The error line carries -1 for the page, while the refusal keeps the page itself as its
    // value.
    qx_log_ret_error(QX_GET_ERR_PAGE, -1, "Bad Pagenum");
    return refuse(r, (int32_t)page, QX_GET_ERR_PAGE);
}

// One option of get; `ctx` the refusal.
int32_t take_option(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp, void* ctx) {
    // The walk carries the refusal through its untyped context pointer; qx_user_get_options passes
    // the address of its local get_refusal, so the cast must stay in step with that call.
    get_refusal* r = static_cast<get_refusal*>(ctx);
    const uint64_t n = o.number;
    uint32_t v = 0;
    int32_t step = QX_WALK_TAKEN;
    switch (o.letter) {
    case 'f': qx_opt_force(cp); return QX_WALK_SKIP;
    // Stored without a range check. qx_user_get_code later answers 0 for a code outside its range
    // or without a row.
    case 'c': cp->get_code = (int32_t)n; break;
    case 't': return checked(n, QX_MAX_TDISKS - 1, QX_GET_ERR_TDISK, "Bad tDisknum ", &cp->tnum, r);
    case 'v': return checked(n, QX_MAX_VDISKS - 1, QX_GET_ERR_VDISK, "Bad vDisknum", &cp->vnum, r);
    case 'd':
        // Goes through v because devicenum is signed and checked writes an unsigned field. The
        // copy is made after the check has passed, so a refused d= leaves devicenum as it was.
        step = checked(n, QX_MAX_PDISKS - 1, QX_GET_ERR_PDISK, "Bad pDisknum", &v, r);
        if (step == QX_WALK_TAKEN) cp->devicenum = (int32_t)v;
        break;
    case 'l': return checked(n, QX_MAX_HLUNS - 1, QX_GET_ERR_LUN, "Bad lun number ", &cp->lun, r);
    case 'p': return take_page(cp, n, r);
    case 'b': cp->base = n; break;
    case 's':
        // The form in which the walk parsed the number picks the field. A 64-bit hex value lands
        // in value_hex and leaves value untouched, so the rows here that test value do not see it.
        if (o.field == QX_NUM_HEX64) cp->value_hex = n;
        else cp->value = (uint32_t)n;
        break;
    case 'o': cp->override = (uint32_t)n; break;
    case 'r': cp->region = (uint32_t)n; break;
    case 'n': return take_n(cp, w, o, r);
    default: return QX_WALK_SKIP;
    }
    return step;
}

}  // namespace

int32_t qx_user_get_options(qx_cmd_params* cp, bool* act) {
    zid* z = qx_global_zid;
    if (z && z->display_lvl != 0)
        qx_printk_level("QX-CMD Get:  %.*s, len=%d\n", (int)sizeof cp->param, cp->param, (int)cp->param_len);
    // count_fits compares this count with the row's need, so it has to start from 0 for each line;
    // a count left from an earlier line would make the exact rows fail.
    cp->param_count = 0;
    get_refusal refusal = {false, 0, 0};
    int32_t rc = qx_user_walk('g', cp, 0, take_option, &refusal);
    *act = rc == 0 && !refusal.refused;
    // Without a refusal the walk's own result is the answer, and act was set above from that same
    // result being 0.
    if (!refusal.refused) return rc;
    // Example: with d=9999 above the highest pDrive, a line that acts answers -9 and a report line
    // answers 9999. Whether it acts is judged from the options stored before the walk stopped.
    return qx_user_get_line_acts(cp) ? -refusal.code : refusal.value;
}

// Decides from the code table, not from kRows, whether the line changes something. An unknown code
// counts as a reading one, so its refusal answers the refused value.
bool qx_user_get_line_acts(const qx_cmd_params* cp) {
    const qx_code_row* row = qx_code_row_of('g', cp->get_code);
    if (!row) return false;
    // The effect of one code can depend on its s= or o=, so those two are looked up in the parsed
    // line. Other letters answer QX_VALUE_ANY, which means a table entry that depends on another
    // option needs a new case here.
    return qx_line_effect(*row, [cp](char letter) -> uint32_t {
               switch (letter) {
               case 's': return cp->value;
               case 'o': return cp->override;
               default: return QX_VALUE_ANY;
               }
           }) != QX_FX_READS;
}

// A report answers 0 once it reported; one that could not (it names nothing, or its read failed) answers
// its refusal with the reason, as a line that acts does: a status 0 would tell a script it had read.
int32_t qx_user_get_action(qx_cmd_params* cp) {
    const int32_t rc = qx_user_get_code(cp);
    // Results of 0 and above collapse to 0, so a positive number from a report cannot be taken for
    // a status; the -75 of an undefined drive passes through.
    return rc < 0 ? rc : 0;
}

int32_t cmd_get(qx_cmd_params* cp) {
    // The null test must stay ahead of the shared runner, which gets the pointer as it is.
    if (!cp) return QX_ERROR_INVALID;
    return qx_user_run_command(QX_KIND_GET, cp);
}

// ---- dispatcher -------------------------------------------------------------------------------------------

namespace {

// What a row's function works on. qx_user_get_code starts td and pd as null and check_row fills
// them according to the row's drive kind, so a function may use td or pd only if its row asks for
// that look-up.
struct get_ctx {
    qx_cmd_params* cp;
    zid* z;
    tdisk* td;  // the looked-up drive (tC or tS rows)
    pdisk* pd;  // the slot of d= (rows that use d)
};

// The count includes c= itself, which is why the rows that need no other option ask for at least
// 1. NEED_NONE accepts whatever count the line has.
enum need_kind : uint8_t { NEED_NONE, NEED_EXACT, NEED_AT_LEAST };
// The values are indexes into kNeedMsg, so a new message must be added at the same place in both.
enum need_msg : uint8_t { MSG_NONE, MSG_M1, MSG_M2, MSG_M3, MSG_M4, MSG_M5 };
// TC takes configured drives and TS takes what qx_get_tdisk_ptr finds for the number. PD needs d=
// in range, and PD_TNUM needs both d= and t= in range. With NONE the row's function must check its
// own indexes.
enum drive_kind : uint8_t { DRIVE_NONE, DRIVE_TC, DRIVE_TS, DRIVE_PD, DRIVE_PD_TNUM };
// Both tiered kinds need the engine in tiering mode. PROMO_ACTIVE_TIERED also needs an entry for
// the drive in active_tdisks, and that test comes first.
enum promo_kind : uint8_t { PROMO_NONE, PROMO_ACTIVE_TIERED, PROMO_TIERED };

// One get code as data: what the line must supply, what is looked up for it, and the function that
// answers. The function runs after the count and the look-ups have passed, and its return value
// becomes the result of the code.
struct get_row {
    int16_t code;
    need_kind need;
    uint8_t count;
    need_msg msg;
    drive_kind drive;
    promo_kind promo;
    const char* mode_msg;  // the tiered check's refusal
    int32_t (*run)(get_ctx& c);
};

// Indexed by need_msg. The first text takes two numbers, the needed and the given count, while the
// others take the given count alone; count_fits depends on that difference. The null entry is not
// printed, because MSG_NONE is tested first.
const char* const kNeedMsg[] = {
    nullptr,
    "Error, insufficient params - need at least %d. Provided %d\n",
    "Error, incorrect params %d - need c= t=\n",
    "Error, incorrect params %d - need c= t= r=\n",
    "Error, incorrect params %d - need c= p= n= t=\n",
    "Error, incorrect params %d - need c= b= n= d=\n",
};

// ---- value and report rows ---------------------------------------------------------------------------------

int32_t report(get_ctx& c) { return qx_user_get_report(c.cp, c.td); }

// "s-hex" rows: decimal (or signed) when s is 0, hexadecimal otherwise.
void s_hex(get_ctx& c, uint32_t v, bool is_signed, bool upper) {
    // The sign matters in the decimal form alone. The value 0xFFFFFFFF prints as -1 when signed
    // and 4294967295 when not, and with s=1 as ffffffff or FFFFFFFF, depending on upper.
    if (c.cp->value == 0) qx_log_ret_printf(is_signed ? "%d\n" : "%u\n", is_signed ? (int)v : (unsigned)v);
    else qx_log_ret_printf(upper ? "%X\n" : "%x\n", (unsigned)v);
}

// An s= above 1 is refused with a line naming the two accepted values, so a mistyped s= is not
// mistaken for an empty report.
int32_t show_root(get_ctx& c) {
    if (c.cp->value == 0) return report(c);
    if (c.cp->value == 1) {
        qx_user_show_zid_settings(c.z);
        return 0;
    }
    qx_log_ret_printf("Error, bad value %u - s=0 shows the engine's report, s=1 its settings\n", (unsigned)c.cp->value);
    return QX_ERROR_INVALID;
}

// A report that goes to the debug output: the reply says where it went.
void to_debug_output(const char* what) { qx_log_ret_printf("%s written to the debug output\n", what); }

int32_t show_tdisk(get_ctx& c) {
    qx_user_show_tdisk_settings(c.td, c.cp->tnum);
    return 0;
}

// The row has no drive kind for vDrives, so check_row has not looked at vnum and the index must be
// tested here before it reaches the array. The refusal prints nothing.
int32_t show_vdisk(get_ctx& c) {
    if (c.cp->vnum >= QX_MAX_VDISKS) return QX_ERROR_INVALID;
    qx_user_show_vdisk_settings(&c.z->vdisks[c.cp->vnum], c.cp->vnum);
    return 0;
}

// The row is DRIVE_PD, so devicenum has been proven in range and pd set before this runs. The cast
// to unsigned therefore cannot turn a negative number into a huge one.
int32_t show_pdisk(get_ctx& c) {
    qx_user_show_pdisk_settings(c.pd, (uint32_t)c.cp->devicenum);
    return 0;
}

// As with vDrives, no look-up in check_row covers lun, so its range is checked here and a bad one
// is refused without a line.
int32_t show_hlun(get_ctx& c) {
    if (c.cp->lun >= QX_MAX_HLUNS) return QX_ERROR_INVALID;
    qx_user_show_hlun_settings(qx_get_hlun(c.z, c.cp->lun));
    return 0;
}

// The map itself goes to the debug output; the return log gets just the line saying so, which also
// keeps the answer from being empty.
int32_t show_curvmap(get_ctx& c) {
    qx_syslog_curvmap(c.td->cvmap);
    to_debug_output("Current page map");
    return 0;
}

// With any other s= the row answers 0 and adds nothing to the return log.
int32_t only_s0_report(get_ctx& c) { return c.cp->value == 0 ? report(c) : 0; }

int32_t pdisk_name(get_ctx& c) {
    pdisk* pd = c.pd;
    // check_row proves that d= is in range, not that a pDrive sits in the slot, so an unused slot
    // can arrive here and has to be refused.
    if (pd->status == QX_PD_UNUSED) {
        qx_log_ret_printf("No pDrive at d=%d\n", (int)c.cp->devicenum);
        return QX_ERROR_INVALID;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pd->name);
    uint32_t n = (uint32_t)sizeof pd->name;  // the record's name field; nothing past it
    // The precision limits the print to the field, so a name that fills it without a terminating
    // zero is not read past its end.
    if (c.cp->value == 0) qx_log_ret_printf("%.*s\n", (int)n, pd->name);
    else if (c.cp->value == 2) {
        // A zero byte has no character to show, so a dot stands for it: the bytes 41h and 00h
        // print as "A:41 .:0 ".
        for (uint32_t i = 0; i < n; i++) qx_log_ret_printf("%c:%X ", bytes[i] ? (char)bytes[i] : '.', (unsigned)bytes[i]);
        qx_log_ret_printf("\n");
    } else if (c.cp->value == 1) {
        for (uint32_t i = 0; i < n; i++) qx_log_ret_printf("%X", (unsigned)bytes[i]);
        qx_log_ret_printf("\n");
    } else {
        qx_log_ret_printf("Error, bad value %u - s=0 shows the name, s=1 its bytes, s=2 each byte with its character\n",
                          (unsigned)c.cp->value);
        return QX_ERROR_INVALID;
    }
    return 0;
}

// d= or n=: the pDrive of the row; NULL after the name's error line.
pdisk* pdisk_by_d_or_name(get_ctx& c) {
    // A name takes precedence over d= when the line has both. Callers sit on DRIVE_NONE rows
    // because a name may replace d=, so the range check that check_row makes for other pDrive rows
    // is made here.
    if (c.cp->name_len) {
        int32_t p = qx_user_pdisk_by_name(c.z, c.cp->name);
        if (p < 0) {
            qx_log_ret_error(QX_GET_ERR_NAME, -1, "Disk name not recognized");
            return nullptr;
        }
        return &c.z->pdisks[p];
    }
    // An out-of-range d= gives null without an error line, unlike an unknown name; the callers
    // turn either into QX_ERROR_INVALID.
    if (c.cp->devicenum < 0 || c.cp->devicenum >= QX_MAX_PDISKS) return nullptr;
    return &c.z->pdisks[c.cp->devicenum];
}

int32_t pdisk_partitions(get_ctx& c) {
    pdisk* pd = pdisk_by_d_or_name(c);
    if (!pd) return QX_ERROR_INVALID;
    // A pDrive without partitions still answers with one number, QX_NONE, and status 0, so a
    // script reading the line gets a value rather than nothing.
    if (pd->numparts == 0) {
        qx_log_ret_printf("%d\n", (int)QX_NONE);
        return 0;
    }
    // The loop is held to 8 entries even if numparts is larger: with numparts 3 it prints three
    // vDrive numbers, with 12 it prints the first eight.
    uint32_t n = pd->numparts < QX_GET_PART_VNUMS ? pd->numparts : QX_GET_PART_VNUMS;
    for (uint32_t i = 0; i < n; i++) qx_log_ret_printf("%d ", (int)pd->vnum[i]);
    qx_log_ret_printf("\n");
    return 0;
}

// Answers on two channels. The return log gets the number or the error line in every case, while
// the progress lines appear only when display_lvl is not 0.
int32_t pdisk_by_name(get_ctx& c) {
    bool talk = c.z->display_lvl != 0;
    if (talk)
        qx_printk_level("qx_user: Get disknum from device name: %.*s len=%d\n", (int)sizeof c.cp->name, c.cp->name,
                        (int)c.cp->name_len);
    // An empty name is told apart from an unknown one: both carry error 29, but with different
    // texts. Testing it first also keeps an empty name out of the look-up.
    if (c.cp->name_len == 0) {
        if (talk) qx_printk_level("qx_user: *** error, missing disk name\n");
        qx_log_ret_error(QX_GET_ERR_NAME, -1, "Missing disk name");
        return QX_ERROR_INVALID;
    }
    int32_t p = qx_user_pdisk_by_name(c.z, c.cp->name);
    if (p < 0) {
        if (talk) qx_printk_level("qx_user: disk name %.*s not recognized\n", (int)sizeof c.cp->name, c.cp->name);
        qx_log_ret_error(QX_GET_ERR_NAME, -1, "Disk name not recognized");
        return QX_ERROR_INVALID;
    }
    qx_log_ret_printf("%d\n", (int)p);
    if (talk) qx_printk_level("qx_user: Disk num %.*s => %d\n", (int)sizeof c.cp->name, c.cp->name, (int)p);
    return 0;
}

int32_t pdisk_legacy(get_ctx& c) {
    pdisk* pd = pdisk_by_d_or_name(c);
    if (!pd) return QX_ERROR_INVALID;
    qx_log_ret_printf("%d\n", (int)pd->legacy);
    return 0;
}

// The result of the check is dropped, so status 0 here says that a pDrive was found and the check
// was run, not what it found.
int32_t pdisk_check_mbr(get_ctx& c) {
    pdisk* pd = pdisk_by_d_or_name(c);
    if (!pd) return QX_ERROR_INVALID;
    (void)qx_diskpart_check_mbr(pd, 0, 1, 0);
    return 0;
}

// Shows the drive's flags twice: raw in hexadecimal here, then through the error module's own
// listing of the same drive.
int32_t tdisk_error(get_ctx& c) {
    qx_log_ret_printf("tDisk[%d] error: 0x%llx\n", (int)c.td->num, (unsigned long long)c.td->flags);
    qx_error_log_tdisk_flags(c.td);
    return 0;
}

// s=1 and s=2 print a bare version string; every other s= prints the engine version with its
// label.
int32_t versions(get_ctx& c) {
    if (c.cp->value == 1) qx_log_ret_printf("%s\n", QX_DRIVER_VERSION);
    else if (c.cp->value == 2) qx_log_ret_printf("%s\n", QX_ENGINE_VERSION);
    else qx_log_ret_printf("Core Engine Rev : %s\n", QX_ENGINE_VERSION);
    return 0;
}

// The in-memory page map from entry p, clipped to the entries left in p's memory region and below maxpages.
int32_t vmap_raw(get_ctx& c) {
    tdisk* td = c.td;
    uint32_t p = c.cp->page;
    uint32_t per_region = td->vmap_numpages_per_region;
    // Must come before the region arithmetic: it also guarantees that maxpages - p further down is
    // at least 1 and cannot wrap.
    if (p >= td->maxpages) {
        qx_log_ret_printf("Error, page %Xh is past tDrive[%d]'s last page %Xh - nothing shown\n", (unsigned)p,
                          (int)td->num, (unsigned)(td->maxpages - 1));
        return QX_ERROR_INVALID;
    }
    // The map is held as one array per region. With 100 pages per region, page 250 is entry 50 of
    // region 2. The zero test avoids a division by zero, and the check below then refuses the
    // drive as not loaded.
    uint32_t region = per_region ? p / per_region : 0;
    uint32_t entry = per_region ? p % per_region : 0;
    // Each part is tested before the next one uses it: the region size, the table of regions, the
    // index into it and finally the region's own array, which may be absent while others are
    // loaded.
    if (per_region == 0 || !td->vpagemap || region >= QX_VMAP_MAX_REGIONS || !td->vpagemap[region]) {
        qx_log_ret_printf("Error, tDrive[%d]'s page map is not loaded - nothing shown\n", (int)td->num);
        return QX_ERROR_INVALID;
    }
    // The count is in 512-byte sectors of four-byte entries, so n=1 asks for 128 entries. The
    // widening to 64 bits comes before the multiplication, so a large count cannot wrap.
    uint64_t wanted = (uint64_t)c.cp->count * QX_SECTOR_BYTES / sizeof(uint32_t);
    uint64_t left = per_region - entry;
    // Two limits apply, and the smaller wins. For page 250 with 100 pages per region the region
    // leaves 50 entries; if maxpages is 270, 20 remain, and n=1 dumps 20 entries, or 80 bytes,
    // instead of 128.
    if (left > td->maxpages - p) left = td->maxpages - p;
    uint64_t entries = wanted < left ? wanted : left;
    qx_user_show_hex_dump_ext("VMAP Raw Data:", reinterpret_cast<const uint8_t*>(td->vpagemap[region] + entry),
                              (uint32_t)(entries * sizeof(uint32_t)), 1);
    return 0;
}

int32_t read_sectors(get_ctx& c) {
    qx_cmd_params* cp = c.cp;
    // The row has no drive kind, so the range is tested here; the index must be proven before the
    // slot is read.
    if (cp->devicenum < 0 || cp->devicenum >= QX_MAX_PDISKS) {
        qx_log_ret_printf("pDrive %d out of range\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    pdisk* pd = &c.z->pdisks[cp->devicenum];
    if (pd->status == QX_PD_UNUSED) {
        qx_log_ret_printf("Error, pDrive not detected at %d\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    if (cp->base > pd->raw_size) {
        qx_log_ret_printf("Error, sector %llXh is past pDrive[%d]'s last sector %llXh - nothing read\n",
                          (unsigned long long)cp->base, (int)cp->devicenum, (unsigned long long)(pd->raw_size - 1));
        return QX_ERROR_INVALID;
    }
    // A pDrive that reports no sector size is treated as having 512-byte sectors, and the same
    // size is used for the buffer, the read and the dump.
    uint32_t ss = pd->secsize ? pd->secsize : QX_SECTOR_BYTES;
    qx_log_ret_printf("Reading %d sectors (size=%u)\n", (int)cp->count, (unsigned)ss);
    uint32_t bytes = cp->count * ss;
    uint8_t* buf = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, bytes, 0, 1));
    if (!buf) return QX_ERROR_NOMEM;
    // The result is a byte count, not a sector count, so it is compared with bytes below. For 4
    // sectors of 4096 bytes a full read gives 16384, and 8192 would be a partial one.
    int32_t rc = qx_io_read_sectors(pd, buf, bytes, cp->base);
    int32_t result = 0;
    if (rc < 0) {
        // The reason for a failed or partial read goes to the kernel log. In the return log the
        // caller finds the "Reading" line without a "Read OK" after it, along with the negative
        // status.
        qx_printk_level("Error disk read: %d\n", (int)rc);
        result = QX_ERROR_INVALID;
    } else if ((uint32_t)rc != bytes) {
        qx_printk_level(" Partial disk read: %d/%u\n", (int)rc, (unsigned)bytes);
        result = QX_ERROR_INVALID;
    } else {
        qx_user_show_hex_dump_ext("Sector Data:", buf, cp->count, ss);
        qx_log_ret_printf(" Read OK\n");
    }
    // The failed, partial and full reads all come through here, which is why they set result
    // instead of returning; an early return above would leak the buffer.
    qx_wrap_dealloc(nullptr, buf);
    return result;
}

int32_t partition_of(get_ctx& c) {
    uint32_t s = c.cp->value;
    if (s >= QX_GET_PARTITIONS_MAX) {
        qx_log_ret_printf("*** Error, partition %u out of range (max=%u)\n", (unsigned)s, QX_GET_PARTITIONS_MAX);
        return QX_ERROR_INVALID;
    }
    // A partition number below 16 but past the slots of vnum becomes QX_NONE instead of an index.
    // It then fails the vDrive range test and ends as "has no vDrive", not as an error.
    uint32_t v = s < QX_PDISK_PART_SLOTS ? c.pd->vnum[s] : QX_NONE;
    vdisk* vd = v < QX_MAX_VDISKS ? &c.z->vdisks[v] : nullptr;
    // The base of this pDrive's own member slot in the vDrive, not the slot numbered like the partition.
    int32_t m = vd ? qx_vdisk_member_index(vd, c.pd->ref) : -1;
    // Covers both a partition without a vDrive and a vDrive that does not list this pDrive as a
    // member. The member index has to be in range before it is used on disk_base.
    if (m < 0 || m >= QX_MAX_VDISK_MEMBERS) {
        qx_log_ret_printf("pDrive[%d] has no vDrive in partition %u\n", (int)c.pd->num, (unsigned)s);
        return 0;
    }
    uint64_t base = vd->disk_base[m];
    uint64_t ss = vd->sector_size ? vd->sector_size : QX_SECTOR_BYTES;
    // The last sector is inclusive, hence the minus one. A base of 800h and a size of 200000h
    // sectors give last_lba=2007FF; with 512-byte sectors that is 1 GiB. The shift rounds down, so
    // a smaller vDrive shows 0 GiB.
    qx_log_ret_printf("v=%d base_lba=%llX last_lba=%llX vsize=%llX (%llu GiB)\n", (int)v, (unsigned long long)base,
                      (unsigned long long)(base + vd->config_size - 1), (unsigned long long)vd->config_size,
                      (unsigned long long)((vd->config_size * ss) >> QX_GIB_SHIFT));
    return 0;
}

int32_t pool_region(get_ctx& c) {
    tdisk* td = c.td;
    uint32_t r = td->curprregion;
    // The current region can lie outside the numpr regions, and the weight array can be absent; in
    // both cases a weight of 0 is shown rather than read from the array.
    uint64_t w = (r < td->numpr && td->pageregionlaweight) ? td->pageregionlaweight[r] : 0;
    qx_log_ret_printf("ssd least weight pool region = %d, weight = %x\n", (int)r, (unsigned)w);
    return 0;
}

// Besides printing the default, this get writes it into every tDrive slot whose status is
// QX_TD_UNCONFIGURED. Other drives keep their own value, which vmap_raw uses to find an entry in
// their loaded page map.
int32_t pages_per_region_default(get_ctx& c) {
    s_hex(c, c.z->numpagespermallocregion_default, false, true);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (c.z->tdisks[t].status == QX_TD_UNCONFIGURED)
            c.z->tdisks[t].vmap_numpages_per_region = c.z->numpagespermallocregion_default;
    return 0;
}

int32_t boot_bitmap(get_ctx& c) {
    uint8_t bits = qx_get_active_tdisk_pdisks(c.z);
    qx_log_ret_printf("Boot Tier pDrive Bitmap: %Xh :", (unsigned)bits);
    // The bits are printed from the highest down, so the string reads like the number: 05h shows
    // as 00000101, with the last character for bit 0.
    for (int b = QX_GET_BOOT_BITS - 1; b >= 0; b--) qx_log_ret_printf("%c", (bits >> b) & 1 ? '1' : '0');
    qx_log_ret_printf("\nCurrent Boot tDrive Ref: %Xh\n", (unsigned)c.z->boot_tier_ref);
    qx_log_ret_printf("Current Boot pDrive Ref: %Xh\n", (unsigned)c.z->boot_pdisk_ref);
    return 0;
}

// The first number in range decides, in the order t=, v=, d=, so a line with both t= and d=
// answers for the tDrive. Since the row is DRIVE_NONE, these comparisons are the range checks; if
// none holds, nothing is printed and the status is still 0.
int32_t lun_of(get_ctx& c) {
    qx_cmd_params* cp = c.cp;
    if (cp->tnum < QX_MAX_TDISKS) qx_log_ret_printf("%d\n", (int)c.z->tdisks[cp->tnum].lun);
    else if (cp->vnum < QX_MAX_VDISKS) qx_log_ret_printf("%d\n", (int)c.z->vdisks[cp->vnum].lun);
    else if (cp->devicenum >= 0 && cp->devicenum < QX_MAX_PDISKS) qx_log_ret_printf("%d\n", (int)c.z->pdisks[cp->devicenum].lun);
    return 0;
}

// Three cases come back as null: a number out of range, a look-up that finds nothing and an entry
// whose status is QX_NONE. Callers then need a single test before they use the LUN.
hlun* used_hlun(get_ctx& c) {
    hlun* h = c.cp->lun < QX_MAX_HLUNS ? qx_get_hlun(c.z, c.cp->lun) : nullptr;
    return h && h->status != QX_NONE ? h : nullptr;
}

// A host LUN the line names that is not in use: refused with the way to the LUNs in use.
int32_t no_hlun(get_ctx& c, int32_t rc) {
    // The status is the caller's choice, since the two codes that use this answer differently: 192
    // gives QX_ERROR_NOMEM and 158 gives -97.
    qx_log_ret_printf("Error, host LUN %d is not in use - nothing shown\n", (int)c.cp->lun);
    qx_log_ret_printf("  The way: -g c=12 lists the host LUNs\n");
    return rc;
}

int32_t hlun_sysname(get_ctx& c) {
    hlun* h = used_hlun(c);
    if (!h) return no_hlun(c, QX_ERROR_NOMEM);
    qx_log_ret_printf("%.*s\n", (int)sizeof h->sysname, h->sysname);
    return 0;
}

// The report is given the parsed options, not the LUN entry, so this test serves only to refuse an
// unused LUN before the report starts.
int32_t page_map_lba(get_ctx& c) { return used_hlun(c) ? report(c) : no_hlun(c, QX_GET_NO_HLUN_158); }

// The start and end of the range are shown when the mode is off too, so the stored limits can be
// checked without switching the watch on.
int32_t lba_watch(get_ctx& c) {
    qx_log_ret_printf("LBA watch mode is %s\n", c.z->lba_watch ? "ON" : "OFF");
    qx_log_ret_printf("  LBA low : %llu (0x%llX)\n", (unsigned long long)c.z->lba_watch_start,
                      (unsigned long long)c.z->lba_watch_start);
    qx_log_ret_printf("  LBA high: %llu (0x%llX)\n", (unsigned long long)c.z->lba_watch_end,
                      (unsigned long long)c.z->lba_watch_end);
    return 0;
}

// One function serves four rows and picks the report by code; the default stands for 203, the
// remaining code whose row names it. Code 200 passes on the count alone, the others the region,
// the count and s= as well. A new row using this function needs its own case.
int32_t rgngp(get_ctx& c) {
    qx_cmd_params* cp = c.cp;
    switch (cp->get_code) {
    case 200: return qx_rgngp_show_table(c.td, cp->count);
    case 201: return qx_rgngp_show_io(c.td, cp->region, cp->count, cp->value);
    case 202: return qx_rgngp_show_blocks(c.td, cp->region, cp->count, cp->value);
    default: return qx_rgngp_show_pagemap(c.td, cp->region, cp->count, cp->value);
    }
}

int32_t tdisk_buffers(get_ctx& c) {
    qx_syslog_tdisk_debug_ext(c.td);
    to_debug_output("tDrive buffers");
    return 0;
}

// The outcome of the partition check is discarded, so the status is 0 once the check has run.
int32_t partinfo(get_ctx& c) {
    qx_log_ret_printf("Checking tDrive[%d] for partitions ...\n", (int)c.cp->tnum);
    (void)qx_diskpart_tdisk_partinfo(c.td, 1);
    return 0;
}

int32_t ddf_row(get_ctx& c);  // the metadata dumps, below

// expr is pasted into the lambda's body, so it may use the name c, and its cast must suit the
// conversion in fmt. The lambda captures nothing, which is what lets it become the plain function
// pointer stored in run.
#define V_ROOT(code, need, n, expr, fmt)                                                          \
    {code, need, n, MSG_NONE, DRIVE_NONE, PROMO_NONE, nullptr, [](get_ctx& c) -> int32_t {         \
         qx_log_ret_printf(fmt, expr);                                                             \
         return 0;                                                                                 \
     }}
// The expression may read c.td, so drive must be DRIVE_TC or DRIVE_TS; with DRIVE_NONE the pointer
// would still be null when the row runs.
#define V_TD(code, need, n, msg, drive, expr, fmt)                                               \
    {code, need, n, msg, drive, PROMO_NONE, nullptr, [](get_ctx& c) -> int32_t {                    \
         qx_log_ret_printf(fmt, expr);                                                             \
         return 0;                                                                                 \
     }}
// Fixes the drive kind to DRIVE_PD, so c.pd is set before the expression reads it. The slot may
// still be unused, and its fields are then printed as they stand.
#define V_PD(code, need, n, expr, fmt)                                                            \
    {code, need, n, MSG_NONE, DRIVE_PD, PROMO_NONE, nullptr, [](get_ctx& c) -> int32_t {           \
         qx_log_ret_printf(fmt, expr);                                                             \
         return 0;                                                                                 \
     }}
#define R(code, need, n, msg, drive) {code, need, n, msg, drive, PROMO_NONE, nullptr, report}
#define RUN(code, need, n, msg, drive, fn) {code, need, n, msg, drive, PROMO_NONE, nullptr, fn}

// A code is answered by the first row that carries it, so a second row with the same code would
// have no effect. The order is otherwise free, as find_row searches from the top. Rows with
// DRIVE_NONE leave all index checks to their function.
constexpr get_row kRows[] = {
    RUN(0, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE, show_root),
    RUN(1, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, show_tdisk),
    RUN(2, NEED_EXACT, 2, MSG_NONE, DRIVE_NONE, show_vdisk),
    RUN(3, NEED_EXACT, 2, MSG_NONE, DRIVE_PD, show_pdisk),
    {4, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC, PROMO_ACTIVE_TIERED, "Error, in single/concat mode - no promote Qs running\n", report},
    {5, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC, PROMO_ACTIVE_TIERED, "Error, in single/concat mode - no promote Qs installed\n", report},
    {6, NEED_EXACT, 2, MSG_NONE, DRIVE_TC, PROMO_TIERED, "Wrong mode\n", show_curvmap},
    R(7, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_TC),
    R(8, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    R(9, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE),
    R(10, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE),
    R(11, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE),
    RUN(12, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE, only_s0_report),
    RUN(13, NEED_EXACT, 2, MSG_NONE, DRIVE_NONE, show_hlun),
    {15, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC, PROMO_ACTIVE_TIERED, "Error, in single/concat mode - no promote Qs installed\n", report},
    RUN(16, NEED_EXACT, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(17, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(18, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(19, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(20, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(21, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(22, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(23, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(24, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(26, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, pdisk_name),
    RUN(27, NEED_EXACT, 2, MSG_NONE, DRIVE_NONE, pdisk_partitions),
    RUN(28, NEED_EXACT, 2, MSG_NONE, DRIVE_NONE, pdisk_by_name),
    RUN(29, NEED_EXACT, 2, MSG_NONE, DRIVE_NONE, pdisk_legacy),
    RUN(32, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS, [](get_ctx& c) -> int32_t { s_hex(c, c.td->count, false, false); return 0; }),
    V_TD(33, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, (unsigned long long)c.td->rd_ios, "%llx\n"),
    V_TD(34, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, (unsigned long long)c.td->wr_ios, "%llx\n"),
    V_TD(35, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, (unsigned long long)c.td->rd_blocks, "%llx\n"),
    V_TD(36, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, (int)c.td->threshold, "%d\n"),
    V_TD(37, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, (unsigned long long)c.td->wr_blocks, "%llx\n"),
    R(38, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    R(39, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS),
    R(41, NEED_EXACT, 2, MSG_NONE, DRIVE_TC),
    R(42, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS),
    R(44, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TC),
    R(45, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS),
    R(46, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS),
    R(47, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS),
    R(48, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS),
    V_ROOT(49, NEED_AT_LEAST, 1, (unsigned)c.z->default_page_size, "%X\n"),
    V_TD(50, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS, c.td->productid, "%.16s\n"),
    R(51, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_PD),
    R(52, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    R(53, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_PD_TNUM),
    R(54, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_PD_TNUM),
    RUN(55, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, tdisk_error),
    V_TD(56, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, (int)c.td->mode, "%d\n"),
    V_TD(57, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, (int)c.td->init, "%d\n"),
    R(60, NEED_EXACT, 1, MSG_NONE, DRIVE_NONE),
    R(61, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS),
    RUN(62, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, ddf_row),
    RUN(63, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, [](get_ctx& c) -> int32_t { qx_user_print_pair(c.pd); return 0; }),
    RUN(64, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_PD, [](get_ctx& c) -> int32_t { qx_user_print_word(c.pd); return 0; }),
    RUN(70, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_NONE, versions),
    R(71, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE),
    RUN(80, NEED_EXACT, 4, MSG_M4, DRIVE_TC, vmap_raw),
    RUN(81, NEED_EXACT, 4, MSG_M5, DRIVE_NONE, read_sectors),
    R(82, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE),
    R(89, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS),
    R(94, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS),
    {104, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC, PROMO_ACTIVE_TIERED, "Error, in single/concat mode - no promote Qs running\n", report},
    V_PD(110, NEED_EXACT, 2, (unsigned long long)c.pd->free_size, "%llX\n"),
    R(111, NEED_EXACT, 2, MSG_NONE, DRIVE_PD),
    RUN(112, NEED_EXACT, 2, MSG_NONE, DRIVE_NONE, pdisk_check_mbr),
    RUN(113, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_PD, partition_of),
    RUN(114, NEED_EXACT, 2, MSG_NONE, DRIVE_PD, [](get_ctx& c) -> int32_t {
        // Bounded by the field's size, like the first name, so a terminating zero is not required.
        qx_log_ret_printf("%.*s\n", (int)sizeof c.pd->name2, c.pd->name2);
        return 0;
    }),
    V_PD(117, NEED_EXACT, 2, (int)c.pd->major, "%d\n"),
    V_PD(118, NEED_EXACT, 2, (int)c.pd->minor, "%d\n"),
    RUN(119, NEED_EXACT, 2, MSG_NONE, DRIVE_PD, [](get_ctx& c) -> int32_t { qx_user_print_field20(c.pd->serialnum, '\n'); return 0; }),
    RUN(120, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS, partinfo),
    RUN(121, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS, [](get_ctx& c) -> int32_t {
        qx_log_ret_printf("tDrive[%d] policy Level = %d\n", (int)c.cp->tnum, (int)qx_threshold_class(c.td));
        return 0;
    }),
    V_TD(122, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS, (int)c.td->least_weight_policy, "%d\n"),
    V_TD(123, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS, (int)c.td->least_weight_pr_policy, "%d\n"),
    V_TD(124, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS, c.td->Sysname, "%.40s\n"),
    RUN(125, NEED_EXACT, 2, MSG_NONE, DRIVE_TS, pool_region),
    R(126, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE),
    R(127, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_TC),
    R(128, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    V_TD(129, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS, (int)c.td->ram_cache, "%d\n"),
    V_TD(130, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS, (int)c.td->policy, "%d\n"),
    RUN(132, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS, [](get_ctx& c) -> int32_t { s_hex(c, c.td->new_, true, false); return 0; }),
    V_ROOT(133, NEED_NONE, 0, (unsigned)c.z->counters_frozen, "%u\n"),
    RUN(134, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE, [](get_ctx& c) -> int32_t { s_hex(c, c.z->default_max_metadata_size, false, true); return 0; }),
    V_ROOT(135, NEED_AT_LEAST, 1, (unsigned)c.z->timer, "%u\n"),
    V_ROOT(136, NEED_AT_LEAST, 1, (unsigned)c.z->default_max_transfer_size, "%u\n"),
    RUN(137, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE, [](get_ctx& c) -> int32_t {
        // Takes the same bitmap as code 150, but prints it as one decimal and one hexadecimal
        // number: 5 gives "5 (0x5)".
        uint8_t bits = qx_get_active_tdisk_pdisks(c.z);
        qx_log_ret_printf("%u (0x%X)\n", (unsigned)bits, (unsigned)bits);
        return 0;
    }),
    RUN(138, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE, pages_per_region_default),
    V_TD(140, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC, (int)c.td->pi_q.qi_avail, "%d\n"),
    R(141, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_TC),
    R(142, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    R(143, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    V_TD(144, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS, (unsigned)c.td->freeze_counters, "%u\n"),
    V_TD(146, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS, (unsigned)c.td->base_page_offset, "Log Base Page = 0x%X\n"),
    R(147, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    R(148, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    R(149, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    RUN(150, NEED_NONE, 0, MSG_NONE, DRIVE_NONE, boot_bitmap),
    R(151, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    R(152, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS),
    R(157, NEED_AT_LEAST, 3, MSG_NONE, DRIVE_TC),
    RUN(158, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_NONE, page_map_lba),
    V_TD(180, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS, (unsigned)c.z->boot_tier_ref, "tDisk Boot Ref: %Xh\n"),
    R(181, NEED_EXACT, 2, MSG_NONE, DRIVE_PD),
    RUN(190, NEED_AT_LEAST, 2, MSG_M1, DRIVE_NONE, lun_of),
    RUN(192, NEED_AT_LEAST, 2, MSG_M1, DRIVE_NONE, hlun_sysname),
    RUN(200, NEED_AT_LEAST, 2, MSG_M2, DRIVE_TC, rgngp),
    RUN(201, NEED_AT_LEAST, 3, MSG_M3, DRIVE_TC, rgngp),
    RUN(202, NEED_AT_LEAST, 3, MSG_M3, DRIVE_TC, rgngp),
    RUN(203, NEED_AT_LEAST, 3, MSG_M3, DRIVE_TC, rgngp),
    R(204, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TC),
    R(210, NEED_AT_LEAST, 2, MSG_M2, DRIVE_TC),
    V_TD(245, NEED_AT_LEAST, 2, MSG_NONE, DRIVE_TS, (unsigned)c.td->create_time, "%u\n"),
    RUN(266, NEED_AT_LEAST, 2, MSG_M1, DRIVE_TS, tdisk_buffers),
    V_ROOT(402, NEED_AT_LEAST, 1, (unsigned long long)c.z->qx_zid_flags, "%llX\n"),
    RUN(407, NEED_AT_LEAST, 1, MSG_NONE, DRIVE_NONE, lba_watch),
    V_ROOT(410, NEED_AT_LEAST, 1, (int)c.z->unmount_tdisk_missing_pdisk,
           "Unmount tDrive when pDrive fails: %d (0-off, 1-on [default])\n"),
};

// Two tables describe a code: this one runs it, while the code table tells qx_user_get_line_acts
// how a refused line answers. The build stops if they do not match, so a new row needs its entry
// there too.
static_assert(qx_code_rows_match(kRows, 'g', QX_FAM_OWN), "every get code declares its effect in the code table");

#undef V_ROOT
#undef V_TD
#undef V_PD
#undef R
#undef RUN

// Codes without a row, such as 14 and 25, give null, and the dispatcher then answers 0 without
// printing.
const get_row* find_row(int32_t code) {
    for (const get_row& r : kRows)
        if (r.code == code) return &r;
    return nullptr;
}

// The option count; false (after the row's message, if any) when it does not fit.
bool count_fits(const get_row& r, uint32_t n) {
    // Code 80 needs exactly 4, so a line with 3 options fails just as one with 5 does; code 44
    // needs at least 2 and accepts more.
    bool ok = r.need == NEED_NONE || (r.need == NEED_EXACT ? n == r.count : n >= r.count);
    if (ok) return true;
    // Handled apart because this text takes two numbers: code 44 with c= alone prints "need at
    // least 2. Provided 1". Rows with MSG_NONE fail without a line.
    if (r.msg == MSG_M1) qx_log_ret_printf(kNeedMsg[MSG_M1], (int)r.count, (int)n);
    else if (r.msg != MSG_NONE) qx_log_ret_printf(kNeedMsg[r.msg], (int)n);
    return false;
}

// Selects the wording of no_tdisk and nothing else. Code 210 belongs to the group although a
// report answers it; 204 does not.
bool is_rgngp_row(int32_t code) { return (code >= 200 && code <= 203) || code == 210; }

// Look-ups of the row's drive and member, and the promote checks. 1 go on, else the code's result.
// The refusal of a report whose line names no drive, or one not defined.
int32_t no_tdisk(const get_row& r, const qx_cmd_params* cp) {
    if (is_rgngp_row(r.code)) qx_log_ret_printf("Error, Bad tdisk number %d\n", (int)cp->tnum);
    else if (cp->tnum == QX_NONE) qx_log_ret_printf("Error, -g c=%d needs t=, the tDrive it reports - nothing shown\n", (int)r.code);
    else qx_log_ret_printf("Error, tDrive[%d] is not defined - nothing shown\n", (int)cp->tnum);
    qx_log_ret_printf("  The way: -g c=11 lists the tDrives\n");
    return QX_GET_NO_TDISK;
}

// The order matters: the drive is looked up first, then the active slot, then the engine mode, and
// the pDrive last, so the caller is told of the first of these that fails. Each refusal prints its
// own line here, and the dispatcher returns the result as it is.
int32_t check_row(const get_row& r, get_ctx& c) {
    qx_cmd_params* cp = c.cp;
    if (r.drive == DRIVE_TC || r.drive == DRIVE_TS) {
        // TC refuses a number whose drive is not configured. TS goes by the slot, so its functions
        // can meet a drive that is not configured; the dispatcher deals with an empty answer from
        // such a slot.
        c.td = r.drive == DRIVE_TC ? qx_get_configured_tdisk(c.z, cp->tnum) : qx_get_tdisk_ptr(c.z, cp->tnum);
        if (!c.td) return no_tdisk(r, cp);
    }
    // tnum is used as an index here without a range test of its own, so a row with this check must
    // also have a drive look-up before it. The four that use it, 4, 5, 15 and 104, are all
    // DRIVE_TC.
    if (r.promo == PROMO_ACTIVE_TIERED && c.z->active_tdisks[cp->tnum] == QX_NONE) {
        qx_log_ret_error(QX_GET_ERR_TDISK, (int32_t)cp->tnum, "Bad tDisk number");
        return QX_GET_NO_SLOT;
    }
    // Applies to both tiered kinds, and each row that has one must supply mode_msg, since it is
    // printed here without a null test.
    if (r.promo != PROMO_NONE && c.z->mode != QX_ENGINE_TIERING) {
        qx_log_ret_printf("%s", r.mode_msg);
        return QX_ERROR_INVALID;
    }
    if (r.drive == DRIVE_PD || r.drive == DRIVE_PD_TNUM) {
        if (cp->devicenum < 0 || cp->devicenum >= QX_MAX_PDISKS) {
            qx_log_ret_printf("Error, -g c=%d needs d=, the pDrive it reports - nothing shown\n", (int)r.code);
            qx_log_ret_printf("  The way: -g c=9 lists the pDrives\n");
            return QX_ERROR_INVALID;
        }
        if (r.drive == DRIVE_PD_TNUM) {
            // A map belongs to a pDrive and a tDrive together, so t= is checked as well; it must
            // be in range before the slot is looked up.
            if (cp->tnum >= QX_MAX_TDISKS) return no_tdisk(r, cp);
            c.td = qx_get_tdisk_ptr(c.z, cp->tnum);  // the drive whose map the member holds
        }
        c.pd = &c.z->pdisks[cp->devicenum];
    }
    // 1 is the value for going on, so a refusal in this function must use another number; those
    // here are all negative.
    return 1;
}

}  // namespace

// Asks the code table rather than kRows, the same source the scan uses to judge a refused line.
bool qx_user_get_code_known(int32_t code) { return qx_code_row_of('g', code) != nullptr; }

int32_t qx_user_get_code(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    // The tables are tested once here so that the row functions can index tdisks, vdisks and
    // pdisks without checking the pointers again.
    if (!cp || !z || !z->tdisks || !z->vdisks || !z->pdisks) return QX_ERROR_INVALID;
    if (cp->get_code < 0 || cp->get_code > QX_GET_CODE_LAST) return 0;
    const get_row* r = find_row(cp->get_code);
    if (!r) return 0;
    // The count is checked before any look-up, so a line with a missing option gets the row's
    // count message, or silence, rather than a complaint about a drive.
    if (!count_fits(*r, cp->param_count)) return QX_ERROR_INVALID;
    get_ctx c = {cp, z, nullptr, nullptr};
    int32_t rc = check_row(*r, c);
    if (rc != 1) return rc;
    // Taken after check_row and before the run, so that an unchanged length afterwards means the
    // row itself added nothing. Together with status 0 and an unconfigured slot, that turns a
    // silent success into the -75 refusal.
    const uint32_t said = qx_log_ret_len(z);
    rc = r->run(c);
    // A report of a slot that holds no drive may find nothing to show: the line names no drive.
    if (rc == 0 && qx_log_ret_len(z) == said && c.td && !qx_get_configured_tdisk(z, cp->tnum)) return no_tdisk(*r, cp);
    return rc;
}

// ---- metadata dumps ---------------------------------------------------------------------------------------

namespace {

// Decoded-entry tables of the record readers, sized by the entries they decode.
#define QX_GET_PD_TABLE_BYTES (DDF_MAX_PD_ENTRIES * sizeof(ddf_pd_entry))  // 8,128
#define QX_GET_VD_TABLE_BYTES (DDF_MAX_VD_ENTRIES * sizeof(ddf_vd_entry))  // 960
#define QX_GET_TD_TABLE_BYTES (DDF_MAX_TDENTRIES * sizeof(tdentry))        // 896
#define QX_GET_COUNTER_DUMP_SECTORS 2u
#define QX_GET_VSLOG_TD_ENTRIES 1u  // code 22's s= that lists the decoded TD entries
// Ties the table sizes to fixed byte counts: a change in an entry's layout or in the number of
// entries stops the build here instead of quietly changing what the readers fill.
static_assert(QX_GET_PD_TABLE_BYTES == 8128 && QX_GET_VD_TABLE_BYTES == 960 && QX_GET_TD_TABLE_BYTES == 896);

// A dump of `sectors` of the staging buffer: into the return log when s is 0, else to the debug output.
void ddf_dump(get_ctx& c, const char* title, const uint8_t* buf, uint32_t sectors) {
    // The caller passes the length in sectors, usually taken from the primary header, and the same
    // title serves both outputs.
    if (c.cp->value == 0) {
        qx_user_show_hex_dump(title, buf, sectors);
        return;
    }
    qx_syslog_hex_dump(title, buf, sectors);
    to_debug_output(title);
}

// The pointer is not tested here because ddf_row has refused a missing header area before any dump
// runs. The content is whatever the last header read left in it.
const ddf_header* primary(get_ctx& c) { return static_cast<const ddf_header*>(c.z->ddf_primary_hdr); }

uint32_t sig_of(const void* record) {
    uint32_t s = 0;
    // Copies the first four bytes instead of casting the pointer, so the record needs no
    // particular alignment or type. An absent record gives 0.
    if (record) memcpy(&s, record, sizeof s);
    return s;
}

// A read that failed: the line of the common rule and its result.
int32_t read_failed() {
    qx_log_ret_printf("Error reading DDF data\n");
    return QX_ERROR_INVALID;
}

int32_t ddf_anchor(get_ctx& c, uint8_t* buf) {
    if (qx_ddf_read_anchor(c.z, c.pd, buf) < 0) return read_failed();
    // For s=0 the dump uses the pDrive's own sector size, so a drive with 4096-byte sectors shows
    // 4096 bytes of its anchor; with no size set, 512 bytes are shown.
    uint32_t unit = c.pd->secsize ? c.pd->secsize : QX_SECTOR_BYTES;
    if (c.cp->value == 0) qx_user_show_hex_dump_ext("DDF Anchor", buf, 1, unit);
    else ddf_dump(c, "DDF Anchor", buf, 1);
    return 0;
}

int32_t ddf_primary(get_ctx& c, uint8_t* buf) {
    if (qx_ddf_read_anchor(c.z, c.pd, buf) < 0) {
        qx_log_ret_printf("Error reading DDF anchor\n");
        return QX_ERROR_INVALID;
    }
    // With o= set, the primary header address is taken from the anchor just read, so this has to
    // follow the anchor read and precede the header read. Zero and all ones are passed over as no
    // address. The new address stays in the pDrive's record after the dump.
    if (c.cp->override) {
        const ddf_header* a = static_cast<const ddf_header*>(c.z->ddf_anchor);
        if (a->pri_hdr_lba != 0 && a->pri_hdr_lba != ~0ull) c.pd->ddf_prihdr = a->pri_hdr_lba;
    }
    (void)qx_ddf_read_header(c.z, c.pd, buf);  // a bad header is shown below, not refused
    // An unexpected signature gives a warning with the value found and the first four bytes of the
    // buffer, and the dump still follows, so a damaged header can be looked at.
    if (primary(c)->signature != DDF_PRIMARY_SIG) {
        qx_log_ret_printf("*** warning, DDF Primary Header not valid %x\n", (unsigned)primary(c)->signature);
        qx_log_ret_printf("*** raw bytes: %x %x %x %x\n", (unsigned)buf[0], (unsigned)buf[1], (unsigned)buf[2],
                          (unsigned)buf[3]);
    }
    ddf_dump(c, "DDF Primary Header", buf, 1);
    return 0;
}

int32_t ddf_pddata_row(get_ctx& c, uint8_t* buf) {
    if (qx_ddf_read_pddata(c.z, c.pd, buf) < 0) return read_failed();
    // The length in sectors comes from the primary header, which ddf_after_header has read before
    // any of these record dumps run.
    ddf_dump(c, "DDF PD Data", buf, primary(c)->physical_data_len);
    return 0;
}

int32_t ddf_pd_records_row(get_ctx& c, uint8_t* buf) {
    ddf_pd_entry* t = static_cast<ddf_pd_entry*>(qx_wrap_malloc(nullptr, QX_GET_PD_TABLE_BYTES, 0, 1));
    if (!t) return QX_ERROR_NOMEM;
    // Fills two places: the raw sectors in the shared buffer and the decoded entries in the table
    // allocated here.
    int32_t rc = qx_ddf_read_pd_records(c.z, c.pd, buf, t);
    if (rc >= 0) {
        // The counts of the record's own header, as stored: populated is what the writer counted.
        const ddf_section_header* s = static_cast<const ddf_section_header*>(c.z->ddf_pd_record);
        qx_log_ret_printf("Number of PDE Entries %d (Max: %d)\n", (int)s->populated, (int)s->max_entries);
        qx_user_show_ddf_pd_entries(t);
        // The counts and the decoded entries have already been printed by now; the signature
        // decides about the raw dump alone. That dump is made for s=0, and other values end after
        // the entries.
        if (s->signature != DDF_PDRECORDS_SIG) qx_log_ret_printf("*** DDF PD Record does not exist\n");
        else if (c.cp->value == 0) qx_user_show_hex_dump("DDF PD Records", buf, primary(c)->physical_record_len);
    }
    // Freed before the result is looked at, so a failed read releases the table too.
    qx_wrap_dealloc(nullptr, t);
    return rc < 0 ? read_failed() : 0;
}

int32_t ddf_vd_records_row(get_ctx& c, uint8_t* buf) {
    ddf_vd_entry* t = static_cast<ddf_vd_entry*>(qx_wrap_malloc(nullptr, QX_GET_VD_TABLE_BYTES, 0, 1));
    if (!t) return QX_ERROR_NOMEM;
    int32_t rc = qx_ddf_read_vd_records(c.z, c.pd, buf, t);
    if (rc >= 0) {
        // The decoded entries go out through the syslog helper for every s= and before the
        // signature is tested; s= directs the raw dump that follows.
        qx_syslog_active_vd_entries(t, DDF_MAX_VD_ENTRIES);
        if (sig_of(c.z->ddf_vd_record) != DDF_VDRECORDS_SIG) qx_log_ret_printf("*** DDF VD Record does not exist\n");
        else ddf_dump(c, "DDF VD Records", buf, primary(c)->virtual_record_len);
    }
    qx_wrap_dealloc(nullptr, t);
    return rc < 0 ? read_failed() : 0;
}

int32_t ddf_vd_config_row(get_ctx& c, uint8_t* buf) {
    if (qx_ddf_read_vd_config(c.z, c.pd, buf) < 0) return read_failed();
    uint32_t sectors = primary(c)->config_record_len;
    if (c.cp->value == 0) qx_user_show_hex_dump("DDF Config Records Data", buf, sectors);
    else ddf_dump(c, "DDF Config Records  Data", buf, sectors);
    return 0;
}

int32_t ddf_vslog_row(get_ctx& c, uint8_t* buf) {
    // Tested before the allocation and the read, so a pDrive without this metadata answers with a
    // line and status 0 rather than a read error.
    if (c.pd->ddf_state == QX_PD_UNUSED) {
        qx_log_ret_printf("There are no tDrives configured on this pDrive\n");
        return 0;
    }
    tdentry* t = static_cast<tdentry*>(qx_wrap_malloc(nullptr, QX_GET_TD_TABLE_BYTES, 0, 1));
    if (!t) return QX_ERROR_NOMEM;
    int32_t rc = qx_ddf_read_vslog(c.z, c.pd, buf, t);
    if (rc >= 0) {
        uint32_t sectors = primary(c)->vendorlog_len;
        if (sig_of(c.z->ddf_vslog) != DDF_VSLOG_SIG) qx_log_ret_printf("*** DDF Vendor Specific Log does not exist\n");
        else if (c.cp->value == 0) qx_user_show_hex_dump("DDF Vendor Specific (VS) Log", buf, sectors);
        else if (c.cp->value == QX_GET_VSLOG_TD_ENTRIES) qx_user_show_ddf_td_entries(t);
        else ddf_dump(c, "DDF Vendor Specific (VS) Log", buf, sectors);
    }
    qx_wrap_dealloc(nullptr, t);
    return rc < 0 ? read_failed() : 0;
}

int32_t ddf_controller_row(get_ctx& c, uint8_t* buf) {
    // This read has its own error text, unlike most of the other records, which share read_failed;
    // the status is the same.
    if (qx_ddf_read_controller(c.z, c.pd, buf) < 0) {
        qx_log_ret_printf("Error reading DDF controller\n");
        return QX_ERROR_INVALID;
    }
    if (sig_of(c.z->ddf_controller) != DDF_CONTROLLER_SIG) qx_log_ret_printf("*** DDF Controller does not exist\n");
    else ddf_dump(c, "DDF Controller", buf, primary(c)->controller_data_len);
    return 0;
}

// The counter record is decoded into a copy of its own; only the raw sectors are shown.
int32_t ddf_counters_row(get_ctx& c, uint8_t* buf) {
    qx_cnt_log* copy = static_cast<qx_cnt_log*>(qx_wrap_malloc(nullptr, sizeof(qx_cnt_log), 0, 1));
    if (!copy) return QX_ERROR_NOMEM;
    int32_t rc = qx_ddf_read_counters(c.pd, copy, buf);
    // The copy is needed only for the reader to decode into, so it is released straight after the
    // read and before the result is tested, which covers both outcomes.
    qx_wrap_dealloc(nullptr, copy);
    if (rc < 0) return read_failed();
    qx_printk_level("Retrieving counter log from cnt->lba 0x%llx (%llu) => %u\n", (unsigned long long)c.pd->ddf_cnt,
                    (unsigned long long)c.pd->ddf_cnt, (unsigned)c.pd->cnt_bytelen);
    if (c.cp->value == 0) qx_user_show_hex_dump("Counter Stats Log:", buf, QX_GET_COUNTER_DUMP_SECTORS);
    else ddf_dump(c, "Counter Stats", buf, QX_GET_COUNTER_DUMP_SECTORS);
    return 0;
}

// Codes 18-24 and 62 read the primary header first; 62 shows the layout even without one.
int32_t ddf_after_header(get_ctx& c, uint8_t* buf) {
    int32_t code = c.cp->get_code;
    // The record dumps take their lengths from the primary header, so this read must come before
    // the switch. For codes other than 62 a failure ends the line here.
    if (qx_user_read_ddf_header(c.z, c.pd, c.cp->override) < 0) {
        if (code != 62) return QX_ERROR_INVALID;
        if (c.pd->status == QX_PD_UNUSED) {  // no member in the slot: no offsets of its own to show
            qx_log_ret_printf("No pDrive at d=%d\n", (int)c.cp->devicenum);
            return QX_ERROR_INVALID;
        }
        qx_log_ret_printf("** Warning, no or invalid DDF records - dumping current DDF offset settings\n");
    }
    switch (code) {
    case 18: return ddf_pddata_row(c, buf);
    case 19: return ddf_pd_records_row(c, buf);
    case 20: return ddf_vd_records_row(c, buf);
    case 21: return ddf_vd_config_row(c, buf);
    case 22: return ddf_vslog_row(c, buf);
    case 23: return ddf_controller_row(c, buf);
    case 24: return ddf_counters_row(c, buf);
    // Reached by code 62 alone: 16 and 17 are taken out in ddf_row, and 18 to 24 have cases above.
    default: return report(c);
    }
}

int32_t ddf_row(get_ctx& c) {
    zid* z = c.z;
    uint8_t* buf = z->ddf_buf;
    // Proves the staging buffer, the primary header area and the anchor area before the guard is
    // taken, so this return has nothing to release. The dumps below rely on it and use the three
    // without testing them.
    if (!buf || !z->ddf_primary_hdr || !z->ddf_anchor) return QX_ERROR_NOMEM;
    // The staging buffer and the decoded-record areas are the metadata updates' too: held from the first
    // read to the last line of the dump, so the scan's metadata work cannot change them in between.
    if (!qx_meta_guard_enter(z, QX_META_GUARD_WAIT_MS)) {
        // The wait for the guard is limited, so a busy engine gives a refusal that can be retried.
        // The guard is not held on this path and must not be left.
        qx_log_ret_printf("Metadata busy - try again\n");
        return QX_ERROR_BUSY;
    }
    int32_t code = c.cp->get_code;
    // Every dump returns to this point whatever its outcome, so the single leave below matches the
    // enter. A return added between the two would keep the guard held and block later metadata
    // work.
    int32_t rc = code == 16 ? ddf_anchor(c, buf) : code == 17 ? ddf_primary(c, buf) : ddf_after_header(c, buf);
    qx_meta_guard_leave(z);
    return rc;
}

}  // namespace
