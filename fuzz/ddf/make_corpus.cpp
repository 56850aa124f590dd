// Writes the seed corpus of the decoder targets: valid records of every kind, encoded by the codecs.
// Run from this folder's build with the corpus folder as argument; the output is kept in the repository.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qx_ddf.h"

namespace {

// Writes one seed file, dir/kind/name, in binary mode so that the record bytes go out unchanged.
// The kind folder must already exist, since fopen creates only the file; when the open fails, the
// reason is printed and only that seed is skipped.
void save(const std::string& dir, const char* kind, const char* name, const uint8_t* p, size_t n) {
    std::string path = dir + "/" + kind + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return;
    }
    fwrite(p, 1, n, f);
    fclose(f);
}

}  // namespace

// Fills one struct after another, encodes it and saves the bytes. The blocks share state: the
// anchor reuses the primary header's struct, and the virtual disk table reuses the physical disk
// table's section header, so their order matters.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    static const char identity[] = DDF_IDENTITY_GUID;

    ddf_header h;
    // Fields not set below keep all-ones bytes.
    memset(&h, 0xFF, sizeof h);
    h.signature = DDF_PRIMARY_SIG;
    memcpy(h.guid, identity, 24);
    memcpy(h.ddf_rev, DDF_REV, 8);
    h.sequence = 1;
    h.timestamp = 0x1000;
    h.open_flag = 1;
    h.foreign_flag = 0;
    h.diskgrouping = 0;
    h.pri_hdr_lba = 997902741;
    h.header_type = 1;
    h.max_pd_entries = 127;
    h.max_vd_entries = 15;
    h.max_partitions = 8;
    h.config_record_sectors = 2;
    h.max_primary_elements = 16;
    // Pairs of start sector and length, each starting where the last used one ends: 2 + 16 = 18,
    // 18 + 2 = 20. The copy runs on past controller_data, so the struct must keep these sixteen
    // 32-bit fields adjacent and in this order.
    uint32_t offs[16] = {1, 1, 2, 16, 18, 2, 20, 16, 36, 1, 0, 0, 0, 0, 37, 2};
    memcpy(&h.controller_data, offs, sizeof offs);
    uint8_t b512[512];
    ddf_serialize_header(&h, b512);
    save(dir, "header", "primary", b512, 512);
    h.signature = DDF_ANCHOR_SIG;
    h.header_type = 0;
    ddf_serialize_header(&h, b512);
    save(dir, "header", "anchor", b512, 512);

    ddf_controller c;
    memset(&c, 0xFF, sizeof c);
    c.signature = DDF_CONTROLLER_SIG;
    memcpy(c.guid, identity, 24);
    c.vendor_id = c.subvendor_id = DDF_VENDOR_ID;
    memcpy(c.product, "Brantlock       ", 16);
    // These counts lie within the limits the controller target checks: 7, 15 and 127.
    c.numt = 1;
    c.numv = 2;
    c.nump_used = 2;
    c.rsvd_meta_bytes = 0x80000000u;
    c.page_bytes = 0x400000;
    // The same two refs return in the later records, so that the seeds describe one consistent
    // set.
    c.tdisk_ref = 0x1234;
    c.pdisk_ref_boot = 0x5678;
    ddf_serialize_ctlr_data(&c, b512);
    save(dir, "controller", "own", b512, 512);

    ddf_pd_data p;
    memset(&p, 0xFF, sizeof p);
    p.signature = DDF_PDDATA_SIG;
    memcpy(p.guid, "VENDOR01PRODUCT-ABCDEFGH", 24);
    p.ref = 0x5678;
    p.tdisk_ref = 0x1234;
    p.ssd = 1;
    p.cntrl = 1;
    p.max_transfer_size = 0x20000;
    p.remap_off = p.remap_tresh = 0;
    p.esp_error = 0;
    // Despite its name, this call encodes the disk data record; the controller record went through
    // ddf_serialize_ctlr_data.
    ddf_serialize_controller(&p, b512);
    save(dir, "pddata", "member", b512, 512);

    ddf_section_header sh;
    memset(&sh, 0xFF, sizeof sh);
    sh.signature = DDF_PDRECORDS_SIG;
    sh.populated = 2;
    sh.max_entries = 127;
    std::vector<ddf_pd_entry> pe(DDF_MAX_PD_ENTRIES);
    for (auto& e : pe) qx_ddf_init_pd_entry(&e);
    pe[0].ref = 0x5678;
    pe[0].type = 2;
    pe[0].state = 1;
    std::vector<uint8_t> b(DDF_PDRECORDS_BYTES);
    ddf_serialize_pdrecords(&sh, pe.data(), b.data());
    save(dir, "pdrecords", "two", b.data(), b.size());

    sh.signature = DDF_VDRECORDS_SIG;
    sh.populated = 1;
    sh.max_entries = 15;
    std::vector<ddf_vd_entry> ve(DDF_MAX_VD_ENTRIES);
    for (auto& e : ve) qx_ddf_init_vd_entry(&e);
    ve[0].number = 0;
    ve[0].state = 1;
    ve[0].init_state = 2;
    // Resizes the buffer for this section and clears the previous one's bytes.
    b.assign(DDF_VDRECORDS_BYTES, 0);
    ddf_serialize_vdrecords(&sh, ve.data(), b.data());
    save(dir, "vdrecords", "one", b.data(), b.size());

    ddf_vdconfig_record r;
    memset(&r, 0xFF, sizeof r);
    r.signature = DDF_VDCONFIG_SIG;
    r.timestamp = 1;
    r.sequence = 1;
    // Two elements match the two member refs below, and vd_size is twice extent_size.
    r.primary_element_count = 2;
    r.raid_level = 31;
    r.qualifier = 0;
    r.extent_size = 0x100000;
    r.vd_size = 0x200000;
    r.tier_config = 2;
    r.maxpages = 64;
    r.tier = 0;
    memset(r.filler, 'E', 25);
    r.member_ref[0] = 0x5678;
    r.member_ref[1] = 0x9ABC;
    memset(r.reserved5, 0xFE, sizeof r.reserved5);
    // Two records, the first with a broken signature: that slot is skipped, the second decoded.
    b.assign(2 * DDF_VDCONFIG_BYTES, 0xFF);
    ddf_serialize_vdconfig(&r, b.data());
    ddf_serialize_vdconfig(&r, b.data() + DDF_VDCONFIG_BYTES);
    // Broken only in the encoded bytes, after both copies are written, so r stays valid for the
    // single-record seed below.
    b[0] = 2;
    save(dir, "vdconfig", "two", b.data(), b.size());
    b.assign(DDF_VDCONFIG_BYTES, 0xFF);
    ddf_serialize_vdconfig(&r, b.data());
    save(dir, "vdconfig", "one", b.data(), b.size());

    ddf_vslog v;
    memset(&v, 0xFF, sizeof v);
    v.signature = DDF_VSLOG_SIG;
    v.vendor_id = DDF_VENDOR_ID;
    v.numt = 1;
    v.numv = 2;
    v.nump_used = 2;
    v.tiering = 1;
    v.reserved_word = 255;
    v.mode = 32;
    std::vector<tdentry> te(DDF_MAX_TDENTRIES);
    for (auto& e : te) qx_ddf_blank_tdentry(&e);
    te[0].ref = 0x1234;
    te[0].mode = 32;
    te[0].maxpages = 96;
    te[0].numv = 2;
    te[0].nump = 2;
    // Sector 39 is the first one after the header's last section (37 + 2). The map takes 4 bytes a
    // page: 96 pages give 384 bytes.
    te[0].vmap_lba_off = 39;
    te[0].vmap_bytes = 384;
    te[0].cnt_lba_off = 39 + 2097152;
    te[0].cnt_bytes = 1024;
    b.assign(DDF_VSLOG_BYTES, 0);
    ddf_serialize_vslog(&v, te.data(), b.data());
    save(dir, "vslog", "one", b.data(), b.size());

    qx_cnt_log cl;
    // Zeros here, not all ones, so counters left unset read as zero.
    memset(&cl, 0, sizeof cl);
    cl.count = 3;
    cl.matp = cl.latp = 96;
    b.assign(DDF_CNT_BYTES, 0);
    ddf_serialize_counters(&cl, b.data());
    save(dir, "counters", "one", b.data(), b.size());
    return 0;
}
