/* void zt_RunWithPatterns(void (*fn)(void *), void *arg, unsigned long seed,
 *                         unsigned long out[6])
 * Loads rbx, rbp, r12-r15 with seed + 1 to seed + 6, calls fn(arg), and
 * stores what those six registers hold afterwards in out[0..5]. */
        .text
        .globl  zt_RunWithPatterns
        .type   zt_RunWithPatterns, @function
zt_RunWithPatterns:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $8, %rsp
        movq    %rcx, (%rsp)
        movq    %rdi, %rax
        movq    %rsi, %rdi
        leaq    1(%rdx), %rbx
        leaq    2(%rdx), %rbp
        leaq    3(%rdx), %r12
        leaq    4(%rdx), %r13
        leaq    5(%rdx), %r14
        leaq    6(%rdx), %r15
        callq   *%rax
        movq    (%rsp), %rcx
        movq    %rbx, 0(%rcx)
        movq    %rbp, 8(%rcx)
        movq    %r12, 16(%rcx)
        movq    %r13, 24(%rcx)
        movq    %r14, 32(%rcx)
        movq    %r15, 40(%rcx)
        addq    $8, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size   zt_RunWithPatterns, .-zt_RunWithPatterns

/* unsigned zt_X87CW(void), zt_MXCSR(void): the current control words. */
        .globl  zt_X87CW
        .type   zt_X87CW, @function
zt_X87CW:
        subq    $8, %rsp
        fnstcw  (%rsp)
        movzwl  (%rsp), %eax
        addq    $8, %rsp
        ret
        .size   zt_X87CW, .-zt_X87CW

        .globl  zt_MXCSR
        .type   zt_MXCSR, @function
zt_MXCSR:
        subq    $8, %rsp
        stmxcsr (%rsp)
        movl    (%rsp), %eax
        addq    $8, %rsp
        ret
        .size   zt_MXCSR, .-zt_MXCSR

        .section .note.GNU-stack,"",@progbits
