// The thread module's private records and the critical section that the
// other runtime modules enter inline.
//
// Only the running thread and the host signal handler (which runs on the
// running thread's stack) touch this data.  The running thread's
// tsd_sysCrSecNest is the one guard: while it is above 0 the handler only
// raises flags.  The fields and globals that the handler may write are
// volatile, and the compiler may not move work across the counter's updates
// (signal fences).
#ifndef ZOT_TH_TH_PVT_H
#define ZOT_TH_TH_PVT_H

#include <signal.h>
#include <stdint.h>

#include "zot/base.h"
#include "zot/th.h"

ZOT_EXTERN_C_BEGIN

struct ZOT_ThPvt_SlotDataRep;
typedef struct ZOT_ThPvt_SlotDataRep ZOT_ThPvt_SlotDataRep;

// A thread queue: the tail of a circular list linked through tsd_next; the
// head is the tail's successor; empty when the tail is null.
typedef struct ZOT_ThPvt_TQRep {
  ZOT_ThPvt_SlotDataRep *volatile tq_tl;
} ZOT_ThPvt_TQRep;

// Inside view of a monitor lock and a condition variable.
typedef struct ZOT_ThPvt_MLRep {
  volatile unsigned long ml_lock;  // 0 free; first byte all ones while held
  ZOT_ThPvt_TQRep ml_tq;
} ZOT_ThPvt_MLRep;

typedef struct ZOT_ThPvt_CVRep {
  long cv_wakeupWaiting;
  ZOT_ThPvt_TQRep cv_tq;
} ZOT_ThPvt_CVRep;

// The scheduler record of a thread.  The machine layer relies on
// tsd_mdContext being first: [0] saved stack pointer, [1] resume address.
// Every other register of a suspended thread lies on its own stack, in
// [tsd_mdContext[0], tsd_stkInitial).
struct ZOT_ThPvt_SlotDataRep {
  void *tsd_mdContext[2];
  char *tsd_stk;
  unsigned long tsd_stkBytes;
  char *tsd_stkInitial;
  char *tsd_stkWarmLim;
  ZOT_ThPvt_SlotDataRep *tsd_nextSlot;
  ZOT_ThPvt_SlotDataRep *tsd_prevSlot;
  ZOT_Th_TPtr tsd_tfd;
  ZOT_ThCtl_State tsd_state;
  volatile long tsd_sysCrSecNest;
  volatile long tsd_deferredAction;
  volatile long tsd_mustCheckSigs;
  ZOT_ThPvt_SlotDataRep *tsd_next;
  ZOT_ThPvt_TQRep *tsd_runQ;
  ZOT_ThPvt_TQRep *tsd_waitQ;
  ZOT_ThPvt_MLRep *tsd_mlNeeded;
  long tsd_waitRes;
  long tsd_ignoreRunExclusive;
  ZOT_ThPvt_SlotDataRep *tsd_nextTimeout;
  ZOT_ThPvt_SlotDataRep *tsd_prevTimeout;
  ZOT_Msec tsd_wakeup;
};

// The lasting record of a thread; a thread handle points at it.
struct ZOT_ThPvt_ForkDataRep {
  ZOT_ThData_TRep tfd_td;
  ZOT_Th_ML tfd_lock;
  long tfd_finished;
  ZOT_Th_CV tfd_finishedCV;
  int tfd_exitCode;
  ZOT_Ref tfd_exitVal;
  ZOT_Th_TPtr tfd_parent;
  ZOT_Th_TPtr tfd_nextFinished;
  ZOT_sigset_t tfd_sigblocked;
  ZOT_sigset_t tfd_sigpending;
  ZOT_sigset_t tfd_sigignored;
  void (*tfd_proc)(ZOT_Ref);
  ZOT_Ref tfd_data;
};
typedef struct ZOT_ThPvt_ForkDataRep ZOT_ThPvt_ForkDataRep;

// ---- scheduler state ----
extern ZOT_ThPvt_TQRep ZOT_ThPvt_runQ[8];
extern volatile long ZOT_ThCrSec_mustYield;

// Switch hooks: each procedure runs at a switch when its flag asks for it
// and the procedure is filled; the procedure clears its own flag.
extern void (*ZOT_ThGlue_collectSigs)(ZOT_sigset_t *traps);
extern volatile long ZOT_ThGlue_doCollectSigs;
extern void (*ZOT_ThGlue_checkTimeout)(ZOT_Ref);
extern volatile long ZOT_ThGlue_doCheckTimeout;
extern void (*ZOT_ThGlue_checkIO)(ZOT_Ref);
extern volatile long ZOT_ThGlue_doCheckIO;
extern void (*ZOT_ThGlue_checkChildren)(ZOT_Ref);
extern volatile long ZOT_ThGlue_doCheckChildren;
// While set, only threads that ZOT_ThGlue_checkRunExclusive accepts run.
extern volatile long ZOT_ThGlue_runExclusive;
extern ZOT_Bool (*ZOT_ThGlue_checkRunExclusive)(ZOT_Th_TPtr t);
ZOT_Bool ZOT_ThPvtImpl_NullCheckRunExclusive(ZOT_Th_TPtr t);

// The thread's action for one runtime signal, through the signal layer.
extern void (*ZOT_ThGlue_getSigAction)(int sig, ZOT_Sig_ActionRep *sa);

// ---- thread module state ----
extern ZOT_ThPvt_TQRep ZOT_ThPvtImpl_availQ;
extern ZOT_ThPvt_SlotDataRep *ZOT_ThPvtImpl_active;
extern ZOT_ThPvt_SlotDataRep ZOT_ThPvt_dummySlotData;
extern ZOT_ThPvt_ForkDataRep ZOT_ThPvt_dummyForkData;
extern long ZOT_ThPvtImpl_stackArg;
extern long ZOT_ThPvtImpl_bytesPerStack;
extern ZOT_Th_TPtr ZOT_ThPvtImpl_firstThread;

// Per-thread data hooks: a create hook runs in the creator and may fail
// (negative); a destroy hook gets null for the calling thread.
extern ZOT_ERes (*ZOT_ThDataGlue_sigDataCreate)(ZOT_ThData_TRep *td);
extern void (*ZOT_ThDataGlue_sigDataDestroy)(ZOT_ThData_TRep *td);
extern ZOT_ERes (*ZOT_ThDataGlue_ioDataCreate)(ZOT_ThData_TRep *td);
extern void (*ZOT_ThDataGlue_ioDataDestroy)(ZOT_ThData_TRep *td);
extern ZOT_ERes (*ZOT_ThDataGlue_emuIDataCreate)(ZOT_ThData_TRep *td);
extern void (*ZOT_ThDataGlue_emuDataDestroy)(ZOT_ThData_TRep *td);
extern ZOT_ERes (*ZOT_ThDataGlue_propDataCreate)(ZOT_ThData_TRep *td);
extern void (*ZOT_ThDataGlue_propDataDestroy)(ZOT_ThData_TRep *td);

// ---- the clock's side (driven by the host signal handler) ----
extern volatile ZOT_Msec ZOT_SigGlue_msecSinceBoot;
extern long (*ZOT_SigGlue_tickProc)(void);
extern ZOT_ThPvt_SlotDataRep ZOT_ThTimoImpl_timoTailObject;

// ---- the current-thread table ----
// Three levels over the 47-bit user address space: bits 46-34 index the
// top, bits 33-22 a middle table, bits 21-12 a leaf of slot pointers, one
// per 4 KB page.  Empty entries point at shared empty tables, so a lookup
// is three loads and no test; addresses far from every stack give null.
enum {
  ZOT_ThCurrImpl_pageShift = 12,
  ZOT_ThCurrImpl_leafBits = 10,
  ZOT_ThCurrImpl_midBits = 12,
  ZOT_ThCurrImpl_topBits = 13,
  ZOT_ThCurrImpl_leafShift = ZOT_ThCurrImpl_pageShift,
  ZOT_ThCurrImpl_midShift = ZOT_ThCurrImpl_leafShift + ZOT_ThCurrImpl_leafBits,
  ZOT_ThCurrImpl_topShift = ZOT_ThCurrImpl_midShift + ZOT_ThCurrImpl_midBits
};
typedef struct ZOT_ThCurrImpl_XL1Rep {
  ZOT_ThPvt_SlotDataRep *xl1_slot[1 << ZOT_ThCurrImpl_leafBits];
} ZOT_ThCurrImpl_XL1Rep;
typedef struct ZOT_ThCurrImpl_XLMRep {
  ZOT_ThCurrImpl_XL1Rep *xlm_xl1[1 << ZOT_ThCurrImpl_midBits];
} ZOT_ThCurrImpl_XLMRep;
typedef struct ZOT_ThCurrImpl_XL0Rep {
  ZOT_ThCurrImpl_XLMRep *xl0_xlm[1 << ZOT_ThCurrImpl_topBits];
} ZOT_ThCurrImpl_XL0Rep;
extern ZOT_ThCurrImpl_XL0Rep ZOT_ThCurrImpl_xl0;

void ZOT_ThCurr_Update(ZOT_ThPvt_SlotDataRep *tsd, ZOT_ThPvt_SlotDataRep *newVal);
ZOT_ThPvt_SlotDataRep *ZOT_ThCurr_GetSlotData(void);
ZOT_ThPvt_SlotDataRep *ZOT_ThCurr_GetSlotDataFromSP(const void *p);

// ---- critical section, exported forms taking the slot ----
void ZOT_ThCrSec_TSDEnterSys(ZOT_ThPvt_SlotDataRep *tsd);
void ZOT_ThCrSec_TSDExitSys(ZOT_ThPvt_SlotDataRep *tsd);
ZOT_Bool ZOT_ThCrSec_TSDInSysCrSec(ZOT_ThPvt_SlotDataRep *tsd);
ZOT_Bool ZOT_ThCrSec_TSDInSysCrSecs(ZOT_ThPvt_SlotDataRep *tsd);
void ZOT_ThCrSec_TSDMustCheckSigs(ZOT_ThPvt_SlotDataRep *tsd);
void ZOT_ThCrSec_TSDMustYield(ZOT_ThPvt_SlotDataRep *tsd);
void ZOT_ThCrSec__ExitSysCleanup(void);

// ---- private scheduler operations (inside the critical section) ----
long ZOT_ThPvt_Switch(ZOT_ThPvt_SlotDataRep *switchee);
void ZOT_ThPvt_SetRun(ZOT_ThPvt_SlotDataRep *tsd, long res);
void ZOT_ThPvt_AddTlRunQ(ZOT_ThPvt_SlotDataRep *tsd);
ZOT_ThPvt_SlotDataRep *ZOT_ThPvt_NextMostDeserving(void);
void ZOT_ThPvt_TQ_AddTl(ZOT_ThPvt_TQRep *tq, ZOT_ThPvt_SlotDataRep *tsd);
void ZOT_ThPvt_TQ_AddHd(ZOT_ThPvt_TQRep *tq, ZOT_ThPvt_SlotDataRep *tsd);
ZOT_ThPvt_SlotDataRep *ZOT_ThPvt_TQ_RemHd(ZOT_ThPvt_TQRep *tq);
void ZOT_ThPvt_TQ_Rem(ZOT_ThPvt_TQRep *tq, ZOT_ThPvt_SlotDataRep *tsd);
ZOT_Bool ZOT_ThPvt_TQ_IsEmpty(const ZOT_ThPvt_TQRep *tq);
ZOT_Bool ZOT_ThPvt_MLQIsEmpty(const ZOT_Th_ML *ml);
ZOT_Bool ZOT_ThPvt_CVQIsEmpty(const ZOT_Th_CV *cv);

// The machine layer (md_x86_64.S).
void ZOT_ThPvt_CoroutineJump(ZOT_ThPvt_SlotDataRep *from, ZOT_ThPvt_SlotDataRep *to);
void ZOT_ThPvt_InitForCoroutineJump(void (*proc)(void), void *top, ZOT_ThPvt_SlotDataRep *tsd);
unsigned long ZOT_ThPvt_GetAndSet(volatile unsigned long *word);

// Timeouts.
void ZOT_ThTimoPvt_AddTimeout(ZOT_ThPvt_SlotDataRep *tsd);
void ZOT_ThTimoPvt_RemTimeout(ZOT_ThPvt_SlotDataRep *tsd);
long ZOT_ThTimoImpl_TickProc(void);
void ZOT_ThTimoImpl_CheckTimeout(ZOT_Ref x);
void ZOT_ThTimoPvt_Init(void);
// A wake-up time that has come: 0, or not after now by signed difference.
static inline ZOT_Bool ZOT_ThTimoPvt_HasCome(ZOT_Msec wakeup, ZOT_Msec now) {
  return wakeup == 0 || (int32_t)(wakeup - now) <= 0;
}

// Thread signals, at the end of the outermost critical section and at a
// switch.
ZOT_ERes ZOT_ThPvt_DeliverSigs(ZOT_Th_TPtr t, const ZOT_sigset_t *sigs);
void ZOT_ThPvtImpl_DistributeSigs(ZOT_sigset_t sigs);
long ZOT_ThPvt_AcceptPendingSigs(ZOT_Sig_ActionRep *buf);
void ZOT_ThPvt_HandleAcceptedSigs(ZOT_Sig_ActionRep *buf, long cnt);

// Sleeps in the host until a host signal has been handled, unless one of
// the flags that a handler raises is already up.  Call inside the
// critical section.
void ZOT_ThPvtImpl_WaitForHostSignal(void);
// The sleep itself, called with host signals blocked: it must wait with the
// host mask `mask` in force, atomically, as sigsuspend does.  Empty means
// sigsuspend; a module with more to wait for (descriptors) fills it.
extern void (*ZOT_ThGlue_hostWait)(const sigset_t *mask);

ZOT_EXTERN_C_END

// ---- inline forms for the runtime's modules ----
#ifdef __cplusplus
#define ZOT_THPVT_INLINE static inline __attribute__((always_inline))
#else
#define ZOT_THPVT_INLINE static inline
#endif

ZOT_THPVT_INLINE ZOT_ThPvt_SlotDataRep *ZOT_ThCurr_InlFromSP(uintptr_t a) {
  ZOT_ThCurrImpl_XLMRep *m =
      ZOT_ThCurrImpl_xl0.xl0_xlm[(a >> ZOT_ThCurrImpl_topShift) &
                                 ((1u << ZOT_ThCurrImpl_topBits) - 1)];
  ZOT_ThCurrImpl_XL1Rep *l =
      m->xlm_xl1[(a >> ZOT_ThCurrImpl_midShift) & ((1u << ZOT_ThCurrImpl_midBits) - 1)];
  return l->xl1_slot[(a >> ZOT_ThCurrImpl_leafShift) & ((1u << ZOT_ThCurrImpl_leafBits) - 1)];
}

// The running thread's slot, from the stack pointer; null before set-up.
ZOT_THPVT_INLINE ZOT_ThPvt_SlotDataRep *ZOT_ThCurr_InlGet(void) {
  uintptr_t sp;
  __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
  return ZOT_ThCurr_InlFromSP(sp);
}

ZOT_THPVT_INLINE void ZOT_ThCrSec_InlEnter(ZOT_ThPvt_SlotDataRep *tsd) {
  tsd->tsd_sysCrSecNest = tsd->tsd_sysCrSecNest + 1;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Lowers the depth first, then reads the deferred-action flag: a handler
// that comes in between sees depth 0 and acts itself.
ZOT_THPVT_INLINE void ZOT_ThCrSec_InlExit(ZOT_ThPvt_SlotDataRep *tsd) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  long n = tsd->tsd_sysCrSecNest - 1;
  tsd->tsd_sysCrSecNest = n;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (n <= 0 && tsd->tsd_deferredAction) ZOT_ThCrSec__ExitSysCleanup();
}

// The same, for code that may run before the thread module is set up (no
// current thread: nothing to guard against).
ZOT_THPVT_INLINE ZOT_ThPvt_SlotDataRep *ZOT_ThCrSec_InlEnterIfThread(void) {
  ZOT_ThPvt_SlotDataRep *tsd = ZOT_ThCurr_InlGet();
  if (tsd) ZOT_ThCrSec_InlEnter(tsd);
  return tsd;
}
ZOT_THPVT_INLINE void ZOT_ThCrSec_InlExitIfThread(ZOT_ThPvt_SlotDataRep *tsd) {
  if (tsd) ZOT_ThCrSec_InlExit(tsd);
}

ZOT_THPVT_INLINE ZOT_ThPvt_SlotDataRep *ZOT_ThPvt_SlotOf(ZOT_Th_TPtr t) {
  return (ZOT_ThPvt_SlotDataRep *)t->tfd_td.td__slotData;
}

// A deliverable runtime signal is pending for the thread.
ZOT_THPVT_INLINE ZOT_Bool ZOT_ThPvt_SigDeliverable(ZOT_Th_TPtr t) {
  return (t->tfd_sigpending & ~t->tfd_sigblocked) != 0;
}

#ifdef __cplusplus
static_assert(sizeof(ZOT_ThPvt_MLRep) == sizeof(ZOT_Th_MLRep), "lock layout");
static_assert(sizeof(ZOT_ThPvt_CVRep) == sizeof(ZOT_Th_CVRep), "condition layout");
static_assert(__builtin_offsetof(ZOT_ThPvt_SlotDataRep, tsd_mdContext) == 0,
              "the machine layer finds the context at offset 0");
#endif

#endif
