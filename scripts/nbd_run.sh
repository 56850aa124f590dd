#!/usr/bin/env bash
# Boots the simulated machine inside nbdkit, exports its tiered drive on a unix socket and runs a command
# against it; the command finds the export in $uri (nbd+unix:///?socket=...) and $unixsocket. nbdkit
# ends with the command, the machine shuts down (SHUTDOWN to the disk, the adapters stopped) and the exit
# status is the command's, or 1 when the machine did not come up or shut down cleanly or the options were
# refused, 2 a usage error, 3 when the images folder is in use by another program (nothing was done).
# Without --plugin it first installs what is missing (scripts/setup.sh) and builds the plugin and the
# machine (release) in build/release of the project, as scripts/run.sh does; PELLMOR_RELEASE_DIR and
# PELLMOR_JOBS choose another build folder and fewer parallel jobs.
#
#   scripts/nbd_run.sh [options] -- COMMAND [ARGS...]
#     --images DIR     the machine's images folder, made when new (default build/nbd-images of the
#                      project; a relative DIR is taken from where you run it)
#     --fresh          new images (the folder's machine files removed first, which destroys them)
#     --disk KIND      tiered (default) or namespace: the fast namespace alone, on a machine of plain disks
#     --size MIB       each namespace's size when the images are made (default 2048 for the tiered drive,
#                      which needs 1536 or more; 128 with --disk namespace)
#     --seed N         the machine's seed (default 1)
#     --idle-us N      virtual host idle time after each request (default 1000): the scan timer's pace
#     --pause-every N  the host pauses after every N requests (default 2000; 0: never)...
#     --pause-ms N     ...for N ms of virtual time (default 5000): the engine moves pages in idle periods
#     --plugin PATH    this plugin, nothing built (default: the one built in build/release)
#     --trace          the driver's debug lines
#   Each option that takes a value takes it as --opt VALUE or --opt=VALUE (a value that starts with - only so).
#
# Example: scripts/nbd_run.sh -- fio --name=rand --ioengine=nbd --uri='$uri' --rw=randrw --bs=4k \
#            --iodepth=8 --size=32m --verify=crc32c
# (quote $uri so that the command, run by nbdkit's shell, sees it; fio job files may say uri=${uri}).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
plugin=
images=$root/build/nbd-images
params=()
# The comment above as the help, on stdout for --help (exit 0); a usage error is one line on stderr (exit 2).
usage() {
  if [ "$1" = 0 ]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
  fi
  echo "nbd_run.sh: $2 (--help lists the options)" >&2
  exit 2
}
valued=(--images --disk --size --seed --idle-us --pause-every --pause-ms --plugin)
flags=(--fresh --trace --help)
# The known option nearest to $1 (fewest letters inserted, deleted, replaced or swapped with a neighbour).
nearest() {
  printf '%s\n' "${valued[@]}" "${flags[@]}" | awk -v w="$1" '
    function edits(a, b,   i, j, n, m, d, c) {
      n = length(a); m = length(b)
      for (i = 0; i <= n; i++) d[i, 0] = i
      for (j = 0; j <= m; j++) d[0, j] = j
      for (i = 1; i <= n; i++)
        for (j = 1; j <= m; j++) {
          c = d[i - 1, j - 1] + (substr(a, i, 1) != substr(b, j, 1))
          if (d[i - 1, j] + 1 < c) c = d[i - 1, j] + 1
          if (d[i, j - 1] + 1 < c) c = d[i, j - 1] + 1
          if (i > 1 && j > 1 && substr(a, i, 1) == substr(b, j - 1, 1) && substr(a, i - 1, 1) == substr(b, j, 1) &&
              d[i - 2, j - 2] + 1 < c) c = d[i - 2, j - 2] + 1
          d[i, j] = c
        }
      return d[n, m]
    }
    { e = edits(w, $0); if (best == "" || e < most) { best = $0; most = e } }
    END { print best }'
}
while (($#)); do
  # --opt=value is --opt value; a flag given a value, or an option given an empty one, is refused.
  if [[ $1 == --?*=* ]]; then
    opt=${1%%=*} val=${1#*=}
    if [[ " ${valued[*]} " == *" $opt "* ]]; then
      [ -n "$val" ] || usage 2 "$opt needs a value: $opt= gives none"
      shift
      set -- "$opt" "$val" "$@"
      glued=1
    elif [[ " ${flags[*]} " == *" $opt "* ]]; then
      usage 2 "$opt takes no value ($1)"
    else
      usage 2 "unknown option $1 (did you mean $(nearest "$opt")?)"
    fi
  else
    glued=
  fi
  case $1 in
    --images|--disk|--size|--seed|--idle-us|--pause-every|--pause-ms|--plugin)
      (($# >= 2)) || usage 2 "$1 needs a value"
      if [ -z "$glued" ] && [[ $2 == --* || $2 == -h ]]; then
        usage 2 "$1 needs a value, and the next word is the option $2 (a value that starts with - is given as $1=VALUE)"
      fi
      [ -n "$2" ] || usage 2 "$1 needs a value: the next word is empty" ;;
  esac
  case $1 in
    --size|--seed|--idle-us|--pause-every|--pause-ms)
      [[ $2 =~ ^[0-9]+$ ]] || usage 2 "$1 takes a whole number (digits only), not \"$2\"" ;;
  esac
  case $1 in
    --images) images=$2; shift 2 ;;
    --fresh) params+=(fresh=true); shift ;;
    --disk) params+=("disk=$2"); shift 2 ;;
    --size) params+=("size=$2"); shift 2 ;;
    --seed) params+=("seed=$2"); shift 2 ;;
    --idle-us) params+=("idle_us=$2"); shift 2 ;;
    --pause-every) params+=("pause_every=$2"); shift 2 ;;
    --pause-ms) params+=("pause_ms=$2"); shift 2 ;;
    --plugin) plugin=$2; shift 2 ;;
    --trace) params+=(trace=true); shift ;;
    --) shift; break ;;
    -h|--help) usage 0 ;;
    *) usage 2 "unknown option $1 (did you mean $(nearest "$1")?)" ;;
  esac
done
(($#)) || usage 2 "no command to run (after --)"
# The plugin and the machine, built where the main job's release build is.
if [ -z "$plugin" ]; then
  build=$(bash "$root/scripts/build_release.sh" nbdkit-pellmor-plugin simmachine)
  plugin=$build/tools/nbdexport/nbdkit-pellmor-plugin.so
fi
command -v nbdkit >/dev/null || { echo "nbd_run.sh: nbdkit not found (apt-get install nbdkit; scripts/setup.sh does)" >&2; exit 2; }
[ -f "$plugin" ] || { echo "nbd_run.sh: no plugin at $plugin: build the target nbdkit-pellmor-plugin (needs nbdkit-plugin-dev)" >&2; exit 2; }
# Quotes a word for the POSIX shell nbdkit runs the command in; with "expand", $uri and $unixsocket in it
# are left to that shell.
sh_quote() {
  local w=${1//\'/\'\\\'\'}
  if [ "${2:-}" = expand ]; then
    w=${w//\$uri/\'\"\$uri\"\'}
    w=${w//\$unixsocket/\'\"\$unixsocket\"\'}
  fi
  printf "'%s'" "$w"
}
# A plugin built with AddressSanitizer needs its runtime loaded first into nbdkit, which is not; the
# command itself runs with the environment it was given.
preload=${LD_PRELOAD:-}
restore="export uri unixsocket; "
# ldd's list is read whole: `grep -q` would stop early and, under pipefail, ldd's SIGPIPE would read as
# "no sanitizer" now and then.
libs=$(ldd "$plugin" 2>/dev/null || true)
asan=$(awk '/libasan\.so/ {print $3}' <<<"$libs")
if [ -n "$asan" ]; then
  ubsan=$(awk '/libubsan\.so/ {print $3}' <<<"$libs")
  # Built beside such a plugin: without it nbdkit's exit can wait for ever on glibc's locale lock.
  first=$(dirname "$plugin")/nbdkit-runtime-first.so
  [ -f "$first" ] || { echo "nbd_run.sh: no $first beside the sanitized plugin: build the target nbdkit-runtime-first" >&2; exit 2; }
  preload="$asan${ubsan:+ $ubsan} $first${preload:+ $preload}"
  if [ -n "${LD_PRELOAD:-}" ]; then restore+="export LD_PRELOAD=$(sh_quote "$LD_PRELOAD"); "; else restore+="unset LD_PRELOAD; "; fi
fi
# The command line, quoted for the shell nbdkit runs it in; $uri and $unixsocket stay for that shell,
# which exports them for job files (fio's uri=${uri}).
cmd=$restore
for a in "$@"; do
  cmd+="$(sh_quote "$a" expand) "
done
# nbdkit exits with the command's status whatever became of the machine: the plugin says that in a file.
verdict_dir=$(mktemp -d)
trap 'rm -rf "$verdict_dir"' EXIT
verdict=$verdict_dir/verdict
status=0
LD_PRELOAD=$preload nbdkit -f -U - "$plugin" "images=$images" "verdict=$verdict" "${params[@]}" --run "$cmd" || status=$?
said=$(cat "$verdict" 2>/dev/null || true)
if [[ $said == busy:* ]]; then
  echo "nbd_run.sh: ${said#busy: }: nothing was done; try again when it ends" >&2
  exit 3
fi
if ((status > 128)) && [ -z "$said" ]; then
  echo "nbd_run.sh: nbdkit ended by signal $((status - 128)); its server shuts the machine down on its own and lets" \
    "$images go when it has (its lines say how it ended)" >&2
fi
if ((status == 0)) && [ "$said" != passed ]; then
  echo "nbd_run.sh: the export's verdict: ${said:-none (its server ended before the machine shut down)}" >&2
  status=1
fi
exit "$status"
