#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs the demo on streams made by the
# stream generator: a synthetic one, and moving pictures it encodes to H.264 here.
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
cmake --build "$dir" -j "$jobs" --target kalmo-streamgen kalmo-demo

gen=$dir/tools/streamgen/kalmo-streamgen
demo=$dir/tools/demo/kalmo-demo
mkdir -p "$out"

echo "=== synthetic stream: 4 channels, pseudo-random pictures ==="
"$gen" --synthetic 400 --channels 4 --seed 7 --audio 0 -o "$out/synthetic.kst"
"$demo" "$@" "$out/synthetic.kst"

echo
echo "=== H.264 stream: 8 s of 352x288 moving pictures ==="
"$gen" --size cif --frames 200 --gop 25 --audio 3 --voice -o "$out/clip.kst"
"$demo" "$@" "$out/clip.kst"

echo
echo "=== H.264 stream: CIF, then D1, then 1080p, with audio packets and garbage ==="
"$gen" --segments cif:50,d1:50,1080p:25 --audio 5 --voice --garbage 7 -o "$out/sizes.kst"
"$demo" "$@" "$out/sizes.kst"

echo
echo "=== recording file: 12 s of 352x288 with sound, played with pause, steps, seeks and rates ==="
"$gen" --recording "$out/recording.kmr" --size cif --resolution 2 --frames 300 --gop 25 --bitrate 1500 \
  --audio 1 --voice --start 2026-12-25T10:00:00
"$demo" "$@" --file "$out/recording.kmr"

echo
echo "=== the same recording, played while it is being written ==="
"$demo" "$@" --file --grow "$out/recording.kmr"

echo
echo "=== two-way talk: a spoken sentence into the microphone, the recorder's echo played back ==="
espeak-ng -w "$out/talk.wav" "The gate is open. Please drive in slowly and stop at the barrier."
ffmpeg -loglevel error -y -i "$out/talk.wav" -ar 8000 -ac 1 -f s16le "$out/talk.s16"
"$demo" "$@" --talk "$out/talk.s16"
