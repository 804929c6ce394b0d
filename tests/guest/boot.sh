#!/usr/bin/env bash
# boot.sh KERNEL INITRAMFS EXPECTED: boots Debian's arm64 KERNEL in
# qemu-system-aarch64 (-M virt -cpu max, emulated) with the test system's
# INITRAMFS, shows its console, and passes when /init reports EXPECTED
# programs run and none failed.
set -uo pipefail
kernel=$1 initramfs=$2 expected=$3

if [ ! -e "$kernel" ]; then
  echo "boot.sh: $kernel is missing: run scripts/install-deps" >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
timeout 540 qemu-system-aarch64 -M virt -cpu max -smp 2 -m 2048 \
  -display none -monitor none -serial "file:$log" -nic none -no-reboot \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=ttyAMA0 quiet panic=-1" </dev/null
qemu_status=$?
tr -d '\r' <"$log"
[ $qemu_status -eq 0 ] || { echo "boot.sh: qemu ended with status $qemu_status" >&2; exit 1; }

done_line=$(tr -d '\r' <"$log" | grep '^guest: done ' | tail -1)
if [ "$done_line" != "guest: done $expected passed, 0 failed" ]; then
  echo "boot.sh: expected \"guest: done $expected passed, 0 failed\", got \"$done_line\"" >&2
  exit 1
fi
