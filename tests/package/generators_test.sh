#!/usr/bin/env bash
# hoist built on its own with each generator CMake offers on Debian, as a
# user builds it: `cmake -S hoist -B DIR -G GENERATOR && cmake --build DIR`.
# Each build makes the programs a user needs, and no tests; its images are
# the ones this build made.
# Usage: generators_test.sh SOURCE_DIR BUILD_DIR C_COMPILER CXX_COMPILER
set -uo pipefail
src=$1 build=$2 cc=$3 cxx=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hoist-generators-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

for generator in "Unix Makefiles" "Ninja" "Ninja Multi-Config"; do
    dir=$scratch/${generator// /-}
    log=$scratch/${generator// /-}.log
    if ! { cmake -S "$src" -B "$dir" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
               -DCMAKE_CXX_COMPILER="$cxx" -DHOIST_MAX_PHNUM="$(cache HOIST_MAX_PHNUM)" \
               -DHOIST_RESERVE_TOP="$(cache HOIST_RESERVE_TOP)" &&
           cmake --build "$dir" -j4; } >"$log" 2>&1; then
        fail "$generator: the build failed:"
        tail -20 "$log"
        continue
    fi
    for image in hoist loader/hoist-phnum64 loader/hoist-1g loader/hoist-64g; do
        cmp -s "$build/$image" "$dir/$image" || fail "$generator: $image is not the image this build made"
    done
    for program in bin/hoist bin/hoist-phnum64 bin/segfill libexec/hoist/hoist-reserve-1g \
        libexec/hoist/hoist-reserve-64g; do
        [[ -x $dir/$program ]] || fail "$generator: $program is missing"
    done
    [[ -e $dir/tests || -e $dir/examples ]] && fail "$generator: the build made tests or examples"
done
exit $((failures != 0))
