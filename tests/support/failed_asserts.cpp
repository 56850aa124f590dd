// Every test executable carries this listener: a driver assert (ASSERT, NT_ASSERT, QX_ASSERT) that fails
// while a test runs fails that test, naming each assert's file and line. The simulated kernel records the
// assert and lets execution go on, so the product's own answer after it is still exercised; a test that
// breaks a contract on purpose checks the record and calls sim::acknowledge_failed_asserts().
// A physical address asked of memory the port does not know (sim::Rule::UnmappedMemory) fails the test the
// same way; a test that hands the port such memory on purpose calls sim::acknowledge_violations(rule).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "simkernel.h"

namespace {

constexpr sim::Rule kDriverFaults[] = {sim::Rule::UnmappedMemory};

class FailedAssertListener : public ::testing::EmptyTestEventListener {
    uint64_t at_start_ = 0;
    uint64_t faults_at_start_[std::size(kDriverFaults)] = {};

    void OnTestStart(const ::testing::TestInfo&) override
    {
        at_start_ = sim::failed_asserts_total();
        for (size_t i = 0; i < std::size(kDriverFaults); i++)
            faults_at_start_[i] = sim::violations_total(kDriverFaults[i]);
    }

    static std::string texts(sim::Rule rule)
    {
        std::string where;
        for (const sim::Violation& v : sim::violations())
            if (v.rule == rule)
                where += "\n  " + v.text;
        return where;
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        uint64_t seen = std::max(at_start_, sim::failed_asserts_acknowledged());
        uint64_t total = sim::failed_asserts_total();
        if (total > seen)
            ADD_FAILURE() << (total - seen) << " driver assert(s) failed during this test:"
                          << texts(sim::Rule::FailedAssert);
        for (size_t i = 0; i < std::size(kDriverFaults); i++) {
            const sim::Rule rule = kDriverFaults[i];
            uint64_t faults_seen = std::max(faults_at_start_[i], sim::violations_acknowledged(rule));
            uint64_t faults = sim::violations_total(rule);
            if (faults > faults_seen)
                ADD_FAILURE() << (faults - faults_seen) << " driver fault(s) (" << sim::rule_name(rule)
                              << ") during this test:" << texts(rule);
        }
    }
};

// End events reach listeners last-appended first. The result printer is installed when the program starts,
// after this file's static set-up; appending the listener again behind it then lets the verdict the printer
// prints already count the asserts.
FailedAssertListener* g_listener = nullptr;

class ListenerAfterPrinter : public ::testing::Environment {
    void SetUp() override
    {
        ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
        if (listeners.Release(g_listener) != nullptr)
            listeners.Append(g_listener);
    }
};

const bool installed = [] {
    g_listener = new FailedAssertListener;
    ::testing::UnitTest::GetInstance()->listeners().Append(g_listener);
    ::testing::AddGlobalTestEnvironment(new ListenerAfterPrinter);
    return true;
}();

}  // namespace
