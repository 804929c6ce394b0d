/* Prints the start-up record this program was entered with, word by word,
   and its own view of itself.  No libc: it has its own _start, makes raw
   system calls, and needs no relocation (everything is reached through
   pc-relative addresses), so the kernel or a loader can enter it at any
   load address without any set-up.

   Output, one item a line ("name value", numbers in hex):
     reg NAME 0x...      each general register at entry (the stack pointer
                         excepted), the flags (rflags, nzcv) and each
                         vector register in two halves (xmm0.lo, v0.hi)
     rsp_mod16 N         the entry stack pointer (rsp, sp) modulo 16
     below_record 0x...  the word below the record at entry
     argc 0x...          word 0
     argv STRING         argv[0] .. argv[argc-1], escaped
     argv_end 0x...      the word after argv[argc-1]
     envc N              number of envp pointers
     env STRING          each environment string, escaped
     auxv TYPE VALUE     every entry up to and including AT_NULL
     after_null 0x...    the word after the AT_NULL entry
     execfn STRING       the string at AT_EXECFN
     platform STRING     the string at AT_PLATFORM
     random HEX          the 16 bytes at AT_RANDOM
     kernel_auxv T V     /proc/self/auxv: what the kernel gave at exec
     phdr 0x...          run-time address of this program's own headers
     phnum N             e_phnum of this program
     entry 0x...         run-time address of _start
     fd N                each descriptor above 2 it was started with
     base_ident HEX      e_ident, e_type and e_entry of the ELF header at
                         AT_BASE, when AT_BASE is not 0
   Strings escape '\\' and bytes outside 0x21..0x7e as \xNN. */

#include <elf.h>
#include <stddef.h>
#include <stdint.h>

extern const Elf64_Ehdr __ehdr_start __attribute__((visibility("hidden")));
extern const char _start[] __attribute__((visibility("hidden")));
void probe_main(uint64_t* record, const uint64_t* regs, uint64_t below)
    __attribute__((visibility("hidden"), noreturn, used));

#include <asm/unistd.h>
#include <linux/fcntl.h>

/* What differs between architectures: the entry, which records every
   general register and calls probe_main(record, registers, the word below
   the record), the registers'
   names, and the system-call instruction. */
#if defined(__x86_64__)

#define NREGS (15 + 1 + 32)
/* Registers at entry, in the order of kRegNames; filled by _start. */
uint64_t entry_regs[NREGS] __attribute__((visibility("hidden")));

#define XMM(n)                                               \
  "  movq %xmm" #n ", entry_regs+128+16*" #n "(%rip)\n"     \
  "  movhps %xmm" #n ", entry_regs+136+16*" #n "(%rip)\n"
__asm__(
    "  .text\n"
    "  .globl _start\n"
    "  .type _start, @function\n"
    "_start:\n"
    XMM(0) XMM(1) XMM(2) XMM(3) XMM(4) XMM(5) XMM(6) XMM(7)
    XMM(8) XMM(9) XMM(10) XMM(11) XMM(12) XMM(13) XMM(14) XMM(15)
    "  movq %rax, entry_regs+0(%rip)\n"
    "  movq %rbx, entry_regs+8(%rip)\n"
    "  movq %rcx, entry_regs+16(%rip)\n"
    "  movq %rdx, entry_regs+24(%rip)\n"
    "  movq %rsi, entry_regs+32(%rip)\n"
    "  movq %rdi, entry_regs+40(%rip)\n"
    "  movq %rbp, entry_regs+48(%rip)\n"
    "  movq %r8, entry_regs+56(%rip)\n"
    "  movq %r9, entry_regs+64(%rip)\n"
    "  movq %r10, entry_regs+72(%rip)\n"
    "  movq %r11, entry_regs+80(%rip)\n"
    "  movq %r12, entry_regs+88(%rip)\n"
    "  movq %r13, entry_regs+96(%rip)\n"
    "  movq %r14, entry_regs+104(%rip)\n"
    "  movq %r15, entry_regs+112(%rip)\n"
    "  movq -8(%rsp), %rdx\n"
    /* No instruction above changes the flags; the push overwrites the word
       below the record, read just before. */
    "  pushfq\n"
    "  popq entry_regs+120(%rip)\n"
    "  movq %rsp, %rdi\n"
    "  leaq entry_regs(%rip), %rsi\n"
    "  xorl %ebp, %ebp\n"
    "  andq $-16, %rsp\n"
    "  call probe_main\n"
    "  hlt\n"
    "  .size _start, . - _start\n");

#define XMM_NAMES(n) "xmm" #n ".lo\0xmm" #n ".hi\0"
static const char kRegNames[] =
    "rax\0rbx\0rcx\0rdx\0rsi\0rdi\0rbp\0r8\0r9\0r10\0r11\0r12\0r13\0r14\0r15\0rflags\0"
    XMM_NAMES(0) XMM_NAMES(1) XMM_NAMES(2) XMM_NAMES(3) XMM_NAMES(4) XMM_NAMES(5)
    XMM_NAMES(6) XMM_NAMES(7) XMM_NAMES(8) XMM_NAMES(9) XMM_NAMES(10) XMM_NAMES(11)
    XMM_NAMES(12) XMM_NAMES(13) XMM_NAMES(14) XMM_NAMES(15);

static long sys3(long nr, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static long sys4(long nr, long a, long b, long c, long d) {
  register long r10 __asm__("r10") = d;
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return r;
}

#elif defined(__aarch64__)

#define NREGS (31 + 1 + 64)
/* x0..x30, nzcv and q0..q31 go below the record, which the kernel leaves
   16-byte aligned, clear of its last 16 bytes: the word below the record
   is read there. */
#define QPAIR(a, b, at) "  stp q" #a ", q" #b ", [sp, #" #at "]\n"
__asm__(
    "  .text\n"
    "  .globl _start\n"
    "  .type _start, %function\n"
    "_start:\n"
    "  sub sp, sp, #784\n"
    "  stp x0, x1, [sp, #0]\n"
    "  stp x2, x3, [sp, #16]\n"
    "  stp x4, x5, [sp, #32]\n"
    "  stp x6, x7, [sp, #48]\n"
    "  stp x8, x9, [sp, #64]\n"
    "  stp x10, x11, [sp, #80]\n"
    "  stp x12, x13, [sp, #96]\n"
    "  stp x14, x15, [sp, #112]\n"
    "  stp x16, x17, [sp, #128]\n"
    "  stp x18, x19, [sp, #144]\n"
    "  stp x20, x21, [sp, #160]\n"
    "  stp x22, x23, [sp, #176]\n"
    "  stp x24, x25, [sp, #192]\n"
    "  stp x26, x27, [sp, #208]\n"
    "  stp x28, x29, [sp, #224]\n"
    "  str x30, [sp, #240]\n"
    "  mrs x9, nzcv\n"
    "  str x9, [sp, #248]\n"
    QPAIR(0, 1, 256) QPAIR(2, 3, 288) QPAIR(4, 5, 320) QPAIR(6, 7, 352)
    QPAIR(8, 9, 384) QPAIR(10, 11, 416) QPAIR(12, 13, 448) QPAIR(14, 15, 480)
    QPAIR(16, 17, 512) QPAIR(18, 19, 544) QPAIR(20, 21, 576) QPAIR(22, 23, 608)
    QPAIR(24, 25, 640) QPAIR(26, 27, 672) QPAIR(28, 29, 704) QPAIR(30, 31, 736)
    "  add x0, sp, #784\n"
    "  mov x1, sp\n"
    "  ldr x2, [x0, #-8]\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  bl probe_main\n"
    "  brk #0\n"
    "  .size _start, . - _start\n");

static const char kRegNames[] =
    "x0\0x1\0x2\0x3\0x4\0x5\0x6\0x7\0x8\0x9\0x10\0x11\0x12\0x13\0x14\0x15\0"
    "x16\0x17\0x18\0x19\0x20\0x21\0x22\0x23\0x24\0x25\0x26\0x27\0x28\0x29\0x30\0nzcv\0"
#define V_NAMES(n) "v" #n ".lo\0v" #n ".hi\0"
    V_NAMES(0) V_NAMES(1) V_NAMES(2) V_NAMES(3) V_NAMES(4) V_NAMES(5) V_NAMES(6) V_NAMES(7)
    V_NAMES(8) V_NAMES(9) V_NAMES(10) V_NAMES(11) V_NAMES(12) V_NAMES(13) V_NAMES(14)
    V_NAMES(15) V_NAMES(16) V_NAMES(17) V_NAMES(18) V_NAMES(19) V_NAMES(20) V_NAMES(21)
    V_NAMES(22) V_NAMES(23) V_NAMES(24) V_NAMES(25) V_NAMES(26) V_NAMES(27) V_NAMES(28)
    V_NAMES(29) V_NAMES(30) V_NAMES(31);

static long sys4(long nr, long a, long b, long c, long d) {
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}

static long sys3(long nr, long a, long b, long c) { return sys4(nr, a, b, c, 0); }

#else
#error "raw_probe: no entry for this architecture"
#endif

/* The compiler may emit calls to these even in freestanding code. */
void* memset(void* d, int c, size_t n) {
  unsigned char* p = d;
  while (n-- > 0) *p++ = (unsigned char)c;
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  unsigned char* p = d;
  const unsigned char* q = s;
  while (n-- > 0) *p++ = *q++;
  return d;
}

static __attribute__((noreturn)) void sys_exit(int status) {
  for (;;) sys3(__NR_exit_group, status, 0, 0);
}

static long sys_open(const char* path, long flags) {
  return sys4(__NR_openat, AT_FDCWD, (long)path, flags, 0);
}

static char out_buf[1 << 17];
static size_t out_len;

static void flush(void) {
  size_t done = 0;
  while (done < out_len) {
    const long n = sys3(__NR_write, 1, (long)(out_buf + done), (long)(out_len - done));
    if (n <= 0) sys_exit(120);
    done += (size_t)n;
  }
  out_len = 0;
}

static void put_char(char c) {
  if (out_len == sizeof out_buf) flush();
  out_buf[out_len++] = c;
}

static void put(const char* s) {
  while (*s != 0) put_char(*s++);
}

static const char kHex[] = "0123456789abcdef";

static void put_hex_byte(unsigned v) {
  put_char(kHex[(v >> 4) & 15]);
  put_char(kHex[v & 15]);
}

static void put_hex(uint64_t v) {
  put("0x");
  int shift = 60;
  while (shift > 0 && ((v >> shift) & 15) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) put_char(kHex[(v >> shift) & 15]);
}

static void put_dec(uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) put_char(digits[--n]);
}

static void put_escaped(const char* s) {
  if (s == NULL) {
    put("(null)");
    return;
  }
  for (; *s != 0; ++s) {
    const unsigned char c = (unsigned char)*s;
    if (c > 0x20 && c < 0x7f && c != '\\') {
      put_char((char)c);
    } else {
      put("\\x");
      put_hex_byte(c);
    }
  }
}

static void line_hex(const char* name, uint64_t v) {
  put(name);
  put_char(' ');
  put_hex(v);
  put_char('\n');
}

static void line_string(const char* name, const char* s) {
  put(name);
  put_char(' ');
  put_escaped(s);
  put_char('\n');
}

static void line_pair(const char* name, uint64_t a, uint64_t b) {
  put(name);
  put_char(' ');
  put_dec(a);
  put_char(' ');
  put_hex(b);
  put_char('\n');
}

/* The kernel's copy of the auxiliary vector, as it was at exec. */
static void put_kernel_auxv(void) {
  static const char path[] = "/proc/self/auxv";
  static uint64_t words[1024];
  const long fd = sys_open(path, O_RDONLY);
  if (fd < 0) {
    line_hex("kernel_auxv_error", (uint64_t)-fd);
    return;
  }
  size_t got = 0;
  for (;;) {
    const long n = sys3(__NR_read, fd, (long)((char*)words + got), (long)(sizeof words - got));
    if (n <= 0) break;
    got += (size_t)n;
  }
  sys3(__NR_close, fd, 0, 0);
  for (size_t i = 0; i + 1 < got / 8; i += 2) {
    line_pair("kernel_auxv", words[i], words[i + 1]);
    if (words[i] == AT_NULL) break;
  }
}

/* Descriptors above 2 that the program was started with: listed before
   the probe opens anything of its own, leaving out the listing's own. */
static void put_inherited_fds(void) {
  static const char path[] = "/proc/self/fd";
  static char buf[4096];
  const long dir = sys_open(path, O_DIRECTORY);
  if (dir < 0) {
    line_hex("fd_error", (uint64_t)-dir);
    return;
  }
  for (;;) {
    const long n = sys3(__NR_getdents64, dir, (long)buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const char* name = buf + at + 19;
      const unsigned reclen = (unsigned char)buf[at + 16] | (unsigned)(unsigned char)buf[at + 17] << 8;
      at += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      uint64_t fd = 0;
      for (const char* c = name; *c != 0; ++c) fd = fd * 10 + (uint64_t)(*c - '0');
      if (fd <= 2 || fd == (uint64_t)dir) continue;
      put("fd ");
      put_dec(fd);
      put_char('\n');
    }
  }
  sys3(__NR_close, dir, 0, 0);
}

/* What AT_BASE points at: the header of the interpreter that started this
   program, if one did. */
static void put_base_header(uint64_t at_base) {
  if (at_base == 0) return;
  const Elf64_Ehdr* eh = (const Elf64_Ehdr*)at_base;
  put("base_ident ");
  for (int i = 0; i < EI_NIDENT; ++i) put_hex_byte(eh->e_ident[i]);
  put_char(' ');
  put_hex(eh->e_type);
  put_char(' ');
  put_hex(eh->e_entry);
  put_char('\n');
}

void probe_main(uint64_t* record, const uint64_t* regs, uint64_t below) {
  put_inherited_fds();
  const char* name = kRegNames;
  for (int i = 0; i < NREGS; ++i) {
    put("reg ");
    put(name);
    put_char(' ');
    put_hex(regs[i]);
    put_char('\n');
    while (*name != 0) ++name;
    ++name;
  }
  line_hex("rsp_mod16", (uint64_t)record & 15);
  line_hex("below_record", below);

  const uint64_t argc = record[0];
  line_hex("argc", argc);
  uint64_t* p = record + 1;
  for (uint64_t i = 0; i < argc; ++i) line_string("argv", (const char*)p[i]);
  p += argc;
  line_hex("argv_end", *p);
  ++p;
  uint64_t envc = 0;
  while (p[envc] != 0) ++envc;
  put("envc ");
  put_dec(envc);
  put_char('\n');
  for (uint64_t i = 0; i < envc; ++i) line_string("env", (const char*)p[i]);
  p += envc + 1;

  const char* execfn = NULL;
  const char* platform = NULL;
  const unsigned char* random = NULL;
  uint64_t at_base = 0;
  for (;; p += 2) {
    line_pair("auxv", p[0], p[1]);
    if (p[0] == AT_BASE) at_base = p[1];
    if (p[0] == AT_EXECFN) execfn = (const char*)p[1];
    if (p[0] == AT_PLATFORM) platform = (const char*)p[1];
    if (p[0] == AT_RANDOM) random = (const unsigned char*)p[1];
    if (p[0] == AT_NULL) break;
  }
  line_hex("after_null", p[2]);
  line_string("execfn", execfn);
  line_string("platform", platform);
  if (random != NULL) {
    put("random ");
    for (int i = 0; i < 16; ++i) put_hex_byte(random[i]);
    put_char('\n');
  }
  put_kernel_auxv();

  const char* base = (const char*)&__ehdr_start;
  line_hex("phdr", (uint64_t)(base + __ehdr_start.e_phoff));
  put("phnum ");
  put_dec(__ehdr_start.e_phnum);
  put_char('\n');
  line_hex("entry", (uint64_t)_start);
  put_base_header(at_base);
  flush();
  sys_exit(0);
}
