#!/usr/bin/env bash
# boot.sh MACHINE KERNEL INITRAMFS EXPECTED SPACE: boots KERNEL with the test
# system's INITRAMFS in qemu-system, shows its console, and passes when
# /init reports EXPECTED programs run and none failed, and the user space
# line SPACE ("guest: user space 2^N, hints reach 2^M"), which shows that the
# guest runs with the page tables it is meant to have.  MACHINE is
#   arm64        qemu-system-aarch64 -M virt -cpu max, emulated;
#   x86_64       qemu-system-x86_64 -cpu qemu64, 4-level paging, emulated
#                (KVM inside a virtual machine need not work);
#   x86_64-la57  the same with 5-level paging (-cpu qemu64,+la57), which
#                KVM would give only on a host CPU that has it.
set -uo pipefail
machine=$1 kernel=$2 initramfs=$3 expected=$4 space=$5

if [ ! -e "$kernel" ]; then
  echo "boot.sh: $kernel is missing: run scripts/install-deps" >&2
  exit 1
fi
case $machine in
  arm64)
    qemu=(qemu-system-aarch64 -M virt -cpu max) console=ttyAMA0 ;;
  x86_64)
    qemu=(qemu-system-x86_64 -cpu qemu64) console=ttyS0 ;;
  x86_64-la57)
    qemu=(qemu-system-x86_64 -cpu qemu64,+la57) console=ttyS0 ;;
  *)
    echo "boot.sh: no machine $machine" >&2
    exit 1 ;;
esac
log=$(mktemp)
trap 'rm -f "$log"' EXIT
timeout 540 "${qemu[@]}" -smp 2 -m 2048 \
  -display none -monitor none -serial "file:$log" -nic none -no-reboot \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=$console quiet panic=-1" </dev/null
qemu_status=$?
tr -d '\r' <"$log"
[ $qemu_status -eq 0 ] || { echo "boot.sh: qemu ended with status $qemu_status" >&2; exit 1; }

space_line=$(tr -d '\r' <"$log" | grep '^guest: user space ' | tail -1)
if [ "$space_line" != "$space" ]; then
  echo "boot.sh: expected \"$space\", got \"$space_line\"" >&2
  exit 1
fi
done_line=$(tr -d '\r' <"$log" | grep '^guest: done ' | tail -1)
if [ "$done_line" != "guest: done $expected passed, 0 failed" ]; then
  echo "boot.sh: expected \"guest: done $expected passed, 0 failed\", got \"$done_line\"" >&2
  exit 1
fi
