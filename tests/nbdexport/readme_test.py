# The README's NBD example, as written: python3 readme_test.py README command|check LOG. "command" prints
# the example's command line (continuation lines joined); "check" finds each line the README shows of its
# output in LOG, any number standing for any number (in any of fio's units) and "..." for anything.
import re
import sys

SECTION = "### Storage tools against the tiered drive (NBD)"
PROMPT = "    $ bash scripts/nbd_run.sh "


def example(readme):
    text = open(readme).read()
    if SECTION not in text:
        sys.exit("FAILED: the README has no section " + SECTION)
    lines = text[text.index(SECTION):].splitlines()
    at = next((i for i, l in enumerate(lines) if l.startswith(PROMPT)), None)
    if at is None:
        sys.exit("FAILED: the README's NBD section runs no scripts/nbd_run.sh")
    steps = [l for l in lines[:at] if l.startswith("    $ ")]
    if steps:
        sys.exit("FAILED: the README's NBD example needs steps before scripts/nbd_run.sh: " + steps[0].strip())
    command = lines[at][len("    $ "):]
    while command.endswith("\\"):
        at += 1
        command = command[:-1] + lines[at].strip()
    shown = []
    for line in lines[at + 1:]:
        if not line.startswith("    ") or line.startswith("    $ "):
            break
        shown.append(line.strip())
    return command, shown


NUMBER = r"[0-9]+(?:\.[0-9]+)?"
UNIT = r"(?:[KMG]i|[kMG])?B"  # fio scales its figures: 9503KiB/s where the README shows 22.2MiB/s


def pattern(line):
    out = ""
    for p in re.split(r"(\.\.\.|%s|%s)" % (NUMBER, UNIT), line):
        if p == "...":
            out += ".*"
        elif re.fullmatch(NUMBER, p):
            out += NUMBER
        elif re.fullmatch(UNIT, p):
            out += UNIT
        else:
            out += re.escape(p)
    return re.compile(out)


def main():
    readme, mode = sys.argv[1:3]
    command, shown = example(readme)
    if mode == "command":
        print(command)
        return
    log = [l.strip() for l in open(sys.argv[3], errors="replace")]
    missing = [s for s in shown if s != "..." and not any(pattern(s).fullmatch(l) for l in log)]
    for s in missing:
        print("the README shows a line the run did not print: " + s)
    if missing or not shown:
        sys.exit("FAILED: the README's example output is not what the run prints")
    print("readme: %d lines of the example found in the run's output" % (len(shown) - shown.count("...")))


main()
