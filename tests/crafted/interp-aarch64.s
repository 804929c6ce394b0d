// Interpreter for crafted programs, the arm64 form of interp-x86_64.s:
// reads the auxiliary vector it was started with, checks that it describes
// the program (not this file), then jumps to the program's entry with a
// status in x19.
//
// table (after the code): phnum (8 bytes), entry minus phdr (8 bytes),
// p_type of the program's first header (8 bytes), status (8 bytes).
// Exits with 101 to 105 when a check fails.
        .text
        .globl  _start
_start:
        mov     x1, sp
        ldr     x2, [x1]                // argc
        add     x1, x1, #16
        add     x1, x1, x2, lsl #3      // envp
.Lenv:
        ldr     x3, [x1], #8
        cbnz    x3, .Lenv
        mov     x4, #0                  // AT_PHDR
        mov     x5, #0                  // AT_PHNUM
        mov     x6, #0                  // AT_ENTRY
.Laux:
        ldp     x3, x7, [x1], #16
        cbz     x3, .Lcheck
        cmp     x3, #3
        csel    x4, x7, x4, eq
        cmp     x3, #5
        csel    x5, x7, x5, eq
        cmp     x3, #9
        csel    x6, x7, x6, eq
        b       .Laux
.Lcheck:
        adr     x19, table
        mov     x0, #101
        cbz     x4, .Lfail
        mov     x0, #102
        ldr     x3, [x19, #0]
        cmp     x5, x3
        b.ne    .Lfail
        mov     x0, #103
        sub     x3, x6, x4
        ldr     x7, [x19, #8]
        cmp     x3, x7
        b.ne    .Lfail
        mov     x0, #104
        ldr     w3, [x4]
        ldr     x7, [x19, #16]
        cmp     x3, x7
        b.ne    .Lfail
        mov     x0, #105
        adr     x3, _start
        cmp     x3, x6
        b.eq    .Lfail
        ldr     x19, [x19, #24]
        br      x6
.Lfail:
        mov     x8, #94
        svc     #0
        .balign 8
table:
