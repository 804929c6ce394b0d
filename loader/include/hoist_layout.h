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

#endif /* HOIST_LAYOUT_H */
