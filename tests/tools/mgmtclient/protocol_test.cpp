// The carriers' request bytes, the command page and the return log as the client reads them.
#include <gtest/gtest.h>

#include <cstring>

#include "mgmt_protocol.h"

using namespace pellmor::mgmt;

namespace {

// memcpy takes the word in the host's byte order at any alignment; nothing checks the range, so at
// + 4 must not pass the vector's end.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) { uint32_t v; memcpy(&v, &b[at], 4); return v; }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// The size must be at least kHeaderBytes, since size - kHeaderBytes is unsigned and would wrap to
// a huge copy limit.
std::vector<uint8_t> ret_log(uint16_t errors, int32_t status, const std::string& text, size_t size = kPageBytes)
{
    std::vector<uint8_t> b(size, 0);
    put32(b, kHdrMagic, kLogMagic);
    put32(b, kHdrCommand, kCmdLine);
    b[kHdrLog] = kLogCommand;
    memcpy(&b[kHdrErrors], &errors, 2);
    put32(b, kHdrStatus, static_cast<uint32_t>(status));
    // The header states the whole text's length even where the copy below is cut to the buffer, as
    // in a log of which only the first pages were read.
    put32(b, kHdrTextLength, static_cast<uint32_t>(text.size()));
    memcpy(&b[kHeaderBytes], text.data(), std::min(text.size(), size - kHeaderBytes));
    return b;
}

TEST(MgmtProtocol, PassThroughCdbPlacesLogPageAndCommandWhereTheCarrierReadsThem)
{
    // The address is command, log, page, count. Page 0x0102 has two different bytes, so a swap of
    // w[9] (high, 1) and w[10] (low, 2) would show.
    const auto w = build_log_cdb({kAtaWriteLogDmaExt, 0xAF, 0x0102, 3});
    EXPECT_EQ(w[0], 0x85);
    EXPECT_EQ(w[1], 0x0D) << "DMA protocol, 48-bit";
    EXPECT_EQ(w[2], 0x06) << "count in blocks, data out";
    EXPECT_EQ(w[6], 3);
    EXPECT_EQ(w[7], 0x00);
    EXPECT_EQ(w[8], 0xAF);
    EXPECT_EQ(w[9], 0x01);
    EXPECT_EQ(w[10], 0x02);
    EXPECT_EQ(w[14], 0x57);
    // Page 511 is 0x1FF and needs both page bytes: 1 << 8 | 0xFF. The direction is the one bit
    // 0x08 by which 0x0E differs from the write's 0x06.
    const auto r = build_log_cdb({kAtaReadLogDmaExt, 0xB1, 511, 1});
    EXPECT_EQ(r[2], 0x0E) << "data in";
    EXPECT_EQ(r[8], 0xB1);
    EXPECT_EQ((r[9] << 8) | r[10], 511);
    EXPECT_EQ(r[14], 0x47);
}

TEST(MgmtProtocol, ControlBlockCarriesTheSataLogFields)
{
    // The page is filled with one value so that its first and last bytes, checked at the end, show
    // the data starting at 0x43C and running to the end of the block.
    std::vector<uint8_t> page(kPageBytes, 0x3C);
    const auto b = build_log_control({kAtaWriteLogDmaExt, 0xAF, 0x0203, 1}, 4, page, 30);
    ASSERT_EQ(b.size(), kCtlData + kPageBytes);
    EXPECT_EQ(u32(b, 0), 28u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[4]), 6), "WETVLY");
    EXPECT_EQ(u32(b, 12), 30u);
    EXPECT_EQ(u32(b, 16), 6u);
    // The length word counts what follows the 28-byte header, not the whole block.
    EXPECT_EQ(u32(b, 24), b.size() - 28);
    EXPECT_EQ(b[0x428] | (b[0x429] << 8), 512);
    EXPECT_EQ(b[0x432], 1);
    EXPECT_EQ(b[0x433], 0);
    EXPECT_EQ(b[0x434], 0xAF);
    EXPECT_EQ(b[0x435], 2);
    EXPECT_EQ(b[0x436], 3);
    EXPECT_EQ(b[0x43A], 0x57);
    EXPECT_EQ(b[0x43B], 4);
    EXPECT_EQ(b[0x43C], 0x3C);
    EXPECT_EQ(b.back(), 0x3C);
}

TEST(MgmtProtocol, CommandPageHeaderLineAndLimits)
{
    // The id's bytes land at 13 to 15 and the two 16-bit words at 16 and 18, which a little-endian
    // 32-bit read joins as 0x22221111.
    Tag t{{1, 2, 3}, 0x1111, 0x2222};
    auto p = build_command_page("-h", t);
    ASSERT_EQ(p.size(), kPageBytes);
    EXPECT_EQ(u32(p, 0), kLogMagic);
    EXPECT_EQ(u32(p, 4), 0u);
    EXPECT_EQ(u32(p, 8), 0x100u);
    EXPECT_EQ(p[12], 0xAF);
    EXPECT_EQ(p[13], 1);
    EXPECT_EQ(p[15], 3);
    EXPECT_EQ(u32(p, 16), 0x22221111u);
    EXPECT_EQ(u32(p, kCarrierWord), 0u) << "the answer word starts clear";
    EXPECT_STREQ(reinterpret_cast<const char*>(&p[32]), "-h");
    EXPECT_EQ(build_command_page(std::string(kLineMax, 'x'), t).size(), kPageBytes) << "a NUL still fits";
    EXPECT_TRUE(build_command_page(std::string(kLineMax + 1, 'x'), t).empty()) << "the driver would cut it";
    // The explicit length 5 keeps the NUL and "-d" in the view; built from the literal alone, it
    // would end after "-h" and pass.
    EXPECT_TRUE(build_command_page(std::string_view("-h\0-d", 5), t).empty()) << "a NUL would hide the rest";
    EXPECT_EQ(kLineMax, 224u) << "what the driver takes of a page";
}

// Every byte value in a line: the page is built only of printable ASCII.
TEST(MgmtProtocol, CommandLineBytesByValue)
{
    for (int byte = 0; byte < 256; ++byte) {
        // "-g c=1" is six characters, so the byte under test stands at index 6, the bad_at
        // expected below. Appending a char keeps even byte 0 inside the string.
        const std::string line = std::string("-g c=1") + char(byte) + "t=0";
        const bool printable = byte >= 0x20 && byte <= 0x7E;
        const LineCheck c = check_command_line(line);
        EXPECT_EQ(c.ok(), printable) << byte;
        EXPECT_EQ(c.bad_at, printable ? std::string_view::npos : 6u) << byte;
        EXPECT_EQ(build_command_page(line, Tag{}).empty(), !printable) << byte;
    }
    // Both faults are reported together: kLineMax letters and a tab make a line one too long,
    // whose bad byte is at index kLineMax.
    const LineCheck both = check_command_line(std::string(kLineMax, 'x') + "\t");
    EXPECT_TRUE(both.too_long);
    EXPECT_EQ(both.bad_at, kLineMax);
    EXPECT_TRUE(check_command_line("").ok());
}

TEST(MgmtProtocol, ReturnLogParseByTable)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        ParseError error;
        bool complete;
        std::string text;
    };
    auto bad_magic = ret_log(0, 0, "x");
    bad_magic[0] ^= 1;
    // The limit is tried from both sides: a stated length of kRetLogText + 1 is refused,
    // kRetLogText itself is accepted.
    auto too_long = ret_log(0, 0, "x");
    put32(too_long, kHdrTextLength, kRetLogText + 1);
    auto at_limit = ret_log(0, 0, "x");
    put32(at_limit, kHdrTextLength, kRetLogText);
    auto nul_inside = ret_log(0, 0, std::string("ab\0cd", 5));
    // The size is judged before the magic, so 31 zero bytes are Short, not BadMagic. In the row at
    // the limit the length is valid but runs past the one page held, so the log is incomplete and
    // its text stops at the first NUL, after "x".
    const Row rows[] = {
        {"empty", {}, ParseError::Short, false, ""},
        {"header cut", std::vector<uint8_t>(31, 0), ParseError::Short, false, ""},
        {"no magic", bad_magic, ParseError::BadMagic, false, ""},
        {"text longer than the log", too_long, ParseError::BadLength, false, ""},
        {"full log, first page held", at_limit, ParseError::None, false, "x"},
        {"header alone", ret_log(0, 0, "", kHeaderBytes), ParseError::None, true, ""},
        {"one line", ret_log(0, 0, "hello\n"), ParseError::None, true, "hello\n"},
        {"NUL ends the text", nul_inside, ParseError::None, true, "ab"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReturnLog log;
        EXPECT_EQ(parse_return_log(row.bytes.data(), row.bytes.size(), &log), row.error);
        // A refused log has no fields to compare; those rows' complete and text are only fillers.
        if (row.error != ParseError::None) continue;
        EXPECT_EQ(log.complete, row.complete);
        EXPECT_EQ(log.text, row.text);
    }
    ReturnLog log;
    auto b = ret_log(3, 22, "Error [  22] Bad Command\n\r");
    // Byte 13 is the first byte of the tag's id, the same place as in a command page.
    b[13] = 7;
    ASSERT_EQ(parse_return_log(b.data(), b.size(), &log), ParseError::None);
    EXPECT_EQ(log.error_count, 3);
    EXPECT_EQ(log.status, 22);
    EXPECT_EQ(log.tag.id[0], 7);
    EXPECT_EQ(log.command, kCmdLine);
}

TEST(MgmtProtocol, ErrorLinesLoseTheirCarriageReturn)
{
    // The carriage return comes after the newline, so a plain split would leave it at the head of
    // "next".
    EXPECT_EQ(split_lines("a\nError [   4] CMD Line Header\n\rnext\n"),
              (std::vector<std::string>{"a", "Error [   4] CMD Line Header", "next"}));
    EXPECT_EQ(split_lines("no end"), (std::vector<std::string>{"no end"}));
    // A newline ends a line and does not separate two: "\n\n" is two empty lines, not three, and
    // an empty text has none.
    EXPECT_EQ(split_lines("\n\n"), (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(MgmtProtocol, BusyWordIsNotAnErrorCountOfFive)
{
    // The last argument is the byte the sender filled its buffer with. Zeros around the busy word
    // match a fill of 0, so nothing else was written; against 0xA5 the same zeros must have come
    // from the read.
    std::vector<uint8_t> busy(kPageBytes, 0);
    put32(busy, kCarrierWord, kCarrierBusy);
    EXPECT_TRUE(read_was_busy(busy.data(), busy.size(), 0));
    EXPECT_FALSE(read_was_busy(busy.data(), busy.size(), 0xA5)) << "the sender's fill is gone: the read ran";
    auto five_errors = ret_log(5, 22, "x");
    EXPECT_FALSE(read_was_busy(five_errors.data(), five_errors.size(), 0));
    std::vector<uint8_t> ran(kPageBytes, 0);
    put32(ran, kCarrierWord, kCarrierParked);
    EXPECT_FALSE(read_was_busy(ran.data(), ran.size(), 0)) << "a log that leaves the buffer alone";
    // The carrier's word is four bytes; with only three of them held there is no answer to read,
    // so the result is false.
    EXPECT_FALSE(read_was_busy(busy.data(), kCarrierWord + 3, 0));
    EXPECT_TRUE(write_was_busy(busy.data(), busy.size()));
    EXPECT_FALSE(write_was_busy(ran.data(), ran.size()));
}

}  // namespace
