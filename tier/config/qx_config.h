// Drive configuration and metadata (subsystem 2): the folder's header. Include the headers below for what
// they declare; this one only says how the folder meets its neighbours.
//
// Held here today: the on-disk records and their codecs (qx_ddf.h), their initialisers (qx_ddf_init.h),
// the per-member layout (qx_ddf_layout.h), sector I/O with the record readers and writers (qx_ddf_io.h),
// the on-disk page map (qx_ddf_vmap.h) and the metadata updates (qx_meta_update.h). Import, creation,
// expansion, host LUNs, partition inspection and the boot image land here as they are built.
//
// Which way the calls go (one library, pellmor_tier, because they go both ways):
// - engine -> config: the scan's metadata service and the configuration commands call the updates; the
//   page exchange, copy-tier moves and recovery call the page-map word updates and the counter-record
//   write; start-up calls the layout, the member scan and the import.
// - config -> engine: the tables and lookups (qx_get_pdisk_ptr, qx_find_tdisk_by_ref, ...), the allocator
//   of the staging buffers and record copies, the per-page tables (tier, vPage, rigidity) that maps are
//   loaded into and written from, the page-map checksums, the error accounting (qx_error_count_io) and
//   the promote switch a failed map check turns off.
// - config -> management interface: the return log of the running command (qx_mgmt.h).
// - config -> host: synchronous block I/O to members, print, time, sleep, atomics (qx_host.h).
// The engine never reaches a member's metadata except through this folder.
#pragma once

#include "qx_ddf.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_meta_update.h"
