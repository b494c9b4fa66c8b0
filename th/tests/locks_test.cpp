// Monitor locks, condition variables, wake-up times and the timeout list,
// with the clock driven by hand.
#include <stdint.h>

#include "th/tests/th_test.h"

namespace {

ZT_Log gLog;

ZOT_Ref idRef(char c) { return (ZOT_Ref)(intptr_t)c; }
char idOfRef(ZOT_Ref r) { return (char)(intptr_t)r; }

ZOT_ThPvt_MLRep *pvt(ZOT_Th_ML *ml) { return (ZOT_ThPvt_MLRep *)ml; }
ZOT_ThPvt_CVRep *pvt(ZOT_Th_CV *cv) { return (ZOT_ThPvt_CVRep *)cv; }

// Ids of the test's threads, for reading queues.
ZOT_Th_TPtr gIds[8];
char idOf(ZOT_ThPvt_SlotDataRep *s) {
  for (int i = 0; i < 8; i++)
    if (gIds[i] && zt_Slot(gIds[i]) == s) return (char)('a' + i);
  return 0;
}
const char *queue(const ZOT_ThPvt_TQRep *tq) {
  static char buf[16];
  zt_QueueIds(tq, idOf, buf, sizeof buf);
  return buf;
}
ZOT_Th_TPtr forkId(int i, void (*body)(ZOT_Ref)) {
  gIds[i] = zt_Fork(body, idRef((char)('a' + i)));
  return gIds[i];
}

int timeoutListLength() {
  int n = 0;
  for (ZOT_ThPvt_SlotDataRep *s = ZOT_ThTimoImpl_timoTailObject.tsd_nextTimeout;
       s != &ZOT_ThTimoImpl_timoTailObject; s = s->tsd_nextTimeout)
    n++;
  return n;
}

// Sets a pending signal of the calling thread inside the critical section,
// runs f, and leaves, which handles the signal (with a counting action).
template <class F>
ZOT_ERes withPendingSignal(ZOT_sigset_t blocked, F f) {
  ZOT_Th_TPtr self = ZOT_Th_CurrThread();
  ZOT_ThCrSec_EnterSys();
  ZOT_sigset_t was = self->tfd_sigblocked;
  self->tfd_sigblocked = blocked;
  self->tfd_sigpending |= 1u << 12;
  ZOT_ERes r = f();
  self->tfd_sigblocked = was;
  ZOT_ThCrSec_TSDMustCheckSigs(zt_Self());
  ZOT_ThCrSec_ExitSys();
  return r;
}

}  // namespace

ZT_CASE(try_and_zero_wake_up_waits_never_block) {
  ZT_CountSignals counting;
  ZOT_Th_ML ml = ZOT_Th_ML_readonlyNull;
  ZOT_Th_CV cv = ZOT_Th_CV_readonlyNull;
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ml), 0);
  ZT_CHECK_EQ(ml.mlrep_opaque[0] & 0xff, 0xff);
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ml), ZOT_ERes_timeout);
  ZT_CHECK_EQ(ZOT_Th_ML_TestAndLock(&ml, nullptr, ZOT_Msec_dontWait), ZOT_ERes_timeout);
  ZT_CHECK_EQ(ZOT_Th_ML_TestAndLock(&ml, nullptr, ZOT_Th_MsecSinceBoot()), ZOT_ERes_timeout);
  // A deliverable signal comes first; a blocked one does not count.
  ZT_CHECK_EQ(withPendingSignal(0, [&] { return ZOT_Th_ML_Try(&ml); }), -4);
  ZT_CHECK_EQ(withPendingSignal(1u << 12, [&] { return ZOT_Th_ML_Try(&ml); }), ZOT_ERes_timeout);
  ZT_CHECK_EQ(ZOT_Th_CurrThread()->tfd_sigpending, 0);
  ZT_CHECK_EQ(ZT_CountSignals::count[12], 2);
  ZT_CHECK_EQ(ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_dontWait), ZOT_ERes_timeout);
  ZT_CHECK_EQ(withPendingSignal(0, [&] {
                return ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_waitForever);
              }),
              -4);
  ZT_CHECK(ZOT_ThPvt_CVQIsEmpty(&cv));
  ZT_CHECK(ZOT_ThPvt_MLQIsEmpty(&ml));
  ZT_CHECK_EQ(timeoutListLength(), 0);
  ZT_CHECK_EQ(zt_Self()->tsd_state, ZOT_ThCtl_State_ready);
  ZOT_Th_ML_Release(&ml);
  ZT_CHECK_EQ(ml.mlrep_opaque[0], 0);
  ZOT_Th_ML_Release(&ml);  // releasing a free lock does no harm
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ml), 0);
  ZOT_Th_ML_Release(&ml);
}

ZT_CASE(sticky_and_plain_notify_without_a_waiter) {
  ZT_CountSignals counting;
  ZOT_Th_CV cv = ZOT_Th_CV_readonlyNull;
  ZOT_Th_CV_Notify(&cv);  // lost
  ZT_CHECK_EQ(ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_dontWait), ZOT_ERes_timeout);
  ZOT_Th_CV_StickyNotify(&cv);
  ZOT_Th_CV_StickyNotify(&cv);  // remembered once, not counted
  ZT_CHECK_EQ(ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_dontWait), 0);
  ZT_CHECK_EQ(ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_dontWait), ZOT_ERes_timeout);
  ZOT_Th_CV_StickyNotify(&cv);
  ZOT_Th_CV_Reset(&cv);
  ZT_CHECK_EQ(ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_dontWait), ZOT_ERes_timeout);
  // The remembered notify wins over a pending signal.
  ZOT_Th_CV_StickyNotify(&cv);
  ZT_CHECK_EQ(withPendingSignal(0, [&] {
                return ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_waitForever);
              }),
              0);
}

namespace notify {
ZOT_Th_CV cv;
ZOT_ERes res[8];
void waiter(ZOT_Ref id) {
  res[idOfRef(id) - 'a'] = ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_waitForever);
  gLog.add(idOfRef(id));
}
}  // namespace notify

ZT_CASE(notify_wakes_the_first_waiter_broadcast_wakes_all_in_order) {
  using namespace notify;
  gLog.clear();
  for (int i = 0; i < 3; i++) forkId(i, waiter);
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(queue(&pvt(&cv)->cv_tq), "abc");
  ZOT_Th_CV_Notify(&cv);
  ZT_CHECK_STREQ(queue(&pvt(&cv)->cv_tq), "bc");
  ZT_CHECK_EQ(zt_Slot(gIds[0])->tsd_state, ZOT_ThCtl_State_ready);
  ZT_CHECK_STREQ(gLog.str(), "");  // a notify takes effect at the next switch
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(gLog.str(), "a");
  ZOT_Th_CV_Broadcast(&cv);
  ZT_CHECK(ZOT_ThPvt_CVQIsEmpty(&cv));
  for (int i = 0; i < 3; i++) zt_Join(gIds[i]);
  ZT_CHECK_STREQ(gLog.str(), "abc");
  for (int i = 0; i < 3; i++) ZT_CHECK_EQ(res[i], 0);
}

namespace locks {
ZOT_Th_ML ml;
ZOT_Th_CV cv;
void acquirer(ZOT_Ref id) {
  ZOT_Th_ML_Acquire(&ml);
  gLog.add(idOfRef(id));
  ZOT_Th_ML_Release(&ml);
}
ZOT_ERes tryAfterWait = 99;
void condWaiter(ZOT_Ref) {
  ZOT_Th_ML_Acquire(&ml);
  ZOT_Th_CV_Wait(&cv, &ml, nullptr, ZOT_Msec_waitForever);
  tryAfterWait = ZOT_Th_ML_Try(&ml);
  ZOT_Th_ML_Release(&ml);
}
}  // namespace locks

ZT_CASE(release_wakes_only_the_first_of_three_waiters) {
  using namespace locks;
  gLog.clear();
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ml), 0);
  for (int i = 0; i < 3; i++) forkId(i, acquirer);
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(queue(&pvt(&ml)->ml_tq), "abc");
  for (int i = 0; i < 3; i++) ZT_CHECK_EQ(zt_Slot(gIds[i])->tsd_state, ZOT_ThCtl_State_waitML);
  ZOT_Th_ML_Release(&ml);
  ZT_CHECK_STREQ(queue(&pvt(&ml)->ml_tq), "bc");
  ZT_CHECK_EQ(zt_Slot(gIds[0])->tsd_state, ZOT_ThCtl_State_ready);
  ZT_CHECK_EQ(zt_Slot(gIds[1])->tsd_state, ZOT_ThCtl_State_waitML);
  for (int i = 0; i < 3; i++) zt_Join(gIds[i]);
  ZT_CHECK_STREQ(gLog.str(), "abc");
  ZT_CHECK(ZOT_ThPvt_MLQIsEmpty(&ml));
  ZT_CHECK_EQ(ml.mlrep_opaque[0], 0);
}

ZT_CASE(a_woken_waiter_competes_again_and_queues_at_the_tail) {
  using namespace locks;
  gLog.clear();
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ml), 0);
  forkId(0, acquirer);
  forkId(1, acquirer);
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(queue(&pvt(&ml)->ml_tq), "ab");
  ZOT_Th_ML_Release(&ml);
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ml), 0);  // taken again before a runs
  ZOT_Th_T_YieldTo(gIds[0]);
  ZT_CHECK_STREQ(queue(&pvt(&ml)->ml_tq), "ba");
  ZT_CHECK_STREQ(gLog.str(), "");
  ZOT_Th_ML_Release(&ml);
  zt_Join(gIds[0]);
  zt_Join(gIds[1]);
  ZT_CHECK_STREQ(gLog.str(), "ba");
}

ZT_CASE(condition_wait_releases_the_lock_and_does_not_take_it_again) {
  using namespace locks;
  tryAfterWait = 99;
  ZOT_Th_TPtr t = forkId(0, condWaiter);
  ZOT_Th_T_YieldTo(t);
  ZT_CHECK_EQ(zt_Slot(t)->tsd_state, ZOT_ThCtl_State_waitCV);
  ZT_CHECK(zt_Slot(t)->tsd_mlNeeded == pvt(&ml));
  ZT_CHECK_EQ(ml.mlrep_opaque[0], 0);
  ZOT_Th_CV_Notify(&cv);
  ZT_CHECK(zt_Slot(t)->tsd_mlNeeded == nullptr);
  zt_Join(t);
  ZT_CHECK_EQ(tryAfterWait, 0);
}

namespace sig {
ZOT_Th_ML ml;
ZOT_Th_CV cv;
ZOT_ERes res[4];
ZOT_sigset_t maskAfter[4];
ZOT_sigset_t waitMask = 1u << 12;
void cvWaiter(ZOT_Ref id) {
  int i = idOfRef(id) - 'a';
  res[i] = ZOT_Th_CV_Wait(&cv, nullptr, i == 1 ? &waitMask : nullptr, ZOT_Th_WakeMsec(10000));
  ZOT_Th_SetSigMask(nullptr, &maskAfter[i]);
}
void lockWaiter(ZOT_Ref id) {
  int i = idOfRef(id) - 'a';
  res[i] = ZOT_Th_ML_TestAndLock(&ml, nullptr, ZOT_Msec_waitForever);
}
void acquirer(ZOT_Ref id) {
  ZOT_Th_ML_Acquire(&ml);
  res[idOfRef(id) - 'a'] = 0;
  ZOT_Th_ML_Release(&ml);
}
void deliver(ZOT_Th_TPtr t, int signo) {
  ZOT_sigset_t s = 1u << signo;
  ZOT_ThCrSec_EnterSys();
  ZT_CHECK_EQ(ZOT_ThPvt_DeliverSigs(t, &s), 0);
  ZOT_ThCrSec_ExitSys();
}
}  // namespace sig

ZT_CASE(a_signal_the_wait_admits_ends_it_with_interrupted) {
  using namespace sig;
  ZT_CountSignals counting;
  for (auto &r : res) r = 99;
  ZT_CHECK_EQ(ZOT_Th_ML_Try(&ml), 0);
  forkId(0, cvWaiter);    // waits with its own (empty) mask
  forkId(1, cvWaiter);    // waits with signal 12 blocked
  forkId(2, lockWaiter);  // lock wait under the convention
  forkId(3, acquirer);    // lock wait with every signal blocked
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_EQ(timeoutListLength(), 2);
  for (int i = 0; i < 4; i++) deliver(gIds[i], 12);
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_EQ(res[0], -4);
  ZT_CHECK_EQ(ZT_CountSignals::count[12], 2);  // handled by a and c, before their waits returned
  ZT_CHECK_EQ(res[1], 99);
  ZT_CHECK_EQ(res[2], -4);
  ZT_CHECK_EQ(res[3], 99);
  ZT_CHECK_STREQ(queue(&pvt(&cv)->cv_tq), "b");
  ZT_CHECK_STREQ(queue(&pvt(&ml)->ml_tq), "d");
  ZT_CHECK_EQ(timeoutListLength(), 1);
  ZT_CHECK_EQ(gIds[1]->tfd_sigpending, 1u << 12);
  // Another signal that b's wait does not block ends it; its mask is back.
  deliver(gIds[1], 13);
  zt_Join(gIds[1]);
  ZT_CHECK_EQ(res[1], -4);
  ZT_CHECK_EQ(maskAfter[1], 0);
  ZT_CHECK_EQ(timeoutListLength(), 0);
  ZOT_Th_ML_Release(&ml);
  zt_Join(gIds[3]);
  ZT_CHECK_EQ(res[3], 0);
  // b and d handled their signals once their waits gave back their masks.
  ZT_CHECK_EQ(ZT_CountSignals::count[12], 4);
  ZT_CHECK_EQ(ZT_CountSignals::count[13], 1);
  zt_Join(gIds[0]);
  zt_Join(gIds[2]);
}

// ---- wake-up times ----

namespace timed {
ZOT_ERes res = 99;
ZOT_Msec endedAt;
ZOT_Msec wakeup;
ZOT_Th_CV cv;
void waiter(ZOT_Ref id) {
  res = ZOT_Th_CV_Wait(&cv, nullptr, nullptr, wakeup);
  endedAt = ZOT_Th_MsecSinceBoot();
  if (id) gLog.add(idOfRef(id));
}
// Waits with the given wake-up time; returns the number of hand-made ticks
// until the wait ended (0: at once), up to limit.
int ticksUntilEnd(ZOT_Msec w, int limit) {
  res = 99;
  wakeup = w;
  ZOT_Th_TPtr t = zt_Fork(waiter);
  ZOT_Th_T_YieldTo(t);
  int n = 0;
  while (res == 99 && n < limit) {
    zt_Tick();
    n++;
  }
  if (res == 99) ZOT_Th_CV_Broadcast(&cv);
  zt_Join(t);
  return n;
}
}  // namespace timed

ZT_CASE(a_100_ms_wait_ends_at_the_first_tick_at_or_after_its_time) {
  using namespace timed;
  ZOT_Msec start = ZOT_Th_MsecSinceBoot();
  ZT_CHECK_EQ(ticksUntilEnd(ZOT_Th_WakeMsec(100), 10), 2);
  ZT_CHECK_EQ(res, ZOT_ERes_timeout);
  ZOT_Msec took = endedAt - start;
  ZT_CHECK(took >= 100 && took < 150);
  start = ZOT_Th_MsecSinceBoot();
  ZT_CHECK_EQ(ticksUntilEnd(ZOT_Th_WakeMsec(101), 10), 3);
  ZT_CHECK_EQ(endedAt - start, 150);
}

ZT_CASE(wake_up_times_near_the_clocks_wrap_and_long_intervals) {
  using namespace timed;
  const ZOT_Msec saved = ZOT_SigGlue_msecSinceBoot;
  static const struct {
    ZOT_Msec clock, ms, wake;
  } rows[] = {
      {1000, ZOT_Msec_waitForever, ZOT_Msec_waitForever},
      {1000, 0, ZOT_Msec_dontWait},
      {1000, 250, 1250},
      {0xFFFFFF00u, 0xFFu, 0xFFFFFFFEu},  // the sum would mean "for ever"
      {0xFFFFFF00u, 0x100u, 1},           // the sum would mean "already passed"
      {0xFFFFFF00u, 0x101u, 1},
      {5, 0x80000000u, 5 + 0x7FFFFFFFu},  // clamped below 2^31
      {5, 0xFFFFFFFEu, 5 + 0x7FFFFFFFu},
  };
  for (const auto &r : rows) {
    ZOT_SigGlue_msecSinceBoot = r.clock;
    ZT_CHECK_EQ(ZOT_Th_WakeMsec(r.ms), r.wake);
  }
  // Waits whose deadline falls on the wrap end at the tick that reaches it,
  // not at once; a deadline 24.8 days or more ahead is not reached at all.
  static const struct {
    ZOT_Msec clock, ms;
    int ticks;
  } waits[] = {
      {0xFFFFFF9Cu, 99, 2},
      {0xFFFFFF9Cu, 100, 3},
      {0xFFFFFF9Cu, 0x80000000u, 20},
      {0x7FFFFFF0u, 0xF0000000u, 20},
  };
  for (const auto &w : waits) {
    ZOT_SigGlue_msecSinceBoot = w.clock;
    ZT_CHECK_EQ(ticksUntilEnd(ZOT_Th_WakeMsec(w.ms), 20), w.ticks);
    if (w.ticks < 20) ZT_CHECK_EQ(res, ZOT_ERes_timeout);
  }
  // A wake-up time of 0 has always passed, also past 2^31 ms.
  ZOT_SigGlue_msecSinceBoot = 0x90000000u;
  ZT_CHECK_EQ(ticksUntilEnd(ZOT_Msec_dontWait, 5), 0);
  ZT_CHECK_EQ(res, ZOT_ERes_timeout);
  ZOT_SigGlue_msecSinceBoot = saved;
}

ZT_CASE(timeouts_end_in_wake_up_order_later_waiters_first_on_ties) {
  using namespace timed;
  static ZOT_Msec offsets[] = {300, 100, 200, 100};
  static const char *afterTick[] = {"", "", "db", "db", "dbc", "dbc", "dbca"};
  gLog.clear();
  ZOT_Msec now = ZOT_Th_MsecSinceBoot();
  ZOT_Th_TPtr t[4];
  for (int i = 0; i < 4; i++) {
    wakeup = now + offsets[i];
    t[i] = zt_Fork(waiter, idRef((char)('a' + i)));
    ZOT_Th_T_YieldTo(t[i]);
  }
  ZT_CHECK_EQ(timeoutListLength(), 4);
  for (int k = 1; k <= 6; k++) {
    zt_Tick();
    ZT_CHECK_STREQ(gLog.str(), afterTick[k]);
  }
  for (auto x : t) zt_Join(x);
  ZT_CHECK_EQ(timeoutListLength(), 0);
  ZT_CHECK(ZOT_ThPvt_CVQIsEmpty(&cv));
}
