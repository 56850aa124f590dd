// The walk of the controllers' life: for each kind of controller, every event of its life (failed
// starts, stops, removals, restarts, hibernation, the last controller leaving), the start's allocations
// failing one at a time, and requests out at the stops. Each cell runs on a machine of its own in a child
// process, so that a cell that crashes (a freed extension read) is one failed cell among the others. The
// walk prints, per kind, each event held or failed with the first failing check. CI runs a sample of each
// kind; PELLMOR_SWEEP above 1 walks the whole space (PELLMOR_WALK_JOBS cells at once, by default half the
// processors).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "lifecycle_walk.h"
#include "sweep.h"

using namespace lifewalk;

namespace {

constexpr unsigned kCellSeconds = 180;  // real time a cell may take before it counts as hung
constexpr size_t kDetailBytes = 400;
constexpr size_t kProgressCells = 100;  // a long walk says how far it got
// CI's sample of a restart's allocations: one that fails the controller driver's own creation step.
constexpr uint32_t kSampleAlloc = 2;
// And of a start's: one of the passive initialisation's, after the controller's entry in the table.
constexpr uint32_t kPassiveAlloc = 7;

// ---- a cell in a child process ------------------------------------------------------------------------
std::string encode(const Outcome& o)
{
    std::string detail = o.detail.substr(0, kDetailBytes);
    for (char& ch : detail) ch = ch == '\n' ? ' ' : ch;
    return std::string(o.held ? "1" : "0") + "\n" + o.check + "\n" + detail + "\n";
}

Outcome decode(const std::string& text)
{
    Outcome o;
    std::istringstream in(text);
    std::string flags;
    std::getline(in, flags);
    std::getline(in, o.check);
    std::getline(in, o.detail);
    o.held = flags == "1";
    return o;
}

// What a child that died said on its way: the sanitizer's error and the first frame in the driver.
std::string crashText(const std::string& errPath, int status)
{
    std::ifstream in(errPath);
    std::string line, error, frame;
    while (std::getline(in, line)) {
        if (error.empty() && line.find("ERROR: AddressSanitizer") != std::string::npos) error = line.substr(line.find("ERROR:"));
        if (!error.empty() && frame.empty() && line.find(" in ") != std::string::npos &&
            (line.find("/virtmini/") != std::string::npos || line.find("/nvme/") != std::string::npos ||
             line.find("/ahci/") != std::string::npos || line.find("/tier/") != std::string::npos)) {
            frame = line.substr(line.find(" in ") + 4);
        }
    }
    for (const char* cut : {" on address", " on unknown", " at pc"}) {
        if (error.find(cut) != std::string::npos) error = error.substr(0, error.find(cut));
    }
    std::string text = error.empty() ? "killed by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                     : error;
    if (!frame.empty()) {
        const size_t slash = frame.rfind('/');
        const size_t space = frame.find(' ');
        text += " in " + frame.substr(0, space) + (slash != std::string::npos ? " " + frame.substr(slash + 1) : "");
    }
    return text;
}

struct Child {
    pid_t pid = -1;
    int pipe = -1;
    std::string errPath;
    std::string said;
    size_t index = 0;
};

Child spawnCell(const Cell& cell, const Prepared& prepared, size_t index)
{
    Child child;
    child.index = index;
    int fds[2];
    if (::pipe(fds) != 0) return child;
    const char* tmp = std::getenv("TMPDIR");
    std::string pathTemplate = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/lifewalk.XXXXXX";
    const int errFd = mkstemp(pathTemplate.data());
    child.errPath = pathTemplate;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (errFd >= 0) dup2(errFd, STDERR_FILENO);
        alarm(kCellSeconds);
        auto say = [&](const std::string& text) { return ::write(fds[1], text.data(), text.size()) == ssize_t(text.size()); };
        const std::string text = encode(runCell(cell, prepared, [&](bool reached) { say(reached ? "A1\n" : "A0\n"); }));
        _exit(say(text) ? 0 : 1);
    }
    ::close(fds[1]);
    if (errFd >= 0) ::close(errFd);
    child.pid = pid;
    child.pipe = fds[0];
    return child;
}

Outcome reap(Child& child)
{
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.pipe, buffer, sizeof buffer)) > 0;) child.said.append(buffer, size_t(n));
    ::close(child.pipe);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // The word the child sent as its failing allocation's start ended, then the outcome.
    bool allocTried = false, allocReached = false;
    if (child.said.rfind("A", 0) == 0 && child.said.size() >= 3) {
        allocTried = true;
        allocReached = child.said[1] == '1';
        child.said.erase(0, 3);
    }
    Outcome o;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !child.said.empty()) {
        o = decode(child.said);
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        o.check = "hang";
        o.detail = "no end after " + std::to_string(kCellSeconds) + " s";
    } else {
        o.check = "crash";
        o.detail = crashText(child.errPath, status);
    }
    std::remove(child.errPath.c_str());
    o.allocTried = allocTried;
    o.allocReached = allocReached;
    return o;
}

uint32_t jobs()
{
    if (const char* v = std::getenv("PELLMOR_WALK_JOBS")) {
        const long n = std::strtol(v, nullptr, 10);
        if (n >= 1 && n <= 64) return uint32_t(n);
    }
    return pellmor::sweep_factor() > 1 ? std::max(1u, std::thread::hardware_concurrency() / 2) : 1;
}

// PELLMOR_WALK_ALLOCS=0 leaves the failing allocations out of the whole space (a quicker look at the rest).
bool walkAllocations()
{
    const char* v = std::getenv("PELLMOR_WALK_ALLOCS");
    return v == nullptr || std::string(v) != "0";
}

// ---- the space -----------------------------------------------------------------------------------------
// A line of cells that differ only in the failing allocation: walked from 1 up until a start makes fewer.
struct Line {
    Kind kind;
    Event event;
    bool outstanding;
    bool plain;                      // the cell without a failing allocation
    uint32_t firstAlloc, lastAlloc;  // failing allocations tried; lastAlloc 0: none, UINT32_MAX: every one
};

std::vector<Line> space(Kind kind, bool whole)
{
    std::vector<Line> lines;
    for (uint32_t e = 0; e < uint32_t(Event::kCount); ++e) {
        const Event event = Event(e);
        if (!applies(kind, event)) continue;
        for (bool out : {false, true}) {
            if (out && !stopsController(event)) continue;
            // The failing allocation is the start's, after the stop: the requests out at it add nothing.
            const bool allocs = startsController(event) && whole && walkAllocations() && !out;
            lines.push_back({kind, event, out, true, 1, allocs ? UINT32_MAX : 0});
        }
    }
    return lines;
}

// CI's sample: the events where each kind's pointers went stale on main, and a stop with requests out.
struct SampleCell {
    Kind kind;
    Event event;
    bool outstanding;
    uint32_t alloc;
};
const SampleCell kSample[] = {
    {Kind::kTiering, Event::kNeverReady, false, 0},      {Kind::kTiering, Event::kStopRestart, false, 0},
    {Kind::kTiering, Event::kHeldD3Surprise, false, 0},
    {Kind::kPassThrough, Event::kRemoval, false, 0},     {Kind::kPassThrough, Event::kSmallTransfer, false, 0},
    {Kind::kPassThrough, Event::kStart, false, kPassiveAlloc},
    {Kind::kAhci, Event::kRemoval, true, 0},             {Kind::kAhci, Event::kRestart, false, kSampleAlloc},
    {Kind::kDump, Event::kStart, false, 0},              {Kind::kDump, Event::kRemoval, false, 0},
};

std::vector<Line> sample(Kind kind)
{
    std::vector<Line> lines;
    for (const SampleCell& c : kSample) {
        if (c.kind == kind) lines.push_back({kind, c.event, c.outstanding, c.alloc == 0, c.alloc, c.alloc});
    }
    return lines;
}

// The failing allocations of a start: every one of the first kDenseAllocs times the sweep factor, then
// gaps that grow with the count (the maker's drive's start makes thousands, most of them the engine's
// tables of a few kinds).
constexpr uint32_t kDenseAllocs = 64;
constexpr uint32_t kGapDivisor = 8;

uint32_t allocAfter(uint32_t n)
{
    const uint32_t factor = pellmor::sweep_factor();
    return n < kDenseAllocs * factor ? n + 1 : n + std::max(1u, n / (kGapDivisor * factor));
}

struct Result {
    Cell cell;
    Outcome outcome;
};

// Runs the lines' cells, `jobs` at once; a line's allocations stop at the first start that does not reach
// its failing one (or never runs it).
std::vector<Result> walk(const std::vector<Line>& lines, const Prepared& prepared)
{
    struct Pending {
        Cell cell;
        size_t line;
    };
    std::vector<Result> results;
    std::vector<uint32_t> nextAlloc(lines.size()), endAlloc(lines.size());
    std::vector<bool> untried(lines.size());  // the line's start never ran: a check failed before it
    std::deque<Pending> queue;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].plain) queue.push_back({Cell{lines[i].kind, lines[i].event, 0, lines[i].outstanding}, i});
        nextAlloc[i] = lines[i].firstAlloc;
        endAlloc[i] = lines[i].lastAlloc;
    }
    std::vector<std::pair<Child, Pending>> running;
    const uint32_t limit = jobs();
    auto feed = [&]() {
        // Allocation cells follow their line's plain cell, so that a line ends before it is fed far ahead.
        for (size_t i = 0; i < lines.size() && queue.size() + running.size() < limit; ++i) {
            if (nextAlloc[i] >= 1 && nextAlloc[i] <= endAlloc[i]) {
                queue.push_back({Cell{lines[i].kind, lines[i].event, nextAlloc[i], lines[i].outstanding}, i});
                nextAlloc[i] = allocAfter(nextAlloc[i]);
            }
        }
    };
    for (;;) {
        feed();
        if (queue.empty() && running.empty()) break;
        while (!queue.empty() && running.size() < limit) {
            Pending p = queue.front();
            queue.pop_front();
            if (p.cell.alloc > endAlloc[p.line]) continue;
            running.push_back({spawnCell(p.cell, prepared, results.size()), p});
        }
        if (running.empty()) continue;
        std::vector<pollfd> fds;
        for (auto& r : running) fds.push_back({r.first.pipe, POLLIN | POLLHUP, 0});
        ::poll(fds.data(), fds.size(), -1);
        for (size_t k = 0; k < running.size();) {
            if (fds[k].revents == 0) {
                ++k;
                continue;
            }
            Outcome o = reap(running[k].first);
            const Pending p = running[k].second;
            running.erase(running.begin() + long(k));
            fds.erase(fds.begin() + long(k));
            if (p.cell.alloc != 0 && !(o.allocTried && o.allocReached)) {
                untried[p.line] = untried[p.line] || !o.allocTried;
                endAlloc[p.line] = std::min(endAlloc[p.line], p.cell.alloc - 1);
                continue;
            }
            if (p.cell.alloc > endAlloc[p.line]) continue;
            results.push_back({p.cell, o});
            if (results.size() % kProgressCells == 0) {
                std::printf("  ... %zu cells\n", results.size());
                std::fflush(stdout);
            }
        }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].lastAlloc != UINT32_MAX) continue;
        if (untried[i]) {
            std::printf("  %s: its start never ran (a check failed before it)\n", eventName(lines[i].event));
        } else {
            std::printf("  %s: its start made %u allocations or a few more\n", eventName(lines[i].event), endAlloc[i]);
        }
    }
    std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
        return std::make_tuple(a.cell.event, a.cell.outstanding, a.cell.alloc) <
               std::make_tuple(b.cell.event, b.cell.outstanding, b.cell.alloc);
    });
    return results;
}

// ---- verdict and table -----------------------------------------------------------------------------------
void walkKind(Kind kind)
{
    static const Prepared prepared = prepareDrive();
    ASSERT_NE(prepared.medium, nullptr) << "the maker's drive was not made";
    const bool whole = pellmor::sweep_factor() > 1;
    const auto began = std::chrono::steady_clock::now();
    const std::vector<Result> results = walk(whole ? space(kind, true) : sample(kind), prepared);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::map<Event, std::pair<uint32_t, std::string>> row;  // cells, first failure
    std::vector<std::string> wrong;
    for (const Result& r : results) {
        auto& [cells, first] = row[r.cell.event];
        ++cells;
        const Outcome& o = r.outcome;
        if (o.held) continue;
        if (first.empty()) first = o.check + (r.cell.alloc != 0 ? " (alloc " + std::to_string(r.cell.alloc) + ")" : "") +
                                   (r.cell.outstanding ? " (out)" : "");
        wrong.push_back(cellName(r.cell) + ": fails " + o.check + ": " + o.detail);
    }
    std::printf("lifecycle walk, %s: %zu cells in %.1f s (%s)\n", kindName(kind), results.size(), seconds,
                whole ? "the whole space" : "CI's sample");
    for (uint32_t e = 0; e < uint32_t(Event::kCount); ++e) {
        const Event event = Event(e);
        if (!applies(kind, event)) {
            std::printf("  %-18s n/a\n", eventName(event));
            continue;
        }
        auto it = row.find(event);
        if (it == row.end()) continue;
        std::printf("  %-18s %4u cells  %s\n", eventName(event), it->second.first,
                    it->second.second.empty() ? "held" : ("failed: " + it->second.second).c_str());
    }
    for (const Result& r : results) {
        if (!r.outcome.held) std::printf("    %s: %s: %s\n", cellName(r.cell).c_str(), r.outcome.check.c_str(), r.outcome.detail.c_str());
    }
    for (const std::string& w : wrong) ADD_FAILURE() << w;
}

}  // namespace

TEST(LifecycleWalk, TieringNvme) { walkKind(Kind::kTiering); }
TEST(LifecycleWalk, PassThroughNvme) { walkKind(Kind::kPassThrough); }
TEST(LifecycleWalk, Ahci) { walkKind(Kind::kAhci); }
TEST(LifecycleWalk, DumpStack) { walkKind(Kind::kDump); }
