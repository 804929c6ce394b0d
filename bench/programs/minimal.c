// The smallest program worth starting: a freestanding static-pie whose only
// system call is exit_group(0).
void _start(void) {
  __asm__ volatile("mov $231, %eax\n\txor %edi, %edi\n\tsyscall\n\thlt");
  __builtin_unreachable();
}
