// Input: a script as anyone may write it, any bytes. A line the reader lets through builds a command page
// holding it whole and ended; a line it refuses builds none and is among the faults, as is one with no
// command the driver knows; a fault of its options is found at a word of the line's command; the line
// numbers rise; the reading of each line stays inside it.
#include <cstring>

#include "mgmt_client.h"
#include "mgmt_commands.h"

using namespace pellmor::mgmt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Script script = read_script(text);
    size_t refused = 0;
    uint32_t last = 0;
    for (const ScriptLine& line : script.lines) {
        if (line.number <= last || line.text.empty()) __builtin_trap();
        last = line.number;
        const bool ok = check_command_line(line.text).ok();
        const std::vector<uint8_t> page = build_command_page(line.text, Tag{});
        if (page.empty() == ok) __builtin_trap();
        if (ok && (memcmp(&page[kHeaderBytes], line.text.data(), line.text.size()) != 0 ||
                   page[kHeaderBytes + line.text.size()] != 0))
            __builtin_trap();
        const LineReading r = read_command_line(line.text);
        if (r.runs && r.command == nullptr) __builtin_trap();
        if (r.text_length > line.text.size()) __builtin_trap();
        OptionFault f;
        const bool faulty = ok && find_option_fault(line.text, &f);
        if (faulty && (!r.runs || f.at >= line.text.size() || line.text[f.at] != f.letter || f.text.empty()))
            __builtin_trap();
        if (faulty && f.number &&
            (f.at + 1 >= line.text.size() || line.text[f.at + 1] != '=' || f.value.size() > line.text.size() - f.at - 2))
            __builtin_trap();
        // A line with no command the driver knows would be answered done for nothing: a fault too.
        const bool no_command = ok && r.command == nullptr && !r.help;
        refused += !ok || faulty || no_command;
        command_line_warnings(line.text);
    }
    if (refused > script.faults.size() || (refused == 0) != script.faults.empty()) __builtin_trap();
    return 0;
}
