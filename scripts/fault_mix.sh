# The fault space of the tiered drives' members, and how a seed draws its mix from it (sourced by
# scripts/seed_sweep.sh; `bash scripts/fault_mix.sh SEED...` prints the mixes the seeds draw).
#
# Each axis is a table of its values; a seed draws one value of each (mix_draw), so a value added to a
# table joins the draw. Pairs that name nothing are drawn again from the axis that makes them so: a
# flipped byte is a read's, a flush has no blocks, only the data areas are trimmed, the metadata is written
# only by page moves and the creation, the spare page is the scan's exchanges' own, the stand-alone
# tier device's blocks lie on the fast member of a machine that has one, and a single drive (on its slow
# member alone) moves no pages: its fast member holds nothing of it but the records; copies on every drive
# name a machine of several. Every 16th seed writes under its
# rule on the data area of the one drive's slow member of another kind (an AHCI disk, another driver's disk
# in turn), which the draw alone would seldom do.
#
# What the axes mean on the machine (mix_commands): the machine (one tiered drive, two or three: --drives),
# how its drives are made (tiered, copy-tier or single: --mode), the devices on host LUNs of their own
# beside the drives (none, or a stand-alone tier device in the free space of the first fast member:
# --standalone),
# the kind of the drives' slow members (an NVMe namespace, a disk of the driver's own AHCI controller,
# ahci<2K+1>p0 of drive K, or another driver's disk, disk<2K+1>, as simmachine --slow-member makes them), the member the rules fail (the fast or the slow one of a drive
# the seed picks among the machine's, or every member), the operation and status they fail it with, how
# often (TIMES), the blocks (the metadata's head and tail at the member's end, the whole metadata, the data
# area, the spare page, the stand-alone device), what runs with the faults (a volatile cache, the
# hibernation, a power cut that drops or tears the caches, a crash, the creation of the drives under the
# rules) and the page moves beside them (the scan's exchanges in idle periods after the workload,
# management copies beside it, on one drive of the machine or on every one); a power cut or crash lands
# inside the moves when there are moves. A
# workload's requests are shared among the machine's disks, so that a machine of three drives costs about
# what one of one does.
# Run as a program, --help (or -h) prints the comment above and does nothing else.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  for a in "$@"; do
    case $a in --help | -h) sed -n '1,/^[^#]/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
  done
fi
mix_axes=(op status member area times with moves config kind copied mode lun)
mix_op=(read write flush trim)
mix_status=(read-error write-fault not-ready corrupt)
mix_member=(fast slow both)
mix_area=(meta-head meta-tail meta data spare device)
mix_times=(1 2 3 8 32 unbounded)
mix_with=(plain cache hibernate cut-drop cut-tear crash creation)
mix_moves=(none scan copies)
mix_config=(one two three)
mix_kind=(nvme ahci disk)
mix_copied=(0 1 2 every)  # the drive whose pages the management copies move (t=), or every drive
mix_mode=(tiered copy-tier single)  # simmachine --mode
mix_lun=(none device)  # device: a stand-alone tier device on a host LUN of its own (--standalone)

# The blocks of each area on a member of the sweep's geometry (--size 1536: 3145728 blocks of 512 bytes;
# `qxmgmt --images DIR -g c=62 d=0` shows the metadata's layout, `-g c=52 t=0` the spare pages).
mix_size_mib=1536
declare -A mix_blocks=([meta-head]=1048468-1048507 [meta-tail]=3145600-3145727 [meta]=1048468-3145727
                       [data]=0-122879 [spare]=122880-131071 [device]=131072-163839 [all]=all)
# The member of drive K the rules fail: its fast controller 2K, or its slow one 2K + 1 (both: every member).
declare -A mix_member_of=([fast]=0 [slow]=1)
# The machine's options and its tiered drives.
declare -A mix_config_options=([one]="" [two]="--drives 2" [three]="--drives 3")
declare -A mix_config_drives=([one]=1 [two]=2 [three]=3)
mix_disks() {  # the machine's disks, among which a workload's requests are shared
  local n=${mix_config_drives[${mix[config]}]}
  [ "${mix[lun]}" = device ] && n=$((n + 1))
  echo "$n"
}
# The blocks of the mix's area: a single drive leaves its fast member empty, so the stand-alone device lies
# at its start.
mix_area_blocks() {
  if [ "${mix[area]}" = device ] && [ "${mix[mode]}" = single ]; then echo 0-32767; else echo "${mix_blocks[${mix[area]}]}"; fi
}
# The slow member of the first drive by its kind; drive K's is on controller 2K + 1.
declare -A mix_slow_disk=([nvme]=nvme1n1 [ahci]=ahci1p0 [disk]=disk1)
mix_slow_of() {  # KIND DRIVE: the drive's slow member, as simmachine names it
  local c=$((2 * $2 + 1))
  case $1 in ahci) echo "ahci${c}p0" ;; disk) echo "disk$c" ;; *) echo "nvme${c}n1" ;; esac
}

mix_ios=300              # the faulted workload's requests, over all its disks
mix_copies_ios=3000      # ... per disk, with management copies beside it: long enough to meet the first copies
mix_idle_periods=8       # the scan moves pages from about the fifth period after a workload,
mix_idle_periods_resumed=18  # ... and from about the fourteenth after a workload the hibernation broke
mix_move_looks=60        # a cut or crash inside the moves falls at a look of the first 60 that find one
mix_focus_every=16       # every 16th seed writes under its rule on a slow member not an NVMe namespace

# A number from SEED and SALT into mix_h, the same on every machine (31-bit steps: bash's arithmetic is
# signed). The draws set variables rather than print: a seed's mix takes no subshell.
mix_hash() {  # SEED SALT
  local x=$(( ($1 * 2654435761 + $2 * 40503 + 12345) & 0x7FFFFFFF ))
  x=$(( ((x ^ (x >> 15)) * 2246822519) & 0x7FFFFFFF ))
  x=$(( ((x ^ (x >> 13)) * 3266489917) & 0x7FFFFFFF ))
  mix_h=$(( x ^ (x >> 16) ))
}

# One value of AXIS for SEED, the ROUNDth time it is drawn, into mix[AXIS].
mix_pick() {  # SEED AXIS ROUND
  local -n values="mix_$2"
  local i
  for i in "${!mix_axes[@]}"; do [ "${mix_axes[i]}" = "$2" ] && break; done
  mix_hash "$1" $(( i + 1 + 16 * $3 ))
  mix[$2]=${values[mix_h % ${#values[@]}]}
}

# The mix SEED draws: sets mix[AXIS] for every axis.
declare -A mix
mix_draw() {  # SEED
  local a round=0
  for a in "${mix_axes[@]}"; do mix_pick "$1" "$a" 0; done
  # A seed in 16 puts a write rule on the data area of the one drive's slow member of another kind, an AHCI
  # disk and another driver's disk in turn: the rule fails queued writes beside others it must not fail.
  if (( $1 % mix_focus_every == 0 )); then
    mix[op]=write mix[member]=slow mix[config]=one mix[area]=data mix[lun]=none
    (( $1 / mix_focus_every % 2 == 0 )) && mix[kind]=ahci || mix[kind]=disk
  fi
  while :; do
    round=$((round + 1))
    if [ "${mix[status]}" = corrupt ] && [ "${mix[op]}" != read ]; then
      mix_pick "$1" status "$round"
    elif [ "${mix[op]}" = trim ] && [ "${mix[area]}" != data ] && [ "${mix[area]}" != device ]; then
      mix_pick "$1" area "$round"
    elif [ "${mix[area]}" = device ] && { [ "${mix[lun]}" != device ] || [ "${mix[member]}" = slow ]; }; then
      mix_pick "$1" area "$round"
    elif [ "${mix[mode]}" = single ] && [ "${mix[area]}" = spare ]; then
      mix_pick "$1" area "$round"
    elif [ "${mix[mode]}" = single ] && [ "${mix[moves]}" != none ]; then
      mix_pick "$1" moves "$round"
    elif [ "${mix[mode]}" = single ] && [ "${mix[member]}" = fast ] && [ "${mix[area]}" != device ]; then
      mix_pick "$1" member "$round"
    elif [ "${mix[mode]}" = single ] && [ "${mix[with]}" != creation ] && [ "${mix[op]}" = write ] &&
         [[ ${mix[area]} == meta* ]]; then
      mix_pick "$1" area "$round"
    elif [ "${mix[area]}" = spare ] && [ "${mix[moves]}" != scan ]; then
      mix_pick "$1" moves "$round"
    elif [ "${mix[moves]}" = none ] && [ "${mix[with]}" != creation ] && [ "${mix[op]}" = write ] &&
         [[ ${mix[area]} == meta* ]]; then
      mix_pick "$1" moves "$round"
    elif ! mix_copied_ok; then
      mix_pick "$1" copied "$round"
    else
      break
    fi
  done
  [ "${mix[op]}" = flush ] && mix[area]=all
  [ "${mix[moves]}" = copies ] || mix[copied]=none
  return 0
}

# The mix as one line: "op=read status=corrupt ...".
mix_text() {
  local a out=""
  for a in "${mix_axes[@]}"; do out+="${out:+ }$a=${mix[$a]}"; done
  echo "$out"
}

# Whether the machine of the mix has the drives its copies go to: the one it names, or every drive of a
# machine of several.
mix_copied_ok() {
  local n=${mix_config_drives[${mix[config]}]}
  if [ "${mix[copied]}" = every ]; then ((n > 1)); else ((mix[copied] < n)); fi
}

# The management copies a mix with copies sends beside its workload to the drives DRIVE... made in MODE
# (promotes off on each first: copies need it), the drives' pairs in turn; tpages are hexadecimal, and
# every pair keeps its data (m=2), so the host reads what it wrote throughout. A tiered drive's pairs of
# fast tpages (0-Eh) trade places with slow ones (Fh-1Dh); a copy-tier drive shows its slow tier's pages
# alone (0-Eh, all on the slow member), whose pairs trade places through a free copy-tier page on the fast
# member, as tpage runs and as runs of slow vpages (-s c=85 v=1,1).
mix_copies_script() {  # MODE DRIVE...
  local mode=$1 t i
  shift
  for t in "$@"; do echo "-s c=50 t=$t s=0"; done
  if [ "$mode" = copy-tier ]; then
    for i in 0 2 4; do
      for t in "$@"; do printf -- "-s c=86 t=%s p=%X e=%X n=2 m=2 s=0\n" "$t" "$i" $((8 + i)); done
    done
    for t in "$@"; do
      echo "-s c=85 t=$t v=1,1 p=6 e=E n=1 m=2 s=0"
      echo "-s c=85 t=$t v=1,1 p=0 e=8 n=2 m=2 s=0"
    done
    return
  fi
  for i in 0 2 4 6 8 10; do
    for t in "$@"; do printf -- "-s c=86 t=%s p=%X e=%X n=2 m=2 s=0\n" "$t" "$i" $((16 + i)); done
  done
}

# The file of PREFIX that holds the copies of the mix (after mix_draw): one per drive mode and copied
# drives, written by mix_copies_files.
mix_copies_file() {  # PREFIX
  local which=t${mix[copied]}
  [ "${mix[copied]}" = every ] && which=every${mix_config_drives[${mix[config]}]}
  echo "$1-${mix[mode]}-$which.txt"
}

# Every file mix_copies_file may name, under PREFIX.
mix_copies_files() {  # PREFIX
  local mode t n
  for mode in "${mix_mode[@]}"; do
    [ "$mode" = single ] && continue
    for t in "${mix_copied[@]}"; do
      [ "$t" = every ] && continue
      mix_copies_script "$mode" "$t" >"$1-$mode-t$t.txt"
    done
    for n in "${mix_config_drives[@]}"; do
      ((n > 1)) && mix_copies_script "$mode" $(seq 0 $((n - 1))) >"$1-$mode-every$n.txt"
    done
  done
  return 0
}

# The machine's options of the mix's configuration, slow member kind, drive mode and LUN devices, into
# mix_machine; and the key of that machine (mix_key), whose template the mixes of that key start from.
mix_machine_of() {
  read -ra mix_machine <<<"${mix_config_options[${mix[config]}]}"
  [ "${mix[kind]}" = nvme ] || mix_machine+=(--slow-member "${mix[kind]}")
  [ "${mix[mode]}" = tiered ] || mix_machine+=(--mode "${mix[mode]}")
  [ "${mix[lun]}" = none ] || mix_machine+=(--standalone)
  mix_key="${mix[config]}_${mix[kind]}_${mix[mode]}_${mix[lun]}"
}

# The command line that makes the machine of the mix in DIR, into mix_template: the folder the mixes of its
# key start from (a copy of it).
mix_template_for() {  # SIMMACHINE DIR TEMPLATE_SEED
  mix_machine_of
  mix_template=("$1" --images "$2" --fresh --seed "$3" --ios "$mix_ios" --size "$mix_size_mib" "${mix_machine[@]}")
}

# The command lines of SEED's case (after mix_draw): `mix_make` makes the drive (empty when the faulted
# run makes it itself, under the rules), `mix_faulted` runs the workload with the rules and what runs with
# them, `mix_restart` starts again without rules and checks every block. COPIES: the scripts of
# mix_copies_script, as mix_copies_file names them under COPIES.
mix_commands() {  # SEED SIMMACHINE DIR TEMPLATE_SEED COPIES
  local seed=$1 sim=$2 dir=$3 template_seed=$4 script=$5
  local procs=$((seed % 4 + 1)) times=${mix[times]} rule disk=""
  [ "$times" = unbounded ] && times="" || times=":$times"
  local disks
  disks=$(mix_disks)
  if [ "${mix[member]}" != both ]; then
    # The drive whose member the rules fail; the stand-alone device lies on the first one's.
    mix_hash "$seed" 105
    local drive=$(( mix_h % ${mix_config_drives[${mix[config]}]} ))
    [ "${mix[area]}" = device ] && drive=0
    disk="nvme$(( 2 * drive + ${mix_member_of[${mix[member]}]} ))n1:"
    [ "${mix[member]}" = slow ] && disk="$(mix_slow_of "${mix[kind]}" "$drive"):"
  fi
  rule="$disk${mix[op]}:$(mix_area_blocks):${mix[status]}$times"
  local ios=$(( (mix_ios + disks - 1) / disks )) run=(--faults "$rule") when=() hib=(--no-hibernate)
  mix_hash "$seed" 101
  local looks=$(( 1 + mix_h % mix_move_looks ))
  case ${mix[moves]} in
    scan) [ "${mix[with]}" = hibernate ] && run+=(--idle-periods "$mix_idle_periods_resumed") ||
            run+=(--idle-periods "$mix_idle_periods") ;;
    copies) ios=$mix_copies_ios; run+=(--mgmt-script "$(mix_copies_file "$script")") ;;
  esac
  case ${mix[with]} in
    cache) run+=(--cache 256) ;;
    hibernate) run+=(--cache 256); hib=() ;;
    cut-drop|cut-tear)
      run+=(--power-cut "${mix[with]#cut-}")
      mix_hash "$seed" 102
      [ $((mix_h % 2)) = 1 ] && run+=(--cut-apart)
      [ "${mix[moves]}" = none ] || when=(--cut-in-moves "$looks") ;;
    crash)
      mix_hash "$seed" 103
      [ $((mix_h % 2)) = 1 ] && run+=(--cache 256)
      if [ "${mix[moves]}" = none ]; then
        mix_hash "$seed" 104
        local total=$((ios * disks))
        when=(--crash-after $(( total / 10 + mix_h % (total * 8 / 10) )))
      else
        when=(--crash-in-moves "$looks")
      fi ;;
  esac
  mix_make=()
  mix_faulted=("$sim" --images "$dir" --seed "$seed" --processors "$procs" --ios "$ios" "${hib[@]}" "${run[@]}"
               "${when[@]}")
  mix_machine_of
  if [ "${mix[with]}" = creation ]; then
    mix_faulted=("$sim" --images "$dir" --fresh --size "$mix_size_mib" "${mix_machine[@]}" "${mix_faulted[@]:3}")
  else
    # The options count a start's disks before its images are read: a stand-alone device they hold is told.
    [ "${mix[lun]}" = device ] && mix_faulted+=(--standalone)
    mix_template_for "$sim" "$dir" "$template_seed"
    mix_make=("${mix_template[@]}")
  fi
  mix_restart=("$sim" --images "$dir" --seed $((seed + 100000)) --processors "$procs" --ios 0 --no-hibernate)
}

# The verdict on SEED's case from its two runs (after mix_draw): "ok OUTCOME" where the runs ended as the
# mix may make them end, and say so truly; else "FAIL WHY". A run may fail for what the rules did to it (a
# rule that found nothing to fail, a drive the rules hid from the driver, a creation they refused, data a
# flipped byte changed, a crash asked for); never on a broken rule of the platform, a leak, an assert, a
# hang, data lost or passed as good, failures the host saw before any rule acted, more host requests failed
# than the rules failed below their disk (outside flush rules), or a restart without rules that cannot find
# the drive or finds its data changed.
# Adds WHAT to the outcome mix_verdict is making, once.
mix_outcome() {  # WHAT
  [[ ", $outcome, " == *", $1, "* ]] || outcome+="${outcome:+, }$1"
}

# Why a disk's host requests failed beyond what the rules failed below it, from the run's tally lines
# ("DISK: ... N requests failed as injected ...; the host saw M of its requests fail"), or nothing: a failed
# request is one a rule fired on (a request that met it on two members counts once), and a member's
# recovery that fails its neighbours shows as more. Failures on other members in the shutdown, which
# saves on them all, count for every disk.
mix_unnamed_failures() {  # FAULTED_LOG
  local line disk injected host beside re='^simmachine: ([^ ]+): .*the host saw ([0-9]+) of its requests fail'
  while IFS= read -r line; do
    [[ $line =~ $re ]] || continue
    disk=${BASH_REMATCH[1]%:} host=${BASH_REMATCH[2]} injected=0 beside=0
    [[ $line =~ ([0-9]+)\ requests\ failed\ as\ injected ]] && injected=${BASH_REMATCH[1]}
    [[ $line =~ \(([0-9]+)\ failed\ as\ injected\ on\ the\ other\ members ]] && beside=${BASH_REMATCH[1]}
    if ((host > injected + beside)); then
      echo "$disk: the host saw $host of its requests fail where the rules failed $((injected + beside)) below it: requests failed that no rule named"
      return
    fi
  done < <(grep "the host saw [0-9]* of its requests fail" "$1")
}

mix_verdict() {  # FAULTED_LOG FAULTED_EXIT RESTART_LOG RESTART_EXIT
  local log=$1 rc=$2 again=$3 again_rc=$4 outcome="" line why
  local flips=0
  [ "${mix[status]}" = corrupt ] && flips=1
  if [ "$rc" = 124 ] || [ "$rc" = 137 ] && ! grep -q "^simmachine: crash " "$log"; then
    echo "FAIL the faulted run did not end (exit $rc: killed at its time bound)"; return
  fi
  if grep -qE "rule violated|left at shutdown|thread not finished|failed assert|did not come to rest|ERROR: AddressSanitizer|runtime error:" "$log"; then
    echo "FAIL the faulted run broke a rule: $(grep -m1 -E "rule violated|left at shutdown|thread not finished|failed assert|did not come to rest|ERROR: AddressSanitizer|runtime error:" "$log")"
    return
  fi
  case $rc in
    0) outcome=survived
       grep -q "all stages passed" "$log" || { echo "FAIL the faulted run exited 0 without passing its stages"; return; }
       # A cut or crash asked for that passes silently would be a case that tried nothing.
       if [ "${mix[with]}" = crash ] || { [[ ${mix[with]} == cut-* ]] && ! grep -q "^simmachine: POWER CUT" "$log"; }; then
         echo "FAIL the faulted run passed without the ${mix[with]} it was asked for"; return
       fi ;;
    137) outcome=crashed ;;
    1) while IFS= read -r line; do
         why=${line#simmachine: FAILED: }
         case $why in
           "fault rule "*" never fired"*|*"the run tried nothing of it") mix_outcome "tried nothing" ;;
           *"is not found; the fault rules had"*"may have hidden its metadata"*)
             # Reads of the metadata that keep failing hide the drive (one failed read is retried), as do a
             # member's reads that never succeed, and failed writes of the recovery a power cut leaves to
             # the restart, or flushes that keep failing through it (a rule never used up, or one that fired
             # at the restart's bring-up), which keep that recovery from being made stable.
             if { [ "${mix[op]}" = read ] && [ "${mix[times]}" = unbounded ]; } ||
                { [ "${mix[op]}" = flush ] && [[ ${mix[with]} == cut-* ]] &&
                  { [ "${mix[times]}" = unbounded ] || grep -q "fired fewer times than it asked" "$log" ||
                    grep -qE "^simmachine: fault rule [^ ]*:flush:[^ ]* fired .*bring-up after the cut [0-9]+" "$log"; }; } ||
                { [[ ${mix[area]} == meta* ]] &&
                  { { [ "${mix[op]}" = read ] && [ "${mix[times]}" != 1 ]; } ||
                    { [ "${mix[op]}" = write ] && [[ ${mix[with]} == cut-* ]]; }; }; }; then
               mix_outcome "drive hidden by the rules"
             else
               echo "FAIL $why"; return
             fi ;;
           *"is not found; the fault rules had"*"failed writes of its start"*)
             # The start finishes a page move a cut or crash left, copying pages into the data area.
             if [ "${mix[op]}" = write ] && [ "${mix[moves]}" != none ] &&
                { [[ ${mix[with]} == cut-* ]] || [ "${mix[with]}" = crash ]; }; then
               mix_outcome "drive hidden by the rules (its start's writes)"
             else
               echo "FAIL $why"; return
             fi ;;
           *"is not made: the driver holds no member for"*"the fault rules had"*)
             # Reads the rules failed at the start kept a member from the driver: nothing to make on it.
             if [ "${mix[with]}" = creation ]; then
               mix_outcome "creation refused under the rules"
             else
               echo "FAIL $why"; return
             fi ;;
           # A copy-tier drive whose fast member the rules hid at its start serves from its slow tier: a copy
           # that carries data through its fast tier is refused for it, the rules' doing only where they
           # fired at the start.
           "management: \""*"failed: the driver answered status"*"runs without its fast tier"*)
             if grep -qE "^simmachine: fault rule .* fired .*[(, ]bring-up( after the cut)? [0-9]+" "$log"; then
               mix_outcome "a management copy refused for a member the rules hid"
             else
               echo "FAIL $why"; return
             fi ;;
           # A line is the rules' doing only where they failed its own requests (the machine says so), not
           # where they fired on the workload's meanwhile.
           "management: \""*"failed: the driver answered status"*"; the fault rules "*|\
           "management: \""*"was not answered"*"; the fault rules "*)
             if [ "${mix[with]}" = creation ]; then
               mix_outcome "creation refused under the rules"
             else
               mix_outcome "a management copy refused under the rules"
             fi ;;
           *"of its host requests failed"*"; the fault rules failed"*"meanwhile")
             # A host request on a member request the rules failed (a flush at the stop), or a save that
             # reaches a member whose flush they failed before, is theirs.
             mix_outcome "host requests failed under the rules" ;;
           "the verify pass or the workload found wrong data or failed requests"|\
           "the check read data that differ"*"while the fault rules flipped"*)
             if [ $flips = 1 ] && ! grep "FAULT:" "$log" | grep -qv "first differing byte 0:"; then
               mix_outcome "flipped bytes read as data"
             else
               echo "FAIL $why"; return
             fi ;;
           *) echo "FAIL $why"; return ;;
         esac
       done < <(grep "^simmachine: FAILED: " "$log")
       [ -n "$outcome" ] || { echo "FAIL the faulted run exited 1 without saying why"; return; } ;;
    *) echo "FAIL the faulted run exited $rc"; return ;;
  esac
  # A member's failed flush has the driver refuse later flushes of it with no rule firing on them.
  if [ "${mix[op]}" != flush ]; then
    why=$(mix_unnamed_failures "$log")
    [ -z "$why" ] || { echo "FAIL $why"; return; }
  fi
  if grep -q "power cut verdict: FAILED" "$log" && [[ $outcome != *"hidden by the rules"* ]] && [[ $outcome != *flipped* ]]; then
    echo "FAIL the power cut lost data: $(grep -m1 "^simmachine: FAULT" "$log")"; return
  fi
  if [ "$again_rc" != 0 ] || ! grep -q "all as written" "$again"; then
    if [ $flips = 1 ] && [ "$again_rc" = 1 ] && grep -q "FAULT:" "$again" &&
       ! grep "FAULT:" "$again" | grep -qv "first differing byte 0:"; then
      echo "ok $outcome; data in doubt: bytes the rules flipped, carried by the driver's own copies"; return
    fi
    echo "FAIL the restart without rules (exit $again_rc): $(grep -m1 -E "^simmachine: (FAULT|FAILED)" "$again")"
    return
  fi
  echo "ok $outcome"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  for seed in "$@"; do
    mix_draw "$seed"
    echo "seed $seed: $(mix_text)"
  done
fi
