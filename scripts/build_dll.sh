#!/usr/bin/env bash
# Cross-builds the co-installer as a Windows x64 DLL: build/dll/ferrimond.dll (or OUT/ferrimond.dll).
# Freestanding: only our own declarations (platform/include) are seen, no header, import library, start
# file or runtime of the cross toolchain is used; the import libraries come from our own .def files.
#
#   bash scripts/build_dll.sh [OUT]
# OUT (default build/dll, from the project's folder) gets the DLL and its objects.
set -euo pipefail
case "${1:-}" in
--help | -h)
  sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//'
  exit 0
  ;;
-*)
  echo "build_dll: unknown option $1 (--help says what it takes)" >&2
  exit 2
  ;;
esac
cd "$(dirname "$0")/.."
out=${1:-build/dll}
prefix=x86_64-w64-mingw32
mkdir -p "$out/obj"

cxxflags=(-std=c++20 -O2 -g0 -ffreestanding -nostdinc -nostdinc++ -fno-exceptions -fno-rtti
          -fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics
          -Wall -Wextra -Werror -Iplatform/include -Icoinstaller)
objs=()
for src in coinstaller/*.cpp coinstaller/dll/dll_entry.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  "$prefix-g++" "${cxxflags[@]}" -c "$src" -o "$obj"
  objs+=("$obj")
done

implibs=()
for dll in kernel32 setupapi cfgmgr32; do
  "$prefix-dlltool" --input-def "coinstaller/dll/$dll.def" --dllname "$dll.dll" \
      --output-lib "$out/obj/lib$dll.a"
  implibs+=("$out/obj/lib$dll.a")
done

"$prefix-g++" -shared -nostdlib -nostartfiles -nodefaultlibs -o "$out/ferrimond.dll" \
    coinstaller/dll/ferrimond.def "${objs[@]}" "${implibs[@]}" \
    -Wl,--entry,FerrimondDllEntry -Wl,--subsystem,windows -Wl,--no-undefined \
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va -Wl,--disable-auto-import \
    -Wl,--disable-runtime-pseudo-reloc -Wl,--no-insert-timestamp -s
echo "build_dll: $out/ferrimond.dll"
