/*
 * Parses the command line into one Options, from which run_machine produces the process's exit
 * status.
 */
#include <cstdio>

#include "machine.h"

int main(int argc, char** argv)
{
    simmachine::Options options;
    std::string error;
    bool help = false;
    if (!simmachine::parse_options(argc, argv, options, error, help)) {
        std::fprintf(stderr, "simmachine: %s\n%s", error.c_str(), simmachine::usage());
        return simmachine::kExitUsage;
    }
    // Help is reached only after a successful parse, so it goes to stdout and exits as passed.
    if (help) {
        std::fputs(simmachine::help_text(), stdout);
        return simmachine::kExitPassed;
    }
    return simmachine::run_machine(options);
}
