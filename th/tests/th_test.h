// Helpers for the thread module's runtime tests.
#ifndef ZOT_TH_TESTS_TH_TEST_H
#define ZOT_TH_TESTS_TH_TEST_H

#include "testing/zt.h"
#include "th/th_pvt.h"

// One clock tick made by hand, as the host signal handler makes it: the
// clock advances by 50 ms and the tick procedure runs; when it asks for a
// reschedule, a caller inside the critical section gets a deferred yield
// and a caller outside it is switched at once.
void zt_Tick(int n = 1);

// The calling thread's priority.
ZOT_Th_Pri zt_Pri();
// Sets the calling thread's priority, checking the result.
void zt_SetPri(ZOT_Th_Pri p);

// A fork that must succeed.
// Joins t, which must end with code 0, with no time limit.
void zt_Join(ZOT_Th_TPtr t);

// The slot of a thread handle (null once it has exited).
inline ZOT_ThPvt_SlotDataRep *zt_Slot(ZOT_Th_TPtr t) { return ZOT_ThPvt_SlotOf(t); }
inline ZOT_ThPvt_SlotDataRep *zt_Self() { return ZOT_ThCurr_GetSlotData(); }


// While one of these lives, every runtime signal that a thread accepts runs
// a handler that only counts it, in place of the signal layer's actions.
struct ZT_CountSignals {
  ZT_CountSignals();
  ~ZT_CountSignals();
  static int count[32];
};

// The members of a thread queue, head first, as a string of the ids that
// idOf gives (0 for unknown slots: '?').
void zt_QueueIds(const ZOT_ThPvt_TQRep *tq, char (*idOf)(ZOT_ThPvt_SlotDataRep *), char *out,
                 int cap);

#endif
