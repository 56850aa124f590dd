# The README's examples of the main job, run as written and held to the lines they show:
#
#   python3 readme_test.py README SIMMACHINE SHARD SHARDS
#
# runs every example whose index modulo SHARDS is SHARD. An example is a `$ bash scripts/run.sh ...` line
# (PELLMOR_IMAGES=DIR before it naming the images folder) with the lines indented below it, or those lines
# alone after a comment `<!-- the command of the lines below: bash scripts/run.sh ... -->`. The machine
# runs as the script would run it (--images build/images, relative to a folder of the test's own), and each
# line shown (a line the README wraps is joined again; "..." stands for anything, alone or within a line)
# must be one the run prints, in the order shown, to the figure: only figures of real time (those the
# README says of "real", the host's free room) may differ. What differs is said with what the run printed.
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

PROMPT = re.compile(r"^    \$ (?:PELLMOR_IMAGES=(\S+) )?bash scripts/run\.sh(.*)$")
COMMENT = re.compile(r"^<!-- the command of the lines below: bash scripts/run\.sh(.*) -->$")
NUMBER = re.compile(r"[0-9]+(?:\.[0-9]+)?")
# Lines that say the host, not the machine: its free room.
HOSTS_OWN = re.compile(r"its file system has .* free")


def examples(readme):
    """[(line number, images folder, arguments, [(line number, shown line)])]"""
    lines = open(readme).read().splitlines()
    found = []
    i = 0
    while i < len(lines):
        prompt, comment = PROMPT.match(lines[i]), COMMENT.match(lines[i])
        if not prompt and not comment:
            i += 1
            continue
        images = prompt.group(1) if prompt and prompt.group(1) else "build/images"
        args = prompt.group(2) if prompt else comment.group(1)
        start, i = i + 1, i + 1
        while comment and i < len(lines) and not lines[i].strip():
            i += 1
        shown = []
        while i < len(lines) and lines[i].startswith("    ") and not PROMPT.match(lines[i]):
            text = lines[i]
            if text.startswith("     ") and shown and not text.strip().startswith("simmachine:"):
                shown[-1] = (shown[-1][0], shown[-1][1] + " " + text.strip())  # wrapped by the README
            else:
                shown.append((i + 1, text.strip()))
            i += 1
        found.append((start, images, shlex.split(args), shown))
    return found


def real_figures(line):
    """The line with each figure of real time as '#': a number whose clause (up to the next ';', ':' or
    ')') says "real" before it says "virtual"."""
    out, at = "", 0
    for m in NUMBER.finditer(line):
        clause = re.split(r"[;:)]", line[m.end():], maxsplit=1)[0]
        words = re.findall(r"\b(real|virtual)\b", clause)
        out += line[at:m.start()] + ("#" if words and words[0] == "real" else m.group(0))
        at = m.end()
    return out + line[at:]


def pattern(shown):
    text = real_figures(shown)
    return re.compile(".*".join(re.escape(p) for p in text.split("...")))


def check(number, images, args, shown, sim, work):
    os.makedirs(work, exist_ok=True)
    command = [sim, "--images", images] + args
    run = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace")
    printed = [real_figures(l.strip()) for l in run.stdout.splitlines()]
    at, problems = 0, []
    for line_number, line in shown:
        if line == "..." or HOSTS_OWN.search(line):
            continue
        want = pattern(line)
        hit = next((k for k in range(at, len(printed)) if want.fullmatch(printed[k])), None)
        if hit is None:
            close = [p for p in printed if p.split()[:3] == real_figures(line).split()[:3]]
            problems.append("README line %d shows:\n    %s\n  the run prints%s" %
                            (line_number, line, ":\n    " + "\n    ".join(close) if close else " no such line"))
            continue
        at = hit + 1
    name = "README line %d (bash scripts/run.sh %s)" % (number, " ".join(args))
    if problems:
        print("FAILED: %s:\n%s" % (name, "\n".join(problems)))
        return False
    print("%s: %d lines as shown" % (name, len([s for s in shown if s[1] != "..."])))
    return True


def main():
    readme, sim, shard, shards = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    found = examples(readme)
    if len(found) < shards:
        sys.exit("FAILED: the README shows %d examples of scripts/run.sh" % len(found))
    root = tempfile.mkdtemp(prefix="simmachine-readme.")
    try:
        ok = True
        for index, (number, images, args, shown) in enumerate(found):
            if index % shards == shard:
                ok = check(number, images, args, shown, sim, os.path.join(root, str(index))) and ok
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if not ok:
        sys.exit(1)


main()
