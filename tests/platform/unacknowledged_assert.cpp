// A test that breaks a contract and does not acknowledge it must fail: CTest runs this one expecting
// failure, so the listener that turns failed driver asserts into test failures is itself tested.
#include <gtest/gtest.h>

#include "ntddk.h"
#include "simkernel.h"

TEST(FailedAssertListener, AnUnacknowledgedAssertFailsTheTest)
{
    sim::Machine m;
    ASSERT(sizeof(int) == 0);  // recorded; execution goes on and the test body itself passes
    EXPECT_EQ(sim::violation_count(sim::Rule::FailedAssert), 1u);
}
