#!/usr/bin/env bash
# The shared library exports exactly the KALMO_ and kalmo_host_ functions, all 30 KALMO_ among them.
set -euo pipefail
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' | sort -u)
stray=$(grep -v -E '^(KALMO_|kalmo_host_)' <<<"$symbols" | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' || true)
count=$(grep -c -E '^KALMO_' <<<"$symbols" || true)
if [ -n "$stray" ]; then
  echo "unexpected exported symbols:"; echo "$stray"; exit 1
fi
if [ "$count" -ne 30 ]; then
  echo "expected 30 KALMO_ exports, found $count"; exit 1
fi
echo "exports ok: $count KALMO_ functions"
