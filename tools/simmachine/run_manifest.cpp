// The manifest and journal this run writes: the manifest before the workload (the run has not ended, over
// a new journal), when the session is done writing through the host, and closed once the adapters have
// stopped.

#include "machine_internal.h"

#include "simkernel.h"

#include <cinttypes>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simmachine {

void FlushWatch::use(std::shared_ptr<Journal> journal)
{
    std::lock_guard<std::mutex> g(mu_);
    journal_ = std::move(journal);
}

void FlushWatch::restart()
{
    std::lock_guard<std::mutex> g(mu_);
    members_.clear();
}

void FlushWatch::seen(const std::string& member, sim::IoOp op, bool ok)
{
    if (op != sim::IoOp::kFlush && !(op == sim::IoOp::kWrite && ok))
        return;
    std::lock_guard<std::mutex> g(mu_);
    Member& m = members_[member];
    if (op == sim::IoOp::kWrite) {
        m.dirty = true;
        return;
    }
    if (journal_)
        journal_->member_flush(member, ok);
    if (ok) {
        m = Member{};
        return;
    }
    m.failed++;
    m.last_failed_at = sim::now();
}

bool FlushWatch::unflushed(bool failed_only) const
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [name, m] : members_)
        if (m.dirty && (m.failed != 0 || !failed_only))
            return true;
    return false;
}

std::string FlushWatch::why() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& [name, m] : members_) {
        if (!m.dirty)
            continue;
        char text[160];
        if (m.failed != 0)
            std::snprintf(text, sizeof text, "%s's flush failed (%" PRIu64 " time%s since its last good one, the last "
                          "at %.3f s %s) with writes in its volatile cache", name.c_str(), m.failed,
                          m.failed == 1 ? "" : "s", double(m.last_failed_at) / double(sim::kSecond), clock_word());
        else
            std::snprintf(text, sizeof text, "%s held writes in its volatile cache that no flush of its made stable",
                          name.c_str());
        out += (out.empty() ? "" : "; ") + std::string(text);
    }
    return out;
}

void FlushWatch::caches_lost()
{
    std::lock_guard<std::mutex> g(mu_);
    members_.clear();
}

// The manifest of the images with the files as they are now. The contents' fingerprints are taken only
// once the adapters have stopped (`fingerprints`), when nothing writes on the images any more: they are
// what a copy of the folder must hold to be taken in the images' place.
bool save_manifest(Run& run, std::vector<Expectation> expect, std::vector<DiskRecord> records, bool fingerprints)
{
    std::unique_lock<std::mutex> lines(run.lines_mu);
    Manifest m = run.plan.manifest;
    lines.unlock();
    m.version = kManifestPatterns;
    m.expect = std::move(expect);
    m.disks = std::move(records);
    m.disks.resize(m.expect.size());
    for (size_t k = 0; k < m.expect.size(); k++)
        m.disks[k].blocks = m.expect[k].blocks();
    m.images.clear();
    if (run.plan.lock) {
        m.folder_device = run.plan.lock->device();
        m.folder_inode = run.plan.lock->inode();
    }
    std::string error;
    if (run.plan.lock && run.plan.lock->gone_from(run.o.images) == "removed")
        return true;  // nothing left to describe (said at the stop)
    for (uint32_t c = 0; c < run.plan.geometry.controllers; c++)
        for (uint32_t n = 0; n < run.plan.geometry.namespaces; n++) {
            ImageRecord r;
            r.name = image_name(run.plan.geometry, c, n);
            const std::string path = (fs::path(run.o.images) / r.name).string();
            if (!stat_image(path, r, error, held_folder(run)))
                return run.fail(error), false;
            r.has_fingerprint = fingerprints && !m.running;
            if (r.has_fingerprint && !image_fingerprint(path, r.fingerprint, error, held_folder(run)))
                return run.fail(error), false;
            m.images.push_back(r);
        }
    if (!write_manifest(manifest_path(run.o), m, error, held_folder(run)))
        return run.fail(error), false;
    std::lock_guard<std::mutex> g(run.lines_mu);
    m.operator_lines = run.plan.manifest.operator_lines;  // lines served meanwhile are journaled
    run.plan.manifest = m;
    run.plan.have_manifest = true;
    return true;
}

DiskRecord disk_record(const DiskState& d)
{
    DiskRecord r;
    r.blocks = d.exp.blocks();
    r.identity = d.identity;
    r.made_at = d.made_at;
    r.gone_at = d.removed_at;
    r.pattern = d.pattern;
    r.unknown_by = d.exp.known_blocks() == d.exp.blocks() ? 0 : d.unknown_by;
    return r;
}

// The manifest of the images as the disks' expectations stand now. Images `made` now are in use and
// recorded as used by no run yet; any later manifest says what a run did on them.
bool save_manifest(Run& run, const Rig& rig, bool running, bool made)
{
    run.plan.manifest.geometry = geometry_key(run.plan.geometry);
    run.plan.manifest.generation = run.generation;
    run.plan.manifest.running = running || made;
    run.plan.manifest.unused = made;
    run.plan.manifest.volatile_cache = !rig.controllers.empty() && !rig.controllers[0].members.empty() &&
                                       rig.controllers[0].members[0].cache != nullptr;
    std::vector<Expectation> expect;
    std::vector<DiskRecord> records;
    for (auto& d : rig.disks) {
        expect.push_back(d->exp);
        records.push_back(disk_record(*d));
    }
    for (const auto& [r, e] : run.not_shown) {
        records.push_back(r);
        expect.push_back(e);
    }
    return save_manifest(run, std::move(expect), std::move(records), false);
}

int held_folder(const Run& run) { return run.plan.lock ? run.plan.lock->fd() : -1; }

// A path that reaches the file in the folder the run locked, wherever that folder is now.
std::string held_path(const Run& run, const std::string& path)
{
    const FileAt at = file_at(held_folder(run), path);
    return at.folder == AT_FDCWD ? path : "/proc/self/fd/" + std::to_string(at.folder) + "/" + at.name;
}

// A journal of this run with no record yet: the manifest written before it says what every block holds.
// It names the members below each disk first, whose flushes it records as they are served.
bool new_journal(Run& run, const Rig& rig)
{
    if (run.journal)
        run.journal->close();
    run.journal = std::make_shared<Journal>();
    std::string error;
    if (!run.journal->create(journal_path(run.o), run.generation, error, held_folder(run)))
        return run.fail(error), false;
    for (auto& d : rig.disks)
        if (!run.journal->members(d->index, disk_members(run, rig, *d)))
            return run.fail(run.journal->failed(error) ? error : "cannot write the journal"), false;
    run.flushes->use(run.journal);
    return true;
}

bool expect_what_lasts(Run& run, const Rig& rig, const std::string& when)
{
    std::vector<Expectation> lasting = run.plan.manifest.expect;
    uint64_t records = 0;
    std::string error;
    ReplayNotes notes;
    if (!replay_journal(held_path(run, journal_path(run.o)), run.plan.manifest, journal_bounds(run.plan.geometry, lasting.size()),
                        lasting, records, error, &notes))
        return run.fail("the run's own journal: " + error), false;
    const std::string why = run.flushes->why();
    uint64_t doubtful = 0;
    for (size_t i = 0; i < rig.disks.size() && i < lasting.size(); i++) {
        DiskState& d = *rig.disks[i];
        std::lock_guard<std::mutex> g(d.mu);
        const uint64_t before = d.exp.doubtful_blocks(), now = lasting[i].doubtful_blocks();
        d.exp = std::move(lasting[i]);
        if (now > before)
            say("%s: %" PRIu64 " blocks may hold their old or their new contents %s: %s; each is taken as either "
                "from now on, and checked so", d.name.c_str(), now - before, when.c_str(), why.c_str());
        doubtful += now > before ? now - before : 0;
    }
    for (const std::string& member : notes.failed_flushes)
        if (std::find(run.plan.manifest.failed_flushes.begin(), run.plan.manifest.failed_flushes.end(), member) ==
            run.plan.manifest.failed_flushes.end())
            run.plan.manifest.failed_flushes.push_back(member);
    if (doubtful != 0) {
        run.doubt.emplace_back(doubtful, when);
        run.doubt_why = why;
    }
    return true;
}

// The session is done writing through the host: every disk flushed, and the manifest says what each
// block holds now, over an empty journal. It says the run has not ended until the adapters have stopped
// (close_images): the scan's page moves, the commands of a serving machine's clients and the shutdown
// still write on the images, and a machine that dies meanwhile is checked block by block on the next start.
// Writes a member's volatile cache holds that no flush of its made stable (a flush failed) may be lost as
// the machine stops: they are recorded as old or new.
bool settle_images(Run& run, const Rig& rig)
{
    run.tally.enter("end of the run");
    bool ok = true;
    const bool injected = !run.o.faults.empty();
    for (auto& d : rig.disks) {
        if (d->removed.load())  // the operator removed it: nothing of it to flush
            continue;
        const uint64_t since = sim::now();
        const sim::HostStatus s = d->host->flush(d->host_disk());
        bool caught = false;
        if (!s.ok())
            say("%s", note_failure(*d, "flush of " + d->name + " at the end of the run", s, injected,
                                   below_of(false, false, 0, since), &caught)
                          .c_str());
        ok = (s.ok() || caught) && ok;
    }
    if (!ok)
        return run.fail("a flush at the end of the run failed"), false;
    if (run.plan.manifest.volatile_cache && run.flushes->unflushed() &&
        !expect_what_lasts(run, rig, "after the end of the run"))
        return false;
    if (!save_manifest(run, rig, true) || !new_journal(run, rig))
        return false;
    run.settled = true;
    return true;
}

// A folder taken away under the machine keeps what the machine wrote (it wrote through the folder's
// descriptor); whatever now stands at its path is another's, and the next start there is told apart.
void say_folder_gone(const Run& run)
{
    const std::string gone = run.plan.lock ? run.plan.lock->gone_from(run.o.images) : "";
    if (!gone.empty())
        say("warning: the images folder %s was %s while the machine ran: its images, manifest and journal stayed "
            "in the folder it locked%s; what %s holds now is not this run's, and was left as it is", run.o.images.c_str(),
            gone.c_str(), gone == "removed" ? ", and went with it" : "", run.o.images.c_str());
}

// The adapters have stopped and nothing writes on the images any more: the manifest says the run ended,
// with the fingerprints of the images' contents, and the journal goes.
bool close_images(Run& run)
{
    run.plan.manifest.running = false;
    if (!save_manifest(run, run.plan.manifest.expect, run.plan.manifest.disks, true))
        return false;
    run.flushes->use(nullptr);
    if (run.journal)
        run.journal->close();
    const FileAt journal = file_at(held_folder(run), journal_path(run.o));
    if (::unlinkat(journal.folder, journal.name.c_str(), 0) != 0 && errno != ENOENT)
        return run.fail("cannot remove " + journal_path(run.o) + ": " + std::strerror(errno)), false;
    return true;
}

}  // namespace simmachine
