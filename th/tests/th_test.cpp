/*
 * Makes clock ticks by hand, wraps priority and join calls in checks, counts accepted signals
 * through a swapped hook, and prints thread queues as strings.
 */
#include "th/tests/th_test.h"

void zt_Tick(int n) {
  for (int i = 0; i < n; i++) {
    ZOT_SigGlue_msecSinceBoot = ZOT_SigGlue_msecSinceBoot + 50;
    long resched = ZOT_SigGlue_tickProc ? ZOT_SigGlue_tickProc() : 0;
    if (!resched) continue;
    ZOT_ThPvt_SlotDataRep *tsd = ZOT_ThCurr_GetSlotData();
    if (tsd->tsd_sysCrSecNest > 0) {
      ZOT_ThCrSec_TSDMustYield(tsd);
    } else {
      // The switch needs the critical section held; the exit below runs only once this thread is
      // resumed.
      ZOT_ThCrSec_TSDEnterSys(tsd);
      ZOT_ThPvt_Switch(nullptr);
      ZOT_ThCrSec_TSDExitSys(tsd);
    }
  }
}

ZOT_Th_Pri zt_Pri() {
  // 99 lies outside the run queues' 0 to 7, so a call that stores nothing shows up.
  ZOT_Th_Pri p = 99;
  ZOT_Th_SetPri(nullptr, &p);
  return p;
}

void zt_SetPri(ZOT_Th_Pri p) { ZT_CHECK_EQ(ZOT_Th_SetPri(&p, nullptr), 0); }

void zt_Join(ZOT_Th_TPtr t) {
  int code = -1;
  ZT_CHECK_EQ(ZOT_Th_T_Join(t, &code, nullptr, nullptr, ZOT_Msec_waitForever), 0);
  ZT_CHECK_EQ(code, 0);
}

int ZT_CountSignals::count[32];

namespace {
void (*savedGetSigAction)(int, ZOT_Sig_ActionRep *);
void countingHandler(int sig, ZOT_Ref, ZOT_Ref) { ZT_CountSignals::count[sig & 31]++; }
void countingAction(int, ZOT_Sig_ActionRep *sa) {
  sa->sa_handler = countingHandler;
  sa->sa_data = nullptr;
  sa->sa_mask = 0;
  sa->sa_flags = 0;
}
}  // namespace

ZT_CountSignals::ZT_CountSignals() {
  for (int &c : count) c = 0;
  // There is one place for the saved hook, so only one instance may live at a time.
  savedGetSigAction = ZOT_ThGlue_getSigAction;
  ZOT_ThGlue_getSigAction = countingAction;
}

ZT_CountSignals::~ZT_CountSignals() { ZOT_ThGlue_getSigAction = savedGetSigAction; }

void zt_QueueIds(const ZOT_ThPvt_TQRep *tq, char (*idOf)(ZOT_ThPvt_SlotDataRep *), char *out,
                 int cap) {
  int n = 0;
  if (ZOT_ThPvt_SlotDataRep *tl = tq->tq_tl) {
    ZOT_ThPvt_SlotDataRep *s = tl->tsd_next;
    for (;;) {
      // Keeps room for the terminator, so cap must be at least 1: with cap 4, five members give
      // three ids.
      if (n < cap - 1) {
        char c = idOf(s);
        out[n++] = c ? c : '?';
      }
      if (s == tl) break;
      s = s->tsd_next;
    }
  }
  out[n] = 0;
}
