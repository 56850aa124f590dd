// Independent decoders of what the drivers produced (sg3_utils, sdparm): they read the bytes from a file.
// The set-up installs them, so a test whose check needs one fails where it is missing instead of skipping
// the check: ASSERT_TRUE(testtools::toolsInstalled("sg_vpd sg_decode_sense")).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testtools {

// Every program of the space-separated list is on the PATH; the failure names the first one that is not.
inline ::testing::AssertionResult toolsInstalled(const std::string& names)
{
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find(' ', at);
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        if (std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) != 0)
            return ::testing::AssertionFailure() << name << " is not installed (scripts/setup.sh installs it)";
    }
    return ::testing::AssertionSuccess();
}

// Writes the bytes to a file and runs `command` with the file name appended (the command ends with the
// option that takes it); returns what it printed, its errors included.
inline std::string runDecoder(const std::string& command, const std::vector<uint8_t>& bytes)
{
    static std::atomic<unsigned> calls{0};
    const std::string file = testing::TempDir() + "/decoded_" + std::to_string(::getpid()) + "_" +
                             std::to_string(calls.fetch_add(1)) + ".bin";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string out;
    if (FILE* p = popen((command + file + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
        pclose(p);
    }
    std::remove(file.c_str());
    return out;
}

}  // namespace testtools
