#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs kalmo-play's tour headless: four
# live channels, a recording played through every control and seek, and a two-way talk. What
# was shown and heard ends up in build/demo/, with index.html showing all of it.
# Arguments go to kalmo-play (e.g. --quick, --format=bmp); KALMO_BUILD_ROOT moves the build
# directories (default: build/ in the repository).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KALMO_BUILD_ROOT:-$repo/build}
dir=$build_root/release
out=$build_root/demo
jobs=$(nproc 2>/dev/null || echo 2)

"$repo/scripts/install-deps.sh"

# The same configuration as the release stage of scripts/test.sh, so both share one build.
cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKALMO_BUILD_BENCH=ON
cmake --build "$dir" -j "$jobs" --target kalmo-play kalmo-play-man

# A fresh folder, so index.html shows this run only.
rm -rf "$out"
"$dir/tools/player/kalmo-play" tour --headless --out "$out" "$@"

echo
echo "Open $out/index.html to see and hear what the tour showed and played."
