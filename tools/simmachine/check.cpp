// The check of what the last run left on the images: the disks' expectations (the manifest's, with the
// journal of a run that did not end), the manifest's disks matched to the disks found, and the check stage,
// which reads every known block and says what it leaves out and why.

#include "machine_internal.h"
#include "operator_lines.h"

#include <cinttypes>

namespace simmachine {

namespace {

// A drive the manifest recorded that no disk found now is: gone at the end of an earlier session (said
// then; its contents are not checked), or lost since the images were last closed or journaled: a failure.
bool missing_drive(Run& run, size_t k, const Expectation& e)
{
    const Manifest& m = run.plan.manifest;
    const DiskRecord& r = m.disks[k];
    if (r.gone_at != 0) {
        say("the drive the manifest recorded as gone at the end of run %" PRIu64 " (serial \"%s\", %" PRIu64
            " blocks) is not found: what it held is not checked", r.gone_at, r.identity.c_str(), r.blocks);
        return true;
    }
    if (hidden_by_faults(run, "the drive the manifest recorded as its disk " + std::to_string(k) + " (serial \"" +
                                  r.identity + "\")"))
        return false;
    run.fail("the drive the manifest recorded as its disk " + std::to_string(k) + " (serial \"" + r.identity +
             "\", " + std::to_string(r.blocks) + " blocks, " + std::to_string(e.known_blocks()) +
             " of them known) is not on the images after run " + std::to_string(m.generation) +
             (m.running ? ", which did not end" : " ended cleanly") + ": its data are lost");
    run.afresh = true;
    return false;
}

// Images no run has written through: made now, or made by a run that ended before it did anything (their
// manifest, written as they were made, says so). Every block holds zeros, as they were made.
bool images_unused(const ImagePlan& plan)
{
    return !plan.have_manifest || (plan.manifest.unused && plan.manifest.disks.empty());
}

std::string failed_flushes(const Run& run);

// The management lines of the last run that changed what its drives hold, from its manifest and its
// journal, each once (a manifest written while the run served holds the lines its journal holds too); a
// journal's line names its drive by the manifest's serial of it.
std::vector<OperatorLine> last_run_lines(const Run& run)
{
    const Manifest& m = run.plan.manifest;
    std::vector<OperatorLine> lines;
    const auto add = [&lines](const OperatorLine& l) {
        const bool named = std::any_of(lines.begin(), lines.end(), [&l](const OperatorLine& o) {
            return o.run == l.run && o.identity == l.identity && o.text == l.text && o.maybe == l.maybe;
        });
        if (!named)
            lines.push_back(l);
    };
    for (const OperatorLine& l : m.operator_lines)
        add(l);
    for (const auto& [disk, l] : run.replayed.operator_lines) {
        OperatorLine named = l;
        if (disk < m.disks.size())
            named.identity = m.disks[disk].identity;
        add(named);
    }
    return lines;
}

// Why blocks of `d` are unknown at this start, as far as this start can tell: the last run's management
// lines that reached the drive, its failed flushes, its end; else what earlier runs left.
std::string unknown_reason(const Run& run, const DiskState& d)
{
    const Manifest& m = run.plan.manifest;
    // The lines that left blocks of it unknown: not a conversion, which keeps every block below its end.
    std::vector<std::string> lines;
    for (const OperatorLine& l : last_run_lines(run))
        if (l.change != kChangeRemoves && (l.identity.empty() || l.identity == d.identity) &&
            recorded_change(l.text, l.change).keeps != QX_KEEPS_BELOW_END)
            lines.push_back("\"" + l.text + "\"");
    std::vector<std::string> why;
    if (!lines.empty()) {
        std::string named;
        for (size_t i = 0; i < lines.size(); i++)
            named += (i == 0 ? "" : i + 1 == lines.size() ? " and " : ", ") + lines[i];
        why.push_back("changed by the management line" + std::string(lines.size() == 1 ? " " : "s ") + named +
                      " of run " + std::to_string(m.generation));
    }
    if (const std::string flushes = failed_flushes(run); !flushes.empty())
        why.push_back("left in a volatile cache where " + flushes);
    if (m.running)
        why.push_back("written by requests under way when run " + std::to_string(m.generation) + " ended early");
    // What the runs recorded of the disk beside that: what holds, where the manifest says (older ones do
    // not).
    const uint8_t named = uint8_t((lines.empty() ? 0 : kByLine) | (m.running ? kByEarlyEnd : 0));
    if (const std::string recorded = unknown_by_text(uint8_t(d.unknown_by & ~named)); !recorded.empty())
        why.push_back("left unknown by " + recorded + " by run " + std::to_string(m.generation) + " or before it: " +
                      "each is checked once written again");
    if (why.empty())
        return "they were left unknown before run " + std::to_string(m.generation) + " ended (by a management "
               "line, a failed request, an outside tool's writes or a conversion of an earlier run): each is "
               "checked once written again";
    std::string text = "their contents are unknown here: ";
    for (size_t i = 0; i < why.size(); i++)
        text += (i == 0 ? "" : "; ") + why[i];
    return text;
}

// The lines that say what the check leaves out and why: a check that reads nothing of what the manifest
// recorded does not pass for one that found it all. `unknown_before`: per disk, the blocks of the workload's
// part unknown before the check; the check itself leaves unknown the blocks it found torn across sectors.
void say_unchecked(const Run& run, const Rig& rig, const std::vector<uint64_t>& unknown_before)
{
    const Manifest& m = run.plan.manifest;
    for (size_t i = 0; i < rig.disks.size(); i++) {
        const DiskState* d = rig.disks[i].get();
        const uint64_t unknown = unknown_before[i], now = unknown_in_part(*d);
        if (now > unknown)
            say("%s: %" PRIu64 " of %" PRIu64 " blocks torn across sectors by %s (each holds sectors of two of its "
                "writes, as a tear leaves them): taken so; from now on they are not checked until written again",
                d->name.c_str(), now - unknown, d->disk.blocks,
                m.volatile_cache ? "the power cut" : ("the end of run " + std::to_string(m.generation)).c_str());
        if (unknown == 0)
            continue;
        if (d->made_at != 0)
            say("%s: %" PRIu64 " of %" PRIu64 " blocks not checked: the drive was made anew at run %" PRIu64
                ": its old contents are not checked", d->name.c_str(), unknown, d->disk.blocks, d->made_at);
        else if (!run.plan.have_manifest || run.plan.manifest.disks.empty())
            say("%s: %" PRIu64 " blocks not checked: the manifest records no disk", d->name.c_str(), unknown);
        else
            say("%s: %" PRIu64 " of %" PRIu64 " blocks not checked: %s", d->name.c_str(), unknown, d->disk.blocks,
                unknown_reason(run, *d).c_str());
    }
}

// What a disk found now must hold where nothing recorded it: its workload's part `stamp` (zeros, or
// unknown), the rest of the drive (the maker's, outside its hot set) unknown.
Expectation fresh_expectation(const DiskState& d, uint64_t stamp)
{
    Expectation e(d.host_disk().blocks, kUnknown);
    e.set(d.lba_base, d.disk.blocks, stamp);
    return e;
}

// The members whose flushes failed in the last run, as its manifest or its journal says: "the flushes of
// nvme1n1 failed"; empty when none did.
std::string failed_flushes(const Run& run)
{
    std::vector<std::string> members = run.plan.manifest.failed_flushes;
    for (const std::string& m : run.replayed.failed_flushes)
        if (std::find(members.begin(), members.end(), m) == members.end())
            members.push_back(m);
    std::string names;
    for (size_t i = 0; i < members.size(); i++)
        names += (i == 0 ? "" : i + 1 == members.size() ? " and " : ", ") + members[i];
    return names.empty() ? "" : "the flushes of " + names + " failed";
}

// What the check makes of the blocks a line reached, as its code declares what it keeps.
const char* kept_text(const LineChange& c)
{
    switch (c.change != nullptr ? c.keeps : QX_KEEPS_NOTHING) {
    case QX_KEEPS_BELOW_END: return "it keeps every block below the drive's end, which are checked";
    case QX_KEEPS_OUTSIDE_PAIRS: return "the pages of its pairs are not checked, the others are";
    default: break;
    }
    return "what it held then is not checked";
}

// The management lines of the last run that changed what its drives hold, each named with what it
// changed: those blocks are not checked, what its code keeps is (the journal's lines of a run that did not
// end among them, ran or not).
void say_operator_lines(const Run& run)
{
    for (const OperatorLine& l : last_run_lines(run)) {
        const std::string drive = l.identity.empty() ? "every drive" : "the drive of serial \"" + l.identity + "\"";
        if (l.maybe)
            say("the management line \"%s\" of run %" PRIu64 " was sent, and the run ended before its outcome was "
                "recorded: it may have changed %s of %s; %s", l.text.c_str(), l.run, change_text(l.change),
                drive.c_str(), kept_text(recorded_change(l.text, l.change)));
        else if (l.change == kChangeRemoves)
            say("the management line \"%s\" of run %" PRIu64 " removed %s: taken as removed, as the operator asked",
                l.text.c_str(), l.run, drive.c_str());
        else
            say("the management line \"%s\" of run %" PRIu64 " changed %s of %s, as the operator asked: %s",
                l.text.c_str(), l.run, change_text(l.change), drive.c_str(), kept_text(recorded_change(l.text, l.change)));
    }
}

}  // namespace

void print_problems(const Disks& disks)
{
    for (auto& d : disks) {
        std::lock_guard<std::mutex> g(d->mu);
        for (auto& p : d->injected)
            say("%s", p.c_str());
        const uint64_t failed = d->failed_total - d->failed_said;
        if (!d->injected.empty() && failed > d->injected.size())
            say("%s: %" PRIu64 " requests failed as injected in all, the first %zu above", d->name.c_str(), failed,
                d->injected.size());
        for (auto& p : d->problems)
            say("%s", p.c_str());
        // Said once: the stages after this one say their own.
        d->injected.clear();
        d->problems.clear();
        d->failed_said = d->failed_total;
    }
}

// Blocks a check could not read because the fault rules failed their reads: not checked, so not said to be
// as written; the next run checks them.
void say_unread(const CheckResult& r)
{
    if (r.unread != 0)
        say("%" PRIu64 " blocks not read back: their reads failed as injected; they are not checked", r.unread);
}

// The manifest's disk that a disk found now is: the one recorded with its identity (the same place
// first), or by place alone where the manifest recorded none (written before identities were) or where
// the disk is a namespace (`by_place`: its image is what it is, whichever controller serves it, and
// another backend's controller reports another serial). -1: a drive the manifest does not describe; what
// it holds is not checked.
int recorded_disk(const Manifest& m, const DiskState& d, size_t place, std::vector<bool>& taken, bool by_place)
{
    const auto free_with = [&](size_t k, bool any) {
        return k < m.disks.size() && !taken[k] &&
               (any || (!m.disks[k].identity.empty() && m.disks[k].identity == d.identity));
    };
    const bool recorded = !by_place && place < m.disks.size() && !m.disks[place].identity.empty();
    int found = free_with(place, !recorded) ? int(place) : -1;
    for (size_t k = 0; found < 0 && k < m.disks.size(); k++)
        found = free_with(k, false) ? int(k) : -1;
    if (found >= 0)
        taken[size_t(found)] = true;
    else if (place < m.disks.size())
        say("%s: serial \"%s\", not one the manifest recorded (\"%s\" here): a drive made since, whose old contents "
            "are not checked", d.name.c_str(), d.identity.c_str(), recorded ? m.disks[place].identity.c_str() : "");
    return found;
}

uint32_t unused_pattern(const std::vector<uint32_t>& used)
{
    uint32_t p = 0;
    while (std::find(used.begin(), used.end(), p) != used.end())
        p++;
    return p;
}

void give_patterns(const Rig& rig, const std::vector<bool>& kept)
{
    std::vector<uint32_t> used;
    for (size_t i = 0; i < rig.disks.size(); i++)
        if (kept[i])
            used.push_back(rig.disks[i]->pattern);
    for (size_t i = 0; i < rig.disks.size(); i++)
        if (!kept[i])
            used.push_back(rig.disks[i]->pattern = unused_pattern(used));
}

uint64_t unknown_in_part(const DiskState& d)
{
    return d.disk.blocks - d.exp.known_blocks(d.lba_base, d.disk.blocks);
}

Expectation recorded_in_place(const Run& run, const Expectation& recorded, const DiskState& d)
{
    const uint64_t drive = d.host_disk().blocks;
    if (run.plan.manifest.version >= kManifestDrivesWhole || !run.plan.geometry.product_blocks || d.whole.blocks == 0 ||
        (recorded.blocks() == drive && recorded.known_blocks(d.disk.blocks, drive - d.disk.blocks) != 0))
        return recorded;
    return recorded.moved(0, std::min(recorded.blocks(), d.disk.blocks), d.lba_base, drive);
}

void say_resized(const std::string& name, const std::string& identity, const Expectation& e, uint64_t now,
                 const char* when)
{
    const uint64_t was = e.blocks(), kept = std::min(was, now);
    // What is said kept is what the next start checks: none where the lines left nothing of it known.
    const std::string checked = e.known_blocks(0, kept) != 0
                                    ? "blocks 0-" + std::to_string(kept - 1) + " keep what they held and are checked"
                                    : "nothing it held is known after the management lines: none of it is checked";
    say("%s (serial \"%s\") has %" PRIu64 " blocks, %" PRIu64 " %s: its size changed under management commands "
        "(a conversion or an expansion); %s, %s",
        name.c_str(), identity.c_str(), now, was, when, checked.c_str(),
        now > was ? "the blocks it gained hold what the members held there: they are not checked until written"
                  : "the blocks past its new end left the drive");
}

// Whether a management line of the last run that converts a drive's size (its code keeps what lies below
// the drive's new end) reached the manifest's disk `k`.
bool converted_by_line(const Run& run, size_t k)
{
    const Manifest& m = run.plan.manifest;
    const auto converts = [](const OperatorLine& l) {
        return recorded_change(l.text, l.change).keeps == QX_KEEPS_BELOW_END;
    };
    for (const OperatorLine& l : m.operator_lines)
        if (converts(l) && (l.identity.empty() || l.identity == m.disks[k].identity))
            return true;
    for (const auto& [disk, l] : run.replayed.operator_lines)
        if (converts(l) && (disk == Journal::kEveryDisk || disk == k))
            return true;
    return false;
}

// What the disks must hold now: the manifest's expectations of the same drives, with the journal of an
// unfinished run.
bool load_expectations(Run& run, const Rig& rig, uint64_t& records)
{
    const Manifest& m = run.plan.manifest;
    std::vector<Expectation> recorded = run.plan.have_manifest ? m.expect : std::vector<Expectation>{};
    records = 0;
    std::string error;
    if (run.plan.have_manifest && m.running &&
        !replay_journal(journal_path(run.o), m, journal_bounds(run.plan.geometry, m.disks.size()), recorded, records,
                        error, &run.replayed)) {
        run.fail(error + "; keep the folder as it is and restore the journal");
        run.afresh = true;
        return false;
    }
    // A drive made now over images that held data holds what nobody here wrote: it is not checked.
    const bool unused = images_unused(run.plan);
    std::vector<bool> taken(recorded.size(), false), matched(rig.disks.size(), false);
    for (size_t i = 0; i < rig.disks.size(); i++) {
        DiskState& d = *rig.disks[i];
        const bool made_now = d.made_now && !unused;
        const bool namespaces = !rig.client_drive && rig.drive == nullptr;
        const int k = run.plan.have_manifest && !made_now ? recorded_disk(m, d, i, taken, namespaces) : -1;
        if (k < 0) {
            d.exp = fresh_expectation(d, made_now || !unused ? kUnknown : kNeverWritten);
            d.made_at = made_now ? m.generation + 1 : 0;
            continue;
        }
        d.pattern = m.disks[size_t(k)].pattern_at(size_t(k));
        Expectation e = recorded_in_place(run, recorded[size_t(k)], d);
        const uint64_t blocks = d.host_disk().blocks;
        // A session that did not end may have changed a drive's size before its manifest could say so, and
        // a conversion of a drive the host did not show at the end (left offline) after it.
        const bool converted = converted_by_line(run, size_t(k));
        if (e.blocks() != blocks && (m.running || converted) && d.whole.blocks == 0 &&
            m.disks[size_t(k)].identity == d.identity && !d.identity.empty()) {
            say_resized(d.name, d.identity, e, blocks,
                        converted ? "in the manifest, before the conversion of the last run"
                                  : "in the manifest of the run that did not end");
            d.unknown_by |= blocks > e.blocks() ? kByGained : 0;
            e.resize(blocks);
        }
        if (e.blocks() != blocks) {
            run.fail(manifest_path(run.o) + ": disk " + std::to_string(k) + " has " + std::to_string(e.blocks()) +
                     " blocks, the disk " + std::to_string(blocks));
            return false;
        }
        if (m.disks[size_t(k)].gone_at != 0)
            say("%s (serial \"%s\"), gone at the end of run %" PRIu64 ", is back: what it held is checked",
                d.name.c_str(), d.identity.c_str(), m.disks[size_t(k)].gone_at);
        // Blocks the journal of a run that ended early left unknown: its requests under way.
        if (m.running && e.known_blocks() < m.expect[size_t(k)].known_blocks())
            d.unknown_by |= kByEarlyEnd;
        d.unknown_by |= m.disks[size_t(k)].unknown_by;
        d.exp = std::move(e);
        d.made_at = m.disks[size_t(k)].made_at;
        matched[i] = true;
    }
    give_patterns(rig, matched);
    bool ok = true;
    for (size_t k = 0; k < taken.size(); k++)
        ok = (taken[k] || missing_drive(run, k, recorded[k])) && ok;
    return ok;
}

// Stage: every block the last run left, checked against the manifest (and its journal).
bool stage_check(Run& run, const Rig& rig)
{
    const Manifest& m = run.plan.manifest;
    uint64_t records = 0;
    if (!load_expectations(run, rig, records))
        return false;
    run.tally.enter("check of the last run");
    uint64_t doubtful = 0;
    for (auto& d : rig.disks)
        doubtful += d->exp.doubtful_blocks();
    const std::string flushes = failed_flushes(run);
    if (images_unused(run.plan))
        say("stage: check the images, which no run has written through (the run that made them ended before its "
            "workload): every block as they were made");
    else if (m.running)
        say("stage: check what run %" PRIu64 " left on the images (it did not finish; its journal holds %" PRIu64
            " records: blocks it was writing may be old or new)", m.generation, records);
    else if (!flushes.empty() && doubtful != 0)
        say("stage: check what run %" PRIu64 " left on the images (%s: %" PRIu64 " blocks written since may hold "
            "their old or their new contents)", m.generation, flushes.c_str(), doubtful);
    else
        say("stage: check what run %" PRIu64 " left on the images", m.generation);
    say_operator_lines(run);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<uint64_t> unknown_before;
    for (auto& d : rig.disks)
        unknown_before.push_back(unknown_in_part(*d));
    run.check = check_disks(rig.disks, "check", m.generation, !run.o.faults.empty());
    for (size_t i = 0; i < rig.disks.size(); i++)
        if (unknown_in_part(*rig.disks[i]) > unknown_before[i])
            rig.disks[i]->unknown_by |= kByTorn;
    run.checked = true;
    bool ok = run.check.ok && disks_clean(rig.disks, !run.o.faults.empty());
    say_unchecked(run, rig, unknown_before);
    say("checked %" PRIu64 " blocks (%" PRIu64 " in doubt, %" PRIu64 " torn across sectors) in %.2f s real: %s",
        run.check.blocks, run.check.in_doubt, run.check.torn, real_since(t0),
        !ok                     ? "FAILED"
        : run.check.blocks == 0 ? "nothing the manifest recorded could be read back (see above)"
                                : "all as written");
    say_unread(run.check);
    print_problems(rig.disks);
    drain_debug(run.o);
    // Images a run wrote through keep a record of each disk (a removed one's too): none is the machine's own
    // loss, and a check that read nothing of them does not pass.
    if (ok && !images_unused(run.plan) && m.disks.empty() && !rig.disks.empty()) {
        run.fail("the manifest of run " + std::to_string(m.generation) + " records no disk, though that run wrote " +
                 "through the images: nothing it left could be checked; the images are kept as they are");
        return false;
    }
    if (ok)
        return true;
    if (run.check.stale) {
        run.fail("the manifest is stale: the images hold writes of a run later than run " +
                 std::to_string(m.generation) + " it describes (a manifest restored, or one that could not be "
                 "replaced); these are not faults of the driver");
    } else if (const uint64_t flips = run.tally.flips(); flips != 0) {
        // The drive passed on wrong data, which fails the run; whether the images hold it is not known.
        run.fail("the check read data that differ from what run " + std::to_string(m.generation) +
                 " left, while the fault rules flipped a byte of " + std::to_string(flips) +
                 " reads of the members: check the images again without the rules before anything else");
        return false;
    } else {
        run.fail("the images differ from what run " + std::to_string(m.generation) + " left on them" +
                 (flushes.empty() ? "" : "; in that run " + flushes + ": what their volatile caches held may not "
                                         "have reached the images"));
    }
    run.afresh = true;
    return false;
}

}  // namespace simmachine
