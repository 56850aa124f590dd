// What a failed driver assert recorded, and whether it names the source line it came from.
#pragma once

#include <cctype>
#include <string>

#include "simkernel.h"

namespace pellmor {

// The text of the last failed assert the rule checker recorded ("" when none).
inline std::string last_failed_assert_text()
{
    std::string text;
    for (const sim::Violation& v : sim::violations())
        if (v.rule == sim::Rule::FailedAssert)
            text = v.text;
    return text;
}

// True when `text` begins with "<dir><file>:<line>: ", the path given whole or after any folder.
inline bool names_source_line(const std::string& text, const std::string& dir, const std::string& file)
{
    const std::string where = dir + file + ":";
    for (size_t at = text.find(where); at != std::string::npos; at = text.find(where, at + 1)) {
        if (at != 0 && text[at - 1] != '/')
            continue;
        size_t digits = at + where.size();
        size_t end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        if (end > digits && text.compare(end, 2, ": ") == 0)
            return true;
    }
    return false;
}

}  // namespace pellmor
