// The settings dumps: every field of a member, a tier device, a drive and the engine root written to the
// debug output, in the labels the return-log settings reports use. Each dump keeps its lines in one
// table, taken in order; a line's arguments are cast to the width its format names where it is printed.
// Text fields carry no terminator and are printed bounded by their widths.
#include <cstring>

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_syslog_line.h"

namespace {

#define QX_GIB_SHIFT 30u
#define QX_MIB_SHIFT 20u
#define QX_VENDOR_CHARS 8u
#define QX_PRODUCT_CHARS 16u
#define QX_REV_CHARS 4u
#define QX_SERIAL_CHARS 20u
#define QX_TITLE_MIN 40u
#define QX_PD_PART_ENTRIES 4u

// The lines of one dump, taken one by one.
struct line_table {
    const char* const* lines;
    uint32_t count;
    uint32_t next;
};

template <size_t N>
line_table table(const char* const (&lines)[N]) {
    return {lines, (uint32_t)N, 0};
}

const char* take(line_table& t) {
    QX_ASSERT(t.next < t.count);
    return t.next < t.count ? t.lines[t.next++] : "";
}

template <typename... A>
void say(line_table& t, A... args) {
    const char* f = take(t);
    if constexpr (sizeof...(A) == 0) qx_printk_level("%s", f);
    else qx_printk_level(f, args...);
}

// A fixed text field: `width` bytes, those outside 0x20-0x7E as blanks.
void add_field(qx_syslog_line& l, const char* text, uint32_t width) {
    char out[QX_TITLE_MIN + 1];
    uint32_t n = width < QX_TITLE_MIN ? width : QX_TITLE_MIN;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t c = (uint8_t)text[i];
        out[i] = c >= 0x20 && c <= 0x7E ? (char)c : ' ';
    }
    out[n] = 0;
    l.add("%s", out);
}

// An object name of a title: up to its first NUL within the field, padded to 40.
void add_name(qx_syslog_line& l, const char* name, uint32_t width) {
    uint32_t n = (uint32_t)strnlen(name, width);
    add_field(l, name, n);
    for (; n < QX_TITLE_MIN; n++) l.add(" ");
}

// ---- a member ----------------------------------------------------------------------------------------------

const char* const kPdisk[] = {
    "pDisk[%d] settings (ptr: %p)\n",
    "  Ref:      ref=%x num=%x vnum=%x tnum=%x lun=%x\n",
    "  System:   name=|%.16s|\n",
    "            sysname=|%.16s|\n",
    "            fp=%p endev=%p\n",
    "            major=%d minor=%d legacy=%d\n",
    "  MBR File Partitions Detected at Startup:\n",
    "            part_type[%d]=%u, bootable[%d]=%u\n",
    "  Inquiry    :  ",
    "                ",
    "  SCSI       : scsi=%d:%d:%d:%d type=%d media=%d wwn=%u (%x)\n",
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
};

void pdisk_identity(line_table& t, pdisk* pd) {
    say(t, (unsigned)pd->ref, (unsigned)pd->num, (unsigned)pd->vnum[0], (unsigned)pd->tnum, (unsigned)pd->lun);
    say(t, pd->name);
    say(t, pd->name2);
    say(t, pd->dev_handle, (void*)pd->vd_ptr);
    say(t, (int)pd->major, (int)pd->minor, (int)pd->legacy);
    say(t);
    uint32_t at = t.next;
    for (uint32_t i = 0; i < QX_PD_PART_ENTRIES; i++) {
        t.next = at;
        say(t, (int)i, (unsigned)pd->part_type[i], (int)i, (unsigned)pd->bootable[i]);
    }
    qx_syslog_line l;
    l.add("%svend=", take(t));
    add_field(l, pd->vendor, QX_VENDOR_CHARS);
    l.add(" prod=");
    add_field(l, pd->product, QX_PRODUCT_CHARS);
    l.add("\n");
    l.flush();
    l.add("%srev =", take(t));
    add_field(l, pd->rev, QX_REV_CHARS);
    l.add(" snum=");
    add_field(l, pd->serialnum, QX_SERIAL_CHARS);
    l.add("\n");
    l.flush();
    say(t, (int)pd->scsi_addr[0], (int)pd->scsi_addr[1], (int)pd->scsi_addr[2], (int)pd->scsi_addr[3], (int)pd->type,
        (int)pd->media, (unsigned)pd->guid, (unsigned)pd->guid);
}

void pdisk_layout(line_table& t, pdisk* pd) {
    uint64_t ss = pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES;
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
}

}  // namespace

void qx_syslog_pdisk_settings(pdisk* pd, uint32_t n) {
    if (!pd) {
        qx_printk_level("*** error - invalid pdisk pointer %p\n", (void*)pd);
        return;
    }
    line_table t = table(kPdisk);
    say(t, (int)n, (void*)pd);
    pdisk_identity(t, pd);
    pdisk_layout(t, pd);
    QX_ASSERT(t.next == t.count);
}

// ---- a tier device ---------------------------------------------------------------------------------------

namespace {

const char* const kVdisk[] = {
    "vDisk[%d] %.64s settings (ptr: %p)\n",
    "  Ref:       vref=%x num=%x tnum=%x mode=%u config=%x status=%x\n",
    "  Cfg:       nump=%d nump_f=%d rawsize=0x%llx config_size=0x%llx\n",
    "             logical_ss=%d raw_sectsize=%d sectsize=%d lba_shift=%d\n",
    "             tiernum=%d lunnum=%d auto_mount=%d media=%d\n",
    "  Page/Size: maxaddr=0x%llx capacity=%lldGiB addr_shift=%d\n",
    "             touched=%u pagesize=0x%x maxpages=0x%x excluded=%u cache_pages=%u\n",
    "  MD:        foreign=%u foreign_num=%x\n",
};

// "label{" then the 16 member slots: `value` for a slot in use, " --" for one that is not.
void member_list(const char* label, const vdisk* vd, const uint64_t* values) {
    qx_syslog_line l;
    l.add("%s", label);
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        if (vd->disk_map[i] == QX_NO_REF) l.add(" --");
        else if (values) l.add(" %llx", (unsigned long long)values[i]);
        else l.add(" %x", (unsigned)vd->disk_map[i]);
    }
    l.add("}\n");
    l.flush();
}

}  // namespace

void qx_syslog_vdisk_settings(vdisk* vd, uint32_t n) {
    if (!vd) {
        qx_printk_level("*** error - invalid vdisk pointer %p\n", (void*)vd);
        return;
    }
    line_table t = table(kVdisk);
    say(t, (int)n, vd->name, (void*)vd);
    say(t, (unsigned)vd->vref, (unsigned)vd->num, (unsigned)vd->tdref, (unsigned)vd->mode, (unsigned)vd->config,
        (unsigned)vd->status);
    say(t, (int)vd->nump, (int)vd->numpdisks_found, (unsigned long long)vd->rawsize, (unsigned long long)vd->config_size);
    say(t, (int)vd->logical_sectsize, (int)vd->p_sectsize, (int)vd->sector_size, (int)vd->lba_shift);
    say(t, (int)vd->tier, (int)vd->lun, (int)vd->mount, (int)vd->media);
    say(t, (unsigned long long)vd->maxaddr, (long long)(vd->maxaddr >> QX_GIB_SHIFT), (int)vd->addr_shift);
    say(t, (unsigned)vd->touched, (unsigned)vd->pagesize, (unsigned)vd->maxpages, (unsigned)vd->excluded,
        (unsigned)vd->cpages);
    say(t, (unsigned)vd->foreign, (unsigned)vd->foreign_num);
    QX_ASSERT(t.next == t.count);
    member_list("  Disk Map={", vd, nullptr);
    member_list("  Disk Base={", vd, vd->disk_base);
    member_list("  Disk Size={", vd, vd->disk_size);
}

// ---- a drive -------------------------------------------------------------------------------------------------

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

int32_t atomic_value(uint32_t& word) { return (int32_t)qx_atomic_read(&word); }

// A solid-state member in the slow tier's device.
bool slow_tier_has_ssd(zid* z, const tdisk* td) {
    uint32_t v = td->vdiskmap[1];
    if (!z || !z->vdisks || !z->pdisks || v >= QX_MAX_VDISKS) return false;
    const vdisk& vd = z->vdisks[v];
    for (uint32_t m = 0; m < vd.nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        int32_t p = qx_pdisk_index_by_ref(z, vd.disk_map[m]);
        if (p >= 0 && p < QX_MAX_PDISKS && z->pdisks[p].media == QX_MEDIA_SSD) return true;
    }
    return false;
}

void tdisk_identity(line_table& t, tdisk* td, uint32_t n) {
    qx_syslog_line l;
    l.add(take(t), (int)n, (void*)td);
    add_name(l, td->name, sizeof td->name);
    l.add("\n");
    l.flush();
    say(t, td->Sysname);
    l.add("%s", take(t));
    add_field(l, td->vendor, QX_VENDOR_CHARS);
    l.add(" ");
    add_field(l, td->productid, QX_PRODUCT_CHARS);
    l.add("\n");
    l.flush();
    l.add("%s", take(t));
    add_field(l, td->rev, QX_REV_CHARS);
    l.add(" ");
    add_field(l, td->serialnum, QX_SERIAL_CHARS);
    l.add("\n");
    l.flush();
}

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
    say(t, (int)qx_100ns_to_msecs(td->touched_flag_timeout), (unsigned)td->rd_busy, (unsigned)td->wr_busy);
    say(t, atomic_value(td->host_read_active), atomic_value(td->host_write_active));
    say(t, (int)td->page_look_ahead, (unsigned)td->hi_active_promote_skip, (unsigned long long)td->hi_activity_threshold);
}

void tdisk_tiers(line_table& t, tdisk* td) {
    say(t, (int)td->vdiskmap[0], (int)td->vdiskmap[1], (unsigned)td->vpages[0], (unsigned)td->vpages[1]);
    say(t, (unsigned long long)td->vsize[0], (unsigned long long)td->vsize[1]);
    qx_syslog_list("             vdisks_found={", td->vdisks_found, 2, QX_NO_REF, "%d:%2x ");
    say(t, (unsigned)td->sub_mode[0], (unsigned)td->sub_mode[1]);
    const char* warning = take(t);
    if (slow_tier_has_ssd(qx_global_zid, td)) {
        qx_printk_level("%s", warning);
        qx_log_ret_printf("%s", warning);
    }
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
    say(t, (unsigned)td->count, (int)td->avail, (int)td->new_, (int)td->last_new, atomic_value(td->active));
    say(t, (int)td->on, (int)td->enable, (unsigned)td->ddf_on, (int)td->flush, (unsigned)td->precount,
        (unsigned)td->lowactth, (int)(td->ma_buf != nullptr));
    say(t, (int)td->promote_q.qdepth, (int)td->promote_hist.hdepth, (int)td->pi_q.qi_depth, (unsigned)td->pmt_skip,
        (unsigned)td->page_skip, (unsigned)td->promote_q.q_flush);
    say(t, (unsigned)td->invalid_rq, (unsigned)td->promote_q.hostpage_hit, (unsigned)td->promote_q.invalid_promote_q,
        (int)td->errors);
    say(t, (int)td->promotes_per_scan, (int)td->promotes_per_flush, (unsigned)td->stall_count,
        atomic_value(td->pscan_active));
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
}

void tdisk_regions(line_table& t, tdisk* td) {
    say(t, (unsigned)td->touch, atomic_value(td->h_cnt_ref), (unsigned)td->no_act_cnt);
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

void qx_syslog_tdisk_settings(tdisk* td, uint32_t n) {
    if (!td) {
        qx_printk_level("*** program error - invalid tdisk pointer %p\n", (void*)td);
        return;
    }
    line_table t = table(kTdisk);
    tdisk_identity(t, td, n);
    tdisk_config(t, td);
    tdisk_tiers(t, td);
    tdisk_promotes(t, td);
    tdisk_regions(t, td);
    QX_ASSERT(t.next == t.count);
}

// ---- the engine root ------------------------------------------------------------------------------------------

namespace {

const char* const kZid[] = {
    "ZID settings (ptr: %p)\n",
    "  mode=%u numt=%u numv=%u nump=%u\n",
    "  numt_f=%u numv_f=%u nump_f=%u nump_left=%u nump_used=%u\n",
    "  luns=%d nump_added=%u nump_missing=%u\n",
    "  nump_unconfig=%u nump_config=%u nump_foreign=%u\n",
    "  tiering_en=%d init_complete=%d meta_hdr=%d\n",
    "  timer=%dms stop_on_error=%d run=%d updating_meta=%d\n",
    "  bios_int13=%x bios_rev=%d.%d.%d save=%d auto=%d\n",
    "  errors: ddf_read=%d  ddf_write=%d  recovery=%d mismatch=%d\n",
    "  ddf: custom_header=%u metadata_size=0x%x ddf_found=%u foreign_found=%u\n",
};

#define QX_LUN_ITEM_BYTES 16u

void zid_lun_disks(zid* z) {
    qx_syslog_line l;
    l.add("  lun_disks={");
    for (uint32_t i = 0; z->hluns && i < QX_MAX_HLUNS; i++) {
        const hlun& h = z->hluns[i];
        bool free = h.status == QX_NONE;
        switch (free ? QX_LUN_NONE : h.type) {
        case QX_LUN_TDISK: l.add("%d:T%d ", (int)i, (int)h.t); break;
        case QX_LUN_VDISK: l.add("%d:V%d ", (int)i, (int)h.v); break;
        case QX_LUN_PDISK: l.add("%d:D%d ", (int)i, (int)h.p); break;
        default: l.add("%d:~~~ ", (int)i); break;
        }
    }
    l.add("}\n");
    l.flush();
}

}  // namespace

void qx_syslog_zid_settings(zid* z) {
    if (!z) {
        qx_printk_level("*** error - invalid ZID pointer %p\n", (void*)z);
        return;
    }
    line_table t = table(kZid);
    say(t, (void*)z);
    say(t, (unsigned)z->mode, (unsigned)z->numt, (unsigned)z->numv, (unsigned)z->nump);
    say(t, (unsigned)z->numt_f, (unsigned)z->numv_f, (unsigned)z->nump_f, (unsigned)z->nump_left, (unsigned)z->nump_used);
    say(t, (int)z->luns, (unsigned)z->nump_added, (unsigned)z->nump_missing);
    say(t, (unsigned)z->nump_unconfig, (unsigned)z->nump_config, (unsigned)z->nump_foreign);
    say(t, (int)z->tiering, (int)(int8_t)z->init_complete, (int)z->meta_hdr);
    say(t, (int)z->timer, (int)z->stop_on_error, (int)(int8_t)z->run, (int)z->updating_meta);
    say(t, (unsigned)z->bios_int13, (int)z->bios_rev[0], (int)z->bios_rev[1], (int)z->bios_rev[2], (int)z->save,
        (int)z->auto_setup);
    say(t, (int)z->ddf_read, (int)z->ddf_write, (int)z->recovery, (int)z->mismatch);
    say(t, (unsigned)z->use_custom_ddf_header, (unsigned)z->default_max_metadata_size, (unsigned)z->ddf_found_own,
        (unsigned)z->ddf_found_foreign);
    QX_ASSERT(t.next == t.count);
    qx_syslog_list("  pd_order={", z->pd_order, QX_MAX_PDISKS, QX_NO_REF, "%d:%2x ");
    qx_syslog_list("  active_vdisks={", z->active_vdisks, QX_MAX_VDISKS, QX_NONE, "%d:%2x ");
    qx_syslog_list("  active_mddisks={", z->active_mddisks, QX_MAX_VDISKS, QX_NONE, "%d:%d ");
    qx_syslog_list("  active_mddisks_status={", z->active_mddisks_status, QX_MAX_VDISKS, QX_NONE, "%d:%2x ");
    qx_syslog_vdisks_found(z);
    qx_syslog_active_tdisks(z);
    zid_lun_disks(z);
    qx_syslog_tdisks_found(z);
}

// ---- everything at once -----------------------------------------------------------------------------------

void qx_syslog_primary_settings(zid* z) {
    qx_printk_level("Dump Primary Settings\n");
    if (!z || !z->tdisks) {
        qx_printk_level("*** error - invalid ZID pointer %p\n", (void*)z);
        return;
    }
    // A count past the 7 drive slots means a damaged root: its tables are not walked.
    if (z->numt == 0 || z->numt > QX_MAX_TDISKS) {
        qx_printk_level("*** error - zid numtdisks out of range or zero: %d\n", (int)z->numt);
        return;
    }
    qx_syslog_zid_settings(z);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        if (td->status == QX_TD_UNCONFIGURED) continue;
        qx_syslog_tdisk_settings(td, t);
        for (uint32_t tier = 0; tier < 2; tier++) {
            uint32_t v = td->vdiskmap[tier];
            if (v >= QX_MAX_VDISKS || !z->vdisks) continue;
            vdisk* vd = &z->vdisks[v];
            qx_syslog_vdisk_settings(vd, v);
            for (uint32_t m = 0; z->pdisks && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
                int32_t p = qx_pdisk_index_by_ref(z, vd->disk_map[m]);
                if (p >= 0 && p < QX_MAX_PDISKS) qx_syslog_pdisk_settings(&z->pdisks[p], (uint32_t)p);
            }
        }
    }
}
