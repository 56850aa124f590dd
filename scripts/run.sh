#!/usr/bin/env bash
# Installs what is missing, builds (release), and runs the simulated machine: the driver brought up over
# simulated NVMe controllers whose namespaces are image files under ${PELLMOR_IMAGES:-build/images} of the
# project. Relative paths given to the machine (--images, --json, --plot) are taken from where it is run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# PELLMOR_RELEASE_DIR and PELLMOR_JOBS choose another build folder and fewer parallel jobs.
build=$(bash "$root/scripts/build_release.sh" simmachine)
images="${PELLMOR_IMAGES:-$root/build/images}"
exec "$build/tools/simmachine/simmachine" --images "$images" "$@"
