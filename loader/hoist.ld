/* hoist's image: text at 0x10000 right above the guard region, bss 2 MiB
   above the end of rodata, an empty reserve header, and _r_debug alone on a
   page of its own.  Nothing may land anywhere else (orphans are errors). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)

TEXT_START = 0x10000;
RESERVE_TOP = 0;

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
  etext = .;

  . = . + 0x200000;
  .bss : ALIGN(32) { *(.bss .bss.*) *(COMMON) } :bss

  . = ALIGN(0x1000);
  RESERVE_START = .;
  .r_debug : { KEEP(*(.r_debug)) } :rdebug

  ASSERT(SIZEOF(.data) == 0, "hoist must not have initialised writable data")
  ASSERT(SIZEOF(.got) == 0 && SIZEOF(.iplt) == 0 && SIZEOF(.rela) == 0,
         "hoist must not need a GOT, PLT or relocations")

  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.note.gnu.property) *(.eh_frame) }
}
