/* Prints the records the kernel keeps of this process, one "key value" line
   each, so that a start under hoist can be compared with a direct one:
     comm NAME            /proc/self/comm
     cmdline A|B|...      /proc/self/cmdline, the strings separated by '|'
     environ SAME|DIFFERS /proc/self/environ against the environment given
     auxv SAME|DIFFERS    /proc/self/auxv against the record on the stack
     auxv_types T,T,...   the record's entry types, in order
     execfn PATH          the string AT_EXECFN points at
     code OBJ SC EC SD ED /proc/self/stat's start_code, end_code,
                          start_data and end_data, less the load bias of
                          OBJ, the loaded object that start_code lies in
                          ("main" for the program, else its base name)
     brk_past_image N     start_brk less the end of OBJ's image, on a page
     brk_past_vdso N      the same from the end of the vDSO, or "none" when
                          the vDSO lies below OBJ
     start_brk HEX        start_brk itself
     heap FROM GROWS      whether sbrk(0) lies just past start_brk, and
                          whether it grows by 1 MiB
     ps COMM ARGS         what ps -o comm=,args= shows of this process */
#define _GNU_SOURCE
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

extern char** environ;

static size_t read_file(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, buf, size);
  if (fd >= 0) close(fd);
  return n < 0 ? 0 : (size_t)n;
}

static void put_strings(const char* key, const char* path) {
  char buf[8192];
  size_t n = read_file(path, buf, sizeof buf - 1);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) --n;
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] == '\0') buf[i] = '|';
  }
  buf[n] = '\0';
  printf("%s %s\n", key, buf);
}

static void put_environ(void) {
  static char given[65536], seen[65536];
  size_t n = 0;
  for (char** e = environ; *e != NULL; ++e) {
    size_t len = strlen(*e) + 1;
    if (n + len > sizeof given) break;
    memcpy(given + n, *e, len);
    n += len;
  }
  size_t m = read_file("/proc/self/environ", seen, sizeof seen);
  printf("environ %s\n", m == n && memcmp(given, seen, n) == 0 ? "SAME" : "DIFFERS");
}

/* The record after envp's null, as the program was handed it. */
static const uint64_t* stack_auxv(char** envp) {
  while (*envp != NULL) ++envp;
  return (const uint64_t*)(envp + 1);
}

static void put_auxv(char** envp) {
  const uint64_t* aux = stack_auxv(envp);
  size_t words = 0;
  while (aux[words] != AT_NULL) words += 2;
  words += 2;
  uint64_t saved[256];
  size_t n = read_file("/proc/self/auxv", (char*)saved, sizeof saved);
  printf("auxv %s\n", n == words * 8 && memcmp(saved, aux, n) == 0 ? "SAME" : "DIFFERS");
  printf("auxv_types ");
  for (size_t i = 0; i < words; i += 2) printf("%s%llu", i ? "," : "", (unsigned long long)aux[i]);
  printf("\n");
  const char* execfn = (const char*)getauxval(AT_EXECFN);
  printf("execfn %s\n", execfn ? execfn : "(none)");
}

/* Fields 1-based as proc(5) numbers them. */
static uint64_t stat_field(int wanted) {
  static char buf[4096];
  size_t n = read_file("/proc/self/stat", buf, sizeof buf - 1);
  buf[n] = '\0';
  char* p = strrchr(buf, ')');
  int field = 2;
  while (p != NULL && field < wanted) {
    p = strchr(p + 1, ' ');
    ++field;
  }
  return p ? strtoull(p + 1, NULL, 10) : 0;
}

struct Found {
  uint64_t address, bias, end;
  const char* name;
};

static uint64_t image_end(struct dl_phdr_info* info) {
  uint64_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type == PT_LOAD && ph->p_vaddr + ph->p_memsz > end) end = ph->p_vaddr + ph->p_memsz;
  }
  return info->dlpi_addr + end;
}

static int find_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct Found* f = data;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    uint64_t start = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD && f->address >= start && f->address < start + ph->p_memsz) {
      f->bias = info->dlpi_addr;
      f->end = image_end(info);
      const char* slash = strrchr(info->dlpi_name, '/');
      f->name = info->dlpi_name[0] == '\0' ? "main" : slash ? slash + 1 : info->dlpi_name;
      return 1;
    }
  }
  return 0;
}

static uint64_t vdso_end(void) {
  const ElfW(Ehdr)* eh = (const ElfW(Ehdr)*)getauxval(AT_SYSINFO_EHDR);
  if (eh == NULL) return 0;
  const ElfW(Phdr)* ph = (const ElfW(Phdr)*)(uintptr_t)((uint64_t)(uintptr_t)eh + eh->e_phoff);
  uint64_t end = 0;
  for (int i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr + ph[i].p_memsz > end) end = ph[i].p_vaddr + ph[i].p_memsz;
  }
  return (uint64_t)eh + end;
}

static void put_code_and_brk(void) {
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  const uint64_t start_code = stat_field(26), end_code = stat_field(27);
  const uint64_t start_data = stat_field(45), end_data = stat_field(46);
  const uint64_t start_brk = stat_field(47);
  struct Found f = {start_code, 0, 0, "(none)"};
  dl_iterate_phdr(find_object, &f);
  printf("code %s %llx %llx %llx %llx\n", f.name, (unsigned long long)(start_code - f.bias),
         (unsigned long long)(end_code - f.bias), (unsigned long long)(start_data - f.bias),
         (unsigned long long)(end_data - f.bias));
  const uint64_t image = (f.end + page - 1) & ~(page - 1);
  printf("brk_past_image %lld\n", (long long)(start_brk - image));
  const uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
  if (vdso != 0 && vdso >= f.end) {
    printf("brk_past_vdso %lld\n", (long long)(start_brk - ((vdso_end() + page - 1) & ~(page - 1))));
  } else {
    printf("brk_past_vdso none\n");
  }
  printf("start_brk %llx\n", (unsigned long long)start_brk);
  /* The C library may have moved the brk already, within the heap. */
  const uint64_t now = (uint64_t)sbrk(0);
  const int grows = sbrk(1 << 20) != (void*)-1 && (uint64_t)sbrk(0) == now + (1 << 20);
  printf("heap %s %s\n", now >= start_brk && now - start_brk < (64 << 20) ? "FROM_START_BRK" : "ELSEWHERE",
         grows ? "GROWS" : "STUCK");
}

static void put_ps(void) {
  char command[128];
  snprintf(command, sizeof command, "ps -o comm=,args= -p %d 2>/dev/null", (int)getpid());
  FILE* ps = popen(command, "r");
  char line[4096] = "";
  if (ps == NULL || fgets(line, sizeof line, ps) == NULL) strcpy(line, "(none)\n");
  if (ps != NULL) pclose(ps);
  char* end = line + strlen(line);
  while (end > line && (end[-1] == '\n' || end[-1] == ' ')) *--end = '\0';
  printf("ps %s\n", line);
}

int main(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  put_strings("comm", "/proc/self/comm");
  put_strings("cmdline", "/proc/self/cmdline");
  put_environ();
  put_auxv(envp);
  put_code_and_brk();
  fflush(stdout);
  put_ps();
  return 0;
}
