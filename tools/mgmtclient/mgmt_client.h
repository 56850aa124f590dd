// The management client: sends a command line as a command page, reads the reply from the return log
// and reads information logs, over either carrier, retrying busy answers a bounded number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt_protocol.h"

namespace pellmor::mgmt {

// How requests reach the driver. Both calls wait for the completion; the buffers are changed in place
// as the driver left them. The result is the request's SRB status (without flag bits), or one of the two
// below for a request whose answer did not come back from the driver.
inline constexpr uint8_t kSrbNotDelivered = 0xF0;  // the request never reached the driver: it did not run
inline constexpr uint8_t kSrbNoAnswer = 0xF1;      // sent, but no answer came (the machine went away): it may have run

class Transport {
public:
    virtual ~Transport() = default;
    // An EXECUTE_SCSI request to the host LUN on `path`.
    virtual uint8_t send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                             bool data_in) = 0;
    // A private control request (SRB_IO_CONTROL and what follows it).
    virtual uint8_t send_control(std::vector<uint8_t>& block) = 0;
    // Waits before a retry, in the transport's own time.
    virtual void pause(uint32_t ms) = 0;
};

enum class Carrier { PassThrough, Control };

struct ClientOptions {
    Carrier carrier = Carrier::Control;
    uint8_t lun = kNoLun;         // the host LUN (pass-through: required, its path)
    uint32_t busy_tries = 12;     // sends of one request before busy is given back
    uint32_t backoff_ms = 5;      // first wait after a busy answer, doubled each time
    uint32_t backoff_max_ms = 1000;
    uint32_t timeout_s = 60;      // the control block's time-out
};

enum class Outcome {
    Ok,
    Busy,           // still busy after every try
    Refused,        // the carrier answered with an error status (no engine, no such LUN, bad request)
    BadRequest,     // the client would not send it (a line the driver cannot take whole, a script holding
                    // one, no LUN for the pass-through)
    BadReply,       // the return log did not parse
    NotOurReply,    // the return log echoes another sender's tag
    NotDelivered,   // the transport could not hand the request to the driver
    Lost,           // the request was sent and no answer came back: whether it ran is not known
};
const char* to_string(Outcome o);

struct LogRead {
    Outcome outcome = Outcome::Ok;
    uint8_t srb_status = 0;
    uint32_t busy_answers = 0;
    std::vector<uint8_t> data;
};

// How far a command got: its page never reached the driver, may have (sent, and no answer came), or was
// taken (the driver answered the write: the command ran).
enum class Reach { None, Maybe, Taken };

struct Reply {
    Outcome outcome = Outcome::Ok;
    Reach reach = Reach::None;
    uint8_t srb_status = 0;
    uint32_t busy_answers = 0;  // over the write and the reads
    ParseError parse = ParseError::None;
    ReturnLog log;
    std::vector<std::string> lines;
    // The command's own status: the return log's, or 0 when the command never ran.
    int32_t status() const { return outcome == Outcome::Ok ? log.status : 0; }
    // No reply of its own was read, yet the command ran or may have: only its effects can tell.
    bool outcome_unknown() const { return outcome != Outcome::Ok && reach != Reach::None; }
};

class Client {
public:
    Client(Transport& transport, ClientOptions options) : transport_(transport), options_(options) {}

    // Writes `line` as a command page and reads the whole reply.
    Reply command(std::string_view line);
    // Reads the return log as it stands (without writing).
    Reply read_return_log();
    // Reads `sectors` pages of `log` from `page`.
    LogRead read_log(uint16_t log, uint16_t page, uint8_t sectors);
    // Writes whole pages to `log` (the BIOS-parameter page, a raw command page).
    LogRead write_log(uint16_t log, uint16_t page, const std::vector<uint8_t>& pages);

private:
    LogRead send(const LogAddress& a, std::vector<uint8_t> data, uint8_t fill);
    LogRead send_once(const LogAddress& a, std::vector<uint8_t>& data, bool* busy);
    Transport& transport_;
    ClientOptions options_;
};

// A tag no other sender uses: a number the OS draws once per process, plus the count of the process's
// commands, over every byte the page header leaves to the sender.
Tag next_tag();

// A script: one command line per line; blank lines and lines starting with '#' are skipped, blanks and
// tabs around a line and the carriage return of a CRLF file are not sent.
struct ScriptLine {
    uint32_t number = 0;   // from 1, as an editor counts
    uint32_t column = 0;   // where the sent text starts in its line, from 0
    std::string text;
};
struct Script {
    std::vector<ScriptLine> lines;    // the command lines to send, in order
    std::vector<std::string> faults;  // "line N: ..." for each line the driver cannot take as written
};
Script read_script(std::string_view text);
// A single command line (a program's arguments): line 1, never split at a line feed.
Script single_line_script(std::string_view line);

// Contract: a script with faults is refused whole, before anything is sent, so that none of it is half
// applied (outcome BadRequest, no command). Otherwise each line is sent in turn, `on_send` (may be empty)
// hearing of it first and `on_reply` of its reply; the run stops at the first command whose own reply
// was not read (not run, or run with an outcome unknown). A command the driver answered with a failure
// does not stop it: the result counts them and names the first, so that no failure is hidden behind a
// later success.
struct ScriptResult {
    Outcome outcome = Outcome::Ok;
    bool outcome_unknown = false;  // the last command ran, or may have, without its reply
    uint32_t commands = 0;       // command lines sent
    int32_t last_status = 0;     // the return-log status of the last command run
    uint32_t failed = 0;         // commands run whose status was not 0
    ScriptLine first_failed;     // the first of them (number 0: none)
    int32_t first_failed_status = 0;
};
using ReplyHandler = std::function<void(const ScriptLine& line, const Reply& reply)>;
using SendHandler = std::function<void(const ScriptLine& line)>;
ScriptResult run_script(Client& client, const Script& script, const ReplyHandler& on_reply,
                        const SendHandler& on_send = {});
ScriptResult run_script(Client& client, std::string_view script, const ReplyHandler& on_reply);

}  // namespace pellmor::mgmt
