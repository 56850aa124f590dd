#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh) and builds the given targets (release) in
# ${PELLMOR_RELEASE_DIR:-build/release} of the project; PELLMOR_JOBS sets fewer parallel jobs. Prints the
# build folder's absolute path, and only that, on stdout.
#
#   scripts/build_release.sh TARGET...
set -euo pipefail
# --help (or -h) anywhere prints the comment above and does nothing else.
for a in "$@"; do
  case $a in --help | -h) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" >&2
build=${PELLMOR_RELEASE_DIR:-build/release}
case "$build" in /*) ;; *) build=$root/$build ;; esac
# A folder configured before nbdkit's header was there is configured again, keeping its settings, so that
# the export's plugin, which setup.sh has made buildable since, has its target; the build itself configures
# again when the project's CMake files change.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLMOR_TESTS=OFF >/dev/null
elif grep -q '^NBDKIT_INCLUDE_DIR:[A-Z]*=.*NOTFOUND' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" -j "${PELLMOR_JOBS:-$(nproc)}" --target "$@" >&2
echo "$build"
