// Every test executable carries this listener: a driver assert (ASSERT, NT_ASSERT, QX_ASSERT) that fails
// while a test runs fails that test, naming each assert's file and line. The simulated kernel records the
// assert and lets execution go on, so the product's own answer after it is still exercised; a test that
// breaks a contract on purpose checks the record and calls sim::acknowledge_failed_asserts().
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "simkernel.h"

namespace {

class FailedAssertListener : public ::testing::EmptyTestEventListener {
    uint64_t at_start_ = 0;

    void OnTestStart(const ::testing::TestInfo&) override { at_start_ = sim::failed_asserts_total(); }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        uint64_t seen = std::max(at_start_, sim::failed_asserts_acknowledged());
        uint64_t total = sim::failed_asserts_total();
        if (total <= seen)
            return;
        std::string where;
        for (const sim::Violation& v : sim::violations())
            if (v.rule == sim::Rule::FailedAssert)
                where += "\n  " + v.text;
        ADD_FAILURE() << (total - seen) << " driver assert(s) failed during this test:" << where;
    }
};

// Ahead of the result printer, so that the verdict it prints already counts the asserts.
const bool installed = [] {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailedAssertListener);
    if (printer != nullptr)
        listeners.Append(printer);
    return true;
}();

}  // namespace
