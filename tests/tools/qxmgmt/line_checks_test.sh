#!/usr/bin/env bash
# qxmgmt's checks of command lines, through the program on a serving machine: a line the driver would cut,
# a byte its parser cannot take, a value that is not wholly a number of its option or a word that is no
# option refuses the whole script with the line's number (exit 200) and sends nothing, not even the good
# lines before it; an option letter or a code the driver does not know is sent with a warning, and the
# driver's answer is printed as it is; a get line answered with nothing gets a warning.
set -uo pipefail
sim="$1" q="$2" dir="$3"
rm -rf "$dir" && mkdir -p "$dir"
sock="$dir/mgmt.sock"
. "$(dirname "$0")/../../support/serving.sh"
pid=
fail() {
  echo "FAILED: $*"
  [ -f "$dir/machine.log" ] && tail -n 20 "$dir/machine.log"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  exit 1
}

"$sim" --images "$dir/images" --fresh --ios 40 --no-trace >"$dir/first.log" 2>&1 || { cat "$dir/first.log"; fail "first run"; }

# The in-process path refuses before it boots a machine: no machine line, the images' manifest untouched.
manifest=$(sha256sum "$dir/images/simmachine.manifest")
printf -- '-s c=8 s=5000\n-g c=1\tt=0\n' >"$dir/tab.script"
"$q" --images "$dir/images" --script "$dir/tab.script" >"$dir/out" 2>"$dir/err"
rc=$?
[ "$rc" = 200 ] || fail "in-process refusal: exit $rc: $(cat "$dir/out" "$dir/err")"
grep -q "^simmachine:" "$dir/err" && fail "a refused script booted the machine: $(cat "$dir/err")"
[ "$manifest" = "$(sha256sum "$dir/images/simmachine.manifest")" ] || fail "a refused script rewrote the manifest"

"$sim" --images "$dir/images" --ios 20 --no-trace --mgmt-socket "$sock" --serve >"$dir/machine.log" 2>&1 &
pid=$!
wait_serving "$dir/machine.log" $pid || fail "the machine does not serve"

# The scan period as the driver holds it: a script that would change it shows whether anything was sent.
period() { "$q" --socket "$sock" --quiet -g c=135 2>/dev/null; }
before=$(period)
[ -n "$before" ] || fail "no scan period read"

x225=$(printf 'x%.0s' $(seq 225))
fill() { printf -- '-z%.0s' $(seq "$1"); }  # options the driver passes over, two characters a step
limit_line="$(fill 72)-g c=135$(printf ' %.0s' $(seq 69))t=0"
[ ${#limit_line} = 224 ] || fail "the limit line has ${#limit_line} characters"
over_line="$(fill 72)-g c=135$(printf ' %.0s' $(seq 70))t=0"
refused="command line holds printable ASCII only (0x20-0x7E)"

# name | exit | a line stderr must hold ("" none) | a line stdout must hold ("" stdout empty) | the words
cases=(
  "limit|0|qxmgmt: warning: line 1: unknown option '-z': the driver passes over it|$before|$limit_line"
  "limit+1|200|qxmgmt: line 1: 225 characters; a command line holds at most 224||$over_line"
  "x225|200|qxmgmt: command line refused, nothing sent: 1 fault||$x225"
  "no number|200|qxmgmt: line 1: column 12: s=-5 is not a number the option takes (a decimal number 0-4294967295); the driver would refuse the line||-s c=8 t=0 s=-5"
  "wraps|200|qxmgmt: line 1: column 4: t=4294967296 is not a number the option takes (a decimal number 0-2147483647); the driver would refuse the line||-d t=4294967296"
  "not wholly|200|qxmgmt: line 1: column 4: t=0x1 is not a number the option takes (a decimal number 0-2147483647); the driver would refuse the line||-d t=0x1"
  "glued f|200|qxmgmt: line 1: column 17: p=0f is not a number the option takes (a hexadecimal number 0-FFFFFFFF (digits 0-9, A-F)); the driver would refuse the line||-s c=87 t=0 s=6 p=0f"
  "word|200|qxmgmt: line 1: column 12: xf is not an option of the command; the driver would refuse the line||-r c=4 t=0 xf"
  "line feed|200|qxmgmt: line 1: byte 0x0A (line feed) at column 3; a $refused||(a line feed, below)"
  "letter|0|qxmgmt: warning: line 1: unknown option '-x': the driver passes over it|$before|-x -g c=135"
  "get code|22|qxmgmt: warning: line 1: unknown get code 999: the driver acts on no such code|Error, -g has no code 999 - nothing done|-g c=999"
  "set code|22|qxmgmt: warning: line 1: unknown set code 500: the driver acts on no such code|Error, -s has no code 500 - nothing done|-s c=500"
  "reset code|22|qxmgmt: warning: line 1: unknown reset code 3: the driver acts on no such code|Error, -r has no code 3 - nothing done|-r c=3"
  "no option|200|qxmgmt: line 1: no option (a '-' and a letter) within the first 80 characters (the commands are -c -d -g -s -i -r, and -h); the driver would do nothing with the line||g c=135"
  "mistyped letter|200|qxmgmt: line 1: -q is no command (the commands are -c -d -g -s -i -r, and -h); the driver would do nothing with the line||-q c=1"
  "mistyped letters|200|qxmgmt: line 1: -q, -z are no commands (the commands are -c -d -g -s -i -r, and -h); the driver would do nothing with the line||-q -z c=1"
  "known|0||$before|-g c=135"
  "get without its drive|22|qxmgmt: 1 of 1 command line failed; the first: line 1 (status 22): -g c=4|Error, -g c=4 takes t= - nothing done|-g c=4"
  "get with its drive|0||tDrive[0] Promote Queue:|-g c=4 t=0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want err out words <<<"$c"
  [ "$name" = "line feed" ] && words=$'-h\n-d t=0'
  "$q" --socket "$sock" -- "$words" >"$dir/out" 2>"$dir/err"
  rc=$?
  [ "$rc" = "$want" ] || fail "$name: exit $rc, expected $want: $(cat "$dir/out" "$dir/err")"
  if [ -n "$err" ]; then grep -qxF -- "$err" "$dir/err" || fail "$name: no line \"$err\" on stderr: $(cat "$dir/err")"
  else [ -s "$dir/err" ] && fail "$name: stderr: $(cat "$dir/err")"; fi
  if [ -n "$out" ]; then grep -qxF -- "$out" "$dir/out" || fail "$name: no line \"$out\" on stdout: $(cat "$dir/out")"
  else [ -s "$dir/out" ] && fail "$name: something was sent: $(cat "$dir/out")"; fi
  [ "$name" = limit ] && [ "$(grep -c warning "$dir/err")" != 1 ] && fail "limit: one warning for the letter: $(cat "$dir/err")"
done

# Scripts: a good line that would change the scan period, a comment (not sent, not checked), then one bad
# byte of each kind; every bad line is named and nothing is sent.
bytes=('\x00|NUL' '\x01|control character' '\x09|tab' '\x0d|carriage return' '\x1f|control character'
       '\x7f|DEL' '\x80|not ASCII' '\xc3\xa9|not ASCII' '\xff|not ASCII')
for b in "${bytes[@]}"; do
  IFS='|' read -r byte label <<<"$b"
  printf -- "-s c=8 s=5000\n# a comment may hold \xff\n  -d n=ab${byte}c\n" >"$dir/script"
  first=$(printf "${byte}" | od -An -tx1 | awk '{print toupper($1)}')
  "$q" --socket "$sock" --script "$dir/script" >"$dir/out" 2>"$dir/err"
  rc=$?
  [ "$rc" = 200 ] || fail "byte $byte: exit $rc: $(cat "$dir/out" "$dir/err")"
  want="qxmgmt: line 3: byte 0x$first ($label) at column 10; a $refused"
  grep -qxF -- "$want" "$dir/err" || fail "byte $byte: no line \"$want\": $(cat "$dir/err")"
  [ -s "$dir/out" ] && fail "byte $byte: something was sent: $(cat "$dir/out")"
done
{ printf -- '-s c=8 s=5000\n-g c=1\tt=0\n-x -g c=999\n%s\n\n-r c=4 t=0\r\n-d n=caf\xc3\xa9\n -s c=8 s=\n' "$x225"; } >"$dir/script"
"$q" --socket "$sock" --script "$dir/script" >"$dir/out" 2>"$dir/err"
rc=$?
[ "$rc" = 200 ] || fail "script: exit $rc: $(cat "$dir/out" "$dir/err")"
diff <(cat <<EOF
qxmgmt: line 2: byte 0x09 (tab) at column 7; a $refused
qxmgmt: line 4: 225 characters; a command line holds at most 224
qxmgmt: line 7: byte 0xC3 (not ASCII) at column 9; a $refused
qxmgmt: line 8: column 9: s= is not a number the option takes (a decimal number 0-4294967295); the driver would refuse the line
qxmgmt: script refused, nothing sent: 4 faults
EOF
) "$dir/err" || fail "script: the faults as listed"
[ -s "$dir/out" ] && fail "script: something was sent: $(cat "$dir/out")"
[ "$(period)" = "$before" ] || fail "a refused script changed the scan period: $(period)"

# Options as other tools spell them: --opt=value is --opt value; a flag given a value is refused.
[ "$("$q" --socket="$sock" --busy-tries=3 --quiet -g c=135 2>/dev/null)" = "$before" ] || fail "--opt=value"
"$q" --socket="$sock" --quiet=yes -g c=135 >"$dir/out" 2>&1
[ $? = 200 ] && grep -qxF "qxmgmt: --quiet takes no value (--quiet=yes)" "$dir/out" || fail "a flag's value: $(cat "$dir/out")"
# The code table, listed without a machine: every code of each command once, with its effect.
"$q" --codes >"$dir/out" 2>"$dir/err" || fail "--codes: $(cat "$dir/err")"
grep -qxF -- "-s c=87  the page map (what pages show changes)  (options t s)" "$dir/out" || fail "--codes: $(head "$dir/out")"
[ "$(grep -c '^-g c=' "$dir/out")" -gt 50 ] && ! grep -q undeclared "$dir/out" || fail "--codes: $(cat "$dir/out")"

# A pass-through on images without a tiered drive says why, sending nothing.
"$q" --images "$dir/blank" --fresh -g c=0 s=0 >/dev/null 2>&1 || fail "images without a drive"
"$q" --images "$dir/blank" --carrier=ata -g c=11 >"$dir/out" 2>&1
[ $? = 201 ] && grep -q "^qxmgmt: --carrier ata goes through a tiered drive's host LUN, and the machine on $dir/blank shows none" \
  "$dir/out" || fail "--carrier ata without a drive: $(cat "$dir/out")"

"$q" --socket "$sock" --stop >/dev/null || fail "stop"
wait $pid || { pid=; fail "the serving machine failed"; }
pid=
grep -q "all stages passed" "$dir/machine.log" || fail "the serving machine did not pass"
echo "qxmgmt line checks: all cases passed"
