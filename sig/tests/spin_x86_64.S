/* Spin loops that keep patterns in registers while clock ticks preempt
 * them.  Each tick is the host's SIGALRM sent by the loop itself with the
 * kill system call (the programs run with "-noclock"), so that it arrives
 * at a known place without any library call between the patterns and the
 * check.  The system call itself uses rax, rcx and r11; rdi and rsi carry
 * its arguments and are checked to be unchanged too. */

        .text

/* Patterns: the seed xor a constant per register. */
.macro  PAT reg, k
        movq    16(%rsp), \reg
        xorq    $\k, \reg
.endm
.macro  XPAT n, k
        movq    16(%rsp), %rax
        xorq    $\k, %rax
        movq    %rax, %xmm\n
        punpcklqdq %xmm\n, %xmm\n
.endm
.macro  CHECK reg, k
        movq    16(%rsp), %rax
        xorq    $\k, %rax
        cmpq    %rax, \reg
        je      .Lok\@
        incq    32(%rsp)
.Lok\@:
.endm
.macro  XCHECK n, k
        movq    16(%rsp), %rax
        xorq    $\k, %rax
        movq    %xmm\n, %rcx
        cmpq    %rax, %rcx
        jne     .Lbad\@
        pextrq  $1, %xmm\n, %rcx
        cmpq    %rax, %rcx
        je      .Lok\@
.Lbad\@:
        incq    32(%rsp)
.Lok\@:
.endm

/* long st_TickSpin(long n = rdi, long id = rsi, unsigned long seed = rdx)
 * Fills rbx, rbp, rdx, r8-r10, r12-r15 and xmm0-xmm15 with patterns, then
 * n times sends itself SIGALRM and checks every pattern.  Counts in
 * st_spinTurns[id] the iterations that find st_lastSpinner != id (another
 * spinner ran since).  Returns the number of mismatches seen. */
        .globl  st_TickSpin
        .type   st_TickSpin, @function
st_TickSpin:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $40, %rsp               /* [0] n [8] id [16] seed [24] pid [32] bad */
        movq    %rdi, 0(%rsp)
        movq    %rsi, 8(%rsp)
        movq    %rdx, 16(%rsp)
        movq    $0, 32(%rsp)
        movl    $39, %eax               /* getpid */
        syscall
        movq    %rax, 24(%rsp)
        PAT     %rbx, 0x11
        PAT     %rbp, 0x22
        PAT     %rdx, 0x33
        PAT     %r8, 0x44
        PAT     %r9, 0x55
        PAT     %r10, 0x66
        PAT     %r12, 0x77
        PAT     %r13, 0x88
        PAT     %r14, 0x99
        PAT     %r15, 0xaa
        XPAT    0, 0x100
        XPAT    1, 0x101
        XPAT    2, 0x102
        XPAT    3, 0x103
        XPAT    4, 0x104
        XPAT    5, 0x105
        XPAT    6, 0x106
        XPAT    7, 0x107
        XPAT    8, 0x108
        XPAT    9, 0x109
        XPAT    10, 0x10a
        XPAT    11, 0x10b
        XPAT    12, 0x10c
        XPAT    13, 0x10d
        XPAT    14, 0x10e
        XPAT    15, 0x10f
.Lloop:
        cmpq    $0, 0(%rsp)
        je      .Ldone
        decq    0(%rsp)
        movq    8(%rsp), %rax
        cmpq    %rax, st_lastSpinner(%rip)
        je      .Lsame
        movq    %rax, st_lastSpinner(%rip)
        leaq    st_spinTurns(%rip), %rcx
        incq    (%rcx,%rax,8)
.Lsame:
        movq    24(%rsp), %rdi
        movl    $14, %esi               /* SIGALRM */
        movl    $62, %eax               /* kill */
        syscall
        cmpq    24(%rsp), %rdi
        je      1f
        incq    32(%rsp)
1:      cmpq    $14, %rsi
        je      2f
        incq    32(%rsp)
2:
        CHECK   %rbx, 0x11
        CHECK   %rbp, 0x22
        CHECK   %rdx, 0x33
        CHECK   %r8, 0x44
        CHECK   %r9, 0x55
        CHECK   %r10, 0x66
        CHECK   %r12, 0x77
        CHECK   %r13, 0x88
        CHECK   %r14, 0x99
        CHECK   %r15, 0xaa
        XCHECK  0, 0x100
        XCHECK  1, 0x101
        XCHECK  2, 0x102
        XCHECK  3, 0x103
        XCHECK  4, 0x104
        XCHECK  5, 0x105
        XCHECK  6, 0x106
        XCHECK  7, 0x107
        XCHECK  8, 0x108
        XCHECK  9, 0x109
        XCHECK  10, 0x10a
        XCHECK  11, 0x10b
        XCHECK  12, 0x10c
        XCHECK  13, 0x10d
        XCHECK  14, 0x10e
        XCHECK  15, 0x10f
        jmp     .Lloop
.Ldone:
        movq    32(%rsp), %rax
        addq    $40, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size   st_TickSpin, .-st_TickSpin

/* void st_HoldPatterns(unsigned long seed = rdi, volatile long *stop = rsi)
 * Holds seed ^ 0x5a5a in r15 and seed ^ 0xa5a5 in both halves of xmm7, and
 * nowhere else, and sends itself SIGALRM until *stop is set. */
        .globl  st_HoldPatterns
        .type   st_HoldPatterns, @function
st_HoldPatterns:
        pushq   %r15
        pushq   %r12
        pushq   %r13
        movq    %rsi, %r12
        movl    $39, %eax               /* getpid */
        syscall
        movq    %rax, %r13
        movq    %rdi, %r15
        xorq    $0x5a5a, %r15
        movq    %rdi, %rax
        xorq    $0xa5a5, %rax
        movq    %rax, %xmm7
        punpcklqdq %xmm7, %xmm7
        xorl    %eax, %eax
        xorl    %edi, %edi
        xorl    %esi, %esi
.Lhold:
        movq    %r13, %rdi
        movl    $14, %esi
        movl    $62, %eax
        syscall
        cmpq    $0, (%r12)
        je      .Lhold
        pxor    %xmm7, %xmm7
        popq    %r13
        popq    %r12
        popq    %r15
        ret
        .size   st_HoldPatterns, .-st_HoldPatterns

/* void st_HoldR15Across(unsigned long seed = rdi, void (*fn)(void) = rsi)
 * Holds seed ^ 0x5a5a in r15 only while fn runs. */
        .globl  st_HoldR15Across
        .type   st_HoldR15Across, @function
st_HoldR15Across:
        pushq   %r15
        movq    %rdi, %r15
        xorq    $0x5a5a, %r15
        xorl    %edi, %edi
        callq   *%rsi
        popq    %r15
        ret
        .size   st_HoldR15Across, .-st_HoldR15Across

        .data
        .globl  st_lastSpinner
st_lastSpinner:
        .quad   -1
        .globl  st_spinTurns
st_spinTurns:
        .quad   0, 0

        .section .note.GNU-stack,"",@progbits
