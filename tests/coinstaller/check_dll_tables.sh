#!/usr/bin/env bash
# Checks a built ferrimond.dll: an x64 DLL whose export and import tables, as objdump reads them, hold
# exactly the entries of dll_tables.txt (no other export, DLL or routine; no delay-loaded imports).
set -euo pipefail
dll=$1
table=$(dirname "$0")/dll_tables.txt
dump=$(x86_64-w64-mingw32-objdump -p "$dll")

grep -qx $'\tDLL' <<<"$dump" || { echo "check_dll_tables: $dll is no DLL" >&2; exit 1; }
grep -q 'file format pei-x86-64' <<<"$dump" || { echo "check_dll_tables: $dll is not x64" >&2; exit 1; }
if grep -E 'Delay Import Directory' <<<"$dump" | grep -vqE '^Entry [0-9a-f] 0+ 0+ '; then
  echo "check_dll_tables: $dll has delay-loaded imports" >&2; exit 1
fi

actual=$(awk '
  /^The Import Tables/ { section = "import"; next }
  /^The Export Tables/ { section = "export"; next }
  /^\[Ordinal\/Name Pointer\] Table/ { if (section == "export") names = 1; next }
  section == "import" && /DLL Name:/ { dll = tolower($3); next }
  section == "import" && dll != "" && /^\t[0-9a-f]+\t +[0-9]+  [A-Za-z_]/ { print "import", dll, $3; next }
  section == "export" && names && /^\t\[ *[0-9]+\] / { print "export", $3; next }
  /^$/ && section == "export" && names { names = 0 }
' <<<"$dump" | sort)
expected=$(grep -v '^#' "$table" | grep -v '^$' | sort)

if [ "$actual" != "$expected" ]; then
  echo "check_dll_tables: tables of $dll differ from $table" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "check_dll_tables: $(grep -c '^export' <<<"$actual") export, $(grep -c '^import' <<<"$actual") imports from" \
     "$(grep '^import' <<<"$actual" | awk '{print $2}' | sort -u | tr '\n' ' ')as expected"
