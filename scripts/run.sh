#!/usr/bin/env bash
# Installs what is missing, builds (release), and runs the simulated machine: the driver brought up over
# simulated NVMe controllers whose namespaces are image files under ${PELLMOR_IMAGES:-build/images}.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# PELLMOR_RELEASE_DIR and PELLMOR_JOBS choose another build folder and fewer parallel jobs.
build="${PELLMOR_RELEASE_DIR:-build/release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLMOR_TESTS=OFF
cmake --build "$build" -j "${PELLMOR_JOBS:-$(nproc)}" --target simmachine
exec "$build/tools/simmachine/simmachine" --images "${PELLMOR_IMAGES:-build/images}" "$@"
