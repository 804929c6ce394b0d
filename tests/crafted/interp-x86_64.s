# Interpreter for crafted programs: reads the auxiliary vector it was
# started with, checks that it describes the program (not this file), then
# jumps to the program's entry with a status in %rbx.
#
# table (after the code): phnum (8 bytes), entry minus phdr (8 bytes),
# p_type of the program's first header (8 bytes), status (8 bytes).
# Exits with 101 to 105 when a check fails.
        .text
        .globl  _start
_start:
        mov     %rsp, %rsi
        mov     (%rsi), %rcx            # argc
        lea     16(%rsi,%rcx,8), %rsi   # envp
.Lenv:
        mov     (%rsi), %rax
        add     $8, %rsi
        test    %rax, %rax
        jnz     .Lenv
        xor     %r8d, %r8d              # AT_PHDR
        xor     %r9d, %r9d              # AT_PHNUM
        xor     %r10d, %r10d            # AT_ENTRY
.Laux:
        mov     (%rsi), %rax
        mov     8(%rsi), %rdx
        add     $16, %rsi
        test    %rax, %rax
        jz      .Lcheck
        cmp     $3, %rax
        cmove   %rdx, %r8
        cmp     $5, %rax
        cmove   %rdx, %r9
        cmp     $9, %rax
        cmove   %rdx, %r10
        jmp     .Laux
.Lcheck:
        lea     table(%rip), %rbx
        mov     $101, %edi
        test    %r8, %r8
        jz      .Lfail
        mov     $102, %edi
        cmp     0(%rbx), %r9
        jne     .Lfail
        mov     $103, %edi
        mov     %r10, %rax
        sub     %r8, %rax
        cmp     8(%rbx), %rax
        jne     .Lfail
        mov     $104, %edi
        mov     (%r8), %eax
        cmp     16(%rbx), %rax
        jne     .Lfail
        mov     $105, %edi
        lea     _start(%rip), %rax
        cmp     %rax, %r10
        je      .Lfail
        mov     24(%rbx), %rbx
        jmp     *%r10
.Lfail:
        mov     $231, %eax
        syscall
        .balign 8
table:
