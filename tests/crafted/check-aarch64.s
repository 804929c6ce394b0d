// Memory checker for crafted programs, the arm64 form of check-x86_64.s.
// Position-independent: the test appends a table right after this code and
// places both where it likes.
//
// table:  status (8 bytes), count (8 bytes), then count checks of 32 bytes:
//         delta (address minus the table's address), length, kind, byte.
// kind 0: every byte of [address, address + length) equals byte.
// kind 1: the page at address is mapped (mincore succeeds) but cannot be
//         read (the kernel faults copying a path from it: EFAULT).
// Exits with status when every check holds, else with 100 + the index of
// the first check that failed.
        .text
        .globl  _start
_start:
        adr     x19, table
        ldr     x20, [x19, #8]
        add     x21, x19, #16
        mov     x22, #0
.Lnext:
        cmp     x22, x20
        b.hs    .Lpass
        ldr     x0, [x21, #0]
        add     x0, x0, x19
        ldr     x1, [x21, #8]
        ldr     x2, [x21, #16]
        ldrb    w3, [x21, #24]
        cmp     x2, #1
        b.eq    .Lunreadable
.Lbytes:
        cbz     x1, .Lok
        ldrb    w4, [x0], #1
        cmp     w4, w3
        b.ne    .Lfail
        sub     x1, x1, #1
        b       .Lbytes
.Lunreadable:
        mov     x23, x0
        mov     x1, #1                  // mincore(address, 1, below the stack)
        sub     x2, sp, #64
        mov     x8, #232
        svc     #0
        cbnz    x0, .Lfail
        mov     x0, #-100               // faccessat(AT_FDCWD, address, F_OK)
        mov     x1, x23
        mov     x2, #0
        mov     x3, #0
        mov     x8, #48
        svc     #0
        cmn     x0, #14
        b.ne    .Lfail
.Lok:
        add     x21, x21, #32
        add     x22, x22, #1
        b       .Lnext
.Lfail:
        add     x0, x22, #100
        mov     x8, #94
        svc     #0
.Lpass:
        ldr     x0, [x19]
        mov     x8, #94
        svc     #0
        .balign 8
table:
