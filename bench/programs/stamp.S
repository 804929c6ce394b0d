// A program of one page that writes the CLOCK_MONOTONIC time at its entry
// (struct timespec, 16 bytes) to standard output and exits: the benchmark
// takes the time before spawning it and after waiting for it, and so splits
// a start into the exec and the exit.
        .globl _start
        .text
_start:
        sub $16, %rsp
        mov $228, %eax          // clock_gettime
        mov $1, %edi            // CLOCK_MONOTONIC
        mov %rsp, %rsi
        syscall
        mov $1, %eax            // write
        mov $1, %edi
        mov %rsp, %rsi
        mov $16, %edx
        syscall
        mov $231, %eax          // exit_group
        xor %edi, %edi
        syscall

        .section .note.GNU-stack, "", @progbits
