#!/usr/bin/env bash
# The main job over QEMU's emulated NVMe controllers (--backend qemu): a verified workload on the same raw
# images the model uses, restarts that switch backends and still find every block as written, 4 KiB
# sectors with a second namespace, the refusal of the model's fault options, and a clear failure when
# QEMU is missing. Skipped (exit 77, with the package named) where QEMU is not installed.
set -u
. "$(dirname "$0")/lib.sh"

qemu=${PELLMOR_QEMU:-$(command -v qemu-system-x86_64 || true)}
if [ -z "$qemu" ] || [ ! -x "$qemu" ]; then
  echo "QEMU_SKIPPED: qemu-system-x86_64 not found; install the package qemu-system-x86"
  exit 77
fi

run --fresh --backend qemu --seed 4 --size 8 --ios 150 --json "$dir.json" || fail "workload on QEMU"
expect_line "QEMU's controller" "the controllers are QEMU's"
expect_line "\"QEMU NVMe Ctrl\"" "the disk is QEMU's"
expect_line "all stages passed" "verdict"
# The machine runs on the host's clock: its instants and spans are real time, and said so.
grep -q " virtual" "$out" && fail "a time on the host's clock labelled virtual: $(grep -m 1 " virtual" "$out")"
expect_line "^simmachine: stage: workload (run 1) at [0-9.]* s real:" "an instant on the host's clock"
expect_line "^simmachine: nvme0n1: .*, over [0-9.]* s real (not counting [0-9.]* s real hibernating)$" "a span"
[ "$(jq -r .configuration.clock "$dir.json")" = real ] || fail "the JSON does not name the clock"
rm -f "$dir.json"

# The images are raw either way: what one backend wrote, the other reads back, every block of both disks
# (the controllers' serials differ; a namespace is its image).
run --backend model --seed 5 --ios 100 || fail "restart on the model"
expect_line "checked 32768 blocks .*: all as written" "the model checks QEMU's writes"
run --backend qemu --seed 6 --ios 100 || fail "restart on QEMU"
expect_line "checked 32768 blocks .*: all as written" "QEMU checks the model's writes"

"$sim" --images "$dir-4k" --fresh --backend qemu --processors 3 --controllers 3 --namespaces 2 --sector 4096 \
  --size 8 --ios 100 >"$out" 2>&1 || fail "4 KiB sectors on QEMU"
expect_line "blocks of 4096 bytes" "4 KiB sectors"

run --backend qemu --power-cut drop
[ $? -eq 2 ] || fail "a power cut was accepted with QEMU"
expect_line "need the model's member layers" "refusal message"

PELLMOR_QEMU=/nonexistent/qemu run --backend qemu --ios 10 && fail "ran without QEMU"
expect_line "qemu-system-x86_64 not found.*qemu-system-x86" "missing-QEMU message"
echo "PASS"
