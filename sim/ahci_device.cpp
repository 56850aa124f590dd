// AHCI kit: the ATA disk (IDENTIFY, DMA and FPDMA reads and writes, verify, flush, DSM TRIM, SET
// FEATURES, READ LOG EXT logs 0, 4 and 10h, SMART, date and time, standby, media commands) and the ATAPI
// device (a few packet commands with sense data).
#include <algorithm>
#include <cstring>

#include "ahci_internal.h"

namespace sim::ahci {

namespace {
constexpr uint32_t kSector = 512;
constexpr uint32_t kAtapiBlock = 2048;

// ATA strings hold the first character of each pair in the high byte, so "AB" becomes 0x4142.
// Short strings are padded with spaces and long ones cut at 2 * words characters.
void put_string(std::array<uint16_t, 256>& id, int word, int words, const std::string& s) {
    for (int i = 0; i < words; i++) {
        char a = size_t(2 * i) < s.size() ? s[2 * i] : ' ';
        char b = size_t(2 * i + 1) < s.size() ? s[2 * i + 1] : ' ';
        id[word + i] = uint16_t(uint8_t(a) << 8 | uint8_t(b));
    }
}

AtaResult abort_command() { return AtaResult{kStatusDrdy | kStatusErr, kErrAbrt}; }

// Translates a storage outcome into the status and error registers the host sees. For example, an
// unreadable sector becomes ERR with UNC, and a write fault sets DF as well as ERR.
AtaResult from_io(IoStatus s, VTime delay) {
    AtaResult r;
    r.delay = delay;
    switch (s) {
    case IoStatus::kOk: break;
    case IoStatus::kOutOfRange: r = {kStatusDrdy | kStatusErr, kErrIdnf}; break;
    case IoStatus::kReadError: r = {kStatusDrdy | kStatusErr, kErrUnc}; break;
    case IoStatus::kWriteFault: r = {kStatusDrdy | kStatusDf | kStatusErr, kErrAbrt}; break;
    case IoStatus::kNotReady: r = {kStatusErr, kErrAbrt}; break;  // DRDY clear: the device is not ready
    }
    return r;
}
}  // namespace

// Builds the identify data once from the configuration; the identify commands later copy it out as
// it stands. It also sets the live write_cache state, which SET FEATURES can change afterwards.
void Hba::Impl::build_identify(Port& p) {
    std::array<uint16_t, 256>& id = p.identify;
    id.fill(0);
    const DiskConfig& d = p.cfg.disk;
    put_string(id, 10, 10, d.serial);
    put_string(id, 23, 4, d.firmware);
    put_string(id, 27, 20, d.model);
    p.write_cache = d.write_cache;
    // A packet device stops here, so its capacity, queuing and feature-set words keep the zeros
    // from fill, apart from those set in this branch.
    if (p.cfg.kind == DeviceKind::kAtapi) {
        id[0] = 0x8580;  // ATAPI, CD-ROM, removable
        id[49] = 1u << 8;
        id[77] = d.device_attention ? 1u << 4 : 0;
        id[78] = d.async_notification ? 1u << 5 : 0;
        id[88] = 0x003F;
        return;
    }
    uint64_t blocks = d.storage ? d.storage->block_count() : 0;
    id[0] = d.removable ? 0x0080 : 0x0000;
    id[48] = d.trusted ? 1 : 0;
    id[49] = 1u << 8 | 1u << 9;
    // The 28-bit capacity saturates. A disk of 0x20000000 blocks reports 0x0FFFFFFF, that is
    // 0xFFFF in word 60 and 0x0FFF in word 61, and gives its real size only in words 100 to 103.
    uint64_t lba28 = std::min<uint64_t>(blocks, 0x0FFFFFFF);
    id[60] = uint16_t(lba28);
    id[61] = uint16_t(lba28 >> 16);
    id[63] = 0x0007;
    id[69] = (d.deterministic_trim ? 1u << 14 : 0) | (d.zeroes_after_trim ? 1u << 5 : 0);
    // The field holds the depth minus one: 32 is stored as 31. A depth of 0 is stored as 0, the
    // same as a depth of 1, instead of wrapping round.
    id[75] = uint16_t((d.queue_depth ? d.queue_depth - 1 : 0) & 0x1F);
    id[76] = (d.ncq ? 1u << 8 : 0) | (d.hipm ? 1u << 9 : 0) | 0x000E;
    id[78] = (d.dipm ? 1u << 3 : 0) | (d.hybrid ? 1u << 9 : 0);
    id[79] = d.hybrid ? 1u << 9 : 0;
    id[80] = 0x01F0;
    // Words 82 to 84 say what is supported, words 85 to 87 what is enabled. Bit 14 in words 83, 84
    // and 87 marks the word as valid.
    id[82] = (d.write_cache ? 1u << 5 : 0) | (d.write_buffer ? 1u << 12 : 0) | (d.removable ? 1u << 2 : 0) | 1;
    id[83] = (d.lba48 ? 1u << 10 : 0) | (d.flush ? 3u << 12 : 0) | 1u << 14;
    id[84] = (d.gpl ? 1u << 5 : 0) | (d.fua ? 1u << 6 : 0) | 1u << 14;
    // The write cache starts enabled when it is supported. SET FEATURES rewrites this bit, so it
    // must stay in step with p.write_cache.
    id[85] = (d.write_cache ? 1u << 5 : 0);
    id[86] = (d.lba48 ? 1u << 10 : 0) | (d.flush ? 3u << 12 : 0);
    id[87] = (d.fua ? 1u << 6 : 0) | 1u << 14;
    id[88] = 0x007F;
    if (d.lba48) {
        // Lowest word first: 0x123456789 blocks gives 0x6789, 0x2345, 0x0001 and 0.
        for (int i = 0; i < 4; i++) id[100 + i] = uint16_t(blocks >> (16 * i));
    }
    id[105] = d.dsm_blocks;
    id[106] = 0x4000;
    id[127] = d.media_status ? 1 : 0;
    id[168] = d.form_factor;
    id[169] = d.trim ? 1 : 0;
    id[217] = d.rotation_rate;
}

// Runs one command to completion, moving its data with dma_in or dma_out, and returns the
// registers, byte count and delay to report. Commands that the configuration doesn't support are
// aborted, in line with what build_identify advertises.
AtaResult Hba::Impl::execute_ata(Port& p, AtaCommand& c) {
    const DiskConfig& d = p.cfg.disk;
    bool ata = p.cfg.kind == DeviceKind::kAta;
    // A count of zero means the maximum: 256 sectors for 28-bit commands, 65536 for extended ones.
    auto sectors = [&](bool ext) -> uint32_t { return c.count ? c.count : (ext ? 65536u : 256u); };
    // The top four address bits travel in the low half of the device register: lba 0x345678 with
    // device 0xE2 addresses sector 0x2345678.
    auto lba28 = [&] { return (c.lba & 0xFFFFFF) | uint64_t(c.device & 0x0F) << 24; };
    auto rw = [&](uint64_t lba, uint32_t n, bool write, bool fua) -> AtaResult {
        // A transfer may end exactly at the last block: with 1000 blocks, 8 sectors at 992 pass
        // and at 993 fail. A disk without storage fails the same way.
        if (!d.storage || lba + n > d.storage->block_count()) return AtaResult{kStatusDrdy | kStatusErr, kErrIdnf};
        std::vector<uint8_t> buf(size_t(n) * kSector);
        AtaResult r;
        if (write) {
            uint32_t got = dma_out(c, buf.data(), uint32_t(buf.size()));
            if (got < buf.size()) fault("write PRDT shorter than the sector count");
            // With the write cache off, every write is passed on as if it had asked for forced
            // unit access.
            IoResult io = d.storage->write(lba, n, buf.data(), fua || !p.write_cache);
            r = from_io(io.status, io.delay);
            if (io.ok()) r.bytes = got;
        } else {
            IoResult io = d.storage->read(lba, n, buf.data());
            r = from_io(io.status, io.delay);
            // Data goes to host memory only after a successful read; a failed one reports no bytes
            // from here.
            if (io.ok()) r.bytes = dma_in(c, buf.data(), uint32_t(buf.size()));
        }
        // Set last, because from_io replaces the whole result.
        r.lba = lba;
        return r;
    };
    if (!ata) {
        // A packet device answers only IDENTIFY PACKET DEVICE and aborts the rest, with its signature.
        if (c.command == 0xA1) {
            std::vector<uint8_t> b(512);
            std::memcpy(b.data(), p.identify.data(), 512);
            AtaResult r;
            r.bytes = dma_in(c, b.data(), 512);
            return r;
        }
        AtaResult r = abort_command();
        // The packet-device signature: 0x14 in the middle address byte and 0xEB in the high one,
        // by which a host tells it from a disk.
        r.lba = 0xEB1400;
        return r;
    }
    switch (c.command) {
    case 0xEC: {
        std::vector<uint8_t> b(512);
        std::memcpy(b.data(), p.identify.data(), 512);
        AtaResult r;
        r.bytes = dma_in(c, b.data(), 512);
        return r;
    }
    case 0xC8: return rw(lba28(), sectors(false), false, false);
    case 0xCA: return rw(lba28(), sectors(false), true, false);
    case 0x25: return d.lba48 ? rw(c.lba, sectors(true), false, false) : abort_command();
    case 0x35: return d.lba48 ? rw(c.lba, sectors(true), true, false) : abort_command();
    case 0x3D: return d.lba48 && d.fua ? rw(c.lba, sectors(true), true, true) : abort_command();
    case 0x60:
    case 0x61: {
        if (!d.ncq) return abort_command();
        // Queued commands carry the sector count in the features registers, so features 8 with
        // features_hi 1 means 264 sectors. Bit 7 of the device register is the forced unit access
        // flag.
        uint32_t n = uint32_t(c.features | c.features_hi << 8);
        if (n == 0) n = 65536;
        return rw(c.lba, n, c.command == 0x61, (c.device & 0x80) != 0);
    }
    case 0x40:
    case 0x42: {
        bool ext = c.command == 0x42;
        uint64_t lba = ext ? c.lba : lba28();
        uint32_t n = sectors(ext);
        if (!d.storage || lba + n > d.storage->block_count()) return AtaResult{kStatusDrdy | kStatusErr, kErrIdnf};
        // Verify reads into a scratch buffer that is then dropped. The host gets the status and
        // delay but no data.
        std::vector<uint8_t> buf(size_t(n) * kSector);
        IoResult io = d.storage->read(lba, n, buf.data());
        return from_io(io.status, io.delay);
    }
    case 0xE7:
    case 0xEA: {
        if (!d.flush && !d.write_cache) return abort_command();
        IoResult io = d.storage->flush();
        return from_io(io.status, io.delay);
    }
    case 0x06: {
        if (!d.trim || c.features != 1) return abort_command();
        uint32_t blocks = c.count ? c.count : 65536;
        std::vector<uint8_t> buf(size_t(blocks) * kSector);
        uint32_t got = dma_out(c, buf.data(), uint32_t(buf.size()));
        AtaResult r;
        r.bytes = got;
        // Each entry is 8 bytes, little-endian: the low 48 bits are the start and the top 16 the
        // length, so 0x0008000000001000 trims 8 sectors at 0x1000. A trailing partial entry is
        // ignored.
        for (uint32_t i = 0; i + 8 <= got; i += 8) {
            uint64_t e = 0;
            for (int b = 0; b < 8; b++) e |= uint64_t(buf[i + b]) << (8 * b);
            uint32_t n = uint32_t(e >> 48);
            uint64_t lba = e & 0xFFFFFFFFFFFFull;
            // Entries of zero length are padding and are skipped rather than ending the list.
            if (n == 0) continue;
            // Ranges are checked one by one as they are reached, so those before a bad entry have
            // already been trimmed when the command fails.
            if (lba + n > d.storage->block_count()) return AtaResult{kStatusDrdy | kStatusErr, kErrIdnf};
            IoResult io = d.storage->trim(lba, n);
            if (!io.ok()) return from_io(io.status, io.delay);
            r.delay += io.delay;
        }
        return r;
    }
    case 0xEF:
        if (c.features == 0x02 || c.features == 0x82) {
            if (!d.write_cache) return abort_command();
            // Takes effect on the next write through rw. Word 85 of the identify data is updated
            // with it so that a later IDENTIFY shows the current state.
            p.write_cache = c.features == 0x02;
            p.identify[85] = uint16_t((p.identify[85] & ~(1u << 5)) | (p.write_cache ? 1u << 5 : 0));
            // Data cached so far is flushed, since later writes go straight through and would not
            // push it out.
            if (!p.write_cache) d.storage->flush();
        } else if (c.features == 0x10 || c.features == 0x90) {
            if (c.count == 3 && !d.dipm) return abort_command();
        }
        // Other subcommands succeed and change nothing.
        return AtaResult{};
    case 0x2F: {
        if (!d.gpl || !d.lba48) return abort_command();
        uint8_t log = uint8_t(c.lba);
        // The page number is split across the address: low byte in bits 8 to 15, high byte in bits
        // 32 to 39. An lba of 0x0104 thus asks for log 4, page 1.
        uint16_t page = uint16_t(((c.lba >> 8) & 0xFF) | ((c.lba >> 32) & 0xFF) << 8);
        std::vector<uint8_t> b(512, 0);
        // The log directory has one word per log address, holding that log's page count. Log 4
        // sits at byte 8 with two pages and log 10h at byte 32 with one; an absent log keeps 0.
        if (log == 0x00 && page == 0) {
            put16(&b[0], 1);
            if (d.device_statistics) put16(&b[4 * 2], 2);
            if (d.ncq) put16(&b[0x10 * 2], 1);
        } else if (log == 0x04 && d.device_statistics && page == 0) {
            // Page 0 of the statistics log lists the pages there are: two entries, 0 and 1.
            put16(&b[0], 1);
            b[2] = 0;
            b[8] = 2;
            b[9] = 0;
            b[10] = 1;
        } else if (log == 0x04 && d.device_statistics && page == 1) {
            put16(&b[0], 2);
            b[2] = 1;
            if (d.date_time) {
                uint64_t v = p.date_time_ms | 1ull << 63;
                for (int i = 0; i < 8; i++) b[56 + i] = uint8_t(v >> (8 * i));
            }
        } else if (log == 0x10 && d.ncq && page == 0) {
            // NCQ Command Error: the failed queued command's tag and registers, or NQ when there is none;
            // reading it clears it.
            b[0] = p.ncq_error ? p.ncq_tag : 0x80;
            if (p.ncq_error) {
                b[2] = p.ncq_status;
                b[3] = p.ncq_error_reg;
                // The 48-bit address is stored in two halves around the device byte:
                // 0x123456789ABC puts BC 9A 78 at bytes 4 to 6 and 56 34 12 at bytes 8 to 10.
                for (int i = 0; i < 3; i++) b[4 + i] = uint8_t(p.ncq_lba >> (8 * i));
                b[7] = p.ncq_device;
                for (int i = 0; i < 3; i++) b[8 + i] = uint8_t(p.ncq_lba >> (24 + 8 * i));
                put16(&b[12], p.ncq_count);
            }
            p.ncq_error = false;
            // The last byte makes all 512 sum to zero modulo 256. With no error logged only byte 0
            // is set, to 0x80, so the checksum is 0x80 too. It has to be computed after the other
            // fields are in place.
            uint8_t sum = 0;
            for (int i = 0; i < 511; i++) sum = uint8_t(sum + b[i]);
            b[511] = uint8_t(-sum);
        } else {
            return abort_command();
        }
        AtaResult r;
        r.bytes = dma_in(c, b.data(), 512);
        return r;
    }
    case 0xB0: {
        uint8_t mid = uint8_t(c.lba >> 8), hi = uint8_t(c.lba >> 16);
        // SMART commands must carry this key in the middle and high address bytes, or they are
        // aborted whatever the subcommand.
        if (mid != 0x4F || hi != 0xC2) return abort_command();
        AtaResult r;
        switch (c.features) {
        case 0xD0:
        case 0xD1:
        case 0xD5: r.bytes = dma_in(c, p.smart_log.data(), 512); break;
        case 0xD6: r.bytes = dma_out(c, p.smart_log.data(), 512); break;
        // Handing the key back unchanged is how a drive reports that no threshold has been
        // exceeded.
        case 0xDA: r.lba = 0xC24F00; break;
        case 0xD2:
        case 0xD3:
        case 0xD4:
        case 0xD8:
        case 0xD9:
        case 0xDB: break;
        default: return abort_command();
        }
        return r;
    }
    case 0x77:
        if (!d.date_time) return abort_command();
        // The time arrives in the 48-bit address field and can be read back through page 1 of the
        // statistics log.
        p.date_time_ms = c.lba;
        return AtaResult{};
    case 0xE0:
        p.standby = true;
        return AtaResult{};
    case 0xDA: return d.media_status ? AtaResult{} : abort_command();
    case 0xDE:
    case 0xDF:
        if (!d.removable) return abort_command();
        p.media_locked = c.command == 0xDE;
        return AtaResult{};
    case 0xED: return d.removable ? AtaResult{} : abort_command();
    default: return abort_command();
    }
}

// Runs one SCSI-style packet command. A failure leaves its reason in p.sense, where the host
// collects it with a following REQUEST SENSE (0x03).
AtaResult Hba::Impl::execute_packet(Port& p, AtaCommand& c) {
    if (p.cfg.kind != DeviceKind::kAtapi) return abort_command();
    const DiskConfig& d = p.cfg.disk;
    // Records the sense data and builds the failing result together, so the two agree. The sense
    // key is repeated in the top four bits of the error register.
    auto check = [&](uint8_t key, uint8_t asc) {
        p.sense.fill(0);
        p.sense[0] = 0x70;
        p.sense[2] = key;
        p.sense[7] = 10;
        p.sense[12] = asc;
        return AtaResult{kStatusDrdy | kStatusErr, uint8_t(key << 4 | kErrAbrt)};
    };
    const uint8_t* cdb = c.cdb.data();
    AtaResult r;
    switch (cdb[0]) {
    case 0x00:
        // Missing storage stands for an empty drive: key 2 is not ready, and 0x3A means no medium
        // present.
        if (!d.storage) return check(2, 0x3A);
        return r;
    case 0x03: {
        std::array<uint8_t, 18> s = p.sense;
        // With nothing recorded, the reply still carries a valid response code and a key of 0,
        // meaning no error. The stored sense is cleared below, so an error is reported only once.
        if (s[0] == 0) s[0] = 0x70;
        r.bytes = dma_in(c, s.data(), std::min<uint32_t>(cdb[4], 18));
        p.sense.fill(0);
        return r;
    }
    case 0x12: {
        // Byte 4 counts the bytes that follow it: 36 - 5 = 31. The names are space-padded to their
        // fixed widths of 8, 16 and 4, and the reply is cut to the length the host allowed.
        uint8_t inq[36] = {0x05, 0x80, 0x05, 0x32, 31};
        std::memcpy(inq + 8, "PELLMOR ", 8);
        std::memcpy(inq + 16, "Simulated DVD   ", 16);
        std::memcpy(inq + 32, "1.0 ", 4);
        r.bytes = dma_in(c, inq, std::min<uint32_t>(cdb[4], 36));
        return r;
    }
    case 0x25: {
        if (!d.storage) return check(2, 0x3A);
        uint8_t cap[8] = {};
        // Reports the address of the last block, not the count, high byte first: 0x1000 blocks
        // gives 00 00 0F FF. The block size follows in bytes 4 to 7.
        uint32_t last = uint32_t(d.storage->block_count() - 1);
        for (int i = 0; i < 4; i++) cap[i] = uint8_t(last >> (24 - 8 * i));
        cap[6] = kAtapiBlock >> 8;
        r.bytes = dma_in(c, cap, 8);
        return r;
    }
    case 0x28: {
        if (!d.storage) return check(2, 0x3A);
        uint32_t lba = uint32_t(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
        uint32_t n = uint32_t(cdb[7] << 8 | cdb[8]);
        // The sum is taken in 64 bits, so an address near the 32-bit limit can't wrap round and
        // pass the check.
        if (lba + uint64_t(n) > d.storage->block_count()) return check(5, 0x21);
        std::vector<uint8_t> buf(size_t(n) * d.storage->block_size());
        IoResult io = d.storage->read(lba, n, buf.data());
        // Any storage failure becomes a medium error, key 3 with 0x11, an unrecovered read error.
        if (!io.ok()) return check(3, 0x11);
        r.bytes = dma_in(c, buf.data(), uint32_t(buf.size()));
        r.delay = io.delay;
        return r;
    }
    case 0x5A: {
        uint16_t alloc = uint16_t(cdb[7] << 8 | cdb[8]);
        uint8_t page = cdb[2] & 0x3F;
        // Page 0x3F asks for all pages, and 0x2A is the one page there is, so both get the same
        // reply.
        if (page != 0x2A && page != 0x3F) return check(5, 0x24);
        std::vector<uint8_t> m(8 + 28, 0);
        put16(&m[0], 0);
        m[0] = 0;
        // The length excludes bytes 0 and 1, which hold it: 36 - 2 = 34. In the same way the page
        // length at byte 9 is 28 - 2 = 26.
        m[1] = uint8_t(m.size() - 2);
        m[8] = 0x2A;
        m[9] = 26;
        r.bytes = dma_in(c, m.data(), std::min<uint32_t>(alloc, uint32_t(m.size())));
        return r;
    }
    case 0x55: {
        // The parameter list is taken from the host so that the transfer completes, and then
        // dropped; no setting changes.
        std::vector<uint8_t> m(uint16_t(cdb[7] << 8 | cdb[8]));
        r.bytes = dma_out(c, m.data(), uint32_t(m.size()));
        return r;
    }
    case 0x1B:
    case 0x1E: return r;
    default: return check(5, 0x20);
    }
}

}  // namespace sim::ahci
