// The settings reports. Each report keeps its lines in one table, printed in table order; a line's
// arguments are given where it is printed, cast to the width its format names. Text fields of the records
// carry no terminator and are printed bounded by their widths.
#include "qx_settings_reports.h"

#include <cstring>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_user_print.h"

#define QX_TITLE_MIN 40u      // object names of the titles are padded to this
#define QX_VENDOR_CHARS 8u
#define QX_PRODUCT_CHARS 16u
#define QX_REV_CHARS 4u
#define QX_GIB_SHIFT 30
#define QX_MIB_SHIFT 20
#define QX_PD_ORDER_PER_LINE 16u
#define QX_100NS_PER_MS 10000u
#define QX_DEFAULT_BLOCK_BYTES 512

namespace {

// The lines of one report, taken one by one.
struct line_table {
    const char* const* lines;
    uint32_t count;
    uint32_t next;
};

template <size_t N>
line_table table(const char* const (&lines)[N]) {
    return {lines, (uint32_t)N, 0};
}

template <typename... A>
void say(line_table& t, A... args) {
    QX_ASSERT(t.next < t.count);
    if (t.next >= t.count) return;
    const char* f = t.lines[t.next++];
    if constexpr (sizeof...(A) == 0) qx_log_ret_printf("%s", f);
    else qx_log_ret_printf(f, args...);
}

// A fixed text field of `width` bytes: bytes outside 32-126 as blanks, then `end`.
void fixed(const char* text, uint32_t width, char end) {
    for (uint32_t i = 0; i < width; i++) {
        uint8_t c = (uint8_t)text[i];
        qx_log_ret_printf("%c", c >= 32 && c <= 126 ? (char)c : ' ');
    }
    qx_log_ret_printf("%c", end);
}

// An object name of a title: the field up to its width or first NUL, padded to 40, then a line feed.
template <size_t N>
void title_name(const char (&name)[N]) {
    char text[N + 1];
    memcpy(text, name, N);
    text[N] = 0;
    qx_user_print_text(text, '\n', QX_TITLE_MIN);
}

// "%s{" list head, entries "fmt" (slot, value) for each entry that is set, "}\n".
void list32(const char* head, const uint32_t* v, uint32_t n, uint32_t none, const char* fmt) {
    qx_log_ret_printf("%s", head);
    for (uint32_t i = 0; i < n; i++)
        if (v[i] != none) qx_log_ret_printf(fmt, (int)i, (unsigned)v[i]);
    qx_log_ret_printf("}\n");
}

// ---- host LUN ---------------------------------------------------------------------------------------------

const char* const kHlun[] = {
    "lun[%d] settings (ptr: %p)  ",
    "  ID:        ",
    "  Rev/SN:    ",
    "  Cfg:       size=0x%llx sector_size=%u status=%x\n",
    "             type=%d mode=%d t=%x v=%x p=%x dev_ptr=%p\n",
};

}  // namespace

void qx_user_show_hlun_settings(hlun* h) {
    if (!h) {
        qx_log_ret_printf("*** program error - invalid hlun pointer %p\n", (void*)h);
        return;
    }
    line_table t = table(kHlun);
    say(t, (int)h->lun, (void*)h);
    title_name(h->name);
    say(t);
    qx_user_print_field8(h->vendor, ' ');
    fixed(h->product, QX_PRODUCT_CHARS, '\n');
    say(t);
    fixed(h->revision, QX_REV_CHARS, ' ');
    qx_user_print_field20(h->serialnum, '\n');
    say(t, (unsigned long long)h->size, (unsigned)h->sector_size, (unsigned)h->status);
    say(t, (int)h->type, (int)h->mode, (unsigned)h->t, (unsigned)h->v, (unsigned)h->p, h->dev_ptr);
}

// ---- pDisk ------------------------------------------------------------------------------------------------

namespace {

const char* const kPdisk[] = {
    "pDisk[%d] settings (ptr: %p)\n",
    "  Ref:      ref=%x num=%x vnum=%x tnum=%x lun=%x\n",
    "  System:   name=|%.*s|\n",
    "            sysname=|%.*s|\n",
    "            fp=%p endev=%p\n",
    "            major=%d minor=%d legacy=%d\n",
    "  MBR File Partitions Detected at Startup:\n",
    "            part_type[%d]=%u, bootable[%d]=%u\n",
    "  Inquiry    :  ",
    "  SCSI       : scsi=%d:%d:%d:%d type=%d media=%d wwn=%u (%x)\n",
    "  Cfg        : config=%Xh ddf_type=%Xh type=%Xh status=%Xh foreign=%u\n",
    "               visible_to_host = %u\n",
    "  Size       : %lluGiB raw_size=%llXh cfg_size=%llXh\n",
    "               free_size=0x%llx addr_shift=%d maxaddr=0x%llx\n",
    "               secsize=%u p_sectsize=%u l_sectsize=%u lba_shift=%d\n",
    "               ddf_secsize=%d ddf_sectsize_shift=%d ddf_lba_shift=%d\n",
    "               rsvd_meta_size=0x%x active_meta_size=0x%x\n",
    "               max_transfer_size=%u split_lba=%llXh\n",
    "  Page/DDF   : pages=0x%x psize=%u excluded=%u cache_pages=%u\n",
    "               ddf_vmap_lba=0x%llx ddf_vmap_bytelen=%u\n",
    "               ddf_anchor=0x%llx ddf_anchor_offset=0x%x ddf_prihdr=0x%llx\n",
    "               ddf_cnt=0x%llx cnt_bytelen=%u ddf_state=0x%x ddf_dup=%d\n",
    "               ddf_vslog_updates=%d vmapcnt_off_mode=%u ddf_vmap_cnt_disable=%u\n",
    "               ddf_mount=%u ddf_remap_con=%u ddf_remap=%u remap_off=%llXh remap_tresh=%llXh\n",
    "               reserve_area_base_lba=%llXh\n",
    "               secondary prefs=[%Xh, %Xh]\n",
    "  Perf       : last iops check = %d\n",
    "  Partitions : num=%d, vdisk_seqnum=%d\n",
    "  DDF vdevs  : vdisks=%d tdisks=%d\n",
    " Recovery    : flags mlhc = %u,%u,%u,%u  other=%u\n",
    "             : tpages with flag set= ",
    "  Errors:   ddf_errors=%u vmap_flags=%xh vslog_errors=%xh vmap_chksum_errors=%xh\n",
    "            ddf_crc_errors=%u load_on_crc_error=%u ddf_bad_ref=%u ddf_dup_ref=%u\n",
    "            ddf_rdio_errors=%u ddf_wrio_errors=%u io_comp_errors=%u host_io_errors=%u\n",
    "            io_read_errs=%u io_write_errs=%u io_trim_errs=%u inaccess_errs=%u\n",
    "            ddf_metatimeout_errors=%u ddf_readio_busy_errors=%u ddf_writeio_busy_errors=%u\n",
    "            esp_error=%u\n",
};

#define QX_PD_PART_ENTRIES 4u
#define QX_PD_FLAGGED_TPAGES 4u

void pdisk_identity(line_table& t, pdisk* pd) {
    say(t, (unsigned)pd->ref, (unsigned)pd->num, (unsigned)pd->vnum[0], (unsigned)pd->tnum, (unsigned)pd->lun);
    say(t, (int)sizeof pd->name, pd->name);
    say(t, (int)sizeof pd->name2, pd->name2);
    say(t, pd->dev_handle, (void*)pd->vd_ptr);
    say(t, (int)pd->major, (int)pd->minor, (int)pd->legacy);
    say(t);
    uint32_t at = t.next;
    for (uint32_t i = 0; i < QX_PD_PART_ENTRIES; i++) {
        t.next = at;
        say(t, (int)i, (unsigned)pd->part_type[i], (int)i, (unsigned)pd->bootable[i]);
    }
    say(t);
    qx_log_ret_printf("vend=");
    qx_user_print_field8(pd->vendor, ' ');
    qx_log_ret_printf("prod=");
    fixed(pd->product, QX_PRODUCT_CHARS, '\n');
    qx_log_ret_printf("                rev =");
    fixed(pd->rev, QX_REV_CHARS, ' ');
    qx_log_ret_printf("snum=");
    qx_user_print_field20(pd->serialnum, '\n');
    say(t, 0, 0, 0, (int)pd->minor, (int)pd->type, (int)pd->media, (unsigned)pd->guid, (unsigned)pd->guid);
    say(t, (unsigned)pd->config, (unsigned)pd->ddf_type, (unsigned)pd->type, (unsigned)pd->status, (unsigned)pd->foreign);
    say(t, (unsigned)pd->visible_to_host);
}

void pdisk_layout(line_table& t, pdisk* pd) {
    uint64_t ss = pd->secsize ? pd->secsize : QX_DEFAULT_BLOCK_BYTES;
    say(t, (unsigned long long)((pd->raw_size * ss) >> QX_GIB_SHIFT), (unsigned long long)pd->raw_size,
        (unsigned long long)pd->cfg_size);
    say(t, (unsigned long long)pd->free_size, (int)pd->addr_shift, (unsigned long long)pd->maxaddr);
    say(t, (unsigned)pd->secsize, (unsigned)pd->p_sectsize, (unsigned)pd->logical_sectsize, (int)pd->lba_shift);
    say(t, (int)pd->ddf_secsize, (int)pd->ddf_sectsize_shift, (int)pd->lba_shift);
    say(t, (unsigned)pd->rsvd_meta_size, (unsigned)pd->active_meta_size);
    say(t, (unsigned)pd->max_transfer_size, (unsigned long long)pd->split_lba);
    say(t, (unsigned)pd->pages, (unsigned)pd->page_sectors, (unsigned)pd->exclude, 0u);
    say(t, (unsigned long long)pd->ddf_vmap_lba, (unsigned)pd->ddf_vmap_bytelen);
    say(t, (unsigned long long)pd->ddf_anchor, (unsigned)pd->ddf_anchor_offset, (unsigned long long)pd->ddf_prihdr);
    say(t, (unsigned long long)pd->ddf_cnt, (unsigned)pd->cnt_bytelen, (unsigned)pd->ddf_state, (int)pd->ddf_dup);
    say(t, 0, (unsigned)pd->vmapcnt_off_mode, (unsigned)pd->ddf_vmap_cnt_disable);
    say(t, (unsigned)pd->ddf_mount, (unsigned)pd->ddf_remap_con, (unsigned)pd->ddf_remap,
        (unsigned long long)pd->remap_off, (unsigned long long)pd->remap_tresh);
    say(t, (unsigned long long)qx_get_reserve_area_base_lba(pd));
    say(t, (unsigned)pd->secondary_pref[0], (unsigned)pd->secondary_pref[1]);
    say(t, 0);
    say(t, (int)pd->numparts, (int)pd->vdisk_seqnum);
    say(t, (int)pd->vdisks, (int)pd->tdisks);
}

void pdisk_lists(pdisk* pd) {
    list32("  vdisk_partitions={", pd->vnum, QX_PDISK_PART_SLOTS, QX_NONE, "%d:%2x ");
    qx_log_ret_printf("%s{", "  vDisk DDF entries =");
    for (uint32_t i = 0; i < QX_MAX_VDISKS; i++)
        if (pd->vrefs[i] != QX_NO_REF) qx_log_ret_printf("%d:%8X ", (int)i, (unsigned)pd->vrefs[i]);
    qx_log_ret_printf("}\n");
    qx_log_ret_printf("  tDrive_partitions={");
    if ((uint32_t)pd->tnum != QX_NONE) qx_log_ret_printf("%d:%2x ", 0, (unsigned)pd->tnum);
    qx_log_ret_printf("}\n");
    qx_log_ret_printf("%s{", "  tDisk refs (this pdisk) =");
    if (pd->pd_tref != QX_NO_REF) qx_log_ret_printf("%d:%8X ", 0, (unsigned)pd->pd_tref);
    qx_log_ret_printf("}\n");
    qx_log_ret_printf("%s{", "  tDisk DDF entries =");
    for (uint32_t i = 0; i < QX_MAX_TDISKS; i++)
        if (pd->trefs[i] != QX_NO_REF) qx_log_ret_printf("%d:%8X ", (int)i, (unsigned)pd->trefs[i]);
    qx_log_ret_printf("}\n");
}

void pdisk_errors(line_table& t, pdisk* pd) {
    say(t, (unsigned)pd->vmap_m_flag, (unsigned)pd->vmap_l_flag, (unsigned)pd->vmap_h_flag, (unsigned)pd->vmap_c_flag,
        (unsigned)pd->vmap_other_flag);
    say(t);
    for (uint32_t i = 0; i < QX_PD_FLAGGED_TPAGES; i++) qx_log_ret_printf("%X ", (unsigned)pd->vmap_flagged_tpage[i]);
    qx_log_ret_printf("\n");
    say(t, (unsigned)pd->ddf_errors, (unsigned)pd->vmap_flags, (unsigned)pd->vslog_errors,
        (unsigned)pd->vmap_chksum_errors);
    say(t, (unsigned)pd->ddf_crc, (unsigned)pd->load_on_crc_error, (unsigned)pd->ddf_bad_ref, (unsigned)pd->ddf_dup);
    say(t, (unsigned)pd->ddf_rdio_errors, (unsigned)pd->ddf_wrio_errors, (unsigned)pd->io_comp_errors,
        (unsigned)pd->host_io_errors);
    say(t, (unsigned)pd->host_io_rd_errors, (unsigned)pd->host_io_wr_errors, (unsigned)pd->host_io_trim_errors,
        (unsigned)pd->host_io_other_errors);
    say(t, (unsigned)pd->ddf_metatimeout_errors, (unsigned)pd->ddf_readio_busy_errors,
        (unsigned)pd->ddf_writeio_busy_errors);
    say(t, (unsigned)pd->esp_error);
}

}  // namespace

void qx_user_show_pdisk_settings(pdisk* pd, uint32_t slot) {
    if (!pd) return;
    line_table t = table(kPdisk);
    say(t, (int)slot, (void*)pd);
    pdisk_identity(t, pd);
    pdisk_layout(t, pd);
    pdisk_lists(pd);
    pdisk_errors(t, pd);
}

// ---- vDisk ------------------------------------------------------------------------------------------------

namespace {

const char* const kVdisk[] = {
    "vDisk[%d] %.64s settings (ptr: %p)\n",
    "  Ref:       vref=%x num=%x tnum=%x mode=%u config=%x status=%x\n",
    "  Guid:      ",
    "             ",
    "  Cfg:       nump=%d nump_f=%d rawsize=0x%llx config_size=0x%llx\n",
    "             logical_ss=%d raw_sectsize=%d sectsize=%d lba_shift=%d\n",
    "             tiernum=%d lunnum=%d auto_mount=%d media=%d\n",
    "  Page/Size: maxaddr=0x%llx capacity=%lldGiB addr_shift=%d\n",
    "             touched=%u pagesize=0x%x maxpages=0x%x excluded=%u cache_pages=%u\n",
    "  MD:        foreign=%u foreign_num=%x\n",
    "  IO Counts: RDs=0x%llx WRs=0x%llx\n",
    "             lastRDs=0x%llx lastWRs=0x%llx\n",
    "  MB Counts: RDs=0x%llx WRs=0x%llx\n",
    "             lastRDs=0x%llx lastWRs=0x%llx\n",
    "  Partition: %d\n",
};

void vdisk_members(zid* z, vdisk* vd) {
    qx_log_ret_printf("  pRef Map={");
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        if (vd->disk_map[i] == QX_NO_REF) qx_log_ret_printf(" --");
        else qx_log_ret_printf(" %x", (unsigned)vd->disk_map[i]);
    }
    qx_log_ret_printf("}\n");
    if (vd->config != QX_NONE) {
        qx_log_ret_printf("  pNum Map={");
        for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
            int32_t p = vd->disk_map[i] == QX_NO_REF ? -1 : qx_pdisk_index_by_ref(z, vd->disk_map[i]);
            if (vd->disk_map[i] == QX_NO_REF) qx_log_ret_printf(" --");
            else if (p < 0) qx_log_ret_printf(" ~~");
            else qx_log_ret_printf(" %d", (int)p);
        }
        qx_log_ret_printf("}\n");
    }
    qx_log_ret_printf("  Disk Base={");
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        if (vd->disk_base[i] == ~0ull) qx_log_ret_printf(" --");
        else qx_log_ret_printf(" %llx", (unsigned long long)vd->disk_base[i]);
    }
    qx_log_ret_printf("}\n");
    qx_log_ret_printf("  Disk Size={");
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        if (vd->disk_map[i] == QX_NO_REF) qx_log_ret_printf(" --");
        else qx_log_ret_printf(" %llx", (unsigned long long)vd->disk_size[i]);
    }
    qx_log_ret_printf("}\n");
}

void vdisk_names(zid* z, vdisk* vd) {
    if (vd->config == QX_NONE) return;
    qx_log_ret_printf("  Disk Name={");
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        int32_t p = vd->disk_map[i] == QX_NO_REF ? -1 : qx_pdisk_index_by_ref(z, vd->disk_map[i]);
        if (vd->disk_map[i] == QX_NO_REF) qx_log_ret_printf(" --");
        else if (p < 0 || p >= QX_MAX_PDISKS) qx_log_ret_printf(" ~~");
        else qx_log_ret_printf(" %.*s", (int)sizeof z->pdisks[p].name, z->pdisks[p].name);
    }
    qx_log_ret_printf("}\n");
}

}  // namespace

void qx_user_show_vdisk_settings(vdisk* vd, uint32_t slot) {
    zid* z = qx_global_zid;
    if (!vd || !z) {
        qx_log_ret_printf("*** error - invalid vdisk pointer %p\n", (void*)vd);
        return;
    }
    line_table t = table(kVdisk);
    say(t, (int)slot, vd->name, (void*)vd);
    say(t, (unsigned)vd->vref, (unsigned)vd->num, (unsigned)vd->tdref, (unsigned)vd->mode, (unsigned)vd->config,
        (unsigned)vd->status);
    say(t);
    qx_user_print_bytes(vd->ddf_guid, sizeof vd->ddf_guid, 0);
    say(t);
    qx_user_print_bytes(vd->ddf_guid, sizeof vd->ddf_guid, 1);
    say(t, (int)vd->nump, (int)vd->numpdisks_found, (unsigned long long)vd->rawsize, (unsigned long long)vd->config_size);
    say(t, (int)vd->logical_sectsize, (int)vd->p_sectsize, (int)vd->sector_size, (int)vd->lba_shift);
    say(t, (int)vd->tier, (int)vd->lun, (int)vd->mount, (int)vd->media);
    say(t, (unsigned long long)vd->maxaddr, (long long)(vd->maxaddr >> QX_GIB_SHIFT), (int)vd->addr_shift);
    say(t, (unsigned)vd->touched, (unsigned)vd->pagesize, (unsigned)vd->maxpages, (unsigned)vd->excluded,
        (unsigned)vd->cpages);
    say(t, (unsigned)vd->foreign, (unsigned)vd->foreign_num);
    say(t, (unsigned long long)vd->rd_ios, (unsigned long long)vd->wr_ios);
    say(t, 0ull, 0ull);  // the tier device keeps no last-scan counts
    say(t, (unsigned long long)vd->rd_blocks, (unsigned long long)vd->wr_blocks);
    say(t, 0ull, 0ull);
    say(t, (int)vd->part_index);
    vdisk_members(z, vd);
    vdisk_names(z, vd);
}

// ---- tDisk ------------------------------------------------------------------------------------------------

namespace {

const char* const kTdisk[] = {
    "tDisk[%d] settings (ptr: %p)  ",
    "  Sysname:   %.40s\n",
    "  ID:        ",
    "  Rev/SN:    ",
    "  Ref:       tref=%x num=%u lun=%d mode=%u init=%u status=%x numv=%u nump=%u\n",
    "  Cfg:       rawsize=0x%llx usedsize=0x%llx sector_size=%u\n",
    "             logical_sectsize=%d raw_sectsize=%d\n",
    "             maxaddr=0x%llx addr_shift=%d capacity=%lluGiB\n",
    "             max_transfer_size=%u create_time=%u (%Xh) override_mode=%u type=%u\n",
    "  Mem:       memalloc = %lld bytes, %lld MiB\n",
    "             vmap_numregions = %u, vmap_numpages_per_region = %u vmap_loaded_ok=%d\n",
    "  Page:      pagesize=0x%x maxpages=0x%x pages=0x%x excluded=%d {%d,%d} pshift=%d\n",
    "             cpages=0x%x cbase=0x%x cdev=%d hits=%u\n",
    "             h_dev=%d, h_cpages=0x%x c_dev=%d c_cpages=0x%x\n",
    "  Checksums: vdevchk=0x%x vpagechk=0x%llx ddf_inconsistent=%d\n",
    "  HostRq:    host_wr_busy=%u host_rq_hist_len=%d host_rq_hist_ptr=%d\n",
    "             touched_flag_timeout=%dms rd_busy=%u wr_busy=%u\n",
    "             host_read_active=%d host_write_active=%d\n",
    "             page_look_ahead=%d hi_active_promote_skip=%u hi_activity_threshold=%llX\n",
    "  Tier:      vdiskmap=[%d,%d] vpages=[%x,%x]\n",
    "             vsize=[0x%llx,0x%llx]\n",
    "           ",
    "             sub_mode=[%X, %X]\n",
    "             ** Warning, SSD detected in slow tier**\n",
    "  State:     %d, changing_state=%d\n",
    "  Scans:     %u, global scan divisor=%u\n",
    "  RAM Cache  %d\n",
    "  IO Counts: RDs (rw0)=0x%llx WRs(rw1)=0x%llx\n",
    "             lastRDs=0x%llx lastWRs=0x%llx\n",
    "             verify(rw2)=0x%llx trim(rw3)=0x%llx\n",
    "  MB Counts: RDs=0x%llx WRs=0x%llx\n",
    "             lastRDs=0x%llx lastWRs=0x%llx\n",
    "  Promotes:  threshold=%u RDio=%u WRio=%u RDBLK=%u WRBLK=%u\n",
    "             policy=%u rd_shift=%u wr_shift=%u\n",
    "             count=%u avail=%d new=%d last_new=%d active=%d\n",
    "             on=%d enable=%d ddf_on=%u flush=%d precount=%u lowactth=%u mabufva=%d\n",
    "             qdepth=%d hdepth=%d maxdepth=%d pmt_skip=%u page_skip=%u q_flush=%u\n",
    "             invalid_rq=%u  hostpage_hit=%u  invalid_promote_q=%u  errors=%d\n",
    "             promotes_per_scan=%d promotes_per_flush=%d stall_count=%Xh pscan_active=%d\n",
    "             timedpageskipcount=%u (0x%x)\n",
    "             scan_time=%dms scan+promote_time=%dms\n",
    "             least_weight_policy=%d maq_force_fill=%u\n",
    "             ma_promote_page=0x%x la_promote_page=0x%x\n",
    "             freeze_counters=%u\n",
    "  Copy Tier: ct_pages=0x%x free_page_count=0x%x next_free_page=0x%x\n",
    "             invalidate_ctpage_count=0x%x\n",
    "             ct_promote_page=0x%x\n",
    "  Promote I: count=%u (0x%x) avail=%u\n",
    "             current q depth=%d max_depth=%d\n",
    "             qhead_ptr=%d qtail_ptr=%d\n",
    "             lockedpages[0]=%Xh lockedpages[1]=%Xh\n",
    "             lockedpagesalert[0]=%Xh lockedpagesalert[1]=%Xh\n",
    "  Demotes:   count=%u (0x%x) avail=%u\n",
    "  Detach:    detach_mode=%d detachv0count=%Xh slo_detach=%u start_count=%Xh setup_count=%Xh\n",
    "  Linear:    linear_mode=%d linear_count=%Xh linear_count_setup=%Xh\n",
    "  Global:    touch=%u h_cnt_ref=%d no_act_cnt=%u\n",
    "  Regions:   cur=0x%x size=0x%x curprregion=0x%x lowactregval=0x%llx\n",
    "             numpr=0x%x curla=0x%x chk_nr=%d\n",
    "             least_weight_pr_policy=%d  scan_policy=%d\n",
    "             curlaregionv1=%u, curlapageregionv1val=%llX\n",
    " Recovery:   matp=%X latp=%X mavp=%X lavp=%X\n",
    "             hvp=%X cvp=%X ctp=%x cvp=%X\n",
    "             flags ml = %u,%u  vmap_flags=%u\n",
    "  Errors:    flags=%llXh errors=%u\n",
    "             rq_outofrange=%u pr_outofrange=%u promotes=%u corr_promotes=%u vmap_chksum=%u\n",
    "             ddf_errors=%d ddf_inconsistent=%d vmap_errors=%d pregion_errors=%d\n",
    "             load_on_error=%d href_errors=%d\n",
    "             vmem_out_of_range=%d vpage0_error_flag=%u\n",
};

void tdisk_config(line_table& t, tdisk* td) {
    say(t, (unsigned)td->tref, (unsigned)td->num, (int)td->lun, (unsigned)td->mode, (unsigned)td->init,
        (unsigned)td->status, (unsigned)td->numv, (unsigned)td->nump);
    say(t, (unsigned long long)td->rawsize, (unsigned long long)td->usedsize, (unsigned)td->sector_size);
    say(t, (int)td->logical_sectsize, (int)td->raw_sectsize);
    say(t, (unsigned long long)td->maxaddr, (int)td->addr_shift, (unsigned long long)(td->maxaddr >> QX_GIB_SHIFT));
    say(t, (unsigned)td->max_transfer_size, (unsigned)td->create_time, (unsigned)td->create_time,
        (unsigned)td->override_mode, (unsigned)td->type);
    say(t, (long long)td->memalloc, (long long)(td->memalloc >> QX_MIB_SHIFT));
    say(t, (unsigned)td->vmap_numregions, (unsigned)td->vmap_numpages_per_region, (int)td->vmap_loaded);
    say(t, (unsigned)td->pagesize, (unsigned)td->maxpages, (unsigned)td->pages, (int)td->excluded[0],
        (int)td->excluded[1], (int)td->excluded[2], (int)td->pshift);
    say(t, (unsigned)td->cpages, (unsigned)td->cbase, (int)td->cdev, (unsigned)td->hits);
    say(t, (int)td->h_dev, (unsigned)td->h_cpages, (int)td->c_dev, (unsigned)td->c_cpages);
    say(t, (unsigned)td->vdevchk, (unsigned long long)td->vpagechk, (int)td->ddf_inconsistent);
    say(t, (unsigned)td->host_wr_busy, (int)td->host_rq_hist_len, (int)td->host_rq_hist_ptr);
    say(t, (int)(td->touched_flag_timeout / QX_100NS_PER_MS), (unsigned)td->rd_busy, (unsigned)td->wr_busy);
    say(t, (int)qx_cpustat_host_active(td, false), (int)qx_cpustat_host_active(td, true));
    say(t, (int)td->page_look_ahead, (unsigned)td->hi_active_promote_skip, (unsigned long long)td->hi_activity_threshold);
}

void tdisk_tiers(line_table& t, tdisk* td) {
    say(t, (int)td->vdiskmap[0], (int)td->vdiskmap[1], (unsigned)td->vpages[0], (unsigned)td->vpages[1]);
    say(t, (unsigned long long)td->vsize[0], (unsigned long long)td->vsize[1]);
    say(t);
    list32("  vdisks_found={", td->vdisks_found, 2, QX_NO_REF, "%d:%2x ");
    say(t, (unsigned)td->sub_mode[0], (unsigned)td->sub_mode[1]);
    if (td->ssd_in_slow_tier || td->slow_ssd_warning) say(t);
    else t.next++;
    say(t, (int)td->State, (int)td->changing_state);
    say(t, (unsigned)td->Scans, (unsigned)td->scan_divisor);
    say(t, (int)td->ram_cache);
    say(t, (unsigned long long)td->rd_ios, (unsigned long long)td->wr_ios);
    say(t, (unsigned long long)td->last_rd_ios, (unsigned long long)td->last_wr_ios);
    say(t, (unsigned long long)td->verify_count, (unsigned long long)td->trim_count);
    say(t, (unsigned long long)td->rd_blocks, (unsigned long long)td->wr_blocks);
    say(t, (unsigned long long)td->last_rd_blocks, (unsigned long long)td->last_wr_blocks);
}

void tdisk_promotes(line_table& t, tdisk* td) {
    say(t, (unsigned)td->threshold, (unsigned)td->RDio, (unsigned)td->WRio, (unsigned)td->RDBLK, (unsigned)td->WRBLK);
    say(t, (unsigned)td->policy, (unsigned)td->rd_shift, (unsigned)td->wr_shift);
    say(t, (unsigned)td->count, (int)td->avail, (int)td->new_, (int)td->last_new, (int)td->active);
    say(t, (int)td->on, (int)td->enable, (unsigned)td->ddf_on, (int)td->flush, (unsigned)td->precount,
        (unsigned)td->lowactth, (int)(td->ma_buf != nullptr));
    say(t, (int)td->promote_q.qdepth, (int)td->promote_hist.hdepth, (int)td->pi_q.qi_depth, (unsigned)td->pmt_skip,
        (unsigned)td->page_skip, (unsigned)td->promote_q.q_flush);
    say(t, (unsigned)td->invalid_rq, (unsigned)td->promote_q.hostpage_hit, (unsigned)td->promote_q.invalid_promote_q,
        (int)td->errors);
    say(t, (int)td->promotes_per_scan, (int)td->promotes_per_flush, (unsigned)td->stall_count, (int)td->pscan_active);
    say(t, (unsigned)td->timedpageskipcount, (unsigned)td->timedpageskipcount);
    say(t, (int)td->scan_time, (int)td->scan_promote_time);
    say(t, (int)td->least_weight_policy, (unsigned)td->maq_force_fill);
    say(t, (unsigned)td->ma_promote_page, (unsigned)td->la_promote_page);
    say(t, (unsigned)td->freeze_counters);
    say(t, (unsigned)td->ct_pages, (unsigned)td->free_page_count, 0u);
    say(t, (unsigned)td->invalidate_ctpage_count);
    say(t, (unsigned)td->ct_promote_page);
    const qx_promote_immediate_q& q = td->pi_q;
    say(t, (unsigned)q.qi_count, (unsigned)q.qi_count, (unsigned)q.qi_avail);
    say(t, (int)(q.qi_depth - q.qi_avail), (int)q.qi_depth);
    say(t, (int)q.qhead_ptr, (int)q.qtail_ptr);
    say(t, (unsigned)td->lockedpages[0], (unsigned)td->lockedpages[1]);
    say(t, (unsigned)td->lockedpagesalert[0], (unsigned)td->lockedpagesalert[1]);
    say(t, (unsigned)td->demote_count, (unsigned)td->demote_count, (unsigned)td->avail);
    say(t, (int)td->detach_mode, (unsigned)td->detachv0count, (unsigned)td->slo_detach, (unsigned)td->detach_migrated, 0u);
    say(t, (int)td->linear_mode, (unsigned)td->linear_convert_count, (unsigned)td->linear_migrated);
}

void tdisk_regions(line_table& t, tdisk* td) {
    say(t, (unsigned)td->touch, (int)td->h_cnt_ref, (unsigned)td->no_act_cnt);
    say(t, (unsigned)td->cur, (unsigned)td->pregion_size, (unsigned)td->curprregion, (unsigned long long)td->lowactregval);
    say(t, (unsigned)td->numpr, (unsigned)td->curla, (int)td->chk_nr);
    say(t, (int)td->least_weight_pr_policy, (int)td->scan_policy);
    say(t, (unsigned)td->curlaregionv1, (unsigned long long)td->curlapageregionv1val);
    say(t, (unsigned)td->matp, (unsigned)td->latp, (unsigned)td->mavp, (unsigned)td->lavp);
    say(t, (unsigned)td->hvp, (unsigned)td->cvp, (unsigned)td->ctp, (unsigned)td->cvp);
    say(t, (unsigned)td->ma_flag, (unsigned)td->la_flag, (unsigned)td->vmap_flags);
    say(t, (unsigned long long)td->flags, (unsigned)td->errors);
    say(t, (unsigned)td->rq_outofrange, (unsigned)td->pr_outofrange, (unsigned)td->promotes, (unsigned)td->corr_promotes,
        (unsigned)td->vmap_chksum);
    say(t, (int)td->ddf_errors, (int)td->ddf_inconsistent, (int)td->vmap_errors, (int)td->pregion_errors);
    say(t, (int)td->load_on_error, (int)td->href_errors);
    say(t, (int)td->vmem_out_of_range, (unsigned)td->vpage0_error_flag);
}

}  // namespace

void qx_user_show_tdisk_settings(tdisk* td, uint32_t slot) {
    if (!td) {
        qx_log_ret_printf("*** program error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    line_table t = table(kTdisk);
    say(t, (int)slot, (void*)td);
    title_name(td->name);
    say(t, td->Sysname);
    say(t);
    qx_user_print_field8(td->vendor, ' ');
    fixed(td->productid, QX_PRODUCT_CHARS, '\n');
    say(t);
    fixed(td->rev, QX_REV_CHARS, ' ');
    qx_user_print_field20(td->serialnum, '\n');
    tdisk_config(t, td);
    tdisk_tiers(t, td);
    tdisk_promotes(t, td);
    tdisk_regions(t, td);
    QX_ASSERT(t.next == t.count);
}

// ---- engine root ------------------------------------------------------------------------------------------

namespace {

const char* const kZid[] = {
    "ZID ID:\n",
    "  vendor   : ",
    "[%Xh:%Xh]\n",
    "  product  : ",
    "  rev      : ",
    "  serialnum: ",
    "ZID size limits & defaults:\n",
    // the root holds the default page size in bytes, as the page-map memory report shows it
    "  default page size: 0x%X (%u) bytes  default blocksize: %d\n",
    "  default max transfer size: 0x%X (%u) bytes\n",
    "  default max metadata size: 0x%X (%u) bytes\n",
    "ZID settings (ptr: %p):\n",
    "  controller type=%d\n",
    "  ioctlsig = WETVLY\n",
    "  mode=%u numt=%u numv=%u nump=%u\n",
    "  numt_f=%u numv_f=%u nump_f=%u nump_left=%u nump_used=%u\n",
    "  luns=%d nump_added=%u nump_missing=%u\n",
    "  nump_unconfig=%u nump_config=%u nump_foreign=%u\n",
    "  tiering_en=%d init_complete=%d meta_hdr=%d\n",
    "  stop_on_error=%d run=%d updating_meta=%d\n",
    "  bios_int13=%x bios_rev=%d.%d.%d save=%d auto=%d\n",
    "ZID timers and counts:\n",
    "  pscan calls = %u timer=%dms\n",
    "  log_call_active=%d\n",
    "ZID device lists:\n",
    "  boot_tier_ref=%Xh boot_pdisk_ref=%Xh\n",
    "ZID errors:\n",
    "  errors: bit flags = 0x%llX errors=%d\n",
    "  errors: ddf_read=%d  ddf_write=%d  recovery=%d mismatch=%d\n",
    "  errors: invalid_lun_call=%u\n",
};

void zid_identity(line_table& t, zid* z) {
    say(t);
    say(t);
    qx_user_print_field8(z->vendor, ' ');
    say(t, (unsigned)z->vendor_id[0], (unsigned)z->vendor_id[1]);
    say(t);
    fixed(z->product, QX_PRODUCT_CHARS, '\n');
    say(t);
    fixed(z->rev, QX_REV_CHARS, '\n');
    say(t);
    qx_user_print_field20(z->serialnum, '\n');
    say(t);
    say(t, (unsigned)z->default_page_size, (unsigned)z->default_page_size, QX_DEFAULT_BLOCK_BYTES);
    say(t, (unsigned)z->default_max_transfer_size, (unsigned)z->default_max_transfer_size);
    say(t, (unsigned)z->default_max_metadata_size, (unsigned)z->default_max_metadata_size);
}

void zid_state(line_table& t, zid* z) {
    say(t, (void*)z);
    say(t, (int)(int8_t)z->controller_type);
    say(t);
    say(t, (unsigned)z->mode, (unsigned)z->numt, (unsigned)z->numv, (unsigned)z->nump);
    say(t, (unsigned)z->numt_f, (unsigned)z->numv_f, (unsigned)z->nump_f, (unsigned)z->nump_left, (unsigned)z->nump_used);
    say(t, (int)z->luns, (unsigned)z->nump_added, (unsigned)z->nump_missing);
    say(t, (unsigned)z->nump_unconfig, (unsigned)z->nump_config, (unsigned)z->nump_foreign);
    say(t, (int)z->tiering, (int)(int8_t)z->init_complete, (int)z->meta_hdr);
    say(t, (int)z->stop_on_error, (int)(int8_t)z->run, (int)z->updating_meta);
    say(t, (unsigned)z->bios_int13, (int)z->bios_rev[0], (int)z->bios_rev[1], (int)z->bios_rev[2], (int)z->save,
        (int)z->auto_setup);
    say(t);
    say(t, (unsigned)z->pscan_calls, (int)z->timer);
    say(t, (int)z->log_call_active);
    say(t);
}

void zid_pd_order(zid* z) {
    qx_log_ret_printf("  pd_order=     { ");
    uint32_t shown = 0;
    for (uint32_t i = 0; i < QX_MAX_PDISKS; i++) {
        if (z->pd_order[i] == QX_NO_REF) continue;
        qx_log_ret_printf("%d:%2x ", (int)i, (unsigned)z->pd_order[i]);
        if (++shown % QX_PD_ORDER_PER_LINE == 0) qx_log_ret_printf("\n                 ");
    }
    qx_log_ret_printf("}\n");
}

void zid_luns(zid* z) {
    qx_log_ret_printf("  lun_disks={");
    for (uint32_t i = 0; z->hluns && i < QX_MAX_HLUNS; i++) {
        const hlun& h = z->hluns[i];
        if (h.status == QX_NONE) continue;
        switch (h.type) {
        case QX_LUN_TDISK: qx_log_ret_printf("%d:T%d ", (int)i, (int)h.t); break;
        case QX_LUN_VDISK: qx_log_ret_printf("%d:V%d ", (int)i, (int)h.v); break;
        case QX_LUN_PDISK: qx_log_ret_printf("%d:D%d ", (int)i, (int)h.p); break;
        default: qx_log_ret_printf("%d:~~~ ", (int)i); break;
        }
    }
    qx_log_ret_printf("}\n");
    qx_log_ret_printf("  lun_status={");
    for (uint32_t i = 0; z->hluns && i < QX_MAX_HLUNS; i++)
        if (z->hluns[i].status != QX_NONE) qx_log_ret_printf("%d:%2X ", (int)i, (unsigned)z->hluns[i].status);
    qx_log_ret_printf("}\n");
}

void zid_lists(zid* z) {
    zid_pd_order(z);
    list32("  active_vdisks={", z->active_vdisks, QX_MAX_VDISKS, QX_NONE, "%d:%2x ");
    list32("  vdisks_found={", z->vdisks_found, QX_MAX_VDISKS, QX_NO_REF, "%d:%2x ");
    qx_user_show_active_mddisks(z->active_mddisks, QX_MAX_VDISKS);
    qx_user_show_mddisk_status(z->active_mddisks_status, QX_MAX_VDISKS);
    list32("  active_tDrives={", z->active_tdisks, QX_MAX_TDISKS, QX_NONE, "%d:%2x ");
    list32("  tDrives_found={", z->tdisks_found, QX_MAX_TDISKS, QX_NO_REF, "%d:%X ");
    zid_luns(z);
}

}  // namespace

void qx_user_show_zid_settings(zid* z) {
    if (!z) return;
    line_table t = table(kZid);
    zid_identity(t, z);
    zid_state(t, z);
    zid_lists(z);
    say(t, (unsigned)z->boot_tier_ref, (unsigned)z->boot_pdisk_ref);
    say(t);
    say(t, (unsigned long long)z->qx_zid_flags, (int)z->errors);
    say(t, (int)z->ddf_read, (int)z->ddf_write, (int)z->recovery, (int)z->mismatch);
    say(t, (unsigned)z->invalid_lun_call);
    QX_ASSERT(t.next == t.count);
}
