// World-stop (exclusive) modes, which restrict the scheduler to the thread
// that holds the mode (and, in modes 1 and 2, to exempt threads), and the
// thread-information calls that describe each thread's stack and saved
// context to the collector.
#include <errno.h>
#include <stddef.h>

#include "th/th_pvt.h"
#include "zot/thctl.h"

// One lock, xLock, guards changes of the mode and its holder, and threads that want the mode while
// another holds it wait on xLockFree. Setting a mode publishes a check function and a flag through
// the ZOT_ThGlue variables, and clearing it takes the flag down and wakes the waiters. The
// information calls use the critical section instead, so that slots hold still while they are
// read. Listing threads is a walk over the ring of slots with a callback that stores and counts.
#define CTL_PANIC(...)                                         \
  do {                                                         \
    (*ZOT_Base__Panic("ZOT_ThCtlImpl", __LINE__))(__VA_ARGS__); \
    __builtin_unreachable();                                   \
  } while (0)

using Slot = ZOT_ThPvt_SlotDataRep;

extern "C" {

ZOT_Th_ML ZOT_ThCtlImpl_xLock;
ZOT_Th_CV ZOT_ThCtlImpl_xLockFree;
ZOT_Th_TPtr ZOT_ThCtlImpl_xHolder;
ZOT_ThCtl_ExclusiveMode ZOT_ThCtlImpl_xMode;

// Reads the slot of t without a null test, so a thread other than the holder must still have one.
// A null mode panics, so the mode must be set whenever this check can be called.
ZOT_Bool ZOT_ThCtlImpl_CheckRunExclusive(ZOT_Th_TPtr t) {
  if (t == ZOT_ThCtlImpl_xHolder) return 1;
  switch (ZOT_ThCtlImpl_xMode) {
    case ZOT_ThCtl_ExclusiveMode_stopWriters:
    case ZOT_ThCtl_ExclusiveMode_stopNormal:
      return ZOT_ThPvt_SlotOf(t)->tsd_ignoreRunExclusive != 0;
    case ZOT_ThCtl_ExclusiveMode_stopAll:
      return 0;
    default:
      CTL_PANIC("CheckRunExclusive botch\n");
  }
}

ZOT_ERes ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode mode, const ZOT_sigset_t *sigMask,
                                    ZOT_Msec wakeup) {
  // The unsigned cast turns a negative mode into a huge value, so one comparison refuses both ends
  // of the range.
  if ((unsigned)mode > ZOT_ThCtl_ExclusiveMode_stopAll) return -EINVAL;
  ZOT_Th_TPtr self = ZOT_Th_CurrThread();
  ZOT_sigset_t old;
  // The caller's signals stay blocked while it holds xLock; sigMask, when given, applies only
  // during the waits below.
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  ZOT_ERes res = ZOT_Th_ML_TestAndLock(&ZOT_ThCtlImpl_xLock, sigMask, wakeup);
  while (res == 0 && ZOT_ThCtlImpl_xMode != ZOT_ThCtl_ExclusiveMode_null &&
         ZOT_ThCtlImpl_xHolder != self) {
    // The wait gives up xLock and does not take it back, hence the new TestAndLock. On failure the
    // lock is not held, so the error path only restores the mask.
    res = ZOT_Th_CV_Wait(&ZOT_ThCtlImpl_xLockFree, &ZOT_ThCtlImpl_xLock, sigMask, wakeup);
    if (res == 0) res = ZOT_Th_ML_TestAndLock(&ZOT_ThCtlImpl_xLock, sigMask, wakeup);
  }
  if (res != 0) {
    ZOT_Th_SetSigMask(&old, nullptr);
    return res;
  }
  if (mode != ZOT_ThCtl_ExclusiveMode_null) {
    ZOT_ThCtlImpl_xMode = mode;
    ZOT_ThCtlImpl_xHolder = self;
    ZOT_ThGlue_checkRunExclusive = ZOT_ThCtlImpl_CheckRunExclusive;
    // Raised last, since a tick between these stores may switch threads and the check needs mode
    // and holder in place.
    ZOT_ThGlue_runExclusive = 1;
  } else {
    Slot *tsd = ZOT_ThCurr_InlGet();
    ZOT_ThCrSec_InlEnter(tsd);
    // Lowered before the mode is cleared, the reverse of the order above.
    ZOT_ThGlue_runExclusive = 0;
    ZOT_ThCtlImpl_xHolder = nullptr;
    ZOT_ThCtlImpl_xMode = ZOT_ThCtl_ExclusiveMode_null;
    // Every waiter looks again: one that fails to take the lock once woken
    // must not leave the others waiting.
    ZOT_Th_CV_Broadcast(&ZOT_ThCtlImpl_xLockFree);
    // A thread the mode held back may deserve the processor more.
    for (ZOT_ThPvt_TQRep *q = &ZOT_ThPvt_runQ[7]; q > tsd->tsd_runQ; q--)
      if (q->tq_tl) {
        // Only queues above the caller's own count: at priority 3 it looks at 7 down to 4 and does
        // not yield to an equal.
        ZOT_ThCrSec_TSDMustYield(tsd);
        break;
      }
    ZOT_ThCrSec_InlExit(tsd);
  }
  ZOT_Th_ML_Release(&ZOT_ThCtlImpl_xLock);
  ZOT_Th_SetSigMask(&old, nullptr);
  return 0;
}

void ZOT_ThCtlImpl_ExitingThread(void) {
  // The first test keeps a null current thread from matching a null holder.
  if (ZOT_ThCtlImpl_xHolder && ZOT_ThCtlImpl_xHolder == ZOT_Th_CurrThread())
    ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode_null, &ZOT_sigset_t_readonlyFull,
                               ZOT_Msec_waitForever);
}

ZOT_ThCtl_ExclusiveMode ZOT_ThCtl_GetExclusiveMode(void) {
  ZOT_Th_TPtr self = ZOT_Th_CurrThread();
  return (self && ZOT_ThCtlImpl_xHolder == self) ? ZOT_ThCtlImpl_xMode
                                                  : ZOT_ThCtl_ExclusiveMode_null;
}

void ZOT_ThCtl_SetIgnoreRunExclusive(ZOT_Bool ignore) {
  ZOT_ThCurr_InlGet()->tsd_ignoreRunExclusive = ignore != 0;
}

ZOT_Bool ZOT_ThCtl_GetIgnoreRunExclusive(void) {
  return ZOT_ThCurr_InlGet()->tsd_ignoreRunExclusive;
}

// ---- thread information ----

ZOT_ERes ZOT_ThCtl_GetInfo(ZOT_Th_TPtr t, ZOT_ThCtl_TInfoRep *ti) {
  ZOT_Th_TPtr self = ZOT_Th_CurrThread();
  if (!t) t = self;
  // A switch saves the caller's context below its own frame, so that the
  // reported range covers all of the caller's frames.
  if (t == self) ZOT_Th_T_YieldTo(nullptr);
  Slot *cur = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(cur);
  Slot *tsd = ZOT_ThPvt_SlotOf(t);
  // A thread without a slot has finished: only ti_state is filled in, and the call still returns
  // 0.
  if (!tsd) {
    ti->ti_state = ZOT_ThCtl_State_finished;
  } else {
    ti->ti_state = tsd->tsd_state;
    if (tsd->tsd_state == ZOT_ThCtl_State_waitML && tsd->tsd_waitQ) {
      // tsd_waitQ points at the queue inside the lock, so stepping back by the field's offset
      // gives the lock itself.
      ti->ti_waitInfo.tiw_mlInfo.tiwm_ml =
          (ZOT_Th_ML *)((char *)tsd->tsd_waitQ - offsetof(ZOT_ThPvt_MLRep, ml_tq));
      ti->ti_waitInfo.tiw_mlInfo.tiwm_sigMask = t->tfd_sigblocked;
      ti->ti_waitInfo.tiw_mlInfo.tiwm_wakeup = tsd->tsd_wakeup;
    } else if (tsd->tsd_state == ZOT_ThCtl_State_waitCV && tsd->tsd_waitQ) {
      ti->ti_waitInfo.tiw_cvInfo.tiwc_cv =
          (ZOT_Th_CV *)((char *)tsd->tsd_waitQ - offsetof(ZOT_ThPvt_CVRep, cv_tq));
      ti->ti_waitInfo.tiw_cvInfo.tiwc_sigMask = t->tfd_sigblocked;
      ti->ti_waitInfo.tiw_cvInfo.tiwc_wakeup = tsd->tsd_wakeup;
    }
    // The priority is the index of the thread's run queue in the array.
    ti->ti_pri = (ZOT_Th_Pri)(tsd->tsd_runQ - ZOT_ThPvt_runQ);
    ti->ti_ignoreRunExclusive = tsd->tsd_ignoreRunExclusive;
    // A pointer, not a copy: the next switch of that thread can change what it shows.
    ti->ti_mdContext = tsd->tsd_mdContext;
    ti->ti_mdContextBytes = sizeof tsd->tsd_mdContext;
    void *sp = tsd->tsd_mdContext[0];
    ti->ti_frame.frame_sp = sp;
    ti->ti_frame.frame_fp = nullptr;
    ti->ti_frame.frame_pc = tsd->tsd_mdContext[1];
    ti->ti_stkLow = sp;
    ti->ti_stkLim = sp;
    // The stack grows downward, so the live part runs from the saved stack pointer up to this end.
    ti->ti_stkHi = tsd->tsd_stk + tsd->tsd_stkBytes;
  }
  ZOT_ThCrSec_InlExit(cur);
  return 0;
}

ZOT_ERes ZOT_ThCtl_SetInfo(ZOT_Th_TPtr, const ZOT_ThCtl_TInfoRep *) { return -ENOSYS; }

long ZOT_ThCtl_ApplyToAllOtherThreads(ZOT_ThCtl_EachThreadProc proc, ZOT_Ref data) {
  Slot *self = ZOT_ThCurr_InlGet();
  long res = 0;
  if (!self->tsd_nextSlot || self->tsd_nextSlot == self) return 0;
  ZOT_ThCrSec_InlEnter(self);
  for (Slot *s = self->tsd_nextSlot; s != self; s = s->tsd_nextSlot) {
    if (!s->tsd_tfd) continue;
    // Runs inside the critical section; the first nonzero result ends the walk and is returned.
    res = proc(s->tsd_tfd, data);
    if (res) break;
  }
  ZOT_ThCrSec_InlExit(self);
  return res;
}

long ZOT_ThCtlImpl_EachThreadProc(ZOT_Th_TPtr t, ZOT_Ref data) {
  auto *d = (ZOT_ThCtl_GetThreadsDataRep *)data;
  if (d->gtd_ns < d->gtd_nt) {
    if (!d->gtd_t) return -EFAULT;
    d->gtd_t[d->gtd_ns] = t;
  }
  // Counts on past the end of the array: with room for 2 and 5 other threads, 2 are stored and the
  // result is 5. With nt 0 the array may be null.
  d->gtd_ns++;
  return 0;
}

long ZOT_ThCtl_GetThreads(ZOT_Th_TPtr *t, unsigned nt) {
  ZOT_ThCtl_GetThreadsDataRep d = {t, nt, 0};
  long res = ZOT_ThCtl_ApplyToAllOtherThreads(ZOT_ThCtlImpl_EachThreadProc, &d);
  return res < 0 ? res : (long)d.gtd_ns;
}

}  // extern "C"
