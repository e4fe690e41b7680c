# Sourced by check_exports.sh and check_exports_windows.sh.
# exports_match_headers EXPORTED INCLUDE-DIR: prints what the exported names (one per line)
# have that include/kalmo.h and include/kalmo_host.h do not declare with KALMO_API, what they
# lack, and a KALMO_ count other than 30; returns 1 when it printed anything.
exports_match_headers() {
  local exported=$1 include=$2 declared extra missing count bad=0
  declared=$(grep -h '^KALMO_API' "$include/kalmo.h" "$include/kalmo_host.h" |
    grep -oE '\b(KALMO_[A-Za-z0-9_]+|kalmo_host_[A-Za-z0-9_]+) *\(' | tr -d ' (' | sort -u)
  extra=$(comm -23 <(printf '%s\n' "$exported") <(printf '%s\n' "$declared"))
  missing=$(comm -13 <(printf '%s\n' "$exported") <(printf '%s\n' "$declared"))
  if [ -n "$extra" ]; then
    echo "exported but not declared in the headers:"; echo "$extra"; bad=1
  fi
  if [ -n "$missing" ]; then
    echo "declared but not exported:"; echo "$missing"; bad=1
  fi
  count=$(grep -c -E '^KALMO_' <<<"$exported" || true)
  if [ "$count" -ne 30 ]; then
    echo "expected 30 KALMO_ exports, found $count"; bad=1
  fi
  return $bad
}
