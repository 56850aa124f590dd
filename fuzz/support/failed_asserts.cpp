// Every fuzz target that runs driver code over the simulated kernel carries this: a driver assert
// (ASSERT, NT_ASSERT, QX_ASSERT) that fails ends the run where it failed, as a failed test would. Outside
// input must get an error code, never reach an assert, so libFuzzer keeps the input that did.
#include "simkernel.h"

namespace {
const bool installed = [] {
    sim::set_abort_on_failed_assert(true);
    return true;
}();
}  // namespace
