#!/usr/bin/env bash
# make_initramfs.sh OUT INIT BUILD_DIR STRIP SHELL COMMAND...: the initramfs
# of the arm64 test system.  It holds /init, the arm64 C library where Debian
# keeps it (the dynamic linker at /lib/ld-linux-aarch64.so.1), SHELL (arm64
# dash) as /bin/sh, every program and
# fixture of the build tree at its own path, so that the tests find them
# where the build put them, and /guest/tests, the commands /init runs.  The
# test programs go without their debug information (STRIP --strip-debug).
set -euo pipefail
out=$1 init=$2 build=$3 strip=$4 shell=$5
shift 5

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"  # the guest's /, which every uid must be able to search
mkdir -p "$root"/{bin,proc,dev,tmp,scratch,guest,lib/aarch64-linux-gnu}
install -m 755 "$init" "$root/init"
install -m 755 "$shell" "$root/bin/sh"

libc=/usr/aarch64-linux-gnu/lib
cp -L "$libc/ld-linux-aarch64.so.1" "$root/lib/"
for lib in libc.so.6 libm.so.6 libgcc_s.so.1 libstdc++.so.6; do
  cp -L "$libc/$lib" "$root/lib/aarch64-linux-gnu/"
done

# Executables and the crafted-file fixtures; not the objects, nor this very
# archive's own directory.
find "$build" \( -name CMakeFiles -o -name googletest -o -name guest \) -prune -o \
     -type f \( -perm -u+x -o -name '*.bin' \) -print |
  while read -r f; do
    mkdir -p "$root$(dirname "$f")"
    cp -p "$f" "$root$f"
  done

for line in "$@"; do
  for word in $line; do
    [ -f "$root$word" ] && "$strip" --strip-debug "$root$word"
  done
done
printf '%s\n' "$@" >"$root/guest/tests"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
