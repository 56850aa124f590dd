#include "mgmt_client.h"
#include "mgmt_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace pellmor::mgmt {

namespace {

constexpr uint8_t kReadFill = 0x00;
constexpr unsigned kTagBits = 56;  // the sender's bytes of a page header: 13-15, 16-17, 18-19

uint64_t draw_process_nonce()
{
    uint64_t n = 0;
    if (getrandom(&n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return n;
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
}

// What a transport's answer says of a request that got no SRB status from the driver.
Outcome undelivered(uint8_t srb_status)
{
    if (srb_status == kSrbNoAnswer) return Outcome::Lost;
    if (srb_status == kSrbNotDelivered) return Outcome::NotDelivered;
    return Outcome::Refused;
}

}  // namespace

const char* to_string(Outcome o)
{
    switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::Busy: return "busy";
    case Outcome::Refused: return "refused by the carrier";
    case Outcome::BadRequest: return "not sent";
    case Outcome::BadReply: return "bad reply";
    case Outcome::NotOurReply: return "reply of another sender";
    case Outcome::NotDelivered: return "not delivered to the driver";
    case Outcome::Lost: return "no answer from the machine";
    }
    return "?";
}

// Counted per process from a number drawn at random, so that neither two clients of one program nor two
// programs (nor two machines' clients) send the same tag while one of them waits for its reply. A forked
// child is another sender: it draws its own number.
Tag next_tag()
{
    static std::mutex mutex;
    static pid_t owner = 0;
    static uint64_t nonce = 0, count = 0;
    uint64_t v;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (owner != ::getpid()) {
            owner = ::getpid();
            nonce = draw_process_nonce();
            count = 0;
        }
        v = (nonce + ++count) & ((uint64_t{1} << kTagBits) - 1);
    }
    Tag t;
    t.id[0] = static_cast<uint8_t>(v);
    t.id[1] = static_cast<uint8_t>(v >> 8);
    t.id[2] = static_cast<uint8_t>(v >> 16);
    t.word16 = static_cast<uint16_t>(v >> 24);
    t.word18 = static_cast<uint16_t>(v >> 40);
    return t;
}

// One request on the chosen carrier; `data` holds the pages in and out.
LogRead Client::send_once(const LogAddress& a, std::vector<uint8_t>& data, bool* busy)
{
    LogRead r;
    const bool read = a.ata_command == kAtaReadLogDmaExt;
    if (options_.carrier == Carrier::PassThrough) {
        r.srb_status = transport_.send_cdb(options_.lun, build_log_cdb(a), data.data(),
                                           static_cast<uint32_t>(data.size()), read);
        if (r.srb_status != kSrbSuccess) {
            r.outcome = undelivered(r.srb_status);
            return r;
        }
        *busy = read ? read_was_busy(data.data(), data.size(), kReadFill) : write_was_busy(data.data(), data.size());
        return r;
    }
    std::vector<uint8_t> block = build_log_control(a, options_.lun, read ? std::vector<uint8_t>{} : data,
                                                   options_.timeout_s);
    r.srb_status = transport_.send_control(block);
    // Before the engine has started the whole private interface answers busy with the SRB status.
    if (r.srb_status == kSrbBusy || (r.srb_status == kSrbSuccess && control_return_code(block) == kReturnBusy)) {
        *busy = true;
        return r;
    }
    if (r.srb_status != kSrbSuccess) {
        r.outcome = undelivered(r.srb_status);
        return r;
    }
    if (read) std::copy(block.begin() + kCtlData, block.begin() + kCtlData + data.size(), data.begin());
    return r;
}

// Contract: the driver runs one management request at a time and answers the others busy; the sender
// owns the retry. Busy answers are waited out with a doubling pause, a bounded number of times.
LogRead Client::send(const LogAddress& a, std::vector<uint8_t> data, uint8_t fill)
{
    LogRead r;
    if (options_.carrier == Carrier::PassThrough && options_.lun == kNoLun) {
        r.outcome = Outcome::BadRequest;
        return r;
    }
    const bool read = a.ata_command == kAtaReadLogDmaExt;
    uint32_t busyAnswers = 0;
    uint32_t wait_ms = options_.backoff_ms;
    for (uint32_t tries = 0; tries < std::max<uint32_t>(options_.busy_tries, 1); ++tries) {
        std::vector<uint8_t> io = data;
        if (read) std::fill(io.begin(), io.end(), fill);
        bool busy = false;
        r = send_once(a, io, &busy);
        r.busy_answers = busyAnswers;
        if (r.outcome != Outcome::Ok) return r;
        if (!busy) {
            r.data = std::move(io);
            return r;
        }
        r.busy_answers = ++busyAnswers;
        r.outcome = Outcome::Busy;
        if (tries + 1 < options_.busy_tries) {
            transport_.pause(wait_ms);
            wait_ms = std::min(wait_ms * 2, options_.backoff_max_ms);
        }
    }
    return r;
}

LogRead Client::read_log(uint16_t log, uint16_t page, uint8_t sectors)
{
    if (sectors == 0 || sectors > kMaxSectors) {
        LogRead r;
        r.outcome = Outcome::BadRequest;
        return r;
    }
    LogAddress a{kAtaReadLogDmaExt, log, page, sectors};
    return send(a, std::vector<uint8_t>(sectors * size_t{kPageBytes}), kReadFill);
}

LogRead Client::write_log(uint16_t log, uint16_t page, const std::vector<uint8_t>& pages)
{
    const size_t sectors = (pages.size() + kPageBytes - 1) / kPageBytes;
    if (sectors == 0 || sectors > kMaxSectors) {
        LogRead r;
        r.outcome = Outcome::BadRequest;
        return r;
    }
    std::vector<uint8_t> data(sectors * kPageBytes, 0);
    std::copy(pages.begin(), pages.end(), data.begin());
    LogAddress a{kAtaWriteLogDmaExt, log, page, static_cast<uint8_t>(sectors)};
    return send(a, std::move(data), 0);
}

Reply Client::read_return_log()
{
    Reply reply;
    LogRead first = read_log(kLogCommand, 0, 1);
    reply.outcome = first.outcome;
    reply.srb_status = first.srb_status;
    reply.busy_answers = first.busy_answers;
    if (first.outcome != Outcome::Ok) return reply;
    std::vector<uint8_t> bytes = std::move(first.data);
    reply.parse = parse_return_log(bytes.data(), bytes.size(), &reply.log);
    // Only the first page is read unless the text goes on. Then the reply is read again whole, from its
    // header, in one request: the driver serves one at a time, so the header read with the text tells
    // whose text it is (another sender's write since the first read shows in its tag). Appends after the
    // header was first read are left for the next read.
    static_assert(kRetLogPages <= kMaxSectors, "the whole return log fits one read");
    const size_t total = kHeaderBytes + size_t{reply.log.text_length};
    if (reply.parse == ParseError::None && bytes.size() < total) {
        LogRead whole = read_log(kLogCommand, 0, static_cast<uint8_t>((total + kPageBytes - 1) / kPageBytes));
        reply.busy_answers += whole.busy_answers;
        if (whole.outcome != Outcome::Ok) {
            reply.outcome = whole.outcome;
            reply.srb_status = whole.srb_status;
            return reply;
        }
        bytes = std::move(whole.data);
        const uint32_t announced = reply.log.text_length;
        reply.parse = parse_return_log(bytes.data(), std::min(bytes.size(), total), &reply.log);
        reply.log.text_length = std::min(reply.log.text_length, announced);
    }
    if (reply.parse != ParseError::None) {
        reply.outcome = Outcome::BadReply;
        return reply;
    }
    reply.lines = split_lines(reply.log.text);
    return reply;
}

// Contract: a reply is the command's own only when the return log echoes the tag of its page. Once the
// page may have reached the driver, a reply not read as its own leaves the outcome unknown (`reach`),
// never "not run".
Reply Client::command(std::string_view line)
{
    Reply reply;
    const Tag tag = next_tag();
    std::vector<uint8_t> page = build_command_page(line, tag);
    if (page.empty()) {
        reply.outcome = Outcome::BadRequest;
        return reply;
    }
    LogRead written = write_log(kLogCommand, 0, page);
    if (written.outcome != Outcome::Ok) {
        reply.outcome = written.outcome;
        reply.reach = written.outcome == Outcome::Lost ? Reach::Maybe : Reach::None;
        reply.srb_status = written.srb_status;
        reply.busy_answers = written.busy_answers;
        return reply;
    }
    reply = read_return_log();
    // A command that took away the LUN it came through (a tDrive delete) leaves its reply readable only
    // without a LUN, over the control request.
    if (reply.outcome == Outcome::Refused && options_.carrier == Carrier::PassThrough) {
        ClientOptions global = options_;
        global.carrier = Carrier::Control;
        global.lun = kNoLun;
        Client other(transport_, global);
        reply = other.read_return_log();
    }
    reply.reach = Reach::Taken;
    reply.busy_answers += written.busy_answers;
    // Another sender's command between our write and our read replaced the log.
    if (reply.outcome == Outcome::Ok &&
        (!(reply.log.tag == tag) || reply.log.command != kCmdLine || reply.log.log != kLogCommand))
        reply.outcome = Outcome::NotOurReply;
    return reply;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* byte_name(uint8_t byte)
{
    switch (byte) {
    case 0x00: return "NUL";
    case 0x09: return "tab";
    case 0x0A: return "line feed";
    case 0x0D: return "carriage return";
    case 0x7F: return "DEL";
    default: return byte < kLineFirstByte ? "control character" : "not ASCII";
    }
}

// Each reason the driver could not take the line whole, as "line N: ...".
void check_line(const ScriptLine& line, std::vector<std::string>* faults)
{
    const LineCheck c = check_command_line(line.text);
    const std::string where = "line " + std::to_string(line.number) + ": ";
    if (c.too_long)
        faults->push_back(where + std::to_string(line.text.size()) + " characters; a command line holds at most " +
                          std::to_string(kLineMax));
    if (c.bad_at != std::string::npos) {
        const uint8_t byte = static_cast<uint8_t>(line.text[c.bad_at]);
        char text[160];
        snprintf(text, sizeof text,
                 "byte 0x%02X (%s) at column %u; a command line holds printable ASCII only (0x%02X-0x%02X)", byte,
                 byte_name(byte), unsigned(line.column + c.bad_at + 1), kLineFirstByte, kLineLastByte);
        faults->push_back(where + text);
    }
    OptionFault n;
    if (c.ok() && find_option_fault(line.text, &n)) {
        const std::string what = n.number ? std::string(1, n.letter) + "=" + n.value +
                                                " is not a number the option takes (" +
                                                (n.list ? "a list n,n,..., each " : "") + describe(n.field) + ")"
                                          : n.text;
        faults->push_back(where + "column " + std::to_string(line.column + n.at + 1) + ": " + what +
                          "; the driver would refuse the line");
    }
    // A mistyped command letter would be answered status 0 for nothing done.
    const LineReading r = read_command_line(line.text);
    if (!c.ok() || r.command != nullptr || r.help) return;
    std::string letters;
    for (const char l : r.unknown_letters) letters += std::string(letters.empty() ? "" : ", ") + "-" + l;
    faults->push_back(where +
                      (letters.empty() ? "no option (a '-' and a letter) within the first " + std::to_string(kScanSteps) +
                                             " characters"
                                       : letters + (r.unknown_letters.size() == 1 ? " is no command" : " are no commands")) +
                      " (the commands are -c -d -g -s -i -r, and -h); the driver would do nothing with the line");
}

void add_line(Script* script, uint32_t number, std::string_view raw)
{
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    size_t column = 0;
    while (column < raw.size() && is_blank(raw[column])) ++column;
    raw.remove_prefix(column);
    while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
    if (raw.empty() || raw.front() == '#') return;
    ScriptLine line{number, static_cast<uint32_t>(column), std::string(raw)};
    check_line(line, &script->faults);
    script->lines.push_back(std::move(line));
}

}  // namespace

Script read_script(std::string_view text)
{
    Script script;
    uint32_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) end = text.size();
        add_line(&script, ++number, text.substr(0, end));
        text.remove_prefix(end < text.size() ? end + 1 : end);
    }
    return script;
}

Script single_line_script(std::string_view line)
{
    Script script;
    // A line feed inside the words stays in the line, to be refused there.
    add_line(&script, 1, line);
    return script;
}

ScriptResult run_script(Client& client, const Script& script, const ReplyHandler& on_reply, const SendHandler& on_send)
{
    ScriptResult result;
    if (!script.faults.empty()) {
        result.outcome = Outcome::BadRequest;
        return result;
    }
    for (const ScriptLine& line : script.lines) {
        if (on_send) on_send(line);
        Reply reply = client.command(line.text);
        ++result.commands;
        if (on_reply) on_reply(line, reply);
        result.outcome = reply.outcome;
        result.outcome_unknown = reply.outcome_unknown();
        if (reply.outcome != Outcome::Ok) return result;
        result.last_status = reply.status();
        if (result.last_status == 0) continue;
        if (result.failed++ == 0) {
            result.first_failed = line;
            result.first_failed_status = result.last_status;
        }
    }
    return result;
}

ScriptResult run_script(Client& client, std::string_view script, const ReplyHandler& on_reply)
{
    return run_script(client, read_script(script), on_reply);
}

}  // namespace pellmor::mgmt
