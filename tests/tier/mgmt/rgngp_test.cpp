// Region groups on a drive of known geometry.
#include "set_tdisk_fixture.h"
