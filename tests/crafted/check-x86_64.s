# Memory checker for crafted programs.  Position-independent: the test
# appends a table right after this code and places both where it likes.
#
# table:  status (8 bytes), count (8 bytes), then count checks of 32 bytes:
#         delta (address minus the table's address), length, kind, byte.
# kind 0: every byte of [address, address + length) equals byte.
# kind 1: the page at address is mapped (mincore succeeds) but cannot be
#         read (the kernel faults copying a path from it: EFAULT).
# Exits with status when every check holds, else with 100 + the index of
# the first check that failed.
        .text
        .globl  _start
_start:
        lea     table(%rip), %rbx
        mov     8(%rbx), %r13
        lea     16(%rbx), %r14
        xor     %r15d, %r15d
.Lnext:
        cmp     %r13, %r15
        jae     .Lpass
        mov     0(%r14), %rdi
        add     %rbx, %rdi
        mov     8(%r14), %rsi
        mov     16(%r14), %rax
        movzbl  24(%r14), %edx
        cmp     $1, %rax
        je      .Lunreadable
.Lbytes:
        test    %rsi, %rsi
        jz      .Lok
        movzbl  (%rdi), %ecx
        cmp     %edx, %ecx
        jne     .Lfail
        inc     %rdi
        dec     %rsi
        jmp     .Lbytes
.Lunreadable:
        mov     %rdi, %r12
        mov     $27, %eax               # mincore(address, 1, below the stack)
        mov     $1, %esi
        lea     -64(%rsp), %rdx
        syscall
        test    %rax, %rax
        jnz     .Lfail
        mov     $21, %eax               # access(address, F_OK)
        mov     %r12, %rdi
        xor     %esi, %esi
        syscall
        cmp     $-14, %rax
        jne     .Lfail
.Lok:
        add     $32, %r14
        inc     %r15
        jmp     .Lnext
.Lfail:
        lea     100(%r15), %rdi
        mov     $231, %eax
        syscall
.Lpass:
        mov     (%rbx), %rdi
        mov     $231, %eax
        syscall
        .balign 8
table:
