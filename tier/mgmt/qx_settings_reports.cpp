// The settings reports, to the return log for the get command and to the debug output for the settings
// dumps. Each report keeps its lines in one table, printed in table order, each line marked with the
// outputs that show it; a line's arguments are given where it is printed, cast to the width its format
// names. Text fields of the records carry no terminator and are printed bounded by their widths.
#include "qx_settings_reports.h"

#include <cstring>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_settings_out.h"
#include "qx_user_print.h"

#define QX_TITLE_MIN 40u      // object names of the titles are padded to this
// These four widths are read in full by fixed(), which does not stop at a NUL, so each one must
// fit inside the matching field of the records that use it: the host LUN, the pDisk, the tDisk and
// the root.
#define QX_VENDOR_CHARS 8u
#define QX_PRODUCT_CHARS 16u
#define QX_REV_CHARS 4u
#define QX_SERIAL_CHARS 20u
// Shifting a byte count right by 30 gives whole GiB and by 20 whole MiB; the rest is dropped, so
// 10,000,000,000 bytes show as 9 GiB.
#define QX_GIB_SHIFT 30
#define QX_MIB_SHIFT 20
#define QX_PD_ORDER_PER_LINE 16u
#define QX_DRIVE_TIERS 2u
#define QX_PRINTABLE_FIRST 32u
#define QX_PRINTABLE_LAST 126u

// The argument list is walked once, in whichever branch vprint takes, so no copy of it is needed.
// A second pass over `ap` in vprint would need va_copy.
void qx_settings_out::print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprint(format, ap);
    va_end(ap);
}

// In the log branch `line` stays untouched. In the debug branch the piece is formatted here and
// handed on through "%s", so a percent sign that came from a record's text is not read as a
// conversion a second time. Text without a closing line feed waits in `line` until a later piece
// brings one or finish() is called.
void qx_settings_out::vprint(const char* format, va_list ap) {
    if (!debug) {
        qx_log_ret_vprintf(format, ap);
        return;
    }
    char piece[QX_SETTINGS_PIECE_BYTES];
    int n = vsnprintf(piece, sizeof piece, format, ap);
    // A negative result is a formatting error and 0 is an empty piece. Both must leave here,
    // because the test for the line feed below reads piece[len - 1], which would lie before the
    // buffer for a length of 0.
    if (n <= 0) return;
    QX_ASSERT((uint32_t)n < sizeof piece);
    line.add("%s", piece);
    // vsnprintf returns the length the text would have had, not what fitted. A piece of 300
    // characters gives n = 300 but len = 255, so piece[254] is the last character kept and the
    // index stays inside the buffer.
    uint32_t len = (uint32_t)n < sizeof piece ? (uint32_t)n : (uint32_t)sizeof piece - 1;
    // Just the last character counts: a line feed in the middle of a piece does not send the line
    // out.
    if (piece[len - 1] == '\n') line.flush();
}

namespace {

// The outputs a table line is shown in.
enum : uint8_t { kLog = 1, kDebug = 2, kBoth = kLog | kDebug };

// `to` is a mask of kLog and kDebug. Since the formats sit in tables and not at the calls, the
// compiler cannot check them against their arguments; the number, order and casts of the arguments
// at each say() have to be matched to the table by hand.
struct settings_line {
    uint8_t to;
    const char* format;
};

// The lines of one report, taken one by one.
struct line_table {
    // `lines` points at a table owned elsewhere, here the constant arrays of this file. `next` is
    // the index of the line the coming say() takes, and the helpers of one report share it by
    // taking the line_table by reference.
    const settings_line* lines;
    uint32_t count;
    uint32_t next;
};

// Taking the array by reference keeps its length N, so `count` follows the table when lines are
// added or removed. A pointer parameter would lose it.
template <size_t N>
line_table table(const settings_line (&lines)[N]) {
    return {lines, (uint32_t)N, 0};
}

// Takes the next line and prints it when it belongs to this output; says whether it did.
template <typename... A>
bool say(qx_settings_out& out, line_table& t, A... args) {
    // A call beyond the last line means calls and table have drifted apart. The check after the
    // assert returns without reading past the array should execution go on.
    QX_ASSERT(t.next < t.count);
    if (t.next >= t.count) return false;
    // The cursor moves before the output is tested, so a line hidden from this output still uses
    // up its call. That keeps one sequence of calls valid for both outputs; skipping a say() for a
    // hidden line would pair the later arguments with the wrong formats.
    const settings_line& l = t.lines[t.next++];
    // Callers that print further text after a label test this result, so that the text is left out
    // together with its label.
    if (!(l.to & (out.debug ? kDebug : kLog))) return false;
    // A line without arguments goes out as plain text through "%s", so its format is not
    // interpreted: a doubled percent sign in such a line would appear doubled.
    if constexpr (sizeof...(A) == 0) out.print("%s", l.format);
    else out.print(l.format, args...);
    return true;
}

// The parameter is unsigned so that bytes from 128 up compare as large numbers and become blanks;
// as a signed char they would be negative. 65 stays 'A', while 0, 10 and 127 turn into blanks.
char or_blank(uint8_t c) { return c >= QX_PRINTABLE_FIRST && c <= QX_PRINTABLE_LAST ? (char)c : ' '; }

// A fixed text field of `width` bytes: bytes outside 32-126 as blanks, then `end`.
void fixed(qx_settings_out& out, const char* text, uint32_t width, char end) {
    // A NUL inside the field prints as a blank and does not end it, so the columns after it keep
    // their place. As a line feed in the data is blanked too, the debug output's line can be ended
    // here just by `end`.
    for (uint32_t i = 0; i < width; i++) out.print("%c", or_blank((uint8_t)text[i]));
    out.print("%c", end);
}

// An object name of a title: the field up to its width or first NUL, padded to 40, then a line feed.
void title_name(qx_settings_out& out, const char* name, uint32_t width) {
    // strnlen stops at `width`, so a name that fills its field without a NUL is not read past its
    // end.
    uint32_t n = (uint32_t)strnlen(name, width);
    for (uint32_t i = 0; i < n; i++) out.print("%c", or_blank((uint8_t)name[i]));
    // The count goes on from the name's length: 5 characters get 35 blanks, and a name of 40 or
    // more gets none and is not cut.
    for (; n < QX_TITLE_MIN; n++) out.print(" ");
    out.print("%c", '\n');
}

// "%s{" list head, entries "fmt" (slot, value) for each entry that is set, "}\n".
void list32(qx_settings_out& out, const char* head, const uint32_t* v, uint32_t n, uint32_t none, const char* fmt) {
    // `fmt` must take an int and then an unsigned, in that order. `none` is the mark for an empty
    // entry in this particular array, QX_NONE or QX_NO_REF depending on the caller; the wrong one
    // could show empty entries or hide set ones.
    out.print("%s", head);
    // The index is printed with the value, so gaps stay visible: with entry 0 empty and entry 1
    // holding 5, "%d:%2x " gives "1: 5 " and nothing for entry 0.
    for (uint32_t i = 0; i < n; i++)
        if (v[i] != none) out.print(fmt, (int)i, (unsigned)v[i]);
    out.print("}\n");
}

// Takes the word by reference, so the atomic read is made on the record's own word and not on a
// copy fetched earlier by a plain read. The signed result shows a count that has dropped below
// zero as a negative number.
int32_t atomic_value(uint32_t& word) { return (int32_t)qx_atomic_read(&word); }

// The "ID:" line (vendor and product) and the "Rev/SN:" line (revision and serial number) of a title.
void id_lines(qx_settings_out& out, line_table& t, const char* vendor, const char* product, const char* rev,
              const char* serial) {
    // The labels carry no line feed; the second field of each line supplies it. The results of
    // say() are not tested here, so the two label lines must be marked for each output the table
    // is used with, otherwise the field text would appear without its label.
    say(out, t);
    fixed(out, vendor, QX_VENDOR_CHARS, ' ');
    fixed(out, product, QX_PRODUCT_CHARS, '\n');
    say(out, t);
    fixed(out, rev, QX_REV_CHARS, ' ');
    fixed(out, serial, QX_SERIAL_CHARS, '\n');
}

// ---- host LUN ---------------------------------------------------------------------------------------------

const settings_line kHlun[] = {
    {kLog, "lun[%d] settings (ptr: %p)  "},
    {kLog, "  ID:        "},
    {kLog, "  Rev/SN:    "},
    {kLog, "  Cfg:       size=0x%llx sector_size=%u status=%x\n"},
    {kLog, "             type=%d mode=%d t=%x v=%x p=%x dev_ptr=%p\n"},
};

}  // namespace

// Unlike the other records of this file, the host LUN has just a return log report, which is why
// its table is marked kLog throughout and no shared printer stands behind it.
void qx_user_show_hlun_settings(hlun* h) {
    if (!h) {
        qx_log_ret_printf("*** program error - invalid hlun pointer %p\n", (void*)h);
        return;
    }
    // A default-made qx_settings_out has `debug` false, which sends the pieces to the return log.
    // The other get reports below rely on the same default.
    qx_settings_out out;
    line_table t = table(kHlun);
    // The title line stops after the pointer without a line feed; title_name must follow directly
    // to complete it.
    say(out, t, (int)h->lun, (void*)h);
    title_name(out, h->name, sizeof h->name);
    id_lines(out, t, h->vendor, h->product, h->revision, h->serialnum);
    say(out, t, (unsigned long long)h->size, (unsigned)h->sector_size, (unsigned)h->status);
    say(out, t, (int)h->type, (int)h->mode, (unsigned)h->t, (unsigned)h->v, (unsigned)h->p, h->dev_ptr);
}

// ---- pDisk ------------------------------------------------------------------------------------------------

namespace {

// The title is taken by qx_settings_pdisk, "Ref" to "visible_to_host" by pdisk_identity, and
// "Size" to the end by pdisk_layout. To add, move or remove a line, change the matching say() at
// the same place in that order. The "part_type" line is the exception: one entry printed several
// times.
const settings_line kPdisk[] = {
    {kBoth, "pDisk[%d] settings (ptr: %p)\n"},
    {kBoth, "  Ref:      ref=%x num=%x vnum=%x tnum=%x lun=%x\n"},
    {kBoth, "  System:   name=|%.*s|\n"},
    {kBoth, "            sysname=|%.*s|\n"},
    {kBoth, "            fp=%p endev=%p\n"},
    {kBoth, "            major=%d minor=%d legacy=%d\n"},
    {kBoth, "  MBR File Partitions Detected at Startup:\n"},
    {kBoth, "            part_type[%d]=%u, bootable[%d]=%u\n"},
    {kBoth, "  Inquiry    :  "},
    {kBoth, "  SCSI       : scsi=%d:%d:%d:%d type=%d media=%d wwn=%u (%x)\n"},
    {kLog, "  Cfg        : config=%Xh ddf_type=%Xh type=%Xh status=%Xh foreign=%u\n"},
    {kLog, "               visible_to_host = %u\n"},
    {kBoth, "  Size       : %lluGiB raw_size=%llXh cfg_size=%llXh\n"},
    {kBoth, "               free_size=0x%llx addr_shift=%d maxaddr=0x%llx\n"},
    {kBoth, "               secsize=%u p_sectsize=%u l_sectsize=%u lba_shift=%d\n"},
    {kBoth, "               ddf_secsize=%d ddf_sectsize_shift=%d ddf_lba_shift=%d\n"},
    {kBoth, "               rsvd_meta_size=0x%x active_meta_size=0x%x\n"},
    {kBoth, "               max_transfer_size=%u split_lba=%llXh\n"},
    {kBoth, "  Page/DDF   : pages=0x%x psize=%u excluded=%u cache_pages=%u\n"},
    {kBoth, "               ddf_vmap_lba=0x%llx ddf_vmap_bytelen=%u\n"},
    {kBoth, "               ddf_anchor=0x%llx ddf_anchor_offset=0x%x ddf_prihdr=0x%llx\n"},
    {kBoth, "               ddf_cnt=0x%llx cnt_bytelen=%u ddf_state=0x%x ddf_dup=%d\n"},
    {kBoth, "               ddf_vslog_updates=%d vmapcnt_off_mode=%u ddf_vmap_cnt_disable=%u\n"},
    {kBoth, "               ddf_mount=%u ddf_remap_con=%u ddf_remap=%u remap_off=%llXh remap_tresh=%llXh\n"},
    {kBoth, "               reserve_area_base_lba=%llXh\n"},
    {kBoth, "               secondary prefs=[%Xh, %Xh]\n"},
    {kLog, "  Perf       : last iops check = %d\n"},
    {kLog, "  Partitions : num=%d, vdisk_seqnum=%d\n"},
    {kLog, "  DDF vdevs  : vdisks=%d tdisks=%d\n"},
};

// The report's member lists and errors, which the debug dump leaves out.
const settings_line kPdiskErrors[] = {
    {kLog, " Recovery    : flags mlhc = %u,%u,%u,%u  other=%u\n"},
    {kLog, "             : tpages with flag set= "},
    {kLog, "  Errors:   ddf_errors=%u vmap_flags=%xh vslog_errors=%xh vmap_chksum_errors=%xh\n"},
    {kLog, "            ddf_crc_errors=%u load_on_crc_error=%u ddf_bad_ref=%u ddf_dup_ref=%u\n"},
    {kLog, "            ddf_rdio_errors=%u ddf_wrio_errors=%u io_comp_errors=%u host_io_errors=%u\n"},
    {kLog, "            io_read_errs=%u io_write_errs=%u io_trim_errs=%u inaccess_errs=%u\n"},
    {kLog, "            ddf_metatimeout_errors=%u ddf_readio_busy_errors=%u ddf_writeio_busy_errors=%u\n"},
    {kLog, "            esp_error=%u\n"},
};

// The loop reads part_type and bootable up to this bound, so both arrays need at least this many
// entries.
#define QX_PD_PART_ENTRIES 4u
#define QX_PD_FLAGGED_TPAGES 4u
// Matches the four numbers in the "scsi=%d:%d:%d:%d" line; changing it alone would leave the
// format and the argument list behind.
#define QX_SCSI_ADDR_PARTS 4u

void pdisk_identity(qx_settings_out& out, line_table& t, pdisk* pd) {
    // Just the first partition's vdisk number fits here; pdisk_lists shows the whole vnum array.
    say(out, t, (unsigned)pd->ref, (unsigned)pd->num, (unsigned)pd->vnum[0], (unsigned)pd->tnum, (unsigned)pd->lun);
    // The precision for "%.*s" must be an int, hence the cast of the size. It stops the print at
    // the end of the field when the name fills it and has no NUL.
    say(out, t, (int)sizeof pd->name, pd->name);
    say(out, t, (int)sizeof pd->name2, pd->name2);
    say(out, t, pd->dev_handle, (void*)pd->vd_ptr);
    say(out, t, (int)pd->major, (int)pd->minor, (int)pd->legacy);
    say(out, t);
    // The next table line is printed once per partition, so its index is kept and the cursor is
    // set back to it before each pass. Here `at` is 7; each say() moves the cursor to 8, and after
    // the last pass it stands on "Inquiry" as if the line had been taken once.
    uint32_t at = t.next;
    for (uint32_t i = 0; i < QX_PD_PART_ENTRIES; i++) {
        t.next = at;
        say(out, t, (int)i, (unsigned)pd->part_type[i], (int)i, (unsigned)pd->bootable[i]);
    }
    // The label is shown on both outputs, so the texts after it are printed without testing the
    // result. If the line were ever limited to one output, these pieces would need the same
    // condition.
    say(out, t);
    out.print("vend=");
    fixed(out, pd->vendor, QX_VENDOR_CHARS, ' ');
    out.print("prod=");
    fixed(out, pd->product, QX_PRODUCT_CHARS, '\n');
    out.print("                rev =");
    fixed(out, pd->rev, QX_REV_CHARS, ' ');
    out.print("snum=");
    fixed(out, pd->serialnum, QX_SERIAL_CHARS, '\n');
    // The report has always shown 0:0:0 and the minor number for the address; the dump shows the address.
    int32_t scsi[QX_SCSI_ADDR_PARTS] = {0, 0, 0, (int32_t)pd->minor};
    // With `debug` false the condition fails at once and the preset values stand: a disk with
    // minor number 3 shows as 0:0:0:3 in the report.
    for (uint32_t i = 0; out.debug && i < QX_SCSI_ADDR_PARTS; i++) scsi[i] = (int32_t)pd->scsi_addr[i];
    say(out, t, (int)scsi[0], (int)scsi[1], (int)scsi[2], (int)scsi[3], (int)pd->type, (int)pd->media, (unsigned)pd->guid,
        (unsigned)pd->guid);
    // This line and the next belong to the return log alone. The calls are still made for the
    // dump, to move the cursor on to "Size".
    say(out, t, (unsigned)pd->config, (unsigned)pd->ddf_type, (unsigned)pd->type, (unsigned)pd->status, (unsigned)pd->foreign);
    say(out, t, (unsigned)pd->visible_to_host);
}

void pdisk_layout(qx_settings_out& out, line_table& t, pdisk* pd) {
    // A sector size of 0 is replaced by the default for this calculation, since the product would
    // otherwise be 0 GiB; the "secsize" line further down still shows the stored 0. The 64-bit
    // type keeps the multiplication with raw_size from being done in 32 bits.
    uint64_t ss = pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES;
    // raw_size counts sectors, so it is turned into bytes before the shift: 2,097,152 sectors of
    // 512 bytes are 2^30 bytes, shown as 1GiB. The same line then gives the raw sector counts in
    // hex.
    say(out, t, (unsigned long long)((pd->raw_size * ss) >> QX_GIB_SHIFT), (unsigned long long)pd->raw_size,
        (unsigned long long)pd->cfg_size);
    say(out, t, (unsigned long long)pd->free_size, (int)pd->addr_shift, (unsigned long long)pd->maxaddr);
    say(out, t, (unsigned)pd->secsize, (unsigned)pd->p_sectsize, (unsigned)pd->logical_sectsize, (int)pd->lba_shift);
    say(out, t, (int)pd->ddf_secsize, (int)pd->ddf_sectsize_shift, (int)pd->lba_shift);
    say(out, t, (unsigned)pd->rsvd_meta_size, (unsigned)pd->active_meta_size);
    say(out, t, (unsigned)pd->max_transfer_size, (unsigned long long)pd->split_lba);
    // The last argument fills the cache_pages column with a fixed 0; no field of the pDisk feeds
    // it.
    say(out, t, (unsigned)pd->pages, (unsigned)pd->page_sectors, (unsigned)pd->exclude, 0u);
    say(out, t, (unsigned long long)pd->ddf_vmap_lba, (unsigned)pd->ddf_vmap_bytelen);
    say(out, t, (unsigned long long)pd->ddf_anchor, (unsigned)pd->ddf_anchor_offset, (unsigned long long)pd->ddf_prihdr);
    say(out, t, (unsigned long long)pd->ddf_cnt, (unsigned)pd->cnt_bytelen, (unsigned)pd->ddf_state, (int)pd->ddf_dup);
    // The leading 0 stands in the ddf_vslog_updates column. Removing it without changing the
    // format would move the other two values one column to the left.
    say(out, t, 0, (unsigned)pd->vmapcnt_off_mode, (unsigned)pd->ddf_vmap_cnt_disable);
    say(out, t, (unsigned)pd->ddf_mount, (unsigned)pd->ddf_remap_con, (unsigned)pd->ddf_remap,
        (unsigned long long)pd->remap_off, (unsigned long long)pd->remap_tresh);
    // This value comes from a call and not from a field, so it is worked out at the time of the
    // report.
    say(out, t, (unsigned long long)qx_get_reserve_area_base_lba(pd));
    say(out, t, (unsigned)pd->secondary_pref[0], (unsigned)pd->secondary_pref[1]);
    say(out, t, 0);
    say(out, t, (int)pd->numparts, (int)pd->vdisk_seqnum);
    say(out, t, (int)pd->vdisks, (int)pd->tdisks);
}

// These lists use no table lines and print straight to `out`, so they can be left out for the dump
// without disturbing the cursor.
void pdisk_lists(qx_settings_out& out, pdisk* pd) {
    list32(out, "  vdisk_partitions={", pd->vnum, QX_PDISK_PART_SLOTS, QX_NONE, "%d:%2x ");
    out.print("%s{", "  vDisk DDF entries =");
    // References are shown with the slot they were found in, and an empty slot is passed over, so
    // a record without any vDisk entries prints just the braces.
    for (uint32_t i = 0; i < QX_MAX_VDISKS; i++)
        if (pd->vrefs[i] != QX_NO_REF) out.print("%d:%8X ", (int)i, (unsigned)pd->vrefs[i]);
    out.print("}\n");
    out.print("  tDrive_partitions={");
    // The pDisk holds one tnum and one pd_tref, so this list and the next have at most one entry,
    // printed as slot 0, and show empty braces when the value is unset.
    if ((uint32_t)pd->tnum != QX_NONE) out.print("%d:%2x ", 0, (unsigned)pd->tnum);
    out.print("}\n");
    out.print("%s{", "  tDisk refs (this pdisk) =");
    if (pd->pd_tref != QX_NO_REF) out.print("%d:%8X ", 0, (unsigned)pd->pd_tref);
    out.print("}\n");
    out.print("%s{", "  tDisk DDF entries =");
    for (uint32_t i = 0; i < QX_MAX_TDISKS; i++)
        if (pd->trefs[i] != QX_NO_REF) out.print("%d:%8X ", (int)i, (unsigned)pd->trefs[i]);
    out.print("}\n");
}

void pdisk_errors(qx_settings_out& out, pdisk* pd) {
    // The error lines have their own table and cursor, apart from kPdisk, whose cursor has to
    // stand at its end before the dump leaves qx_settings_pdisk.
    line_table t = table(kPdiskErrors);
    say(out, t, (unsigned)pd->vmap_m_flag, (unsigned)pd->vmap_l_flag, (unsigned)pd->vmap_h_flag, (unsigned)pd->vmap_c_flag,
        (unsigned)pd->vmap_other_flag);
    // The label has no line feed; the flagged pages follow it on the same line, and the print
    // after the loop ends it. They are printed unfiltered, so an unset entry shows its stored
    // value.
    say(out, t);
    for (uint32_t i = 0; i < QX_PD_FLAGGED_TPAGES; i++) out.print("%X ", (unsigned)pd->vmap_flagged_tpage[i]);
    out.print("\n");
    say(out, t, (unsigned)pd->ddf_errors, (unsigned)pd->vmap_flags, (unsigned)pd->vslog_errors,
        (unsigned)pd->vmap_chksum_errors);
    say(out, t, (unsigned)pd->ddf_crc, (unsigned)pd->load_on_crc_error, (unsigned)pd->ddf_bad_ref, (unsigned)pd->ddf_dup);
    say(out, t, (unsigned)pd->ddf_rdio_errors, (unsigned)pd->ddf_wrio_errors, (unsigned)pd->io_comp_errors,
        (unsigned)pd->host_io_errors);
    // The order is reads, writes, trims, others; the last one appears under the label
    // inaccess_errs.
    say(out, t, (unsigned)pd->host_io_rd_errors, (unsigned)pd->host_io_wr_errors, (unsigned)pd->host_io_trim_errors,
        (unsigned)pd->host_io_other_errors);
    say(out, t, (unsigned)pd->ddf_metatimeout_errors, (unsigned)pd->ddf_readio_busy_errors,
        (unsigned)pd->ddf_writeio_busy_errors);
    say(out, t, (unsigned)pd->esp_error);
    QX_ASSERT(t.next == t.count);
}

}  // namespace

// `pd` is used unchecked, so the caller must pass a valid record. `slot` is just printed in the
// title and not used to look anything up.
void qx_settings_pdisk(qx_settings_out& out, pdisk* pd, uint32_t slot) {
    line_table t = table(kPdisk);
    say(out, t, (int)slot, (void*)pd);
    pdisk_identity(out, t, pd);
    pdisk_layout(out, t, pd);
    // Placed before the dump's early return so that both outputs are checked: the count comes out
    // the same for each, because hidden lines are consumed too.
    QX_ASSERT(t.next == t.count);
    if (out.debug) return;
    pdisk_lists(out, pd);
    pdisk_errors(out, pd);
}

// A null pointer gives an empty report without a message, unlike the vDisk and tDisk reports,
// which write an error line.
void qx_user_show_pdisk_settings(pdisk* pd, uint32_t slot) {
    if (!pd) return;
    qx_settings_out out;
    qx_settings_pdisk(out, pd, slot);
}

// ---- vDisk ------------------------------------------------------------------------------------------------

namespace {

// The name is bounded by the 64 written in the title's format and not by a sizeof at the call, so
// the two must be kept in step if the width of the name field changes. The two "Guid" lines are
// labels without a line feed; the bytes follow by a separate call.
const settings_line kVdisk[] = {
    {kBoth, "vDisk[%d] %.64s settings (ptr: %p)\n"},
    {kBoth, "  Ref:       vref=%x num=%x tnum=%x mode=%u config=%x status=%x\n"},
    {kLog, "  Guid:      "},
    {kLog, "             "},
    {kBoth, "  Cfg:       nump=%d nump_f=%d rawsize=0x%llx config_size=0x%llx\n"},
    {kBoth, "             logical_ss=%d raw_sectsize=%d sectsize=%d lba_shift=%d\n"},
    {kBoth, "             tiernum=%d lunnum=%d auto_mount=%d media=%d\n"},
    {kBoth, "  Page/Size: maxaddr=0x%llx capacity=%lldGiB addr_shift=%d\n"},
    {kBoth, "             touched=%u pagesize=0x%x maxpages=0x%x excluded=%u cache_pages=%u\n"},
    {kBoth, "  MD:        foreign=%u foreign_num=%x\n"},
    {kLog, "  IO Counts: RDs=0x%llx WRs=0x%llx\n"},
    {kLog, "             lastRDs=0x%llx lastWRs=0x%llx\n"},
    {kLog, "  MB Counts: RDs=0x%llx WRs=0x%llx\n"},
    {kLog, "             lastRDs=0x%llx lastWRs=0x%llx\n"},
    {kLog, "  Partition: %d\n"},
};

// All 64 bits set. A base of 0 is therefore an ordinary value and is printed as such.
#define QX_NO_BASE (~0ull)

// "head{" then the 16 member slots: " --" for a slot not in use (one without a reference, or with
// `by_value` one whose value is QX_NO_BASE), else the value, or the reference without `values`; "}\n".
void member_row(qx_settings_out& out, const char* head, const vdisk* vd, const uint64_t* values, bool by_value) {
    // Each row prints a mark even for an unused slot, so the same member stands at the same
    // position in the map, base and size rows.
    out.print("%s", head);
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        // `by_value` may be set just when `values` is given, as it is read here without a check.
        // The two rules can differ: a slot without a reference but with base 0 prints " 0" by
        // value and " --" by reference.
        bool unused = by_value ? values[i] == QX_NO_BASE : vd->disk_map[i] == QX_NO_REF;
        if (unused) out.print(" --");
        else if (values) out.print(" %llx", (unsigned long long)values[i]);
        else out.print(" %x", (unsigned)vd->disk_map[i]);
    }
    out.print("}\n");
}

// "head{" then the 16 member slots: " --" for a slot not in use, " ~~" for a reference no record has,
// else the record's slot or its name; "}\n".
void member_records(qx_settings_out& out, const char* head, zid* z, const vdisk* vd, bool names) {
    out.print("%s", head);
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        // An empty slot is not looked up and gets -1, the same as a reference that was not found;
        // a negative index from the lookup means that no record has this reference.
        int32_t p = vd->disk_map[i] == QX_NO_REF ? -1 : qx_pdisk_index_by_ref(z, vd->disk_map[i]);
        // The reference is tested again because -1 alone does not tell an empty slot from an
        // unknown reference. The upper bound on the index is needed just for names, where it is
        // used to read z->pdisks; a slot number is printed without touching the table.
        if (vd->disk_map[i] == QX_NO_REF) out.print(" --");
        else if (p < 0 || (names && p >= QX_MAX_PDISKS)) out.print(" ~~");
        else if (names) out.print(" %.*s", (int)sizeof z->pdisks[p].name, z->pdisks[p].name);
        else out.print(" %d", (int)p);
    }
    out.print("}\n");
}

// The report also names the members of a configured device, by slot and by name.
void vdisk_members(qx_settings_out& out, zid* z, vdisk* vd) {
    // Decides on the two extra rows. They need the root to look up references, while the other
    // rows are filled from the vDisk alone, so the dump does not use the root here.
    bool named = !out.debug && vd->config != QX_NONE;
    member_row(out, out.debug ? "  Disk Map={" : "  pRef Map={", vd, nullptr, false);
    if (named) member_records(out, "  pNum Map={", z, vd, false);
    // The report takes a base of all ones as no base; the dump goes by the reference.
    member_row(out, "  Disk Base={", vd, vd->disk_base, !out.debug);
    // No mark for an unset size is known here, so both outputs decide by the reference. A
    // referenced member of size 0 shows " 0".
    member_row(out, "  Disk Size={", vd, vd->disk_size, false);
    if (named) member_records(out, "  Disk Name={", z, vd, true);
}

}  // namespace

// Expects a valid `vd`. The member rows come after the table is used up, since their number and
// labels depend on the output and on whether the device is configured.
void qx_settings_vdisk(qx_settings_out& out, vdisk* vd, uint32_t slot) {
    line_table t = table(kVdisk);
    say(out, t, (int)slot, vd->name, (void*)vd);
    say(out, t, (unsigned)vd->vref, (unsigned)vd->num, (unsigned)vd->tdref, (unsigned)vd->mode, (unsigned)vd->config,
        (unsigned)vd->status);
    // The byte printer is not given `out`, so it cannot follow the choice of output. It is called
    // just when say() has printed the label, which for these lines happens in the return log
    // report alone.
    if (say(out, t)) qx_user_print_bytes(vd->ddf_guid, sizeof vd->ddf_guid, 0);
    if (say(out, t)) qx_user_print_bytes(vd->ddf_guid, sizeof vd->ddf_guid, 1);
    say(out, t, (int)vd->nump, (int)vd->numpdisks_found, (unsigned long long)vd->rawsize,
        (unsigned long long)vd->config_size);
    say(out, t, (int)vd->logical_sectsize, (int)vd->p_sectsize, (int)vd->sector_size, (int)vd->lba_shift);
    say(out, t, (int)vd->tier, (int)vd->lun, (int)vd->mount, (int)vd->media);
    // maxaddr is shifted directly, with no sector size involved, so it is treated as a byte
    // address here, unlike the pDisk's raw_size.
    say(out, t, (unsigned long long)vd->maxaddr, (long long)(vd->maxaddr >> QX_GIB_SHIFT), (int)vd->addr_shift);
    say(out, t, (unsigned)vd->touched, (unsigned)vd->pagesize, (unsigned)vd->maxpages, (unsigned)vd->excluded,
        (unsigned)vd->cpages);
    say(out, t, (unsigned)vd->foreign, (unsigned)vd->foreign_num);
    say(out, t, (unsigned long long)vd->rd_ios, (unsigned long long)vd->wr_ios);
    say(out, t, 0ull, 0ull);  // the tier device keeps no last-scan counts
    say(out, t, (unsigned long long)vd->rd_blocks, (unsigned long long)vd->wr_blocks);
    say(out, t, 0ull, 0ull);
    say(out, t, (int)vd->part_index);
    QX_ASSERT(t.next == t.count);
    vdisk_members(out, qx_global_zid, vd);
}

// The root is required as well, because the member rows of a configured device look up their
// pDisks in it. The message covers both cases: a pointer in it that is not null means that the
// root was the one absent.
void qx_user_show_vdisk_settings(vdisk* vd, uint32_t slot) {
    if (!vd || !qx_global_zid) {
        qx_log_ret_printf("*** error - invalid vdisk pointer %p\n", (void*)vd);
        return;
    }
    qx_settings_out out;
    qx_settings_vdisk(out, vd, slot);
}

// ---- tDisk ------------------------------------------------------------------------------------------------

namespace {

// The title, name and ID lines are taken by qx_settings_tdisk, "Ref" to "page_look_ahead" by
// tdisk_config, "Tier" to the last MB counts by tdisk_tiers, "Promotes" to "Linear" by
// tdisk_promotes, and "Global" to the end by tdisk_regions. A line moved across one of these
// borders must have its say() moved to the other helper.
const settings_line kTdisk[] = {
    {kBoth, "tDisk[%d] settings (ptr: %p)  "},
    {kBoth, "  Sysname:   %.40s\n"},
    {kBoth, "  ID:        "},
    {kBoth, "  Rev/SN:    "},
    {kBoth, "  Ref:       tref=%X num=%u lun=%d mode=%u init=%u status=%x numv=%u nump=%u\n"},
    {kBoth, "  Cfg:       rawsize=0x%llx usedsize=0x%llx sector_size=%u\n"},
    {kBoth, "             logical_sectsize=%d raw_sectsize=%d\n"},
    {kBoth, "             maxaddr=0x%llx addr_shift=%d capacity=%lluGiB\n"},
    {kBoth, "             max_transfer_size=%u create_time=%u (%Xh) override_mode=%u type=%u\n"},
    {kBoth, "  Mem:       memalloc = %lld bytes, %lld MiB\n"},
    {kBoth, "             vmap_numregions = %u, vmap_numpages_per_region = %u vmap_loaded_ok=%d\n"},
    {kBoth, "  Page:      pagesize=0x%x maxpages=0x%x pages=0x%x excluded=%d {%d,%d} pshift=%d\n"},
    {kBoth, "             cpages=0x%x cbase=0x%x cdev=%d hits=%u\n"},
    {kBoth, "             h_dev=%d, h_cpages=0x%x c_dev=%d c_cpages=0x%x\n"},
    {kBoth, "  Checksums: vdevchk=0x%x vpagechk=0x%llx ddf_inconsistent=%d\n"},
    {kBoth, "  HostRq:    host_wr_busy=%u host_rq_hist_len=%d host_rq_hist_ptr=%d\n"},
    {kBoth, "             touched_flag_timeout=%dms rd_busy=%u wr_busy=%u\n"},
    {kBoth, "             host_read_active=%d host_write_active=%d\n"},
    {kBoth, "             page_look_ahead=%d hi_active_promote_skip=%u hi_activity_threshold=%llX\n"},
    {kBoth, "  Tier:      vdiskmap=[%d,%d] vpages=[%x,%x]\n"},
    {kBoth, "             vsize=[0x%llx,0x%llx]\n"},
    {kBoth, "           "},
    {kBoth, "             sub_mode=[%X, %X]\n"},
    {kBoth, "             ** Warning, SSD detected in slow tier**\n"},
    {kBoth, "  State:     %d, changing_state=%d\n"},
    {kBoth, "  Scans:     %u, global scan divisor=%u\n"},
    {kBoth, "  RAM Cache  %d\n"},
    {kBoth, "  IO Counts: RDs (rw0)=0x%llx WRs(rw1)=0x%llx\n"},
    {kBoth, "             lastRDs=0x%llx lastWRs=0x%llx\n"},
    {kBoth, "             verify(rw2)=0x%llx trim(rw3)=0x%llx\n"},
    {kBoth, "  MB Counts: RDs=0x%llx WRs=0x%llx\n"},
    {kBoth, "             lastRDs=0x%llx lastWRs=0x%llx\n"},
    {kBoth, "  Promotes:  threshold=%u RDio=%u WRio=%u RDBLK=%u WRBLK=%u\n"},
    {kBoth, "             policy=%u rd_shift=%u wr_shift=%u\n"},
    {kBoth, "             count=%u avail=%d new=%d last_new=%d active=%d\n"},
    {kBoth, "             on=%d enable=%d ddf_on=%u flush=%d precount=%u lowactth=%u mabufva=%d\n"},
    {kBoth, "             qdepth=%d hdepth=%d maxdepth=%d pmt_skip=%u page_skip=%u q_flush=%u\n"},
    {kBoth, "             invalid_rq=%u  hostpage_hit=%u  invalid_promote_q=%u  errors=%d\n"},
    {kBoth, "             promotes_per_scan=%d promotes_per_flush=%d stall_count=%Xh pscan_active=%d\n"},
    {kBoth, "             timedpageskipcount=%u (0x%x)\n"},
    {kBoth, "             scan_time=%dms scan+promote_time=%dms\n"},
    {kBoth, "             least_weight_policy=%d maq_force_fill=%u\n"},
    {kBoth, "             ma_promote_page=0x%x la_promote_page=0x%x\n"},
    {kBoth, "             freeze_counters=%u\n"},
    {kBoth, "  Copy Tier: ct_pages=0x%x free_page_count=0x%x next_free_page=0x%x\n"},
    {kBoth, "             invalidate_ctpage_count=0x%x\n"},
    {kBoth, "             ct_promote_page=0x%x\n"},
    {kBoth, "  Promote I: count=%u (0x%x) avail=%u\n"},
    {kBoth, "             current q depth=%d max_depth=%d\n"},
    {kBoth, "             qhead_ptr=%d qtail_ptr=%d\n"},
    {kBoth, "             lockedpages[0]=%Xh lockedpages[1]=%Xh\n"},
    {kBoth, "             lockedpagesalert[0]=%Xh lockedpagesalert[1]=%Xh\n"},
    {kBoth, "  Demotes:   count=%u (0x%x) avail=%u\n"},
    {kBoth, "  Detach:    detach_mode=%d detachv0count=%Xh slo_detach=%u start_count=%Xh setup_count=%Xh\n"},
    {kLog, "  Linear:    linear_mode=%d linear_count=%Xh linear_count_setup=%Xh\n"},
    {kBoth, "  Global:    touch=%u h_cnt_ref=%d no_act_cnt=%u\n"},
    {kBoth, "  Regions:   cur=0x%x size=0x%x curprregion=0x%x lowactregval=0x%llx\n"},
    {kBoth, "             numpr=0x%x curla=0x%x chk_nr=%d\n"},
    {kBoth, "             least_weight_pr_policy=%d  scan_policy=%d\n"},
    {kBoth, "             curlaregionv1=%u, curlapageregionv1val=%llX\n"},
    {kBoth, " Recovery:   matp=%X latp=%X mavp=%X lavp=%X\n"},
    {kBoth, "             hvp=%X cvp=%X ctp=%x cvp=%X\n"},
    {kBoth, "             flags ml = %u,%u  vmap_flags=%u\n"},
    {kBoth, "  Errors:    flags=%llXh errors=%u\n"},
    {kBoth, "             rq_outofrange=%u pr_outofrange=%u promotes=%u corr_promotes=%u vmap_chksum=%u\n"},
    {kBoth, "             ddf_errors=%d ddf_inconsistent=%d vmap_errors=%d pregion_errors=%d\n"},
    {kBoth, "             load_on_error=%d href_errors=%d\n"},
    {kBoth, "             vmem_out_of_range=%d vpage0_error_flag=%u\n"},
};

// A solid-state member in the slow tier's device.
bool slow_tier_has_ssd(zid* z, const tdisk* td) {
    // Entry 1 of the tier arrays is the slow tier, entry 0 the fast one. A map entry outside the
    // vDisk table, or a root without its tables, gives false, so no warning is shown.
    uint32_t v = td->vdiskmap[1];
    if (!z || !z->vdisks || !z->pdisks || v >= QX_MAX_VDISKS) return false;
    const vdisk& vd = z->vdisks[v];
    // The second bound keeps the loop inside disk_map even when nump holds more than the array has
    // slots.
    for (uint32_t m = 0; m < vd.nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        // A member whose reference has no record comes back negative and is passed over; the
        // search ends at the first solid-state member found.
        int32_t p = qx_pdisk_index_by_ref(z, vd.disk_map[m]);
        if (p >= 0 && p < QX_MAX_PDISKS && z->pdisks[p].media == QX_MEDIA_SSD) return true;
    }
    return false;
}

void tdisk_config(qx_settings_out& out, line_table& t, tdisk* td) {
    say(out, t, (unsigned)td->tref, (unsigned)td->num, (int)td->lun, (unsigned)td->mode, (unsigned)td->init,
        (unsigned)td->status, (unsigned)td->numv, (unsigned)td->nump);
    say(out, t, (unsigned long long)td->rawsize, (unsigned long long)td->usedsize, (unsigned)td->sector_size);
    say(out, t, (int)td->logical_sectsize, (int)td->raw_sectsize);
    say(out, t, (unsigned long long)td->maxaddr, (int)td->addr_shift, (unsigned long long)(td->maxaddr >> QX_GIB_SHIFT));
    // create_time is given twice, once in decimal and once in hex, as the format has a conversion
    // for each.
    say(out, t, (unsigned)td->max_transfer_size, (unsigned)td->create_time, (unsigned)td->create_time,
        (unsigned)td->override_mode, (unsigned)td->type);
    // The same byte count in two units: 5,242,880 bytes also show as 5 MiB, and anything below
    // 1,048,576 bytes as 0 MiB.
    say(out, t, (long long)td->memalloc, (long long)(td->memalloc >> QX_MIB_SHIFT));
    say(out, t, (unsigned)td->vmap_numregions, (unsigned)td->vmap_numpages_per_region, (int)td->vmap_loaded);
    // The first of the three excluded counts stands alone, and the other two go inside the braces.
    say(out, t, (unsigned)td->pagesize, (unsigned)td->maxpages, (unsigned)td->pages, (int)td->excluded[0],
        (int)td->excluded[1], (int)td->excluded[2], (int)td->pshift);
    say(out, t, (unsigned)td->cpages, (unsigned)td->cbase, (int)td->cdev, (unsigned)td->hits);
    say(out, t, (int)td->h_dev, (unsigned)td->h_cpages, (int)td->c_dev, (unsigned)td->c_cpages);
    say(out, t, (unsigned)td->vdevchk, (unsigned long long)td->vpagechk, (int)td->ddf_inconsistent);
    say(out, t, (unsigned)td->host_wr_busy, (int)td->host_rq_hist_len, (int)td->host_rq_hist_ptr);
    say(out, t, (int)qx_100ns_to_msecs(td->touched_flag_timeout), (unsigned)td->rd_busy, (unsigned)td->wr_busy);
    // The drive's own words are only a base: what is in flight includes what the processors' blocks hold.
    say(out, t, (int)qx_cpustat_host_active(td, false), (int)qx_cpustat_host_active(td, true));
    say(out, t, (int)td->page_look_ahead, (unsigned)td->hi_active_promote_skip, (unsigned long long)td->hi_activity_threshold);
}

void tdisk_tiers(qx_settings_out& out, line_table& t, tdisk* td) {
    say(out, t, (int)td->vdiskmap[0], (int)td->vdiskmap[1], (unsigned)td->vpages[0], (unsigned)td->vpages[1]);
    say(out, t, (unsigned long long)td->vsize[0], (unsigned long long)td->vsize[1]);
    // This line is just the indent for the list that follows, which brings its own head, braces
    // and line feed.
    say(out, t);
    list32(out, "  vdisks_found={", td->vdisks_found, QX_DRIVE_TIERS, QX_NO_REF, "%d:%2x ");
    say(out, t, (unsigned)td->sub_mode[0], (unsigned)td->sub_mode[1]);
    // The dump looks at the slow tier's members itself, and leaves its warning in the return log as well.
    bool ssd = out.debug ? slow_tier_has_ssd(qx_global_zid, td) : td->ssd_in_slow_tier || td->slow_ssd_warning;
    // The text is fetched before say() runs, because afterwards the cursor already stands on the
    // "State" line.
    const char* warning = t.lines[t.next].format;
    // Without a warning the line is stepped over by hand. Leaving the cursor on it would print the
    // State values through the warning's format and shift each line after it. In the report the
    // warning appears once, by say(); for the dump say() sends it to the debug output and the
    // extra print to the return log.
    if (!ssd) t.next++;
    else if (say(out, t) && out.debug) qx_log_ret_printf("%s", warning);
    // State is read through qx_stat_get and not as a plain field; keep that form if the line is
    // changed.
    say(out, t, (int)qx_stat_get(td->State), (int)td->changing_state);
    say(out, t, (unsigned)td->Scans, (unsigned)td->scan_divisor);
    say(out, t, (int)td->ram_cache);
    say(out, t, (unsigned long long)td->rd_ios, (unsigned long long)td->wr_ios);
    say(out, t, (unsigned long long)td->last_rd_ios, (unsigned long long)td->last_wr_ios);
    say(out, t, (unsigned long long)td->verify_count, (unsigned long long)td->trim_count);
    say(out, t, (unsigned long long)td->rd_blocks, (unsigned long long)td->wr_blocks);
    say(out, t, (unsigned long long)td->last_rd_blocks, (unsigned long long)td->last_wr_blocks);
}

void tdisk_promotes(qx_settings_out& out, line_table& t, tdisk* td) {
    say(out, t, (unsigned)td->threshold, (unsigned)td->RDio, (unsigned)td->WRio, (unsigned)td->RDBLK, (unsigned)td->WRBLK);
    say(out, t, (unsigned)td->policy, (unsigned)td->rd_shift, (unsigned)td->wr_shift);
    // `active` is read atomically, its neighbours by plain reads, and no lock is taken here. The
    // numbers of a line may thus come from slightly different moments and need not add up while
    // the drive is working.
    say(out, t, (unsigned)td->count, (int)td->avail, (int)td->new_, (int)td->last_new, atomic_value(td->active));
    // Of the ma_buf pointer just its presence is shown, 1 when it is set and 0 when it is null.
    say(out, t, (int)td->on, (int)td->enable, (unsigned)td->ddf_on, (int)td->flush, (unsigned)td->precount,
        (unsigned)td->lowactth, (int)(td->ma_buf != nullptr));
    // The three depths come from three different places: the promote queue, the promote history
    // and the immediate queue, in that order.
    say(out, t, (int)td->promote_q.qdepth, (int)td->promote_hist.hdepth, (int)td->pi_q.qi_depth, (unsigned)td->pmt_skip,
        (unsigned)td->page_skip, (unsigned)td->promote_q.q_flush);
    say(out, t, (unsigned)td->invalid_rq, (unsigned)td->promote_q.hostpage_hit, (unsigned)td->promote_q.invalid_promote_q,
        (int)td->errors);
    say(out, t, (int)td->promotes_per_scan, (int)td->promotes_per_flush, (unsigned)td->stall_count,
        atomic_value(td->pscan_active));
    say(out, t, (unsigned)td->timedpageskipcount, (unsigned)td->timedpageskipcount);
    say(out, t, (int)td->scan_time, (int)td->scan_promote_time);
    say(out, t, (int)td->least_weight_policy, (unsigned)td->maq_force_fill);
    say(out, t, (unsigned)td->ma_promote_page, (unsigned)td->la_promote_page);
    say(out, t, (unsigned)td->freeze_counters);
    // next_free_page is a fixed 0 in this report; the argument has to stay as long as the format
    // has its column.
    say(out, t, (unsigned)td->ct_pages, (unsigned)td->free_page_count, 0u);
    say(out, t, (unsigned)td->invalidate_ctpage_count);
    say(out, t, (unsigned)td->ct_promote_page);
    const qx_promote_immediate_q& q = td->pi_q;
    say(out, t, (unsigned)q.qi_count, (unsigned)q.qi_count, (unsigned)q.qi_avail);
    // The entries in use are the depth less those still available: with a depth of 64 and 60
    // available, the line shows 4 and 64.
    say(out, t, (int)(q.qi_depth - q.qi_avail), (int)q.qi_depth);
    say(out, t, (int)q.qhead_ptr, (int)q.qtail_ptr);
    say(out, t, (unsigned)td->lockedpages[0], (unsigned)td->lockedpages[1]);
    say(out, t, (unsigned)td->lockedpagesalert[0], (unsigned)td->lockedpagesalert[1]);
    say(out, t, (unsigned)td->demote_count, (unsigned)td->demote_count, (unsigned)td->avail);
    // start_count is filled from detach_migrated, and setup_count is a fixed 0.
    say(out, t, (int)td->detach_mode, (unsigned)td->detachv0count, (unsigned)td->slo_detach, (unsigned)td->detach_migrated, 0u);
    // The one tDisk line that the dump leaves out. The call is made for both outputs all the same,
    // so that tdisk_regions starts at "Global".
    say(out, t, (int)td->linear_mode, (unsigned)td->linear_convert_count, (unsigned)td->linear_migrated);
}

void tdisk_regions(qx_settings_out& out, line_table& t, tdisk* td) {
    // h_cnt_ref goes through atomic_value like the other shared counters, and is shown signed.
    say(out, t, (unsigned)td->touch, atomic_value(td->h_cnt_ref), (unsigned)td->no_act_cnt);
    say(out, t, (unsigned)td->cur, (unsigned)td->pregion_size, (unsigned)td->curprregion, (unsigned long long)td->lowactregval);
    say(out, t, (unsigned)td->numpr, (unsigned)td->curla, (int)td->chk_nr);
    say(out, t, (int)td->least_weight_pr_policy, (int)td->scan_policy);
    say(out, t, (unsigned)td->curlaregionv1, (unsigned long long)td->curlapageregionv1val);
    say(out, t, (unsigned)td->matp, (unsigned)td->latp, (unsigned)td->mavp, (unsigned)td->lavp);
    say(out, t, (unsigned)td->hvp, (unsigned)td->cvp, (unsigned)td->ctp, (unsigned)td->cvp);
    say(out, t, (unsigned)td->ma_flag, (unsigned)td->la_flag, (unsigned)td->vmap_flags);
    say(out, t, (unsigned long long)td->flags, (unsigned)td->errors);
    say(out, t, (unsigned)td->rq_outofrange, (unsigned)td->pr_outofrange, (unsigned)td->promotes, (unsigned)td->corr_promotes,
        (unsigned)td->vmap_chksum);
    say(out, t, (int)td->ddf_errors, (int)td->ddf_inconsistent, (int)td->vmap_errors, (int)td->pregion_errors);
    say(out, t, (int)td->load_on_error, (int)td->href_errors);
    // This must be the last table line taken; the caller's assert compares the cursor with the
    // table's length right after it.
    say(out, t, (int)td->vmem_out_of_range, (unsigned)td->vpage0_error_flag);
}

}  // namespace

// Expects a valid `td`. The four helpers share the cursor `t`, so they must run in this order,
// which is the order of their lines in kTdisk.
void qx_settings_tdisk(qx_settings_out& out, tdisk* td, uint32_t slot) {
    line_table t = table(kTdisk);
    say(out, t, (int)slot, (void*)td);
    // Ends the title line, which the format leaves open, so it must come before the next say().
    title_name(out, td->name, sizeof td->name);
    say(out, t, td->Sysname);
    id_lines(out, t, td->vendor, td->productid, td->rev, td->serialnum);
    tdisk_config(out, t, td);
    tdisk_tiers(out, t, td);
    tdisk_promotes(out, t, td);
    tdisk_regions(out, t, td);
    QX_ASSERT(t.next == t.count);
}

void qx_user_show_tdisk_settings(tdisk* td, uint32_t slot) {
    if (!td) {
        qx_log_ret_printf("*** program error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    qx_settings_out out;
    qx_settings_tdisk(out, td, slot);
}

// ---- engine root ------------------------------------------------------------------------------------------

namespace {

// The dump shows the root's state and its error counts, and its own lists after them.
const settings_line kZid[] = {
    {kLog, "ZID ID:\n"},
    {kLog, "  vendor   : "},
    {kLog, "[%Xh:%Xh]\n"},
    {kLog, "  product  : "},
    {kLog, "  rev      : "},
    {kLog, "  serialnum: "},
    {kLog, "ZID size limits & defaults:\n"},
    // the root holds the default page size in bytes, as the page-map memory report shows it
    {kLog, "  default page size: 0x%X (%u) bytes  default blocksize: %d\n"},
    {kLog, "  default max transfer size: 0x%X (%u) bytes\n"},
    {kLog, "  default max metadata size: 0x%X (%u) bytes\n"},
    {kDebug, "ZID settings (ptr: %p)\n"},
    {kLog, "ZID settings (ptr: %p):\n"},
    {kLog, "  controller type=%d\n"},
    {kLog, "  ioctlsig = WETVLY\n"},
    {kBoth, "  mode=%u numt=%u numv=%u nump=%u\n"},
    {kBoth, "  numt_f=%u numv_f=%u nump_f=%u nump_left=%u nump_used=%u\n"},
    {kBoth, "  luns=%d nump_added=%u nump_missing=%u\n"},
    {kBoth, "  nump_unconfig=%u nump_config=%u nump_foreign=%u\n"},
    {kBoth, "  tiering_en=%d init_complete=%d meta_hdr=%d\n"},
    {kDebug, "  timer=%dms stop_on_error=%d run=%d updating_meta=%d\n"},
    {kLog, "  stop_on_error=%d run=%d updating_meta=%d\n"},
    {kBoth, "  bios_int13=%x bios_rev=%d.%d.%d save=%d auto=%d\n"},
    {kLog, "ZID timers and counts:\n"},
    {kLog, "  pscan calls = %u timer=%dms\n"},
    {kLog, "  log_call_active=%d\n"},
    {kLog, "ZID device lists:\n"},
    {kLog, "  boot_tier_ref=%Xh boot_pdisk_ref=%Xh\n"},
    {kLog, "ZID errors:\n"},
    {kLog, "  errors: bit flags = 0x%llX errors=%d\n"},
    {kBoth, "  errors: ddf_read=%d  ddf_write=%d  recovery=%d mismatch=%d\n"},
    {kLog, "  errors: invalid_lun_call=%u\n"},
    {kDebug, "  ddf: custom_header=%u metadata_size=0x%x ddf_found=%u foreign_found=%u\n"},
};

// The ten lines taken here are for the return log alone. For the dump this function prints nothing
// and just moves the cursor on to the settings title.
void zid_identity(qx_settings_out& out, line_table& t, zid* z) {
    say(out, t);
    // fixed() writes to whichever output is set without looking at the table, so it has to depend
    // on say(); otherwise the dump would get the bare vendor text. The vendor ends with a blank
    // and not a line feed because the two vendor ids follow on the same line.
    if (say(out, t)) fixed(out, z->vendor, QX_VENDOR_CHARS, ' ');
    say(out, t, (unsigned)z->vendor_id[0], (unsigned)z->vendor_id[1]);
    if (say(out, t)) fixed(out, z->product, QX_PRODUCT_CHARS, '\n');
    if (say(out, t)) fixed(out, z->rev, QX_REV_CHARS, '\n');
    if (say(out, t)) fixed(out, z->serialnum, QX_SERIAL_CHARS, '\n');
    say(out, t);
    say(out, t, (unsigned)z->default_page_size, (unsigned)z->default_page_size, QX_DEFAULT_SECTOR_BYTES);
    say(out, t, (unsigned)z->default_max_transfer_size, (unsigned)z->default_max_transfer_size);
    say(out, t, (unsigned)z->default_max_metadata_size, (unsigned)z->default_max_metadata_size);
}

void zid_state(qx_settings_out& out, line_table& t, zid* z) {
    // Two table lines, one for each output, take the same argument. Both calls are needed: each
    // output prints one of them and steps over the other.
    say(out, t, (void*)z);
    say(out, t, (void*)z);
    // The byte is widened through int8_t so that a stored 0xFF shows as -1 and not 255.
    // init_complete and run are treated the same way below.
    say(out, t, (int)(int8_t)z->controller_type);
    say(out, t);
    say(out, t, (unsigned)z->mode, (unsigned)z->numt, (unsigned)z->numv, (unsigned)z->nump);
    say(out, t, (unsigned)z->numt_f, (unsigned)z->numv_f, (unsigned)z->nump_f, (unsigned)z->nump_left, (unsigned)z->nump_used);
    say(out, t, (int)z->luns, (unsigned)z->nump_added, (unsigned)z->nump_missing);
    say(out, t, (unsigned)z->nump_unconfig, (unsigned)z->nump_config, (unsigned)z->nump_foreign);
    say(out, t, (int)z->tiering, (int)(int8_t)z->init_complete, (int)z->meta_hdr);
    // Another pair with one line for each output. The dump shows the timer here; the report has it
    // further down beside the pscan calls, so its own line leaves it out.
    say(out, t, (int)z->timer, (int)z->stop_on_error, (int)(int8_t)z->run, (int)z->updating_meta);
    say(out, t, (int)z->stop_on_error, (int)(int8_t)z->run, (int)z->updating_meta);
    say(out, t, (unsigned)z->bios_int13, (int)z->bios_rev[0], (int)z->bios_rev[1], (int)z->bios_rev[2], (int)z->save,
        (int)z->auto_setup);
    say(out, t);
    say(out, t, (unsigned)z->pscan_calls, (int)z->timer);
    say(out, t, (int)z->log_call_active);
    // Prints the heading of the device lists. The lists themselves must come next, which
    // qx_settings_zid sees to.
    say(out, t);
}

void zid_pd_order(qx_settings_out& out, zid* z) {
    out.print("  pd_order=     { ");
    // Counts the entries printed, not the slots visited, so the lines break evenly even when
    // pd_order has gaps.
    uint32_t shown = 0;
    for (uint32_t i = 0; i < QX_MAX_PDISKS; i++) {
        if (z->pd_order[i] == QX_NO_REF) continue;
        out.print("%d:%2x ", (int)i, (unsigned)z->pd_order[i]);
        // With 20 entries set, the break comes after the 16th and 4 follow on the second line.
        // With exactly 16 the closing brace stands alone on the new line.
        if (++shown % QX_PD_ORDER_PER_LINE == 0) out.print("\n                 ");
    }
    out.print("}\n");
}

void zid_luns(qx_settings_out& out, zid* z) {
    out.print("  lun_disks={");
    // The table pointer is part of the loop condition, so a root without host LUNs gives an empty
    // list and is not dereferenced.
    for (uint32_t i = 0; z->hluns && i < QX_MAX_HLUNS; i++) {
        const hlun& h = z->hluns[i];
        if (h.status == QX_NONE) continue;
        // The type decides which of the three numbers is meaningful: LUN 2 on tDisk 0 prints "2:T0
        // ". A type outside the three still shows its slot, with "~~~" in place of a target.
        switch (h.type) {
        case QX_LUN_TDISK: out.print("%d:T%d ", (int)i, (int)h.t); break;
        case QX_LUN_VDISK: out.print("%d:V%d ", (int)i, (int)h.v); break;
        case QX_LUN_PDISK: out.print("%d:D%d ", (int)i, (int)h.p); break;
        default: out.print("%d:~~~ ", (int)i); break;
        }
    }
    out.print("}\n");
    out.print("  lun_status={");
    // Uses the same rule for empty slots as the list above, so an entry can be matched with its
    // target by the slot number.
    for (uint32_t i = 0; z->hluns && i < QX_MAX_HLUNS; i++)
        if (z->hluns[i].status != QX_NONE) out.print("%d:%2X ", (int)i, (unsigned)z->hluns[i].status);
    out.print("}\n");
}

void zid_lists(qx_settings_out& out, zid* z) {
    zid_pd_order(out, z);
    // The arrays do not share one mark for empty: the active lists are filtered by QX_NONE, the
    // found lists by QX_NO_REF. A new list needs the mark its own array uses.
    list32(out, "  active_vdisks={", z->active_vdisks, QX_MAX_VDISKS, QX_NONE, "%d:%2x ");
    list32(out, "  vdisks_found={", z->vdisks_found, QX_MAX_VDISKS, QX_NO_REF, "%d:%2x ");
    list32(out, "  active_mddisks={", z->active_mddisks, QX_MAX_VDISKS, QX_NONE, "%d:%d ");
    list32(out, "  active_mddisks_status={", z->active_mddisks_status, QX_MAX_VDISKS, QX_NONE, "%d:%2x ");
    list32(out, "  active_tDrives={", z->active_tdisks, QX_MAX_TDISKS, QX_NONE, "%d:%2x ");
    list32(out, "  tDrives_found={", z->tdisks_found, QX_MAX_TDISKS, QX_NO_REF, "%d:%X ");
    zid_luns(out, z);
}

}  // namespace

// Expects a valid `z`. One sequence of calls serves both outputs; the table decides which lines
// each of them shows.
void qx_settings_zid(qx_settings_out& out, zid* z) {
    line_table t = table(kZid);
    zid_identity(out, t, z);
    zid_state(out, t, z);
    // The lists belong between their heading and the boot references. They take no table lines, so
    // leaving them out for the dump does not move the cursor.
    if (!out.debug) zid_lists(out, z);
    say(out, t, (unsigned)z->boot_tier_ref, (unsigned)z->boot_pdisk_ref);
    say(out, t);
    say(out, t, (unsigned long long)z->qx_zid_flags, (int)z->errors);
    say(out, t, (int)z->ddf_read, (int)z->ddf_write, (int)z->recovery, (int)z->mismatch);
    say(out, t, (unsigned)z->invalid_lun_call);
    // Shown by the dump alone. Its metadata_size is the root's default_max_metadata_size, which
    // the report gives among the size limits at the top.
    say(out, t, (unsigned)z->use_custom_ddf_header, (unsigned)z->default_max_metadata_size, (unsigned)z->ddf_found_own,
        (unsigned)z->ddf_found_foreign);
    QX_ASSERT(t.next == t.count);
}

// A missing root gives an empty report without a message, as with the pDisk report.
void qx_user_show_zid_settings(zid* z) {
    if (!z) return;
    qx_settings_out out;
    qx_settings_zid(out, z);
}
