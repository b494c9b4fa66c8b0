// The scheduler: run queues, the thread switch with its checks, the system
// critical section and its deferred work, priorities and yields, and the
// table that finds the running thread from the stack pointer.
#include <errno.h>
#include <signal.h>

#include "th/th_weak.h"
#include "zot/mm.h"

#define TH_PANIC(...)                                            \
  do {                                                           \
    (*ZOT_Base__Panic("ZOT_ThPvtImpl", __LINE__))(__VA_ARGS__);  \
    __builtin_unreachable();                                     \
  } while (0)
#define CRSEC_PANIC(...)                                          \
  do {                                                            \
    (*ZOT_Base__Panic("ZOT_ThCrSecImpl", __LINE__))(__VA_ARGS__); \
    __builtin_unreachable();                                      \
  } while (0)

using Slot = ZOT_ThPvt_SlotDataRep;
using TQ = ZOT_ThPvt_TQRep;

namespace {

// Empty tables of the current-thread lookup: every entry of the top table
// starts at the empty middle table, every entry of which is the empty leaf.
constinit ZOT_ThCurrImpl_XL1Rep emptyXL1 = {};

constexpr ZOT_ThCurrImpl_XLMRep makeEmptyXLM() {
  ZOT_ThCurrImpl_XLMRep m{};
  for (auto &e : m.xlm_xl1) e = &emptyXL1;
  return m;
}
constinit ZOT_ThCurrImpl_XLMRep emptyXLM = makeEmptyXLM();

constexpr ZOT_ThCurrImpl_XL0Rep makeInitialXL0() {
  ZOT_ThCurrImpl_XL0Rep t{};
  for (auto &e : t.xl0_xlm) e = &emptyXLM;
  return t;
}

}  // namespace

extern "C" {

ZOT_ThPvt_TQRep ZOT_ThPvt_runQ[8];
volatile long ZOT_ThCrSec_mustYield;

void (*ZOT_ThGlue_collectSigs)(ZOT_sigset_t *traps);
volatile long ZOT_ThGlue_doCollectSigs;
void (*ZOT_ThGlue_checkTimeout)(ZOT_Ref);
volatile long ZOT_ThGlue_doCheckTimeout;
void (*ZOT_ThGlue_checkIO)(ZOT_Ref);
volatile long ZOT_ThGlue_doCheckIO;
void (*ZOT_ThGlue_checkChildren)(ZOT_Ref);
volatile long ZOT_ThGlue_doCheckChildren;
volatile long ZOT_ThGlue_runExclusive;
void (*ZOT_ThGlue_hostWait)(const sigset_t *mask);
ZOT_Bool (*ZOT_ThGlue_checkRunExclusive)(ZOT_Th_TPtr t) = ZOT_ThPvtImpl_NullCheckRunExclusive;

constinit ZOT_ThCurrImpl_XL0Rep ZOT_ThCurrImpl_xl0 = makeInitialXL0();

// Tables for the first update, made in ZOT_Th_Setup before the memory
// provider is set up: enough for a set-up window that straddles a middle
// and a top boundary.
ZOT_ThCurrImpl_XLMRep ZOT_ThCurrImpl_xlm[2];
ZOT_ThCurrImpl_XL1Rep ZOT_ThCurrImpl_xl1[2];
long ZOT_ThCurrImpl_xlmAvail = 2;
long ZOT_ThCurrImpl_xl1Avail = 2;

ZOT_Bool ZOT_ThPvtImpl_NullCheckRunExclusive(ZOT_Th_TPtr) { return 1; }

}  // extern "C"

// ---- queues ----

namespace {

inline void linkTl(TQ *tq, Slot *tsd) {
  Slot *tl = tq->tq_tl;
  if (tl) {
    tsd->tsd_next = tl->tsd_next;
    tl->tsd_next = tsd;
  } else {
    tsd->tsd_next = tsd;
  }
  tq->tq_tl = tsd;
}

inline void linkHd(TQ *tq, Slot *tsd) {
  Slot *tl = tq->tq_tl;
  if (tl) {
    tsd->tsd_next = tl->tsd_next;
    tl->tsd_next = tsd;
  } else {
    tsd->tsd_next = tsd;
    tq->tq_tl = tsd;
  }
}

// Unlinks tsd, whose predecessor is pred, and makes pred the tail.
inline void unlinkAfter(TQ *tq, Slot *pred, Slot *tsd) {
  if (pred == tsd) {
    tq->tq_tl = nullptr;
  } else {
    pred->tsd_next = tsd->tsd_next;
    tq->tq_tl = pred;
  }
  tsd->tsd_next = nullptr;
}

inline Slot *predecessor(TQ *tq, Slot *tsd) {
  Slot *p = tq->tq_tl;
  while (p->tsd_next != tsd) p = p->tsd_next;
  return p;
}

inline bool acceptable(Slot *tsd) {
  return !ZOT_ThGlue_runExclusive || ZOT_ThGlue_checkRunExclusive(tsd->tsd_tfd);
}

}  // namespace

extern "C" {

void ZOT_ThPvt_TQ_AddTl(TQ *tq, Slot *tsd) {
  linkTl(tq, tsd);
  tsd->tsd_waitQ = tq;
}

void ZOT_ThPvt_TQ_AddHd(TQ *tq, Slot *tsd) {
  linkHd(tq, tsd);
  tsd->tsd_waitQ = tq;
}

Slot *ZOT_ThPvt_TQ_RemHd(TQ *tq) {
  Slot *tl = tq->tq_tl;
  Slot *hd = tl->tsd_next;
  unlinkAfter(tq, tl, hd);  // the tail stays the tail
  hd->tsd_waitQ = nullptr;
  return hd;
}

void ZOT_ThPvt_TQ_Rem(TQ *tq, Slot *tsd) {
  Slot *tl = tq->tq_tl;
  Slot *pred = predecessor(tq, tsd);
  if (pred == tsd) {
    tq->tq_tl = nullptr;
  } else {
    pred->tsd_next = tsd->tsd_next;
    if (tl == tsd) tq->tq_tl = pred;
  }
  tsd->tsd_next = nullptr;
  tsd->tsd_waitQ = nullptr;
}

ZOT_Bool ZOT_ThPvt_TQ_IsEmpty(const TQ *tq) { return tq->tq_tl == nullptr; }

ZOT_Bool ZOT_ThPvt_MLQIsEmpty(const ZOT_Th_ML *ml) {
  return ((const ZOT_ThPvt_MLRep *)ml)->ml_tq.tq_tl == nullptr;
}

ZOT_Bool ZOT_ThPvt_CVQIsEmpty(const ZOT_Th_CV *cv) {
  return ((const ZOT_ThPvt_CVRep *)cv)->cv_tq.tq_tl == nullptr;
}

// ---- the current-thread table ----

Slot *ZOT_ThCurr_GetSlotData(void) { return ZOT_ThCurr_InlGet(); }

Slot *ZOT_ThCurr_GetSlotDataFromSP(const void *p) { return ZOT_ThCurr_InlFromSP((uintptr_t)p); }

}  // extern "C"

namespace {

template <class T>
T *tableFromStatic(T *pool, long *avail) {
  if (*avail <= 0) return nullptr;
  return &pool[2 - (*avail)--];
}

// Makes sure the middle and leaf tables for address a exist.  A table made
// by the memory provider is installed inside the critical section, and
// given back when another thread installed one meanwhile.
void ensureTables(uintptr_t a, bool first) {
  unsigned ti = (a >> ZOT_ThCurrImpl_topShift) & ((1u << ZOT_ThCurrImpl_topBits) - 1);
  unsigned mi = (a >> ZOT_ThCurrImpl_midShift) & ((1u << ZOT_ThCurrImpl_midBits) - 1);
  if (ZOT_ThCurrImpl_xl0.xl0_xlm[ti] == &emptyXLM) {
    ZOT_ThCurrImpl_XLMRep *m =
        first ? tableFromStatic(ZOT_ThCurrImpl_xlm, &ZOT_ThCurrImpl_xlmAvail)
              : (ZOT_ThCurrImpl_XLMRep *)ZOT_MM_Alloc(sizeof(ZOT_ThCurrImpl_XLMRep), 0, 0);
    if (!m) TH_PANIC("no memory for the current-thread table");
    for (auto &e : m->xlm_xl1) e = &emptyXL1;
    Slot *tsd = ZOT_ThCrSec_InlEnterIfThread();
    if (ZOT_ThCurrImpl_xl0.xl0_xlm[ti] == &emptyXLM) {
      ZOT_ThCurrImpl_xl0.xl0_xlm[ti] = m;
      m = nullptr;
    }
    ZOT_ThCrSec_InlExitIfThread(tsd);
    if (m) ZOT_MM_Free(m);
  }
  ZOT_ThCurrImpl_XLMRep *m = ZOT_ThCurrImpl_xl0.xl0_xlm[ti];
  if (m->xlm_xl1[mi] == &emptyXL1) {
    ZOT_ThCurrImpl_XL1Rep *l =
        first ? tableFromStatic(ZOT_ThCurrImpl_xl1, &ZOT_ThCurrImpl_xl1Avail)
              : (ZOT_ThCurrImpl_XL1Rep *)ZOT_MM_Alloc(sizeof(ZOT_ThCurrImpl_XL1Rep), 0, 1);
    if (!l) TH_PANIC("no memory for the current-thread table");
    Slot *tsd = ZOT_ThCrSec_InlEnterIfThread();
    if (m->xlm_xl1[mi] == &emptyXL1) {
      m->xlm_xl1[mi] = l;
      l = nullptr;
    }
    ZOT_ThCrSec_InlExitIfThread(tsd);
    if (l) ZOT_MM_Free(l);
  }
}

}  // namespace

extern "C" {

// Enters newVal for every page that tsd's stack touches, the partly covered
// pages at both ends included.
void ZOT_ThCurr_Update(Slot *tsd, Slot *newVal) {
  if (!newVal) TH_PANIC("Update to nonexistent thread 0x%x", (unsigned)(uintptr_t)tsd);
  const uintptr_t page = (uintptr_t)1 << ZOT_ThCurrImpl_pageShift;
  uintptr_t lo = (uintptr_t)tsd->tsd_stk & ~(page - 1);
  uintptr_t hi = ((uintptr_t)tsd->tsd_stk + tsd->tsd_stkBytes - 1) & ~(page - 1);
  bool first = ZOT_ThCurrImpl_xl1Avail > 0;
  const uintptr_t leafSpan = (uintptr_t)1 << ZOT_ThCurrImpl_midShift;
  for (uintptr_t a = lo & ~(leafSpan - 1); a <= hi; a += leafSpan) ensureTables(a, first);
  Slot *cur = ZOT_ThCrSec_InlEnterIfThread();
  for (uintptr_t a = lo; a <= hi; a += page) {
    ZOT_ThCurrImpl_XLMRep *m =
        ZOT_ThCurrImpl_xl0.xl0_xlm[(a >> ZOT_ThCurrImpl_topShift) & ((1u << ZOT_ThCurrImpl_topBits) - 1)];
    ZOT_ThCurrImpl_XL1Rep *l =
        m->xlm_xl1[(a >> ZOT_ThCurrImpl_midShift) & ((1u << ZOT_ThCurrImpl_midBits) - 1)];
    l->xl1_slot[(a >> ZOT_ThCurrImpl_leafShift) & ((1u << ZOT_ThCurrImpl_leafBits) - 1)] = newVal;
  }
  ZOT_ThCurrImpl_xl1Avail = 0;
  ZOT_ThCurrImpl_xlmAvail = 0;
  ZOT_ThCrSec_InlExitIfThread(cur);
}

// ---- the critical section ----

void ZOT_ThCrSec_TSDEnterSys(Slot *tsd) { ZOT_ThCrSec_InlEnter(tsd); }
void ZOT_ThCrSec_TSDExitSys(Slot *tsd) { ZOT_ThCrSec_InlExit(tsd); }
ZOT_Bool ZOT_ThCrSec_TSDInSysCrSec(Slot *tsd) { return tsd->tsd_sysCrSecNest > 0; }
ZOT_Bool ZOT_ThCrSec_TSDInSysCrSecs(Slot *tsd) { return tsd->tsd_sysCrSecNest > 1; }
void ZOT_ThCrSec_TSDMustCheckSigs(Slot *tsd) {
  tsd->tsd_mustCheckSigs = 1;
  tsd->tsd_deferredAction = 1;
}
void ZOT_ThCrSec_TSDMustYield(Slot *tsd) {
  ZOT_ThCrSec_mustYield = 1;
  tsd->tsd_deferredAction = 1;
}

// Before the thread module is set up there is nothing to guard against, and
// these do nothing.
void ZOT_ThCrSec_EnterSys(void) { (void)ZOT_ThCrSec_InlEnterIfThread(); }
void ZOT_ThCrSec_ExitSys(void) { ZOT_ThCrSec_InlExitIfThread(ZOT_ThCurr_InlGet()); }
ZOT_Bool ZOT_ThCrSec_InSysCrSec(void) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  return tsd && tsd->tsd_sysCrSecNest > 0;
}
ZOT_Bool ZOT_ThCrSec_InSysCrSecs(void) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  return tsd && tsd->tsd_sysCrSecNest > 1;
}
void ZOT_ThCrSec_MustCheckSigs(void) {
  if (Slot *tsd = ZOT_ThCurr_InlGet()) ZOT_ThCrSec_TSDMustCheckSigs(tsd);
}
void ZOT_ThCrSec_MustYield(void) {
  if (Slot *tsd = ZOT_ThCurr_InlGet()) ZOT_ThCrSec_TSDMustYield(tsd);
}
void ZOT_ThCrSec_EnterLib(void) { ZOT_ThCrSec_EnterSys(); }
void ZOT_ThCrSec_ExitLib(void) { ZOT_ThCrSec_ExitSys(); }
ZOT_Bool ZOT_ThCrSec_InLibCrSec(void) { return ZOT_ThCrSec_InSysCrSec(); }
ZOT_Bool ZOT_ThCrSec_InLibCrSecs(void) { return ZOT_ThCrSec_InSysCrSecs(); }

// The deferred work at the end of the outermost critical section: wanted
// yields, then deliverable thread signals, until neither is left.  The
// signal handlers run outside the critical section, on this stack.
void ZOT_ThCrSec__ExitSysCleanup(void) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  if (tsd->tsd_sysCrSecNest != 0) CRSEC_PANIC("cleanup at depth %ld", (long)tsd->tsd_sysCrSecNest);
  for (;;) {
    tsd->tsd_deferredAction = 0;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (ZOT_ThCrSec_mustYield) {
      tsd->tsd_sysCrSecNest = 1;
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      ZOT_ThPvt_Switch(nullptr);
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      tsd->tsd_sysCrSecNest = 0;
      continue;
    }
    if (!tsd->tsd_mustCheckSigs) return;
    ZOT_Sig_ActionRep buf[27];
    tsd->tsd_sysCrSecNest = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    long n = ZOT_ThPvt_AcceptPendingSigs(buf);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tsd->tsd_sysCrSecNest = 0;
    if (n > 0) ZOT_ThPvt_HandleAcceptedSigs(buf, n);
  }
}

// ---- making threads ready ----

void ZOT_ThPvt_AddTlRunQ(Slot *tsd) {
  linkTl(tsd->tsd_runQ, tsd);
  tsd->tsd_state = ZOT_ThCtl_State_ready;
  Slot *cur = ZOT_ThCurr_InlGet();
  if (cur && tsd->tsd_runQ > cur->tsd_runQ) ZOT_ThCrSec_TSDMustYield(cur);
}

void ZOT_ThPvt_SetRun(Slot *tsd, long res) {
  Slot *cur = ZOT_ThCurr_InlGet();
  if (!cur || cur->tsd_sysCrSecNest < 1) TH_PANIC(nullptr);
  if (tsd->tsd_waitQ) ZOT_ThPvt_TQ_Rem(tsd->tsd_waitQ, tsd);
  ZOT_ThTimoPvt_RemTimeout(tsd);
  tsd->tsd_mlNeeded = nullptr;
  ZOT_ThPvt_AddTlRunQ(tsd);
  tsd->tsd_waitRes = res;
}

}  // extern "C"

namespace {

inline Slot *nextMostDeserving(Slot *self) {
  for (int p = 7; p >= 0; p--) {
    Slot *tl = ZOT_ThPvt_runQ[p].tq_tl;
    if (!tl) continue;
    Slot *s = tl->tsd_next;
    for (;;) {
      if (s != self) return s;
      if (s == tl) break;
      s = s->tsd_next;
    }
  }
  return nullptr;
}

// The host's errno: one word, since there is one host thread.
int *const hostErrno = &errno;

}  // namespace

extern "C" {

Slot *ZOT_ThPvt_NextMostDeserving(void) { return nextMostDeserving(ZOT_ThCurr_InlGet()); }

// ---- the switch ----

// The flags through which a host signal handler asks for work at a switch.
static bool workFlagged() {
  return ZOT_ThCrSec_mustYield || (ZOT_ThGlue_doCollectSigs && ZOT_ThGlue_collectSigs) ||
         (ZOT_ThGlue_doCheckTimeout && ZOT_ThGlue_checkTimeout) ||
         (ZOT_ThGlue_doCheckIO && ZOT_ThGlue_checkIO) ||
         (ZOT_ThGlue_doCheckChildren && ZOT_ThGlue_checkChildren);
}

// Host signals are blocked while the flags are read again, and unblocked by
// the sleep itself, so that a signal that comes after the test still ends
// the sleep.
void ZOT_ThPvtImpl_WaitForHostSignal(void) {
  sigset_t block, old, none;
  sigfillset(&block);  // faults stay open: a blocked fault ends the process
  sigdelset(&block, SIGSEGV);
  sigdelset(&block, SIGBUS);
  sigemptyset(&none);
  int e = errno;
  sigprocmask(SIG_BLOCK, &block, &old);
  if (!workFlagged()) {
    if (ZOT_ThGlue_hostWait)
      ZOT_ThGlue_hostWait(&none);
    else
      sigsuspend(&none);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = e;
}

}  // extern "C"

namespace {

long switchFrom(Slot *self, Slot *switchee) {
  if (!self || self->tsd_sysCrSecNest < 1) TH_PANIC(nullptr);
  Slot *chosen;
  for (;;) {
    self->tsd_deferredAction = self->tsd_mustCheckSigs;
    ZOT_ThCrSec_mustYield = 0;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (ZOT_ThGlue_doCollectSigs && ZOT_ThGlue_collectSigs) {
      ZOT_sigset_t traps = 0;
      ZOT_ThGlue_collectSigs(&traps);
      ZOT_ThPvtImpl_DistributeSigs(traps);
    }
    if (ZOT_ThGlue_doCheckTimeout && ZOT_ThGlue_checkTimeout) ZOT_ThGlue_checkTimeout(nullptr);
    if (ZOT_ThGlue_doCheckIO && ZOT_ThGlue_checkIO) ZOT_ThGlue_checkIO(nullptr);
    if (ZOT_ThGlue_doCheckChildren && ZOT_ThGlue_checkChildren) ZOT_ThGlue_checkChildren(nullptr);

    if (!self->tsd_next) {
      if (self->tsd_state != ZOT_ThCtl_State_ready) TH_PANIC(nullptr);
      linkTl(self->tsd_runQ, self);
    }

    chosen = nullptr;
    if (switchee && switchee->tsd_state == ZOT_ThCtl_State_ready && switchee->tsd_next &&
        acceptable(switchee)) {
      chosen = switchee;
    } else {
      for (int p = 7; p >= 0 && !chosen; p--) {
        Slot *tl = ZOT_ThPvt_runQ[p].tq_tl;
        if (!tl) continue;
        Slot *s = tl->tsd_next;
        for (;;) {
          if (acceptable(s)) {
            chosen = s;
            break;
          }
          if (s == tl) break;
          s = s->tsd_next;
        }
      }
    }
    if (chosen) break;
    ZOT_ThPvtImpl_WaitForHostSignal();
  }

  if (chosen->tsd_state != ZOT_ThCtl_State_ready || chosen->tsd_waitRes < -5000) TH_PANIC(nullptr);
  TQ *q = chosen->tsd_runQ;
  unlinkAfter(q, predecessor(q, chosen), chosen);

  // The host errno is one word for all threads: each keeps its own across
  // the jump.
  int savedErrno = *hostErrno;
  ZOT_ThPvt_CoroutineJump(self, chosen);
  *hostErrno = savedErrno;

  if (&ZOT_SigGlue_hostSigsEnabled && !ZOT_SigGlue_hostSigsEnabled && ZOT_SigGlue__EnableHostSigs) {
    ZOT_Base_Msg("switch hostSigsDisabled\n");
    ZOT_SigGlue__EnableHostSigs();
  }
  if (ZOT_ThCurr_InlGet() != self) TH_PANIC(nullptr);
  return self->tsd_waitRes;
}

}  // namespace

extern "C" {

long ZOT_ThPvt_Switch(Slot *switchee) { return switchFrom(ZOT_ThCurr_InlGet(), switchee); }

// ---- priorities and yields ----

ZOT_ERes ZOT_Th_SetPri(const ZOT_Th_Pri *pri, ZOT_Th_Pri *old) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_Th_Pri was = (ZOT_Th_Pri)(tsd->tsd_runQ - ZOT_ThPvt_runQ);
  if (pri) {
    ZOT_Th_Pri p = *pri;
    if (p > 7) return -EINVAL;
    ZOT_ThCrSec_InlEnter(tsd);
    tsd->tsd_runQ = &ZOT_ThPvt_runQ[p];
    if (p < was) ZOT_ThCrSec_TSDMustYield(tsd);
    ZOT_ThCrSec_InlExit(tsd);
  }
  if (old) *old = was;
  return 0;
}

void ZOT_Th_T_YieldTo(ZOT_Th_TPtr t) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(tsd);
  switchFrom(tsd, t ? ZOT_ThPvt_SlotOf(t) : nextMostDeserving(tsd));
  ZOT_ThCrSec_InlExit(tsd);
}

ZOT_Th_TPtr ZOT_Th_CurrThread(void) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  return tsd ? tsd->tsd_tfd : nullptr;
}

ZOT_ThData_TRep *ZOT_ThData_Get(void) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  return tsd && tsd->tsd_tfd ? &tsd->tsd_tfd->tfd_td : nullptr;
}

}  // extern "C"
