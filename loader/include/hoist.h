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
   zero, RESERVE_START, read from hoist's own program headers in memory.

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
#include <link.h>
#include <stddef.h>
#include <stdint.h>

#include "hoist_layout.h"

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
      digit = (unsigned)(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = (unsigned)(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = (unsigned)(c - 'A' + 10);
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
    if (d->d_tag == DT_DEBUG) return (struct r_debug*)d->d_un.d_ptr;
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
  struct r_debug* const hoist_record = (struct r_debug*)(uintptr_t)address;
  hoist_record->r_version = own->r_version;
  hoist_record->r_map = own->r_map;
  hoist_record->r_brk = own->r_brk;
  hoist_record->r_state = own->r_state;
  hoist_record->r_ldbase = own->r_ldbase;
  int objects = 0;
  for (const struct link_map* m = own->r_map; m != NULL; m = m->l_next) ++objects;
  return objects;
}

/* hoist_reserve_start reads the ELF header and program-header table at
   the start of hoist's text, HOIST_TEXT_START, and the reserve as program
   header HOIST_RESERVE_HEADER (hoist_layout.h). */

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
  const Elf64_Ehdr* const ehdr = (const Elf64_Ehdr*)(uintptr_t)HOIST_TEXT_START;
  if (ehdr->e_ident[EI_MAG0] != ELFMAG0 || ehdr->e_ident[EI_MAG1] != ELFMAG1 ||
      ehdr->e_ident[EI_MAG2] != ELFMAG2 || ehdr->e_ident[EI_MAG3] != ELFMAG3 ||
      ehdr->e_ident[EI_CLASS] != ELFCLASS64 || ehdr->e_type != ET_EXEC ||
      ehdr->e_phentsize != sizeof(Elf64_Phdr) || ehdr->e_phnum <= HOIST_RESERVE_HEADER ||
      ehdr->e_phoff < sizeof(Elf64_Ehdr) || ehdr->e_phoff % 8 != 0 ||
      ehdr->e_phoff + (uint64_t)ehdr->e_phnum * sizeof(Elf64_Phdr) > 4096) {
    return -1; /* the table must lie aligned within the page of the header */
  }
  const Elf64_Phdr* const reserve =
      (const Elf64_Phdr*)(uintptr_t)(HOIST_TEXT_START + ehdr->e_phoff) + HOIST_RESERVE_HEADER;
  if (reserve->p_type != PT_LOAD || reserve->p_flags != 0 || reserve->p_memsz == 0 ||
      reserve->p_vaddr <= HOIST_TEXT_START || reserve->p_vaddr % 4096 != 0 ||
      reserve->p_vaddr + reserve->p_memsz != top) {
    return -1;
  }
  *start = reserve->p_vaddr;
  return 1;
}

#endif /* HOIST_H */
