// Independent decoders of what the driver produced: sg3_utils and sdparm read the bytes from a file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nvmetest {

inline bool haveTools(const std::string& names)
{
    std::string cmd;
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find(' ', at);
        if (end == std::string::npos) end = names.size();
        cmd += (cmd.empty() ? "" : " && ") + std::string("command -v ") + names.substr(at, end - at) + " >/dev/null 2>&1";
        at = end + 1;
    }
    return std::system(cmd.c_str()) == 0;
}

// Writes the bytes to a file and runs `command` with the file name appended; returns what it printed.
inline std::string runDecoder(const std::string& command, const std::vector<uint8_t>& bytes)
{
    std::string file = testing::TempDir() + "/nvme_decoded_" + std::to_string(::getpid()) + ".bin";
    std::ofstream(file, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    std::string out;
    FILE* p = popen((command + file + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
    return out;
}

}  // namespace nvmetest
