// The engine allocator: every block the engine holds comes from the host allocator through here, counted
// per drive (memalloc, alloc_count) or for the root (zid_alloc_count). Each routine either completes or
// gives back exactly the blocks it obtained.
#include <cstring>

#include "qx_engine.h"
#include "qx_malloc.h"
#include "qx_pqueue.h"

// Supplies paired allocate and free routines for the root's tables, the DDF and log buffers, and a
// drive's buffers, maps, counters, queues and request history. The typed wrappers leave a null
// pointer on failure, and their frees skip null and clear the pointer, so one free routine can
// undo a set-up that stopped partway. Drive frees recompute sizes from fields such as numpr and
// vmap_numpages_per_region, which must not change while the blocks are held. Region blocks hang
// off pointer tables, so tables are allocated first and released last.
uint32_t qx_malloc_fail_after = 0;
uint32_t qx_malloc_live_blocks = 0;

// A nonzero qx_malloc_fail_after counts down and fails one allocation: set to 3, it lets two
// succeed, fails the third and is then 0, which turns it off.
static void* qx_eng_alloc(uint32_t size, bool zero) {
    if (qx_malloc_fail_after) {
        if (--qx_malloc_fail_after == 0) return nullptr;
    }
    void* p = qx_wrap_malloc(nullptr, size, QX_MEM_TRACKED, zero ? 1u : 0u);
    if (p) {
        // Cleared here as well as requested from the host allocator, so a zeroed block does not
        // depend on how that call treats its flag.
        if (zero) memset(p, 0, size);
        qx_atomic_inc(&qx_malloc_live_blocks);
    }
    return p;
}

// The live count drops whatever the pointer is, so callers must filter out null first.
static void qx_eng_free(void* p) {
    qx_wrap_dealloc(nullptr, p);
    qx_atomic_dec(&qx_malloc_live_blocks);
}

// Books the bytes and the block on the drive only after success. The pointer is overwritten at
// once, so a block it still held would be lost.
template <typename T>
static bool td_alloc(tdisk* td, T*& ptr, uint64_t size, bool zero) {
    ptr = nullptr;
    // qx_eng_alloc takes a 32-bit size: without this test a request of 4 GiB plus 16 bytes would
    // be cut to 16. A size of zero is also reported as a failure.
    if (size == 0 || size > 0xFFFFFFFFull) return false;
    void* p = qx_eng_alloc((uint32_t)size, zero);
    if (!p) return false;
    ptr = static_cast<T*>(p);
    td->memalloc += size;
    td->alloc_count++;
    return true;
}

// The caller must pass the same size as at allocation, since the block does not record it and
// memalloc would drift. Null is a no-op, which the partial clean-ups rely on.
template <typename T>
static void td_free(tdisk* td, T*& ptr, uint64_t size) {
    if (!ptr) return;
    qx_eng_free((void*)ptr);
    // Every block is given back with the size it was taken with, once.
    QX_ASSERT(td->memalloc >= size && td->alloc_count > 0);
    td->memalloc -= size;
    td->alloc_count--;
    ptr = nullptr;
}

// The root counts blocks but not bytes, so zid_free needs no size. Unlike td_alloc, it does not
// check the size.
template <typename T>
static bool zid_alloc(zid* z, T*& ptr, uint32_t size, bool zero) {
    ptr = nullptr;
    void* p = qx_eng_alloc(size, zero);
    if (!p) return false;
    ptr = static_cast<T*>(p);
    z->zid_alloc_count++;
    return true;
}

template <typename T>
static void zid_free(zid* z, T*& ptr) {
    if (!ptr) return;
    qx_eng_free((void*)ptr);
    QX_ASSERT(z->zid_alloc_count > 0);
    z->zid_alloc_count--;
    ptr = nullptr;
}

// The pointer tables are sized for the maximum number of regions from the start, so growth fills
// further slots and never moves a table.
#define QX_PTR_TABLE_BYTES (QX_VMAP_MAX_REGIONS * sizeof(void*))

// ---- root --------------------------------------------------------------------------------------

void qx_free_zid(zid* z) {
    // Releases in the reverse of the order in qx_malloc_zid. Fields that are null are skipped, so
    // it also serves a root that was only partly set up.
    if (!z) return;
    zid_free(z, z->cmd_params[1]);
    zid_free(z, z->cmd_params[0]);
    zid_free(z, z->user_bufwrite);
    zid_free(z, z->user_bufread);
    zid_free(z, z->log_page_size);
    zid_free(z, z->sector_buf);
    zid_free(z, z->ddf_user_buf);
    zid_free(z, z->ddf_update_buf);
    zid_free(z, z->ddf_buf);
    zid_free(z, z->tdisk_vdisk_setup);
    zid_free(z, z->vdisk_setup);
    zid_free(z, z->tdisk_setup);
    zid_free(z, z->pdisks);
    zid_free(z, z->vdisks);
    zid_free(z, z->tdisks);
    zid_free(z, z->hluns);
}

// Allocates the root's tables and work buffers as a unit: on failure the blocks already obtained
// are returned and the result is QX_ERROR_NOMEM.
int32_t qx_malloc_zid(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    const char* failed = nullptr;
    bool first = true;
// After the first failure the remaining steps do nothing, so failed keeps the label of the block
// that was refused. first turns false once any block has been obtained.
#define ZSTEP(field, size, zero, label)                   \
    if (!failed) {                                        \
        if (!zid_alloc(z, field, (uint32_t)(size), zero)) \
            failed = label;                               \
        else                                              \
            first = false;                                \
    }
    // Blocks requested without zeroing hold arbitrary contents until they are first written.
    ZSTEP(z->hluns, QX_MAX_HLUNS * sizeof(hlun), true, "hluns")
    ZSTEP(z->tdisks, QX_MAX_TDISKS * sizeof(tdisk), true, "tdisks")
    ZSTEP(z->vdisks, QX_MAX_VDISKS * sizeof(vdisk), true, "vdisks")
    ZSTEP(z->pdisks, QX_MAX_PDISKS * sizeof(pdisk), true, "pdisks")
    ZSTEP(z->tdisk_setup, QX_TDISK_SETUP_BYTES, true, "tdisk_setup")
    ZSTEP(z->vdisk_setup, QX_VDISK_SETUP_BYTES, true, "vdisk_setup")
    ZSTEP(z->tdisk_vdisk_setup, QX_TDISK_VDISK_SETUP_BYTES, true, "tdisk_vdisk_setup")
    ZSTEP(z->ddf_buf, QX_DDF_BUF_BYTES, false, "ddf_buf")
    ZSTEP(z->ddf_update_buf, QX_DDF_BUF_BYTES, false, "ddf_update_buf")
    ZSTEP(z->ddf_user_buf, QX_DDF_BUF_BYTES, false, "ddf_user_buf")
    ZSTEP(z->sector_buf, QX_DDF_BUF_BYTES, false, "sector_buf")
    ZSTEP(z->log_page_size, 256 * 8, true, "log_page_size array")
    ZSTEP(z->user_bufread, QX_USER_BUF_BYTES, false, "user_bufread")
    ZSTEP(z->user_bufwrite, QX_USER_BUF_BYTES, true, "user_bufwrite")
    ZSTEP(z->cmd_params[0], QX_CMD_PARAMS_BYTES, false, "cmd_params")
    ZSTEP(z->cmd_params[1], QX_CMD_PARAMS_BYTES, false, "cmd_params")
#undef ZSTEP
    if (!failed) return 0;
    qx_printk_level("*** error allocating memory for %s\n", failed);
    // Steps after the failed one never touched their fields, so those must have been null on
    // entry: qx_free_zid would otherwise release whatever they held.
    if (!first) {
        qx_printk_level("  Deallocating Memory for ZID\n");
        qx_free_zid(z);
    }
    return QX_ERROR_NOMEM;
}

// Covers only the blocks of qx_malloc_ddf_buffers; ddf_vslog and ddf_cnt_logs belong to
// qx_free_vslog.
void qx_free_ddf_buffers(zid* z) {
    if (!z) return;
    zid_free(z, z->ddf_td_entries);
    zid_free(z, z->ddf_vd_entries);
    zid_free(z, z->ddf_pd_entries);
    zid_free(z, z->ddf_vdconfig_record);
    zid_free(z, z->ddf_pd_data);
    zid_free(z, z->ddf_vd_record);
    zid_free(z, z->ddf_pd_record);
    zid_free(z, z->ddf_controller);
    zid_free(z, z->ddf_primary_hdr);
    zid_free(z, z->ddf_anchor);
}

// Works as qx_malloc_zid does, with the field name itself as the label in the error message. Here
// too the fields must be null on entry, because the clean-up visits all of them even when the
// first step fails.
int32_t qx_malloc_ddf_buffers(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    const char* failed = nullptr;
    // Zeroed: the header initialisers leave the workspace and section words of the anchor as the copy
    // holds them, and what is written to the members must be what a fresh root holds, not the block's past.
#define DSTEP(field, size)                                      \
    if (!failed && !zid_alloc(z, z->field, (uint32_t)(size), true)) failed = #field;
    DSTEP(ddf_anchor, 512)
    DSTEP(ddf_primary_hdr, 512)
    DSTEP(ddf_controller, 512)
    DSTEP(ddf_pd_record, 64)
    DSTEP(ddf_vd_record, 64)
    DSTEP(ddf_pd_data, 127 * 512)
    DSTEP(ddf_vdconfig_record, 8 * 1024)
    DSTEP(ddf_pd_entries, 127 * 64)
    DSTEP(ddf_vd_entries, 15 * 64)
    DSTEP(ddf_td_entries, 7 * 128)
#undef DSTEP
    if (!failed) return 0;
    qx_printk_level("*** error allocating memory for %s\n", failed);
    qx_printk_level("  Deallocating Memory for ZID\n");
    qx_free_ddf_buffers(z);
    return QX_ERROR_NOMEM;
}

// Obtains both log buffers or neither: if the second is refused, the first is given back. Neither
// is cleared.
int32_t qx_malloc_vslog(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    if (!zid_alloc(z, z->ddf_vslog, 128, false)) {
        qx_printk_level("*** error allocating memory for qx_vslog\n");
        return QX_ERROR_NOMEM;
    }
    if (!zid_alloc(z, z->ddf_cnt_logs, 1024, false)) {
        qx_printk_level("*** error allocating memory for Vendor Specific DDF counter logs\n");
        zid_free(z, z->ddf_vslog);
        return QX_ERROR_NOMEM;
    }
    return 0;
}

void qx_free_vslog(zid* z) {
    if (!z) return;
    zid_free(z, z->ddf_cnt_logs);
    zid_free(z, z->ddf_vslog);
}

// ---- drive buffers -----------------------------------------------------------------------------

static uint64_t qx_page_bytes(tdisk* td) { return (uint64_t)td->sector_size * td->pagesize; }

// Releases what qx_malloc_tdisk_buffers took, including a partial set. sector_size and pagesize
// must still have their values from allocation, since the size of both page buffers is worked out
// again from them.
int32_t qx_free_tdisk_buffers(tdisk* td, uint32_t tnum) {
    (void)tnum;
    if (!td) return 0;
    uint64_t pb = qx_page_bytes(td);
    td_free(td, td->page_buffer, pb);
    td_free(td, td->xfer_page_buffer, pb);
    td_free(td, td->cvmap, sizeof(curvmap));
    td_free(td, td->ddf_buf, QX_DDF_BUF_BYTES);
    td_free(td, td->sector_buf, QX_DDF_BUF_BYTES);
    // The history size follows the current entry count, which qx_malloc_counter_history may have
    // changed, so the count is set to 0 only after both arrays are released.
    uint64_t hb = (uint64_t)td->counter_history_entries * QX_COUNTER_HISTORY_ENTRY_BYTES;
    for (uint32_t t = 0; t < 2; t++) {
        td_free(td, td->vdisk_counter_history[t], hb);
        qx_tier_reset_counter_history(td);
    }
    td->counter_history_entries = 0;
    return 0;
}

// Replaces the history of both tiers with empty ones of the new length. The new pair is obtained
// before the old is released, so a failure leaves the old history and its length in place. Zero
// entries just drops the history.
int32_t qx_malloc_counter_history(tdisk* td, uint32_t entries, uint32_t* failed_block) {
    if (!td) return QX_ERROR_INVALID;
    uint64_t old_bytes = (uint64_t)td->counter_history_entries * QX_COUNTER_HISTORY_ENTRY_BYTES;
    uint32_t* fresh[2] = {nullptr, nullptr};
    if (entries) {
        uint64_t bytes = (uint64_t)entries * QX_COUNTER_HISTORY_ENTRY_BYTES;
        for (uint32_t t = 0; t < 2; t++) {
            if (td_alloc(td, fresh[t], bytes, true)) continue;
            // Tells the caller which of the two blocks, 0 or 1, was refused.
            if (failed_block) *failed_block = t;
            // Only a failure on the second block leaves something to give back.
            if (t) td_free(td, fresh[0], bytes);
            return QX_ERROR_NOMEM;
        }
    }
    for (uint32_t t = 0; t < 2; t++) {
        // old_bytes was taken before the entry count changes, so the old arrays go back with the
        // size they were booked with.
        td_free(td, td->vdisk_counter_history[t], old_bytes);
        td->vdisk_counter_history[t] = fresh[t];
    }
    td->counter_history_entries = entries;
    // The position restarts because the new arrays are empty and may be shorter than the old
    // position.
    td->hist_pos = 0;
    return 0;
}

// Sets up a drive's fixed buffers. It clears the pointers without releasing them, so the drive
// must not hold any of these buffers on entry.
int32_t qx_malloc_tdisk_buffers(tdisk* td, uint32_t tnum) {
    if (!td) return QX_ERROR_INVALID;
    // Everything is made null before the first allocation, so that the clean-up at the end can
    // tell obtained buffers from those never reached.
    td->page_buffer = td->xfer_page_buffer = nullptr;
    td->cvmap = nullptr;
    td->ddf_buf = td->sector_buf = nullptr;
    td->vdisk_counter_history[0] = td->vdisk_counter_history[1] = nullptr;
    td->counter_history_entries = 0;
    if (td->numv >= QX_MAX_VDISKS) {
        qx_printk_level("*** error, numvdisks zero or out of range %u\n", (unsigned)td->numv);
        return QX_ERROR_INVALID;
    }
    uint64_t pb = qx_page_bytes(td);
    const char* failed = nullptr;
    int32_t failed_tier = -1;
    // The chain stops at the first refusal and names that buffer for the message.
    if (!td_alloc(td, td->page_buffer, pb, false))
        failed = "page_buffer";
    else if (!td_alloc(td, td->xfer_page_buffer, pb, false))
        failed = "xfer_page_buffer";
    else if (!td_alloc(td, td->cvmap, sizeof(curvmap), true))
        failed = "curvmap";
    else if (!td_alloc(td, td->ddf_buf, QX_DDF_BUF_BYTES, false))
        failed = "ddf_buf";
    else if (!td_alloc(td, td->sector_buf, QX_DDF_BUF_BYTES, false))
        failed = "sector_buf";
    else {
        for (uint32_t t = 0; t < 2 && !failed; t++) {
            if (!td_alloc(td, td->vdisk_counter_history[t], QX_VDISK_COUNTER_HISTORY_BYTES, true)) {
                failed = "vdisk_counter_history";
                failed_tier = (int32_t)t;
            }
            // Set inside the loop, even on a failing pass, so that the clean-up computes the right
            // size for the array of tier 0. This needs QX_VDISK_COUNTER_HISTORY_BYTES to equal the
            // entry count times the entry size.
            td->counter_history_entries = QX_COUNTER_HISTORY_ENTRIES;
        }
    }
    if (failed) {
        if (failed_tier >= 0)
            qx_printk_level("*** error allocating memory for tdisk[%d]->vdisk_counter_history[%d]\n", (int)tnum,
                            (int)failed_tier);
        else
            qx_printk_level("*** error allocating memory for tdisk[%d]->%s\n", (int)tnum, failed);
        qx_free_tdisk_buffers(td, tnum);
        return QX_ERROR_NOMEM;
    }
    // Defaults are applied only once every buffer is in place.
    qx_init_tdisk_xfer_defaults(td);
    return 0;
}

// ---- touched maps ------------------------------------------------------------------------------

void qx_free_touched_maps(tdisk* td) {
    // Sizes come from numpr, so it must be unchanged since allocation.
    if (!td) return;
    uint64_t mb = td->numpr / 8;
    uint64_t tb = (uint64_t)td->numpr * 4;
    td_free(td, td->global_touched_pregion_map, mb);
    td_free(td, td->rd_touched_pregion_map, mb);
    td_free(td, td->wr_touched_pregion_map, mb);
    td_free(td, td->rd_touched_pregion_time, tb);
    td_free(td, td->wr_touched_pregion_time, tb);
    td_free(td, td->scanrdpregionmap, mb);
    td_free(td, td->scanwrpregionmap, mb);
}

// The maps take one bit per region and the time arrays four bytes: 512 regions give 64-byte maps
// and 2048-byte time arrays. numpr must be a multiple of 8 for the maps to cover each region, and
// below 8 the map size is 0, which td_alloc refuses. The contents are not cleared here.
int32_t qx_malloc_touched_maps(tdisk* td) {
    if (!td) return QX_ERROR_INVALID;
    uint64_t mb = td->numpr / 8;
    uint64_t tb = (uint64_t)td->numpr * 4;
    td->global_touched_pregion_map = td->rd_touched_pregion_map = td->wr_touched_pregion_map = nullptr;
    td->scanrdpregionmap = td->scanwrpregionmap = nullptr;
    td->rd_touched_pregion_time = td->wr_touched_pregion_time = nullptr;
    const char* failed = nullptr;
    if (!td_alloc(td, td->global_touched_pregion_map, mb, false))
        failed = "*** error allocating global touched page region map\n";
    else if (!td_alloc(td, td->rd_touched_pregion_map, mb, false))
        failed = "*** error allocating read touched page region map\n";
    else if (!td_alloc(td, td->wr_touched_pregion_map, mb, false))
        failed = "*** error allocating write touched page region map\n";
    else if (!td_alloc(td, td->rd_touched_pregion_time, tb, false))
        failed = "*** error allocating read touched page region map time\n";
    else if (!td_alloc(td, td->wr_touched_pregion_time, tb, false))
        failed = "*** error allocating write touched page region map time\n";
    else if (!td_alloc(td, td->scanrdpregionmap, mb, false))
        failed = "*** error allocating scan rd touched page region map\n";
    else if (!td_alloc(td, td->scanwrpregionmap, mb, false))
        failed = "*** error allocating scan wr touched page region map\n";
    if (!failed) return 0;
    qx_printk_level("%s", failed);
    // Pointers past the failed step are still null from the start of the routine and are skipped.
    qx_free_touched_maps(td);
    return QX_ERROR_NOMEM;
}

// ---- page map ------------------------------------------------------------------------------------

static void qx_free_vmap_region(tdisk* td, uint32_t r) {
    // Each table is tested because a set-up may have stopped before all three existed; region
    // slots that are null are skipped by td_free.
    uint64_t ppr = td->vmap_numpages_per_region;
    if (td->vpagemap) td_free(td, td->vpagemap[r], ppr * 4);
    if (td->vdevmap) td_free(td, td->vdevmap[r], ppr);
    if (td->rigidity) td_free(td, td->rigidity[r], ppr);
}

// Obtains a region's three arrays, at 4, 1 and 1 bytes a page. On failure it keeps what it already
// got, so the caller must include this region in its clean-up. added only changes the wording of
// the message.
static int32_t qx_malloc_vmap_region(tdisk* td, uint32_t r, uint32_t added) {
    uint64_t ppr = td->vmap_numpages_per_region;
    if (!td_alloc(td, td->vpagemap[r], ppr * 4, false)) {
        if (added)
            qx_printk_level("*** error allocating vpagemap[%d]: max_p=%x new_p=%x element_size=%lx size_bytes=%lx\n",
                            (int)r, td->maxpages, added, 4ul, (unsigned long)(ppr * 4));
        else
            qx_printk_level("*** error allocating vpagemap[%d]: max_p=%x element_size=%lx size_bytes=%lx\n", (int)r,
                            td->maxpages, 4ul, (unsigned long)(ppr * 4));
        // memalloc does not include the refused block, so the total shown is what the drive holds
        // at this point.
        qx_printk_level("*** total memory requested up this point = %llx (%lluMB)\n",
                        (unsigned long long)td->memalloc, (unsigned long long)(td->memalloc >> 20));
        return QX_ERROR_NOMEM;
    }
    if (!td_alloc(td, td->vdevmap[r], ppr, false)) {
        qx_printk_level("*** error allocating vdevmap[%d]\n", (int)r);
        return QX_ERROR_NOMEM;
    }
    if (!td_alloc(td, td->rigidity[r], ppr, false)) {
        qx_printk_level("*** error allocating rigidity[%d]\n", (int)r);
        return QX_ERROR_NOMEM;
    }
    return 0;
}

// Releases the arrays of the first regions and then the three tables. With regions 0 only the
// tables go, which is needed while their slots have not been cleared.
int32_t qx_free_vmap(tdisk* td, uint32_t tnum, uint32_t regions) {
    (void)tnum;
    if (!td) return 0;
    // Slots at or above vmap_numregions are not visited, so regions added by a growth must be
    // released by qx_free_more_vmap until that field is raised.
    uint32_t n = regions < td->vmap_numregions ? regions : td->vmap_numregions;
    if (n > QX_VMAP_MAX_REGIONS) n = QX_VMAP_MAX_REGIONS;
    for (uint32_t r = 0; r < n; r++) qx_free_vmap_region(td, r);
    td_free(td, td->vpagemap, QX_PTR_TABLE_BYTES);
    td_free(td, td->vdevmap, QX_PTR_TABLE_BYTES);
    td_free(td, td->rigidity, QX_PTR_TABLE_BYTES);
    return 0;
}

// Builds the tables and then the arrays of each region. The three table pointers must not hold
// blocks on entry: they are overwritten, or released by the clean-up of an earlier step.
int32_t qx_malloc_vmap(tdisk* td, uint32_t tnum) {
    if (!td) return QX_ERROR_INVALID;
    uint32_t nr = td->vmap_numregions;
    if (nr > QX_VMAP_MAX_REGIONS) {
        qx_printk_level("*** error, tdisk[%d] needs %u vmap regions, more than %u\n", (int)tnum, nr,
                        (unsigned)QX_VMAP_MAX_REGIONS);
        return QX_ERROR_INVALID;
    }
    if (!td_alloc(td, td->vpagemap, QX_PTR_TABLE_BYTES, false)) {
        qx_printk_level("*** error allocating vpagemap pointers\n");
        return QX_ERROR_NOMEM;
    }
    if (!td_alloc(td, td->vdevmap, QX_PTR_TABLE_BYTES, false)) {
        qx_printk_level("*** error allocating devmap pointers\n");
        // Region count 0, because the slots of the table just obtained still hold arbitrary values
        // and must not be followed.
        qx_free_vmap(td, tnum, 0);
        return QX_ERROR_NOMEM;
    }
    if (!td_alloc(td, td->rigidity, QX_PTR_TABLE_BYTES, false)) {
        qx_printk_level("*** error allocating rigidity pointers\n");
        qx_free_vmap(td, tnum, 0);
        return QX_ERROR_NOMEM;
    }
    // Null slots let a later clean-up pass over regions that were never built.
    memset(td->vpagemap, 0, QX_PTR_TABLE_BYTES);
    memset(td->vdevmap, 0, QX_PTR_TABLE_BYTES);
    memset(td->rigidity, 0, QX_PTR_TABLE_BYTES);
    for (uint32_t r = 0; r < nr; r++) {
        if (qx_malloc_vmap_region(td, r, 0) != 0) {
            // r + 1 takes in the region that failed halfway; its missing arrays are null.
            qx_free_vmap(td, tnum, r + 1);
            return QX_ERROR_NOMEM;
        }
    }
    return 0;
}

// Rounds down and adds one: with 1000 pages a region, 2500 pages plus 600 gives 3100 / 1000 + 1 =
// 4. An exact multiple gets a spare region, as 3000 also gives 4. The sum is taken in 64 bits so
// that it cannot wrap.
static uint32_t qx_regions_needed(tdisk* td, uint32_t added) {
    uint32_t ppr = td->vmap_numpages_per_region;
    // Prevents a division by zero; the growth routines then see nothing to add.
    if (ppr == 0) return 0;
    return (uint32_t)(((uint64_t)td->maxpages + added) / ppr + 1);
}

// Releases regions from vmap_numregions up to the lower of the two bounds and keeps the tables. It
// must run before vmap_numregions is raised, or the new regions fall outside its range.
int32_t qx_free_more_vmap(tdisk* td, uint32_t first_bound, uint32_t second_bound) {
    if (!td) return 0;
    uint32_t end = first_bound < second_bound ? first_bound : second_bound;
    if (end > QX_VMAP_MAX_REGIONS) end = QX_VMAP_MAX_REGIONS;
    for (uint32_t r = td->vmap_numregions; r < end; r++) qx_free_vmap_region(td, r);
    return 0;
}

// A failed growth gives back only the new regions' arrays: the drive stays online on its existing ones.
int32_t qx_malloc_more_vmap(tdisk* td, uint32_t added) {
    // Growth only fills slots in existing tables, so all three must be there.
    if (!td || !td->vpagemap || !td->vdevmap || !td->rigidity) return QX_ERROR_INVALID;
    uint32_t need = qx_regions_needed(td, added);
    uint32_t nr = td->vmap_numregions;
    // The comparison keeps the unsigned subtraction from wrapping when the drive already has
    // enough regions.
    uint32_t extra = need > nr ? need - nr : 0;
    qx_printk_level("qx_malloc: Allocating additional vmap memory for new tpages: new regions=%u, new pages=%Xh\n",
                    extra, added);
    if (extra == 0) return 0;
    if (need > QX_VMAP_MAX_REGIONS) return QX_ERROR_INVALID;
    for (uint32_t r = nr; r < need; r++) {
        if (qx_malloc_vmap_region(td, r, added) != 0) {
            // Stops after the region that failed; the slots beyond it were not filled by this
            // call.
            qx_free_more_vmap(td, r + 1, need);
            return QX_ERROR_NOMEM;
        }
    }
    // vmap_numregions is left as it was, so raising it is up to the caller once the rest of the
    // growth has succeeded.
    return 0;
}

// ---- page counters -----------------------------------------------------------------------------

// Region tables: the per-page arrays of their own, and the page records (qx_page_words: reference words,
// counts, activity values and access times), whose region table every view of the drive shares.
#define QX_FOR_COUNTER_TABLES(X) QX_FOR_COUNTER_ARRAYS(X) X(page_ref_count.rows, sizeof(qx_page_words))

// The arrays of a memory region other than the records.
#define QX_FOR_COUNTER_ARRAYS(X) X(pagecountprogrammable, 4) X(pagelowactivityweight, 2)

// A region's page records start on a cache line, so that no record straddles two and each line holds two
// whole pages. Pool blocks of a page or more start on a page (the kernel's pool and the simulated one);
// smaller ones only on 16 bytes, so a small region's block has room to move its records up to a line, its
// own address kept in the word before them. A larger block takes no more than its records: that keeps it
// to the size class the host's tracked pool recycles.
#define QX_RECORD_ALIGN 64u
#define QX_POOL_PAGE_BYTES 4096u

// With two records to a 64-byte line, 128 records fill 4096 bytes and need no slack, while 127
// take 4064 and get 64 more. Allocation and release both derive the slack from the count, so they
// must pass the same one.
static uint64_t qx_records_slack(uint64_t count) {
    return count * sizeof(qx_page_words) >= QX_POOL_PAGE_BYTES ? 0 : QX_RECORD_ALIGN;
}

// Returns the aligned start of the records, which for a small region is not the address of the
// block itself.
static bool qx_alloc_records(tdisk* td, qx_page_words*& recs, uint64_t count) {
    recs = nullptr;
    uint64_t slack = qx_records_slack(count);
    uint8_t* raw = nullptr;
    // Zeroed: the counter resets keep a reference word's in-flight count, and no request holds a page
    // whose record is new.
    if (!td_alloc(td, raw, count * sizeof(qx_page_words) + slack, true)) return false;
    // A block this large is used from its first byte, relying on the pool to start it on a page.
    if (!slack) {
        recs = reinterpret_cast<qx_page_words*>(raw);
        return true;
    }
    // raw is 8-aligned: the records start 8 to 64 bytes into the block, past room for its address
    uintptr_t at = ((uintptr_t)raw + QX_RECORD_ALIGN) & ~(uintptr_t)(QX_RECORD_ALIGN - 1);
    // A block at 0x1010 puts the records at 0x1040 and its own address at 0x1038; one at 0x1000
    // also gives 0x1040. The slack of 64 covers the largest move, so the last record still fits.
    memcpy(reinterpret_cast<void*>(at - sizeof(raw)), &raw, sizeof(raw));
    recs = reinterpret_cast<qx_page_words*>(at);
    return true;
}

// recs must come from qx_alloc_records with the same count: the count decides whether a saved
// address is read from before the records or recs is itself the block.
static void qx_free_records(tdisk* td, qx_page_words*& recs, uint64_t count) {
    if (!recs) return;
    uint64_t slack = qx_records_slack(count);
    uint8_t* raw = reinterpret_cast<uint8_t*>(recs);
    // Must be read before the release, since the saved address lies within the block.
    if (slack) memcpy(&raw, reinterpret_cast<uint8_t*>(recs) - sizeof(raw), sizeof(raw));
    td_free(td, raw, count * sizeof(qx_page_words) + slack);
    recs = nullptr;
}

// Copies the table pointer from page_ref_count, its one owner, into the other views. It has to run
// again whenever that pointer changes, or the views would keep the old table.
static void qx_bind_page_views(tdisk* td) {
    qx_page_words** rows = td->page_ref_count.rows;
    td->pagereads.rows = td->pagewrites.rows = td->pageblockcount.rows = td->pagewrblockcount.rows = rows;
    td->pagecuractivevalueRD.rows = td->pagecuractivevalueWR.rows = td->pagelastaccesstime.rows = rows;
}

// Releases only the tables. The region blocks must have gone first through
// qx_free_page_counter_regions, because their addresses are kept nowhere else. The closing bind
// makes the views null as well.
int32_t qx_free_page_counters(tdisk* td) {
    if (!td) return 0;
#define X(f, e) td_free(td, td->f, QX_PTR_TABLE_BYTES);
    QX_FOR_COUNTER_TABLES(X)
#undef X
    qx_bind_page_views(td);
    return 0;
}

// Obtains the tables with uncleared slots; qx_malloc_page_counter_regions must clear them before
// any slot is read or released.
int32_t qx_malloc_page_counters(tdisk* td) {
    if (!td) return QX_ERROR_INVALID;
// Tables not yet reached must be null for the clean-up in the allocation step below.
#define X(f, e) td->f = nullptr;
    QX_FOR_COUNTER_TABLES(X)
#undef X
    qx_bind_page_views(td);
#define X(f, e)                                                    \
    if (!td_alloc(td, td->f, QX_PTR_TABLE_BYTES, false)) {         \
        qx_printk_level("*** error allocating " #f " pointers\n"); \
        qx_free_page_counters(td);                                 \
        return QX_ERROR_NOMEM;                                     \
    }
    // The views still hold null during these steps and get the new table only from the bind that
    // follows.
    QX_FOR_COUNTER_TABLES(X)
#undef X
    qx_bind_page_views(td);
    return 0;
}

// Handles a half-built region: missing tables and null slots are skipped. Records go through
// qx_free_records because their pointer may lie inside the block.
static void qx_free_counter_region(tdisk* td, uint32_t r) {
    uint64_t ppr = td->vmap_numpages_per_region;
#define X(f, e) \
    if (td->f) td_free(td, td->f[r], ppr * (e));
    QX_FOR_COUNTER_ARRAYS(X)
#undef X
    if (td->page_ref_count) qx_free_records(td, td->page_ref_count.rows[r], ppr);
}

// Like qx_malloc_vmap_region, it leaves a partial region to the caller. The two plain arrays are
// not cleared, while the records are zeroed.
static int32_t qx_malloc_counter_region(tdisk* td, uint32_t r) {
    uint64_t ppr = td->vmap_numpages_per_region;
#define X(f, e) \
    if (!td_alloc(td, td->f[r], ppr * (e), false)) return QX_ERROR_NOMEM;
    QX_FOR_COUNTER_ARRAYS(X)
#undef X
    if (!qx_alloc_records(td, td->page_ref_count.rows[r], ppr)) return QX_ERROR_NOMEM;
    return 0;
}

// Releases the region blocks but keeps the tables, so the regions can be built again before
// qx_free_page_counters.
int32_t qx_free_page_counter_regions(tdisk* td, uint32_t tnum, uint32_t regions) {
    (void)tnum;
    if (!td) return 0;
    uint32_t n = regions < td->vmap_numregions ? regions : td->vmap_numregions;
    if (n > QX_VMAP_MAX_REGIONS) n = QX_VMAP_MAX_REGIONS;
    for (uint32_t r = 0; r < n; r++) qx_free_counter_region(td, r);
    return 0;
}

// Needs the tables from qx_malloc_page_counters. A drive with no regions succeeds at once, with
// its table slots left uncleared.
int32_t qx_malloc_page_counter_regions(tdisk* td, uint32_t tnum) {
    if (!td) return QX_ERROR_INVALID;
    uint32_t nr = td->vmap_numregions;
    if (nr == 0) return 0;
    if (nr > QX_VMAP_MAX_REGIONS || !td->page_ref_count) return QX_ERROR_INVALID;
// Clears only the slots in use; those above nr are cleared by qx_malloc_more_page_counters when it
// needs them.
#define X(f, e) memset(td->f, 0, sizeof(void*) * nr);
    QX_FOR_COUNTER_TABLES(X)
#undef X
    for (uint32_t r = 0; r < nr; r++) {
        if (qx_malloc_counter_region(td, r) != 0) {
            // Includes the region that stopped partway; the clearing above made its remaining
            // slots null.
            qx_free_page_counter_regions(td, tnum, r + 1);
            return QX_ERROR_NOMEM;
        }
    }
    return 0;
}

// The counterpart of qx_free_more_vmap for counters, with the same rule: call it while
// vmap_numregions still has its value from before the growth.
int32_t qx_free_more_page_counters(tdisk* td, uint32_t first_bound, uint32_t second_bound) {
    if (!td || !td->page_ref_count) return 0;
    uint32_t end = first_bound < second_bound ? first_bound : second_bound;
    if (end > QX_VMAP_MAX_REGIONS) end = QX_VMAP_MAX_REGIONS;
    for (uint32_t r = td->vmap_numregions; r < end; r++) qx_free_counter_region(td, r);
    return 0;
}

// Adds counter blocks for the regions that the new pages need. It uses the same region count as
// qx_malloc_more_vmap, so both must be called with the same added and before vmap_numregions
// changes.
int32_t qx_malloc_more_page_counters(tdisk* td, uint32_t added) {
    if (!td || !td->page_ref_count) return QX_ERROR_INVALID;
    uint32_t need = qx_regions_needed(td, added);
    uint32_t nr = td->vmap_numregions;
    if (need <= nr) return 0;
    if (need > QX_VMAP_MAX_REGIONS) return QX_ERROR_INVALID;
// Growing from 4 to 6 regions clears slots 4 and 5 in each table, which have not been set before;
// without this a failed growth could release arbitrary addresses.
#define X(f, e) memset(&td->f[nr], 0, sizeof(void*) * (need - nr));
    QX_FOR_COUNTER_TABLES(X)
#undef X
    for (uint32_t r = nr; r < need; r++) {
        if (qx_malloc_counter_region(td, r) != 0) {
            // Only new regions are given back; the existing ones keep their counters.
            qx_free_more_page_counters(td, r + 1, need);
            return QX_ERROR_NOMEM;
        }
    }
    return 0;
}

// ---- promote queues and region arrays ------------------------------------------------------------

#define QX_FOR_QUEUE_ARRAYS(X)                                                                   \
    X(pi_q.tpages, 4) X(pi_q.page_counts, 1) X(pi_q.rigidities, 1) X(pi_q.tpages2, 4)            \
        X(pi_q.page_counts2, 1) X(promote_q.ma_tpages, 4) X(promote_q.ma_weights, 4)             \
            X(promote_q.la_tpages, 4) X(promote_q.la_weights, 4) X(promote_q.las_tpages, 4)      \
                X(promote_q.las_weights, 4) X(promote_q.ma2_tpages, 4) X(promote_q.ma2_weights, 4) \
                    X(promote_q.slot_index, 32)

// These lists drive the nulling, allocation and release alike, so an array added to one gets all
// three. Starting values are set separately in qx_malloc_promote_queues.
#define QX_FOR_REGION64(X)                                                                            \
    X(pageregionreads) X(pageregionwrites) X(pageregionrdblocks) X(pageregionwrblocks)                \
        X(pageregionlastpolicycount) X(pageregionprogcount) X(pageregionlaweight) X(pageregionpolicycount) \
            X(pageregionaccesstime) X(pageregionrigidity)

// An array moved between this list and the 64-bit one changes its element size, so its declared
// type must change with it.
#define QX_FOR_REGION32(X) X(pageregionfastpages) X(pageregionnewpromotes) X(pageregionpromotes) X(pageregionlacount)

#define QX_HISTORY_BYTES (QX_PROMOTE_HIST_MAX * QX_HIST_WORDS * 4)

// Queue arrays have a fixed depth, while region arrays follow numpr, which must still have its
// value from allocation.
int32_t qx_free_promote_queues(tdisk* td, uint32_t tnum) {
    (void)tnum;
    if (!td) return 0;
    uint64_t np = td->numpr;
#define X(f, e) td_free(td, td->f, (uint64_t)QX_PROMOTE_Q_MAX_DEPTH * (e));
    QX_FOR_QUEUE_ARRAYS(X)
#undef X
    td_free(td, td->promote_hist.entries, QX_HISTORY_BYTES);
#define X(f) td_free(td, td->f, np * 8);
    QX_FOR_REGION64(X)
#undef X
    td_free(td, td->rgngp, (uint64_t)QX_RGNGP_COUNT * sizeof(qx_rgngp));
#define X(f) td_free(td, td->f, np * 4);
    QX_FOR_REGION32(X)
#undef X
    return 0;
}

// Allocates the queues, the promote history and the region arrays, then gives the queues their
// empty state. The pointers are overwritten, so nothing may still be held in them on entry.
int32_t qx_malloc_promote_queues(tdisk* td, uint32_t tnum) {
    if (!td) return QX_ERROR_INVALID;
    uint64_t np = td->numpr;
// Nulls every pointer first, because the clean-up below visits all of them.
#define X(f, e) td->f = nullptr;
    QX_FOR_QUEUE_ARRAYS(X)
#undef X
    td->promote_hist.entries = nullptr;
    td->rgngp = nullptr;
#define X(f) td->f = nullptr;
    QX_FOR_REGION64(X)
    QX_FOR_REGION32(X)
#undef X
    bool ok = true;
// Once ok is false the && skips every later allocation, and the pointers not reached stay null.
#define X(f, e) ok = ok && td_alloc(td, td->f, (uint64_t)QX_PROMOTE_Q_MAX_DEPTH * (e), false);
    QX_FOR_QUEUE_ARRAYS(X)
#undef X
    ok = ok && td_alloc(td, td->promote_hist.entries, QX_HISTORY_BYTES, false);
#define X(f) ok = ok && td_alloc(td, td->f, np * 8, false);
    QX_FOR_REGION64(X)
#undef X
    ok = ok && td_alloc(td, td->rgngp, (uint64_t)QX_RGNGP_COUNT * sizeof(qx_rgngp), false);
#define X(f) ok = ok && td_alloc(td, td->f, np * 4, false);
    QX_FOR_REGION32(X)
#undef X
    if (!ok) {
        qx_printk_level("*** error allocating promote queues for tdisk[%d]\n", (int)tnum);
        qx_free_promote_queues(td, tnum);
        return QX_ERROR_NOMEM;
    }
    // Empty slots hold maxpages as it stands at this call. The la and las weights start at the
    // highest 32-bit value, so any smaller weight compares below them, while the ma and ma2
    // weights start at 0.
    for (uint32_t i = 0; i < QX_PROMOTE_Q_MAX_DEPTH; i++) {
        td->pi_q.tpages[i] = td->maxpages;
        td->pi_q.page_counts[i] = 0;
        td->pi_q.rigidities[i] = 0;
        td->pi_q.tpages2[i] = td->maxpages;
        td->pi_q.page_counts2[i] = 0;
        td->promote_q.ma_tpages[i] = td->maxpages;
        td->promote_q.ma_weights[i] = 0;
        td->promote_q.ma2_tpages[i] = td->maxpages;
        td->promote_q.ma2_weights[i] = 0;
        td->promote_q.la_tpages[i] = td->maxpages;
        td->promote_q.la_weights[i] = 0xFFFFFFFFu;
        td->promote_q.las_tpages[i] = td->maxpages;
        td->promote_q.las_weights[i] = 0xFFFFFFFFu;
    }
    // The history starts empty: an import takes only the entries its record holds, and a report of the
    // rest must not show whatever the block held before.
    qx_promote_clear_history(td);
    // Only the used mark is reset; the other fields of an entry are undefined until it is filled.
    for (uint32_t g = 0; g < QX_RGNGP_COUNT; g++) td->rgngp[g].used = 0;
    // Just these three arrays are cleared. pageregionlacount and the 64-bit arrays were allocated
    // without zeroing and must be set elsewhere before they are read.
    memset(td->pageregionfastpages, 0, np * 4);
    memset(td->pageregionnewpromotes, 0, np * 4);
    memset(td->pageregionpromotes, 0, np * 4);
    return 0;
}

// ---- host request history ------------------------------------------------------------------------

int32_t qx_malloc_host_rq_hist(tdisk* td, uint32_t entries) {
    // The LBA array is 8 bytes an entry and its size is 32-bit: a longer history would get a short block.
    if (!td || entries == 0 || entries > UINT32_MAX / 8) return QX_ERROR_INVALID;
    // The old history goes first, so a failure below leaves the drive with none and a length of 0.
    qx_free_host_rq_hist(td);
    // The five arrays take 8, 1, 1, 4 and 2 bytes an entry, 16 in all: 1000 entries cost 16000
    // bytes. They bypass td_alloc, so memalloc and alloc_count do not include them.
    void* a = qx_eng_alloc(entries * 8, true);
    void* b = qx_eng_alloc(entries, true);
    void* c = qx_eng_alloc(entries, true);
    void* d = qx_eng_alloc(entries * 4, true);
    void* e = qx_eng_alloc(entries * 2, true);
    // All five are requested before the check, so any mix may have failed and each is tested on
    // its own.
    if (!a || !b || !c || !d || !e) {
        void* all[5] = {a, b, c, d, e};
        for (void* p : all)
            if (p) qx_eng_free(p);
        return QX_ERROR_NOMEM;
    }
    td->host_rq_hist_lba = (uint64_t*)a;
    td->host_rq_hist_rw = (uint8_t*)b;
    td->host_rq_hist_tier = (uint8_t*)c;
    td->host_rq_hist_bytes = (uint32_t*)d;
    td->host_rq_hist_time = (uint16_t*)e;
    td->host_rq_hist_ptr = 0;
    // The length is set after the pointers, and the release clears it before them, so in program
    // order a nonzero length goes with five valid arrays.
    td->host_rq_hist_len = entries;
    return 0;
}

// The history's pointers and length are cleared with the release, so that a later change of the
// setting cannot give the same (by then recycled) blocks back a second time.
void qx_free_host_rq_hist(tdisk* td) {
    if (!td) return;
    td->host_rq_hist_len = 0;
    td->host_rq_hist_ptr = 0;
    // The tests are needed because qx_eng_free lowers the live count even for null.
    if (td->host_rq_hist_lba) qx_eng_free(td->host_rq_hist_lba);
    if (td->host_rq_hist_rw) qx_eng_free(td->host_rq_hist_rw);
    if (td->host_rq_hist_tier) qx_eng_free(td->host_rq_hist_tier);
    if (td->host_rq_hist_bytes) qx_eng_free(td->host_rq_hist_bytes);
    if (td->host_rq_hist_time) qx_eng_free(td->host_rq_hist_time);
    td->host_rq_hist_lba = nullptr;
    td->host_rq_hist_rw = nullptr;
    td->host_rq_hist_tier = nullptr;
    td->host_rq_hist_bytes = nullptr;
    td->host_rq_hist_time = nullptr;
}

// Whole drive set-up in the order creation and import use, undone in reverse on failure.
int32_t qx_malloc_tdisk_all(tdisk* td, uint32_t tnum) {
    // The request history is not part of this set-up; it comes from its own call.
    int32_t rc = qx_malloc_tdisk_buffers(td, tnum);
    if (rc) return rc;
    rc = qx_malloc_tdisk_tables(td, tnum);
    // qx_malloc_tdisk_tables has already undone its own stages, so only the buffers remain.
    if (rc) qx_free_tdisk_buffers(td, tnum);
    return rc;
}

// Builds a drive's tables in dependency order: the counter tables must exist before their region
// blocks. Each stage cleans up after its own failure, so a failing stage jumps to the label that
// undoes the stage before it.
int32_t qx_malloc_tdisk_tables(tdisk* td, uint32_t tnum) {
    int32_t rc = qx_malloc_touched_maps(td);
    if (rc) return rc;
    rc = qx_malloc_vmap(td, tnum);
    if (rc) goto fail_touched;
    rc = qx_malloc_page_counters(td);
    if (rc) goto fail_vmap;
    rc = qx_malloc_page_counter_regions(td, tnum);
    if (rc) goto fail_counters;
    rc = qx_malloc_promote_queues(td, tnum);
    if (rc) goto fail_counter_regions;
    return 0;
// The labels fall through: a failure in the promote queues undoes the counter regions, counter
// tables, page map and touched maps in turn, while a failure in the page map undoes only the
// touched maps.
fail_counter_regions:
    qx_free_page_counter_regions(td, tnum, td->vmap_numregions);
fail_counters:
    qx_free_page_counters(td);
fail_vmap:
    qx_free_vmap(td, tnum, td->vmap_numregions);
fail_touched:
    qx_free_touched_maps(td);
    return rc;
}

// Needs a non-null drive, as vmap_numregions is read here directly. Counter regions go before the
// counter tables that hold their addresses, and the size fields must stay unchanged until the end.
void qx_free_tdisk_all(tdisk* td, uint32_t tnum) {
    qx_free_host_rq_hist(td);
    qx_free_promote_queues(td, tnum);
    qx_free_page_counter_regions(td, tnum, td->vmap_numregions);
    qx_free_page_counters(td);
    qx_free_vmap(td, tnum, td->vmap_numregions);
    qx_free_touched_maps(td);
    qx_free_tdisk_buffers(td, tnum);
}
