#!/usr/bin/env bash
# Installs what is missing, builds (release), and runs the simulated machine: the driver brought up over
# simulated NVMe controllers whose namespaces are image files under ${PELLMOR_IMAGES:-build/images}.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLMOR_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target simmachine
exec build/release/tools/simmachine/simmachine --images "${PELLMOR_IMAGES:-build/images}" "$@"
