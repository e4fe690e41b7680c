#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs the demo on streams made by the
# stream writer: a synthetic one, and one from an H.264 test clip that ffmpeg encodes here.
# KALMO_BUILD_ROOT moves the build directories (default: build/ in the repository).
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
cmake --build "$dir" -j "$jobs" --target kalmo-streamwriter kalmo-demo

writer=$dir/tools/streamwriter/kalmo-streamwriter
demo=$dir/tools/demo/kalmo-demo
mkdir -p "$out"

echo "=== synthetic stream: 4 channels, pseudo-random pictures ==="
"$writer" --synthetic 400 --channels 4 --seed 7 -o "$out/synthetic.kst"
"$demo" "$out/synthetic.kst"

echo
echo "=== H.264 stream: an 8 s 352x288 test clip on 4 channels ==="
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 8 \
  -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 "$out/clip.h264"
"$writer" --h264 "$out/clip.h264" --channels 4 -o "$out/clip.kst"
"$demo" "$out/clip.kst"
