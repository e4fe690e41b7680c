#!/usr/bin/env bash
# kalmo.dll exports exactly the functions that include/kalmo.h and include/kalmo_host.h declare
# with KALMO_API (the 30 KALMO_ among them), and imports only from system DLLs, so the compiler's
# runtimes are inside it. Reads the PE tables with the mingw objdump; runs on the build machine.
#   check_exports_windows.sh KALMO.DLL INCLUDE-DIR [OBJDUMP]
set -euo pipefail
dll=$1
include=$2
objdump=${3:-x86_64-w64-mingw32-objdump}
source "$(dirname "${BASH_SOURCE[0]}")/exports_match_headers.sh"

headers=$("$objdump" -p "$dll")

# The export name table: lines "[ n] name" after "[Ordinal/Name Pointer] Table".
exported=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                on && /^\t\[ *[0-9]+\] / {print $NF; next}
                on && !/^\t/ {on = 0}' <<<"$headers" | sort -u)
failed=0
if [ -z "$exported" ]; then
  echo "no export table in $dll"; exit 1
fi
exports_match_headers "$exported" "$include" || failed=1
count=$(grep -c -E '^KALMO_' <<<"$exported" || true)

# Imports: Windows' own DLLs and the C runtime only; no libstdc++, libgcc or winpthread DLL.
imports=$(awk '/^\tDLL Name: / {print $3}' <<<"$headers" | sort -u)
foreign=$(grep -v -i -E '^(kernel32|user32|gdi32|ddraw|advapi32|winmm|ntdll|msvcrt|ucrtbase|bcrypt|shell32|ole32|api-ms-win-[a-z0-9-]+)\.dll$' <<<"$imports" || true)
if [ -n "$foreign" ]; then
  echo "imports from DLLs that are not the system's:"; echo "$foreign"; failed=1
fi
if ((failed != 0)); then exit 1; fi
host=$(grep -c -E '^kalmo_host_' <<<"$exported" || true)
echo "exports ok: $count KALMO_ and $host kalmo_host_ functions; imports:" $imports
