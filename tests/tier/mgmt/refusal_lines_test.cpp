// Every code of the management commands, walked from the code table, with values its options do not take
// (past each variant's range, and values no code takes) beside the usual ones, on the drive and with numbers
// that name nothing: a line that may change something and whose reply says it was refused, or that it did
// not do what it was asked, answers a non-zero status. A line that answers 0 acted: the operator's record
// takes it as run. The machine is one tiered drive the host reads; the lines
// that take things away run last, so the rest meet the drive, its devices and members in place (a refusal
// must answer non-zero whatever the machine holds).
#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "code_lines.h"
#include "mgmt_fixture.h"
#include "reply_reasons.h"
#include "ntkrnl.h"

namespace mgmt_test {
namespace {

using namespace codelines;

// Values no code takes for a count, a mode or a switch.
constexpr uint32_t kOddValues[] = {99, 0xFFFFFFEu};

// Lines that take the drive, its devices or its members away, or restart the engine, come last.
int rank(const Line& l) {
    if (l.command == 'd') return 3;
    switch (l.effect) {
    case QX_FX_REMOVES:
    case QX_FX_RESTART: return 2;
    case QX_FX_HOST:
    case QX_FX_SECTORS:
    case QX_FX_LEAVES: return 1;
    default: return 0;
    }
}

// The letters of `row` that take a value and name nothing.
std::vector<char> value_letters(char command, const qx_code_row& row) {
    std::vector<char> out;
    for (const char* o = row.options; *o; o++) {
        if (*o == ' ' || is_name(row, *o)) continue;
        if (*o == 'n' && qx_opt_reading_of(command, 'n', row.code).form == QX_OPT_NAME) continue;
        if (command == 'c' && (*o == 't' || *o == 'h' || *o == 'x')) continue;  // the target's letter
        out.push_back(*o);
    }
    return out;
}

// The lines of one row: its usual values, each variant's bounds and their neighbours, and odd values.
void row_lines(char command, const qx_code_row& row, State state, const Machine& m, std::vector<Line>* out) {
    std::vector<Choice> choices;
    for (const Choice& c : variant_choices(command, row))
        if (c.letter != 'f') choices.push_back(c);
    for (char letter : value_letters(command, row))
        for (uint32_t v : kOddValues) choices.push_back({letter, write_value(command, row.code, letter, v), v});
    for (int c = -1; c < (int)choices.size(); c++) {
        const Choice* choice = c < 0 ? nullptr : &choices[c];
        Line l;
        l.command = command;
        l.row = &row;
        l.state = state;
        l.force = false;
        l.rewrite = false;
        l.text = line_text(command, row, state, m, choice, false);
        l.effect = effect_of(row, choice, false);
        out->push_back(l);
    }
}

// Every row's lines on the drive the host reads, and with numbers that name nothing.
std::vector<Line> probe_lines(const Machine& m) {
    std::vector<Line> out;
    for (State state : {State::kOnline, State::kNothing})
        for (char command : {'g', 'r', 'i', 's', 'c', 'd'}) {
            const qx_code_table t = qx_code_table_of(command);
            for (uint32_t i = 0; i < t.count; i++)
                if (state != State::kNothing || has_names(t.rows[i])) row_lines(command, t.rows[i], state, m, &out);
        }
    std::stable_sort(out.begin(), out.end(), [](const Line& a, const Line& b) { return rank(a) < rank(b); });
    return out;
}

class RefusalLines : public MgmtTest {
  public:
    // A command that reads members without sleeping (the read check of 111) lets the clock move on as the
    // members' reads take time on a machine.
    void SetUp() override {
        MgmtTest::SetUp();
        NtkrnlEngineSleepHook = [] { sim::run_for(sim::kMillisecond / 10); };
    }
    void TearDown() override {
        NtkrnlEngineSleepHook = nullptr;
        MgmtTest::TearDown();
    }
};

TEST_F(RefusalLines, ARefusalNeverAnswersDone) {
    ASSERT_NO_FATAL_FAILURE(make_tiered_drive());
    tdisk* td = qx_get_configured_tdisk(z, 0);
    ASSERT_NE(td, nullptr);
    Machine m;
    m.lun = td->lun;
    m.tref = td->tref;
    m.member_name.assign(z->pdisks[m.member].name, strnlen(z->pdisks[m.member].name, sizeof z->pdisks[m.member].name));
    const char* show = getenv("PELLMOR_WALK_SHOW");
    uint32_t refused = 0, lines = 0;
    for (const Line& l : probe_lines(m)) {
        if (!z) break;  // an engine restart that did not come back is its own test's failure
        if (show) {
            printf("> %s\n", l.text.c_str());
            fflush(stdout);
        }
        const auto began = std::chrono::steady_clock::now();
        Reply r = send(l.text);
        const int32_t rc = last_rc;
        lines++;
        if (show)
            printf("%s => %d (%lld ms)\n%s", l.text.c_str(), rc,
                   (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                       .count(),
                   r.text.c_str());
        std::string which;
        // A report answers 0 whatever it said: the line changed nothing, and nothing takes it as a change.
        if (l.command == 'g' && l.effect == QX_FX_READS) continue;
        if (!says_refused(r.text, &which)) continue;
        refused++;
        EXPECT_NE(rc, 0) << l.text << " answered done, its reply says \"" << which << "\":\n" << r.text;
    }
    // The walk reached the codes' own checks, not only the option scan's.
    EXPECT_GT(refused, lines / 4);
}

// Codes no command's table has, among and past its own: a line of one runs nothing.
std::vector<Line> unknown_code_lines() {
    std::vector<Line> out;
    for (char command : {'g', 's', 'r', 'i'}) {
        const qx_code_table t = qx_code_table_of(command);
        int32_t hole = 1;
        while (qx_code_index(command, hole) >= 0) hole++;
        for (int32_t code : {hole, 300, 999}) {
            if (qx_code_index(command, code) >= 0) continue;
            Line l{};
            l.command = command;
            l.row = &t.rows[0];
            l.state = State::kOnline;
            l.effect = QX_FX_READS;
            l.text = std::string("-") + command + " c=" + std::to_string(code) + " t=0";
            out.push_back(l);
        }
    }
    return out;
}

// Each row's line with the options that name what it acts on left out (-g c=1): a line that names nothing.
std::vector<Line> unnamed_lines(const Machine& m) {
    std::vector<Line> out;
    for (char command : {'g', 'r', 'i', 's'}) {
        const qx_code_table t = qx_code_table_of(command);
        for (uint32_t i = 0; i < t.count; i++) {
            const qx_code_row& row = t.rows[i];
            if (!has_names(row)) continue;
            Line l{};
            l.command = command;
            l.row = &row;
            l.state = State::kNothing;
            l.effect = row.effect;
            l.text = std::string("-") + command + " c=" + std::to_string(row.code);
            for (const char* o = row.options; *o; o++)
                if (*o != ' ' && !is_name(row, *o) && *o != 'n') l.text += std::string(" ") + *o + value_of(command, row, *o, State::kOnline, m);
            out.push_back(l);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Line& a, const Line& b) { return rank(a) < rank(b); });
    return out;
}

// The lines of the class, with what each answered: a refusal (a status) whose reply gives no reason, or a
// line answered 0 that said nothing (it did nothing the operator can tell, or nothing at all).
class EveryAnswer : public RefusalLines {
  public:
    std::string faults;
    void walk(const std::vector<Line>& lines) {
        const char* show = getenv("PELLMOR_WALK_SHOW");
        for (const Line& l : lines) {
            if (!z) break;
            Reply r = send(l.text);
            const int32_t rc = last_rc;
            if (show) printf("%s => %d\n%s", l.text.c_str(), rc, r.text.c_str());
            if (rc != 0 && !gives_reason(r.text))
                faults += l.text + " [" + to_string(l.state) + "] refused (" + std::to_string(rc) + ") without a reason: " + r.text + "\n";
            if (rc == 0 && !says_something(r.text)) faults += l.text + " [" + to_string(l.state) + "] answered 0 and said nothing\n";
        }
    }
    Machine machine() {
        tdisk* td = qx_get_configured_tdisk(z, 0);
        EXPECT_NE(td, nullptr);
        Machine m;
        m.lun = td ? td->lun : 0;
        m.tref = td ? td->tref : 0;
        m.member_name.assign(z->pdisks[m.member].name, strnlen(z->pdisks[m.member].name, sizeof z->pdisks[m.member].name));
        return m;
    }
};

// Every line of every code (its usual values, its variants' bounds, odd values; on the drive the host reads,
// with numbers that name nothing, with its names left out, and codes no table has): a refused line gives the
// reason that holds beside its status, and a line answered 0 says what it did or reports something.
TEST_F(EveryAnswer, ARefusalSaysWhyAndADoneLineSaysWhat) {
    ASSERT_NO_FATAL_FAILURE(make_tiered_drive());
    const Machine m = machine();
    walk(unknown_code_lines());
    walk(unnamed_lines(m));
    walk(probe_lines(m));
    EXPECT_EQ(faults, "");
}

// The same with the drive taken off the host first: the lines an online refusal sends the operator to.
TEST_F(EveryAnswer, OfflineToo) {
    ASSERT_NO_FATAL_FAILURE(make_tiered_drive());
    const Machine m = machine();
    ASSERT_EQ((send("-s c=121 t=0"), last_rc), 0);
    std::vector<Line> lines;
    for (Line l : probe_lines(m))
        if (l.state == State::kOnline) {
            l.state = State::kOffline;
            lines.push_back(l);
        }
    walk(lines);
    EXPECT_EQ(faults, "");
}

// The scan pass that get 46 runs with s=3 moves pages: declared so, and the line answers what it did.
TEST_F(RefusalLines, TheScanPassOfAReportIsDeclared) {
    const qx_code_row* row = qx_code_row_of('g', 46);
    ASSERT_NE(row, nullptr);
    for (uint32_t s : {0u, 1u, 2u, 3u, 4u}) {
        const qx_effect fx = qx_line_effect(*row, [s](char letter) { return letter == 's' ? s : QX_VALUE_ANY; });
        EXPECT_EQ(fx, s == 3 ? QX_FX_PLACES : QX_FX_READS) << s;
    }
    ASSERT_NO_FATAL_FAILURE(make_tiered_drive());
    Reply r = send("-g c=46 t=0 s=3");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_NE(r.text.find("Running full scan ...\n"), std::string::npos) << r.text;
}

}  // namespace
}  // namespace mgmt_test
