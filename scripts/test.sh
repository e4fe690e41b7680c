#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three times (release with
# g++, ASan+UBSan and TSan with clang), cross-builds for Windows with mingw-w64, checks the DLL's
# exports and runs the Windows suites under Wine, and runs the fuzz harnesses for nine minutes in
# all.
#
#   scripts/test.sh [STAGE...]   stages: release windows asan tsan fuzz (default: all five), and
#                                bench (runs the benchmarks of the release build; never by default)
#
# KALMO_BUILD_ROOT moves the build directories (default: build/ in the repository) and
# KALMO_FUZZ_SECONDS sets the time per fuzz harness (default: the 540 s of the fuzz stage shared
# evenly by the harnesses, so a new harness does not lengthen the run).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KALMO_BUILD_ROOT:-$repo/build}
fuzz_total_seconds=540
fuzz_seconds=${KALMO_FUZZ_SECONDS:-}
jobs=$(nproc 2>/dev/null || echo 2)
ctest_jobs=2

all_stages=(release windows asan tsan fuzz)
stages=("$@")
if ((${#stages[@]} == 0)); then
  stages=("${all_stages[@]}")
fi
for stage in "${stages[@]}"; do
  case $stage in
    release | windows | asan | tsan | fuzz | bench) ;;
    *)
      echo "test.sh: unknown stage '$stage' (release, windows, asan, tsan, fuzz, bench)" >&2
      exit 2
      ;;
  esac
done

"$repo/scripts/install-deps.sh"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# configure_and_build DIR CMAKE-ARGS...
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$repo" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

# run_ctest DIR [LAUNCHER...]: the suite of one build, its output also in DIR/ctest.log.
run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && "$@" ctest --output-on-failure --no-tests=error --timeout 600 -j "$ctest_jobs") 2>&1 |
    tee "$dir/ctest.log"
}

stage_release() {
  configure_and_build "$build_root/release" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKALMO_BUILD_BENCH=ON
  # Every H.264 encode and the speech fixture are also stored there, for the Windows run to replay.
  KALMO_H264_RECORD_DIR=$build_root/testdata run_ctest "$build_root/release"
  # The capacity chain on one small wall (CIF x 1, 1 s): the benchmark's JSON through
  # capacity-chart.py to a chart and a table in the build tree, so neither end can drift.
  local smoke=$build_root/release/capacity-smoke
  mkdir -p "$smoke"
  "$build_root/release/bench/bench_live_channels" --resolutions=cif --channels=1 --seconds=1 \
    --json="$smoke/cif-1.json" >"$smoke/bench.log"
  python3 "$repo/scripts/capacity-chart.py" --svg="$smoke/capacity.svg" --table="$smoke/table.md" \
    "$smoke/cif-1.json" >/dev/null
  echo "release: capacity chain ok ($smoke)"
}

# The Windows cross build: every target that builds for Windows, the export check of kalmo.dll
# (objdump only, no emulator) when the DLL is built, then the Windows suites under Wine in an
# environment made for the run (scripts/wine-env.sh: fresh prefix, own sound server, virtual X
# server), which reports the time of its steps.
stage_windows() {
  local dir=$build_root/windows
  local start=$SECONDS
  # The suites replay what the release stage recorded (Wine reaches the Unix path through Z:).
  export KALMO_H264_REPLAY_DIR=Z:$build_root/testdata
  configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64-posix.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKALMO_MINGW_LIBAV_PREFIX="$("$repo/scripts/build-mingw-libav.sh" | tail -n 1)"
  local programs
  programs=$(cd "$dir" && find . -name '*.exe' -not -path '*/CMakeFiles/*' | sort | tr '\n' ' ')
  echo "windows: built ${programs:-no programs} in $((SECONDS - start))s"
  if [[ -f $dir/src/api/kalmo.dll ]]; then
    bash "$repo/tests/api/check_exports_windows.sh" "$dir/src/api/kalmo.dll" "$repo/include"
  else
    echo "windows: kalmo.dll is not in this build (no libavcodec for Windows; see the configure" \
      "warning), so its export check did not run"
  fi
  start=$SECONDS
  run_ctest "$dir" "$repo/scripts/wine-env.sh"
  echo "windows: the suites ran under Wine in $((SECONDS - start))s"
}

stage_asan() {
  configure_and_build "$build_root/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKALMO_SANITIZE=address
  run_ctest "$build_root/asan"
}

stage_tsan() {
  configure_and_build "$build_root/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKALMO_SANITIZE=thread
  # clang 14's TSan cannot map its shadow under the high address randomisation of newer
  # kernels; without randomisation it always can.
  local launcher=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    launcher=(setarch "$(uname -m)" -R)
  fi
  run_ctest "$build_root/tsan" "${launcher[@]}"
}

# fuzz_one DIR NAME: a fresh corpus (seeded when the harness has a seed writer), then
# fuzz_seconds of fuzzing; fails on any crash, leak, time-out or sanitizer report.
fuzz_one() {
  local dir=$1 name=$2
  local corpus=$dir/corpus/$name artifacts=$dir/artifacts/$name log=$dir/$name.log
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  if [[ -x $dir/fuzz/${name}_seeds ]]; then
    "$dir/fuzz/${name}_seeds" "$corpus"
  fi
  echo "fuzz: $name for ${fuzz_seconds}s"
  local rc=0
  ASAN_OPTIONS=detect_leaks=1 "$dir/fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=30 \
    -rss_limit_mb=4096 -max_len=32768 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" >"$log" 2>&1 || rc=$?
  tail -n 15 "$log"
  if ((rc != 0)) || grep -qE 'ERROR: [A-Za-z]+Sanitizer|runtime error:|ERROR: libFuzzer' "$log"; then
    echo "fuzz: $name FAILED (exit $rc); log $log, reproducers in $artifacts" >&2
    return 1
  fi
}

stage_fuzz() {
  local dir=$build_root/fuzz
  configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKALMO_BUILD_FUZZ=ON -DKALMO_BUILD_TESTS=OFF
  local sources=() source
  for source in "$repo"/fuzz/fuzz_*.cpp; do
    [[ -e $source ]] || continue
    sources+=("$source")
  done
  if ((${#sources[@]} == 0)); then
    echo "fuzz: no harness in $repo/fuzz" >&2
    return 1
  fi
  if [[ -z $fuzz_seconds ]]; then
    fuzz_seconds=$((fuzz_total_seconds / ${#sources[@]}))
    ((fuzz_seconds > 0)) || fuzz_seconds=1
  fi
  for source in "${sources[@]}"; do
    fuzz_one "$dir" "$(basename "$source" .cpp)"
  done
}

stage_bench() {
  local dir=$build_root/release
  configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKALMO_BUILD_BENCH=ON
  local program
  for program in "$dir"/bench/bench_*; do
    [[ -x $program ]] || continue
    local extra=()
    # The whole live-wall sweep is scripts/capacity.sh's job; here one wall per size.
    [[ $(basename "$program") == bench_live_channels ]] && extra=(--channels=32 --resolutions=d1,720p)
    # A 64 MiB recording and 2 s of pictures per playback run instead of 1 GiB and 4 s.
    [[ $(basename "$program") == bench_file ]] && extra=(--file-mib=64 --seconds=2)
    "$program" --benchmark_counters_tabular=true "${extra[@]}"
  done
}

results=()
failures=0
for stage in "${stages[@]}"; do
  rm -f "$build_root/$stage/ctest.log"
  echo "=== $stage ==="
  start=$SECONDS
  set +e
  (
    set -e
    "stage_$stage"
  )
  rc=$?
  set -e
  if ((rc == 0)); then
    results+=("$(printf '%-8s ok      %5ds' "$stage" $((SECONDS - start)))")
  else
    results+=("$(printf '%-8s FAILED  %5ds' "$stage" $((SECONDS - start)))")
    failures=$((failures + 1))
  fi
done

echo "=== summary ==="
printf '%s\n' "${results[@]}"
if ((failures != 0)); then
  echo "test.sh: $failures stage(s) failed"
else
  echo "test.sh: all stages passed"
fi
((failures == 0))
