// The wire side of the management channel as a management program sees it: the ATA PASS-THROUGH(16)
// CDB that carries READ/WRITE LOG DMA EXT to a host LUN, the "WETVLY" control block that carries the
// same log command without one, the command page, the return log and the carriers' busy answers.
//
// Everything here reads bytes that came back from the driver, so nothing trusts a length or an offset
// found in them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellmor::mgmt {

inline constexpr uint32_t kLogMagic = 0x7E518000u;
inline constexpr uint32_t kCmdLine = 0x100u;
inline constexpr uint32_t kCmdBiosParams = 0x101u;
inline constexpr uint8_t kLogDirectory = 0x00;
inline constexpr uint8_t kLogBiosParams = 0xAD;
inline constexpr uint8_t kLogCommand = 0xAF;  // written: command page; read: return log
inline constexpr uint8_t kLogTestPattern = 0xB0;
inline constexpr uint32_t kPageBytes = 512;
inline constexpr uint32_t kHeaderBytes = 32;
inline constexpr uint32_t kRetLogBytes = 49152;           // the readable return log, header included
inline constexpr uint32_t kRetLogText = kRetLogBytes - kHeaderBytes;
inline constexpr uint32_t kRetLogPages = kRetLogBytes / kPageBytes;
inline constexpr uint8_t kNoLun = 255;                    // the control block's "no host LUN": global logs only
inline constexpr uint32_t kMaxSectors = 127;              // the carriers pass at most 65,535 bytes

// Return-log header offsets.
inline constexpr size_t kHdrMagic = 0, kHdrCommand = 8, kHdrLog = 12, kHdrTag = 13, kHdrWord16 = 16,
                        kHdrWord18 = 18, kHdrErrors = 20, kHdrStatus = 24, kHdrTextLength = 28;

// ATA commands and the ATA PASS-THROUGH(16) frame.
inline constexpr uint8_t kAtaReadLogDmaExt = 0x47;
inline constexpr uint8_t kAtaWriteLogDmaExt = 0x57;
inline constexpr uint8_t kOpAtaPassThrough16 = 0x85;
inline constexpr size_t kCarrierWord = 20;   // the pass-through answer word in the data buffer
inline constexpr uint32_t kCarrierParked = 1;
inline constexpr uint32_t kCarrierBusy = 5;

// The private control request.
inline constexpr char kSignature[8] = {'W', 'E', 'T', 'V', 'L', 'Y', 0, 0};
inline constexpr uint32_t kControlHeaderBytes = 28;
inline constexpr uint32_t kCodeSataLog = 6;
inline constexpr size_t kCtlReturnCode = 20, kCtlProvided = 0x428, kCtlSectors = 0x432, kCtlLogHigh = 0x433,
                        kCtlLogLow = 0x434, kCtlPageHigh = 0x435, kCtlPageLow = 0x436, kCtlAta = 0x43A,
                        kCtlLun = 0x43B, kCtlData = 0x43C;
inline constexpr uint32_t kReturnSuccess = 1;
inline constexpr uint32_t kReturnBusy = 5;

// SRB status values the carriers answer with.
inline constexpr uint8_t kSrbSuccess = 0x01;
inline constexpr uint8_t kSrbBusy = 0x05;

struct LogAddress {
    uint8_t ata_command = kAtaReadLogDmaExt;
    uint16_t log = 0;
    uint16_t page = 0;
    uint8_t sectors = 1;  // 512-byte pages moved
};

// ATA PASS-THROUGH(16), DMA protocol, count in the sector-count field. Bytes 7/8 hold the log and
// 9/10 the page, high byte first: the places the driver's carrier reads them from.
std::array<uint8_t, 16> build_log_cdb(const LogAddress& a);

// A "WETVLY" SATA_LOG_COMMAND block with room for the log data; `data` (may be empty) goes to the
// data area for a write.
std::vector<uint8_t> build_log_control(const LogAddress& a, uint8_t lun, const std::vector<uint8_t>& data,
                                       uint32_t timeout_s);
uint32_t control_return_code(const std::vector<uint8_t>& block);

// The sender's bytes of a page header, echoed into the return log.
struct Tag {
    uint8_t id[3] = {0, 0, 0};
    uint16_t word16 = 0;
    uint16_t word18 = 0;
    bool operator==(const Tag&) const = default;
};

// What the driver's parser takes of a command page: the first kLineMax characters of the line (it cuts
// the rest off without a word), each a printable ASCII character. A NUL would end the line early, the
// parser's only blank is the space (a tab inside a value reads as a 0), and bytes beyond ASCII are no
// text it knows. The command page is built only of lines that pass, so nothing reaches the driver cut.
inline constexpr uint32_t kLineMax = 224;
inline constexpr uint8_t kLineFirstByte = 0x20;
inline constexpr uint8_t kLineLastByte = 0x7E;
static_assert(kHeaderBytes + kLineMax + 1 <= kPageBytes, "a command line and its NUL fit one page");

struct LineCheck {
    bool too_long = false;                       // more than kLineMax characters
    size_t bad_at = std::string_view::npos;      // the first byte the parser cannot take
    bool ok() const { return !too_long && bad_at == std::string_view::npos; }
};
bool is_line_byte(uint8_t byte);
LineCheck check_command_line(std::string_view line);

// The command page for `line`; empty when check_command_line refuses the line.
std::vector<uint8_t> build_command_page(std::string_view line, const Tag& tag);

enum class ParseError { None, Short, BadMagic, BadLength };
const char* to_string(ParseError e);

struct ReturnLog {
    uint32_t command = 0;
    uint8_t log = 0;
    Tag tag;
    uint16_t error_count = 0;
    int32_t status = 0;
    uint32_t text_length = 0;
    std::string text;  // as much of the text as the bytes held
    bool complete = false;  // the bytes held the whole text
};

// Reads a return-log header and whatever of its text `bytes` holds (a read of the first pages).
ParseError parse_return_log(const uint8_t* bytes, size_t size, ReturnLog* out);
// The text cut into lines: a line feed ends a line and the carriage return of an error line goes.
std::vector<std::string> split_lines(std::string_view text);

// A read answered busy: the carrier put its busy word into a buffer the read did not otherwise touch
// (`fill` is what the sender put there). A return log with an error count of 5 is no busy answer.
bool read_was_busy(const uint8_t* data, size_t size, uint8_t fill);
// A write answered busy: the sender's page had 0 in the answer word, a run leaves the parked word.
bool write_was_busy(const uint8_t* data, size_t size);

}  // namespace pellmor::mgmt
