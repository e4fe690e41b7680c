#!/usr/bin/env bash
# Measures how many live channels the library sustains per picture size on 1, 2 and 4 cores
# (bench/bench_live_channels under taskset), then has scripts/capacity-chart.py draw
# docs/capacity.svg and write the table into README.md's Capacity section, between its capacity
# markers.
#
#   scripts/capacity.sh [--cpus=LIST] [--seconds=N] [--resolutions=LIST] [--channels=LIST]
#                       [--no-readme]
#
#   --cpus         CPUs to run on, as taskset takes them (e.g. 4-7); default: the last four this
#                  shell may use. The 1-, 2- and 4-core sweeps take the last 1, 2 and 4 of them;
#                  a core count the list cannot fill is left out.
#   --seconds      video fed per run (default 5)
#   --resolutions  picture sizes (default cif,d1,720p,1080p)
#   --channels     channel counts (default 1,2,4,8,16,32); per size they run in rising order up
#                  to the first count that is not sustained
#   --no-readme    print the table only; README.md and docs/capacity.svg stay as they are
#
# Builds the release tree with the benchmarks first when needed. Logs, CSV and JSON files, the
# table and the chart go to build/capacity/; KALMO_BUILD_ROOT moves build/, KALMO_JOBS sets the
# build's parallel jobs.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KALMO_BUILD_ROOT:-$repo/build}
build_dir=$build_root/release
out_dir=$build_root/capacity
jobs=${KALMO_JOBS:-$(nproc 2>/dev/null || echo 2)}
bench=$build_dir/bench/bench_live_channels
readme=$repo/README.md
chart=$repo/docs/capacity.svg

cpu_list=''
seconds=5
resolutions=cif,d1,720p,1080p
channels=1,2,4,8,16,32
write_readme=1

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
}

for arg in "$@"; do
  case $arg in
    --cpus=*) cpu_list=${arg#*=} ;;
    --seconds=*) seconds=${arg#*=} ;;
    --resolutions=*) resolutions=${arg#*=} ;;
    --channels=*) channels=${arg#*=} ;;
    --no-readme) write_readme=0 ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "capacity.sh: unknown argument '$arg'" >&2
      usage >&2
      exit 2
      ;;
  esac
done

# expand_cpus LIST: one CPU number per line, in the order given ("0-2,7" gives 0 1 2 7).
expand_cpus() {
  local item first last cpu
  local -a items
  IFS=, read -r -a items <<<"$1"
  for item in "${items[@]}"; do
    if [[ $item =~ ^([0-9]+)-([0-9]+)$ ]]; then
      first=${BASH_REMATCH[1]}
      last=${BASH_REMATCH[2]}
      for ((cpu = first; cpu <= last; cpu++)); do
        echo "$cpu"
      done
    elif [[ $item =~ ^[0-9]+$ ]]; then
      echo "$item"
    else
      echo "capacity.sh: bad CPU list '$1'" >&2
      return 1
    fi
  done
}

if [[ -n $cpu_list && ! $cpu_list =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]]; then
  echo "capacity.sh: bad CPU list '$cpu_list' (e.g. 4-7 or 2,3,6,7)" >&2
  exit 2
fi
if [[ ! $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "capacity.sh: seconds must be a whole number of at least 1, not '$seconds'" >&2
  exit 2
fi
if [[ -z $cpu_list ]]; then
  cpu_list=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
  mapfile -t cpus < <(expand_cpus "$cpu_list")
  if ((${#cpus[@]} > 4)); then
    cpus=("${cpus[@]: -4}")
  fi
else
  mapfile -t cpus < <(expand_cpus "$cpu_list")
fi
if ((${#cpus[@]} == 0)); then
  echo "capacity.sh: no CPU to run on" >&2
  exit 2
fi

build() {
  local cache=$build_dir/CMakeCache.txt
  if [[ ! -f $cache ]] || ! grep -q '^KALMO_BUILD_BENCH:BOOL=ON$' "$cache" ||
    ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$cache"; then
    "$repo/scripts/install-deps.sh"
    cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKALMO_BUILD_BENCH=ON
  fi
  cmake --build "$build_dir" -j "$jobs" --target bench_live_channels
}

build
# The commit the benchmark was built from ("-dirty" with uncommitted changes).
commit=$(git -C "$repo" describe --always --dirty 2>/dev/null || echo unknown)
mkdir -p "$out_dir"

sweeps=()
for n in 1 2 4; do
  ((${#cpus[@]} >= n)) || continue
  subset=$(
    IFS=,
    echo "${cpus[*]: -$n}"
  )
  sweeps+=("$out_dir/cores-$n.json")
  echo "=== $n core(s): CPUs $subset ==="
  taskset -c "$subset" "$bench" --resolutions="$resolutions" --channels="$channels" --seconds="$seconds" \
    --stop-when-missed --csv="$out_dir/cores-$n.csv" --json="$out_dir/cores-$n.json" | tee "$out_dir/cores-$n.log"
done

caption="counts $channels, commit $commit, $(date -u +%Y-%m-%d), sweep $(((SECONDS + 30) / 60)) min"
readme_args=()
if ((write_readme)); then readme_args=(--readme="$readme"); fi
echo
python3 "$repo/scripts/capacity-chart.py" --caption="$caption" --svg="$out_dir/capacity.svg" \
  --table="$out_dir/table.md" "${readme_args[@]}" "${sweeps[@]}"
if ((write_readme)); then
  mkdir -p "$(dirname "$chart")"
  cp "$out_dir/capacity.svg" "$chart"
  echo "capacity.sh: README.md and docs/capacity.svg updated"
fi
