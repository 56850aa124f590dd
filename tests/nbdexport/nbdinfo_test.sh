# nbdinfo's view of the export against what READ CAPACITY and the Block Limits VPD page said to the
# plugin through the host; a bad parameter is refused before anything boots.
source "$(dirname "$0")/lib.sh"
need nbdkit nbdinfo jq
nbd --fresh -- nbdinfo --json '$uri'
line=$(grep "pellmor-nbd: READ CAPACITY" "$last") || fail "the plugin did not say what READ CAPACITY gave"
echo "$line"
blocks=$(sed -n 's/.*READ CAPACITY: \([0-9]*\) blocks of.*/\1/p' <<<"$line")
bs=$(sed -n 's/.* blocks of \([0-9]*\) bytes.*/\1/p' <<<"$line")
gran=$(sed -n 's/.*granularity \([0-9]*\) blocks.*/\1/p' <<<"$line")
maxtl=$(sed -n 's/.*maximum transfer length \([0-9]*\) blocks.*/\1/p' <<<"$line")
json=$(sed -n '/^{/,/^}/p' "$last")
got() { jq -r ".exports[0].\"$1\"" <<<"$json"; }
[ "$(got export-size)" = "$((blocks * bs))" ] || fail "size $(got export-size), READ CAPACITY says $((blocks * bs))"
# Any bytes are taken (parts of blocks read, patched and written back), so clients send them as they are.
[ "$(got block_size_minimum)" = 1 ] || fail "minimum block size $(got block_size_minimum), want 1: requests of any bytes"
want_pref=$bs
((gran > 1)) && want_pref=$((gran * bs))
[ "$(got block_size_preferred)" = "$want_pref" ] || fail "preferred block size $(got block_size_preferred), want $want_pref"
want_max=4294967295
((maxtl > 0)) && want_max=$((maxtl * bs))
[ "$(got block_size_maximum)" = "$want_max" ] || fail "maximum block size $(got block_size_maximum), want $want_max"
[ "$(got can_trim)" = true ] && [ "$(got can_fua)" = true ] && [ "$(got can_flush)" = true ] ||
  fail "trim, FUA and flush should all be offered"
# The fast namespace alone, exported the same way (the benchmark's comparison).
nbd --fresh --disk namespace --size 64 -- nbdinfo --json '$uri'
json=$(sed -n '/^{/,/^}/p' "$last")
[ "$(got export-size)" = "$((64 * 1024 * 1024))" ] || fail "the namespace's size: $(got export-size)"
if bash "$run" --plugin "$plugin" --images "$images" --disk mirror -- true > "$log.bad" 2>&1; then
  fail "disk=mirror was taken"
fi
grep -q "takes tiered" "$log.bad" || { cat "$log.bad"; fail "no clear error for disk=mirror"; }
echo "nbd nbdinfo: passed"
