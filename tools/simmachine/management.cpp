// Management through the machine: the socket it serves while it runs (and after, with --serve), the drive's
// state read through the client at the end, and a management session on a booted machine, after which
// the manifest is rewritten for the drives as they are.

#include "machine_internal.h"

#include <cinttypes>
#include <climits>
#include <cstring>

#include "host_transport.h"
#include "mgmt_client.h"
#include "operator_lines.h"
#include "qx_engine.h"
#include "simkernel.h"

namespace simmachine {

namespace {

constexpr uint32_t kServeStepMs = 10;        // virtual, while the machine waits for a client's stop
constexpr size_t kServedKept = 4;            // lines the driver ran, kept to name what may have done something
constexpr double kMsPerSecond = 1000.0;

}  // namespace

// The management socket's way to the driver: each request through the host, and after one that may
// change the drives while the machine serves after its run (`serving`), the manifest rewritten for the
// drives as they are then, still as a run that has not ended: a machine that dies while serving leaves
// a manifest of the drives its clients made or removed. It runs on the server's thread, as the requests do.
// The socket is made before the machine boots (so that of two machines started at once on one path the
// second is refused before it touches anything); the host is given once the machine has found its disks.
class ServingTransport : public pellmor::mgmt::Transport {
public:
    void attach(sim::Host& host, std::function<void()> changed, LineWatch::Before before, LineWatch::After after)
    {
        host_ = std::make_unique<pellmor::mgmt::HostTransport>(host, kDriveTarget);
        watch_ = std::make_unique<LineWatch>(*host_, std::move(before), std::move(after));
        changed_ = std::move(changed);
    }
    uint8_t send_cdb(uint8_t path, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length,
                     bool data_in) override
    {
        const uint8_t status = watch_->send_cdb(path, cdb, data, length, data_in);
        if (!data_in)
            changed_();
        return status;
    }
    uint8_t send_control(std::vector<uint8_t>& block) override
    {
        const uint8_t status = watch_->send_control(block);
        changed_();
        return status;
    }
    void pause(uint32_t ms) override { host_->pause(ms); }

private:
    std::unique_ptr<pellmor::mgmt::HostTransport> host_;  // set before the server's thread starts
    std::unique_ptr<LineWatch> watch_;
    std::function<void()> changed_;
};

namespace {

// While a machine serves, its tiered drives' scan goes on: each change of the pages one has moved is said,
// so that who watches the machine sees when its images change.
class ServingTiers {
public:
    explicit ServingTiers(const Rig& rig) : rig_(rig)
    {
        // Plain namespaces have no figures found: nothing to follow.
        for (size_t i = 0; rig.found.size() == rig.disks.size() && i < rig.disks.size(); i++) {
            last_.push_back(rig.found[i]);
            last_[i] = figures(i);
        }
    }
    void look()
    {
        for (size_t i = 0; i < last_.size(); i++) {
            const TierFigures f = figures(i);
            if (f.promoted == last_[i].promoted && f.demoted == last_[i].demoted)
                continue;
            say("tier: %swhile serving, at %.1f s virtual: %" PRIu64 " pages promoted and %" PRIu64 " demoted since "
                "the machine started; %u of %u pages on the fast tier",
                last_.size() > 1 ? (rig_.disks[i]->name + ": ").c_str() : "", double(sim::now()) / double(sim::kSecond),
                f.promoted - rig_.found[i].promoted, f.demoted - rig_.found[i].demoted, f.fast_pages, f.pages);
            last_[i] = f;
        }
    }

private:
    // A drive gone from the host meanwhile has no figures, and says nothing.
    TierFigures figures(size_t i) const
    {
        const DiskState& d = *rig_.disks[i];
        tdisk* td = !d.removed.load() ? disk_drive(rig_, d) : nullptr;
        return td != nullptr ? tier_figures(td, d.lba_base, d.disk.blocks) : last_[i];
    }
    const Rig& rig_;
    std::vector<TierFigures> last_;
};

// A machine whose disks are namespaces, each a member of the driver's as it is a disk of the host.
bool plain_disks(const Rig& rig) { return rig.plain; }

// What a line changes of this machine's disks: a drive's as the line declares it; a plain disk's sectors
// wherever the line may write a member's (it names no drive of theirs, and removes none), and its place on
// the host wherever the line's effect is the host's.
LineChange machine_change(const Rig& rig, const std::string& line)
{
    LineChange c = line_change(line);
    if (!plain_disks(rig))
        return c;
    LineChange plain;
    plain.members = c.members;
    plain.change = c.members ? kChangeSectors : nullptr;
    plain.host = c.host;
    return plain;
}

// A line that names its drive by name, taken as naming the drive the driver finds by it: the first drive,
// in the driver's numbering, that the name names (as last looked up).
LineChange by_number(const Rig& rig, LineChange c)
{
    if (c.name.empty())
        return c;
    int32_t first = INT32_MAX;  // none of this machine's drives
    for (auto& d : rig.disks)
        if (names_drive(c, d->drive_number, d->drive_sysname, d->drive_product) && d->drive_number < first)
            first = d->drive_number;
    c.drive = first;
    c.name.clear();
    return c;
}

// The disks a line of change `c` reaches, by their journal numbers: those of the drive it names, else
// every drive; Journal::kEveryDisk alone where none of this machine's is there to reach.
std::vector<uint32_t> line_reach(const Rig& rig, const LineChange& named)
{
    const LineChange c = by_number(rig, named);
    std::vector<uint32_t> reach;
    for (auto& d : rig.disks)
        if ((d->drive_number >= 0 && (c.drive < 0 || d->drive_number == c.drive)) || (plain_disks(rig) && c.members))
            reach.push_back(d->index);
    if (reach.empty() && c.drive < 0)
        reach.push_back(Journal::kEveryDisk);
    return reach;
}

// --crash-in-lines: the members' writes count from here, until the line's reply; each line that wrote
// says where the count stands, so that a walk finds every write a line makes.
void line_writes_from(Run& run)
{
    run.line_crash->before_line = run.line_crash->writes.load();
    run.line_crash->running++;
}
void line_writes_to(Run& run, const std::string& line)
{
    run.line_crash->running--;
    const uint64_t now = run.line_crash->writes.load();
    const uint64_t first = run.line_crash->before_line + 1;
    if (run.o.crash_in_lines != 0 && now >= first)
        say("management: \"%s\" made member writes %" PRIu64 "-%" PRIu64 " of the lines (the crash falls at "
            "write %" PRIu64 ")", line.c_str(), first, now, run.o.crash_in_lines);
}

// Ahead of a management line: the driver's number of each tiered drive, while the drive is there to ask;
// a drive the line would remove is taken as going from now on (its requests may fail before the reply),
// and one a line of the host's effect reaches as one that may leave the host. A line that changes what a
// drive holds is journaled as sent first: a machine that ends before its outcome is recorded leaves the
// next start a line that may have changed the drive, not data it would call lost.
void before_line(Run& run, const Rig& rig, const std::string& line)
{
    line_writes_from(run);
    for (auto& d : rig.disks) {
        if (const tdisk* td = product_drive(*d->host, d->disk)) {
            d->drive_number = int32_t(td->num);
            d->page_blocks = td->pagesize;
            d->drive_sysname.assign(td->Sysname, strnlen(td->Sysname, sizeof td->Sysname));
            d->drive_product.assign(td->productid, strnlen(td->productid, sizeof td->productid));
        }
        if (const int32_t v = standalone_vdrive(*d->host, d->disk); v >= 0)
            d->device_number = v;
    }
    const LineChange c = by_number(rig, machine_change(rig, line));
    const bool removes = c.change != nullptr && std::string(c.change) == kChangeRemoves;
    const bool moves_end = c.change != nullptr && c.keeps == QX_KEEPS_BELOW_END;
    for (auto& d : rig.disks) {
        const bool named = d->drive_number >= 0 && d->drive_number == c.drive;
        std::lock_guard<std::mutex> g(d->mu);
        const bool reached = (d->drive_number >= 0 && (c.drive < 0 || named)) || (plain_disks(rig) && c.host);
        if (removes && named && d->removed_by.empty())
            d->removed_by = line;
        // A stand-alone device on its own LUN leaves the host by the line that names it (v=).
        const bool device_named = d->drive_number < 0 && d->device_number >= 0 && d->device_number == c.device;
        if (c.host && (reached || device_named) && d->left_by.empty())
            d->left_by = line;
        if (moves_end && reached && d->end_moved_by.empty())
            d->end_moved_by = line;
    }
    if (c.change != nullptr && run.journal != nullptr)
        for (const uint32_t disk : line_reach(rig, c))
            run.journal->line_sent(disk, disk == Journal::kEveryDisk ? 0 : rig.disks[disk]->page_blocks, c.change, line);
}

// A line the driver ran, where its code's declared effect changes what a drive holds: the blocks of each
// drive it reaches are unknown from now on (journaled first, as an outside tool's writes are), a drive it
// removed is taken as removed, and the line is recorded for the next start to name.
void note_operator_line(Run& run, const Rig& rig, const std::string& line)
{
    const LineChange c = machine_change(rig, line);
    if (c.change == nullptr)
        return;
    const bool removes = std::string(c.change) == kChangeRemoves;
    for (const uint32_t disk : line_reach(rig, c)) {
        if (disk == Journal::kEveryDisk) {  // no drive of this machine's to reach: said of every drive all the same
            if (run.journal != nullptr)
                run.journal->operator_line(Journal::kEveryDisk, c.change, line);
            std::lock_guard<std::mutex> l(run.lines_mu);
            run.plan.manifest.operator_lines.push_back({run.generation, "", c.change, line});
            continue;
        }
        DiskState& d = *rig.disks[disk];
        std::lock_guard<std::mutex> g(d.mu);
        // What the line's code keeps stays checked (its declaration in the driver's table).
        forget_changed(c, d.page_blocks, d.exp, [&](const BlockRange& r) {
            if (run.journal != nullptr)
                run.journal->forget(d.index, r.lba, r.count);
            d.unknown_by |= kByLine;
        });
        if (run.journal != nullptr)
            run.journal->operator_line(d.index, c.change, line);
        if (removes) {
            d.removed_at = run.generation;
            d.removed = true;
        }
        std::lock_guard<std::mutex> l(run.lines_mu);
        run.plan.manifest.operator_lines.push_back({run.generation, d.identity, c.change, line});
    }
}

// The size the host reads of a disk now (READ CAPACITY); false where the disk does not answer.
bool capacity_now(sim::Host& host, const sim::Disk& d, uint64_t& blocks)
{
    constexpr uint32_t kCapacityBytes = 32;
    constexpr uint32_t kBlockLengthAt = 8;
    uint8_t cap[kCapacityBytes] = {};
    if (!host.command(d, sim::Host::read_capacity16_cdb(kCapacityBytes), cap, kCapacityBytes, true).ok())
        return false;
    uint64_t last = 0;
    uint32_t length = 0;
    for (uint32_t i = 0; i < kBlockLengthAt; i++)
        last = last << 8 | cap[i];
    for (uint32_t i = kBlockLengthAt; i < kBlockLengthAt + 4; i++)
        length = length << 8 | cap[i];
    blocks = last + 1;
    return length == d.block_size;
}

// After a line that may have moved a drive's end (a conversion, or the drive back on the host after one),
// the run follows the drive as the host now sees it: its requests and checks stay within the new end,
// the blocks past it leave the expectations and those it gains are unknown. The maker's drive, whose
// workload is a hot set within it, is left as it is.
void follow_size(const Rig& rig, const LineChange& c, const std::string& line)
{
    for (auto& d : rig.disks) {
        if (d->drive_number < 0 || (c.drive >= 0 && d->drive_number != c.drive) || d->whole.blocks != 0 ||
            d->removed.load() || !d->host || !lun_present(*d->host, d->disk))
            continue;
        uint64_t blocks = 0;
        if (!capacity_now(*d->host, d->disk, blocks))
            continue;
        std::lock_guard<std::mutex> g(d->mu);
        if (blocks == d->disk.blocks || blocks == 0)
            continue;
        say_resized(d->name, d->identity, d->exp, blocks, ("before the management line \"" + line + "\"").c_str());
        say("%s: the run goes on within the drive's new end", d->name.c_str());
        d->exp.resize(blocks);
        d->unknown_by |= blocks > d->disk.blocks ? kByGained : 0;
        d->disk.blocks = blocks;
    }
}

// After a management line: recorded where it ran; a removal it would have made is none where it did not.
void after_line(Run& run, const Rig& rig, const std::string& line, bool ran)
{
    line_writes_to(run, line);
    if (const LineChange c = machine_change(rig, line); !ran && c.change != nullptr && run.journal != nullptr)
        for (const uint32_t disk : line_reach(rig, c))
            run.journal->line_not_run(disk, c.change, line);
    if (ran) {
        note_operator_line(run, rig, line);
        if (const LineChange c = machine_change(rig, line); c.host || (c.change != nullptr && c.keeps == QX_KEEPS_BELOW_END))
            follow_size(rig, c, line);
        std::lock_guard<std::mutex> l(run.lines_mu);
        run.served.push_back(line);
        if (run.served.size() > kServedKept)
            run.served.erase(run.served.begin());
        return;
    }
    for (auto& d : rig.disks) {
        std::lock_guard<std::mutex> g(d->mu);
        if (!d->removed.load() && d->removed_by == line)
            d->removed_by.clear();
        if (d->left_by == line)
            d->left_by.clear();
        if (d->end_moved_by == line)
            d->end_moved_by.clear();
    }
}

// The last lines the driver ran, for a line that says what may have done something: "\"-r c=99 t=0\"".
std::string served_lines(Run& run)
{
    std::lock_guard<std::mutex> l(run.lines_mu);
    std::string out;
    for (const std::string& line : run.served)
        out += (out.empty() ? "\"" : ", \"") + line + "\"";
    return out.empty() ? "none" : out;
}

// Whether a line that removes the drive is on its way through the socket: its requests fail as the
// operator asked from the moment it is sent, so a workload may end before the line's outcome is known.
bool removal_pending(DiskState& d)
{
    std::lock_guard<std::mutex> g(d.mu);
    return !d.removed.load() && !d.removed_by.empty();
}

// Whether a client of the socket may still hold the driver's channel, counted from `since`.
bool within_hold(std::chrono::steady_clock::time_point since)
{
    return real_since(since) * kMsPerSecond <= double(pellmor::mgmt::MgmtServer::kHoldTimeoutMs + kServeStepMs);
}

}  // namespace

// The drive's state at the end, read through the client over the drive's own LUN: the return log as the
// last command left it, and the log directory. A removal on its way is waited for first, as long as the
// socket lets a client hold the driver's channel: the drive it removes has no LUN left to read.
bool stage_drive_state(Run& run, Rig& rig)
{
    // The return log is the driver's one: read through the first drive no line is removing.
    DiskState* first = rig.disks[0].get();
    for (auto it = rig.disks.rbegin(); it != rig.disks.rend(); ++it)
        if (!removal_pending(**it) && !(*it)->removed.load())
            first = it->get();
    DiskState& d = *first;
    const auto asked = std::chrono::steady_clock::now();
    while (rig.server != nullptr && removal_pending(d) && within_hold(asked))
        sleep_virtual_ms(kServeStepMs);
    if (d.removed.load()) {
        say("stage: the drive's state: not read, \"%s\" removed the drive", d.removed_by.c_str());
        return true;
    }
    if (removal_pending(d)) {
        say("stage: the drive's state: not read, a line that removes the drive is still at work");
        return true;
    }
    say("stage: the drive's state through the management client (ATA PASS-THROUGH to %u:%u:%u)", d.disk.path,
        d.disk.target, d.disk.lun);
    pellmor::mgmt::HostTransport transport(*d.host, d.disk.target);
    pellmor::mgmt::ClientOptions co;
    co.carrier = pellmor::mgmt::Carrier::PassThrough;
    co.lun = d.disk.path;
    pellmor::mgmt::Client client(transport, co);
    // A client of the socket may hold the driver's one return log for its own command meanwhile: its reply
    // is waited for as long as the socket lets a client hold it.
    const auto t0 = std::chrono::steady_clock::now();
    pellmor::mgmt::Reply r;
    pellmor::mgmt::LogRead dir;
    for (;;) {
        r = client.read_return_log();
        dir = client.read_log(pellmor::mgmt::kLogDirectory, 0, 1);
        const bool busy = r.outcome == pellmor::mgmt::Outcome::Busy || dir.outcome == pellmor::mgmt::Outcome::Busy;
        if (!busy || rig.server == nullptr)
            break;
        if (!within_hold(t0)) {
            say("management: a client of the socket is at work on the drive's channel: the drive's state is its "
                "to read, not read here");
            return true;
        }
        sleep_virtual_ms(kServeStepMs);
    }
    drain_debug(run.o);
    // A return log no command has written since the start carries no header yet.
    const bool unwritten = r.outcome == pellmor::mgmt::Outcome::BadReply && r.parse == pellmor::mgmt::ParseError::BadMagic;
    if ((r.outcome != pellmor::mgmt::Outcome::Ok && !unwritten) || dir.outcome != pellmor::mgmt::Outcome::Ok) {
        run.fail(std::string("management: the drive's LUN did not answer the client (") +
                 pellmor::mgmt::to_string(r.outcome) + ", " + pellmor::mgmt::to_string(dir.outcome) + ")");
        return false;
    }
    say("management: return log: status %d, %u errors, %u bytes of text%s", r.log.status, unsigned(r.log.error_count),
        r.log.text_length, unwritten ? " (no command since the start)" : "; the last command's reply:");
    for (auto& l : r.lines)
        say("management:   %s", l.c_str());
    uint32_t logs = 0;
    for (size_t n = 1; n < dir.data.size() / 2; n++)
        logs += (dir.data[2 * n] | dir.data[2 * n + 1]) != 0;
    say("management: log directory version %u: %u logs, the return log %u pages", unsigned(dir.data[0] | dir.data[1] << 8),
        logs, unsigned(dir.data[2 * pellmor::mgmt::kLogCommand] | dir.data[2 * pellmor::mgmt::kLogCommand + 1] << 8));
    return true;
}

int claim_socket(Run& run)
{
    run.socket_transport = std::make_shared<ServingTransport>();
    run.socket = std::make_unique<pellmor::mgmt::MgmtServer>(*run.socket_transport);
    std::string error;
    bool in_use = false;
    if (run.socket->listen(run.o.mgmt_socket, &error, &in_use))
        return kExitPassed;
    run.socket.reset();
    if (in_use) {
        std::fprintf(stderr, "simmachine: management socket in use: a running machine answers on %s until it ends "
                     "(qxmgmt --socket %s --stop ends it); give another path; nothing was done\n",
                     run.o.mgmt_socket.c_str(), run.o.mgmt_socket.c_str());
        return kExitBusy;
    }
    say("FAILED: management socket: %s; nothing was done", error.c_str());
    return kExitFailed;
}

// The management socket: served from its own simulated thread while the machine runs.
bool start_server(Run& run, Rig& rig)
{
    sim::Host& host = rig.disks.empty() ? *rig.controllers[0].host : *rig.disks[0]->host;
    Run* pr = &run;
    Rig* r = &rig;
    run.socket_transport->attach(
        host,
        [pr, r] {
            if (r->serving.load() && pr->settled)
                save_after_management(*pr, *r, true);
        },
        [pr, r](const std::string& line) { before_line(*pr, *r, line); },
        [pr, r](const std::string& line, bool ran) { after_line(*pr, *r, line, ran); });
    rig.server = std::move(run.socket);
    pellmor::mgmt::MgmtServer* server = rig.server.get();
    rig.server_thread = sim::spawn([server, r] { server->serve([r] { return r->busy.load(); }, r->quit); },
                                   sim::ThreadOptions{});
    say("management socket: %s (qxmgmt --socket %s)", run.o.mgmt_socket.c_str(), run.o.mgmt_socket.c_str());
    return true;
}

// With --serve the machine goes on until a client says stop, or a signal (SIGINT, SIGTERM) says the
// same; then the socket closes. Returns the requests served, those of the serving time included.
uint64_t stop_server(Run& run, Rig& rig)
{
    if (!rig.server)
        return 0;
    if (run.o.serve && run.failures.empty() && run.stop_signal == 0) {
        say("stage: serving management requests on %s until a client says stop (or SIGINT, SIGTERM)",
            run.o.mgmt_socket.c_str());
        rig.serving = true;
        run.tally.enter("serving");
        ServingTiers tiers(rig);
        while (!rig.server->stop_requested() && stop_signal() == 0) {
            sleep_virtual_ms(kServeStepMs);
            tiers.look();
        }
        if (!rig.server->stop_requested()) {
            run.stop_signal = stop_signal();
            say("%s received while serving: the machine stops as a client's stop makes it",
                signal_name(run.stop_signal));
        }
    }
    rig.quit = true;
    sim::join(rig.server_thread);
    rig.serving = false;
    run.tally.enter("end of the run");
    const uint64_t served = rig.server->requests();
    say("management socket: %" PRIu64 " requests served", served);
    rig.server.reset();
    return served;
}

// A drive the session began with that the host does not show after the management lines: removed or
// taken off the host as a line declared, or else gone where no line said it would go, which fails the run
// (what it held stays recorded: the next start checks it where it is back, or says it is lost).
void say_not_found(Run& run, DiskState& d)
{
    std::unique_lock<std::mutex> g(d.mu);
    const std::string removed_by = d.removed_by, left_by = d.left_by;
    g.unlock();
    if (d.removed.load()) {
        say("%s (serial \"%s\") was removed by the management line \"%s\", as the operator asked", d.name.c_str(),
            d.identity.c_str(), removed_by.c_str());
        return;
    }
    if (!left_by.empty()) {
        say("%s (serial \"%s\") is off the host after the management line \"%s\", which declared that: what it "
            "held stays recorded, checked where the drive is back", d.name.c_str(), d.identity.c_str(), left_by.c_str());
        return;
    }
    d.vanished = true;
    run.fail(d.name + " (serial \"" + d.identity + "\", " + std::to_string(d.host_disk().blocks) +
             " blocks) left the host under the management lines, and none declared that (no removal, no change of "
             "the host's): the last lines the driver ran: " + served_lines(run) + injected_so_far(run) +
             "; what it held stays recorded: the next start checks it where it is back, or says it is lost");
}

// After management commands: the images' manifest is rewritten for the drives as they are now. A drive
// keeps its expectations where the host finds it again with the identity it had when the session began
// (resized where a conversion changed its size); a drive deleted and made again over the same tier devices
// is another drive, with another serial (its pages lie where the new page map puts them), and what it
// holds is no longer known: the next run checks nothing of it. A drive the session began with that is not
// found now stays in the manifest as gone: the next start says what it held is not checked, or checks it
// where it is back.
bool save_after_management(Run& run, Rig& rig, bool quiet)
{
    std::vector<Expectation> expect;
    std::vector<DiskRecord> records;
    std::vector<const DiskState*> found_again;
    const bool drives = !rig.plain;
    for (const auto& [c, d] : drives ? machine_luns(rig) : std::vector<std::pair<uint32_t, sim::Disk>>{}) {
        std::string serial, error;
        if (!unit_serial(*rig.controllers[c].host, d, serial, error))
            return run.fail("after the management commands: " + error), false;
        const DiskState* before = nullptr;
        for (auto& st : rig.disks)
            if (before == nullptr && !serial.empty() && st->identity == serial && st->exp.blocks() != 0 &&
                std::find(found_again.begin(), found_again.end(), st.get()) == found_again.end())
                before = st.get();
        DiskRecord r;
        r.identity = serial;
        if (before == nullptr) {
            if (!quiet)
                say("the drive at %u:%u:%u (serial \"%s\") is not one the session began with: the next run does "
                    "not check its old contents", d.path, d.target, d.lun, serial.c_str());
            r.made_at = run.plan.manifest.generation;
            expect.emplace_back(d.blocks, kUnknown);
            records.push_back(r);
            continue;
        }
        found_again.push_back(before);
        // The drive's size is the drive's, as the host finds it now; what is known of it is as it was.
        Expectation e = before->exp;
        if (e.blocks() != d.blocks && !quiet)
            say_resized(before->name, serial, e, d.blocks, "when the session began");
        DiskRecord record = disk_record(*before);
        record.unknown_by = uint8_t(before->unknown_by | (d.blocks > e.blocks() ? kByGained : 0));
        e.resize(d.blocks);
        if (e.known_blocks() == e.blocks())
            record.unknown_by = 0;
        expect.push_back(std::move(e));
        records.push_back(record);
    }
    for (auto& st : drives ? rig.disks : Disks{}) {
        if (st->exp.blocks() == 0 || std::find(found_again.begin(), found_again.end(), st.get()) != found_again.end())
            continue;
        if (!quiet)
            say_not_found(run, *st);
        DiskRecord r = disk_record(*st);
        r.gone_at = run.plan.manifest.generation;
        expect.push_back(st->exp);
        records.push_back(r);
    }
    for (const auto& [r, e] : run.not_shown)
        if (std::none_of(records.begin(), records.end(), [&](const DiskRecord& o) { return o.identity == r.identity; })) {
            records.push_back(r);
            expect.push_back(e);
        }
    // A drive new to the manifest is given a pattern no other drive of it has.
    std::vector<uint32_t> used;
    for (const DiskRecord& r : records)
        if (r.pattern != DiskRecord::kPatternOfPlace)
            used.push_back(r.pattern);
    for (DiskRecord& r : records)
        if (r.pattern == DiskRecord::kPatternOfPlace)
            used.push_back(r.pattern = unused_pattern(used));
    // Plain disks stay what they are: what the lines wrote on them is forgotten as each line ran.
    for (auto& d : drives ? Disks{} : rig.disks) {
        std::lock_guard<std::mutex> g(d->mu);
        expect.push_back(d->exp);
        records.push_back(disk_record(*d));
    }
    // The drives found again hear a flush, as the system flushes its disks; one that fails where no line
    // declared it is the run's failure (said once the session or the serving ends).
    for (auto& d : rig.disks) {
        if (d->removed.load() || (drives && std::find(found_again.begin(), found_again.end(), d.get()) == found_again.end()))
            continue;
        const uint64_t since = sim::now();
        if (const sim::HostStatus f = d->host->flush(d->host_disk()); !f.ok())
            note_failure(*d, "flush of " + d->name + " after the management lines (the last the driver ran: " +
                                 served_lines(run) + ")", f,
                         !run.o.faults.empty(), below_of(false, false, 0, since));
    }
    run.plan.manifest.geometry = geometry_key(run.plan.geometry);
    return save_manifest(run, std::move(expect), std::move(records), false);
}

std::unique_ptr<pellmor::mgmt::Transport> watched(Run& run, Rig& rig, pellmor::mgmt::Transport& inner)
{
    Run* pr = &run;
    Rig* r = &rig;
    return std::make_unique<LineWatch>(
        inner, [pr, r](const std::string& line) { before_line(*pr, *r, line); },
        [pr, r](const std::string& line, bool ran) { after_line(*pr, *r, line, ran); });
}

std::vector<uint64_t> unexplained_failures(const Rig& rig)
{
    std::vector<uint64_t> counts;
    for (auto& d : rig.disks) {
        std::lock_guard<std::mutex> g(d->mu);
        counts.push_back(d->failed_not_injected);
    }
    return counts;
}

void fail_unexplained(Run& run, const Rig& rig, const std::vector<uint64_t>& before, uint64_t rules_before,
                      const std::string& what)
{
    const std::vector<uint64_t> now = unexplained_failures(rig);
    // A host request may fail on a member request the rules failed (a flush at the stop): said, so that
    // the verdict can tell it from one nothing explains.
    const uint64_t rules_failed = run.tally.failures() - rules_before;
    // So may a member's flush the rules failed before: the shutdown saves on every member, and a save that
    // reaches that member may fail from then on.
    const uint64_t flushes = run.tally.flushes_failed();
    std::string rules;
    if (flushes != 0)
        rules = "; the fault rules failed " + std::to_string(flushes) + " flushes of the members in this run (a save " +
                "that reaches such a member may fail from then on) and " + std::to_string(rules_failed) +
                " requests of the members meanwhile";
    else if (rules_failed != 0)
        rules = "; the fault rules failed " + std::to_string(rules_failed) + " requests of the members meanwhile";
    bool any = false;
    for (size_t i = 0; i < now.size() && i < before.size(); i++) {
        const DiskState& d = *rig.disks[i];
        if (now[i] == before[i] || d.vanished)
            continue;
        if (!any)
            print_problems(rig.disks);
        any = true;
        run.fail(d.name + " (serial \"" + d.identity + "\"): " + std::to_string(now[i] - before[i]) + " of its host "
                 "requests failed " + what + ", and no management line declared an effect that takes the drive off "
                 "the host (the last lines the driver ran: " + served_lines(run) + ")" + rules);
    }
}

// A disk the manifest records as the host's own is read by the host booted from the images, as a booting host
// reads each disk's partition table: the driver knows it for the host's from then on, and refuses the
// session's lines over it as it refuses them on the machine that wrote the manifest. What the read returns
// does not matter here (the next start checks every block).
namespace {
void boot_read(const DiskState& st)
{
    std::vector<uint8_t> block(st.disk.block_size);
    (void)st.host->read(st.host_disk(), 0, 1, block.data());
}
}  // namespace

// A management session on the booted machine: the caller's commands through the host, then the manifest.
// The manifest says the images are in use until the adapters have stopped: a session killed meanwhile
// leaves images the next start checks block by block.
bool stage_manage(Run& run, Rig& rig)
{
    const Manifest& m = run.plan.manifest;
    run.generation = m.generation;
    std::vector<bool> taken(m.disks.size(), false), kept;
    // A run that did not finish: what its journal says is taken into the expectations the next start checks,
    // so that the session may mend what stops that start (a drive a cut line left half made).
    std::vector<Expectation> recorded = run.plan.have_manifest ? m.expect : std::vector<Expectation>{};
    if (run.plan.have_manifest && m.running) {
        uint64_t records = 0;
        std::string error;
        if (!replay_journal(journal_path(run.o), m, journal_bounds(run.plan.geometry, m.disks.size()), recorded, records,
                            error, &run.replayed))
            return run.fail(error + "; keep the folder as it is and restore the journal"), false;
        say("run %" PRIu64 " did not finish: the %" PRIu64 " records of its journal are taken into what the next start "
            "checks", m.generation, records);
    }
    // Plain disks, found as a run finds them, each its own image's (by its place).
    if (!run.plan.geometry.product_blocks && (!run.o.client_drive(run.plan.geometry) || holds_plain_disks(run, rig))) {
        if (!find_plain_disks(run, rig))
            return false;
        for (auto& st : rig.disks) {
            const int k = run.plan.have_manifest ? recorded_disk(m, *st, st->index, taken, true) : -1;
            st->exp = k >= 0 ? recorded[size_t(k)] : Expectation(st->disk.blocks, kUnknown);
            st->pattern = k >= 0 ? m.disks[size_t(k)].pattern_at(size_t(k)) : 0;
            st->unknown_by = k >= 0 ? m.disks[size_t(k)].unknown_by : 0;
            kept.push_back(k >= 0);
            if (k >= 0 && m.disks[size_t(k)].gone_at == 0)
                boot_read(*st);
        }
    }
    for (auto& [c, d] : rig.disks.empty() ? machine_luns(rig) : std::vector<std::pair<uint32_t, sim::Disk>>{}) {
        auto st = std::make_shared<DiskState>();
        st->index = uint32_t(rig.disks.size());
        st->name = lun_name(*rig.controllers[c].host, d);
        st->host = rig.controllers[c].host;
        st->disk = d;
        st->members = lun_members(rig, *rig.controllers[c].host, d);
        follow_host(*st);
        if (run.plan.geometry.product_blocks)
            hot_set_part(run, *st);
        if (!note_identity(run, *st))
            return false;
        const int k = run.plan.have_manifest ? recorded_disk(m, *st, rig.disks.size(), taken) : -1;
        if (k >= 0) {
            st->exp = recorded_in_place(run, recorded[size_t(k)], *st);
            st->made_at = m.disks[size_t(k)].made_at;
            st->pattern = m.disks[size_t(k)].pattern_at(size_t(k));
            st->unknown_by = m.disks[size_t(k)].unknown_by;
        } else {
            st->exp = Expectation(d.blocks, kUnknown);
        }
        kept.push_back(k >= 0);
        rig.disks.push_back(std::move(st));
    }
    give_patterns(rig, kept);
    // A drive a line of the unfinished run removed (or may have) is gone as the operator asked.
    const auto removed = [&](size_t k) {
        return std::any_of(run.replayed.operator_lines.begin(), run.replayed.operator_lines.end(),
                           [k](const auto& l) { return l.first == k && l.second.change == kChangeRemoves; });
    };
    for (size_t k = 0; k < taken.size(); k++)
        if (!taken[k] && m.disks[k].gone_at == 0 && !removed(k)) {
            DiskRecord r = m.disks[k];
            r.pattern = r.pattern_at(k);
            run.not_shown.emplace_back(r, recorded[k]);
        }
    if (!save_manifest(run, rig, true) || !new_journal(run, rig))
        return false;
    run.settled = true;
    const int path = rig.disks.empty() ? -1 : rig.disks[0]->disk.path;
    sim::Host& host = rig.disks.empty() ? *rig.controllers[0].host : *rig.disks[0]->host;
    pellmor::mgmt::HostTransport host_transport(host, kDriveTarget);
    const std::unique_ptr<pellmor::mgmt::Transport> transport = watched(run, rig, host_transport);
    const std::vector<uint64_t> before = unexplained_failures(rig);
    const uint64_t rules_before = run.tally.failures();
    ManagementAccess access{*transport, path};
    run.manage_result = (*run.manage)(access);
    drain_debug(run.o);
    const bool saved = save_after_management(run, rig, false);
    fail_unexplained(run, rig, before, rules_before, "under the management session");
    return saved;
}

}  // namespace simmachine
