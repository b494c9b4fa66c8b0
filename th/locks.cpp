// Monitor locks and condition variables, and the wait convention: the
// blocked set to hold while waiting and an absolute wake-up time.
#include <errno.h>

#include "th/th_pvt.h"

using Slot = ZOT_ThPvt_SlotDataRep;
using ML = ZOT_ThPvt_MLRep;
using CV = ZOT_ThPvt_CVRep;

extern "C" {
const ZOT_Th_ML ZOT_Th_ML_readonlyNull = {{0, 0}};
const ZOT_Th_CV ZOT_Th_CV_readonlyNull = {{0, 0}};
}

namespace {

inline ML *pvt(ZOT_Th_ML *ml) { return (ML *)ml; }
inline CV *pvt(ZOT_Th_CV *cv) { return (CV *)cv; }

// The test-and-set of ZOT_ThPvt_GetAndSet, inline: an atomic exchange of
// the word's first byte with all ones.
inline bool tryTake(ML *ml) {
  return __atomic_exchange_n((volatile unsigned char *)&ml->ml_lock, (unsigned char)0xff,
                             __ATOMIC_ACQUIRE) == 0;
}

// The wait mask: installed for the duration of a wait, then the kept set
// comes back.  Signals that the wait blocked and the kept set does not are
// looked at when the critical section ends.
struct WaitMask {
  ZOT_Th_TPtr t;
  const ZOT_sigset_t *mask;
  ZOT_sigset_t kept = 0;
  WaitMask(Slot *tsd, const ZOT_sigset_t *m) : t(tsd->tsd_tfd), mask(m) {
    if (mask) {
      kept = t->tfd_sigblocked;
      t->tfd_sigblocked = *mask;
    }
  }
  void restore(Slot *tsd) {
    if (!mask) return;
    ZOT_sigset_t installed = t->tfd_sigblocked;
    t->tfd_sigblocked = kept;
    if (installed & ~kept) ZOT_ThCrSec_TSDMustCheckSigs(tsd);
  }
};

// Inside the critical section: frees the lock and makes its first waiter
// ready, unless another thread took the lock meanwhile.
inline void releaseIn(ML *ml) {
  __atomic_store_n(&ml->ml_lock, 0UL, __ATOMIC_RELEASE);
  if (ml->ml_tq.tq_tl && ml->ml_lock == 0) ZOT_ThPvt_SetRun(ZOT_ThPvt_TQ_RemHd(&ml->ml_tq), 0);
}

}  // namespace

extern "C" {

void ZOT_Th_ML_Init(ZOT_Th_ML *ml) {
  ml->mlrep_opaque[0] = 0;
  ml->mlrep_opaque[1] = 0;
}

ZOT_ERes ZOT_Th_ML_TestAndLock(ZOT_Th_ML *pml, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  ML *ml = pvt(pml);
  if (tryTake(ml)) return 0;
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(tsd);
  WaitMask wm(tsd, sigMask);
  ZOT_Th_TPtr t = tsd->tsd_tfd;
  ZOT_ERes res;
  for (;;) {
    if (tryTake(ml)) {
      res = 0;
      break;
    }
    if (ZOT_ThPvt_SigDeliverable(t)) {
      res = -EINTR;
      ZOT_ThCrSec_TSDMustCheckSigs(tsd);
      break;
    }
    tsd->tsd_wakeup = wakeup;
    if (wakeup != ZOT_Msec_waitForever) {
      if (ZOT_ThTimoPvt_HasCome(wakeup, ZOT_SigGlue_msecSinceBoot)) {
        res = ZOT_ERes_timeout;
        ZOT_ThCrSec_TSDMustCheckSigs(tsd);
        break;
      }
      ZOT_ThTimoPvt_AddTimeout(tsd);
    }
    ZOT_ThPvt_TQ_AddTl(&ml->ml_tq, tsd);
    tsd->tsd_state = ZOT_ThCtl_State_waitML;
    long r = ZOT_ThPvt_Switch(nullptr);
    if (r == 0) continue;  // released to us: compete again
    res = r;
    if (r == -EINTR) ZOT_ThCrSec_TSDMustCheckSigs(tsd);
    break;
  }
  wm.restore(tsd);
  ZOT_ThCrSec_InlExit(tsd);
  return res;
}

void ZOT_Th_ML_Acquire(ZOT_Th_ML *ml) {
  if (tryTake(pvt(ml))) return;
  ZOT_Th_ML_TestAndLock(ml, &ZOT_sigset_t_readonlyFull, ZOT_Msec_waitForever);
}

ZOT_ERes ZOT_Th_ML_Try(ZOT_Th_ML *ml) {
  if (tryTake(pvt(ml))) return 0;
  return ZOT_Th_ML_TestAndLock(ml, nullptr, ZOT_Msec_dontWait);
}

// The common case is one store and one test.
void ZOT_Th_ML_Release(ZOT_Th_ML *pml) {
  ML *ml = pvt(pml);
  __atomic_store_n(&ml->ml_lock, 0UL, __ATOMIC_RELEASE);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (!ml->ml_tq.tq_tl) return;
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(tsd);
  if (ml->ml_lock == 0 && ml->ml_tq.tq_tl) ZOT_ThPvt_SetRun(ZOT_ThPvt_TQ_RemHd(&ml->ml_tq), 0);
  ZOT_ThCrSec_InlExit(tsd);
}

void ZOT_Th_CV_Init(ZOT_Th_CV *cv) {
  cv->cvrep_opaque[0] = 0;
  cv->cvrep_opaque[1] = 0;
}

// Releases the lock (when given) and waits; the lock is not taken again.
ZOT_ERes ZOT_Th_CV_Wait(ZOT_Th_CV *pcv, ZOT_Th_ML *pml, const ZOT_sigset_t *sigMask,
                        ZOT_Msec wakeup) {
  CV *cv = pvt(pcv);
  ML *ml = pml ? pvt(pml) : nullptr;
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(tsd);
  WaitMask wm(tsd, sigMask);
  if (ml) releaseIn(ml);
  ZOT_ERes res;
  if (cv->cv_wakeupWaiting) {
    cv->cv_wakeupWaiting = 0;
    res = 0;
  } else if (ZOT_ThPvt_SigDeliverable(tsd->tsd_tfd)) {
    res = -EINTR;
    ZOT_ThCrSec_TSDMustCheckSigs(tsd);
  } else {
    tsd->tsd_wakeup = wakeup;
    if (wakeup != ZOT_Msec_waitForever &&
        ZOT_ThTimoPvt_HasCome(wakeup, ZOT_SigGlue_msecSinceBoot)) {
      res = ZOT_ERes_timeout;
      ZOT_ThCrSec_TSDMustCheckSigs(tsd);
    } else {
      if (wakeup != ZOT_Msec_waitForever) ZOT_ThTimoPvt_AddTimeout(tsd);
      tsd->tsd_mlNeeded = ml;
      ZOT_ThPvt_TQ_AddTl(&cv->cv_tq, tsd);
      tsd->tsd_state = ZOT_ThCtl_State_waitCV;
      res = ZOT_ThPvt_Switch(nullptr);
      if (res == -EINTR) ZOT_ThCrSec_TSDMustCheckSigs(tsd);
    }
  }
  wm.restore(tsd);
  ZOT_ThCrSec_InlExit(tsd);
  return res;
}

void ZOT_Th_CV_Notify(ZOT_Th_CV *pcv) {
  CV *cv = pvt(pcv);
  if (!cv->cv_tq.tq_tl) return;
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(tsd);
  if (cv->cv_tq.tq_tl) ZOT_ThPvt_SetRun(ZOT_ThPvt_TQ_RemHd(&cv->cv_tq), 0);
  ZOT_ThCrSec_InlExit(tsd);
}

void ZOT_Th_CV_StickyNotify(ZOT_Th_CV *pcv) {
  CV *cv = pvt(pcv);
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(tsd);
  if (cv->cv_tq.tq_tl)
    ZOT_ThPvt_SetRun(ZOT_ThPvt_TQ_RemHd(&cv->cv_tq), 0);
  else
    cv->cv_wakeupWaiting = 1;
  ZOT_ThCrSec_InlExit(tsd);
}

void ZOT_Th_CV_Broadcast(ZOT_Th_CV *pcv) {
  CV *cv = pvt(pcv);
  if (!cv->cv_tq.tq_tl) return;
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(tsd);
  while (cv->cv_tq.tq_tl) ZOT_ThPvt_SetRun(ZOT_ThPvt_TQ_RemHd(&cv->cv_tq), 0);
  ZOT_ThCrSec_InlExit(tsd);
}

void ZOT_Th_CV_Reset(ZOT_Th_CV *cv) { pvt(cv)->cv_wakeupWaiting = 0; }

}  // extern "C"
