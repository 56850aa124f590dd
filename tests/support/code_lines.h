// Command lines made from the driver's code table (tier/mgmt/qx_code_table.h): for each code of a command,
// and each value of an option that changes what the code does, a line that makes the code act on the
// drive, tier device, member or host LUN a machine has (or on numbers that name nothing there), with or
// without f. A code the table gains gets its lines without anyone listing it; the few codes that need other
// values than their options' usual ones to act, or whose handler does something else for another value of
// an option, say so here.
//
// A machine of several things gives one set of names for each (its drive, a tier device, a member, the
// LUN...): the lines of each set that differ from the others' are all walked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qx_code_table.h"
#include "qx_opt_walk.h"

namespace codelines {

// What the line names: the machine's own (on the host, or taken off it first) or numbers that name
// nothing.
enum class State { kOnline, kOffline, kNothing };
inline const char* to_string(State s) {
    return s == State::kOnline ? "online" : s == State::kOffline ? "offline" : "nothing";
}

// The names on the machine a line is made for: one thing of the machine (a drive, a tier device and its
// LUN, a member) and the names that go with it.
struct Machine {
    uint32_t drive = 0;
    uint32_t vdisk = 1;   // a tier device of the drive
    uint32_t member = 1;  // a member holding one of its tier devices
    uint32_t lun = 0;     // the drive's host LUN
    uint32_t tref = 0;    // the drive's reference
    std::string member_name;
    std::string members = "0,1";  // a create's member list
    std::string vdisks = "0,1";   // a create's tier-device list
    // Every drive of the machine: an option that names a drive beside the member or device the line names
    // takes each (empty: `drive` alone).
    std::vector<uint32_t> drives;
    std::string what;  // what the names stand for, as a line shows it ("tDrive 1")
    // The lines that take what the names stand for off the host (the offline state); empty: its drive's.
    std::vector<std::string> offline;
    bool on_host = true;  // false: nothing of it is on the host (no offline state)
    // Room for a new tier device on the member (sectors; none: a create takes the usual base and size).
    uint64_t free_base = 0, free_sectors = 0;

    std::vector<std::string> offline_lines() const {
        if (!offline.empty()) return offline;
        return {"-s c=121 t=" + std::to_string(drive)};
    }
};

// Numbers that name nothing on a machine of a few drives.
constexpr uint32_t kNoDrive = 5, kNoVdisk = 9, kNoMember = 99, kNoLun = 5, kNoRef = 0xDEAD;

struct Line {
    char command;
    const qx_code_row* row;
    std::string text;  // the whole line
    qx_effect effect;  // what the table declares for the options the line gives
    State state;
    bool force;
    bool rewrite;         // a metadata write (-s c=99) before the machine restarts
    uint32_t machine = 0;  // the set of names it was made from (its index)
    std::string what;      // what they stand for
};

inline std::string describe(const Line& l) {
    return l.text + " [" + to_string(l.state) + (l.what.empty() ? "" : ", " + l.what) +
           (l.rewrite ? ", then -s c=99" : "") + "]";
}

inline bool is_name(const qx_code_row& row, char letter) {
    switch (letter) {
    case 't': return row.names & QX_NAMES_T;
    case 'v': return row.names & QX_NAMES_V;
    case 'd': return row.names & QX_NAMES_D;
    case 'l': return row.names & QX_NAMES_L;
    case 's': return row.names & QX_NAMES_TREF;
    default: return false;
    }
}

inline bool has_names(const qx_code_row& row) {
    return row.names & (QX_NAMES_T | QX_NAMES_V | QX_NAMES_D | QX_NAMES_L | QX_NAMES_TREF);
}

// The value an option needs beyond its usual one for the code to act.
inline std::string overridden(char command, int32_t code, char letter) {
    struct Override {
        char command;
        int32_t code;
        char letter;
        const char* value;
    } const kOverrides[] = {
        {'s', 81, 's', "171"},   {'s', 81, 'n', "8"},      {'s', 152, 's', "4000"}, {'s', 92, 'm', "15"},
        {'s', 97, 's', "0"},     {'s', 85, 'm', "0"},      {'s', 86, 'm', "0"},     {'s', 85, 'e', "4"},
        {'s', 86, 'e', "4"},     {'s', 85, 'n', "3"},      {'s', 86, 'n', "3"},     {'s', 147, 'b', "2"},
        {'s', 200, 's', "0"},    {'s', 200, 'e', "8192"},  {'s', 414, 's', "0"},    {'s', 414, 'e', "8"},
        {'s', 111, 's', "5"},    {'s', 111, 'm', "0"},     {'s', 251, 'm', "1"},    {'s', 87, 's', "6"},
        {'s', 88, 's', "1"},     {'s', 188, 's', "1"},     {'s', 8, 's', "1000"},   {'s', 149, 's', "128"},
        {'s', 145, 's', "4096"}, {'s', 112, 's', "4096"},  {'s', 113, 's', "4096"}, {'s', 114, 's', "2"},
        {'s', 119, 's', "1000"}, {'s', 5, 's', "15"},      {'s', 0, 's', "0"},      {'s', 80, 'p', "1"},
        {'s', 80, 'e', "2"},     {'s', 80, 's', "0"},      {'s', 105, 's', "5"},    {'s', 404, 's', "240"},
        {'s', 406, 's', "255"},  {'s', 405, 's', "0"},     {'r', 8, 's', "0"},      {'r', 22, 's', "0"},
        {'c', QX_TARGET_TDISK, 'm', "32"}, {'c', QX_TARGET_VDISK, 'r', "15"}, {'c', QX_TARGET_TDISK_PDISKS, 'i', "0"},
    };
    for (const Override& o : kOverrides)
        if (o.command == command && o.code == code && o.letter == letter) return o.value;
    return "";
}

// Values of an option beside its usual one where the handler does something else for them (each a line
// of its own), written as the option reads them; the option need not be one the row lists. kEachDrive
// stands for every drive of the machine, kTheMember for the member the names give.
constexpr const char* kEachDrive = "*t";
constexpr const char* kTheMember = "*d";
struct MoreValues {
    char command;
    int32_t code;
    char letter;
    std::vector<const char*> values;
};
inline const std::vector<MoreValues>& more_values() {
    static const std::vector<MoreValues> kMore = {
        // Engine: the mode every drive's requests take, and the defaults the metadata and host paths read.
        {'s', 0, 's', {"1"}},
        {'s', 5, 's', {"32"}},
        {'s', 108, 's', {"0"}},
        {'s', 109, 's', {"0"}},
        {'s', 134, 's', {"0", "200", "10000"}},
        {'s', 136, 's', {"0", "512", "4096", "131072"}},
        {'s', 137, 's', {"0"}},
        {'s', 138, 's', {"0", "16", "4096"}},
        {'s', 182, 's', {"0", "2"}},
        {'s', 185, 's', {"0", "512", "4096"}},
        // Promotion of a drive: on and off, the host path's look-ahead and RAM cache, immediate promotes.
        {'s', 46, 's', {"0"}},
        {'s', 50, 's', {"0"}},
        {'s', 129, 's', {"0"}},
        {'s', 143, 's', {"0"}},
        {'s', 179, 's', {"0"}},
        // A drive: its init mode, migrations, mode, map lock, disk type, page and transfer sizes, map load.
        {'s', 87, 's', {"0", "1", "7", "13"}},
        {'s', 88, 's', {"0", "2"}},
        {'s', 89, 's', {"0", "1", "2"}},
        {'s', 92, 'm', {"32", "48"}},
        {'s', 145, 's', {"512", "2097152"}},
        {'s', 149, 's', {"64", "8192"}},
        {'s', 175, 's', {"0", "1"}},
        {'s', 183, 's', {"0", "1", "2"}},
        {'s', 188, 's', {"0", "2"}},
        {'s', 189, 's', {"0", "1", "2"}},
        {'s', 241, 's', {"0", "1"}},
        {'s', 246, 'm', {"1"}},
        {'s', 246, 'b', {"800"}},
        // Members: geometry, map offsets, remap, the place of another drive's map, secondary preferences.
        {'s', 112, 's', {"512"}},
        {'s', 113, 's', {"512"}},
        {'s', 114, 's', {"1", "16"}},
        {'s', 115, 's', {"0", "1"}},
        {'s', 116, 's', {"0", "1"}},
        {'s', 165, 's', {"0", "512", "4096"}},
        {'s', 166, 't', {kEachDrive}},
        {'s', 169, 's', {"0", "1"}},
        {'s', 251, 'm', {"0"}},
        {'s', 252, 's', {"0", "1"}},
        {'s', 254, 'b', {"0", "1", "FFFFFFFE"}},
        // Tier devices: growth by another size, tier number.
        {'s', 152, 's', {"800"}},
        {'s', 153, 's', {"0", "1"}},
        // Tests: another map-entry flag (tier 1, locked), counters of both kinds, the read check's mode, a
        // drive's status and slot word.
        {'s', 80, 's', {"2", "8"}},
        {'s', 93, 'm', {"0", "1", "2"}},
        {'s', 111, 'm', {"1"}},
        {'s', 404, 's', {"1", "254"}},
        {'s', 406, 's', {"0", "1"}},
        // Reset: other layouts of the map, the zeroed map written to a member.
        {'r', 8, 's', {"1", "6"}},
        {'r', 11, 'd', {kTheMember}},
        // Init: the other boot image, and none.
        {'i', 3, 'm', {"0", "2"}},
        // Create: other drive modes and init modes; a tier device of another size, or at a base (0: where
        // another device lies).
        {'c', QX_TARGET_TDISK, 'm', {"15", "48"}},
        {'c', QX_TARGET_TDISK, 'i', {"0", "1"}},
        {'c', QX_TARGET_VDISK, 'r', {"31"}},
        {'c', QX_TARGET_VDISK, 's', {"800"}},
        {'c', QX_TARGET_VDISK, 'b', {"0"}},
        {'c', QX_TARGET_TDISK_PDISKS, 'i', {"1", "2"}},
        {'c', QX_TARGET_TDISK_PDISKS, 'm', {"15", "32"}},
        // Delete: a drive with its tier devices kept, and with its members cleared; a member removed.
        {'d', QX_TARGET_TDISK, 's', {"0", "2"}},
        {'d', QX_TARGET_DEL_PDISK, 's', {"0"}},
    };
    return kMore;
}

// "=value" for option `letter` (empty for a flag).
inline std::string value_of(char command, const qx_code_row& row, char letter, State state, const Machine& m) {
    const bool nothing = state == State::kNothing && is_name(row, letter);
    if (command == 'c') {
        const bool list = row.code != QX_TARGET_VDISK && row.code != QX_TARGET_HYBRID;
        if (letter == 'v') return row.code == QX_TARGET_VDISK ? "" : nothing ? "=9,10" : "=" + m.vdisks;
        if (letter == 'd') return nothing ? "=99" : list ? "=" + m.members : "=" + std::to_string(m.member);
        if (letter == 't' || letter == 'h' || letter == 'x') return "";
    }
    if (std::string o = overridden(command, row.code, letter); !o.empty()) return "=" + o;
    switch (letter) {
    case 't': return "=" + std::to_string(nothing ? kNoDrive : m.drive);
    case 'v': return is_name(row, 'v') ? "=" + std::to_string(nothing ? kNoVdisk : m.vdisk) : "=0";
    case 'd': return "=" + std::to_string(nothing ? kNoMember : m.member);
    case 'l': return "=" + std::to_string(nothing ? kNoLun : m.lun);
    case 's': {
        if (!is_name(row, 's')) return "=1";
        char b[16];
        snprintf(b, sizeof b, "=%X", nothing ? kNoRef : m.tref);
        return b;
    }
    case 'n': return qx_opt_reading_of(command, 'n', row.code).form == QX_OPT_NAME ? "=WALK" : "=1";
    case 'm': return "=1";
    default: return "=0";
    }
}

// A choice of one option's value beside the row's usual line: the letter (0 none), its value as the line
// gives it and as the driver reads it.
struct Choice {
    char letter = 0;
    std::string text;
    uint32_t value = 0;
};

// The pseudo-choice of a row that takes its member by name: n= in place of d=.
constexpr char kByName = 'N';

// A value as option `letter` of the code reads it.
inline uint32_t read_value(char command, int32_t code, char letter, const std::string& text) {
    const qx_num_field f = qx_opt_reading_of(command, letter, code).field;
    const bool hex = f == QX_NUM_HEX32 || f == QX_NUM_HEX64;
    return (uint32_t)std::stoull(text, nullptr, hex ? 16 : 10);
}

inline std::string write_value(char command, int32_t code, char letter, uint32_t value) {
    const qx_num_field f = qx_opt_reading_of(command, letter, code).field;
    char b[16];
    snprintf(b, sizeof b, f == QX_NUM_HEX32 || f == QX_NUM_HEX64 ? "%X" : "%u", value);
    return b;
}

// The values a variant's letter takes: each variant's bounds and their neighbours.
inline std::vector<Choice> variant_choices(char command, const qx_code_row& row) {
    std::vector<Choice> out;
    for (const qx_code_variant& v : row.variants) {
        if (v.letter == 0 || v.letter == 'f') continue;
        for (uint64_t x : {(uint64_t)v.lo - 1, (uint64_t)v.lo, (uint64_t)v.hi + 1}) {
            if (x > 0xFFFFFFFEull || (v.lo == 0 && x == 0xFFFFFFFFull)) continue;
            bool seen = false;
            for (const Choice& o : out) seen = seen || (o.letter == v.letter && o.value == (uint32_t)x);
            if (!seen) out.push_back({v.letter, write_value(command, row.code, v.letter, (uint32_t)x), (uint32_t)x});
        }
    }
    return out;
}

// The choices of a row on machine `m`: the variants', the more values', and n= for a row that names a
// member by name.
inline std::vector<Choice> choices_of(char command, const qx_code_row& row, const Machine& m) {
    std::vector<Choice> out = variant_choices(command, row);
    for (const MoreValues& more : more_values()) {
        if (more.command != command || more.code != row.code) continue;
        for (const char* v : more.values) {
            std::vector<std::string> texts;
            if (std::string(v) == kEachDrive) {
                for (uint32_t t : m.drives) texts.push_back(std::to_string(t));
            } else if (std::string(v) == kTheMember) {
                texts.push_back(std::to_string(m.member));
            } else {
                texts.push_back(v);
            }
            // A value the row's own line gives already adds nothing.
            const bool listed = strchr(row.options, more.letter) != nullptr;
            for (const std::string& t : texts)
                if (!listed || value_of(command, row, more.letter, State::kOnline, m) != "=" + t)
                    out.push_back({more.letter, t, read_value(command, row.code, more.letter, t)});
        }
    }
    if (row.names & QX_NAMES_N) out.push_back({kByName, "", 0});
    return out;
}

inline qx_effect effect_of(const qx_code_row& row, const Choice* choice, bool force) {
    for (const qx_code_variant& v : row.variants) {
        if (v.letter == 0) continue;
        const bool chosen = choice && v.letter == choice->letter && choice->value >= v.lo && choice->value <= v.hi;
        if (v.letter == 'f' ? force : chosen) return v.effect;
    }
    return row.effect;
}

// Options a line of the row takes beside the row's own to act on the machine: a new tier device placed in
// the member's free space (its usual base is the member's start).
inline std::vector<std::pair<char, std::string>> placed(char command, const qx_code_row& row, const Machine& m) {
    if (command != 'c' || row.code != QX_TARGET_VDISK || m.free_sectors == 0) return {};
    char b[24], s[24];
    snprintf(b, sizeof b, "%llX", (unsigned long long)m.free_base);
    snprintf(s, sizeof s, "%llX", (unsigned long long)m.free_sectors);
    return {{'b', b}, {'s', s}};
}

inline std::string line_text(char command, const qx_code_row& row, State state, const Machine& m, const Choice* choice,
                             bool force) {
    std::string text = std::string("-") + command, name;
    if (command != 'c' && command != 'd') text += " c=" + std::to_string(row.code);
    const bool by_name = choice && choice->letter == kByName;
    for (const char* o = row.options; *o; o++) {
        if (*o == ' ' || (choice && choice->letter == *o) || (by_name && *o == 'd')) continue;
        const std::string option = std::string(" ") + *o + value_of(command, row, *o, state, m);
        // A name takes the rest of the line: it comes last.
        if (*o == 'n' && qx_opt_reading_of(command, 'n', row.code).form == QX_OPT_NAME) name = option;
        else text += option;
    }
    for (const auto& [letter, value] : placed(command, row, m))
        if (!choice || choice->letter != letter) text += std::string(" ") + letter + "=" + value;
    if (choice && !by_name) {
        // A member the choice gives is named as the state names it.
        const bool nothing = state == State::kNothing && choice->letter == 'd';
        text += std::string(" ") + choice->letter + "=" + (nothing ? std::to_string(kNoMember) : choice->text);
    }
    if (force) text += " f";
    if (by_name) name = " n=" + (state == State::kNothing ? std::string("NOSUCHDISK") : m.member_name);
    return text + name;
}

// The choices of a row on any of the machines, by their text, and for each machine the ones it gives.
struct RowChoices {
    std::vector<Choice> all;
    std::vector<std::vector<Choice>> given;
    bool gives(uint32_t machine, const Choice* c) const {
        if (!c) return true;
        for (const Choice& o : given[machine])
            if (o.letter == c->letter && o.text == c->text) return true;
        return false;
    }
};
inline RowChoices row_choices(char command, const qx_code_row& row, const std::vector<Machine>& machines) {
    RowChoices out;
    for (const Machine& m : machines) {
        out.given.push_back(choices_of(command, row, m));
        for (const Choice& c : out.given.back()) {
            bool seen = false;
            for (const Choice& o : out.all) seen = seen || (o.letter == c.letter && o.text == c.text);
            if (!seen) out.all.push_back(c);
        }
    }
    return out;
}

// The machines whose lines of a row, choice and state differ (in their text, or in what the offline state
// takes off the host): the first machine of each.
inline std::vector<uint32_t> distinct_machines(char command, const qx_code_row& row, State st, const Choice* choice,
                                               const std::vector<Machine>& machines, const RowChoices& choices) {
    std::vector<std::string> keys;
    std::vector<uint32_t> out;
    for (uint32_t k = 0; k < machines.size(); k++) {
        if ((st == State::kOffline && !machines[k].on_host) || !choices.gives(k, choice)) continue;
        std::string key = line_text(command, row, st, machines[k], choice, false);
        if (st == State::kOffline)
            for (const std::string& o : machines[k].offline_lines()) key += "|" + o;
        bool seen = false;
        for (const std::string& e : keys) seen = seen || e == key;
        if (seen) continue;
        keys.push_back(key);
        out.push_back(k);
    }
    return out;
}

// The states the sample walks a row's line in: a line that only reads on the drive the host reads alone; a
// line that changes settings, and each choice's line, in one state drawn; any other line in each.
inline std::vector<State> sample_states(const qx_code_row& row, const Choice* choice, const std::vector<State>& states,
                                        uint32_t draw) {
    const qx_effect fx = effect_of(row, choice && choice->letter != kByName ? choice : nullptr, false);
    std::vector<State> named;
    for (State st : states)
        if (st != State::kNothing || has_names(row)) named.push_back(st);
    if (fx == QX_FX_READS) return {State::kOnline};
    if ((choice || fx == QX_FX_SETTINGS) && !named.empty()) return {named[draw % named.size()]};
    return named;
}

// The lines of rows [first, end) of `command`'s table in `states`, for each machine's names (a line the
// same as an earlier one's, with the same things off the host, is left out): every row and option choice
// in every state, with all four f and restart combinations (`all`); or a sample drawn from `seed`: for each
// row and choice the states sample_states gives, and in each one machine's line with one combination.
inline std::vector<Line> lines_of(char command, uint32_t first, uint32_t end, const std::vector<Machine>& machines,
                                  uint32_t seed, bool all,
                                  std::vector<State> states = {State::kOnline, State::kOffline, State::kNothing}) {
    std::vector<Line> out;
    const qx_code_table t = qx_code_table_of(command);
    for (uint32_t i = first; i < end && i < t.count; i++) {
        const qx_code_row& row = t.rows[i];
        const RowChoices choices = row_choices(command, row, machines);
        for (int c = -1; c < (int)choices.all.size(); c++) {
            const Choice* choice = c < 0 ? nullptr : &choices.all[c];
            const uint32_t row_draw = (seed * 2246822519u) ^ (uint32_t)(row.code * 3266489917u + (c + 1) * 668265263u);
            for (State st : all ? states : sample_states(row, choice, states, row_draw)) {
                if (st == State::kNothing && !has_names(row)) continue;
                const std::vector<uint32_t> made = distinct_machines(command, row, st, choice, machines, choices);
                const uint32_t draw =
                    (seed * 2654435761u) ^ (uint32_t)(row.code * 40503u + (c + 1) * 977u + (int)st * 31u);
                for (uint32_t e = 0; e < made.size(); e++) {
                    if (!all && e != (draw >> 2) % made.size()) continue;
                    const Machine& m = machines[made[e]];
                    for (uint32_t combo = 0; combo < 4; combo++) {
                        if (!all && combo != draw % 4) continue;
                        Line l;
                        l.command = command;
                        l.row = &row;
                        l.state = st;
                        l.force = combo & 1;
                        l.rewrite = combo & 2;
                        l.text = line_text(command, row, st, m, choice, l.force);
                        l.effect = effect_of(row, choice && choice->letter != kByName ? choice : nullptr, l.force);
                        l.machine = made[e];
                        l.what = m.what;
                        // The sample takes a line that only reads on the drive the host reads alone.
                        if (!all && l.effect == QX_FX_READS && st != State::kOnline) continue;
                        out.push_back(l);
                    }
                }
            }
        }
    }
    return out;
}

inline std::vector<Line> lines_of(char command, uint32_t first, uint32_t end, const Machine& m, uint32_t seed, bool all,
                                  std::vector<State> states = {State::kOnline, State::kOffline, State::kNothing}) {
    return lines_of(command, first, end, std::vector<Machine>{m}, seed, all, std::move(states));
}

}  // namespace codelines
