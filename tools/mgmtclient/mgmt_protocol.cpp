/*
 * Lays out and reads the bytes exchanged with the driver: log requests, command pages and return
 * logs. The same LogAddress goes into either a pass-through CDB or a control block, so a change to
 * how an address is encoded concerns both builders. A command line is checked before it becomes a
 * page; the answer goes through parse_return_log, and split_lines cuts text into lines for
 * display. The two busy tests judge a request by what its data buffer holds afterwards. No state
 * is shared between the functions.
 */
#include "mgmt_protocol.h"

#include <cstring>

namespace pellmor::mgmt {

namespace {

// ATA PASS-THROUGH(16) byte 1: protocol DMA (6) in bits 4:1 and EXTEND for a 48-bit command;
// byte 2: the transfer length is in the sector-count field, counted in blocks, T_DIR set for reads.
constexpr uint8_t kProtocolDma = 6 << 1;
constexpr uint8_t kExtend = 0x01;
constexpr uint8_t kTDirIn = 0x08;
constexpr uint8_t kByteBlock = 0x04;
constexpr uint8_t kLengthInCount = 0x02;
constexpr uint8_t kDeviceLba = 0x40;

// These four helpers use memcpy because the fields may lie at unaligned offsets. Values keep the
// host's byte order, unlike the log and page numbers, which are split into high and low bytes by
// hand.
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
uint16_t get16(const uint8_t* p) { uint16_t v; memcpy(&v, p, sizeof v); return v; }
uint32_t get32(const uint8_t* p) { uint32_t v; memcpy(&v, p, sizeof v); return v; }

}  // namespace

std::array<uint8_t, 16> build_log_cdb(const LogAddress& a)
{
    std::array<uint8_t, 16> cdb{};
    // Any other ATA command counts as a write: byte 2 becomes 0x06, against 0x0E for a read.
    const bool read = a.ata_command == kAtaReadLogDmaExt;
    cdb[0] = kOpAtaPassThrough16;
    cdb[1] = kProtocolDma | kExtend;
    cdb[2] = static_cast<uint8_t>(kByteBlock | kLengthInCount | (read ? kTDirIn : 0));
    cdb[6] = a.sectors;
    // High byte first: log 0x1234 puts 0x12 in byte 7 and 0x34 in byte 8. The page is split the
    // same way over bytes 9 and 10.
    cdb[7] = static_cast<uint8_t>(a.log >> 8);
    cdb[8] = static_cast<uint8_t>(a.log);
    cdb[9] = static_cast<uint8_t>(a.page >> 8);
    cdb[10] = static_cast<uint8_t>(a.page);
    cdb[13] = kDeviceLba;
    cdb[14] = a.ata_command;
    return cdb;
}

std::vector<uint8_t> build_log_control(const LogAddress& a, uint8_t lun, const std::vector<uint8_t>& data,
                                       uint32_t timeout_s)
{
    const uint32_t dataBytes = a.sectors * kPageBytes;
    std::vector<uint8_t> block(kCtlData + dataBytes, 0);
    put32(&block[0], kControlHeaderBytes);
    memcpy(&block[4], kSignature, sizeof kSignature);
    put32(&block[12], timeout_s);
    put32(&block[16], kCodeSataLog);
    // Counts what follows the SRB_IO_CONTROL header, not the whole block.
    put32(&block[24], static_cast<uint32_t>(block.size() - kControlHeaderBytes));
    put16(&block[kCtlProvided], static_cast<uint16_t>(dataBytes));
    block[kCtlSectors] = a.sectors;
    block[kCtlLogHigh] = static_cast<uint8_t>(a.log >> 8);
    block[kCtlLogLow] = static_cast<uint8_t>(a.log);
    block[kCtlPageHigh] = static_cast<uint8_t>(a.page >> 8);
    block[kCtlPageLow] = static_cast<uint8_t>(a.page);
    block[kCtlAta] = a.ata_command;
    block[kCtlLun] = lun;
    // Data beyond the requested sectors is cut off, and a shorter buffer leaves zeros behind it.
    if (!data.empty())
        memcpy(&block[kCtlData], data.data(), data.size() < dataBytes ? data.size() : dataBytes);
    return block;
}

uint32_t control_return_code(const std::vector<uint8_t>& block)
{
    return block.size() >= kCtlReturnCode + sizeof(uint32_t) ? get32(&block[kCtlReturnCode]) : 0;
}

bool is_line_byte(uint8_t byte) { return byte >= kLineFirstByte && byte <= kLineLastByte; }

LineCheck check_command_line(std::string_view line)
{
    LineCheck c;
    c.too_long = line.size() > kLineMax;
    for (size_t i = 0; i < line.size() && c.bad_at == std::string_view::npos; ++i)
        if (!is_line_byte(static_cast<uint8_t>(line[i]))) c.bad_at = i;
    return c;
}

std::vector<uint8_t> build_command_page(std::string_view line, const Tag& tag)
{
    // An empty result means the line was refused. The check has to come first, as the copy of the
    // line into the page has no bound of its own.
    if (!check_command_line(line).ok()) return {};
    std::vector<uint8_t> page(kPageBytes, 0);
    put32(&page[kHdrMagic], kLogMagic);
    put32(&page[kHdrCommand], kCmdLine);
    page[kHdrLog] = kLogCommand;
    memcpy(&page[kHdrTag], tag.id, sizeof tag.id);
    put16(&page[kHdrWord16], tag.word16);
    put16(&page[kHdrWord18], tag.word18);
    memcpy(&page[kHeaderBytes], line.data(), line.size());
    return page;
}

const char* to_string(ParseError e)
{
    switch (e) {
    case ParseError::None: return "ok";
    case ParseError::Short: return "shorter than a log header";
    case ParseError::BadMagic: return "no return-log magic";
    case ParseError::BadLength: return "text length beyond the return log";
    }
    return "?";
}

ParseError parse_return_log(const uint8_t* bytes, size_t size, ReturnLog* out)
{
    *out = ReturnLog{};
    // The result was cleared first, so these two early returns leave it at its defaults, while
    // BadLength leaves the header fields filled in and the text empty.
    if (bytes == nullptr || size < kHeaderBytes) return ParseError::Short;
    if (get32(bytes + kHdrMagic) != kLogMagic) return ParseError::BadMagic;
    out->command = get32(bytes + kHdrCommand);
    out->log = bytes[kHdrLog];
    memcpy(out->tag.id, bytes + kHdrTag, sizeof out->tag.id);
    out->tag.word16 = get16(bytes + kHdrWord16);
    out->tag.word18 = get16(bytes + kHdrWord18);
    out->error_count = get16(bytes + kHdrErrors);
    out->status = static_cast<int32_t>(get32(bytes + kHdrStatus));
    out->text_length = get32(bytes + kHdrTextLength);
    if (out->text_length > kRetLogText) return ParseError::BadLength;
    const size_t held = size - kHeaderBytes;
    // A buffer may hold only the first part of the text: with a length of 700 and 500 bytes held,
    // 500 are taken and complete is false.
    const size_t take = out->text_length < held ? out->text_length : held;
    // The text is meant to be ASCII without NULs; a NUL inside it ends what a reader can show.
    const char* text = reinterpret_cast<const char*>(bytes + kHeaderBytes);
    out->text.assign(text, strnlen(text, take));
    // Compares bytes held, not characters shown, so a text cut at a NUL can still be complete.
    out->complete = take == out->text_length;
    return ParseError::None;
}

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        // Skipped only at the start of a line, so "a\n\r" gives the one line "a", while "a\n\nb"
        // keeps its empty middle line.
        if (text[at] == '\r') {  // the tail of an error line
            ++at;
            continue;
        }
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        at = end + 1;
    }
    return lines;
}

bool read_was_busy(const uint8_t* data, size_t size, uint8_t fill)
{
    if (data == nullptr || size < kCarrierWord + sizeof(uint32_t) || get32(data + kCarrierWord) != kCarrierBusy)
        return false;
    // Log data could hold the busy value by chance, so the other bytes must also be untouched.
    // This works only if the caller filled the buffer with fill before sending.
    for (size_t i = 0; i < size; ++i) {
        if (i >= kCarrierWord && i < kCarrierWord + sizeof(uint32_t)) continue;
        if (data[i] != fill) return false;  // the read wrote here: it ran
    }
    return true;
}

bool write_was_busy(const uint8_t* data, size_t size)
{
    // A write's buffer holds the sent data, so there is no fill to compare and the word alone
    // decides. The data sent must therefore not carry the busy value at that offset.
    return data != nullptr && size >= kCarrierWord + sizeof(uint32_t) && get32(data + kCarrierWord) == kCarrierBusy;
}

}  // namespace pellmor::mgmt
