#!/usr/bin/env bash
# An option that names a disk, blocks, a controller, a tier, a request or a folder the machine does not
# have is a usage error (exit 2) that says what the machine has, and nothing in the images folder changes,
# not even with --fresh. The machine's names come from the images' manifest when the command line gives no
# geometry.
set -u
. "$(dirname "$0")/lib.sh"

# Two controllers with two namespaces each, 4 MiB (8192 blocks) apiece.
run --fresh --seed 5 --size 4 --namespaces 2 --ios 20 || fail "first run"
disks="nvme0n1, nvme0n2, nvme1n1 and nvme1n2"

# The manifest's geometry names nvme0n2: a rule for it is taken (the driver reads it at bring-up).
run --ios 20 --faults nvme0n2:read:all:read-error || fail "a fault rule on a namespace the images have"

refused() {  # expected line, then the command line
    local line=$1 before
    shift
    before=$(fingerprint)
    run "$@"
    local rc=$?
    [ $rc = 2 ] || fail "$* exited $rc, not 2 (usage)"
    expect_line "$line" "$*"
    expect_line "^usage: simmachine" "$*: the usage"
    unchanged_since "$before" || fail "$*: the folder changed"
}

refused "--faults nvme9n1:write:0-10: the machine has no disk nvme9n1; its disks are $disks" \
    --faults nvme9n1:write:0-10
# --fresh makes the command line's machine, whatever the images were.
refused "the machine has no disk nvme9n1; its disks are nvme0n1 and nvme1n1" --fresh --faults nvme9n1:write:0-10
refused "the machine has no disk nvme0n3; its disks are $disks" --faults nvme0n3:read:all
refused "the machine has no disk tdrive0; its disks are $disks" --faults tdrive0:read:all:read-error
refused "the machine has no disk nvme1n1; its disks are nvme0n1" --fresh --controllers 1 --tiers fast \
    --faults nvme1n1:trim:all
refused "blocks 0-99999 reach past the end of the disks, whose blocks are 0-8191 (512 bytes each)" \
    --faults write:0-99999
refused "blocks 8192-8192 reach past the end of nvme1n2, whose blocks are 0-8191" --faults nvme1n2:read:8192-8192
refused "blocks 1024-1024 reach past the end of nvme0n1, whose blocks are 0-1023 (4096 bytes each)" \
    --fresh --size 4 --sector 4096 --faults nvme0n1:read:1024-1024
refused "--cut-apart cuts the controllers apart: the machine has one controller" \
    --fresh --controllers 1 --tiers slow --power-cut drop --cut-apart
refused "--tiers names 3 controllers, the machine has 2" --fresh --tiers fast,slow,fast
refused "--slow-model hdd: the machine has no slow tier" --fresh --tiers fast --slow-model hdd
refused "--hot-mib shapes the maker's drive: it goes with --product" --hot-mib 3
refused "--idle-periods 3: the idle periods let a tiered drive's scan move pages, and this machine (2 controllers, 2 namespaces each of 4 MiB, 512-byte sectors, tiers fast,slow) shows no tiered drive" \
    --idle-periods 3
refused "--crash-after 401: the workload issues 400 requests (200 on each of 2 disks)" --ios 200 --crash-after 401
refused "--json $dir/none/run.json: the folder $dir/none does not exist" --json "$dir/none/run.json"
refused "--plot $dir/none/run.svg: the folder $dir/none does not exist" --plot "$dir/none/run.svg"
refused "--mgmt-socket $dir/none/pm.sock: the folder $dir/none does not exist" --mgmt-socket "$dir/none/pm.sock"
# Management lines the machine would send itself: a machine without a tiered drive has nowhere to send
# them (also when its images, not the command line, say so), a missing file and a line the driver would
# refuse are refused before anything is sent.
printf -- '-s c=50 t=0 s=0\n' >"$dir.lines"
refused "--mgmt-script $dir.lines: its lines go to a tiered drive, and this machine (2 controllers, 2 namespaces each of 4 MiB, 512-byte sectors, tiers fast,slow) shows none" \
    --mgmt-script "$dir.lines"
refused "--mgmt-script $dir.none: No such file or directory" --mgmt-script "$dir.none"
printf -- '-s c=50 t=0 s=0\n-s c=86 t=0 p=1x\n' >"$dir.lines"
refused "--mgmt-script $dir.lines: refused, nothing sent:" --fresh --mgmt-script "$dir.lines"
expect_line "line 2: column 13: p=1x is not a number" "the faulty line named"
rm -f "$dir.lines"
# A file where the socket would be is refused before the machine boots, and left as it is.
echo "not a socket" > "$dir.file"
refused "^simmachine: --mgmt-socket $dir.file: it names a regular file, not a socket: give a path where the machine can make its socket$" \
    --ios 20 --mgmt-socket "$dir.file"
grep -q "booting" "$out" && fail "the machine booted beside a file where its socket would be"
[ "$(cat "$dir.file")" = "not a socket" ] || fail "the file in the socket's place changed"
refused "--mgmt-socket $dir: it names a folder, not a socket" --ios 20 --mgmt-socket "$dir"
rm -f "$dir.file"
# A file to write that names a folder is refused before the run, not after it.
refused "--json $dir: it names a folder: give the file to write" --ios 20 --json "$dir"
refused "--plot $dir: it names a folder: give the file to write" --ios 20 --plot "$dir"
# A folder without images (a path mistyped) is said to get new ones.
"$sim" --images "$dir/mistyped" --processors 2 --size 4 --ios 10 >"$out" 2>&1 || fail "a run on a new folder"
expect_line "^simmachine: no images in $dir/mistyped: made new ones$" "the new folder's images said"
rm -rf "$dir/mistyped"
# Namespaces below the tiered drive's minimum: said, with the minimum (before the images are looked at).
echo "not a folder" > "$dir.file"
"$sim" --images "$dir.file" --size 1535 --ios 0 >"$out" 2>&1
rm -f "$dir.file"
expect_line "^simmachine: namespaces of 1535 MiB hold no tiered drive: it needs 1536 MiB or more each (--size)" \
  "the size below the tiered drive's minimum"
echo "names: ok"
