// Process entry.  The kernel leaves the start-up record at rsp; do_load
// rewrites it and returns where to go, and the program starts on the same
// stack with the general registers clear and rflags 0x202, as the kernel
// leaves them; hoist is built with general registers only, so the vector
// registers and their control word are still the kernel's.
// The entry waits in the word below the record, which was do_load's frame;
// hoist installs no signal handlers, so nothing else writes there.
        .section .text._start, "ax", @progbits
        .globl  _start
        .type   _start, @function
_start:
        xorl    %ebp, %ebp              // outermost frame
        movq    %rsp, %rdi              // do_load's argument: the record
        movq    %rsp, %rbx              // kept across the call (callee-saved)
        andq    $-16, %rsp              // the ABI's call alignment
        call    hoist_start             // do_load, its segments made first
        movq    %rbx, %rsp              // back to the record
        xorl    %ebx, %ebx              // rbx
        xorl    %ecx, %ecx              // rcx
        xorl    %edx, %edx              // rdx: no termination routine
        xorl    %esi, %esi              // rsi
        xorl    %edi, %edi              // rdi
        xorl    %r8d, %r8d              // r8
        xorl    %r9d, %r9d              // r9
        xorl    %r10d, %r10d            // r10
        xorl    %r11d, %r11d            // r11
        xorl    %r12d, %r12d            // r12
        xorl    %r13d, %r13d            // r13
        xorl    %r14d, %r14d            // r14
        xorl    %r15d, %r15d            // r15
        pushq   $0x202                  // rflags as the kernel leaves them:
        popfq                           // IF and the fixed bit, no ZF or PF
        movq    %rax, -8(%rsp)          // entry in the dead word below it
        movl    $0, %eax                // rax, leaving the flags alone
        // A local label for debuggers: stopped here, rsp is the rewritten
        // record and -8(%rsp) the entry (hoist-gdb.py stops here).
        .type   hand_off, @function
hand_off:
        jmp     *-8(%rsp)               // a jump: the record stays on top
        .size   hand_off, . - hand_off
        .size   _start, . - _start

        .section .note.GNU-stack, "", @progbits
