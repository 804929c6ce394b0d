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

   Header only, for C and C++; it allocates nothing. */
#ifndef HOIST_H
#define HOIST_H

#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>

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

#endif /* HOIST_H */
