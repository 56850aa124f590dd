// Each test runs on a machine of its own: the test host is started before the test and stopped after
// it (the fixtures' drives are gone by then), and what the machine reports left over fails the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "testhost.h"

namespace {

struct HostPerTest : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { th::host_start(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (th::host_stop()) return;
        const sim::ShutdownReport& r = th::last_shutdown();
        fprintf(stderr, "%s.%s: the machine was left unclean: %s\n", info.test_suite_name(), info.name(),
                r.leaks.empty() ? "threads left" : r.leaks.front().c_str());
        left_unclean = true;
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        if (left_unclean) std::_Exit(1);
    }
    bool left_unclean = false;
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HostPerTest);
    return true;
}();

}  // namespace
