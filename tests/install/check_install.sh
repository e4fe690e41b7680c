#!/usr/bin/env bash
# Installs the build tree's Runtime, Development and Tools components to a stage (DESTDIR and a
# prefix), moves the stage elsewhere and checks what it holds: the files, the library's soname,
# no run path; then builds the client in consumer.c against the moved stage by pkg-config and by
# the CMake package (find_package(kalmo 3.0) and kalmo::kalmo), as C99 and as C++17, and runs
# each; find_package(kalmo 4) must fail.
#   check_install.sh BUILD-DIR THIS-DIR WORK-DIR LIBDIR INCLUDEDIR VERSION CMAKE PKG-CONFIG CC CXX [SANITIZE]
# SANITIZE is the build's KALMO_SANITIZE (address or thread): a sanitized library needs its
# runtime in the client, so the clients are built with the same sanitizer, and linked with its
# C++ runtime as well (clang's -fsanitize-link-c++-runtime, which the C driver leaves out otherwise).
set -euo pipefail
build=$1 here=$2 work=$3 libdir=$4 includedir=$5 version=$6 cmake=$7 pkg_config=$8 cc=$9 cxx=${10}
sanitize=${11:-}
major=${version%%.*}
prefix=/opt/kalmo
case $sanitize in
  '') san=() ;;
  address) san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined) ;;
  thread) san=(-fsanitize=thread) ;;
  *) echo "unknown sanitizer '$sanitize'" >&2; exit 2 ;;
esac
san_link=()
if ((${#san[@]} != 0)); then san_link=("${san[@]}" -fsanitize-link-c++-runtime -lstdc++); fi

failed=0
fail() { echo "FAIL: $*"; failed=1; }
# files DIR: every file and link below DIR, relative, sorted
files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }
# same_list WHAT EXPECTED ACTUAL
same_list() {
  if [[ $2 != "$3" ]]; then
    fail "$1 differ:"; diff <(echo "$2") <(echo "$3") || true
  fi
}

rm -rf "$work"
mkdir -p "$work"
for component in Runtime Development Tools; do
  DESTDIR=$work/$component "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null
  DESTDIR=$work/stage "$cmake" --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done

lib=$libdir/libkalmo.so
same_list "Runtime files" "$(printf '%s\n' "$lib.$major" "$lib.$version")" "$(files "$work/Runtime$prefix")"
expected_dev=$(printf '%s\n' "$includedir/kalmo/kalmo.h" "$includedir/kalmo/kalmo_host.h" "$libdir/cmake/kalmo/kalmoConfig.cmake" \
  "$libdir/cmake/kalmo/kalmoConfigVersion.cmake" "$libdir/cmake/kalmo/kalmoTargets-CONFIG.cmake" \
  "$libdir/cmake/kalmo/kalmoTargets.cmake" "$libdir/pkgconfig/kalmo.pc" "$lib" | sort)
same_list "Development files" "$expected_dev" \
  "$(files "$work/Development$prefix" | sed -E 's|kalmoTargets-[a-z]+\.cmake$|kalmoTargets-CONFIG.cmake|')"
[[ -x $work/Tools$prefix/bin/kalmo-streamgen ]] || fail "Tools: no bin/kalmo-streamgen"

# The stage moves: nothing may depend on where it was installed.
moved=$work/moved/kalmo-$version
mkdir -p "$work/moved"
mv "$work/stage$prefix" "$moved"
rm -rf "$work/stage"

[[ $(readlink "$moved/$lib") == libkalmo.so.$major ]] || fail "libkalmo.so does not link to libkalmo.so.$major"
[[ $(readlink "$moved/$lib.$major") == libkalmo.so.$version ]] || fail "libkalmo.so.$major does not link to libkalmo.so.$version"
for header in kalmo.h kalmo_host.h; do
  cmp -s "$here/../../include/$header" "$moved/$includedir/kalmo/$header" || fail "$header differs from include/$header"
done
dynamic=$(readelf -d "$moved/$lib.$version")
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[[ $soname == "libkalmo.so.$major" ]] || fail "soname '$soname', not libkalmo.so.$major"
if grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then fail "the installed library has a run path"; fi
pc=$moved/$libdir/pkgconfig/kalmo.pc
if grep -q -i '^Requires' "$pc"; then fail "kalmo.pc requires other packages"; fi

# run NAME PROGRAM: runs a client on the moved stage's library, which must be the one it loads.
run() {
  local loaded
  loaded=$(LD_LIBRARY_PATH=$moved/$libdir ldd "$2" | awk '$1 == "libkalmo.so.'"$major"'" {print $3}')
  if [[ $(realpath -m "$loaded") != $(realpath "$moved/$lib.$major") ]]; then
    fail "$1 loads libkalmo from '${loaded:-nowhere}'"
    return
  fi
  LD_LIBRARY_PATH=$moved/$libdir "$2" || fail "$1 exited $?"
}

# By pkg-config, which sees the moved stage only.
export PKG_CONFIG_LIBDIR=$moved/$libdir/pkgconfig PKG_CONFIG_PATH=
modversion=$("$pkg_config" --modversion kalmo) || true
[[ $modversion == "$version" ]] || fail "pkg-config gives version '$modversion', not $version"
read -r -a cflags <<<"$("$pkg_config" --cflags kalmo)"
read -r -a libs <<<"$("$pkg_config" --libs kalmo)"
defines=(-DKALMO_EXPECTED_VERSION="\"$version\"")
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "${san_link[@]}" "${defines[@]}" "${cflags[@]}" "$here/consumer.c" \
  -o "$work/consumer_pc_c" "${libs[@]}" && run "pkg-config C99 client" "$work/consumer_pc_c" ||
  fail "the C99 client did not build by pkg-config (${cflags[*]} ${libs[*]})"
"$cxx" -x c++ -std=c++17 -pedantic -Wall -Wextra -Werror "${san[@]}" "${defines[@]}" "${cflags[@]}" "$here/consumer.c" \
  -x none -o "$work/consumer_pc_cxx" "${libs[@]}" && run "pkg-config C++17 client" "$work/consumer_pc_cxx" ||
  fail "the C++17 client did not build by pkg-config"

# By the CMake package.
configure() {
  "$cmake" -S "$here/consumer" -B "$1" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="${san[*]}" -DCMAKE_CXX_FLAGS="${san[*]}" -DCMAKE_EXE_LINKER_FLAGS="${san_link[*]}" \
    -DCMAKE_PREFIX_PATH="$moved" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DKALMO_EXPECTED_VERSION="$version" "${@:2}" 2>&1
}
if out=$(configure "$work/cmake-3"); then
  grep -qF -- "-- kalmo $version from $moved/$libdir/cmake/kalmo" <<<"$out" || fail "find_package(kalmo 3.0) found another: $(grep -- '-- kalmo' <<<"$out")"
  if "$cmake" --build "$work/cmake-3" >"$work/cmake-3.log" 2>&1; then
    run "CMake C99 client" "$work/cmake-3/consumer_c"
    run "CMake C++17 client" "$work/cmake-3/consumer_cxx"
  else
    fail "the clients did not build through kalmo::kalmo:"; cat "$work/cmake-3.log"
  fi
else
  fail "find_package(kalmo 3.0) failed:"; echo "$out"
fi
if out=$(configure "$work/cmake-4" -DKALMO_WANTED=4); then
  fail "find_package(kalmo 4) accepted version $version"
elif ! grep -qF "version: $version" <<<"$out"; then
  fail "find_package(kalmo 4) failed, but not over the version:"; echo "$out"
fi

if ((failed != 0)); then exit 1; fi
echo "install ok: components, soname libkalmo.so.$major, no run path, four clients of the moved stage ran"
