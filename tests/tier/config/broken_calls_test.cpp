// Deliberately broken calls into the configuration code, one per contract it asserts: each must raise a
// failed assert recorded by the simulated kernel with its source file and line, and still give the
// runtime answer the product gives after the assert.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "meta_fixture.h"
#include "qx_bootimage.h"
#include "qx_ddf.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_ddf_vmap.h"
#include "qx_meta_update.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

namespace {

using meta_fixture::broken_call;
using meta_fixture::drive;
using meta_fixture::geometry;

constexpr int32_t kAnyAnswer = INT32_MIN;  // the answer after the assert is not the point of the row

struct broken_case {
    const char* name;
    const char* file;  // where the assert stands
    std::function<int32_t(drive&)> call;
    int32_t answer;  // what the product answers after the assert, or kAnyAnswer
};

const broken_case kCases[] = {
    {"WordWithTierTwo", "qx_ddf_vmap.cpp",
     [](drive& d) { return qx_ddf_update_vmap_entry_pdisk(d.td, d.pds[0], 3, 0, 0, 2, 0); }, QX_ERROR_INVALID},
    {"WordBeyondTheDrive", "qx_ddf_vmap.cpp",
     [](drive& d) { return qx_ddf_update_vmap_entry_pdisk(d.td, d.pds[0], 3, 0, 0, 0, d.td->maxpages + 1); },
     QX_ERROR_INVALID},
    {"MemoryPageWiderThanTheWord", "qx_ddf_vmap.cpp",
     [](drive& d) {
         qx_tpage_set_vpage(d.td, 5, QX_VMAP_VPAGE_MAX + 1);
         return qx_ddf_write_vmap(&d.root, d.pds[0]);
     },
     0},
    {"TierDeviceWithSeventeenMembers", "qx_ddf_vmap.cpp",
     [](drive& d) {
         d.root.vdisks[1].nump = QX_MAX_VDISK_MEMBERS + 1;
         return qx_ddf_set_vmap_flag(&d.root, d.td, 3, 1);
     },
     kAnyAnswer},
    {"PdRecordsCountBeyondEntries", "qx_ddf_io.cpp",
     [](drive& d) {
         auto* h = static_cast<ddf_section_header*>(d.root.ddf_pd_record);
         qx_ddf_init_pd_records(&d.root, h);
         h->populated = DDF_MAX_PD_ENTRIES + 1;
         return qx_ddf_write_pd_records(&d.root, d.pds[0], d.root.ddf_buf,
                                        static_cast<ddf_pd_entry*>(d.root.ddf_pd_entries));
     },
     (int32_t)DDF_PDRECORDS_BYTES},
    {"VdRecordsCountBeyondEntries", "qx_ddf_io.cpp",
     [](drive& d) {
         auto* h = static_cast<ddf_section_header*>(d.root.ddf_vd_record);
         qx_ddf_init_vd_records(&d.root, h);
         h->populated = DDF_MAX_VD_ENTRIES + 1;
         return qx_ddf_write_vd_records(&d.root, d.pds[0], d.root.ddf_buf,
                                        static_cast<ddf_vd_entry*>(d.root.ddf_vd_entries));
     },
     (int32_t)DDF_VDRECORDS_BYTES},
    {"VslogDriveCountBeyondEntries", "qx_ddf_io.cpp",
     [](drive& d) {
         auto* h = static_cast<ddf_vslog*>(d.root.ddf_vslog);
         qx_ddf_init_vslog(&d.root, h);
         h->numt = DDF_MAX_TDENTRIES + 2;
         auto* e = static_cast<tdentry*>(d.root.ddf_td_entries);
         for (uint32_t t = 0; t < DDF_MAX_TDENTRIES; t++) qx_ddf_blank_tdentry(&e[t]);
         return qx_ddf_write_vslog(&d.root, d.pds[0], d.root.ddf_buf, e);
     },
     (int32_t)DDF_VSLOG_BYTES},
    {"VdConfigOfATierDeviceWithoutMembers", "qx_ddf_io.cpp",
     [](drive& d) {
         d.root.vdisks[5].nump = 0;
         for (uint32_t s = 0; s < DDF_VDCONFIG_MAX; s++) d.pds[0]->vnum[s] = QX_NONE;
         d.pds[0]->vnum[0] = 5;
         return qx_ddf_write_vd_config(&d.root, d.pds[0], d.root.ddf_buf);
     },
     kAnyAnswer},
    {"HistoryIndexOutsideItsRing", "qx_ddf_init.cpp",
     [](drive& d) {
         qx_promote_history& h = d.td->promote_hist;
         std::vector<uint32_t> ring(8 * QX_HIST_WORDS);
         h.entries = ring.data();
         h.hdepth = 8;
         h.history_index = 8 * QX_HIST_WORDS + 1;
         uint8_t out[DDF_CNT_BYTES];
         qx_ddf_serialize_counters(d.td, out);
         h.entries = nullptr;
         h.hdepth = 0;
         h.history_index = 0;
         return 0;
     },
     0},
    {"DriveMemberListOfSeventeen", "qx_meta_update.cpp",
     [](drive& d) {
         d.root.vdisks[d.td->vdiskmap[1]].nump = QX_MAX_VDISK_MEMBERS + 1;
         return qx_ddf_update_tdisk_controller(&d.root, d.td);
     },
     kAnyAnswer},
    {"InitOfNoMember", "qx_meta_update.cpp", [](drive& d) { return qx_ddf_init_pdisk(&d.root, nullptr); },
     QX_ERROR_INVALID},
    {"CounterWriteOutsideTheGuard", "qx_meta_update.cpp",
     [](drive& d) { return update_metadata_cnt_locked(&d.root, d.td); }, kAnyAnswer},
    {"ForeignVolumeWithoutMetadataOffset", "qx_meta_update.cpp",
     [](drive& d) {
         d.root.mode = QX_ENGINE_TIERING;
         vdisk* vd = &d.root.vdisks[5];
         vd->foreign = 1;
         vd->nump = 1;
         vd->disk_map[0] = d.pds[2]->ref;
         d.pds[2]->ddf_prihdr = d.pds[2]->ddf_anchor + 1;  // the scan left no room below the anchor
         return qx_ddf_init_md_vdisk(&d.root, 5);
     },
     QX_ERROR_INVALID},
    {"BootImageWithoutItsReadBackBuffer", "qx_bootimage.cpp",
     [](drive& d) {
         uint8_t* readback = d.root.ddf_update_buf;
         d.root.ddf_update_buf = nullptr;
         int32_t rc = qx_write_boot_gpt(&d.root, d.pds[0]);
         d.root.ddf_update_buf = readback;
         return rc;
     },
     QX_ERROR_NOMEM},
    {"ReservedMbrWithoutTheMetadataBuffer", "qx_bootimage.cpp",
     [](drive& d) {
         uint8_t* image = d.root.ddf_buf;
         d.root.ddf_buf = nullptr;
         int32_t rc = qx_write_capmbr(&d.root, d.pds[0]);
         d.root.ddf_buf = image;
         return rc;
     },
     QX_ERROR_NOMEM},
};
// Not fired here, as no call can break them:
// - qx_ddf_io.cpp, the four reads' checks of a decoded record: the decoders refuse counts out of range.
// - qx_ddf_vmap.cpp `tier <= QX_VMAP_TIER_MAX` (the map gives 0, 1 or a refusal) and the decoded pair
//   (every 32-bit word splits and rejoins whole).
// - qx_meta_update.cpp `guard_held(z)` in the PD, VD and controller writers and the member init: their
//   only callers take the guard first.
// - qx_bootimage.cpp, the template's GPT header: the template is built into the driver.

class BrokenCall : public ::testing::TestWithParam<broken_case> {};

TEST_P(BrokenCall, IsReportedWithFileAndLineAndAnswered) {
    const broken_case& c = GetParam();
    drive d{geometry{}};
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(qx_vmap_init(d.td), 0);
    size_t violations_before = sim::violation_count(sim::Rule::FailedAssert);
    broken_call broken;
    int32_t answer = c.call(d);
    std::vector<sim::Assertion> hits = broken.raised_in(c.file);
    ASSERT_FALSE(hits.empty()) << c.name << ": no assert in " << c.file;
    EXPECT_EQ(hits.size(), broken.raised()) << "every assert the call raised stands in " << c.file;
    for (const sim::Assertion& a : hits) EXPECT_GT(a.line, 0u);
    // The rule checker records each as "file:line: expression".
    EXPECT_EQ(sim::violation_count(sim::Rule::FailedAssert), violations_before + hits.size());
    std::string where = std::string(c.file) + ":" + std::to_string(hits[0].line) + ": ";
    bool named = false;
    for (const sim::Violation& v : sim::violations())
        named |= v.rule == sim::Rule::FailedAssert && v.text.find(where) != std::string::npos;
    EXPECT_TRUE(named) << where;
    if (c.answer != kAnyAnswer) {
        EXPECT_EQ(answer, c.answer);
    }
}

INSTANTIATE_TEST_SUITE_P(Config, BrokenCall, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<broken_case>& i) { return std::string(i.param.name); });

}  // namespace
