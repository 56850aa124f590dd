#!/usr/bin/env bash
# The scan's exchanges in idle periods are counted each way: every page promoted onto the fast tier sends one
# off it, so the drive's pages promoted and demoted while idle are the same number, which the periods' own
# promotes add up to, and which the engine's own counts of its moves give too.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
run --fresh --ios 3000 --idle-periods 12 --no-hibernate || fail "the run with idle periods"
line=$(grep "^simmachine: tier: [0-9]* pages promoted and [0-9]* demoted in [0-9]* scans while idle" "$out") ||
  fail "no line of the pages moved while idle"
read -r promoted demoted <<<"$(sed 's/.*tier: \([0-9]*\) pages promoted and \([0-9]*\) demoted.*/\1 \2/' <<<"$line")"
((promoted > 0)) || fail "the scan moved no page in 12 idle periods: $line"
((demoted == promoted)) || fail "$promoted pages promoted by exchanges, but $demoted demoted: $line"
[[ $line == *"(the engine counts $promoted promoted and $demoted demoted)" ]] ||
  fail "the engine's own counts differ from the pages seen moving: $line"
periods=$(sed -n 's/.*tier: period [0-9]* at .*, \([0-9]*\) pages promoted in the period.*/\1/p' "$out" | awk '{ s += $1 } END { print s + 0 }')
((periods == promoted)) || fail "the periods promoted $periods pages, the total says $promoted"
exit 0
