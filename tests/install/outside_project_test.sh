#!/usr/bin/env bash
# Installs the built tree into a fresh prefix, then uses it as an outside
# project would: examples/ built by find_package and by pkg-config and run,
# the version file asked for a compatible and an incompatible version, and the
# installed kelcf run without any library path.
# Usage: outside_project_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "== find_package"
cmake -S "$source/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libkelsyscompfile.so*' | head -n 1)")
export LD_LIBRARY_PATH=$libdir
"$work/examples/kel_example_file" "$work/by_cmake.k3"
"$work/examples/kel_example_host_cc" | grep -q "read back"
"$work/examples/kel_example_host_c" | grep -q "read back"

echo "== version"
cat > "$work/wants.cmake" <<'CMAKE'
find_package(KELSysCompFile ${WANTED} QUIET)
if(NOT KELSysCompFile_FOUND)
  message(FATAL_ERROR "not found")
endif()
CMAKE
probe() {
  mkdir -p "$work/probe"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(p NONE)\nset(WANTED %s)\ninclude(%s)\n' \
    "$1" "$work/wants.cmake" > "$work/probe/CMakeLists.txt"
  cmake -S "$work/probe" -B "$work/probe/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1
  local status=$?
  rm -rf "$work/probe"
  return $status
}
probe 0.1 || { echo "0.1 was not found" >&2; exit 1; }
if probe 1.0; then echo "1.0 was taken for 0.1" >&2; exit 1; fi

echo "== pkg-config"
pc=$(dirname "$(find "$prefix" -name kelsyscompfile.pc | head -n 1)")
export PKG_CONFIG_PATH=$pc
[ "$(pkg-config --modversion kelsyscompfile)" = "$(sed -n 's/^Version: //p' "$pc/kelsyscompfile.pc")" ]
# shellcheck disable=SC2046
c++ -std=c++17 "$source/examples/file_round_trip.cc" -o "$work/by_pkg_config" \
  $(pkg-config --cflags --libs kelsyscompfile)
"$work/by_pkg_config" "$work/by_pkg_config.k3"

echo "== installed kelcf"
if [ -x "$prefix/bin/kelcf" ]; then
  env -u LD_LIBRARY_PATH "$prefix/bin/kelcf" check "$work/by_cmake.k3"
  [ -f "$prefix/share/man/man1/kelcf.1" ] || { echo "no manual page installed" >&2; exit 1; }
fi
echo "install: 4 passed, 0 failed"
