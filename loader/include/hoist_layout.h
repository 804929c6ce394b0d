/* hoist_layout.h: the facts of hoist's image layout that more than one part
   of hoist reads: its linker script (through the C preprocessor), the
   loader, hoist.h, the build, hoist-reserve and the tests.  Each is said
   here once.  Plain definitions only, for C, C++, assembler, linker scripts
   and CMake, which reads the lines below as they are written. */
#ifndef HOIST_LAYOUT_H
#define HOIST_LAYOUT_H

/* The address of hoist's first loadable segment, where its ELF header lies
   in memory: the lowest address of the image, right above the guard
   region [0, HOIST_TEXT_START). */
#define HOIST_TEXT_START 0x10000

/* The index, in hoist's program-header table, of the reserve header: the
   range reserved at address zero, [RESERVE_START, RESERVE_TOP), or an
   empty header at RESERVE_START when the build reserves nothing. */
#define HOIST_RESERVE_HEADER 2

/* The number of program headers a build of hoist links. */
#define HOIST_IMAGE_PHNUM 6

/* The most ranges one image reserves: the one at zero and those that
   hoist-reserve adds, each an inaccessible PT_LOAD header after the
   image's own. */
#define HOIST_MAX_RANGES 8

/* What each architecture guarantees a process, for hoist-reserve's checks
   and hoist.h's hoist_reserve_fits: the largest page its kernels use, to
   which every range is aligned; the smallest user space its kernels give,
   in bits of address, and the part of its top the kernel keeps; and how
   far below that top the kernel may start the stack at random. */
#define HOIST_X86_64_MAX_PAGE 0x1000
#define HOIST_X86_64_VA_BITS 47
#define HOIST_X86_64_TOP_GAP 0x1000
#define HOIST_X86_64_STACK_RANDOM 0x400000000 /* 16 GiB */
#define HOIST_AARCH64_MAX_PAGE 0x10000
#define HOIST_AARCH64_VA_BITS 39
#define HOIST_AARCH64_TOP_GAP 0
#define HOIST_AARCH64_STACK_RANDOM 0x40000000 /* 1 GiB */

/* The room kept for the stack below its lowest start: the default stack
   limit, 8 MiB, and the kernel's guard gap of 1 MiB below it.  On x86-64
   the greatest top of the build's reserve leaves exactly this:
   0x7ffffffff000 - 16 GiB - 9 MiB = 0x7ffbff6ff000. */
#define HOIST_STACK_ROOM 0x900000

#endif /* HOIST_LAYOUT_H */
