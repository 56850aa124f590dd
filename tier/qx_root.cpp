/*
 * Defines the global zid pointer, which starts out as null.
 */
#include "qx_engine.h"

zid* qx_global_zid = nullptr;
