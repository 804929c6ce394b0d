#!/usr/bin/env bash
# hoist as other projects meet it: installed into a prefix, found there by
# find_package and by pkg-config (examples/client, built and tested), packed
# by cpack into a .deb, and built inside examples/client with
# add_subdirectory, into a directory named hoist, where the client must find
# the same names.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR GENERATOR C_COMPILER
set -uo pipefail
src=$1 build=$2 generator=$3 cc=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hoist-package-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# run LOG COMMAND...: runs it quietly, showing its output when it fails.
run() {
    local log=$scratch/$1.log
    shift
    "$@" >"$log" 2>&1 || { fail "$* (status $?):"; tail -30 "$log"; return 1; }
}
same() { [[ $1 == "$2" ]] || fail "$3: got '$1', expected '$2'"; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
max_phnum=$(cache HOIST_MAX_PHNUM)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")

# --- cmake --install into a prefix
prefix=$scratch/prefix
run install cmake --install "$build" --prefix "$prefix" || exit 1
for f in bin/hoist bin/hoist-phnum64 bin/segfill libexec/hoist/hoist-reserve-1g \
    libexec/hoist/hoist-reserve-64g include/hoist.h share/hoist/hoist-gdb.py \
    "share/gdb/auto-load$prefix/bin/hoist-gdb.py" "share/gdb/auto-load$prefix/bin/hoist_debug.py" \
    "share/gdb/auto-load$prefix/bin/hoist-phnum64-gdb.py" share/hoist/hoist_lldb.py lib/pkgconfig/hoist.pc \
    lib/cmake/hoist/hoistConfig.cmake lib/cmake/hoist/HoistInterpreter.cmake \
    share/hoist/hoist-interpreter.c share/bash-completion/completions/hoist \
    share/doc/hoist/LICENSE share/man/man1/hoist.1 share/man/man1/segfill.1 \
    bin/hoist-reserve include/hoist_layout.h share/man/man1/hoist-reserve.1 \
    lib/cmake/hoist/HoistReserveImage.cmake; do
    [[ -f $prefix/$f ]] || fail "not installed: $f"
done
cmp -s "$build/hoist" "$prefix/bin/hoist" || fail "the installed hoist is not the built image"
nm "$prefix/bin/hoist" | grep -q ' hand_off$' || fail "the installed hoist lost its symbol table"
same "$("$prefix/bin/hoist-phnum64" --version)" \
    "$("$build/hoist" --version | sed "s/max_phnum=$max_phnum/max_phnum=64/")" "hoist-phnum64 --version"

# bash-completion finds the completion by the command's name.
for name in hoist hoist-phnum64; do
    XDG_DATA_DIRS=$prefix/share bash -c "source /usr/share/bash-completion/bash_completion &&
        __load_completion $name && complete -p $name" 2>&1 | grep -q -- "-F _hoist $name" ||
        fail "bash-completion does not load the installed completion for $name"
done

# --- pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
same "$(echo $(pkg-config --cflags hoist))" "-I$prefix/include" "pkg-config --cflags"
same "$(pkg-config --modversion hoist)" "$version" "pkg-config --modversion"
same "$(pkg-config --variable=hoist hoist)" "$prefix/bin/hoist" "pkg-config hoist"
same "$(pkg-config --variable=max_phnum hoist)" "$max_phnum" "pkg-config max_phnum"
same "$(pkg-config --variable=interpreter_ldflags hoist)" "-Wl,--dynamic-linker=$prefix/bin/hoist" \
    "pkg-config interpreter_ldflags"
grep -qF ".asciz \\\"$prefix/bin/hoist\\\"" "$(pkg-config --variable=interpreter_source hoist)" ||
    fail "pkg-config's interpreter_source does not name the installed hoist"
for v in hoist hoist_phnum64 hoist_reserve_1g hoist_reserve_64g segfill gdb_extension lldb_extension \
    interpreter interpreter_source; do
    [[ -f $(pkg-config --variable=$v hoist) ]] || fail "pkg-config's $v names no file"
done

# --- the client project, found through the CMake package and pkg-config
client=$scratch/client
if run client-configure cmake -S "$src/examples/client" -B "$client" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix"; then
    grep -q "hoist $version: $max_phnum program headers" "$scratch/client-configure.log" ||
        fail "the client's configure step did not report the package's configuration"
    run client-build cmake --build "$client" && run client-test ctest --test-dir "$client" --output-on-failure
fi

# --- an image with ranges stamped at build time through the CMake package
stamper=$scratch/stamper
mkdir -p "$stamper"
cat >"$stamper/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(stamper NONE)
find_package(hoist REQUIRED)
hoist_reserve_image(stamp_image ${CMAKE_BINARY_DIR}/stamped RANGES 0x100000000000-0x100000100000)
CMAKE
if run stamper-configure cmake -S "$stamper" -B "$stamper/build" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" && run stamper-build cmake --build "$stamper/build"; then
    readelf -lW "$stamper/build/stamped" | grep -q 'LOAD .* 0x0000100000000000 .* 0x100000 0x100000 ' ||
        fail "find_package: hoist_reserve_image did not reserve the range"
fi

# --- cpack -G DEB from the build tree
deb_dir=$scratch/deb
if run cpack cpack -G DEB -B "$deb_dir" --config "$build/CPackConfig.cmake"; then
    deb=$(ls "$deb_dir"/*.deb)
    same "$(dpkg-deb -f "$deb" Package)" hoist "the package's name"
    same "$(dpkg-deb -f "$deb" Version)" "$version" "the package's version"
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $depends == *libc6* && $depends == *libelf1* ]] || fail "Depends: $depends"
    dpkg-deb -x "$deb" "$scratch/root"
    cmp -s "$build/hoist" "$scratch/root/usr/bin/hoist" || fail "the packed hoist is not the built image"
    [[ -f $scratch/root/usr/share/gdb/auto-load/usr/bin/hoist-gdb.py ]] ||
        fail "the packed auto-load script is not under /usr/bin's name"
    grep -qx 'prefix=/usr' "$scratch/root/usr/lib/pkgconfig/hoist.pc" || fail "the packed hoist.pc's prefix"
fi

# --- the same client with hoist built inside it (add_subdirectory, into a
# build directory named hoist), with CMake's default generator: the same
# targets and variables, the programs in the same places below hoist's build
# directory as below the prefix, and only what a user needs built.
sub=$scratch/client-sub
if run sub-configure cmake -S "$src/examples/client" -B "$sub" -G "Unix Makefiles" \
    -DCMAKE_C_COMPILER="$cc" -DHOIST_SOURCE_DIR="$src" -DHOIST_MAX_PHNUM="$max_phnum" \
    -DHOIST_RESERVE_TOP="$(cache HOIST_RESERVE_TOP)"; then
    # What each way reports, with its own base made BASE.
    names() { grep -e '-- hoist ' "$1" | sed -e "s|$2|BASE|g" -e 's|^-- ||'; }
    same "$(names "$scratch/sub-configure.log" "$sub/hoist")" \
        "$(names "$scratch/client-configure.log" "$prefix")" "add_subdirectory against find_package"
    if run sub-build cmake --build "$sub" -j4; then
        run sub-test ctest --test-dir "$sub" --output-on-failure
    fi
    [[ -e $sub/hoist/tests ]] && fail "add_subdirectory: the client got hoist's tests"
fi

# --- hoist_reserve_image() in a project that builds hoist with
# add_subdirectory
parent=$scratch/parent
mkdir -p "$parent"
cat >"$parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent NONE)
add_subdirectory("$src" hoist)
hoist_reserve_image(stamp_image \${CMAKE_BINARY_DIR}/stamped RANGES 0x100000000000-0x100000100000)
CMAKE
if run parent-configure cmake -S "$parent" -B "$parent/build" -G "$generator" -DCMAKE_C_COMPILER="$cc" &&
    run parent-build cmake --build "$parent/build" --target stamp_image; then
    "$parent/build/stamped" --version | grep -q "^hoist $version " ||
        fail "add_subdirectory: hoist_reserve_image did not make an image of hoist"
fi

exit $((failures != 0))
