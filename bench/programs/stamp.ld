/* Run through the C preprocessor by the build, as hoist.ld is.  The stamp
   program's text at HOIST_TEXT_START, as hoist's, and up to as many
   PT_LOAD headers without access rights as an image of hoist may carry
   ranges: header N + 1 over [RN_START, RN_TOP) when the link gives RN_TOP
   above 0, which segfill fills as it fills hoist's reserve; empty
   otherwise.  The ranges are given in address order. */
#include "hoist_layout.h"
#if HOIST_MAX_RANGES != 8
#error "the PHDRS below hold 8 ranges"
#endif
ENTRY(_start)
PHDRS
{
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  r0 PT_LOAD FLAGS(0);
  r1 PT_LOAD FLAGS(0);
  r2 PT_LOAD FLAGS(0);
  r3 PT_LOAD FLAGS(0);
  r4 PT_LOAD FLAGS(0);
  r5 PT_LOAD FLAGS(0);
  r6 PT_LOAD FLAGS(0);
  r7 PT_LOAD FLAGS(0);
}
#define STAMP_RANGE(n)                                                         \
  . = R##n##_TOP == 0 ? . : R##n##_START;                                      \
  .reserve##n (NOLOAD) : { . = . + (R##n##_TOP == 0 ? 0 : R##n##_TOP - R##n##_START); } :r##n
SECTIONS
{
  . = HOIST_TEXT_START + SIZEOF_HEADERS;
  .text : { *(.text) } :text
  STAMP_RANGE(0)
  STAMP_RANGE(1)
  STAMP_RANGE(2)
  STAMP_RANGE(3)
  STAMP_RANGE(4)
  STAMP_RANGE(5)
  STAMP_RANGE(6)
  STAMP_RANGE(7)
  /DISCARD/ : { *(.note.GNU-stack) }
}
