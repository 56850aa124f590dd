// Metadata records: golden bytes written out by hand from the record tables, round trips, refusals,
// and the CRC against zlib as an independent oracle.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "testhost.h"
#include "qx_ddf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Values are listed in file order, so a big-endian field reads left to right as its hex digits.
// The bounds-checked b.at() throws on an offset past the record's end, so a wrong table offset
// fails the test instead of corrupting memory.
void at(Bytes& b, size_t off, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) b.at(off++) = x;
}
void fill(Bytes& b, size_t off, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; i++) b.at(off + i) = v;
}
// The terminator ends the copy and is not written. A GUID with embedded zero bytes therefore has
// to go in with memcpy, as the VD records do.
void text(Bytes& b, size_t off, const char* s) {
    for (; *s; s++) b.at(off++) = (uint8_t)*s;
}

// zlib's crc32 starts from all ones and inverts at the end; the metadata CRC does neither. Both are
// linear, so the metadata CRC of M is crc32(M) XOR crc32(as many zero bytes).
uint32_t oracle_crc(const uint8_t* p, size_t n) {
    Bytes zeros(n, 0);
    return (uint32_t)(crc32(0, p, (uInt)n) ^ crc32(0, zeros.data(), (uInt)n));
}
// The record's CRC with the CRC field taken as the placeholder, stored big-endian by hand.
void seal(Bytes& b) {
    // The placeholder goes into a copy, so whatever bytes 4 to 7 of b hold does not affect the
    // result. A record can be edited and sealed again any number of times.
    Bytes m = b;
    fill(m, 4, 4, 0xFF);
    uint32_t c = oracle_crc(m.data(), m.size());
    at(b, 4, {(uint8_t)(c >> 24), (uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c});
}

// Reads bytes 4 to 7 in the machine's own byte order; memcpy avoids an unaligned access.
uint32_t stored_crc_host(const uint8_t* b) {
    uint32_t v;
    memcpy(&v, b + 4, 4);
    return v;
}

// Exactly 24 characters, the full width of a GUID field, so it is copied without its terminator.
// The last four, "0001", are the bytes 30 30 30 31 that the GUID reference test expects.
const char* const kIdentity = "QUOLBEX BRANTLOCK   0001";

class DdfCodec : public ::testing::Test {
  protected:
    // Clears the captured output before each test, so a th::printed() check cannot be satisfied by
    // a message from an earlier one.
    void SetUp() override { th::clear_printed(); }
};

// ---- CRC ---------------------------------------------------------------------------------------------

TEST_F(DdfCodec, CrcKnownValues) {
    EXPECT_EQ(qx_ddf_crc32(0, "abc", 3), 0xCA6598D0u);
    uint8_t zeros[512] = {};
    // With a zero start and no final inversion, 512 zero bytes would give a CRC of 0. The nonzero
    // value shows that the record CRC counts its own field as FF FF FF FF.
    EXPECT_EQ(qx_ddf_record_crc(zeros, 512), 0xF04492ABu);
}

TEST_F(DdfCodec, CrcMatchesZlibOracleOverRandomRecords) {
    // A fixed seed makes a failing record reproducible from run to run.
    std::mt19937 rng(7);
    // Lengths 1 and 3 cover input that is not a whole number of 32-bit words; the other three are
    // the sizes of records tested below.
    for (uint32_t size : {1u, 3u, 512u, 1024u, 8192u}) {
        for (int round = 0; round < 20; round++) {
            Bytes m(size);
            for (auto& x : m) x = (uint8_t)rng();
            ASSERT_EQ(qx_ddf_crc32(0, m.data(), m.size()), oracle_crc(m.data(), m.size())) << size;
        }
    }
}

// ---- GUID helpers --------------------------------------------------------------------------------------

TEST_F(DdfCodec, GuidEmptyAndRef) {
    uint8_t g[24];
    memset(g, 0xFF, 24);
    EXPECT_EQ(qx_ddf_guid_is_empty(g), 1);
    // Only the last byte changes: one byte other than FF is enough to make a GUID non-empty. The
    // reference is the last four bytes read big-endian, here FF FF FF FE.
    g[23] = 0xFE;
    EXPECT_EQ(qx_ddf_guid_is_empty(g), 0);
    EXPECT_EQ(qx_ddf_guid_ref(g), 0xFFFFFFFEu);
    EXPECT_EQ(qx_ddf_guid_ref(reinterpret_cast<const uint8_t*>(kIdentity)), 0x30303031u);
    EXPECT_EQ(ddf_is_anchor_sig(0xE1E1E1E1u), 1);
    EXPECT_EQ(ddf_is_anchor_sig(0xDE11DE11u), 0);
}

// ---- header ----------------------------------------------------------------------------------------------

ddf_header header_fixture() {
    ddf_header h;
    // Starting from zero means that any FF the golden record expects outside the fields set below
    // has to come from the encoder, not from this struct.
    memset(&h, 0, sizeof h);
    h.signature = DDF_PRIMARY_SIG;
    memcpy(h.guid, kIdentity, 24);
    memcpy(h.ddf_rev, "CC000009", 8);
    h.sequence = 1;
    h.timestamp = 0x12345678;
    h.open_flag = 1;
    // Wider than 32 bits and with five different bytes, so a truncated or byte-swapped LBA shows
    // up in the golden comparison.
    h.pri_hdr_lba = 0x0102030405ull;
    h.sec_hdr_lba = ~0ull;
    h.header_type = 1;
    h.workspace_len = 0x11;
    h.workspace_lba = 0x22;
    // These limits match the record sizes used below: 64 + 127 * 64 = 8192 bytes of PD records and
    // 64 + 15 * 64 = 1024 bytes of VD records.
    h.max_pd_entries = 127;
    h.max_vd_entries = 15;
    h.max_partitions = 8;
    h.config_record_sectors = 2;
    h.max_primary_elements = 16;
    h.controller_data = 1;
    h.controller_data_len = 1;
    // Section offsets and lengths are counted in 512-byte sectors: 16 sectors hold the 8192-byte
    // PD records, and the log's 2 sectors hold its 1024 bytes.
    h.physical_record = 2;
    h.physical_record_len = 16;
    h.vendorlog = 37;
    h.vendorlog_len = 2;
    return h;
}

Bytes header_golden() {
    // The background is FF, so each byte not written below is expected to be FF in the encoder's
    // output.
    Bytes e(512, 0xFF);
    at(e, 0, {0xDE, 0x11, 0xDE, 0x11});
    text(e, 8, kIdentity);
    text(e, 32, "CC000009");
    at(e, 40, {0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78, 1, 0, 0});
    at(e, 96, {0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05});
    at(e, 112, {1});
    // A 32-bit length at 116 is followed directly by the 64-bit LBA at 120, hence the 0x22 in byte
    // 127.
    at(e, 116, {0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x22});
    at(e, 128, {0, 127, 0, 15, 0, 8, 0, 2, 0, 16});
    // The section table is zeroed first and its used entries are written over it. In the other
    // order the fill would wipe them.
    fill(e, 192, 64, 0);
    at(e, 192, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 16});
    at(e, 248, {0, 0, 0, 37, 0, 0, 0, 2});
    // Sealing comes last because the CRC covers the whole record; a byte changed afterwards would
    // make it stale.
    seal(e);
    return e;
}

TEST_F(DdfCodec, HeaderGoldenBytesAndRoundTrip) {
    ddf_header h = header_fixture();
    // The buffer starts as zeros while the golden background is FF, so a reserved byte the encoder
    // fails to write is caught.
    Bytes out(512, 0);
    ASSERT_EQ(ddf_serialize_header(&h, out.data()), 512);
    Bytes golden = header_golden();
    ASSERT_EQ(out, golden);

    ddf_header d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(ddf_get_header(out.data(), 512, &d), 512);
    // The unary plus passes a copy of the value, so the macro does not bind a reference to the
    // struct field, which a packed field would not allow. It also promotes byte fields to int, so
    // a failure prints numbers rather than characters.
    EXPECT_EQ(+d.signature, +h.signature);
    EXPECT_EQ(0, memcmp(d.guid, +h.guid, 24));
    EXPECT_EQ(0, memcmp(d.ddf_rev, "CC000009", 8));
    EXPECT_EQ(+d.timestamp, 0x12345678u);
    EXPECT_EQ(+d.pri_hdr_lba, +h.pri_hdr_lba);
    EXPECT_EQ(+d.workspace_lba, 0x22u);
    EXPECT_EQ(+d.max_partitions, 8);
    EXPECT_EQ(+d.physical_record_len, 16u);
    EXPECT_EQ(+d.vendorlog, 37u);
    // The buffer's CRC field now holds the computed CRC in host order.
    Bytes g = golden;
    // Decoding rewrites the CRC in the caller's buffer. On a little-endian machine the buffer no
    // longer equals the golden bytes afterwards, so restore or reseal it before using it as a
    // record again.
    EXPECT_EQ(stored_crc_host(out.data()), (uint32_t)g[4] << 24 | g[5] << 16 | g[6] << 8 | g[7]);
}

TEST_F(DdfCodec, HeaderRefusals) {
    ddf_header d;
    Bytes b = header_golden();
    // Byte 200 lies in the section table. Changing it without sealing again leaves a well-formed
    // header whose CRC is wrong.
    b[200] ^= 1;
    EXPECT_EQ(ddf_get_header(b.data(), 512, &d), -54);
    EXPECT_TRUE(th::printed("bad CRC mismatch"));

    b = header_golden();
    EXPECT_EQ(ddf_get_header(b.data(), 511, &d), -22) << "short buffer";

    b = header_golden();
    // The record is not sealed again, yet the result is 0 and not -54: the match between signature
    // and header type is judged before the CRC.
    at(b, 0, {0xE1, 0xE1, 0xE1, 0xE1});  // primary header type with the anchor signature
    EXPECT_EQ(ddf_get_header(b.data(), 512, &d), 0);
    b[112] = 0;
    at(b, 0, {0xDE, 0x11, 0xDE, 0x11});  // anchor type with the primary signature
    EXPECT_EQ(ddf_get_header(b.data(), 512, &d), 0);

    for (uint8_t unset : {0x00, 0xFF}) {  // a CRC that is not set is accepted
        b = header_golden();
        // The flipped bit means that no correct CRC is present, so success can only come from the
        // check being skipped for a field of all 00 or all FF.
        b[200] ^= 1;
        fill(b, 4, 4, unset);
        EXPECT_EQ(ddf_get_header(b.data(), 512, &d), 512);
    }
}

TEST_F(DdfCodec, AnchorWithoutPrimaryLbaSkipsCrcAndLeavesFields) {
    // A CRC field of 5A5A5A5A is neither of the two unset values, so acceptance here is due to the
    // zero primary LBA at 96 and not to the unset-CRC rule.
    Bytes b(512, 0x5A);  // garbage everywhere, including the CRC
    at(b, 0, {0xE1, 0xE1, 0xE1, 0xE1});
    b[112] = 0;
    fill(b, 96, 8, 0);
    ddf_header d;
    // The 0x77 pattern tells a field the decoder wrote as zero from one it left alone.
    memset(&d, 0x77, sizeof d);
    EXPECT_EQ(ddf_get_header(b.data(), 512, &d), 512);
    EXPECT_EQ(+d.signature, DDF_ANCHOR_SIG);
    EXPECT_EQ(+d.pri_hdr_lba, 0u);
    EXPECT_EQ(+d.header_type, 0);
    EXPECT_EQ(+d.sequence, 0x77777777u) << "fields beyond the four stay untouched";
    EXPECT_EQ(+d.guid[0], 0x77);
}

TEST_F(DdfCodec, HeaderWithoutSignatureKeepsCallersCrcBytes) {
    ddf_header h = header_fixture();
    h.signature = 0;
    Bytes out(512, 0);
    // Recognizable bytes in the CRC field show whether the encoder stored a CRC there. With a
    // signature of 0 it leaves them as they were.
    at(out, 4, {1, 2, 3, 4});
    ddf_serialize_header(&h, out.data());
    EXPECT_EQ(out[4], 1);
    EXPECT_EQ(out[7], 4);
}

// ---- controller ------------------------------------------------------------------------------------------

ddf_controller controller_fixture() {
    ddf_controller c;
    // Fields not set below stay FF and so agree with the golden background.
    memset(&c, 0xFF, sizeof c);
    c.signature = DDF_CONTROLLER_SIG;
    // The stored CRC is computed from the encoded bytes; this zero does not reach the output.
    c.crc = 0;
    memcpy(c.guid, kIdentity, 24);
    c.vendor_id = 0x7E51;
    c.device_id = 0x1234;
    c.subvendor_id = 0x7E51;
    c.subdevice_id = 0x0002;
    memcpy(c.product, "Brantlock       ", 16);
    c.numt = 1;
    c.numv = 2;
    c.nump_used = 3;
    c.tvalid = 1;
    c.same_device = 0;
    c.tier_nump[0] = 1;
    c.tier_nump[1] = 2;
    c.tier_ref[0] = 0xA1A2A3A4;
    c.tier_ref[1] = 0xB1B2B3B4;
    c.tier_base[0] = 0x100;
    c.tier_base[1] = 0x200;
    c.tier_size[0] = 0x1000000;
    c.tier_size[1] = 0x2000000;
    c.tier_maxpages[0] = 0x40;
    c.tier_maxpages[1] = 0x80;
    // The top bit is set, so a value handled as signed and widened on the way would show.
    c.rsvd_meta_bytes = 0x80000000;
    c.boot_flag = 0;
    c.eboot_result = 0;
    c.boot_record_len = 1024;
    memset(c.reserved_boot, 0, 8);
    c.load_on_crc_error = 0;
    c.root_byte = 1;
    c.stop_on_error = 1;
    c.override_mode = 0;
    c.page_bytes = 0x400000;
    c.tdisk_ref = 0x11223344;
    c.pdisk_ref_boot = 0x55667788;
    c.oem_byte0 = 0;
    c.oem_vendor = 3;
    c.oem_word = 0xCAFEBABE;
    c.oem_half = 0xBEEF;
    memcpy(c.vendor, "QUOLBEX ", 8);
    c.secondary_pref[0] = 0xFFFFFFFF;
    c.secondary_pref[1] = 0x00000009;
    c.boot_tdisk_ref = 0xC1C2C3C4;
    return c;
}

Bytes controller_golden() {
    Bytes e(512, 0xFF);
    at(e, 0, {0xAD, 0x11, 0x11, 0x11});
    // The numbers in these golden records are typed as bytes and not derived from the fixture, so
    // a mistake in the codec cannot repeat itself in the expectation.
    text(e, 8, kIdentity);
    at(e, 32, {0x7E, 0x51, 0x12, 0x34, 0x7E, 0x51, 0x00, 0x02});
    text(e, 40, "Brantlock       ");
    at(e, 64, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
    // Four single bytes: tvalid, same_device, then tier_nump for both tiers.
    at(e, 76, {1, 0, 1, 2});
    at(e, 80, {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4});
    at(e, 88, {0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x02, 0x00});
    // Each size takes eight bytes, so 0x1000000 becomes 00 00 00 00 01 00 00 00.
    at(e, 104, {0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0});
    at(e, 120, {0, 0, 0, 0x40, 0, 0, 0, 0x80});
    at(e, 128, {0x80, 0, 0, 0, 0, 0, 0x04, 0x00});
    fill(e, 136, 8, 0);
    at(e, 144, {0, 1, 1, 0, 0x00, 0x40, 0x00, 0x00});
    at(e, 152, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    // Two single bytes come first, so oem_word starts at 162 and oem_half at 166; neither offset
    // may be rounded up to a 4-byte boundary.
    at(e, 160, {0, 3, 0xCA, 0xFE, 0xBA, 0xBE, 0xBE, 0xEF});
    text(e, 168, "QUOLBEX ");
    at(e, 176, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9});
    // The boot reference sits at the odd offset 185; byte 184 before it remains FF.
    at(e, 185, {0xC1, 0xC2, 0xC3, 0xC4});
    seal(e);
    return e;
}

TEST_F(DdfCodec, ControllerGoldenBytesAndRoundTrip) {
    ddf_controller c = controller_fixture();
    memset(c.reserved1, 0x00, 8);  // the encoder forces these to 0xFF
    Bytes out(512, 0);
    ASSERT_EQ(ddf_serialize_ctlr_data(&c, out.data()), 512);
    ASSERT_EQ(out, controller_golden());

    ddf_controller d;
    // A zeroed target makes a field that is not read back visible: tvalid is 1 in the record but
    // stays 0 here.
    memset(&d, 0, sizeof d);
    ASSERT_EQ(ddf_get_controller(out.data(), 512, &d, 0), 512);
    EXPECT_EQ(+d.subdevice_id, 2);
    EXPECT_EQ(+d.nump_used, 3u);
    EXPECT_EQ(+d.tdisk_ref, 0x11223344u);
    EXPECT_EQ(+d.oem_word, 0xCAFEBABEu);
    EXPECT_EQ(+d.secondary_pref[1], 9u);
    EXPECT_EQ(+d.page_bytes, 0x400000u);
    EXPECT_EQ(+d.pdisk_ref_boot, 0x55667788u);
    EXPECT_EQ(+d.boot_tdisk_ref, 0xC1C2C3C4u);
    EXPECT_EQ(+d.tvalid, 0) << "boot parameters are not read back";

    // A record of an older version holds reserved bytes there: no boot drive.
    fill(out, 185, 4, 0xFF);
    // Needed for two reasons: the record's bytes have changed, and the decode above left the CRC
    // field in host order.
    seal(out);
    ASSERT_EQ(ddf_get_controller(out.data(), 512, &d, 0), 512);
    EXPECT_EQ(+d.boot_tdisk_ref, 0xFFFFFFFFu);
    EXPECT_EQ(+d.tier_ref[0], 0u);
    EXPECT_EQ(+d.override_mode, 0);
}

TEST_F(DdfCodec, ControllerForeignSkipsVendorArea) {
    Bytes b = controller_golden();
    ddf_controller d;
    memset(&d, 0x33, sizeof d);
    // The last argument marks the record as foreign. numt then keeps its 0x33 fill, while
    // boot_tdisk_ref is set to all ones although the record holds C1C2C3C4 at 185. Fields outside
    // the vendor area, such as tdisk_ref, are still decoded.
    ASSERT_EQ(ddf_get_controller(b.data(), 512, &d, 1), 512);
    EXPECT_EQ(+d.numt, 0x33333333u);
    EXPECT_EQ(+d.reserved2[0], 0x33);
    EXPECT_EQ(+d.boot_tdisk_ref, 0xFFFFFFFFu) << "another maker's bytes name no boot drive";
    EXPECT_EQ(+d.tdisk_ref, 0x11223344u);
}

// Count fields read from disk that index arrays, per record: (record, offset of the field, width,
// largest accepted value).
struct count_case {
    const char* name;
    size_t offset;
    int width;
    uint32_t max;
};

TEST_F(DdfCodec, CountsBeyondTheirArraysAreRefused) {
    const count_case cases[] = {
        {"ctlr numt", 64, 4, 7}, {"ctlr numv", 68, 4, 15}, {"ctlr nump_used", 72, 4, 127},
    };
    for (const auto& c : cases) {
        // A count equal to the limit is valid, since the last index used is then one less.
        // 0xFFFFFFFF would pass as -1 if the limit were compared as a signed number.
        for (uint32_t v : {c.max, c.max + 1, 0xFFFFFFFFu}) {
            Bytes b = controller_golden();
            at(b, c.offset, {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
            // Without a fresh CRC the record would be refused with -54 before this test could say
            // anything about the count.
            seal(b);
            ddf_controller d;
            int32_t rc = ddf_get_controller(b.data(), 512, &d, 0);
            EXPECT_EQ(rc, v <= c.max ? 512 : -22) << c.name << " " << v;
        }
    }
}

TEST_F(DdfCodec, ControllerCrcRules) {
    ddf_controller d;
    Bytes b = controller_golden();
    b[300] ^= 0x80;
    EXPECT_EQ(ddf_get_controller(b.data(), 512, &d, 0), -54);
    // The damaged byte 300 is still there: zeroing the CRC field turns the refusal into acceptance
    // with a printed notice.
    fill(b, 4, 4, 0);
    EXPECT_EQ(ddf_get_controller(b.data(), 512, &d, 0), 512);
    EXPECT_TRUE(th::printed("uninitialized CTLR CRC"));
    EXPECT_EQ(ddf_get_controller(b.data(), 100, &d, 0), -22);
}

// ---- PD data ----------------------------------------------------------------------------------------------

ddf_pd_data pddata_fixture() {
    ddf_pd_data p;
    memset(&p, 0xFF, sizeof p);
    p.signature = DDF_PDDATA_SIG;
    p.crc = 0;
    // Three parts of eight characters fill the 24-byte GUID exactly.
    memcpy(p.guid, "VENDOR01PRODUCT-ABCDEFGH", 24);
    p.ref = 0x0BADF00D;
    p.forced_ref = 0;
    p.forced_guid = 1;
    p.tdisk_ref = 0x01020304;
    p.ssd = 1;
    p.cntrl = 0x09;
    p.max_transfer_size = 0x20000;
    p.remap_off = 0x1122334455667788ull;
    p.remap_tresh = 0x99;
    p.esp_error = 0;
    return p;
}

Bytes pddata_golden() {
    Bytes e(512, 0xFF);
    at(e, 0, {0x33, 0x33, 0x33, 0x33});
    text(e, 8, "VENDOR01PRODUCT-ABCDEFGH");
    // Bytes 36 and 37 are forced_ref and forced_guid, which puts tdisk_ref at 38, off a 4-byte
    // boundary. Then come ssd at 42, cntrl at 43 and the transfer size 0x20000 at 44.
    at(e, 32, {0x0B, 0xAD, 0xF0, 0x0D, 0, 1, 0x01, 0x02, 0x03, 0x04, 1, 0x09, 0, 0x02, 0, 0});
    at(e, 48, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0, 0, 0, 0, 0x99, 0});
    seal(e);
    return e;
}

TEST_F(DdfCodec, PdDataGoldenBytesAndRoundTrip) {
    ddf_pd_data p = pddata_fixture();
    Bytes out(512, 0);
    // Despite its name this function encodes the PD data record; the controller record goes
    // through ddf_serialize_ctlr_data.
    ASSERT_EQ(ddf_serialize_controller(&p, out.data()), 512);
    ASSERT_EQ(out, pddata_golden());
    ddf_pd_data d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(ddf_get_pddata(out.data(), 512, &d), 512);
    EXPECT_EQ(+d.ref, +p.ref);
    EXPECT_EQ(+d.tdisk_ref, 0x01020304u);
    EXPECT_EQ(+d.cntrl, 0x09);
    EXPECT_EQ(+d.remap_off, +p.remap_off);
    EXPECT_EQ(+d.forced_guid, 0) << "not read back";

    Bytes b = pddata_golden();
    // Byte 100 is reserved filler, so the refusal shows that the CRC covers reserved bytes too.
    b[100] = 0;
    EXPECT_EQ(ddf_get_pddata(b.data(), 512, &d), -54);
    EXPECT_EQ(ddf_get_pddata(b.data(), 511, &d), -22);
}

TEST_F(DdfCodec, PdDataOlderLayoutWithoutControlByte) {
    Bytes b = pddata_golden();
    // FF in the control byte marks the older layout. The decoder then reports cntrl as 1 and both
    // remap fields as 0, although bytes 48 to 63 still hold the golden remap values.
    b[43] = 0xFF;
    seal(b);
    ddf_pd_data d;
    // Prefilled so that the zeros expected below must have been written by the decoder.
    memset(&d, 0x44, sizeof d);
    ASSERT_EQ(ddf_get_pddata(b.data(), 512, &d), 512);
    EXPECT_EQ(+d.cntrl, 1);
    EXPECT_EQ(+d.remap_off, 0u);
    EXPECT_EQ(+d.remap_tresh, 0u);
}

// ---- PD and VD record sections ------------------------------------------------------------------

TEST_F(DdfCodec, PdRecordsGoldenBytesAndRoundTrip) {
    ddf_section_header h;
    memset(&h, 0, sizeof h);
    h.signature = DDF_PDRECORDS_SIG;
    h.populated = 2;
    h.max_entries = 127;
    std::vector<ddf_pd_entry> e(127);
    for (auto& x : e) qx_ddf_init_pd_entry(&x);
    // Slot 1 is used and slot 0 left blank, so an encoder that packed the used entries together
    // would fail.
    memcpy(e[1].guid, "VENDOR01PRODUCT-ABCDEFGH", 24);
    e[1].ref = 0xDEADBEEF;
    e[1].type = 0x0002;
    e[1].state = 0x0001;
    e[1].cfg_size = 0x0000000100000000ull;
    memset(e[1].path, 0xAA, 18);
    memset(e[1].reserved, 0, 6);  // forced to 0xFF

    Bytes exp(8192, 0xFF);
    at(exp, 0, {0x22, 0x22, 0x22, 0x22});
    at(exp, 8, {0, 2, 0, 127});
    for (int k = 0; k < 127; k++) {  // blank entries: FF guid, ref FFFFFFFF, type/state/size 0, path 55
        size_t s = 64 + 64 * k;
        // Twelve bytes cover type, state and the 64-bit size. The path takes the next 18, and the
        // last six of the 64 remain FF.
        fill(exp, s + 28, 12, 0);
        fill(exp, s + 40, 18, 0x55);
    }
    // Slot k starts at 64 + 64 * k, after the 64-byte section header, so slot 1 starts at 128.
    size_t s1 = 64 + 64;
    text(exp, s1, "VENDOR01PRODUCT-ABCDEFGH");
    // The reference, type 2 and state 1 are followed by the size 0x100000000, whose only set bit
    // is in the upper half of the eight bytes.
    at(exp, s1 + 24, {0xDE, 0xAD, 0xBE, 0xEF, 0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0});
    fill(exp, s1 + 40, 18, 0xAA);
    seal(exp);

    Bytes out(8192, 0);
    ASSERT_EQ(ddf_serialize_pdrecords(&h, e.data(), out.data()), 8192);
    ASSERT_EQ(out, exp);

    ddf_section_header dh;
    std::vector<ddf_pd_entry> de(127);
    ASSERT_EQ(ddf_get_pdrecords(out.data(), 8192, &dh, de.data()), 8192);
    EXPECT_EQ(+dh.populated, 2);
    EXPECT_EQ(+de[1].ref, 0xDEADBEEFu);
    EXPECT_EQ(+de[1].cfg_size, 0x100000000ull);
    EXPECT_EQ(+de[0].ref, 0xFFFFFFFFu);
    EXPECT_EQ(+de[126].path[17], 0x55);

    Bytes bad = exp;
    // Byte 8000 belongs to slot 124, far past the populated count of 2: the CRC covers the whole
    // section, blank slots included.
    bad[8000] ^= 1;
    EXPECT_EQ(ddf_get_pdrecords(bad.data(), 8192, &dh, de.data()), -54);
    EXPECT_EQ(ddf_get_pdrecords(exp.data(), 8191, &dh, de.data()), -22);
    // A count of 127 fills the section and is accepted although most slots are blank; only its
    // size is checked, not whether it agrees with the entries.
    for (uint16_t pop : {127, 128, 0xFFFF}) {
        Bytes b = exp;
        at(b, 8, {(uint8_t)(pop >> 8), (uint8_t)pop});
        seal(b);
        EXPECT_EQ(ddf_get_pdrecords(b.data(), 8192, &dh, de.data()), pop <= 127 ? 8192 : -22) << pop;
    }
    Bytes wrongsig = exp;
    wrongsig[0] = 0x23;
    seal(wrongsig);
    EXPECT_EQ(ddf_get_pdrecords(wrongsig.data(), 8192, &dh, de.data()), 8192)
        << "the section's signature is the reader's to judge";
}

TEST_F(DdfCodec, VdRecordsGoldenBytesAndRoundTrip) {
    ddf_section_header h;
    memset(&h, 0, sizeof h);
    h.signature = DDF_VDRECORDS_SIG;
    h.populated = 1;
    h.max_entries = 15;
    std::vector<ddf_vd_entry> e(15);
    for (auto& x : e) qx_ddf_init_vd_entry(&x);
    // Exactly 24 bytes with zeros inside, so memcpy is used both here and for the expected bytes;
    // text() would stop at the first zero.
    memcpy(e[0].guid, "QUOLBEX 7e511  42abcd\0\0\x07", 24);
    e[0].number = 3;
    e[0].type = 0;
    e[0].state = 0x19;
    e[0].init_state = 2;
    memset(e[0].reserved2, 0, 14);  // forced

    Bytes exp(1024, 0xFF);
    at(exp, 0, {0xDD, 0xDD, 0xDD, 0xDD});
    at(exp, 8, {0, 1, 0, 15});
    for (int k = 0; k < 15; k++) {
        size_t s = 64 + 64 * k;
        // A blank VD slot has number 255 and zeros from byte 28 to 33. State and init_state are
        // the last two of these, at 32 and 33.
        at(exp, s + 24, {0, 255, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
        fill(exp, s + 48, 16, 0xAA);
    }
    memcpy(&exp[64], "QUOLBEX 7e511  42abcd\0\0\x07", 24);
    at(exp, 64 + 24, {0, 3, 0xFF, 0xFF, 0, 0, 0, 0, 0x19, 2});
    seal(exp);

    Bytes out(1024, 0);
    ASSERT_EQ(ddf_serialize_vdrecords(&h, e.data(), out.data()), 1024);
    ASSERT_EQ(out, exp);
    ddf_section_header dh;
    std::vector<ddf_vd_entry> de(15);
    ASSERT_EQ(ddf_get_vdrecords(out.data(), 1024, &dh, de.data()), 1024);
    EXPECT_EQ(+de[0].number, 3);
    EXPECT_EQ(+de[0].state, 0x19);
    EXPECT_EQ(qx_ddf_guid_ref(de[0].guid), 0x64000007u);  // "d", 0, 0, 7
    EXPECT_EQ(+de[14].number, 255);

    Bytes bad = exp;
    bad[1000] ^= 1;
    EXPECT_EQ(ddf_get_vdrecords(bad.data(), 1024, &dh, de.data()), -54);
    EXPECT_EQ(ddf_get_vdrecords(exp.data(), 1023, &dh, de.data()), -22);
    Bytes over = exp;
    // One more than the 15 slots that fit in 1024 bytes.
    at(over, 8, {0, 16});
    seal(over);
    EXPECT_EQ(ddf_get_vdrecords(over.data(), 1024, &dh, de.data()), -22);
    // dh held 1 after the good decode above, so a refusing call must have written this zero.
    EXPECT_EQ(+dh.populated, 0) << "a refused count is not left for a caller that ignores the verdict";
}

// ---- VD configuration ---------------------------------------------------------------------------

ddf_vdconfig_record vdconfig_fixture() {
    ddf_vdconfig_record r;
    memset(&r, 0xFF, sizeof r);
    r.signature = DDF_VDCONFIG_SIG;
    r.crc = 0;
    memcpy(r.guid, "QUOLBEX 7e511  42abcd\0\0\x07", 24);
    r.timestamp = 0x01020304;
    r.sequence = 1;
    r.primary_element_count = 2;
    r.stripe_size = 7;
    r.raid_level = 0;
    r.qualifier = 0;
    r.extent_size = 0x10000;
    r.vd_size = 0x20000;
    r.cache_policies = 0;
    r.bg_rate = 0xFF;
    r.tier_config = 2;
    r.maxpages = 0x00ABCDEF;
    r.tier = 1;
    r.vd_byte = 0;
    memset(r.filler, 'E', 25);
    r.member_ref[0] = 0x11111111;
    r.member_ref[1] = 0x22222222;
    r.member_base[0] = 0;
    r.member_base[1] = 0x800;
    // FE differs from the FF background, which shows that the encoder copies these bytes instead
    // of forcing them as it does in other records.
    memset(r.reserved5, 0xFE, sizeof r.reserved5);
    return r;
}

Bytes vdconfig_golden() {
    Bytes e(1024, 0xFF);
    at(e, 0, {0xEE, 0xEE, 0xEE, 0xEE});
    memcpy(&e[8], "QUOLBEX 7e511  42abcd\0\0\x07", 24);
    at(e, 32, {1, 2, 3, 4, 0, 0, 0, 1});
    // The element count takes two bytes; stripe size, RAID level and qualifier take one each.
    at(e, 64, {0, 2, 7, 0, 0});
    at(e, 72, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0});
    fill(e, 128, 8, 0);
    // The four bytes of maxpages start at the odd offset 481, right after tier_config, and the 25
    // filler bytes run from 487 to 511.
    at(e, 480, {2, 0x00, 0xAB, 0xCD, 0xEF, 1, 0});
    fill(e, 487, 25, 0x45);
    at(e, 512, {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22});
    fill(e, 576, 16, 0);
    // Member bases are eight bytes each, so the second spans 584 to 591 and its value 0x800 ends
    // up in bytes 590 and 591. Slots of absent members stay FF.
    at(e, 576 + 14, {0x08, 0x00});
    fill(e, 704, 320, 0xFE);
    seal(e);
    return e;
}

TEST_F(DdfCodec, VdConfigGoldenBytesAndRoundTrip) {
    ddf_vdconfig_record r = vdconfig_fixture();
    Bytes out(1024, 0);
    ASSERT_EQ(ddf_serialize_vdconfig(&r, out.data()), 1024);
    ASSERT_EQ(out, vdconfig_golden());
    std::vector<ddf_vdconfig_record> t(8);
    ASSERT_EQ(ddf_get_vdconfig(out.data(), 1024, t.data(), 1), 1024);
    EXPECT_EQ(+t[0].maxpages, 0x00ABCDEFu);
    EXPECT_EQ(+t[0].member_ref[1], 0x22222222u);
    EXPECT_EQ(+t[0].member_base[1], 0x800u);
    EXPECT_EQ(+t[0].filler[0], 0xFF) << "the filler is not read back";
    // The vector began as zeros and only one record was passed in, so the decoder itself blanks
    // the unused slot to FF.
    EXPECT_EQ(+t[1].signature, 0xFFFFFFFFu);
}

TEST_F(DdfCodec, VdConfigSlotsAndRefusals) {
    std::vector<ddf_vdconfig_record> t(8);
    // One record more than the table of eight can hold: the ninth must be dropped rather than
    // written past the end of t.
    Bytes nine(9 * 1024, 0);
    for (int i = 0; i < 9; i++) {
        Bytes g = vdconfig_golden();
        memcpy(&nine[i * 1024], g.data(), 1024);
    }
    nine[1024] = 0x12;  // slot 1: wrong signature, skipped
    // The result is the size of one record even when several are decoded, so it cannot be used to
    // step over the whole area.
    ASSERT_EQ(ddf_get_vdconfig(nine.data(), (uint32_t)nine.size(), t.data(), 9), 1024);
    EXPECT_TRUE(th::printed("number of cfg records 9 greater than max 8"));
    EXPECT_EQ(+t[1].signature, 0xFFFFFFFFu);
    EXPECT_EQ(+t[1].primary_element_count, 0xFFFF);
    EXPECT_EQ(+t[7].maxpages, 0x00ABCDEFu) << "later slots are still decoded";

    // One byte short of two records refuses the call, even though the first record is complete.
    EXPECT_EQ(ddf_get_vdconfig(nine.data(), 2 * 1024 - 1, t.data(), 2), -22) << "short buffer";

    // The limit of 16 is the number of member slots in the record. A count of zero is refused as
    // well.
    for (uint16_t n : {0, 16, 17, 0xFFFF}) {
        Bytes b = vdconfig_golden();
        at(b, 64, {(uint8_t)(n >> 8), (uint8_t)n});
        seal(b);
        EXPECT_EQ(ddf_get_vdconfig(b.data(), 1024, t.data(), 1), (n >= 1 && n <= 16) ? 1024 : -22) << n;
    }
    Bytes b = vdconfig_golden();
    b[600] ^= 1;
    EXPECT_EQ(ddf_get_vdconfig(b.data(), 1024, t.data(), 1), -54);
    fill(b, 4, 4, 0xFF);
    EXPECT_EQ(ddf_get_vdconfig(b.data(), 1024, t.data(), 1), 1024);
}

// ---- VS log --------------------------------------------------------------------------------------------

TEST_F(DdfCodec, VsLogGoldenBytesAndRoundTrip) {
    ddf_vslog h;
    memset(&h, 0, sizeof h);
    h.signature = DDF_VSLOG_SIG;
    h.vendor_id = 0x7E51;
    h.numt = 1;
    h.numv = 2;
    h.nump_used = 3;
    h.tiering = 1;
    h.reserved_word = 255;
    h.mode = 32;
    std::vector<tdentry> e(7);
    // Blank entries give the six unused slots a defined content for the golden comparison.
    for (auto& x : e) qx_ddf_blank_tdentry(&x);
    tdentry& t = e[0];
    t.ref = 0xCAFE0001;
    memcpy(t.product, "Tiered Drive    ", 16);
    t.mode = 32;
    t.init = 0;
    t.status = 1;
    t.vref[0] = 0xA1;
    t.vref[1] = 0xB2;
    t.vsize[0] = 0x1000;
    t.vsize[1] = 0x2000;
    t.vpages[0] = 4;
    t.vpages[1] = 8;
    t.override_mode = 0;
    t.sector_size = 512;
    t.usedsize = 0x3000;
    t.maxaddr = 0x600000;
    t.maxpages = 12;
    t.pagesize = 0x2000;
    t.numv = 2;
    t.nump = 2;
    t.vmap_lba_off = 39;
    t.vmap_bytes = 48;
    t.cnt_lba_off = 0x200027;
    t.cnt_bytes = 1024;
    t.cpages = 1;
    t.create_time = 0xFFFFFFFF;  // a drive without a creation time is written as 0
    t.excluded[0] = 0;
    t.excluded[1] = 1;

    Bytes exp(1024, 0xFF);
    at(exp, 0, {0x01, 0xDB, 0xEE, 0xF0});
    at(exp, 8, {0, 0, 0, 0, 0, 0, 0x7E, 0x51});
    at(exp, 32, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 255, 0, 0, 0, 32});
    // Entries are 128 bytes each and follow a 128-byte header, so 128 + 7 * 128 fills the 1024
    // bytes. create_time sits at 122 in an entry, right after the 16-bit cpages.
    for (int k = 1; k < 7; k++) fill(exp, 128 + 128 * k + 122, 4, 0);  // blank entries: create_time 0
    size_t s = 128;
    at(exp, s, {0xCA, 0xFE, 0x00, 0x01});
    text(exp, s + 4, "Tiered Drive    ");
    at(exp, s + 20, {0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 1});
    at(exp, s + 32, {0, 0, 0, 0xA1, 0, 0, 0, 0xB2});
    at(exp, s + 40, {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0});
    // The two page counts are followed by override_mode 0 and the sector size, where 512 is 00 00
    // 02 00.
    at(exp, s + 56, {0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 2, 0});
    at(exp, s + 72, {0, 0, 0, 0, 0, 0, 0x30, 0, 0, 0, 0, 0, 0, 0x60, 0, 0});
    at(exp, s + 88, {0, 0, 0, 12, 0, 0, 0x20, 0, 0, 0, 0, 2, 0, 0, 0, 2});
    at(exp, s + 104, {0, 0, 0, 39, 0, 0, 0, 48, 0, 0x20, 0, 0x27, 0, 0, 4, 0});
    // cpages 1, then the creation time written as 0 in place of all ones, then the two exclusion
    // bytes.
    at(exp, s + 120, {0, 1, 0, 0, 0, 0, 0, 1});
    seal(exp);

    Bytes out(1024, 0);
    ASSERT_EQ(ddf_serialize_vslog(&h, e.data(), out.data()), 1024);
    ASSERT_EQ(out, exp);

    ddf_vslog dh;
    std::vector<tdentry> de(7);
    ASSERT_EQ(ddf_get_vslog(out.data(), 1024, &dh, de.data()), 1024);
    EXPECT_EQ(+dh.mode, 32u);
    EXPECT_EQ(+de[0].cnt_lba_off, 0x200027u);
    EXPECT_EQ(+de[0].create_time, 0u);
    EXPECT_EQ(+de[0].excluded[1], 1);
    EXPECT_EQ(+de[3].ref, 0xFFFFFFFFu);

    Bytes bad = exp;
    bad[700] ^= 4;
    EXPECT_EQ(ddf_get_vslog(bad.data(), 1024, &dh, de.data()), -54);
    EXPECT_EQ(ddf_get_vslog(exp.data(), 1000, &dh, de.data()), -22);
    Bytes sig = exp;
    sig[3] = 0xF1;
    // The pattern proves that the header struct is left alone. The changed signature byte also
    // spoils the CRC, and the result -1 instead of -54 shows that the signature is checked first.
    memset(&dh, 0x5C, sizeof dh);
    EXPECT_EQ(ddf_get_vslog(sig.data(), 1024, &dh, de.data()), -1);
    EXPECT_EQ(+dh.numt, 0x5C5C5C5Cu) << "nothing is touched on a bad signature";

    const count_case cases[] = {
        {"numt", 32, 4, 7}, {"numv", 36, 4, 15}, {"nump_used", 40, 4, 127},
        {"tdentry numv", 128 + 96, 4, 2}, {"tdentry nump", 128 + 100, 4, 32},
    };
    for (const auto& c : cases) {
        // With numt at 7 the record is still accepted although six entries are blank.
        for (uint32_t v : {c.max, c.max + 1}) {
            Bytes b = exp;
            at(b, c.offset, {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
            seal(b);
            EXPECT_EQ(ddf_get_vslog(b.data(), 1024, &dh, de.data()), v <= c.max ? 1024 : -22) << c.name;
        }
    }
    // A blank entry's counts are all ones and mean nothing.
    EXPECT_EQ(ddf_get_vslog(exp.data(), 1024, &dh, de.data()), 1024);
}

// ---- counter record ------------------------------------------------------------------------------

TEST_F(DdfCodec, CounterRecordGoldenBytesAndRoundTrip) {
    qx_cnt_log c;
    memset(&c, 0, sizeof c);
    c.count = 5;
    c.rd_ios = 0x0102030405060708ull;
    c.curprregion = 9;
    c.lowactregval = 0xAABBCCDDEEFF0011ull;
    c.matp = 0x10;
    c.flags = 0x00014003;
    c.hi_activity_threshold = 0x77;
    c.rd_shift = 3;
    c.wr_shift = 4;
    c.hiber_start_lba = 0x1122334455667788ull;
    c.hiber_end_lba = 0x99;
    // Only the first and last histograms are set; the two between them stay zero, so a histogram
    // stored in the wrong block is noticed.
    for (int k = 0; k < 32; k++) {
        c.hist_w0[k] = 0x100 + k;
        c.hist_w3[k] = 0x30000000u + k;
    }
    Bytes exp(1024, 0xFF);
    // Bytes 4 to 7 are expected to be zero and the record is not sealed: the encoder stores no CRC
    // here.
    fill(exp, 0, 126, 0);
    at(exp, 0, {0, 0, 0, 5});
    at(exp, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    at(exp, 56, {0, 0, 0, 9, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11});
    at(exp, 80, {0, 0, 0, 0x10});
    at(exp, 96, {0, 0x01, 0x40, 0x03});
    // The threshold takes 120 to 123 and the two shifts one byte each; the FF background begins
    // again at 126.
    at(exp, 120, {0, 0, 0, 0x77, 3, 4});
    at(exp, 240, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x99, 0, 0, 0, 0, 0, 0, 0});  // little-endian
    at(exp, 316, {0xFF, 0xFF, 0x00, 0x00});
    // Four histograms of 32 counters, four bytes each, fill 512 to 1023. The last one therefore
    // starts at 512 + 3 * 128 = 896.
    fill(exp, 512, 512, 0);
    for (int k = 0; k < 32; k++) {
        at(exp, 512 + 4 * k, {0, 0, 0x01, (uint8_t)k});
        at(exp, 896 + 4 * k, {0x30, 0, 0, (uint8_t)k});
    }
    Bytes out(1024, 0);
    ASSERT_EQ(ddf_serialize_counters(&c, out.data()), 1024);
    ASSERT_EQ(out, exp);

    qx_cnt_log d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(ddf_get_counters(out.data(), 1024, &d), 1024);
    EXPECT_EQ(+d.rd_ios, +c.rd_ios);
    EXPECT_EQ(+d.lowactregval, +c.lowactregval);
    EXPECT_EQ(+d.flags, +c.flags);
    // The last counter of the last histogram, 0x30000000 + 31, comes from the final four bytes of
    // the record.
    EXPECT_EQ(+d.hist_w3[31], 0x3000001Fu);
    EXPECT_EQ(+d.hiber_start_lba, +c.hiber_start_lba) << "the hibernation range comes back at import";
    EXPECT_EQ(+d.hiber_end_lba, 0x99u);
    EXPECT_EQ(ddf_get_counters(out.data(), 1023, &d), -22);
}

}  // namespace
