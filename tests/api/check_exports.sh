#!/usr/bin/env bash
# The shared library exports exactly the functions that include/kalmo.h and include/kalmo_host.h
# declare with KALMO_API, the 30 KALMO_ among them, and nothing else of its own.
#   check_exports.sh LIBKALMO.SO INCLUDE-DIR
set -euo pipefail
lib=$1
include=$2

exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u || true)
declared=$(grep -h '^KALMO_API' "$include/kalmo.h" "$include/kalmo_host.h" |
  grep -oE '\b(KALMO_[A-Za-z0-9_]+|kalmo_host_[A-Za-z0-9_]+) *\(' | tr -d ' (' | sort -u)

if [ -z "$exported" ]; then
  echo "no exported symbols in $lib"; exit 1
fi
failed=0
extra=$(comm -23 <(printf '%s\n' "$exported") <(printf '%s\n' "$declared"))
missing=$(comm -13 <(printf '%s\n' "$exported") <(printf '%s\n' "$declared"))
if [ -n "$extra" ]; then
  echo "exported but not declared in the headers:"; echo "$extra"; failed=1
fi
if [ -n "$missing" ]; then
  echo "declared but not exported:"; echo "$missing"; failed=1
fi
count=$(grep -c -E '^KALMO_' <<<"$exported" || true)
if [ "$count" -ne 30 ]; then
  echo "expected 30 KALMO_ exports, found $count"; failed=1
fi
if ((failed != 0)); then exit 1; fi
host=$(grep -c -E '^kalmo_host_' <<<"$exported" || true)
echo "exports ok: $count KALMO_ and $host kalmo_host_ functions, as the headers declare"
