// A root with a product controller loaded, product members on sparse memory or sparse image files, and
// the independent tools run over what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "product_device.h"
#include "qx_engine.h"
#include "temp_folder.h"
#include "testhost.h"

namespace auto_test {

// Sector 0x8020000 is 64 GiB + 64 MiB into the device; the slow tier of the 698 GiB device starts
// there.
constexpr uint64_t kSplit698 = 0x8020000;
constexpr uint64_t kCap698 = 0x575466F0;

// The status stays -1 if the command could not be started or did not exit normally, so it cannot
// be taken for a success.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a shell command; its exit status and standard output.
inline ToolRun run_tool(const std::string& cmd) {
    ToolRun r;
    // The error output is joined to the standard output, so `out` holds both and a failed check
    // can show what the tool complained about.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The first three groups are stored with the low byte first and the last eight bytes in order:
// bytes 00 to 07 print as 03020100-0504-0706.
inline std::string guid_text(const uint8_t* g) {
    char s[40];
    snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2], g[1], g[0],
             g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return s;
}

inline std::string lower(std::string s) {
    for (auto& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// The top byte is widened before the shift, as shifting it by 24 as an int could reach the sign
// bit. Bytes 78 56 34 12 give 0x12345678.
inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
inline uint64_t le64(const uint8_t* p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

class AutoTest : public ::testing::Test {
  public:
    zid* z = nullptr;
    std::unique_ptr<testsupport::TempFolder> folder;  // the test's own, gone with it
    std::filesystem::path dir;
    void SetUp() override {
        z = th::boot_root();
        th::reset_paths();
        th::load_product_controller(z);
        folder = std::make_unique<testsupport::TempFolder>(
            std::string("qx_auto_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir = folder->path();
    }
    void TearDown() override {
        sim::clear_uuid_script();
        // The engine stops before the folder with its image files is removed.
        th::shutdown_root();
        folder.reset();
    }
    std::string image(const char* name) const { return (dir / name).string(); }
    // Reads straight from the member, past the engine and its block calls. `bytes` is a length in
    // bytes, while `lba` counts sectors.
    static std::vector<uint8_t> read(th::Member& m, uint64_t lba, uint64_t bytes) {
        std::vector<uint8_t> b(bytes);
        m.read(lba, b.data(), bytes);
        return b;
    }
};

}  // namespace auto_test
