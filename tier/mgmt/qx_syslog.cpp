// State dumps: the engine's records written to the debug output in readable form, and the name helpers
// the commands match drive names with. Every dump is a run of print calls and keeps no state; all but
// the metadata-entry lists and the error summary go through the level-gated print.
#include <cstdio>
#include <cstring>

#include "qx_ddf.h"
#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_syslog_line.h"
#include "qx_vmap.h"

namespace {

// Upper bound for name reads and for the widths given to print_field. Local name and field buffers
// are sized from it, so raising it alone changes how far callers' fields are read.
#define QX_NAME_MAX 40u
#define QX_HEX_DUMP_LINE_BYTES 16u
#define QX_HEX_DUMP_MAX_LINES 256u
#define QX_SECTOR_BYTES 512u
#define QX_HIST_DUMP_TIER1 1u
#define QX_CYCLE_DETAIL_LEVEL 3
#define QX_CYCLE_SUMMARY_LEVEL 2
#define QX_CYCLE_PAGES 3u

// A blank ends a name just as NUL does, so blank-padded fields and terminated strings are measured
// alike.
bool name_end(char c) { return c == ' ' || c == 0; }
// In ASCII this range takes in digits, both letter cases and the punctuation between them such as
// '_' and ':'. Blank, '-' and '.' fall below it and do not count as name characters.
bool name_char(char c) { return c >= '0' && c <= 'z'; }
char printable(uint8_t c) { return c >= 0x20 && c <= 0x7E ? (char)c : ' '; }

// Entries of the promote history ring that its block holds.
uint32_t ring_size(const tdisk* td) {
    // Without an entry block the size is 0, which makes the loops over the ring run zero times.
    // The configured depth is clamped, so no index goes past QX_PROMOTE_HIST_MAX entries.
    const qx_promote_history& h = td->promote_hist;
    if (!h.entries) return 0;
    return h.hdepth < QX_PROMOTE_HIST_MAX ? h.hdepth : QX_PROMOTE_HIST_MAX;
}

// The entry the next promote writes; the ring keeps its position in words.
uint32_t ring_next(const tdisk* td) {
    uint32_t n = ring_size(td);
    // Dividing by the words per entry turns the word position into an entry number. A position at
    // or past the end counts as entry 0, so the result is a valid index whenever the ring is not
    // empty.
    uint32_t at = td->promote_hist.history_index / QX_HIST_WORDS;
    return at < n ? at : 0;
}

// Reads the first seven words of the entry, in the column order of the headings printed by the two
// history dumps. The values are hexadecimal; only the index is decimal.
void print_history_entry(const uint32_t* e, uint32_t i, char mark, bool with_mark) {
    if (with_mark)
        qx_printk_level("%c[%2d] %7x   %3x       %7x   %3x %7x   %7x    %7x\n", mark, (int)i, e[0], e[1], e[2], e[3], e[4],
                        e[5], e[6]);
    else
        qx_printk_level("[%2d] %7x   %3x       %7x   %3x %7x   %7x    %7x\n", (int)i, e[0], e[1], e[2], e[3], e[4], e[5],
                        e[6]);
}

uint32_t page_count(tdisk* td, uint32_t tp, uint32_t id) {
    // The page number comes from queue entries, so it is checked here before the statistics are
    // asked for. An out-of-range page and a negative result both show as 0.
    if (tp >= td->maxpages) return 0;
    int64_t v = qx_get_tpage_stats(td, tp, id);
    return v < 0 ? 0 : (uint32_t)v;
}

// Returns the snprintf count so that the caller can append after it. One side takes at most 46
// characters: 8 for the page, 10 for the value, 8 for each of three counts and 4 blanks.
int print_queue_side(char* out, size_t room, tdisk* td, uint32_t tp, uint32_t value) {
    return snprintf(out, room, "%7x %3u %8x %8x %8x", tp, value, page_count(td, tp, 1), page_count(td, tp, 3),
                    page_count(td, tp, 5));
}

// The detail of a promote cycle: the first pages of one queue with their values and the head's counts.
void print_cycle_pages(tdisk* td, const char* title, const uint32_t* pages, const uint32_t* values, uint32_t tier) {
    // At most three pages are shown, fewer when the queue is shallower. The longest line is 27
    // characters of title and tier plus three entries of 22, 93 in all, so the unchecked running
    // offset k stays inside the buffer.
    uint32_t n = td->promote_q.qdepth < QX_CYCLE_PAGES ? td->promote_q.qdepth : QX_CYCLE_PAGES;
    if (!pages || !values || n == 0) return;
    char line[160];
    int k = snprintf(line, sizeof line, "   %s (tier %u):", title, tier);
    for (uint32_t i = 0; i < n; i++) k += snprintf(line + k, sizeof line - k, " 0x%x:%u", pages[i], values[i]);
    qx_printk_level("%s\n", line);
    uint32_t tp = pages[0];
    // The tier lookup is skipped for a page outside the drive. The -1 then also keeps vdiskmap
    // from being indexed below, where only tiers 0 and 1 are accepted and anything else prints
    // vdisk=-1.
    int32_t t = tp < td->maxpages ? qx_tpage_get_tier(td, tp) : -1;
    qx_printk_level("      reads=%u writes=%u blocks=%u vdisk=%d\n", page_count(td, tp, 1), page_count(td, tp, 3),
                    page_count(td, tp, 5), t < 0 || t > 1 ? -1 : (int)td->vdiskmap[t]);
}

}  // namespace

// ---- names ----------------------------------------------------------------------------------------

int32_t qx_name_length(const char* name) {
    // The result counts the terminator: "disk1" gives 6 and a full 40-character field gives 41. 0
    // is kept for a null pointer, an empty name or one that starts with a blank.
    if (!name || name_end(name[0])) return 0;
    uint32_t n = 0;
    while (n < QX_NAME_MAX && !name_end(name[n])) n++;
    return (int32_t)n + 1;
}

// Contract: names are fields of at most 40 characters, read no further than their first NUL. Positions
// run over the longer name's length, past a blank too; a position where only one of the names has a name
// character counts as a difference, so a name never matches a longer one.
int32_t qx_name_compare(const char* a, const char* b) {
    int32_t la = qx_name_length(a), lb = qx_name_length(b);
    // -1 means that one of the names is missing, which differs from 0 for two names that do not
    // match. Callers have to test for 1, since -1 is also true.
    if (la == 0 || lb == 0) return -1;
    // Because the lengths include the terminator, the end position is compared too: "ab" and "abc"
    // give 3 and 4, and position 2 finds the end against 'c' and returns 0. Two full fields give
    // 41, which is cut back to 40 to stay inside them.
    uint32_t n = (uint32_t)(la > lb ? la : lb);
    if (n > QX_NAME_MAX) n = QX_NAME_MAX;
    bool a_ended = false, b_ended = false;
    for (uint32_t i = 0; i < n; i++) {
        // The flag is tested before the character, so once a NUL has been seen that name is not
        // read again. This matters when the other name is longer and the loop goes on past the end
        // of the shorter string.
        a_ended = a_ended || a[i] == 0;
        b_ended = b_ended || b[i] == 0;
        char ca = a_ended ? 0 : a[i], cb = b_ended ? 0 : b[i];
        bool ia = name_char(ca), ib = name_char(cb);
        // Two characters outside the name range count as equal, whichever they are. That lets a
        // blank-padded field match a terminated string: "ab " and "ab" meet as blank against NUL
        // at position 2 and return 1.
        if (ia != ib || (ia && ca != cb)) return 0;
    }
    return 1;
}

// ---- small printers ----------------------------------------------------------------------------------

void qx_syslog_print_dhms(uint64_t ms) {
    // Milliseconds are cut off, not rounded. For example 90061000 ms is 90061 s and prints
    // 1d:1h:1m:1s. No newline is added, so the caller can continue the line.
    uint64_t s = ms / 1000;
    qx_printk_level("%llud:%lluh:%llum:%llus", (unsigned long long)(s / 86400), (unsigned long long)(s / 3600 % 24),
                    (unsigned long long)(s / 60 % 60), (unsigned long long)(s % 60));
}

// The width is a minimum: "abc" with width 5 gets two blanks before the end character, while
// longer text is printed in full up to 254 characters. Null text prints as blanks.
void qx_syslog_print_text(const char* text, char end, uint32_t width) {
    char line[256];
    // The two bytes held back are for the end character and the NUL. strnlen also bounds the read
    // when the text has no terminator within that length.
    uint32_t len = text ? (uint32_t)strnlen(text, sizeof line - 2) : 0;
    uint32_t n = len > width ? len : width;
    if (n > sizeof line - 2) n = sizeof line - 2;
    for (uint32_t i = 0; i < n; i++) line[i] = i < len ? printable((uint8_t)text[i]) : ' ';
    line[n] = end;
    line[n + 1] = 0;
    qx_printk_level("%s", line);
}

namespace {
// Unlike the text printer this reads exactly width bytes and does not stop at a NUL, which shows
// as a blank. The '*' marks where the field ends, so trailing blanks can be seen. The width must
// not exceed QX_NAME_MAX, because the buffer adds room only for the '*', the end character and the
// NUL.
void print_field(const char* field, uint32_t width, char end) {
    char line[QX_NAME_MAX + 3];
    for (uint32_t i = 0; i < width; i++) line[i] = field ? printable((uint8_t)field[i]) : ' ';
    line[width] = '*';
    line[width + 1] = end;
    line[width + 2] = 0;
    qx_printk_level("%s", line);
}
}  // namespace

void qx_syslog_print_field40(const char* field, char end) { print_field(field, 40, end); }
void qx_syslog_print_field20(const char* field, char end) { print_field(field, 20, end); }
void qx_syslog_print_field8(const char* field, char end) { print_field(field, 8, end); }

// One print per line's worth of bytes, so a reader sees them together.
void qx_syslog_print_hex_bytes(const uint8_t* bytes, uint32_t n, char end) {
    qx_syslog_line l;
    // A null pointer skips the loop, leaving just the end character to print.
    for (uint32_t i = 0; bytes && i < n; i++) {
        // Flushes early enough that two more hex digits and a NUL still fit in the line.
        if (l.len + 2 >= QX_SYSLOG_LINE_BYTES) l.flush();
        l.add("%X", (unsigned)bytes[i]);
    }
    l.add("%c", end);
    l.flush();
}

// 16 bytes a line, at most 256 lines; a dump that reaches the cap says so. A last line of fewer bytes
// keeps its character column where the full lines have it.
void qx_syslog_hex_dump_bytes(const char* title, const uint8_t* buffer, uint32_t bytes) {
    qx_printk_level("%s\n", title ? title : "");
    if (!buffer) return;
    // The sum is 64-bit because rounding up a byte count close to the 32-bit limit would wrap to a
    // tiny number of lines.
    uint64_t lines = ((uint64_t)bytes + QX_HEX_DUMP_LINE_BYTES - 1) / QX_HEX_DUMP_LINE_BYTES;
    uint64_t shown = lines < QX_HEX_DUMP_MAX_LINES ? lines : QX_HEX_DUMP_MAX_LINES;
    for (uint32_t l = 0; l < shown; l++) {
        uint32_t at = l * QX_HEX_DUMP_LINE_BYTES;
        // For 20 bytes the second line starts at 16 and has 4 left. The other 12 cells are filled
        // with three blanks each, and the buffer is not read past its end.
        uint32_t here = bytes - at < QX_HEX_DUMP_LINE_BYTES ? bytes - at : QX_HEX_DUMP_LINE_BYTES;
        const uint8_t* p = buffer + at;
        // The highest offset shown is 255 * 16 = 4080, ff0 in hex, so the prefix takes 7
        // characters. With 48 for the cells, 2 blanks, 16 characters and the NUL a full line needs
        // 74 of these 76 bytes.
        char line[8 + 3 * QX_HEX_DUMP_LINE_BYTES + 2 + QX_HEX_DUMP_LINE_BYTES + 2];
        int n = snprintf(line, sizeof line, "[%03x]: ", at);
        for (uint32_t i = 0; i < QX_HEX_DUMP_LINE_BYTES; i++)
            n += i < here ? snprintf(line + n, sizeof line - n, "%02x ", p[i]) : snprintf(line + n, sizeof line - n, "   ");
        n += snprintf(line + n, sizeof line - n, "  ");
        for (uint32_t i = 0; i < here; i++) line[n++] = p[i] >= 0x20 && p[i] <= 0x7E ? (char)p[i] : '.';
        line[n] = 0;
        qx_printk_level("%s\n", line);
    }
    // The test includes equality, so a buffer of exactly 4096 bytes is printed whole and still
    // gets the limit line.
    if (lines >= QX_HEX_DUMP_MAX_LINES) qx_printk_level("*** limited to %d lines printed\n", (int)QX_HEX_DUMP_MAX_LINES);
}

// 32 lines per sector.
void qx_syslog_hex_dump(const char* title, const uint8_t* buffer, uint32_t sectors) {
    // Widened before multiplying, since from 8388608 sectors on the byte count no longer fits 32
    // bits.
    uint64_t bytes = (uint64_t)sectors * QX_SECTOR_BYTES;
    // The cap is 4096 bytes, which is eight sectors. Nine sectors are passed on as 4112 bytes, or
    // 257 lines, of which 256 are shown.
    uint64_t most = (uint64_t)QX_HEX_DUMP_MAX_LINES * QX_HEX_DUMP_LINE_BYTES;
    // Past the cap only the limit line shows: the count is cut to the cap plus one line.
    qx_syslog_hex_dump_bytes(title, buffer, (uint32_t)(bytes > most ? most + QX_HEX_DUMP_LINE_BYTES : bytes));
}

// ---- request mapping, errors, metadata entries ----------------------------------------------------------

void qx_syslog_curvmap(const curvmap* cv) {
    if (!cv) {
        qx_printk_level("*** error - invalid curvmap pointer %p trying to dump vmap\n", (const void*)cv);
        return;
    }
    qx_printk_level("Pagemap (curvmap) dump\n");
    qx_printk_level("  td=%d,tl=%llx,ta=%llx,tp=%x,tpo=%x,sz=%u,rw=%d\n", (int)cv->td, (unsigned long long)cv->tl,
                    (unsigned long long)cv->ta, cv->tp, cv->tpo, (unsigned)cv->sz, (int)cv->rw);
    qx_printk_level("  vd=%d,vl=%llx,va=%llx,vp=%x,veop=%llx\n", (int)cv->vd, (unsigned long long)cv->vl,
                    (unsigned long long)cv->va, cv->vp, (unsigned long long)cv->veop);
    qx_printk_level("  pd=%lu,pr=%lx,pn=%u,pl=%llx,pa=%llx,psz=%llx\n", (unsigned long)cv->pd, (unsigned long)cv->pr,
                    (unsigned)cv->pn, (unsigned long long)cv->pl, (unsigned long long)cv->pa,
                    (unsigned long long)cv->psz);
    qx_printk_level("  sp=%x ep=%x n=%u cp=%d\n", cv->sp, cv->ep, cv->n, (int)cv->cp);
}

void qx_syslog_zid_errors(zid* z) {
    if (!z) return;
    uint32_t n = z->ddf_read + z->ddf_write + z->mismatch + z->vmap + z->mem;
    // Silent when the five counters add up to zero. The counters are only read here, so a repeated
    // call reports the same totals again.
    if (!n) return;
    qx_printk("qx_tier: *** %d zid error%s ddf_rd=%d ddf_wr=%d vmap=%d mem=%d mismatch=%d\n", (int)n, n == 1 ? ":" : "s:",
              (int)z->ddf_read, (int)z->ddf_write, (int)z->vmap, (int)z->mem, (int)z->mismatch);
}

void qx_syslog_active_vd_entries(const ddf_vd_entry* entries, uint32_t count) {
    qx_printk("        Active VD Entries:\n");
    if (!entries) return;
    // The caller's count is cut to the table maximum, so a bad count read from metadata cannot run
    // the loop past it.
    if (count > QX_MAX_VDISKS) count = QX_MAX_VDISKS;
    for (uint32_t i = 0; i < count; i++) {
        const ddf_vd_entry& e = entries[i];
        // An empty GUID marks an unused slot. The printed index is the slot number, so gaps in the
        // list are normal.
        if (qx_ddf_guid_is_empty(e.guid)) continue;
        qx_printk("          [%d] num=%x type=%x state=%x init_state=%x ref=%x ", (int)i, (unsigned)e.number,
                  (unsigned)e.type, (unsigned)e.state, (unsigned)e.init_state, qx_ddf_guid_ref(e.guid));
        qx_ddf_print_guid(0, e.guid);
    }
}

// ---- a tiered drive ---------------------------------------------------------------------------------------

void qx_syslog_tdisk_debug_ext(tdisk* td) {
    if (!td) {
        qx_printk_level("*** error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    qx_printk_level("Extended tdisk debug info:\n");
    qx_printk_level("  Global tDisk\n");
    qx_printk_level("    curvmap=%p sector_buf=%p xfer_page_buffer=%p page_buffer=%p\n", (void*)td->cvmap,
                    (void*)td->sector_buf, (void*)td->xfer_page_buffer, (void*)td->page_buffer);
    qx_printk_level("    touched=%p rd_touched=%p wr_touched=%p scanrd=%p scanwr=%p\n",
                    (void*)td->global_touched_pregion_map, (void*)td->rd_touched_pregion_map,
                    (void*)td->wr_touched_pregion_map, (void*)td->scanrdpregionmap, (void*)td->scanwrpregionmap);
    qx_printk_level("  Page Arrays:\n");
    qx_printk_level("    vpagemap=%p vdevmap=%p pagereads=%p pagewrites=%p\n", (void*)td->vpagemap, (void*)td->vdevmap,
                    td->pagereads.ptr(), td->pagewrites.ptr());
    qx_printk_level("    pageblockcount=%p pagewrblockcount=%p pagelowactivityweight=%p\n", td->pageblockcount.ptr(),
                    td->pagewrblockcount.ptr(), (void*)td->pagelowactivityweight);
    // The region count is clamped before it is used as an index into the per-region tables.
    uint32_t regions = td->vmap_numregions < QX_VMAP_MAX_REGIONS ? td->vmap_numregions : QX_VMAP_MAX_REGIONS;
    for (uint32_t r = 0; r < regions; r++) {
        // Each table is tested on its own, so a drive with only some of them allocated can still
        // be dumped. Only pointers are printed; the page data behind them is not read.
        if (td->vpagemap) qx_printk_level("      vpagemap[%d]: ptr=%p\n", (int)r, (void*)td->vpagemap[r]);
        if (td->vdevmap) qx_printk_level("      vdevmap[%d]: ptr=%p\n", (int)r, (void*)td->vdevmap[r]);
        if (td->pagereads) qx_printk_level("      pagereads[%d]: ptr=%p\n", (int)r, td->pagereads[r].ptr());
        if (td->pagewrites) qx_printk_level("      pagewrites[%d]: ptr=%p\n", (int)r, td->pagewrites[r].ptr());
        if (td->pageblockcount) qx_printk_level("      pageblockcount[%d]: ptr=%p\n", (int)r, td->pageblockcount[r].ptr());
        if (td->pagewrblockcount)
            qx_printk_level("      pagewrblockcount[%d]: ptr=%p\n", (int)r, td->pagewrblockcount[r].ptr());
        if (td->pagelowactivityweight)
            qx_printk_level("      pagelowactivityweight[%d]: ptr=%p\n", (int)r, (void*)td->pagelowactivityweight[r]);
    }
}

// Detail by the drive's debug level: 3 the queue heads, 2 one line of them, below 2 nothing.
void qx_syslog_promote_cycle(tdisk* td) {
    if (!td) {
        qx_printk_level("*** error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    if (td->debug < QX_CYCLE_SUMMARY_LEVEL) return;
    const qx_promote_q& q = td->promote_q;
    qx_printk_level("qx_pscan: Promote cycle complete, exit state: %u\n", qx_stat_get(td->State));
    if (td->debug >= QX_CYCLE_DETAIL_LEVEL) {
        // The most accessed queue is shown with tier 1 and the least accessed one with tier 0. The
        // tier is only part of the title; the vdisk in the detail line comes from looking up the
        // head page.
        print_cycle_pages(td, "Most accessed", q.ma_tpages, q.ma_weights, QX_HIST_DUMP_TIER1);
        qx_printk_level("   Least AR for Promotes = %d, %llu next update in %d\n", (int)td->curprregion,
                        (unsigned long long)td->lowactregval, (int)td->scan_countdown);
        print_cycle_pages(td, "Least accessed", q.la_tpages, q.la_weights, 0);
    } else if (q.ma_tpages && q.ma_weights && q.la_tpages && q.la_weights && q.qdepth) {
        // Reads element 0 of all four arrays, which is why the condition asks for every array and
        // a nonzero depth.
        qx_printk_level("   MAP: 0x%lx:%lu   LAP: 0x%lx:%lu   PR:%u\n", (unsigned long)q.ma_tpages[0],
                        (unsigned long)q.ma_weights[0], (unsigned long)q.la_tpages[0], (unsigned long)q.la_weights[0],
                        td->curprregion);
    }
    // Reached at both detail levels, so the promote counts or the disabled notice follow either
    // form.
    if (td->on)
        qx_printk_level("   Promotes Available = %u, Completed = %lu, New = %d [threshold=%lu]\n", td->avail,
                        (unsigned long)td->count, (int)td->new_, (unsigned long)td->threshold);
    else
        qx_printk_level("   Promotes Disabled\n");
}

void qx_syslog_promote_history(tdisk* td) {
    if (!td) {
        qx_printk_level("*** error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    // An empty ring gives a size of 0, and then only the headings and the legend appear. The size
    // in the title is the configured depth and can be larger than the number of rows.
    uint32_t n = ring_size(td), next = ring_next(td);
    qx_printk_level("Promote History (Q size=%d):\n", (int)td->promote_hist.hdepth);
    qx_printk_level("idx    ma_page ma_val <-> la_page  la_val  ma_reads  ma_writes  ma_blks\n");
    // Rows come in storage order, not by age. The star marks the slot the next promote overwrites,
    // which in a full ring is the oldest entry.
    for (uint32_t i = 0; i < n; i++)
        print_history_entry(td->promote_hist.entries + (uint64_t)i * QX_HIST_WORDS, i, i == next ? '*' : ' ', true);
    qx_printk_level("* - next\n");
}

// Newest first, as many as asked for, never more than were promoted or than the ring holds.
void qx_syslog_recent_promotes(tdisk* td, int32_t n) {
    if (!td) {
        qx_printk_level("*** error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    if (td->count == 0) {
        qx_printk_level("Total Promote Count is zero\n");
        return;
    }
    qx_printk_level("Total Promote Count: %u   Maxpages: Ox%x(%u)  Pages Requested: %d\n", td->count, td->maxpages,
                    td->maxpages, (int)n);
    uint32_t size = ring_size(td);
    if (size == 0) {
        qx_printk_level("No Recent Promote History\n");
        return;
    }
    // A request below 1 means the whole ring. That test comes first, so a negative number never
    // reaches the unsigned cast.
    uint32_t want = n < 1 || (uint32_t)n > size ? size : (uint32_t)n;
    // Keeps slots that were never written out of the list: with a ring of 8, 5 promotes and a
    // request of 0, the result is 5.
    if (want > td->count) want = td->count;
    // The newest entry sits just before the next one to be written. Adding size first keeps the
    // unsigned subtraction from wrapping: with size 8 and next 0 it gives 7. The early return for
    // an empty ring also protects the modulo from a zero divisor.
    uint32_t newest = (ring_next(td) + size - 1) % size;
    const uint32_t* entries = td->promote_hist.entries;
    // Page numbers run below maxpages, so that value in the first word stands for an entry without
    // a promote. Only the newest entry is checked.
    if (entries[(uint64_t)newest * QX_HIST_WORDS] == td->maxpages) {
        qx_printk_level("No Recent Promote History\n");
        return;
    }
    qx_printk_level("Last %d  Promote History Entries:\n", (int)want);
    qx_printk_level("idx  ma_page ma_val <-> la_page  la_val  ma_reads  ma_writes  ma_blks\n");
    // Steps backwards and wraps from slot 0 to the last one. Since want is at most size, no slot
    // is printed twice.
    for (uint32_t k = 0, i = newest; k < want; k++, i = (i + size - 1) % size)
        print_history_entry(entries + (uint64_t)i * QX_HIST_WORDS, i, ' ', false);
}

void qx_syslog_promote_queues(tdisk* td) {
    if (!td) {
        qx_printk_level("*** error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    const qx_promote_q& q = td->promote_q;
    qx_printk_level("Promote Count = %u, Available = %d, LastNew = %d, Threshold = %u\n", td->count, (int)td->avail,
                    (int)td->last_new, td->threshold);
    qx_printk_level("Promote Qs (size=%d):\n", (int)q.qdepth);
    qx_printk_level(" pri    map    mav    mard     mawr   mablks     lap    lav    lard     lawr   lablks\n");
    qx_printk_level("-------------------------------------------------------------------------------------\n");
    // The counters and headings above are printed even when a queue array is missing; only the
    // rows need all four.
    if (!q.ma_tpages || !q.ma_weights || !q.la_tpages || !q.la_weights) return;
    uint32_t n = q.qdepth < QX_PROMOTE_Q_MAX_DEPTH ? q.qdepth : QX_PROMOTE_Q_MAX_DEPTH;
    for (uint32_t i = 0; i < n; i++) {
        char line[128];
        int k = snprintf(line, sizeof line, "%4d ", (int)i);
        // Both halves are appended to one buffer so that each row is a single print. With 46
        // characters a side the row fits in 128 bytes even with the widest values.
        k += print_queue_side(line + k, sizeof line - k, td, q.ma_tpages[i], q.ma_weights[i]);
        k += snprintf(line + k, sizeof line - k, " | ");
        print_queue_side(line + k, sizeof line - k, td, q.la_tpages[i], q.la_weights[i]);
        qx_printk_level("%s\n", line);
    }
}

// ---- metadata entries, page bounds, region bitmaps, attached members ---------------------------------------

void qx_syslog_active_pd_entries(const ddf_pd_entry* entries, uint32_t count) {
    qx_printk("        Active PD Entries:\n");
    if (!entries) return;
    if (count > QX_MAX_PDISKS) count = QX_MAX_PDISKS;
    // Slots whose reference is QX_NO_REF are unused and skipped; the index shown remains the slot
    // number.
    for (uint32_t i = 0; i < count; i++)
        if (entries[i].ref != QX_NO_REF)
            qx_printk("          [%d] ref=%x type=%x state=%x\n", (int)i, entries[i].ref, (unsigned)entries[i].type,
                      (unsigned)entries[i].state);
}

// The first two and the last two pages of the drive with their tier and tier page.
void qx_syslog_tpage_bounds(tdisk* td) {
    if (!td) {
        qx_printk_level("*** error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    // Must come before the subtraction, which would wrap for a drive without pages.
    if (td->pages == 0) return;
    // With one page last is 0 and last - 1 wraps to 0xFFFFFFFF; the range test in the loop drops
    // it. With two pages the labels overlap, and pages 0 and 1 are each printed twice.
    uint32_t last = td->pages - 1;
    const struct {
        const char* label;
        uint32_t tp;
    } bounds[] = {{"tpage 0", 0}, {"tpage 1", 1}, {"tpage max-1", last - 1}, {"tpage max", last}};
    for (const auto& b : bounds) {
        if (b.tp > last || b.tp >= td->maxpages) continue;  // a drive of one page has no second
        qx_printk_level("         %-12s=> %x :: %x\n", b.label, (unsigned)qx_tpage_get_tier(td, b.tp),
                        qx_tpage_get_vpage(td, b.tp));
    }
}

namespace {
#define QX_BITMAP_PRINT_MAX 240u  // region bits that fit one printed line

// Regions past the cap are left out of both bitmap printers. The cap is a multiple of 8, so the
// hex form ends on a whole byte: 30 bytes, 60 digits.
uint32_t bitmap_regions(const tdisk* td) {
    return td->numpr < QX_BITMAP_PRINT_MAX ? td->numpr : QX_BITMAP_PRINT_MAX;
}
}  // namespace

void qx_syslog_print_bits(tdisk* td, const uint8_t* bitmap) {
    if (!td || !bitmap) return;
    char line[QX_BITMAP_PRINT_MAX + 1];
    uint32_t n = bitmap_regions(td);
    for (uint32_t i = 0; i < n; i++) {
        // Highest region first, so region 0 ends up at the right. With 10 regions the first
        // character is region 9, which is bit 1 of byte 1.
        uint32_t r = n - 1 - i;
        line[i] = bitmap[r / 8] & (1u << (r % 8)) ? '1' : '0';
    }
    line[n] = 0;
    qx_printk("%s\n", line);
}

void qx_syslog_print_bitmap_hex(tdisk* td, const uint8_t* bitmap) {
    if (!td || !bitmap) return;
    char line[2 * (QX_BITMAP_PRINT_MAX / 8) + 1];
    // Rounds up to whole bytes: 10 regions take 2 bytes, printed as byte 1 and then byte 0, the
    // same direction as the bit line. Unused high bits of the last byte appear as stored.
    uint32_t bytes = (bitmap_regions(td) + 7) / 8, k = 0;
    for (uint32_t i = 0; i < bytes; i++) k += (uint32_t)snprintf(line + k, sizeof line - k, "%02x", bitmap[bytes - 1 - i]);
    line[k] = 0;
    qx_printk_level("%s\n", line);
}

namespace {
#define QX_GIB_SHIFT 30u

enum class attach_section { drive, standalone, unconfigured };

bool in_section(const pdisk& pd, attach_section s) {
    bool configured = pd.status == QX_PD_CONFIGURED;
    // A disk counts as owned by a drive if its tnum is a valid drive index or the offline marker,
    // so members of an offline drive stay in the drive section. A configured disk with any other
    // tnum is listed as standalone.
    bool drive_owner = (pd.tnum >= 0 && pd.tnum < QX_MAX_TDISKS) || pd.tnum == (int32_t)QX_OFFLINE;
    switch (s) {
    case attach_section::drive: return configured && drive_owner;
    case attach_section::standalone: return configured && !drive_owner;
    // Decided by status alone, without looking at the owner. A disk whose status passes none of
    // the three tests is not listed at all.
    default: return pd.status < QX_PD_CONFIGURED || (pd.status >= 3 && pd.status <= 6) || pd.status == QX_FAILED;
    }
}

// Each name is padded to five characters so that the media type after it lines up.
const char* bus_name(uint8_t type) {
    switch (type) {
    case QX_BUS_SATA: return "SATA ";
    case QX_BUS_SAS: return "SAS  ";
    case QX_BUS_PCI: return "PCIe ";
    default: return "???? ";
    }
}

void print_attached(const pdisk& pd, uint32_t slot) {
    char name[QX_NAME_MAX + 1];
    uint32_t n = 0;
    // The stored name may fill its array without a terminator, so the copy is bounded by both the
    // array and the buffer, and the NUL is added afterwards.
    while (n < QX_NAME_MAX && n < sizeof pd.name && !name_end(pd.name[n])) {
        name[n] = pd.name[n];
        n++;
    }
    name[n] = 0;
    // The raw size is in sectors, and a sector size of 0 falls back to the default. The shift
    // rounds down: 1953525168 sectors of 512 bytes show as 931 GiB.
    uint64_t gib = (pd.raw_size * (pd.secsize ? pd.secsize : QX_DEFAULT_SECTOR_BYTES)) >> QX_GIB_SHIFT;
    // The precisions stop the reads of vendor, product and revision at 8, 16 and 4 characters even
    // if no NUL follows. Masking to a byte makes an owner of -1 print as ff.
    qx_printk_level("  [%.2x:%.2x:%.2x] %.8s %.16s %.4s %s %4lluGiB %xh st=%d %s%s\n", (unsigned)slot,
                    (unsigned)(pd.vnum[0] & 0xFF), (unsigned)(pd.tnum & 0xFF), pd.vendor, pd.product, pd.rev, name,
                    (unsigned long long)gib, pd.ref, (int)pd.status, bus_name(pd.type),
                    pd.media == QX_MEDIA_SSD ? "SSD " : "HDD ");
}
}  // namespace

void qx_syslog_attached_devices(zid* z) {
    if (!z || !z->pdisks) {
        qx_printk_level("*** error - invalid ZID pointer %p\n", (void*)z);
        return;
    }
    // The order of this table is the order of the sections in the output.
    static const struct {
        attach_section s;
        const char* title;
    } sections[] = {{attach_section::drive, " Configured in tDisk:\n"},
                    {attach_section::standalone, " Configured in standalone vDisk:\n"},
                    {attach_section::unconfigured, " Unconfigured:\n"}};
    qx_printk_level("Attached Physical Devices [p:v:t]:\n");
    for (const auto& sec : sections) {
        qx_printk_level("%s", sec.title);
        // The whole disk table is scanned once per section, which lists each section in slot order
        // without sorting. Unused slots depend on in_section to be filtered out, and a section
        // without disks still shows its title.
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
            if (in_section(z->pdisks[p], sec.s)) print_attached(z->pdisks[p], p);
    }
}
