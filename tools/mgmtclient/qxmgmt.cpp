// qxmgmt: the management program. Sends one command line, or a script of them, to the driver over either
// carrier and prints each reply as the return log holds it. The driver is reached through a running
// simulated machine's management socket, or in a machine booted here from its images for the commands.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "machine.h"
#include "mgmt_client.h"
#include "mgmt_commands.h"
#include "options.h"
#include "socket_transport.h"

namespace {

using namespace pellmor::mgmt;

// Exit codes: 0 when every command's status is 0, else the status of the first that failed (up to
// kExitStatusMax); the program's own failures sit above.
constexpr int kExitStatusMax = 199;
constexpr int kExitUsage = 200;
constexpr int kExitNotReached = 201;  // the driver was not reached or stayed busy: the command did not run
constexpr int kExitFolderInUse = 202;  // --images: another program holds the folder; try again when it ends
constexpr int kExitOutcomeUnknown = 203;  // a command ran, or may have, and its own reply was not read

struct Args {
    std::string socket, images, script, line;
    Carrier carrier = Carrier::Control;
    int lun = -1;  // -1: the machine's tiered drive (pass-through), none for the control requests
    bool stop = false, fresh = false, quiet = false, codes = false;
    uint32_t busy_tries = 0;  // 0: the client's default
};

const char* kUsage =
    "usage: qxmgmt (--socket PATH | --images DIR [--fresh]) [--carrier wetvly|ata] [--lun N]\n"
    "              [--busy-tries N] [--quiet] (--script FILE | [--] COMMAND LINE... | --stop)\n"
    "       qxmgmt --codes\n";

const char* kHelp =
    "qxmgmt: sends management command lines to the tiered-drive driver and prints the replies.\n"
    "  --socket PATH     a running machine's management socket (simmachine --mgmt-socket PATH)\n"
    "  --images DIR      boot a machine here from the images in DIR for the commands, then stop it (the\n"
    "                    images' manifest is rewritten so that simmachine takes them); --fresh makes new ones,\n"
    "                    destroying the old. Refused while another program uses DIR, and where DIR holds no\n"
    "                    images (a path mistyped) unless --fresh makes them\n"
    "  --carrier KIND    wetvly: the private control request (default; reaches the driver without a host\n"
    "                    LUN); ata: ATA PASS-THROUGH(16) to a tiered drive's host LUN\n"
    "  --lun N           the host LUN (path) for --carrier ata; default: the machine's first tiered drive\n"
    "                    (in-process), else 0\n"
    "  --script FILE     one command line per line; blank lines and lines starting with # are skipped\n"
    "  --stop            tell the machine on --socket to stop serving (simmachine --serve ends)\n"
    "  --busy-tries N    sends of one request answered busy before giving up (waits double, up to 1 s)\n"
    "  --quiet           print only the replies, without the \"> line\" and status lines\n"
    "  --codes           list every code of the driver's table (get, set, reset, init, and what create and\n"
    "                    delete act on) with what a line of it changes; nothing is sent\n"
    "  --OPT=VALUE       the same as --OPT VALUE\n"
    "  COMMAND LINE      the words after the options (or after --), joined by blanks, e.g. -c v r=15 d=0\n";

// The limits are the ones the command page is built with.
void print_checks_help()
{
    std::printf("Every command line is checked before anything is sent: a line longer than %u characters (the driver\n"
                "would cut it), holding a byte other than printable ASCII (0x%02X-0x%02X: no tab, no NUL, nothing beyond\n"
                "ASCII), or giving an option a value that is not a number of its kind (t=-1, t=, s=4294967296, p=ff:\n"
                "the driver refuses such a line), or running no command at all (a mistyped command letter such as -q,\n"
                "or no option: the driver would answer status 0 for nothing done) refuses the whole script, each such\n"
                "line named with its number and\n"
                "column, and nothing is sent, so that no script is half applied. Decimal values are digits only, below\n"
                "2^31 for codes and drive numbers and 2^32 for most others; hexadecimal ones (p=, b=, ...) take 0-9 and\n"
                "upper-case A-F. An option letter or a get, set, reset or init code the driver does not know,\n"
                "or a line without an option where the driver looks for one (its first %u characters), gets a warning\n"
                "on stderr; the line is still sent and the driver's answer printed as it is.\n",
                unsigned(kLineMax), unsigned(kLineFirstByte), unsigned(kLineLastByte), unsigned(kScanSteps));
}

const char* kHelpExit =
    "Exit status: 0 when every command's status is 0; else the status (1-199) of the first command that\n"
    "failed, which is named on stderr (the lines after it are still sent); 200 a usage error or a refused\n"
    "script; 201 the driver was not reached (no machine, still busy, or refused by the carrier: the command\n"
    "did not run); 202 --images: the images folder is in use by another program (nothing was done: try\n"
    "again when it ends); 203 the outcome is unknown: the command ran, or may have, but its own reply was\n"
    "not read (the machine went away after the command page was sent, or another sender's command replaced\n"
    "the reply): look at what it changes with a get (-g c=0, -g c=11, ...) before sending it again. The\n"
    "script stops at such a line. Replies are told apart by a tag drawn at random for each program.\n";

bool parse_args(int argc, char** argv, Args& a, std::string& error)
{
    for (int i = 1; i < argc; i++) {
        const simmachine::OptionWord w = simmachine::option_word(argv[i]);
        const std::string s = w.name;
        // A value left out must not take the next option as the value (--images --fresh).
        auto value = [&](std::string& out) {
            if (w.glued && w.value.empty()) return error = s + " needs a value: " + s + "= gives none", false;
            if (w.glued) return out = w.value, true;
            if (i + 1 >= argc) return error = s + " needs a value", false;
            const std::string next = argv[i + 1];
            if (next.rfind("--", 0) == 0)
                return error = s + " needs a value, and the next word is the option " + next +
                               " (a value that starts with - is given as " + s + "=VALUE)",
                       false;
            if (next.empty()) return error = s + " needs a value: the next word is empty", false;
            out = argv[++i];
            return true;
        };
        const bool flag = s == "--stop" || s == "--fresh" || s == "--quiet" || s == "--codes";
        if (flag && w.glued) return error = s + " takes no value (" + argv[i] + ")", false;
        if (s == "--") {
            for (i++; i < argc; i++) a.line += (a.line.empty() ? "" : " ") + std::string(argv[i]);
            break;
        }
        if (s.rfind("--", 0) != 0) {
            for (; i < argc; i++) a.line += (a.line.empty() ? "" : " ") + std::string(argv[i]);
            break;
        }
        std::string v;
        if (s == "--socket") {
            if (!value(a.socket)) return false;
        } else if (s == "--images") {
            if (!value(a.images)) return false;
        } else if (s == "--script") {
            if (!value(a.script)) return false;
        } else if (s == "--carrier") {
            if (!value(v)) return false;
            if (v == "wetvly") a.carrier = Carrier::Control;
            else if (v == "ata") a.carrier = Carrier::PassThrough;
            else return error = "--carrier takes wetvly or ata", false;
        } else if (s == "--lun" || s == "--busy-tries") {
            if (!value(v)) return false;
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != 0 || (s == "--lun" && n >= kNoLun) || (s == "--busy-tries" && (n == 0 || n > 1000)))
                return error = s + ": bad number " + v, false;
            if (s == "--lun") a.lun = int(n);
            else a.busy_tries = uint32_t(n);
        } else if (s == "--stop") {
            a.stop = true;
        } else if (s == "--fresh") {
            a.fresh = true;
        } else if (s == "--quiet") {
            a.quiet = true;
        } else if (s == "--codes") {
            a.codes = true;
        } else {
            return error = "unknown option " + s + " (did you mean " +
                           simmachine::nearest_word(s, {"--socket", "--images", "--script", "--carrier", "--lun",
                                                        "--busy-tries", "--stop", "--fresh", "--quiet", "--codes",
                                                        "--help"}) +
                           "?)",
                   false;
        }
    }
    if (a.codes) {
        if (argc != 2) return error = "--codes goes alone", false;
        return true;
    }
    if (a.socket.empty() == a.images.empty()) return error = "give one of --socket and --images", false;
    const int actions = !a.script.empty() + !a.line.empty() + a.stop;
    if (actions != 1) return error = "give one of --script, a command line and --stop", false;
    if (a.stop && a.socket.empty()) return error = "--stop is for a machine on --socket", false;
    if (a.fresh && a.images.empty()) return error = "--fresh is for --images", false;
    return true;
}

int exit_code(const ScriptResult& r)
{
    if (r.outcome_unknown) return kExitOutcomeUnknown;
    if (r.outcome != Outcome::Ok) return kExitNotReached;
    if (r.failed == 0) return 0;
    const int32_t s = r.first_failed_status;
    return s > 0 && s <= kExitStatusMax ? s : kExitStatusMax;
}

// The command lines to send: the script file's, or the one of the arguments. False (after saying why)
// when they cannot be read or the driver could not take them as written; then nothing is sent.
bool load_commands(const Args& a, Script& script)
{
    if (a.script.empty()) {
        script = single_line_script(a.line);
    } else {
        std::ifstream in(a.script, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "qxmgmt: cannot read %s\n", a.script.c_str());
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        script = read_script(text.str());
    }
    if (script.faults.empty()) return true;
    for (const std::string& f : script.faults) std::fprintf(stderr, "qxmgmt: %s\n", f.c_str());
    std::fprintf(stderr, "qxmgmt: %s refused, nothing sent: %zu fault%s\n",
                 a.script.empty() ? "command line" : "script", script.faults.size(),
                 script.faults.size() == 1 ? "" : "s");
    return false;
}

// A get line answered with no text and status 0: a driver that refuses a report without its reason (this
// one says why, with a status) would answer so where the line lacks an option the code needs. Said, since
// the bare status reads as an answer.
void warn_silent_get(const ScriptLine& line, const Reply& reply)
{
    const LineReading r = read_command_line(line.text);
    if (reply.outcome != Outcome::Ok || reply.status() != 0 || reply.log.text_length != 0 || r.command == nullptr ||
        r.command->codes != CodeKind::Get || !r.runs || !code_known(CodeKind::Get, r.code))
        return;  // an unknown code has its own warning
    std::fflush(stdout);
    std::fprintf(stderr,
                 "qxmgmt: warning: line %u: get code %d answered nothing: the driver answers so where the line "
                 "lacks an option the code needs (the drive's t=, a member's d=, ...: the line -h lists the "
                 "forms)\n",
                 line.number, int(r.code));
}

// What qxmgmt says of a command whose own reply it did not read: never "not run" once its page may have
// reached the driver. `why` is what the transport saw fail (may be empty).
void say_no_reply(const Reply& reply, const std::string& why)
{
    const std::string cause = !why.empty()                       ? why
                              : reply.outcome == Outcome::Busy ? "the driver answered busy to every try"
                                                               : to_string(reply.outcome);
    if (!reply.outcome_unknown()) {
        if (reply.outcome == Outcome::NotDelivered)
            std::printf("qxmgmt: not run: %s\n", cause.c_str());
        else
            std::printf("qxmgmt: not run: %s (SRB status 0x%02x, %u busy answers)\n", to_string(reply.outcome),
                        unsigned(reply.srb_status), reply.busy_answers);
        return;
    }
    if (reply.outcome == Outcome::NotOurReply)
        std::printf("qxmgmt: outcome unknown: the driver ran the command, but another sender's command replaced its "
                    "reply in the return log before it was read\n");
    else if (reply.reach == Reach::Maybe)
        std::printf("qxmgmt: outcome unknown: the command page was sent, but %s; the command may have run\n",
                    cause.c_str());
    else
        std::printf("qxmgmt: outcome unknown: the driver took the command, but its reply was not read: %s\n",
                    cause.c_str());
    const bool gone = reply.outcome == Outcome::Lost || reply.outcome == Outcome::NotDelivered;
    std::printf("qxmgmt: %slook at what the command changes with a get (-g c=0 s=0 the summary, -g c=11 the "
                "tDrives, -g c=7 t=N p=P n=N a drive's pages) before sending it again\n",
                gone ? "once the machine runs again on its images, " : "");
}

// Runs the commands over `transport`; `lun` is the pass-through's host LUN (or none); `why` says what
// the transport saw fail.
int run_commands(const Args& a, const Script& script, Transport& transport, int lun,
                 const std::function<std::string()>& why = {})
{
    ClientOptions o;
    o.carrier = a.carrier;
    o.lun = a.carrier == Carrier::PassThrough ? static_cast<uint8_t>(lun < 0 ? 0 : lun) : kNoLun;
    if (a.busy_tries) o.busy_tries = a.busy_tries;
    Client client(transport, o);
    auto warn = [&](const ScriptLine& line) {
        const std::vector<std::string> warnings = command_line_warnings(line.text);
        if (warnings.empty()) return;
        std::fflush(stdout);
        for (const std::string& w : warnings)
            std::fprintf(stderr, "qxmgmt: warning: line %u: %s\n", line.number, w.c_str());
    };
    uint32_t last_line = 0;
    const ScriptResult r = run_script(client, script, [&](const ScriptLine& line, const Reply& reply) {
        last_line = line.number;
        if (!a.quiet) std::printf("> %s\n", line.text.c_str());
        // Another sender's reply is not printed as this command's.
        if (reply.outcome != Outcome::NotOurReply)
            for (const std::string& l : reply.lines) std::printf("%s\n", l.c_str());
        if (reply.outcome != Outcome::Ok)
            say_no_reply(reply, why ? why() : std::string());
        else if (!a.quiet)
            std::printf("status %d, %u errors\n", reply.status(), unsigned(reply.log.error_count));
        std::fflush(stdout);
        warn_silent_get(line, reply);
    }, warn);
    if (r.commands == 0) std::fprintf(stderr, "qxmgmt: no command lines\n");
    if (r.outcome_unknown)
        std::fprintf(stderr, "qxmgmt: the outcome of line %u is unknown%s\n", last_line,
                     r.commands < script.lines.size() ? "; the lines after it were not sent" : "");
    if (r.failed > 0)
        std::fprintf(stderr, "qxmgmt: %u of %u command line%s failed; the first: line %u (status %d): %s\n",
                     r.failed, r.commands, r.commands == 1 ? "" : "s", r.first_failed.number, r.first_failed_status,
                     r.first_failed.text.c_str());
    return exit_code(r);
}

int over_socket(const Args& a, const Script& script)
{
    SocketTransport transport;
    std::string error;
    if (!transport.connect(a.socket, &error)) {
        std::fprintf(stderr, "qxmgmt: %s\n", error.c_str());
        return kExitNotReached;
    }
    if (a.stop) {
        if (!transport.stop()) {
            std::fprintf(stderr, "qxmgmt: the machine did not answer: %s\n", transport.last_error().c_str());
            return kExitNotReached;
        }
        std::printf("qxmgmt: the machine stops serving\n");
        return 0;
    }
    return run_commands(a, script, transport, a.lun, [&] { return transport.last_error(); });
}

// The machine's own lines go to stderr, so that stdout holds the replies alone.
int in_process(const Args& a, const Script& script, const char* argv0)
{
    // The machine's options as simmachine would take them: the default machine unless the images say otherwise.
    std::vector<std::string> words = {argv0, "--images", a.images};
    if (a.fresh) words.push_back("--fresh");
    simmachine::Options o;
    std::string error;
    bool help = false;
    if (!simmachine::parse_options(std::move(words), o, error, help)) {
        std::fprintf(stderr, "qxmgmt: %s\n", error.c_str());
        return kExitUsage;
    }
    fflush(stdout);
    const int saved = dup(1);
    dup2(2, 1);
    bool ran = false;
    int commands_rc = 0;
    const int rc = simmachine::run_management(o, [&](simmachine::ManagementAccess& m) {
        fflush(stdout);
        dup2(saved, 1);
        if (a.carrier == Carrier::PassThrough && a.lun < 0 && m.drive_path < 0) {
            // Said, not sent: a pass-through to a LUN nobody serves ends in an SRB status alone.
            std::fprintf(stderr, "qxmgmt: --carrier ata goes through a tiered drive's host LUN, and the machine on %s "
                         "shows none (no drive made, or every drive deleted or offline): nothing sent; use --carrier "
                         "wetvly (the default), which reaches the driver without a LUN, or --lun N\n",
                         a.images.c_str());
            ran = true;
            fflush(stdout);
            dup2(2, 1);
            return commands_rc = kExitNotReached;
        }
        commands_rc = run_commands(a, script, m.transport, a.lun >= 0 ? a.lun : m.drive_path);
        ran = true;
        fflush(stdout);
        dup2(2, 1);
        return commands_rc;
    });
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The machine's own codes are not the commands' statuses: a command answered 1 is not a machine that
    // failed, nor one answered 3 a folder in use.
    if (!ran) return rc == simmachine::kExitBusy ? kExitFolderInUse : kExitNotReached;
    return rc == commands_rc ? rc : kExitNotReached;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kHelp, stdout);
            print_checks_help();
            std::fputs(kHelpExit, stdout);
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Args a;
    std::string error;
    if (!parse_args(argc, argv, a, error)) {
        std::fprintf(stderr, "qxmgmt: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (a.codes) {
        for (const std::string& line : code_table_lines()) std::printf("%s\n", line.c_str());
        return 0;
    }
    Script script;
    if (!a.stop && !load_commands(a, script)) return kExitUsage;
    return a.socket.empty() ? in_process(a, script, argv[0]) : over_socket(a, script);
}
