#!/usr/bin/env bash
# Builds libavcodec (the H.264 decoder and parser, and the voice codecs the tests take as their
# references) and libavutil for 64-bit Windows from the very FFmpeg source Debian built the
# machine's libavcodec-dev from, so the Windows library decodes with the same code as the Linux
# one. The build is kept in a cache outside the repository, keyed by the source version and the
# codec list, and reused while it is complete.
#
#   scripts/build-mingw-libav.sh        prints the install prefix (its lib/pkgconfig holds
#                                       libavcodec.pc and libavutil.pc) on the last line of stdout
#
# KALMO_CACHE_DIR moves the cache (default: $XDG_CACHE_HOME/kalmo, else ~/.cache/kalmo);
# KALMO_BUILD_JOBS sets make's jobs (default: one per processor).
# The source comes through apt from the machine's own package sources: their entries are copied
# with the type deb-src into a private source list, so neither the machine's apt configuration
# nor its package lists change.
set -euo pipefail

triple=x86_64-w64-mingw32
log() { echo "build-mingw-libav: $*" >&2; }

source_package=$(dpkg-query -W -f='${source:Package}' libavcodec-dev)
source_version=$(dpkg-query -W -f='${source:Version}' libavcodec-dev)
upstream_version=${source_version#*:}   # no epoch in directory names
cache_root=${KALMO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kalmo}
# The library's H.264 decoder; libavcodec's G.711, G.726 and IMA ADPCM coders, which the voice and
# talk tests check the library's voice codecs against (as on Linux).
codecs=(
  --enable-decoder=h264 --enable-parser=h264
  --enable-encoder=pcm_mulaw,pcm_alaw,adpcm_g726,adpcm_g726le,adpcm_ima_qt
  --enable-decoder=pcm_mulaw,pcm_alaw,adpcm_g726,adpcm_g726le,adpcm_ima_qt,adpcm_ima_smjpeg
)
codecs_key=$(printf '%s\n' "${codecs[@]}" | sha256sum | cut -c1-8)
prefix=$cache_root/mingw-libav-$upstream_version-$codecs_key
stamp=$prefix/.complete

if [[ -f $stamp ]]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

for tool in "$triple-gcc-posix" nasm dpkg-source apt-get make; do
  command -v "$tool" >/dev/null || { log "$tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kalmo-libav.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- The source: a private deb-src list made from the machine's enabled entries ----
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
shopt -s nullglob
{
  # One-line entries: "deb [options] uri suite components" becomes "deb-src ...".
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $list ]] || continue
    sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$list"
  done
} >"$apt_dir/sources.list.d/kalmo.list"
for sources in /etc/apt/sources.list.d/*.sources; do
  # deb822 stanzas: every stanza whose types include deb gets the type deb-src.
  sed -E 's/^Types:.*\<deb\>.*$/Types: deb-src/' "$sources" >"$apt_dir/sources.list.d/$(basename "$sources")"
done
shopt -u nullglob
apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
started=$SECONDS
log "fetching $source_package $source_version"
apt-get "${apt_options[@]}" -q update >&2
(cd "$work" && apt-get "${apt_options[@]}" -q --download-only source "$source_package=$source_version" >&2)
dsc=$(ls "$work"/"${source_package}"_*.dsc)
dpkg-source --no-check -x "$dsc" "$work/src" >&2
log "source ready in $((SECONDS - started)) s"

# ---- Configure and build: static, only the codecs listed ----
build=$work/build
mkdir -p "$build"
rm -rf "$prefix"
started=$SECONDS
(cd "$build" && "$work/src/configure" \
  --prefix="$prefix" \
  --cross-prefix="$triple-" --cc="$triple-gcc-posix" --cxx="$triple-g++-posix" \
  --arch=x86_64 --target-os=mingw32 --enable-cross-compile \
  --enable-static --disable-shared --disable-programs --disable-doc \
  --disable-everything "${codecs[@]}" \
  --disable-avdevice --disable-avformat --disable-avfilter --disable-swscale --disable-swresample \
  --disable-postproc --disable-network \
  --disable-autodetect --enable-w32threads \
  --x86asmexe=nasm >&2)
log "configured in $((SECONDS - started)) s"
started=$SECONDS
make -C "$build" -j "${KALMO_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}" >&2
make -C "$build" install >&2
log "built and installed in $((SECONDS - started)) s"
for pc in libavcodec libavutil; do
  [[ -f $prefix/lib/pkgconfig/$pc.pc ]] || { log "$pc.pc was not installed"; exit 1; }
done
echo "$source_package $source_version" >"$stamp"
echo "$prefix"
