#!/usr/bin/env bash
# The end-to-end tests are clients of the shared library: of its headers they include only
# kalmo.h and kalmo_host.h, besides the helpers of tests/common (followed into the headers they
# include in turn) and the stream generator's headers. Every other quoted include is listed.
set -euo pipefail
tests="$1"  # the tests folder
declare -A seen
found=0
check() {
  local file="$1" header
  [ -n "${seen[$file]:-}" ] && return 0
  seen[$file]=1
  while IFS= read -r header; do
    case "$header" in
      kalmo.h | kalmo_host.h | streamgen/*) ;;
      common/*) check "$tests/$header" ;;
      *) echo "${file#"$tests"/}: #include \"$header\""; found=$((found + 1)) ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}
for file in "$tests"/api/*.cpp; do check "$file"; done
if [ "$found" -ne 0 ]; then
  echo "$found includes of headers that are not the library's interface"; exit 1
fi
echo "includes ok: ${#seen[@]} files"
