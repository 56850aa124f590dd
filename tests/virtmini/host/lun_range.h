// Requests that do not lie wholly on a host LUN, sent to a LUN of any kind: each is refused as a disk refuses
// it (CHECK CONDITION, ILLEGAL REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE, read back by sg_decode_sense), never
// answered "no device", which a host takes for a disk gone; nothing reaches the medium, and the LUN's last
// block stays readable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decoder.h"
#include "scsi.h"
#include "srb.h"
#include "storport_sim.h"

namespace lunrange {

using Bytes = std::vector<uint8_t>;
// One request to the LUN, waited for: CDB, data buffer (memory the port can map), its length, SRB flags.
using Send = std::function<sim::storport::Completion(const Bytes& cdb, uint8_t* buffer, uint32_t length, uint32_t flags)>;

constexpr uint32_t kBlock = 512;
constexpr uint64_t kLastLba64 = ~0ull;

inline Bytes cdb_rw(uint8_t op, uint64_t lba, uint32_t blocks)
{
    Bytes cdb;
    auto put = [&](uint64_t v, int bytes, size_t at) {
        for (int i = 0; i < bytes; ++i) cdb[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    switch (op) {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
        cdb.assign(6, 0);
        put(lba & 0x1FFFFF, 3, 1);
        cdb[4] = uint8_t(blocks);
        break;
    case SCSIOP_READ:
    case SCSIOP_WRITE:
        cdb.assign(10, 0);
        put(lba, 4, 2);
        put(blocks, 2, 7);
        break;
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
        cdb.assign(12, 0);
        put(lba, 4, 2);
        put(blocks, 4, 6);
        break;
    default:  // READ(16), WRITE(16), VERIFY(16)
        cdb.assign(16, 0);
        put(lba, 8, 2);
        put(blocks, 4, 10);
        break;
    }
    cdb[0] = op;
    return cdb;
}

inline bool writes(uint8_t op) { return op == SCSIOP_WRITE6 || op == SCSIOP_WRITE || op == SCSIOP_WRITE12 || op == SCSIOP_WRITE16; }

// UNMAP block descriptors of the given (LBA, blocks) ranges, as they follow a parameter list's header.
inline Bytes unmap_descriptors(const std::vector<std::pair<uint64_t, uint32_t>>& ranges)
{
    Bytes out;
    for (auto [lba, count] : ranges) {
        Bytes d(16, 0);
        for (int i = 0; i < 8; ++i) d[i] = uint8_t(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) d[8 + i] = uint8_t(count >> (24 - 8 * i));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// An UNMAP parameter list of the given (LBA, blocks) descriptors.
inline Bytes unmap_list(const std::vector<std::pair<uint64_t, uint32_t>>& ranges)
{
    Bytes list(8, 0);
    const uint32_t descriptors = uint32_t(ranges.size()) * 16;
    list[0] = uint8_t((descriptors + 6) >> 8);
    list[1] = uint8_t(descriptors + 6);
    list[2] = uint8_t(descriptors >> 8);
    list[3] = uint8_t(descriptors);
    const Bytes d = unmap_descriptors(ranges);
    list.insert(list.end(), d.begin(), d.end());
    return list;
}

// The answer of a refused request: what is wrong with it, empty when it is refused as a disk refuses it.
inline std::string out_of_range_answer(const sim::storport::Completion& c)
{
    std::string wrong;
    if (SRB_STATUS(c.srb_status) != SRB_STATUS_ERROR || !(c.srb_status & SRB_STATUS_AUTOSENSE_VALID))
        wrong += "SRB status " + std::to_string(c.srb_status) + ", not ERROR with AUTOSENSE_VALID; ";
    if (c.scsi_status != SCSISTAT_CHECK_CONDITION) wrong += "SCSI status " + std::to_string(c.scsi_status) + "; ";
    if (c.transfer_length != 0) wrong += "transfer length " + std::to_string(c.transfer_length) + "; ";
    if (c.sense.size() < 14) return wrong + "no sense data";
    const std::string text = testtools::runDecoder("sg_decode_sense --binary=", c.sense);
    if (text.find("Illegal Request") == std::string::npos ||
        text.find("Logical block address out of range") == std::string::npos)
        wrong += "sense decoded as: " + text;
    return wrong;
}

// `sectors`: the LUN's capacity in 512-byte blocks; `buffer`: two blocks the port can map; `unmap`: the
// UNMAP check too, which writes the block before the last.
inline void expect_refusals(const Send& send, uint64_t sectors, uint8_t* buffer, bool unmap = true)
{
    ASSERT_TRUE(testtools::toolsInstalled("sg_decode_sense"));
    const uint64_t last = sectors - 1;
    // The last block, as it is before the refused requests.
    memset(buffer, 0, 2 * kBlock);
    auto c = send(cdb_rw(SCSIOP_READ16, last, 1), buffer, kBlock, SRB_FLAGS_DATA_IN);
    ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS) << "the last block is on the LUN";
    const Bytes before(buffer, buffer + kBlock);

    struct Row {
        const char* name;
        uint8_t op;
        uint64_t lba;
        uint32_t blocks;
        bool needs32;  // a form whose 32-bit LBA reaches past the end only on a LUN below 2^32 blocks
    };
    const Row rows[] = {
        {"READ(16) one past the end", SCSIOP_READ16, sectors, 1, false},
        {"READ(16) at the last 64-bit LBA", SCSIOP_READ16, kLastLba64, 1, false},
        {"READ(16) from the last block on", SCSIOP_READ16, last, 2, false},
        {"WRITE(16) one past the end", SCSIOP_WRITE16, sectors, 1, false},
        {"WRITE(16) at the last 64-bit LBA, its end wrapping", SCSIOP_WRITE16, kLastLba64, 2, false},
        {"WRITE(16) from the last block on", SCSIOP_WRITE16, last, 2, false},
        {"VERIFY(16) one past the end", SCSIOP_VERIFY16, sectors, 1, false},
        {"VERIFY(16) from the last block on", SCSIOP_VERIFY16, last, 2, false},
        {"READ(10) at the last 32-bit LBA", SCSIOP_READ, 0xFFFFFFFFull, 1, true},
        {"READ(10) from the last block on", SCSIOP_READ, last, 2, true},
        {"WRITE(10) one past the end", SCSIOP_WRITE, sectors, 1, true},
        {"WRITE(10) from the last block on", SCSIOP_WRITE, last, 2, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.needs32 && sectors > 0xFFFFFFFFull) continue;
        const bool write = writes(r.op);
        const bool verify = r.op == SCSIOP_VERIFY16;
        const uint32_t length = verify ? 0 : r.blocks * kBlock;
        memset(buffer, 0xC3, 2 * kBlock);
        c = send(cdb_rw(r.op, r.lba, r.blocks), verify ? nullptr : buffer, length,
                 verify ? SRB_FLAGS_NO_DATA_TRANSFER : write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
        EXPECT_EQ(out_of_range_answer(c), "");
    }
    // The six- and twelve-byte forms are not in the LUN's command set: refused as unknown commands, not
    // as a lost device, and nothing is read or written.
    for (uint8_t op : {SCSIOP_READ6, SCSIOP_WRITE6, SCSIOP_READ12, SCSIOP_WRITE12}) {
        SCOPED_TRACE("operation " + std::to_string(op));
        const uint64_t lba = op == SCSIOP_READ6 || op == SCSIOP_WRITE6 ? 0x1FFFFF : 0xFFFFFFFF;
        memset(buffer, 0xC3, 2 * kBlock);
        c = send(cdb_rw(op, lba, 2), buffer, 2 * kBlock, writes(op) ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN);
        EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_INVALID_REQUEST);
        if (!writes(op)) {
            EXPECT_EQ(Bytes(buffer, buffer + 2 * kBlock), Bytes(2 * kBlock, 0xC3)) << "nothing read";
        }
    }
    // An UNMAP one of whose ranges runs past the end is refused whole: the range on the LUN before it
    // keeps its data.
    if (unmap) {
        SCOPED_TRACE("UNMAP");
        memset(buffer, 0x6E, kBlock);
        ASSERT_EQ(send(cdb_rw(SCSIOP_WRITE16, last - 1, 1), buffer, kBlock, SRB_FLAGS_DATA_OUT).srb_status,
                  SRB_STATUS_SUCCESS);
        for (const auto& ranges : {std::vector<std::pair<uint64_t, uint32_t>>{{last - 1, 1}, {last, 2}},
                                   std::vector<std::pair<uint64_t, uint32_t>>{{last - 1, 1}, {kLastLba64, 1}}}) {
            const Bytes list = unmap_list(ranges);
            memset(buffer, 0, 2 * kBlock);
            memcpy(buffer, list.data(), list.size());
            const Bytes cdb = {SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, 0, uint8_t(list.size()), 0};
            c = send(cdb, buffer, uint32_t(list.size()), SRB_FLAGS_DATA_OUT);
            EXPECT_EQ(out_of_range_answer(c), "");
        }
        memset(buffer, 0, kBlock);
        ASSERT_EQ(send(cdb_rw(SCSIOP_READ16, last - 1, 1), buffer, kBlock, SRB_FLAGS_DATA_IN).srb_status,
                  SRB_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(buffer, buffer + kBlock), Bytes(kBlock, 0x6E)) << "the range on the LUN was not trimmed";
    }
    memset(buffer, 0, 2 * kBlock);
    c = send(cdb_rw(SCSIOP_READ16, last, 1), buffer, kBlock, SRB_FLAGS_DATA_IN);
    ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + kBlock), before) << "the last block kept its data";
}

}  // namespace lunrange
