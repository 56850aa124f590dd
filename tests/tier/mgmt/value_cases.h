// Lines whose one value is digits followed by a character of another kind, over every option letter of
// each command that takes a number or a list, and each reading a code gives one: the driver refuses each
// line whole and qxmgmt refuses it before sending. Shared by the driver's tests and the client's.
#pragma once

#include <string>
#include <vector>

namespace value_cases {

struct ValueCase {
    std::string line;
    std::string option;  // the option as the refusal names it, "t=0x1"
};

// One option: the line's text before it, its letter, digits it takes, whether upper-case A-F are digits.
struct Slot {
    const char* head;
    char letter;
    const char* digits;
    bool hex;
    const char* tail;  // what the command needs after it, "" none
};

inline const std::vector<Slot>& slots() {
    static const std::vector<Slot> kSlots = {
        // create: b s hexadecimal, d v lists, the rest decimal
        {"-c v r=15 ", 'd', "0", false, ""},  {"-c t ", 'v', "0,1", false, ""}, {"-c v d=0 ", 'b', "1", true, ""},
        {"-c v d=0 ", 's', "1", true, ""},   {"-c t v=0,1 ", 'm', "32", false, ""},
        {"-c v d=0 ", 'r', "15", false, ""}, {"-c t v=0,1 ", 'i', "0", false, ""},
        {"-c t v=0,1 ", 'l', "1", false, ""}, {"-c v d=0 ", 'p', "1", false, ""}, {"-c v d=0 ", 'z', "1", false, ""},
        // delete
        {"-d ", 't', "0", false, ""}, {"-d ", 'v', "0", false, ""}, {"-d ", 'd', "0", false, ""},
        {"-d t=0 ", 's', "2", false, ""},
        // get: s and n by the code
        {"-g ", 'c', "10", false, " t=0"}, {"-g c=11 ", 't', "0", false, ""}, {"-g c=2 ", 'v', "0", false, ""},
        {"-g c=3 ", 'd', "0", false, ""}, {"-g c=13 ", 'l', "0", false, ""}, {"-g c=7 t=0 ", 'p', "1", true, ""},
        {"-g c=158 l=0 ", 'b', "1", true, ""}, {"-g c=158 l=0 ", 's', "800", true, ""},
        {"-g c=11 t=0 ", 's', "1", false, ""}, {"-g c=11 ", 'o', "1", false, ""}, {"-g c=11 ", 'r', "1", false, ""},
        {"-g c=7 t=0 ", 'n', "1", false, ""}, {"-g c=141 t=0 ", 'n', "1", false, ""},
        // set: s, e and n by the code
        {"-s ", 'c', "87", false, " t=0 s=6"}, {"-s c=1 ", 't', "0", false, " s=5"}, {"-s c=36 ", 'd', "0", false, ""},
        {"-s c=13 ", 'l', "0", false, ""}, {"-s c=87 t=0 ", 'i', "0", false, ""}, {"-s c=86 t=0 ", 'm', "2", false, ""},
        {"-s c=202 t=0 ", 'r', "1", false, ""}, {"-s c=86 t=0 ", 'p', "1", true, " e=8 n=1"},
        {"-s c=147 t=0 p=1 ", 'b', "1E", true, ""}, {"-s c=86 t=0 p=0 ", 'e', "8", true, ""},
        {"-s c=200 t=0 ", 'e', "8", false, ""}, {"-s c=86 t=0 p=0 e=8 ", 'n', "1", false, ""},
        {"-s c=82 ", 'n', "2", true, ""}, {"-s c=1 t=0 ", 's', "6", false, ""}, {"-s c=65 ", 's', "1", true, ""},
        {"-s c=152 v=0 ", 's', "1", true, ""}, {"-s c=200 t=0 ", 's', "0", false, ""}, {"-s c=29 ", 's', "1,2", false, ""},
        {"-s c=31 ", 's', "1,2", false, ""}, {"-s c=85 t=0 ", 'v', "0,1", false, ""},
        // reset
        {"-r ", 'c', "4", false, " t=0"}, {"-r c=20 ", 'b', "1", true, ""}, {"-r c=22 ", 'd', "0", false, ""},
        {"-r c=4 ", 't', "0", false, ""}, {"-r c=6 t=0 ", 's', "1", false, ""},
        // init: s by the code
        {"-i ", 'c', "1", false, ""}, {"-i c=1 ", 'd', "0", false, ""}, {"-i c=2 ", 'v', "0", false, ""},
        {"-i c=3 s=1 ", 'm', "1", false, ""}, {"-i c=1 ", 's', "0", false, ""}, {"-i c=3 ", 's', "1", true, ""},
    };
    return kSlots;
}

// What follows the digits: letters of both cases (A on a decimal value only, a digit of a hexadecimal
// one), the flag f, x as in 0x1, a letter that looks like a digit, signs, a comma where no list is or
// after a list's last number, '=', punctuation, a tab.
inline const std::vector<std::string>& suffixes() {
    static const std::vector<std::string> kSuffixes = {"q", "Q", "a", "A",  "f", "x", "x1", "O", "-", "+", "=",
                                                      ",", ".", ":", "/", "_", "#", "@", "\t", "f1", "1f", "F"};
    return kSuffixes;
}

// Every slot with every suffix; every second line has a standing f after it, which must not force
// anything either.
inline std::vector<ValueCase> cases() {
    std::vector<ValueCase> out;
    size_t n = 0;
    for (const Slot& s : slots()) {
        for (const std::string& suffix : suffixes()) {
            if (s.hex && suffix.size() == 1 && suffix[0] >= 'A' && suffix[0] <= 'F') continue;
            const std::string option = std::string(1, s.letter) + "=" + s.digits + suffix;
            std::string line = s.head + option + s.tail;
            if (n++ % 2) line += " f";
            out.push_back({line, option});
        }
    }
    return out;
}

}  // namespace value_cases
