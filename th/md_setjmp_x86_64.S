/* The machine layer of the runtime's non-local jumps on x86-64.
 *
 * Buffer words: [0] the stack pointer of the caller of setjmp (as it is
 * after setjmp returns), [1] the resumption address, [2] nonzero when the
 * runtime signal mask was saved, [3] that mask, [4..9] rbx, rbp, r12, r13,
 * r14, r15, [10] the x87 control word (low half) and MXCSR (high half).
 * 88 bytes: inside the host's jmp_buf.
 *
 * All the jumps go through ZOT_ThJmpImpl_LongJmp, which runs the
 * unwind-protect handlers above the target and restores the saved mask,
 * then resumes here. */

        .text

/* Saves the caller's context into the buffer at rdi: its stack pointer as it
 * will be after return (word 0), the return address (word 1), the six
 * callee-saved registers and the FP control words. */
.macro SAVE_CONTEXT
        leaq    8(%rsp), %rax
        movq    %rax, 0(%rdi)
        movq    (%rsp), %rax
        movq    %rax, 8(%rdi)
        movq    %rbx, 32(%rdi)
        movq    %rbp, 40(%rdi)
        movq    %r12, 48(%rdi)
        movq    %r13, 56(%rdi)
        movq    %r14, 64(%rdi)
        movq    %r15, 72(%rdi)
        fnstcw  80(%rdi)
        stmxcsr 84(%rdi)
.endm

/* int setjmp(env = rdi), _setjmp, KW_setjmp: the mask is not saved. */
        .globl  setjmp
        .type   setjmp, @function
        .globl  _setjmp
        .type   _setjmp, @function
        .globl  KW_setjmp
        .type   KW_setjmp, @function
        .p2align 4
setjmp:
_setjmp:
KW_setjmp:
        .cfi_startproc
        movq    $0, 16(%rdi)
        SAVE_CONTEXT
        xorl    %eax, %eax
        ret
        .cfi_endproc
        .size   setjmp, .-setjmp
        .size   _setjmp, .-_setjmp
        .size   KW_setjmp, .-KW_setjmp

/* int sigsetjmp(env = rdi, savemask = esi), __sigsetjmp */
        .globl  sigsetjmp
        .type   sigsetjmp, @function
        .globl  __sigsetjmp
        .type   __sigsetjmp, @function
        .p2align 4
sigsetjmp:
__sigsetjmp:
        .cfi_startproc
        SAVE_CONTEXT
        /* ZOT__sigsetjmpInit(env, savemask) stores words 2 and 3. */
        subq    $8, %rsp
        .cfi_adjust_cfa_offset 8
        call    ZOT__sigsetjmpInit@PLT
        addq    $8, %rsp
        .cfi_adjust_cfa_offset -8
        xorl    %eax, %eax
        ret
        .cfi_endproc
        .size   sigsetjmp, .-sigsetjmp
        .size   __sigsetjmp, .-__sigsetjmp

/* void longjmp(env, val), _longjmp, siglongjmp, __longjmp_chk */
        .globl  longjmp
        .type   longjmp, @function
        .globl  _longjmp
        .type   _longjmp, @function
        .globl  siglongjmp
        .type   siglongjmp, @function
        .globl  __longjmp_chk
        .type   __longjmp_chk, @function
        .p2align 4
longjmp:
_longjmp:
siglongjmp:
__longjmp_chk:
        .cfi_startproc
        jmp     ZOT_ThJmpImpl_LongJmp@PLT
        .cfi_endproc
        .size   longjmp, .-longjmp
        .size   _longjmp, .-_longjmp
        .size   siglongjmp, .-siglongjmp
        .size   __longjmp_chk, .-__longjmp_chk

/* void ZOT_ThMdImpl_JmpResume(env = rdi, val = esi): never returns. */
        .globl  ZOT_ThMdImpl_JmpResume
        .type   ZOT_ThMdImpl_JmpResume, @function
        .p2align 4
ZOT_ThMdImpl_JmpResume:
        .cfi_startproc
        movq    32(%rdi), %rbx
        movq    40(%rdi), %rbp
        movq    48(%rdi), %r12
        movq    56(%rdi), %r13
        movq    64(%rdi), %r14
        movq    72(%rdi), %r15
        fldcw   80(%rdi)
        ldmxcsr 84(%rdi)
        movl    %esi, %eax
        testl   %eax, %eax
        jnz     1f
        movl    $1, %eax
1:      movq    0(%rdi), %rsp
        jmpq    *8(%rdi)
        .cfi_endproc
        .size   ZOT_ThMdImpl_JmpResume, .-ZOT_ThMdImpl_JmpResume

        .section .note.GNU-stack,"",@progbits
