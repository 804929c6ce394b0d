/* hoist.h: for programs that hoist starts.

   hoist fills template arguments placed right after PROGRAM on its command
   line, in place, with sixteen lowercase hexadecimal digits:

     --r_debug=0xXXXXXXXXXXXXXXXX           the address of hoist's _r_debug
     --reserved_at_zero=0xXXXXXXXXXXXXXXXX  the top of the range reserved
                                            at address zero

   hoist_template_arg reads one argument strictly: the option's exact
   prefix, then exactly sixteen hexadecimal digits.  It tells a template
   that hoist did not fill (the program was not started by hoist, or the
   template was not among the first arguments after PROGRAM, as when hoist
   starts the dynamic linker) from one that is malformed.

   hoist_publish_r_debug copies the dynamic linker's record into hoist's,
   for debuggers that read the libraries from there.  gdb with hoist's
   extension (share/hoist/hoist-gdb.py) needs no help from the program.

   hoist_reserve_start gives the start of the range reserved at address
   zero, RESERVE_START, read from hoist's own program headers in memory;
   hoist_reserve_ranges every range the image reserves, the one at zero and
   those hoist-reserve added, and whether the kernel made each at exec;
   hoist_range_intact whether a range still holds only hoist's view of its
   file.  hoist_reserve_fits is for a launcher: whether its limits leave
   the kernel room for an image's ranges, before it execs the image.

   What the program may take of hoist's pages once it runs: hoist never
   runs again after the hand-off, so its text and constants [0x10000,
   etext), its .bss and the guard below 0x10000 are the program's to map
   over (an emulated guest linked at 0x10000 needs just that range), and so
   is any part of the reserve.  The page of _r_debug stays: debuggers find
   the libraries through it.  gdb with hoist's extension writes nothing
   into hoist's text past the hand-off, so the rest may go under it too.
   Read RESERVE_START before mapping over hoist's text, which holds the
   program headers it comes from.

   Header only, for C and C++; it allocates nothing. */
#ifndef HOIST_H
#define HOIST_H

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <unistd.h>

#include "hoist_layout.h"

/* Casts that C and C++ (under -Wold-style-cast) both accept. */
#ifdef __cplusplus
#define HOIST_TO_POINTER(type, address) (reinterpret_cast<type>(address))
#define HOIST_TO_NUMBER(type, value) (static_cast<type>(value))
#define HOIST_TO_ADDRESS(pointer) (reinterpret_cast<uint64_t>(pointer))
#else
#define HOIST_TO_POINTER(type, address) ((type)(uintptr_t)(address))
#define HOIST_TO_NUMBER(type, value) ((type)(value))
#define HOIST_TO_ADDRESS(pointer) ((uint64_t)(uintptr_t)(pointer))
#endif

#define HOIST_R_DEBUG_OPTION "--r_debug="
#define HOIST_RESERVED_AT_ZERO_OPTION "--reserved_at_zero="

enum hoist_template_result {
  HOIST_TEMPLATE_OTHER = 0,      /* another argument: not this option */
  HOIST_TEMPLATE_FILLED = 1,     /* *value holds the sixteen digits */
  HOIST_TEMPLATE_UNFILLED = -1,  /* still 0xXXXXXXXXXXXXXXXX */
  HOIST_TEMPLATE_MALFORMED = -2, /* the option, but not 0x and 16 digits */
};

/* Reads arg as the template of option (HOIST_R_DEBUG_OPTION or
   HOIST_RESERVED_AT_ZERO_OPTION).  *value is written only when the result
   is HOIST_TEMPLATE_FILLED. */
static inline enum hoist_template_result hoist_template_arg(const char* arg, const char* option,
                                                            uint64_t* value) {
  size_t i = 0;
  for (; option[i] != '\0'; ++i) {
    if (arg[i] != option[i]) return HOIST_TEMPLATE_OTHER;
  }
  const char* digits = arg + i;
  if (digits[0] != '0' || digits[1] != 'x') return HOIST_TEMPLATE_MALFORMED;
  digits += 2;
  uint64_t number = 0;
  int placeholders = 0;
  for (i = 0; i < 16; ++i) {
    const char c = digits[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = HOIST_TO_NUMBER(unsigned, c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = HOIST_TO_NUMBER(unsigned, c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = HOIST_TO_NUMBER(unsigned, c - 'A' + 10);
    } else if (c == 'X') {
      ++placeholders;
      continue;
    } else {
      return HOIST_TEMPLATE_MALFORMED;  // also the end of a short argument
    }
    number = number << 4 | digit;
  }
  if (digits[16] != '\0' || (placeholders != 0 && placeholders != 16)) {
    return HOIST_TEMPLATE_MALFORMED;
  }
  if (placeholders == 16) return HOIST_TEMPLATE_UNFILLED;
  *value = number;
  return HOIST_TEMPLATE_FILLED;
}

/* Why a template argument was refused, as a phrase to print after it. */
static inline const char* hoist_template_error(enum hoist_template_result result) {
  switch (result) {
    case HOIST_TEMPLATE_UNFILLED:
      return "was not filled: hoist fills templates only right after PROGRAM "
             "(through the dynamic linker, pass the value itself)";
    case HOIST_TEMPLATE_MALFORMED: return "is not 0x followed by exactly 16 hexadecimal digits";
    default: return "is not a template argument";
  }
}

/* The program's dynamic section (link.h declares it), weak: a static
   program may have none. */
extern ElfW(Dyn) _DYNAMIC[] __attribute__((weak));

/* The dynamic linker's record of this program, from its DT_DEBUG entry, or
   NULL for a program that no dynamic linker started. */
static inline struct r_debug* hoist_own_r_debug(void) {
  if (_DYNAMIC == NULL) return NULL;
  for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_DEBUG) return HOIST_TO_POINTER(struct r_debug*, d->d_un.d_ptr);
  }
  return NULL;
}

/* Copies the dynamic linker's record (version, list, breakpoint address,
   state, linker base) into hoist's record at address, the value of a
   filled --r_debug= argument.  The list stays the linker's, so a debugger
   that reads hoist's record later sees later loads too.  Returns the number
   of objects in the list, or -1 when address is 0 or this program has no
   dynamic linker's record. */
static inline int hoist_publish_r_debug(uint64_t address) {
  struct r_debug* const own = hoist_own_r_debug();
  if (address == 0 || own == NULL) return -1;
  struct r_debug* const hoist_record = HOIST_TO_POINTER(struct r_debug*, address);
  hoist_record->r_version = own->r_version;
  hoist_record->r_map = own->r_map;
  hoist_record->r_brk = own->r_brk;
  hoist_record->r_state = own->r_state;
  hoist_record->r_ldbase = own->r_ldbase;
  int objects = 0;
  for (const struct link_map* m = own->r_map; m != NULL; m = m->l_next) ++objects;
  return objects;
}

/* hoist's program headers as its image holds them in memory: the ELF
   header at HOIST_TEXT_START (hoist_layout.h) and its table, with
   HOIST_IMAGE_PHNUM headers of hoist's own and, after them, one for each
   range hoist-reserve added.  hoist's own table follows the ELF header; a
   longer one that hoist-reserve wrote lies on _r_debug's page, right after
   the record, and hoist's own, which stays where it was, says where that
   page is.  Sets *count and returns the table, or returns NULL when what
   lies there is not such a table (the program has mapped memory of its own
   over it).  The text must still be mapped: read it only in a process that
   hoist started, before mapping over its text. */
static inline const Elf64_Phdr* hoist_image_headers(int* count) {
  const Elf64_Ehdr* const ehdr = HOIST_TO_POINTER(const Elf64_Ehdr*, HOIST_TEXT_START);
  if (ehdr->e_ident[EI_MAG0] != ELFMAG0 || ehdr->e_ident[EI_MAG1] != ELFMAG1 ||
      ehdr->e_ident[EI_MAG2] != ELFMAG2 || ehdr->e_ident[EI_MAG3] != ELFMAG3 ||
      ehdr->e_ident[EI_CLASS] != ELFCLASS64 || ehdr->e_type != ET_EXEC ||
      ehdr->e_phentsize != sizeof(Elf64_Phdr) || ehdr->e_phnum < HOIST_IMAGE_PHNUM ||
      ehdr->e_phnum > HOIST_IMAGE_PHNUM + HOIST_MAX_RANGES ||
      ehdr->e_phoff < sizeof(Elf64_Ehdr) || ehdr->e_phoff % 8 != 0) {
    return NULL;
  }
  const uint64_t size = ehdr->e_phnum * sizeof(Elf64_Phdr);
  const Elf64_Phdr* const own = HOIST_TO_POINTER(const Elf64_Phdr*, HOIST_TEXT_START + sizeof(Elf64_Ehdr));
  const Elf64_Phdr* const rd = own + HOIST_RESERVE_HEADER + 1;
  const Elf64_Phdr* table = NULL;
  if (ehdr->e_phoff == sizeof(Elf64_Ehdr) && ehdr->e_phoff + size <= 4096) {
    table = own;
  } else if (rd->p_type == PT_LOAD && rd->p_vaddr % 4096 == 0 && rd->p_offset % 4096 == 0 &&
             ehdr->e_phoff >= rd->p_offset + rd->p_filesz &&
             ehdr->e_phoff + size <= rd->p_offset + 4096) {
    table = HOIST_TO_POINTER(const Elf64_Phdr*, rd->p_vaddr + (ehdr->e_phoff - rd->p_offset));
  } else {
    return NULL;
  }
  if (table[0].p_type != PT_LOAD || table[0].p_vaddr != HOIST_TEXT_START || table[0].p_offset != 0 ||
      table[HOIST_RESERVE_HEADER + 1].p_vaddr != rd->p_vaddr) {
    return NULL;
  }
  *count = ehdr->e_phnum;
  return table;
}

/* The range reserved at address zero is [RESERVE_START, top), where top is
   the value of a filled --reserved_at_zero= argument.  Returns 1 and sets
   *start to RESERVE_START when hoist's program headers at HOIST_TEXT_START
   describe a reserve that ends at top; 0 when top is 0, so that nothing is
   reserved; -1 when what it finds there is not such a header (top is not
   the one hoist gave, or the program has put readable memory of its own
   there).  It reads that memory only when top is not 0, that is, only in a
   process that hoist started with a reserve, and the page must still be
   readable: call it before mapping over hoist's text or unmapping it. */
static inline int hoist_reserve_start(uint64_t top, uint64_t* start) {
  if (top == 0) return 0;
  int count = 0;
  const Elf64_Phdr* const table = hoist_image_headers(&count);
  if (table == NULL) return -1;
  const Elf64_Phdr* const reserve = table + HOIST_RESERVE_HEADER;
  if (reserve->p_type != PT_LOAD || reserve->p_flags != 0 || reserve->p_memsz == 0 ||
      reserve->p_vaddr <= HOIST_TEXT_START || reserve->p_vaddr % 4096 != 0 ||
      reserve->p_vaddr + reserve->p_memsz != top) {
    return -1;
  }
  *start = reserve->p_vaddr;
  return 1;
}

/* Where a range came from. */
enum hoist_range_origin {
  HOIST_RANGE_AT_ZERO = 1, /* the build's reserve, [RESERVE_START, RESERVE_TOP) */
  HOIST_RANGE_ADDED = 2,   /* a range hoist-reserve added to the image */
};

/* One range of hoist's image: [start, end), where it came from, and NULL
   in refused when the kernel made it at exec, an inaccessible view of
   hoist's file that the program may map over; otherwise why the header
   does not describe such a reserve.  The kernel makes every range of an
   image or fails the exec as a whole (see hoist_reserve_fits), so a header
   hoist-reserve wrote is never refused; one that strip or a hand edit has
   changed may be. */
struct hoist_range {
  uint64_t start;
  uint64_t end;
  enum hoist_range_origin origin;
  const char* refused;
};

/* Why header i of the table (an inaccessible PT_LOAD) is not a reserve, or
   NULL. */
static inline const char* hoist_range_refusal(const Elf64_Phdr* table, int count, int i) {
  const Elf64_Phdr* const r = table + i;
  if (r->p_filesz != r->p_memsz) {
    return "not filled: the kernel made writable memory charged in full there";
  }
  if (r->p_vaddr % 4096 != 0 || r->p_memsz % 4096 != 0) return "not aligned to a page";
  for (int j = 0; j < count; ++j) {
    const Elf64_Phdr* const o = table + j;
    if (j == i || o->p_type != PT_LOAD || o->p_memsz == 0) continue;
    if (o->p_vaddr < r->p_vaddr + r->p_memsz && r->p_vaddr < o->p_vaddr + o->p_memsz) {
      return "overlaps hoist's image or another range";
    }
  }
  return NULL;
}

/* Fills ranges[0 .. capacity) with the ranges of hoist's image in the order
   of its headers, the one at zero first, and returns how many there are
   (which may be more than capacity: HOIST_MAX_RANGES is always enough).
   r_debug is the value of a filled --r_debug= argument, which says that
   hoist started this process: with 0 it reads nothing and returns 0.
   Returns -1 when hoist's headers are not where hoist left them (see
   hoist_image_headers). */
static inline int hoist_reserve_ranges(uint64_t r_debug, struct hoist_range* ranges,
                                       int capacity) {
  if (r_debug == 0) return 0;
  int count = 0;
  const Elf64_Phdr* const table = hoist_image_headers(&count);
  if (table == NULL) return -1;
  int found = 0;
  for (int i = 0; i < count; ++i) {
    const Elf64_Phdr* const ph = table + i;
    if (ph->p_type != PT_LOAD || ph->p_flags != 0 || ph->p_memsz == 0) continue;
    if (found < capacity) {
      ranges[found].start = ph->p_vaddr;
      ranges[found].end = ph->p_vaddr + ph->p_memsz;
      ranges[found].origin = i == HOIST_RESERVE_HEADER ? HOIST_RANGE_AT_ZERO : HOIST_RANGE_ADDED;
      ranges[found].refused = hoist_range_refusal(table, count, i);
    }
    ++found;
  }
  return found;
}

/* What this machine's kernel guarantees a process (hoist_layout.h): the
   stack starts at most stack_random below top, where top is the end of the
   user space the stack lies in. */
struct hoist_machine {
  uint64_t top;
  uint64_t stack_random;
};

static inline struct hoist_machine hoist_this_machine(void) {
  struct hoist_machine m;
#if defined(__x86_64__)
  m.top = (HOIST_TO_NUMBER(uint64_t, 1) << HOIST_X86_64_VA_BITS) - HOIST_X86_64_TOP_GAP;
  m.stack_random = HOIST_X86_64_STACK_RANDOM;
#else
  /* arm64 kernels give 39, 42, 47 or 48 bits (and keep a 52-bit space to
     programs that ask): the least of them that holds this stack. */
  const int bits[] = {39, 42, 47, 48};
  const uint64_t here = HOIST_TO_ADDRESS(&m);
  m.top = HOIST_TO_NUMBER(uint64_t, 1) << 48;
  for (int i = 3; i >= 0; --i) {
    if (here < HOIST_TO_NUMBER(uint64_t, 1) << bits[i]) m.top = HOIST_TO_NUMBER(uint64_t, 1) << bits[i];
  }
  m.stack_random = HOIST_AARCH64_STACK_RANDOM;
#endif
  return m;
}

/* The room the exec of an image needs beyond its loadable segments: the
   stack the kernel sets up, the vdso and hoist's own first mappings. */
#define HOIST_EXEC_ROOM 0x100000

/* O_CLOEXEC where the compiler's standard mode declares it. */
#ifdef O_CLOEXEC
#define HOIST_O_CLOEXEC O_CLOEXEC
#else
#define HOIST_O_CLOEXEC 0
#endif

/* Reads size bytes at offset of fd into buffer; returns 1 when all came. */
static inline int hoist_read_at(int fd, void* buffer, size_t size, uint64_t offset) {
  return lseek(fd, HOIST_TO_NUMBER(off_t, offset), SEEK_SET) == HOIST_TO_NUMBER(off_t, offset) &&
         read(fd, buffer, size) == HOIST_TO_NUMBER(ssize_t, size);
}

/* Reads the ELF header and program headers of the image file at path into
   ehdr and phdrs (at most HOIST_IMAGE_PHNUM + HOIST_MAX_RANGES); returns
   their number, or -1 with errno set. */
static inline int hoist_read_image_headers(const char* path, Elf64_Ehdr* ehdr, Elf64_Phdr* phdrs) {
  const int fd = open(path, O_RDONLY | HOIST_O_CLOEXEC);
  if (fd < 0) return -1;
  int count = -1;
  if (hoist_read_at(fd, ehdr, sizeof *ehdr, 0) && ehdr->e_phentsize == sizeof(Elf64_Phdr) &&
      ehdr->e_phnum <= HOIST_IMAGE_PHNUM + HOIST_MAX_RANGES &&
      hoist_read_at(fd, phdrs, ehdr->e_phnum * sizeof(Elf64_Phdr), ehdr->e_phoff)) {
    count = ehdr->e_phnum;
  }
  if (count < 0 && errno == 0) errno = ENOEXEC;
  close(fd);
  return count;
}

/* For a launcher, before it execs the image at path (hoist, or a copy
   hoist-reserve wrote) in a process with this one's limits: whether the
   kernel will find room for every range.  The kernel makes them at exec or
   fails it, after the old program is gone, with SIGSEGV and no line.
   RLIMIT_AS must hold all of the image's segments, the ranges included,
   HOIST_EXEC_ROOM and need, the bytes the program itself will map; and
   each range must end below the room the stack may take under
   RLIMIT_STACK (an unlimited stack counts as the default 8 MiB, as the
   kernel then lays mappings out from the bottom up) and the kernel's
   1 MiB guard gap, below the lowest place the kernel starts it.  Returns 1
   when both hold; 0 when one does not, with *why saying which; -1 with
   errno set when the image cannot be read. */
static inline int hoist_reserve_fits(const char* path, uint64_t need, const char** why) {
  Elf64_Ehdr ehdr;
  Elf64_Phdr phdrs[HOIST_IMAGE_PHNUM + HOIST_MAX_RANGES];
  errno = 0;
  const int count = hoist_read_image_headers(path, &ehdr, phdrs);
  if (count < 0) return -1;
  struct rlimit as, stack;
  if (getrlimit(RLIMIT_AS, &as) != 0 || getrlimit(RLIMIT_STACK, &stack) != 0) return -1;
  const struct hoist_machine m = hoist_this_machine();
  const uint64_t stack_room = stack.rlim_cur == RLIM_INFINITY ? 0x800000 : stack.rlim_cur;
  const uint64_t floor = m.top - m.stack_random - stack_room - 0x100000;
  uint64_t total = HOIST_EXEC_ROOM + need;
  for (int i = 0; i < count; ++i) {
    if (phdrs[i].p_type != PT_LOAD) continue;
    total += (phdrs[i].p_memsz + 4095) / 4096 * 4096;
    if (phdrs[i].p_memsz != 0 && phdrs[i].p_vaddr + phdrs[i].p_memsz > floor) {
      *why = "a range lies where the stack may start or grow under RLIMIT_STACK";
      return 0;
    }
  }
  if (as.rlim_cur != RLIM_INFINITY && total > as.rlim_cur) {
    *why = "RLIMIT_AS is less than the image's segments and ranges take at exec";
    return 0;
  }
  return 1;
}

/* One line of /proc/self/maps as hoist_range_intact reads it. */
struct hoist_maps_entry {
  uint64_t start, end, inode;
  char perms[5];
  char device[16];
};

/* Parses "START-END PERMS OFFSET DEVICE INODE ..." from line; returns 1, or
   0 for a line it cannot read. */
static inline int hoist_parse_maps_line(const char* line, struct hoist_maps_entry* e) {
  uint64_t* const numbers[2] = {&e->start, &e->end};
  const char* p = line;
  for (int n = 0; n < 2; ++n) {
    *numbers[n] = 0;
    const char* const first = p;
    for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); ++p) {
      *numbers[n] = *numbers[n] << 4 | HOIST_TO_NUMBER(uint64_t, *p <= '9' ? *p - '0' : *p - 'a' + 10);
    }
    if (p == first || *p++ != (n == 0 ? '-' : ' ')) return 0;
  }
  for (int i = 0; i < 4; ++i) e->perms[i] = *p != '\0' ? *p++ : '?';
  e->perms[4] = '\0';
  if (*p++ != ' ') return 0;
  while (*p != ' ' && *p != '\0') ++p; /* the offset */
  if (*p++ != ' ') return 0;
  int d = 0;
  for (; *p != ' ' && *p != '\0' && d < 15; ++p) e->device[d++] = *p;
  e->device[d] = '\0';
  if (*p++ != ' ') return 0;
  e->inode = 0;
  for (; *p >= '0' && *p <= '9'; ++p) e->inode = e->inode * 10 + HOIST_TO_NUMBER(uint64_t, *p - '0');
  return 1;
}

/* The state of one hoist_range_intact walk over the maps. */
struct hoist_intact_walk {
  uint64_t start, end, r_debug;
  uint64_t covered;    /* [start, covered) is known to be hoist's */
  int hoist_known;     /* the mapping of _r_debug's page was seen */
  char device[16];
  uint64_t inode;
  int foreign;         /* a mapping in [start, end) that is not hoist's */
  struct hoist_maps_entry range_maps[64];
  int range_count;
};

static inline void hoist_intact_take(struct hoist_intact_walk* w, const struct hoist_maps_entry* e) {
  if (e->start <= w->r_debug && w->r_debug < e->end) {
    w->hoist_known = 1;
    w->inode = e->inode;
    for (int i = 0; i < 16; ++i) w->device[i] = e->device[i];
  }
  if (e->end <= w->start || e->start >= w->end) return;
  if (w->range_count == 64) {
    w->foreign = 1;
    return;
  }
  w->range_maps[w->range_count++] = *e;
}

/* Whether [start, end) holds only hoist's ranges as the kernel made them at
   exec: inaccessible views of hoist's own file, the file of the page of
   _r_debug at r_debug (the value of a filled --r_debug= argument), with no
   page of it unmapped, mapped over or made accessible.  A program that
   mapped part of a range for itself sees 0 for it, as for any mapping of
   its own there; MAP_FIXED_NOREPLACE cannot tell, as the range is mapped.
   Reads /proc/self/maps; returns 1 or 0, or -1 with errno set when it
   cannot. */
static inline int hoist_range_intact(uint64_t r_debug, uint64_t start, uint64_t end) {
  struct hoist_intact_walk w;
  w.start = start;
  w.end = end;
  w.r_debug = r_debug;
  w.hoist_known = 0;
  w.inode = 0;
  w.device[0] = '\0';
  w.foreign = 0;
  w.range_count = 0;
  const int fd = open("/proc/self/maps", O_RDONLY | HOIST_O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[4096];
  char line[128];
  size_t length = 0;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        if (length < sizeof line - 1) line[length++] = buffer[i];
        continue;
      }
      line[length] = '\0';
      length = 0;
      struct hoist_maps_entry e;
      if (hoist_parse_maps_line(line, &e)) hoist_intact_take(&w, &e);
    }
  }
  close(fd);
  if (n < 0) return -1;
  if (!w.hoist_known || w.foreign || start >= end) return 0;
  uint64_t covered = start;
  for (int i = 0; i < w.range_count; ++i) {
    const struct hoist_maps_entry* const e = &w.range_maps[i];
    int same_device = 1;
    for (int c = 0; c < 16 && (e->device[c] != '\0' || w.device[c] != '\0'); ++c) {
      same_device &= e->device[c] == w.device[c];
    }
    if (e->start > covered || e->perms[0] != '-' || e->perms[1] != '-' || e->perms[2] != '-' ||
        e->inode != w.inode || !same_device) {
      return 0;
    }
    covered = e->end;
  }
  return covered >= end;
}

#endif /* HOIST_H */
