// The information logs 0xA1-0xBA: binary status pages of the engine's tables and of one tiered drive.
//
// Contract with the channel: `bytes` is already clipped to the log (at least one page, never past the
// log's end) and `page` is the first page of the read; every filler first fills those bytes with its
// fill byte and writes nothing outside them. 0, or a negative code after one engine print line.
#pragma once

#include <cstdint>

struct tdisk;

#define QX_LOG_ENGINE_INFO 0xA1u
#define QX_LOG_TDISK_INFO 0xA2u
#define QX_LOG_TDISK_VDISKS 0xA3u
#define QX_LOG_PDISK_LIST 0xA4u
#define QX_LOG_REGION_BALANCE 0xA5u
#define QX_LOG_REGION_ACTIVITY 0xA6u
#define QX_LOG_COUNTER_HISTORY 0xA7u
#define QX_LOG_PROMOTE_QUEUE 0xA8u
#define QX_LOG_PROMOTE_HISTORY 0xA9u
#define QX_LOG_REQUEST_HISTORY 0xAAu
#define QX_LOG_TDISKS 0xABu
#define QX_LOG_ALL_VDISKS 0xACu
#define QX_LOG_PROMOTE_IMMEDIATE 0xB1u
#define QX_LOG_TIER_BITMAP 0xB2u
#define QX_LOG_LOCK_BITMAP 0xB3u
#define QX_LOG_REGION_COUNTS 0xB4u
#define QX_LOG_PDISK_SET 0xB6u
#define QX_LOG_REGION_GROUPS 0xB7u
#define QX_LOG_REGION_COUNTERS 0xB8u
#define QX_LOG_VDISK_INFO 0xBAu

int32_t qx_log_engine_info(uint8_t* buffer, uint32_t bytes, uint32_t page);
// The drive's record (0xA2), or with no drive every slot from `page` on (0xAB).
int32_t qx_log_tdisk_info(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_tdisk_vdisks(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_pdisk_list(uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_pdisk_set(uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_all_vdisks(uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_vdisk_info(uint8_t* buffer, uint32_t bytes, uint32_t page);
// 0xA5 and 0xB4.
int32_t qx_log_region_balance(tdisk* td, uint32_t log, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_tdisk_region_activity(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_counter_history(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_promote_queue(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_promote_history(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_request_history(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_promote_immediate(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
// 0xB2 and 0xB3.
int32_t qx_log_page_bitmap(tdisk* td, uint32_t log, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_region_groups(tdisk* td, uint8_t* buffer, uint32_t bytes, uint32_t page);
int32_t qx_log_region_counters(tdisk* td, uint32_t group, uint8_t* buffer, uint32_t bytes, uint32_t page);
