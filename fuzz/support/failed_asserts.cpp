// Every fuzz target that runs driver code over the simulated kernel carries this: a driver assert
// (ASSERT, NT_ASSERT, QX_ASSERT) that fails ends the run where it failed, as a failed test would. Outside
// input must get an error code, never reach an assert, so libFuzzer keeps the input that did.
#include <cstddef>
#include <cstdint>

#include "simkernel.h"

namespace {
const bool installed = [] {
    sim::set_abort_on_failed_assert(true);
    return true;
}();
}  // namespace

// The target's own entry, reached through this one (the link wraps it): the debug lines and error-log
// entries an input made go with it. Kept, they look to libFuzzer like memory the input leaked, and it runs
// every such input a second time under a leak check.
extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int rc = __real_LLVMFuzzerTestOneInput(data, size);
    sim::clear_debug_lines();
    sim::clear_error_log();
    return rc;
}
