# Shared by the NBD export tests: bash <test>.sh PLUGIN SIMMACHINE WORKDIR. Each runs its tools through
# scripts/nbd_run.sh against the simulated machine in nbdkit; the tools' own verdicts are the assertions.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=$here/jobs
plugin=$1 simmachine=$2 work=$3
run=$here/../../scripts/nbd_run.sh
. "$here/../support/folder_state.sh"
rm -rf "$work"
mkdir -p "$work/tmp"
# nbdkit's socket folder and the tools' files: in the test's own folder, gone with it even where a test
# kills nbdkit.
export TMPDIR=$work/tmp
images=$work/images
log=$work/log

fail() { echo "FAILED: $*" >&2; exit 1; }
# Skipped, with the line saying why, where the machine lacks a tool (exit 77: ctest's skip code).
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null || {
      echo "SKIPPED: $tool is not installed (scripts/setup.sh installs nbdkit, fio, libnbd-bin and e2fsprogs)"
      exit 77
    }
  done
}
export PATH=$PATH:/usr/sbin:/sbin

# Runs one machine session with a command against its export; its output is kept in $log.N.
session=0
nbd() {
  session=$((session + 1))
  local out=$log.$session
  if ! bash "$run" --plugin "$plugin" --images "$images" "$@" > "$out" 2>&1; then
    tail -n 60 "$out" >&2
    fail "session $session: $*"
  fi
  grep -q "pellmor-nbd: the simulated machine shut down cleanly" "$out" || { tail -n 30 "$out" >&2; fail "session $session: no clean shutdown"; }
  last=$out
}

# The main job's own check of what the images hold: the blocks the tools did not touch are as the last
# run left them (where the tools touched every block, as mkfs does, the check says it read nothing), the
# drive comes up, the kernel reports no leak.
machine_check() {
  "$simmachine" --images "$images" --ios 0 --no-trace > "$log.check" 2>&1 || { tail -n 30 "$log.check" >&2; fail "the machine's check of the images"; }
  grep -q "checked [0-9]* blocks .*: \(all as written\|nothing the manifest recorded could be read back\)" "$log.check" ||
    fail "the machine did not check the images"
}

# Whether a log offers to start afresh (--fresh, fresh=true): the advice, not a word of the work folder's
# path, which the clone's may hold.
offers_afresh() { sed "s|$work||g" "$1" | grep -qE -- "--fresh|fresh=|start afresh"; }

fio_passed() {  # fio's verdict: every job ended with err= 0 and no verify line
  grep -q "verify: bad" "$1" && fail "fio reported verify errors ($1)"
  grep -E "err=" "$1" | grep -vq "err= 0" && fail "a fio job failed ($1)"
  true
}
