// Process entry on arm64.  The kernel's start_thread leaves every general
// register 0, the flags (nzcv) clear, sp 16-byte aligned at the start-up
// record and the FP/SIMD state clear (hoist uses general registers only).
// do_load rewrites the record and returns where to go, and the program
// starts on the same stack with the registers as the kernel would leave
// them, but for x16, which holds the entry for the branch: the C
// library's _start takes x0 for a termination routine when it is not 0, and
// reads nothing else but sp.  x16 (IP0) is the register that any call may
// clobber, and a branch through it is one a "bti c" landing pad accepts.
// The entry also waits in the word below the record, which was do_load's
// frame, as on x86-64: debuggers find it there.
        .section .text._start, "ax", %progbits
        .globl  _start
        .type   _start, %function
_start:
        mov     x29, #0                 // outermost frame
        mov     x30, #0                 // and no return address
        mov     x0, sp                  // do_load's argument: the record
        mov     x19, x0                 // kept across the call (callee-saved)
        and     x1, x0, #-16            // the ABI's alignment (the kernel's too)
        mov     sp, x1
        bl      hoist_start             // do_load, its segments made first
        mov     sp, x19                 // back to the record
        mov     x16, x0                 // the entry
        str     x16, [sp, #-8]          // and in the dead word below the record
        mov     x0, #0                  // no termination routine
        mov     x1, #0
        mov     x2, #0
        mov     x3, #0
        mov     x4, #0
        mov     x5, #0
        mov     x6, #0
        mov     x7, #0
        mov     x8, #0
        mov     x9, #0
        mov     x10, #0
        mov     x11, #0
        mov     x12, #0
        mov     x13, #0
        mov     x14, #0
        mov     x15, #0
        mov     x17, #0
        mov     x18, #0
        mov     x19, #0
        mov     x20, #0
        mov     x21, #0
        mov     x22, #0
        mov     x23, #0
        mov     x24, #0
        mov     x25, #0
        mov     x26, #0
        mov     x27, #0
        mov     x28, #0
        mov     x29, #0
        mov     x30, #0
        msr     nzcv, xzr               // the flags clear, as the kernel leaves them
        // A local label for debuggers: stopped here, sp is the rewritten
        // record, and x16 and [sp, #-8] the entry.
        .type   hand_off, %function
hand_off:
        br      x16                     // a branch: the record stays on top
        .size   hand_off, . - hand_off
        .size   _start, . - _start

        .section .note.GNU-stack, "", %progbits
