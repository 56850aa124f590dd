// The options of a management session's machine booted from an images folder, as qxmgmt's command line
// gives them: `fresh` lays new images, `ios` runs that many workload requests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine.h"

namespace qxmgmt_test {

inline simmachine::Options machine_options(const std::string& images, bool fresh, const char* ios = nullptr)
{
    std::vector<std::string> words = {"qxmgmt", "--images", images, "--no-trace"};
    if (fresh) words.push_back("--fresh");
    if (ios != nullptr) words.insert(words.end(), {"--ios", ios});
    simmachine::Options o;
    std::string error;
    bool help = false;
    EXPECT_TRUE(simmachine::parse_options(std::move(words), o, error, help)) << error;
    return o;
}

}  // namespace qxmgmt_test
