// What a management reply says: whether a line of it says the line was refused or did not do its work,
// whether a refusal gives its reason beside the generic line of its status, and whether a line answered 0
// said anything.
#pragma once

#include <regex>
#include <string>

namespace mgmt_test {

// A reply line that says the line was refused or did not do its work.
inline bool says_refused(const std::string& reply, std::string* which) {
    static const std::regex kRefusal(
        "^(\\s|\\*)*(error(?!s)|bad |cannot|can't|no pdrive|wrong |invalid |incorrect )|"
        "( - not |not written|no longer supported|out of range|try again|not set as|no changes made|"
        "not in correct mode|not in standalone|not an foreign|must be|not supported|take it offline|"
        "cannot be converted|please enable|already initialized|not configured|not detected)",
        std::regex::icase);
    size_t at = 0;
    while (at < reply.size()) {
        size_t end = reply.find('\n', at);
        if (end == std::string::npos) end = reply.size();
        const std::string line = reply.substr(at, end - at);
        if (std::regex_search(line, kRefusal)) {
            *which = line;
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A reply line that gives the reason of a refusal: the generic "Bad Command" line the write handler adds
// after any failure says nothing of why.
inline bool gives_reason(const std::string& reply) {
    static const std::regex kGeneric("^Error \\[ *[0-9]+\\] Bad Command");
    std::string which, rest;
    size_t at = 0;
    while (at < reply.size()) {
        size_t end = reply.find('\n', at);
        if (end == std::string::npos) end = reply.size();
        const std::string line = reply.substr(at, end - at);
        if (!std::regex_search(line, kGeneric)) rest += line + "\n";
        at = end + 1;
    }
    // Beside the refusal words: an error named anywhere in a line ("*** qx_user: error, ..."), a line of the
    // driver's error mark ("*** no DDF data on this drive"), or an option the code has no use for ("No boot
    // sector option selected").
    static const std::regex kNamed("\\berror\\b(?!s)|(^|\n)\\*\\*\\* |no [a-z ]*option selected", std::regex::icase);
    return says_refused(rest, &which) || std::regex_search(rest, kNamed);
}

// A value may be empty (a name never given): its line is still the report.
inline bool says_something(const std::string& reply) { return !reply.empty(); }

}  // namespace mgmt_test
