#!/usr/bin/env bash
# Installs what is missing, builds (release), and runs the simulated machine: the driver brought up over
# simulated NVMe controllers whose namespaces are image files under ${PELLMOR_IMAGES:-build/images} of the
# project. Relative paths given to the machine (--images, --json, --plot) are taken from where it is run.
set -euo pipefail
here=$PWD
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# PELLMOR_RELEASE_DIR and PELLMOR_JOBS choose another build folder and fewer parallel jobs.
build="${PELLMOR_RELEASE_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLMOR_TESTS=OFF >/dev/null
cmake --build "$build" -j "${PELLMOR_JOBS:-$(nproc)}" --target simmachine
case "$build" in /*) ;; *) build="$root/$build" ;; esac
images="${PELLMOR_IMAGES:-$root/build/images}"
cd "$here"
exec "$build/tools/simmachine/simmachine" --images "$images" "$@"
