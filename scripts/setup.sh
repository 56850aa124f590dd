#!/usr/bin/env bash
# Installs what building, testing and the independent checkers need (Debian packages). Quiet when
# everything is already there.
set -euo pipefail
# --help (or -h) anywhere prints the comment above and does nothing else.
for a in "$@"; do
  case $a in --help | -h) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
done
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      libboost-context-dev
      zlib1g-dev ccache sg3-utils gdisk fdisk dosfstools mtools jq sdparm)
# blkid (util-linux) reads the boot image's partition table and ESP in the boot image tests.
pkgs+=(util-linux)
# Cross compiler and binutils for the co-installer DLL (built freestanding: only its compiler and linker).
pkgs+=(g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64)
# An independent NVMe controller (QEMU's emulation) the NVMe driver's tests also run on, through qtest.
pkgs+=(qemu-system-x86)
# The NBD export of the simulated machine and the storage tools its tests run against it.
pkgs+=(nbdkit nbdkit-plugin-dev fio libnbd-bin e2fsprogs)
# nbdsh (libnbd's Python shell): requests of any offset and length, several in flight.
pkgs+=(python3-libnbd)
# The main job's plot, read as XML (xmllint) and rendered (rsvg-convert) by its test.
pkgs+=(libxml2-utils librsvg2-bin)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
