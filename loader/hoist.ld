/* hoist's image: text at 0x10000 right above the guard region, then .bss,
   the reserve header, and _r_debug alone on a page of its own.  Nothing may
   land anywhere else (orphans are errors).

   The build gives RESERVE_TOP (--defsym).  With 0 the reserve header is
   empty, .bss lies 2 MiB above the end of rodata and _r_debug takes the
   first page above .bss.  Otherwise .bss takes the page right after the
   text's last, the reserve runs from the page above .bss, RESERVE_START,
   up to RESERVE_TOP, and _r_debug takes the page at RESERVE_TOP; the build
   then links reserve.o, whose two empty sections give the reserve header
   its extent.  So [0x10000, RESERVE_TOP) holds hoist's image and the
   reserve without a page between them: a hole there would be the one free
   range below the top, and the kernel and the program's libraries would
   fill it once the top lies above the mmap base. */
/* The target's own output format; its segments are congruent modulo the
   largest page its kernels use, MAXPAGESIZE (4 KiB on x86-64, 64 KiB on
   arm64, whose kernels run with 4, 16 or 64 KiB pages). */
ENTRY(_start)

TEXT_START = 0x10000;

PHDRS
{
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  bss PT_LOAD FLAGS(6);
  reserve PT_LOAD FLAGS(0);
  rdebug PT_LOAD FLAGS(6);
  note PT_NOTE FLAGS(4);
  stack PT_GNU_STACK FLAGS(6);
}

SECTIONS
{
  . = TEXT_START + SIZEOF_HEADERS;
  .note.gnu.build-id : ALIGN(4) { KEEP(*(.note.gnu.build-id)) } :text :note
  .text : ALIGN(16) { KEEP(*(.text._start)) *(.text .text.*) } :text
  .rodata : ALIGN(32) { *(.rodata .rodata.*) } :text
  /* Sections every object or link carries, all of which must stay empty:
     no initialised writable data, no GOT, PLT or relocations. */
  .data : { *(.data .data.*) } :text
  .got : { *(.got) *(.got.plt) *(.igot.plt) } :text
  .iplt : { *(.iplt) } :text
  .rela : { *(.rela.*) } :text
  /* Absolute, as TEXT_START and RESERVE_TOP are: a label of a section has
     no size, and a symbolizer asked about an address above it, in a
     program that hoist started (whose offsets it takes for hoist's, the
     file /proc/PID/exe names), would name it after the label. */
  etext = ABSOLUTE(.);

  /* At the same offset within its page as in the file either way. */
  . = RESERVE_TOP == 0 ? . + 0x200000 : ALIGN(CONSTANT(MAXPAGESIZE)) + . % CONSTANT(MAXPAGESIZE);
  .bss : ALIGN(32) { *(.bss .bss.*) *(COMMON) } :bss

  . = ALIGN(CONSTANT(MAXPAGESIZE));
  RESERVE_START = ABSOLUTE(.);
  .reserve_start : { KEEP(*(.reserve_start)) } :reserve
  . = MAX(., RESERVE_TOP);
  .reserve_top : { KEEP(*(.reserve_top)) } :reserve
  .r_debug : { KEEP(*(.r_debug)) } :rdebug

  ASSERT(RESERVE_TOP % CONSTANT(MAXPAGESIZE) == 0, "RESERVE_TOP must be a multiple of the page size")
  ASSERT(RESERVE_TOP == 0 || RESERVE_TOP > RESERVE_START,
         "RESERVE_TOP must lie above the end of hoist's image")

  ASSERT(SIZEOF(.data) == 0, "hoist must not have initialised writable data")
  ASSERT(SIZEOF(.got) == 0 && SIZEOF(.iplt) == 0 && SIZEOF(.rela) == 0,
         "hoist must not need a GOT, PLT or relocations")

  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.note.gnu.property) *(.eh_frame) }
}
