/* The library gdb_flows loads late.  It needs nothing from libc, so that
   a static program can load it too. */
/* Not the dynamic linker's: a debugger following the linker must not take
   a call of this for one of its events. */
static void __attribute__((noinline, used)) _dl_debug_state(void) { __asm__ volatile(""); }

int late_answer(int value) {
  _dl_debug_state();
  int answer = value + 1;
  return answer;
}

/* Waits for a signal: pause(2), made directly. */
void late_wait(void) {
#if defined(__x86_64__)
  long nr = 34;
  __asm__ volatile("syscall" : "+a"(nr) : : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long nr __asm__("x8") = 236; /* ppoll(NULL, 0, NULL, NULL) */
  register long x0 __asm__("x0") = 0;
  register long x1 __asm__("x1") = 0;
  register long x2 __asm__("x2") = 0;
  register long x3 __asm__("x3") = 0;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(nr), "r"(x1), "r"(x2), "r"(x3) : "memory");
#endif
}
