# Reads and writes that are not whole blocks (any NBD client may send them; nbdfuse under mkntfs or
# fuse2fs does) checked byte by byte against a model through libnbd's Python binding: inside one block,
# straddling two, partial blocks around whole ones, write zeroes, the export's end, and many small writes
# in flight at once over several connections sharing blocks; the bytes again after a restart; then the
# machine's check. fio's aligned jobs run in the other tests.
source "$(dirname "$0")/lib.sh"
need nbdkit
# libnbd's binding belongs to the system's Python (python3-libnbd), whatever python3 comes first on PATH.
py=
for p in /usr/bin/python3 python3; do
  "$p" -c "import nbd" 2>/dev/null && { py=$p; break; }
done
[ -n "$py" ] || { echo "SKIPPED: no python3 with libnbd's binding (scripts/setup.sh installs python3-libnbd)"; exit 77; }
nbd --fresh -- "$py" "$here/unaligned.py" write '$uri' "$work/model"
grep "^unaligned:" "$last"
nbd -- "$py" "$here/unaligned.py" check '$uri' "$work/model"
grep "^unaligned:" "$last"
machine_check
echo "nbd unaligned: passed"
