#!/usr/bin/env bash
# Installs the Debian packages that building, testing, sanitizer builds, fuzzing,
# benchmarking and the Windows cross build need. Idempotent: with everything present it does
# nothing and needs no network.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ clang llvm-14 libclang-rt-14-dev pkg-config
  # the Windows cross build: mingw-w64 with POSIX threads (std::mutex), its binutils (objdump
  # for the export check) and tools
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  # libavcodec cross-built from Debian's own FFmpeg source (nasm, dpkg-source), and the
  # Windows tests' runtime: Wine on a virtual X server, with a PulseAudio sound server
  nasm dpkg-dev wine64 wine xvfb xauth pulseaudio
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # H.264 decoding, audio, reference conversions
  libavcodec-dev libavutil-dev libyuv-dev libasound2-dev
  # the X11 presenter (Xlib and the shared-memory extension) and the player's manual page and
  # capacity chart
  libx11-dev libxext-dev help2man python3
  # test fixtures: the ffmpeg command, the x264 encoder and a speech synthesiser
  ffmpeg libx264-dev espeak-ng
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  if [[ $status != ii* ]]; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: not root and no sudo; install as root: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
apt_get() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"
}
install_missing() {
  apt_get install -y --no-install-recommends "${missing[@]}"
}

echo "install-deps: installing ${missing[*]}"
apt_get update
if ! install_missing; then
  echo "install-deps: install failed; refreshing the package lists and trying once more" >&2
  apt_get update
  install_missing
fi
echo "install-deps: done"
