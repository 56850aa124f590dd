#!/usr/bin/env bash
# Installs what is missing, builds (release), and runs the simulated machine: the driver brought up over
# simulated NVMe controllers whose namespaces are image files under ${PELLMOR_IMAGES:-build/images} of the
# project. Relative paths given to the machine (--images, --json, --plot) are taken from where it is run.
#
# --help (or -h) anywhere prints this and the machine's own options where it is built, and builds nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for a in "$@"; do
  case $a in
  --help | -h)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    bin=${PELLMOR_RELEASE_DIR:-build/release}
    case "$bin" in /*) ;; *) bin=$root/$bin ;; esac
    if [ -x "$bin/tools/simmachine/simmachine" ]; then
      echo && "$bin/tools/simmachine/simmachine" --help
    else
      echo "The machine's own options: $bin/tools/simmachine/simmachine --help, once built (bash scripts/build_release.sh simmachine)."
    fi
    exit 0 ;;
  esac
done
# PELLMOR_RELEASE_DIR and PELLMOR_JOBS choose another build folder and fewer parallel jobs.
build=$(bash "$root/scripts/build_release.sh" simmachine)
images="${PELLMOR_IMAGES:-$root/build/images}"
exec "$build/tools/simmachine/simmachine" --images "$images" "$@"
