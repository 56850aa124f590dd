// Command lines made from the driver's code table (tier/mgmt/qx_code_table.h): for each code of a command,
// and each value of an option that changes what the code does, a line that makes the code act on the
// drive, tier device, member or host LUN a machine has (or on numbers that name nothing there), with or
// without f. A code the table gains gets its lines without anyone listing it; the few codes that need other
// values than their options' usual ones to act say so here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qx_code_table.h"
#include "qx_opt_walk.h"

namespace codelines {

// What the line names: the machine's own (its drive online, or taken offline first) or numbers that name
// nothing.
enum class State { kOnline, kOffline, kNothing };
inline const char* to_string(State s) {
    return s == State::kOnline ? "online" : s == State::kOffline ? "offline" : "nothing";
}

// The names on the machine a line is made for.
struct Machine {
    uint32_t drive = 0;
    uint32_t vdisk = 1;   // a tier device of the drive
    uint32_t member = 1;  // a member holding one of its tier devices
    uint32_t lun = 0;     // the drive's host LUN
    uint32_t tref = 0;    // the drive's reference
    std::string member_name;
    std::string members = "0,1";  // a create's member list
    std::string vdisks = "0,1";   // a create's tier-device list
};

// Numbers that name nothing on a machine of one drive.
constexpr uint32_t kNoDrive = 5, kNoVdisk = 9, kNoMember = 99, kNoLun = 5, kNoRef = 0xDEAD;

struct Line {
    char command;
    const qx_code_row* row;
    std::string text;  // the whole line
    qx_effect effect;  // what the table declares for the options the line gives
    State state;
    bool force;
    bool rewrite;  // a metadata write (-s c=99) before the machine restarts
};

inline std::string describe(const Line& l) {
    return l.text + " [" + to_string(l.state) + (l.rewrite ? ", then -s c=99" : "") + "]";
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
        {'s', 86, 'e', "4"},     {'s', 85, 'n', "2"},      {'s', 86, 'n', "3"},     {'s', 147, 'b', "2"},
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

// The values a variant's letter takes: each variant's bounds and their neighbours.
inline std::vector<std::pair<char, uint32_t>> variant_choices(const qx_code_row& row) {
    std::vector<std::pair<char, uint32_t>> out;
    for (const qx_code_variant& v : row.variants) {
        if (v.letter == 0 || v.letter == 'f') continue;
        for (uint64_t x : {(uint64_t)v.lo - 1, (uint64_t)v.lo, (uint64_t)v.hi + 1}) {
            if (x > 0xFFFFFFFEull || (v.lo == 0 && x == 0xFFFFFFFFull)) continue;
            const std::pair<char, uint32_t> c{v.letter, (uint32_t)x};
            bool seen = false;
            for (const auto& o : out) seen = seen || o == c;
            if (!seen) out.push_back(c);
        }
    }
    return out;
}

inline qx_effect effect_of(const qx_code_row& row, char letter, uint32_t value, bool force) {
    for (const qx_code_variant& v : row.variants) {
        if (v.letter == 0) continue;
        if (v.letter == 'f' ? force : (v.letter == letter && value >= v.lo && value <= v.hi)) return v.effect;
    }
    return row.effect;
}

// The pseudo-choice of a row that takes its member by name: n= in place of d=.
constexpr char kByName = 'N';

inline std::string line_text(char command, const qx_code_row& row, State state, const Machine& m,
                             const std::pair<char, uint32_t>* choice, bool force) {
    std::string text = std::string("-") + command, name;
    if (command != 'c' && command != 'd') text += " c=" + std::to_string(row.code);
    const bool by_name = choice && choice->first == kByName;
    for (const char* o = row.options; *o; o++) {
        if (*o == ' ' || (choice && choice->first == *o) || (by_name && *o == 'd')) continue;
        const std::string option = std::string(" ") + *o + value_of(command, row, *o, state, m);
        // A name takes the rest of the line: it comes last.
        if (*o == 'n' && qx_opt_reading_of(command, 'n', row.code).form == QX_OPT_NAME) name = option;
        else text += option;
    }
    if (choice && !by_name) text += std::string(" ") + choice->first + "=" + std::to_string(choice->second);
    if (force) text += " f";
    if (by_name) name = " n=" + (state == State::kNothing ? std::string("NOSUCHDISK") : m.member_name);
    return text + name;
}

// The lines of rows [first, end) of `command`'s table in `states`: every row and option choice in every state,
// with all four f and restart combinations (`all`) or one drawn from `seed` for each.
inline std::vector<Line> lines_of(char command, uint32_t first, uint32_t end, const Machine& m, uint32_t seed, bool all,
                                  std::vector<State> states = {State::kOnline, State::kOffline, State::kNothing}) {
    std::vector<Line> out;
    const qx_code_table t = qx_code_table_of(command);
    for (uint32_t i = first; i < end && i < t.count; i++) {
        const qx_code_row& row = t.rows[i];
        std::vector<std::pair<char, uint32_t>> choices = variant_choices(row);
        if (row.names & QX_NAMES_N) choices.push_back({kByName, 0});
        for (int c = -1; c < (int)choices.size(); c++) {
            const std::pair<char, uint32_t>* choice = c < 0 ? nullptr : &choices[c];
            const bool valued = choice && choice->first != kByName;
            for (State st : states) {
                if (st == State::kNothing && !has_names(row)) continue;
                const uint32_t draw =
                    (seed * 2654435761u) ^ (uint32_t)(row.code * 40503u + (c + 1) * 977u + (int)st * 31u);
                for (uint32_t combo = 0; combo < 4; combo++) {
                    if (!all && combo != draw % 4) continue;
                    Line l;
                    l.command = command;
                    l.row = &row;
                    l.state = st;
                    l.force = combo & 1;
                    l.rewrite = combo & 2;
                    l.text = line_text(command, row, st, m, choice, l.force);
                    l.effect = effect_of(row, valued ? choice->first : 0, valued ? choice->second : 0, l.force);
                    out.push_back(l);
                }
            }
        }
    }
    return out;
}

}  // namespace codelines
