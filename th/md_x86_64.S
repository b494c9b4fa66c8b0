/* The machine layer of the thread module on x86-64: the coroutine jump,
 * the first frame of a new thread, and the test-and-set of monitor locks.
 *
 * A suspended thread keeps all its registers on its own stack: the jump
 * pushes the callee-saved registers rbx, rbp, r12-r15, the x87 control word
 * and MXCSR, and saves only the stack pointer and the resume address in the
 * slot's tsd_mdContext (offset 0: [0] sp, [1] resume address).  The
 * caller-saved registers are dead across the call, as for any call.  So
 * [saved sp, stack top) holds every register value of a suspended thread. */

        .text

/* void ZOT_ThPvt_CoroutineJump(from = rdi, to = rsi) */
        .globl  ZOT_ThPvt_CoroutineJump
        .type   ZOT_ThPvt_CoroutineJump, @function
        .p2align 4
ZOT_ThPvt_CoroutineJump:
        .cfi_startproc
        pushq   %rbp
        .cfi_adjust_cfa_offset 8
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        pushq   %r12
        .cfi_adjust_cfa_offset 8
        pushq   %r13
        .cfi_adjust_cfa_offset 8
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        pushq   %r15
        .cfi_adjust_cfa_offset 8
        subq    $8, %rsp
        .cfi_adjust_cfa_offset 8
        fnstcw  (%rsp)
        stmxcsr 4(%rsp)
        movq    %rsp, 0(%rdi)
        leaq    .Lresume(%rip), %rax
        movq    %rax, 8(%rdi)
        movq    0(%rsi), %rsp
        jmpq    *8(%rsi)
.Lresume:
        ldmxcsr 4(%rsp)
        fldcw   (%rsp)
        addq    $8, %rsp
        .cfi_adjust_cfa_offset -8
        popq    %r15
        .cfi_adjust_cfa_offset -8
        popq    %r14
        .cfi_adjust_cfa_offset -8
        popq    %r13
        .cfi_adjust_cfa_offset -8
        popq    %r12
        .cfi_adjust_cfa_offset -8
        popq    %rbx
        .cfi_adjust_cfa_offset -8
        popq    %rbp
        .cfi_adjust_cfa_offset -8
        xorl    %eax, %eax
        ret
        .cfi_endproc
        .size   ZOT_ThPvt_CoroutineJump, .-ZOT_ThPvt_CoroutineJump

/* void ZOT_ThPvt_InitForCoroutineJump(proc = rdi, top = rsi, tsd = rdx)
 * One frame below top (rounded down to 16 bytes): [sp] proc, [sp+8] 0.
 * The first jump to the slot lands in the entry routine with that sp. */
        .globl  ZOT_ThPvt_InitForCoroutineJump
        .type   ZOT_ThPvt_InitForCoroutineJump, @function
        .p2align 4
ZOT_ThPvt_InitForCoroutineJump:
        .cfi_startproc
        andq    $-16, %rsi
        subq    $16, %rsi
        movq    %rdi, 0(%rsi)
        movq    $0, 8(%rsi)
        movq    %rsi, 0(%rdx)
        leaq    ZOT_ThPvtImpl_CoroutineEntry(%rip), %rax
        movq    %rax, 8(%rdx)
        ret
        .cfi_endproc
        .size   ZOT_ThPvt_InitForCoroutineJump, .-ZOT_ThPvt_InitForCoroutineJump

/* The first code a new thread runs: a fresh floating-point state (default
 * control word and MXCSR, whatever its creator had set), then proc with a
 * 16-byte aligned stack; should proc return, the thread exits with code 0
 * and a null value. */
        .globl  ZOT_ThPvtImpl_CoroutineEntry
        .type   ZOT_ThPvtImpl_CoroutineEntry, @function
        .p2align 4
ZOT_ThPvtImpl_CoroutineEntry:
        .cfi_startproc
        .cfi_undefined rip
        movq    (%rsp), %rax
        xorl    %ebp, %ebp
        fninit
        ldmxcsr .Ldefault_mxcsr(%rip)
        callq   *%rax
        xorl    %edi, %edi
        xorl    %esi, %esi
        callq   ZOT_Th_Exit
        ud2
        .cfi_endproc
        .size   ZOT_ThPvtImpl_CoroutineEntry, .-ZOT_ThPvtImpl_CoroutineEntry

/* unsigned long ZOT_ThPvt_GetAndSet(word = rdi): atomically sets the
 * word's first byte to all ones; returns its previous value (0: the lock
 * was free and is now taken). */
        .globl  ZOT_ThPvt_GetAndSet
        .type   ZOT_ThPvt_GetAndSet, @function
        .p2align 4
ZOT_ThPvt_GetAndSet:
        .cfi_startproc
        movl    $0xff, %eax
        xchgb   %al, (%rdi)
        movzbl  %al, %eax
        ret
        .cfi_endproc
        .size   ZOT_ThPvt_GetAndSet, .-ZOT_ThPvt_GetAndSet

        .section .rodata
        .p2align 2
.Ldefault_mxcsr:
        .long   0x1f80

        .section .note.GNU-stack,"",@progbits
