#!/usr/bin/env bash
# make_initramfs.sh OUT INIT BUILD_DIR STRIP SHELL LIBC COMMAND...: the
# initramfs of a test system.  It holds /init, the C library where the
# target keeps it, SHELL (the target's dash) as /bin/sh, every program and
# fixture of the build tree at its own path, so that the tests find them
# where the build put them, and /guest/tests, the commands /init runs.  LIBC
# is "aarch64" for Debian's arm64 C library (the dynamic linker at
# /lib/ld-linux-aarch64.so.1), "native" for the libraries this machine's own
# programs use, as ldd finds them.  The test programs go without their debug
# information (STRIP --strip-debug).
set -euo pipefail
out=$1 init=$2 build=$3 strip=$4 shell=$5 libc=$6
shift 6

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"  # the guest's /, which every uid must be able to search
mkdir -p "$root"/{bin,proc,dev,tmp,scratch,guest}
install -m 755 "$init" "$root/init"
install -m 755 "$shell" "$root/bin/sh"

if [ "$libc" = aarch64 ]; then
  arm64_libc=/usr/aarch64-linux-gnu/lib
  mkdir -p "$root/lib/aarch64-linux-gnu"
  cp -L "$arm64_libc/ld-linux-aarch64.so.1" "$root/lib/"
  for lib in libc.so.6 libm.so.6 libgcc_s.so.1 libstdc++.so.6; do
    cp -L "$arm64_libc/$lib" "$root/lib/aarch64-linux-gnu/"
  done
fi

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
# This machine's programs that the tests start (ls, bash, musl's dynamic
# linker where it is installed), and every library that they, the shell or a
# program of the tree name, at the path where the dynamic linker finds it.
if [ "$libc" = native ]; then
  for f in /usr/bin/ls /bin/bash /lib/ld-musl-x86_64.so.1; do
    [ -e "$f" ] || continue
    mkdir -p "$root$(dirname "$f")"
    cp -L "$f" "$root$f"
  done
  find "$root" -type f -perm -u+x -print | while read -r f; do
    ldd "$f" 2>/dev/null | awk '/=> \// {print $3} /^\t\// {print $1}' || true
  done | sort -u | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
fi
printf '%s\n' "$@" >"$root/guest/tests"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
