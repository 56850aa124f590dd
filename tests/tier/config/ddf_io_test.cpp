// Metadata sector I/O and the record readers and writers, on sparse members with injected faults.
#include <gtest/gtest.h>

#include "meta_fixture.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"

namespace {

using meta_fixture::drive;
using meta_fixture::geometry;
using dir = th::Dir;

// Each test calls the metadata readers and writers through pd and then looks at m, the simulated
// device behind the same member, for what reached it: the number of reads and writes, the faults
// still queued, or the raw sectors. Both pointers belong to d. buf is the staging buffer handed to
// the calls.
class DdfIo : public ::testing::Test {
  protected:
    void SetUp() override {
        d = std::make_unique<drive>(geometry{});
        ASSERT_TRUE(d->ok);
        pd = d->pds[0];
        m = d->members[0].get();
        // Given its full size before the port is told of it, since a later resize could move the
        // bytes.
        buf.assign(QX_DDF_STAGING_BYTES, 0);
        th::port_knows(buf);
    }
    std::unique_ptr<drive> d;
    pdisk* pd = nullptr;
    th::Member* m = nullptr;
    std::vector<uint8_t> buf;
};

// Each case queues an answer a number of times and checks the final result, the device calls made
// and the milliseconds slept. Only the busy answer -16 sleeps, 500 ms per retry, so three of them
// give 1500. Where ten faults end in the error itself, the tenth attempt was the last, because an
// eleventh would have succeeded with 512 bytes.
TEST_F(DdfIo, RetriesByAnswer) {
    struct {
        dir direction;
        int32_t answer;
        int times;
        int32_t rc;
        uint32_t attempts;
        uint64_t slept;
    } cases[] = {
        {dir::write, -16, 3, 512, 4, 1500},  // busy three times, then done
        {dir::write, -6, 1, -6, 1, 0},       // a write the device refused is not tried again
        {dir::write, -1, 10, -1, 10, 0},     // other failures are retried at once
        {dir::write, -101, 10, -101, 10, 0},
        {dir::read, -6, 1, 512, 2, 0},       // a read error may pass: the read is tried again
        {dir::read, -6, 10, -6, 10, 0},
        {dir::read, -16, 2, 512, 3, 1000},
    };
    for (auto c : cases) {
        const bool read = c.direction == dir::read;
        SCOPED_TRACE(testing::Message() << (read ? "read " : "write ") << c.answer << " x" << c.times);
        m->fail_next(c.direction, c.answer, c.times);
        // The device's counters and the sleep total keep running across cases, so each case
        // compares differences.
        uint32_t calls = read ? m->reads : m->writes;
        uint64_t slept = th::slept_ms();
        EXPECT_EQ(read ? qx_io_read_metadata(pd, buf.data(), pd->ddf_prihdr, 1)
                       : qx_io_write_metadata(pd, buf.data(), pd->ddf_prihdr, 1),
                  c.rc);
        EXPECT_EQ((read ? m->reads : m->writes) - calls, c.attempts);
        EXPECT_EQ(th::slept_ms() - slept, c.slept);
        // Faults left over from this case would otherwise hit the next one.
        m->faults.clear();
    }
}

TEST_F(DdfIo, GuardBelowPrimaryHeaderAndBeyondEnd) {
    // Taken before the refused calls to show that the guard answers -14 without touching the
    // device.
    uint32_t reads = m->reads, writes = m->writes;
    EXPECT_EQ(qx_io_read_metadata(pd, buf.data(), pd->ddf_prihdr - 1, 1), -14);
    EXPECT_EQ(qx_io_write_metadata(pd, buf.data(), 0, 1), -14) << "user data is never written";
    EXPECT_EQ(qx_io_read_metadata(pd, buf.data(), pd->raw_size, 1), -14);
    // The first 512 bytes lie in the last sector and the other 512 beyond it, so the whole read is
    // refused.
    EXPECT_EQ(qx_io_read_sectors(pd, buf.data(), 1024, pd->raw_size - 1), -14);
    // An LBA whose byte address plus the length wraps past 2^64 is beyond the end, not near the start.
    uint64_t top = ~0ull >> pd->addr_shift;
    // With 512-byte sectors the byte address is 2^64 - 512, and adding 1024 wraps to 512, which a
    // plain comparison with the end would accept.
    EXPECT_EQ(qx_io_read_sectors(pd, buf.data(), 1024, top), -14);
    EXPECT_EQ(qx_io_write_sectors(pd, buf.data(), 1024, top), -14);
    EXPECT_EQ(m->reads, reads);
    EXPECT_EQ(m->writes, writes);
    // In this mode the page map and counters lie at fixed LBAs below the primary header, so the
    // lower bound cannot hold for reads.
    pd->vmapcnt_off_mode = 1;
    EXPECT_EQ(qx_io_read_metadata(pd, buf.data(), pd->ddf_prihdr - 1, 1), 512) << "fixed offsets may read below";
    EXPECT_EQ(m->reads, reads + 1);
}

TEST_F(DdfIo, AnchorSearch) {
    // A result of 0 does not mean that an anchor was found: a blank member gives 0 too, and only
    // the signature in the root's copy tells the two apart.
    EXPECT_EQ(qx_ddf_read_anchor(&d->root, pd, buf.data()), 0) << "a member without metadata";
    EXPECT_EQ(m->reads, 64u);
    EXPECT_NE(static_cast<ddf_header*>(d->root.ddf_anchor)->signature, DDF_ANCHOR_SIG);
    // A sector it cannot read never makes a member look blank (the anchor may be that sector).
    m->fail_next(dir::read, -6, QX_DDF_IO_ATTEMPTS);
    EXPECT_EQ(qx_ddf_read_anchor(&d->root, pd, buf.data()), -6);
    m->faults.clear();

    qx_ddf_init_anchor(&d->root, pd);
    ASSERT_EQ(qx_ddf_write_anchor(&d->root, pd, buf.data()), 512);
    m->reads = 0;
    EXPECT_EQ(qx_ddf_read_anchor(&d->root, pd, buf.data()), 0);
    // Fewer than the 64 reads on the blank member: the search stops once it has the anchor.
    EXPECT_EQ(m->reads, 48u);
    const ddf_header* a = static_cast<ddf_header*>(d->root.ddf_anchor);
    EXPECT_EQ(a->signature, DDF_ANCHOR_SIG);
    EXPECT_EQ(a->pri_hdr_lba, pd->ddf_prihdr);
    // An unreadable sector above the anchor is stepped over; one failed read of the anchor is read again.
    for (int failures : {QX_DDF_IO_ATTEMPTS, 1}) {
        m->fail_next(dir::read, -6, failures);
        EXPECT_EQ(qx_ddf_read_anchor(&d->root, pd, buf.data()), 0) << failures;
        EXPECT_EQ(static_cast<ddf_header*>(d->root.ddf_anchor)->pri_hdr_lba, pd->ddf_prihdr) << failures;
        m->faults.clear();
    }

    // raw_size is the first LBA after the member's last sector, so this is the smallest pointer
    // that has to be refused.
    static_cast<ddf_header*>(d->root.ddf_anchor)->pri_hdr_lba = pd->raw_size;
    ASSERT_EQ(qx_ddf_write_anchor(&d->root, pd, buf.data()), 512);
    EXPECT_EQ(qx_ddf_read_anchor(&d->root, pd, buf.data()), -14);
    EXPECT_TRUE(th::printed("points past end of disk"));
}

// Every record written from the root's copies and read back into cleared copies.
TEST_F(DdfIo, RecordsRoundTripThroughAMember) {
    zid* z = &d->root;
    memcpy(pd->vendor, "VENDOR01", 8);
    memcpy(pd->product, "PRODUCT-ABCDEFGH", 16);
    z->nump_used = 3;
    // The slots of a member name the tier devices it takes part in. Only slot 0 is used here, so
    // the others must come out as empty records.
    pd->vnum[0] = 0;
    for (int s = 1; s < 8; s++) pd->vnum[s] = QX_NONE;
    // An easily recognised size, looked for as the extent size once the config record has been
    // read back.
    d->root.vdisks[0].disk_size[0] = 0x123456;
    qx_ddf_init_headers(z);
    qx_ddf_init_anchor(z, pd);
    qx_ddf_init_primary_header(z, pd);
    qx_ddf_init_ctlr_ids(z);
    z->boot_tier_ref = d->td->tref;
    z->boot_pdisk_ref = pd->ref;
    qx_ddf_init_controller_meta(z, pd, static_cast<ddf_controller*>(z->ddf_controller));
    qx_init_ddf_pddata(pd, static_cast<ddf_pd_data*>(z->ddf_pd_data));
    qx_ddf_init_pd_records(z, static_cast<ddf_section_header*>(z->ddf_pd_record));
    std::vector<ddf_pd_entry> pe(127);
    // The writers encode the whole table, so every entry is blanked before the one in use is
    // filled.
    for (auto& e : pe) qx_ddf_init_pd_entry(&e);
    qx_ddf_fill_pd_entry(pd, &pe[0]);
    qx_ddf_init_vd_records(z, static_cast<ddf_section_header*>(z->ddf_vd_record));
    std::vector<ddf_vd_entry> ve(15);
    for (auto& e : ve) qx_ddf_init_vd_entry(&e);
    qx_ddf_fill_vd_entry(&z->vdisks[1], &ve[1]);
    qx_ddf_init_vslog(z, static_cast<ddf_vslog*>(z->ddf_vslog));
    std::vector<tdentry> te(7);
    for (auto& e : te) qx_ddf_blank_tdentry(&e);
    qx_ddf_fill_tdentry(d->td, &te[0]);
    // Filling the drive entry leaves its map offset at all ones. The member's own offsets are put
    // in here, after the fill and before the VS log is written.
    qx_store_vmap_offsets(pd, te.data());

    EXPECT_EQ(qx_ddf_write_header(z, pd, buf.data()), 512);
    EXPECT_EQ(qx_ddf_write_controller(z, pd, buf.data()), 512);
    EXPECT_EQ(qx_ddf_write_pddata(z, pd, buf.data()), 512);
    EXPECT_EQ(qx_ddf_write_pd_records(z, pd, buf.data(), pe.data()), 8192);
    EXPECT_EQ(qx_ddf_write_vd_records(z, pd, buf.data(), ve.data()), 1024);
    // The whole area is written, eight slots of 1024 bytes, whether or not a slot is in use.
    EXPECT_EQ(qx_ddf_write_vd_config(z, pd, buf.data()), 8192);
    EXPECT_EQ(qx_ddf_write_vslog(z, pd, buf.data(), te.data()), 1024);
    EXPECT_EQ(qx_ddf_write_anchor(z, pd, buf.data()), 512);

    // Cleared so that the fields checked next can only come from the member.
    memset(z->ddf_primary_hdr, 0, 512);
    ASSERT_EQ(qx_ddf_read_anchor(z, pd, buf.data()), 0);
    ASSERT_EQ(qx_ddf_read_header(z, pd, buf.data()), 512);
    const ddf_header* h = static_cast<ddf_header*>(z->ddf_primary_hdr);
    EXPECT_EQ(+h->vendorlog, pd->vslog_off);
    EXPECT_EQ(+h->pri_hdr_lba, pd->ddf_prihdr);
    // The offsets are worked out from the header on a copy, which leaves the values in pd to
    // compare with.
    pdisk copy = *pd;
    ASSERT_EQ(qx_ddf_set_section_offsets(&copy, h), 0);
    EXPECT_EQ(copy.vdcfg_off, pd->vdcfg_off);

    ASSERT_EQ(qx_ddf_read_controller(z, pd, buf.data()), 512);
    EXPECT_EQ(+static_cast<ddf_controller*>(z->ddf_controller)->pdisk_ref_boot, pd->ref);
    EXPECT_EQ(+static_cast<ddf_controller*>(z->ddf_controller)->boot_tdisk_ref, d->td->tref);
    ASSERT_EQ(qx_ddf_read_pddata(z, pd, buf.data()), 512);
    EXPECT_EQ(+static_cast<ddf_pd_data*>(z->ddf_pd_data)->ref, pd->ref);
    std::vector<ddf_pd_entry> pe2(127);
    ASSERT_EQ(qx_ddf_read_pd_records(z, pd, buf.data(), pe2.data()), 8192);
    // The lookup gives the index of the single entry with this reference, here 0. No match and
    // more than one match have their own return values, so callers must test for both before using
    // the result as an index.
    EXPECT_EQ(qx_ddf_dup_pd_ref(pe2.data(), pd->ref, 127), 0u);
    EXPECT_EQ(qx_ddf_dup_pd_ref(pe2.data(), 0x12345, 127), QX_DDF_PD_REF_NONE);
    EXPECT_EQ(qx_ddf_dup_pd_ref(pe2.data(), 0, 127), QX_DDF_PD_REF_NONE);  // no reference at all
    std::vector<ddf_pd_entry> twice = pe2;
    twice[5].ref = pd->ref;
    EXPECT_EQ(qx_ddf_dup_pd_ref(twice.data(), pd->ref, 127), QX_DDF_REF_DUPLICATE);
    std::vector<ddf_vd_entry> ve2(15);
    ASSERT_EQ(qx_ddf_read_vd_records(z, pd, buf.data(), ve2.data()), 1024);
    EXPECT_EQ(ve2[1].number, 1);
    // The result is the size of one record, not of the 8192-byte area written above.
    ASSERT_EQ(qx_ddf_read_vd_config(z, pd, buf.data()), 1024);
    const ddf_vdconfig_record* r = static_cast<ddf_vdconfig_record*>(z->ddf_vdconfig_record);
    EXPECT_EQ(+r[0].extent_size, 0x123456u);
    EXPECT_EQ(qx_ddf_dup_vd_seq_ref(&r[0], pd->ref), 0u);
    EXPECT_EQ(qx_ddf_dup_vd_seq_ref(&r[0], d->pds[1]->ref), QX_DDF_SEQ_REF_NONE);
    ddf_vdconfig_record seq_twice = r[0];
    // The second copy sits in the last element, so the duplicate is found only if the scan runs
    // through the whole list.
    seq_twice.member_ref[DDF_MAX_PRIMARY_ELEMENTS - 1] = pd->ref;
    EXPECT_EQ(qx_ddf_dup_vd_seq_ref(&seq_twice, pd->ref), QX_DDF_REF_DUPLICATE);
    EXPECT_EQ(+r[1].signature, 0xFFFFFFFFu) << "an empty slot";
    std::vector<tdentry> te2(7);
    ASSERT_EQ(qx_ddf_read_vslog(z, pd, buf.data(), te2.data()), 1024);
    EXPECT_EQ(+te2[0].ref, d->td->tref);
    pdisk loaded = *pd;
    qx_load_vmap_offsets(&loaded, &te2[0]);
    EXPECT_EQ(loaded.ddf_vmap_lba, pd->ddf_vmap_lba);
    EXPECT_EQ(loaded.ddf_cnt, pd->ddf_cnt);
}

// Reading a controller record of this maker changes more than the root's copy of it: the ids,
// vendor and product texts and boot member go to the root, and the reserve goes to the member. A
// record with another vendor id leaves the root's ids as they were.
TEST_F(DdfIo, ControllerRecordOfThisMakerIsTakenOver) {
    zid* z = &d->root;
    ddf_controller* c = static_cast<ddf_controller*>(z->ddf_controller);
    qx_ddf_init_controller_meta(z, pd, c);
    c->subvendor_id = 0xFFFF;
    c->subdevice_id = 0x0042;
    memcpy(c->product, "Other Product   ", 16);
    memcpy(c->vendor, "OTHERCO ", 8);
    c->rsvd_meta_bytes = 0x10000;
    c->pdisk_ref_boot = 0x0BEEF;
    // The root starts without a boot member, so the reference checked below must come from the
    // record.
    z->boot_pdisk_ref = QX_NO_REF;
    ASSERT_EQ(qx_ddf_write_controller(z, pd, buf.data()), 512);
    ASSERT_EQ(qx_ddf_read_controller(z, pd, buf.data()), 512);
    EXPECT_EQ(z->oem_vendor_id[0], 0xFFFFu);
    EXPECT_EQ(z->oem_vendor_id[1], 0x42u);
    EXPECT_EQ(0, memcmp(z->vendor, "OTHERCO ", 8));
    EXPECT_EQ(0, memcmp(z->product, "Other Product   ", 16));
    // The record holds bytes and the member holds sectors: 0x10000 / 512 = 128.
    EXPECT_EQ(pd->rsvd_meta_size, 0x10000u >> 9);
    EXPECT_EQ(z->boot_pdisk_ref, 0x0BEEFu);

    // Another vendor's record: nothing is taken over, and the CRC rule still applies.
    c->vendor_id = 0x1234;
    c->subvendor_id = 0x5555;
    ASSERT_EQ(qx_ddf_write_controller(z, pd, buf.data()), 512);
    ASSERT_EQ(qx_ddf_read_controller(z, pd, buf.data()), 512);
    // Still the value from the first record, not the 0x5555 of this one.
    EXPECT_EQ(z->oem_vendor_id[0], 0xFFFFu);
}

TEST_F(DdfIo, ControllerCarriesOemIdentityBootResultAndPageSize) {
    zid* z = &d->root;
    z->oem_byte0 = 0x11;
    z->oem_vendor = 7;
    z->oem_word = 0x22334455;
    z->oem_half = 0x6677;
    z->load_on_error = 1;
    ddf_controller* c = static_cast<ddf_controller*>(z->ddf_controller);
    qx_ddf_init_controller_meta(z, pd, c);
    ASSERT_EQ(qx_ddf_write_controller(z, pd, buf.data()), 512);
    const uint8_t oem[8] = {0x11, 7, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_EQ(0, memcmp(buf.data() + 160, oem, 8)) << "the root's OEM identity, big-endian words";
    EXPECT_EQ(buf[145], 1) << "the root's default load-on-error";

    // The selector decides whether a member's OEM identity replaces the root's.
    struct {
        uint8_t selector;
        bool taken;
    } oem_cases[] = {{0, false}, {1, false}, {2, true}, {254, true}, {255, false}};
    // Selectors 2 and 254 are taken over, while 0, 1 and 255 leave the root's 9 and 0 in place.
    for (auto k : oem_cases) {
        // Set again for each case because a record that is taken over overwrites the root. The
        // record's own values are changed only after the initialiser has copied the root's, so
        // that the two differ when it is read.
        z->oem_vendor = 9;
        z->oem_word = 0;
        qx_ddf_init_controller_meta(z, pd, c);
        c->oem_vendor = k.selector;
        c->oem_word = 0xA1B2C3D4;
        ASSERT_EQ(qx_ddf_write_controller(z, pd, buf.data()), 512);
        ASSERT_EQ(qx_ddf_read_controller(z, pd, buf.data()), 512);
        EXPECT_EQ(z->oem_vendor, k.taken ? k.selector : 9) << int(k.selector);
        EXPECT_EQ(z->oem_word, k.taken ? 0xA1B2C3D4u : 0u) << int(k.selector);
    }

    // The page size in bytes becomes the member's page size in its sectors unless it is a filler or
    // the "nothing described" value; a boot result of 254 or 255 reaches the root.
    struct {
        uint32_t page_bytes;
        uint8_t eboot;
        uint32_t page_sectors;
        uint8_t eboot_state;
    } cases[] = {
        {0x100000, 254, 0x800, 254}, {0x200000, 255, 0x1000, 255}, {0, 0, 77, 3},
        {0xFFFFFFFF, 1, 77, 3},      {0x45454545, 253, 77, 3},    {0x400000, 0, 77, 3},
    };
    for (auto k : cases) {
        // 77 and 3 are markers: a case that expects them shows that the read left the page size or
        // the boot result alone. Where the size is taken, bytes become 512-byte sectors: 0x100000
        // / 512 = 0x800.
        pd->page_sectors = 77;
        z->eboot_state = 3;
        qx_ddf_init_controller_meta(z, pd, c);
        c->page_bytes = k.page_bytes;
        c->eboot_result = k.eboot;
        ASSERT_EQ(qx_ddf_write_controller(z, pd, buf.data()), 512);
        ASSERT_EQ(qx_ddf_read_controller(z, pd, buf.data()), 512);
        EXPECT_EQ(pd->page_sectors, k.page_sectors) << std::hex << k.page_bytes;
        EXPECT_EQ(z->eboot_state, k.eboot_state) << int(k.eboot);
    }
}

// One damaged record is read under both settings of the member's switch. With 0 the error is
// printed and counted and the read returns 0, not the 512 of a good read, so callers can tell that
// nothing was loaded. With 1 it returns -22, although the message names the CRC error as -54.
TEST_F(DdfIo, CrcErrorsAreIgnoredOrAbortByTheMembersSwitch) {
    zid* z = &d->root;
    qx_init_ddf_pddata(pd, static_cast<ddf_pd_data*>(z->ddf_pd_data));
    ASSERT_EQ(qx_ddf_write_pddata(z, pd, buf.data()), 512);
    // Section offsets count from the primary header, so the two are added to get the LBA on the
    // member.
    uint64_t lba = pd->ddf_prihdr + pd->pddata_off;
    std::vector<uint8_t> s(512);
    m->read(lba, s.data(), 512);
    // One flipped bit, put on the device directly and not through the record writer, leaves the
    // stored CRC out of step with the data.
    s[300] ^= 1;
    m->write(lba, s.data(), 512);
    pd->load_on_crc_error = 0;
    EXPECT_EQ(qx_ddf_read_pddata(z, pd, buf.data()), 0);
    EXPECT_TRUE(th::printed("*** DDF read error -54 (CRC) - PDData: "));
    EXPECT_TRUE(th::printed("Ignoring"));
    EXPECT_EQ(pd->ddf_crc, 1u);
    pd->load_on_crc_error = 1;
    EXPECT_EQ(qx_ddf_read_pddata(z, pd, buf.data()), -22);
    EXPECT_TRUE(th::printed("Aborting"));
}

TEST_F(DdfIo, MalformedCountAbortsWhateverTheSwitch) {
    zid* z = &d->root;
    qx_ddf_init_vd_records(z, static_cast<ddf_section_header*>(z->ddf_vd_record));
    static_cast<ddf_section_header*>(z->ddf_vd_record)->populated = 16;  // more than the 15 entries
    std::vector<ddf_vd_entry> ve(15);
    for (auto& e : ve) qx_ddf_init_vd_entry(&e);
    {
        // Encoding a count beyond the entries breaks the writer's contract: asserted, written all the same.
        meta_fixture::broken_call broken;
        ASSERT_EQ(qx_ddf_write_vd_records(z, pd, buf.data(), ve.data()), 1024);
        EXPECT_EQ(broken.raised_in("qx_ddf_io.cpp").size(), 1u);
    }
    // At 0 this switch lets a CRC error pass with a result of 0. A count beyond the entries still
    // gives -22.
    pd->load_on_crc_error = 0;
    EXPECT_EQ(qx_ddf_read_vd_records(z, pd, buf.data(), ve.data()), -22);
}

TEST_F(DdfIo, RecordReadsAreClampedToTheStagingBuffer) {
    geometry g;
    // Larger sectors make the lengths below large in bytes, as the record lengths are counted in
    // sectors.
    g.logical = g.physical = 4096;
    drive big(g);
    ASSERT_TRUE(big.ok);
    pdisk* p = big.pds[0];
    p->vdcfg_len = 514;  // as a primary header may record: 2,105,344 bytes on 4096-byte sectors
    p->configrecord_len = 2;
    p->vdcfg_count = 8;
    std::vector<uint8_t> staging(QX_DDF_STAGING_BYTES);
    th::port_knows(staging);
    EXPECT_EQ(qx_ddf_read_vd_config(&big.root, p, staging.data()), 1024);
    EXPECT_TRUE(th::printed("limiting to"));
    // The last transfer the device saw is checked too, because the returned size alone would not
    // show how much was put into the buffer.
    EXPECT_LE(big.members[0]->read_sizes.back(), QX_DDF_STAGING_BYTES);
    for (int s = 0; s < 8; s++) p->vnum[s] = QX_NONE;
    EXPECT_EQ(qx_ddf_write_vd_config(&big.root, p, staging.data()), (int32_t)QX_DDF_STAGING_BYTES)
        << "writes are clamped the same way";
    // 1000 sectors of 4096 bytes are 4,096,000 bytes.
    p->cnt_len = 1000;  // a counter length far beyond the record
    EXPECT_LE(qx_ddf_read_counters(p, static_cast<qx_cnt_log*>(big.root.ddf_cnt_logs), staging.data()),
              (int32_t)QX_DDF_STAGING_BYTES);
}

TEST_F(DdfIo, VdConfigSlotsOfAMember) {
    zid* z = &d->root;
    vdisk* v3 = &z->vdisks[3];
    v3->num = 3;
    v3->nump = 1;
    v3->disk_map[0] = pd->ref;
    v3->disk_size[0] = 0x800;
    v3->mode = 15;
    // The slot and the tier device have different numbers on purpose: device 3 has to land in the
    // first slot of the area.
    pd->vnum[0] = 3;
    for (int s = 1; s < 8; s++) pd->vnum[s] = QX_NONE;
    ASSERT_EQ(qx_ddf_write_vd_config(z, pd, buf.data()), 8192);
    std::vector<uint8_t> area(8192);
    // Read from the device directly, to check the bytes as stored and not as the reader decodes
    // them.
    m->read(pd->ddf_prihdr + pd->vdcfg_off, area.data(), 8192);
    EXPECT_EQ(ddf_be32(area.data()), DDF_VDCONFIG_SIG);
    EXPECT_EQ(ddf_be64(area.data() + 72), 0x800u);
    // The member references begin in the second sector of the record.
    EXPECT_EQ(ddf_be32(area.data() + 512), pd->ref);
    // The seven unused slots, 7 * 1024 = 7168 bytes, are filled with 0xFF.
    for (size_t i = 1024; i < area.size(); i++) ASSERT_EQ(area[i], 0xFF) << i;
}

TEST_F(DdfIo, CounterRecordOfADrive) {
    tdisk* td = d->td;
    td->count = 17;
    td->rd_ios = 1000;
    td->policy = 3;
    td->freeze_counters = 1;
    td->on = 1;
    td->scan_divisor = 2;
    // The remaining switches are cleared so that the flags word holds just the policy, the two
    // flags and the scan divisor, which starts at bit 20.
    td->ram_cache = td->linear_mode = td->detach_mode = 0;
    td->hi_active_promote_skip = td->slo_detach = 0;
    std::vector<uint32_t> ring(4 * QX_HIST_WORDS);
    // Each word holds its own position, so a value in the record tells which ring word it was
    // copied from.
    for (size_t i = 0; i < ring.size(); i++) ring[i] = (uint32_t)i;
    td->promote_hist.entries = ring.data();
    td->promote_hist.hdepth = 4;
    // The index counts words, not entries. With 7 words an entry it is 21, so the record starts
    // with word 21, goes on at word 0 after the wrap and then at word 7.
    td->promote_hist.history_index = 3 * QX_HIST_WORDS;  // the last entry: the next wraps to 0
    ASSERT_EQ(qx_ddf_write_counters(&d->root, pd), 0);
    qx_cnt_log c;
    ASSERT_EQ(qx_ddf_read_counters(pd, &c, buf.data()), 1024);
    EXPECT_EQ(+c.count, 17u);
    EXPECT_EQ(+c.rd_ios, 1000u);
    EXPECT_EQ(+c.flags, 3u | QX_CNT_FLAG_FREEZE | QX_CNT_FLAG_PROMOTES | (2u << 20));
    EXPECT_EQ(+c.hist_w0[0], 21u);
    EXPECT_EQ(+c.hist_w3[0], 24u);
    EXPECT_EQ(+c.hist_w0[1], 0u);
    EXPECT_EQ(+c.hist_w0[2], 7u);
    // An index at the very end of the ring never reads past it.
    td->promote_hist.history_index = 4 * QX_HIST_WORDS;
    ASSERT_EQ(qx_ddf_write_counters(&d->root, pd), 0);
    ASSERT_EQ(qx_ddf_read_counters(pd, &c, buf.data()), 1024);
    // Index 28 is one past the last word, so the copy starts again at word 0.
    EXPECT_EQ(+c.hist_w0[0], 0u);
    // The ring is local to this test while the drive is destroyed after it, so the pointer is
    // taken back before the vector goes.
    td->promote_hist.entries = nullptr;
    td->promote_hist.hdepth = 0;
}

TEST_F(DdfIo, CounterRecordCopyTierLimitAndHibernationRange) {
    tdisk* td = d->td;
    d->root.hiber_start_lba = 0x0102030405060708ull;
    d->root.hiber_end_lba = 0x1112131415161718ull;
    td->ct_limit = 0x1234;
    // The limit word replaces maxpages only while a copy-tier move holds a page.
    struct {
        uint32_t mode, ct_page;
        bool limit;
    } cases[] = {{48, 5, true}, {49, 0, true}, {48, UINT32_MAX, false}, {32, 5, false}};
    for (auto k : cases) {
        td->mode = k.mode;
        // A promote page equal to maxpages means that no page is held; UINT32_MAX in the table
        // stands for that case.
        td->ct_promote_page = k.ct_page == UINT32_MAX ? td->maxpages : k.ct_page;
        ASSERT_EQ(qx_ddf_write_counters(&d->root, pd), 0);
        qx_cnt_log c;
        ASSERT_EQ(qx_ddf_read_counters(pd, &c, buf.data()), 1024);
        EXPECT_EQ(+c.ct_limit, k.limit ? 0x1234u : td->maxpages) << k.mode << " " << k.ct_page;
    }
    std::vector<uint8_t> raw(1024);
    // ddf_cnt is an LBA on the member itself, so nothing is added to it, unlike the section
    // offsets.
    m->read(pd->ddf_cnt, raw.data(), 1024);
    const uint8_t hiber[16] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                               0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
    EXPECT_EQ(0, memcmp(raw.data() + 240, hiber, 16)) << "little-endian, unlike every other word";
    const uint8_t ct[4] = {0x00, 0x00, 0x12, 0x34};
    // The last case of the loop left mode 32, which stores maxpages, so the mode and page are set
    // again to get the limit into the record.
    td->mode = 48;
    td->ct_promote_page = 5;
    ASSERT_EQ(qx_ddf_write_counters(&d->root, pd), 0);
    m->read(pd->ddf_cnt, raw.data(), 1024);
    // The limit 0x1234 is stored as a big-endian word at byte 108.
    EXPECT_EQ(0, memcmp(raw.data() + 108, ct, 4));
}

}  // namespace
