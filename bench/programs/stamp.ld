/* Run through the C preprocessor by the build, as hoist.ld is.  The stamp
   program's text at HOIST_TEXT_START, as hoist's, and, when the link
   gives RESERVE_TOP above 0, a second PT_LOAD without access rights over
   [RESERVE_START, RESERVE_TOP), which segfill fills as it fills hoist's
   reserve.  With RESERVE_TOP 0 that header is empty. */
#include "hoist_layout.h"
ENTRY(_start)
PHDRS
{
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  reserve PT_LOAD FLAGS(0);
}
SECTIONS
{
  . = HOIST_TEXT_START + SIZEOF_HEADERS;
  .text : { *(.text) } :text
  . = RESERVE_TOP == 0 ? . : RESERVE_START;
  .reserve (NOLOAD) : { . = . + (RESERVE_TOP == 0 ? 0 : RESERVE_TOP - RESERVE_START); } :reserve
  /DISCARD/ : { *(.note.GNU-stack) }
}
