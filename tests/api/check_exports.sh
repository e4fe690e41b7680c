#!/usr/bin/env bash
# The shared library exports exactly the functions that include/kalmo.h and include/kalmo_host.h
# declare with KALMO_API, the 30 KALMO_ among them, and nothing else of its own.
#   check_exports.sh LIBKALMO.SO INCLUDE-DIR
set -euo pipefail
lib=$1
include=$2
source "$(dirname "${BASH_SOURCE[0]}")/exports_match_headers.sh"

exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sed 's/@.*//' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort -u || true)
if [ -z "$exported" ]; then
  echo "no exported symbols in $lib"; exit 1
fi
exports_match_headers "$exported" "$include"
echo "exports ok: $(grep -c -E '^KALMO_' <<<"$exported") KALMO_ and $(grep -c -E '^kalmo_host_' <<<"$exported")" \
  "kalmo_host_ functions, as the headers declare"
