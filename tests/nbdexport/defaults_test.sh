# What scripts/nbd_run.sh --help and the plugin's help say of the defaults is what a run does; an export
# of the tiered drive on namespaces below its minimum is refused, naming the minimum, with a failed status,
# the command not run and the images folder as it was, instead of serving a plain namespace as the drive;
# a number option given no number is a usage error of one line; a session whose machine looks an error text
# up ends; the scripts say their help.
source "$(dirname "$0")/lib.sh"
need nbdkit nbdinfo
help=$(bash "$run" --help)
said() {  # the number the help states by the pattern; the test fails where it states none
  local n
  n=$(tr '\n' ' ' <<<"$2" | tr -s ' ' | sed -n "s/.*$1.*/\\1/p")
  [ -n "$n" ] || fail "the help states no $3"
  echo "$n"
}
size_tiered=$(said '--size MIB [^(]*(default \([0-9]*\) for the tiered drive' "$help" "default size for the tiered drive")
minimum=$(said 'for the tiered drive, which needs \([0-9]*\) or more' "$help" "minimum size")
size_namespace=$(said '--size MIB [^)]*; \([0-9]*\) with --disk namespace)' "$help" "default size with --disk namespace")
seed=$(said '--seed N [^(]*(default \([0-9]*\))' "$help" "default seed")
pause_ms=$(said '--pause-ms N [^(]*(default \([0-9]*\))' "$help" "default pause")
echo "help: size $size_tiered MiB (tiered drive, at least $minimum), $size_namespace MiB (namespace), seed $seed, pauses of $pause_ms ms"
# The plugin's own help (nbdkit PLUGIN --help), with the sanitizers' runtime it may need first.
preload=$(ldd "$plugin" | awk '/lib(a|ub)san\.so/ {print $3}' | paste -sd' ')
plugin_help=$(LD_PRELOAD=$preload nbdkit "$plugin" --help)
[ "$(said 'size=MIB [^(]*(default \([0-9]*\) for the tiered' "$plugin_help" "plugin's default size")" = "$size_tiered" ] &&
  [ "$(said 'for the tiered drive, which needs \([0-9]*\) or more' "$plugin_help" "plugin's minimum")" = "$minimum" ] &&
  [ "$(said '; \([0-9]*\) for disk=namespace' "$plugin_help" "plugin's namespace size")" = "$size_namespace" ] ||
  fail "the plugin's help and nbd_run.sh's disagree"

nbd --fresh -- true
grep -q "(2 controllers, 1 namespaces each of $size_tiered MiB" "$last" || fail "the tiered drive's namespaces are not of $size_tiered MiB"
grep -q "tiered drive tdrive0 .*(made now)" "$last" || fail "no tiered drive was made"
grep -q "booting: .*, seed $seed," "$last" || fail "the seed is not $seed"
grep -q " pauses of $pause_ms ms" "$last" || fail "the pauses are not of $pause_ms ms"
# A machine that looks an error text up (the warning of a file size limit below the images' size) still
# ends: under a sanitized plugin, nbdkit's exit once waited for ever on glibc's locale lock after one.
limited=0
(ulimit -f $((size_tiered * 1024 - 1)) && exec timeout 120 bash "$run" --plugin "$plugin" --images "$images" -- true) \
  > "$log.limited" 2>&1 || limited=$?
[ "$limited" = 0 ] || { tail -n 30 "$log.limited"; fail "the session under a file size limit: exit $limited"; }
grep -q "the file size limit (ulimit -f) .*: writes past it fail" "$log.limited" || fail "no warning of the file size limit"
grep -q "pellmor-nbd: the simulated machine shut down cleanly" "$log.limited" || fail "the limited session did not end cleanly"
tiered_images=$(folder_state "$images")

# Below the minimum: refused before anything, the command not run, no folder made or changed.
small=$work/small
if bash "$run" --plugin "$plugin" --images "$small" --fresh --size $((minimum - 1)) -- touch "$work/ran" > "$log.small" 2>&1; then
  fail "--size $((minimum - 1)) was taken for the tiered drive"
fi
cat "$log.small"
grep -q "minimum of $minimum MiB" "$log.small" || fail "the refusal does not name the minimum"
[ ! -e "$work/ran" ] || fail "the command ran on a refused export"
[ ! -e "$small" ] || fail "the refused export made $small"
if bash "$run" --plugin "$plugin" --images "$images" --size 64 -- touch "$work/ran" > "$log.small2" 2>&1; then
  fail "--size 64 was taken for the tiered drive on its images"
fi
[ ! -e "$work/ran" ] || fail "the command ran on a refused export"
[ "$tiered_images" = "$(folder_state "$images")" ] || fail "the refused export changed the images"

# The namespace's default; then its images, which hold no tiered drive, refused for one.
nbd --fresh --disk namespace -- nbdinfo --size '$uri'
[ "$(grep -E '^[0-9]+$' "$last" | tail -n 1)" = "$((size_namespace * 1024 * 1024))" ] || fail "the namespace is not of $size_namespace MiB"
before=$(folder_state "$images")
if bash "$run" --plugin "$plugin" --images "$images" -- nbdinfo --size '$uri' > "$log.plain" 2>&1; then
  fail "the namespace's images were exported as a tiered drive"
fi
grep -q "hold no tiered drive" "$log.plain" || { cat "$log.plain"; fail "no clear refusal of the namespace's images"; }
grep -q "stage: serve" "$log.plain" && fail "the export served the namespace's images"
[ "$before" = "$(folder_state "$images")" ] || fail "the refused export changed the images"
# A number option given no number is a usage error that names it in one line, before anything runs.
for opt in --idle-us --pause-every --pause-ms --seed --size; do
  for value in abc -1 ""; do
    rc=0
    bash "$run" --plugin "$plugin" --images "$work/unused" "$opt" "$value" -- touch "$work/ran" > "$log.usage" 2>&1 || rc=$?
    [ "$rc" = 2 ] || { cat "$log.usage"; fail "$opt \"$value\": exit $rc, expected 2"; }
    want="$opt takes a whole number (digits only), not \"$value\""
    [ -n "$value" ] || want="$opt needs a value: the next word is empty"
    grep -qF "nbd_run.sh: $want" "$log.usage" ||
      { cat "$log.usage"; fail "$opt \"$value\": no usage error naming the option"; }
    [ "$(wc -l <"$log.usage")" = 1 ] || { cat "$log.usage"; fail "$opt \"$value\": a usage error of more than one line"; }
  done
done
# The scripts' help, each on stdout with exit 0.
for script in "$run" "$(dirname "$0")/../../bench/nbd/nbd_fio_bench.sh" "$(dirname "$0")/../../scripts/build_dll.sh"; do
  help=$(bash "$script" --help) || fail "$script --help: exit $?"
  [ "$(wc -l <<<"$help")" -gt 2 ] || fail "$script --help printed no help: $help"
done
[ ! -e "$work/ran" ] && [ ! -e "$work/unused" ] || fail "a refused command line ran or made its folder"
echo "nbd defaults: passed"
