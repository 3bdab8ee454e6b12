#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR CONSUMER_DIR CMAKE CXX PKG_CONFIG [EXTRA_FLAGS]
# Installs the build tree into a temporary prefix and moves the tree
# elsewhere, checks what was put down (headers, the variables they declare,
# SONAMEs, runtime paths, the GPU stand-in only in its private directory),
# then builds and runs the consumer against the moved tree twice, with
# -Wall -Wextra -Werror: through the CMake package and through pkg-config.
# EXTRA_FLAGS (the build's sanitizer flags) go to both consumer builds, so
# that an instrumented library meets an instrumented program.
set -euo pipefail
build=$1 consumer=$2 cmake=$3 cxx=$4 pkgconfig=$5 extra=${6:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/velto_install_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
installed=$work/installed prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }
# An application's own warnings flags, which the library's headers and the
# ones they bring along must pass.
strict="-Wall -Wextra -Werror"

"$cmake" --install "$build" --prefix "$installed" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
# A tree that is moved (or packaged and unpacked elsewhere) must still work.
mv "$installed" "$prefix"

# Headers: flat below include/velto_remote, nothing else below include.
[ -f "$prefix/include/velto_remote/velto_remote.pb.h" ] || fail "no generated message header"
others=$(find "$prefix/include" -mindepth 1 -not -path "$prefix/include/velto_remote*")
[ -z "$others" ] || fail "headers outside include/velto_remote: $others"
nested=$(find "$prefix/include/velto_remote" -mindepth 1 -type d)
[ -z "$nested" ] || fail "the public header directory is not flat: $nested"

# Each library under its major version, finding what it needs without the
# build tree.
for lib in velto_remote velto_remote_proto; do
  file=$prefix/lib/lib$lib.so.0
  [ -f "$file" ] || fail "no $file"
  soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.0" ] || fail "$file has SONAME '$soname'"
  if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -q -e "$build" -e "$installed"; then
    fail "$file keeps a runtime path into the build tree or the place it was installed to"
  fi
done

# Every variable that a public header declares is exported: a program that
# names one must link.
symbols=$(nm -D --defined-only -C "$prefix/lib/libvelto_remote.so.0" "$prefix/lib/libvelto_remote_proto.so.0")
declared=$(sed -n 's/^ *extern [^"(]*[ *&]\([A-Za-z_][A-Za-z0-9_]*\) *\(\[[^]]*\]\)* *;.*/\1/p' \
  "$prefix"/include/velto_remote/*.h)
[ -n "$declared" ] || fail "no variable declaration found in the public headers"
for name in $declared; do
  grep -Eq "(^| |::)$name\$" <<<"$symbols" || fail "a public header declares $name, which the libraries do not export"
done

# The stand-in drivers only in the private directory, with no link name.
private=$prefix/lib/velto_remote/gpu-standin
for file in libcuda.so.1 libnvidia-encode.so.1 README.md; do
  [ -f "$private/$file" ] || fail "the GPU stand-in's $file is missing from $private"
done
stray=$(find "$prefix" \( -name 'libcuda*' -o -name 'libnvidia*' \) -not -path "$private/*")
[ -z "$stray" ] || fail "stand-in drivers outside $private: $stray"
[ ! -e "$private/libcuda.so" ] || fail "the stand-in has a development link"

# Run without any library path: the runtime paths must be enough.
run() { env -u LD_LIBRARY_PATH TMPDIR="$work" "$@"; }

echo "install test: through the CMake package"
"$cmake" -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$extra $strict" -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "the consumer does not configure"; }
"$cmake" --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the consumer does not build"; }
run "$work/cmake-build/consumer"

echo "install test: through pkg-config"
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$pkgconfig" --cflags --libs velto_remote) \
  || fail "pkg-config does not find velto_remote"
case "$flags" in *"$prefix/"*) ;; *) fail "pkg-config does not point at the moved tree: $flags" ;; esac
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++17 $extra $strict "$consumer/consumer.cc" -o "$work/consumer-pc" $flags \
  || fail "the consumer does not build through pkg-config"
run "$work/consumer-pc"
