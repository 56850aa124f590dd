// A root on the test host and the management program's side of the channel: command pages laid out as the
// client lays them out (header, command word, echoed sender words, the line from byte 32) and the return
// log read back and taken apart.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "qx_vmap.h"
#include "simkernel.h"
#include "testhost.h"

namespace mgmt_test {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// A 512-byte command page for log 0xAF.
inline std::vector<uint8_t> command_page(const std::string& line, uint32_t magic = QX_LOG_MAGIC,
                                         uint32_t command = QX_CMD_LINE, uint16_t tag = 0x1234) {
    std::vector<uint8_t> page(512, 0);
    put32(page, 0, magic);
    put32(page, 8, command);
    page[12] = QX_LOG_RETURN;
    page[13] = 0xA5;
    page[16] = (uint8_t)tag;
    page[17] = (uint8_t)(tag >> 8);
    memcpy(page.data() + 32, line.data(), std::min<size_t>(line.size(), 480));
    return page;
}

struct Reply {
    uint32_t magic = 0;
    uint16_t errors = 0;
    int32_t status = 0;
    std::string text;
    std::vector<uint8_t> raw;
};

inline Reply read_reply() {
    Reply r;
    r.raw.assign(QX_RET_LOG_BYTES, 0xCC);
    EXPECT_EQ(qx_log_read_command(nullptr, QX_LOG_RETURN, 0, 1, r.raw.data(), (uint32_t)r.raw.size()), 0);
    r.magic = get32(r.raw, 0);
    r.errors = (uint16_t)(r.raw[20] | r.raw[21] << 8);
    r.status = (int32_t)get32(r.raw, 24);
    uint32_t len = get32(r.raw, 28);
    EXPECT_LE(len, QX_RET_LOG_MAX);
    r.text.assign((const char*)r.raw.data() + 32, std::min(len, QX_RET_LOG_MAX));
    return r;
}

class MgmtTest : public ::testing::Test {
  public:
    zid* z = nullptr;
    int32_t last_rc = 0;
    void SetUp() override {
        z = th::boot_root();
        th::reset_paths();
    }
    void TearDown() override {
        stop_service();
        th::shutdown_root();
    }

    // The scan pass's metadata service, which the commands' posted metadata requests and rewrites wait on.
    void start_service() {
        if (serving_) return;
        service_stop_ = false;
        servicer_ = sim::spawn([this] {
            while (!service_stop_) {
                if (qx_global_zid) qx_pscan_service_metadata(qx_global_zid);
                sim::run_for(kServicePeriod100ns);
            }
        });
        serving_ = true;
    }
    void stop_service() {
        if (!serving_) return;
        service_stop_ = true;
        sim::join(servicer_);
        serving_ = false;
    }

    // The engine torn down and started again over the same members; the metadata service stopped.
    void restart() {
        stop_service();
        th::shutdown_root();
        z = th::start_engine();
    }

    Reply send(const std::string& line) {
        std::vector<uint8_t> page = command_page(line);
        last_rc = qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), (uint32_t)page.size());
        return read_reply();
    }
    static std::shared_ptr<th::Member> member(uint64_t usable_mib) {
        return th::make_member((usable_mib * kMiB + 2 * kGiB) / 512, 512);
    }
    pdisk* bind(uint64_t usable_mib, bool init = true) { return th::bind_new_member(member(usable_mib), 1, init); }
    // A running engine with its metadata service, and tiered drive 0 over a 64 MiB fast and a 256 MiB slow
    // member, made through the commands.
    void make_tiered_drive() {
        start_service();
        z->run = 1;  // metadata writes are made by a running engine only
        bind(64);
        bind(256);
        for (const char* line : {"-c v r=15 d=0", "-c v r=15 d=1", "-c t m=32 v=0,1"})
            ASSERT_EQ((send(line), last_rc), 0) << line;
    }

  private:
    static constexpr uint64_t kServicePeriod100ns = 10 * 10000;  // 10 ms between two passes' services
    std::atomic<bool> service_stop_{false};
    sim::ThreadId servicer_ = 0;
    bool serving_ = false;
};

// The first page of the drive on `tier`, or `maxpages` when none is there.
inline uint32_t first_on_tier(tdisk* td, int32_t tier) {
    for (uint32_t tp = 0; tp < td->pages; tp++)
        if (qx_tpage_get_tier(td, tp) == tier) return tp;
    return td->maxpages;
}

// A value as the reports print it: upper-case hexadecimal without a prefix.
inline std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%X", v);
    return b;
}

}  // namespace mgmt_test
