// Exclusive modes and thread information, with clock ticks made by hand
// (the program runs with "-noclock").
#include <errno.h>

#include "sig/tests/sig_test.h"
#include "zot/thctl.h"

extern "C" {
void st_HoldPatterns(unsigned long seed, volatile long *stop);
void st_HoldR15Across(unsigned long seed, void (*fn)(void));
}

namespace {

ZT_Log gLog;

void logBody(ZOT_Ref id) { gLog.add((char)(intptr_t)id); }

ZOT_Ref id(char c) { return (ZOT_Ref)(intptr_t)c; }

ZOT_ERes setMode(ZOT_ThCtl_ExclusiveMode m) {
  return ZOT_ThCtl_SetExclusiveMode(m, nullptr, ZOT_Msec_waitForever);
}

// Forks a thread at priority p (the caller's priority is kept).
ZOT_Th_TPtr forkAt(ZOT_Th_Pri p, void (*body)(ZOT_Ref), ZOT_Ref data) {
  ZOT_Th_Pri old = st_Pri();
  ZOT_ThCrSec_EnterSys();
  st_SetPri(p);
  ZOT_Th_TPtr t = zt_Fork(body, data);
  st_SetPri(old);
  ZOT_ThCrSec_ExitSys();
  return t;
}

// A fork whose thread is exempt from modes 1 and 2 from its first run on.
ZOT_Th_TPtr forkExempt(void (*body)(ZOT_Ref), ZOT_Ref data = nullptr) {
  ZOT_ThCrSec_EnterSys();
  ZOT_Th_TPtr t = zt_Fork(body, data);
  ZOT_ThPvt_SlotOf(t)->tsd_ignoreRunExclusive = 1;
  ZOT_ThCrSec_ExitSys();
  return t;
}

}  // namespace

ZT_CASE(stop_all_holds_back_a_higher_priority_thread_until_mode_0) {
  gLog.clear();
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_stopAll), 0);
  ZT_CHECK_EQ(ZOT_ThCtl_GetExclusiveMode(), ZOT_ThCtl_ExclusiveMode_stopAll);
  ZOT_Th_TPtr t = forkAt(6, logBody, id('h'));
  ZOT_Th_T_YieldTo(t);
  ZOT_Th_T_YieldTo(nullptr);
  st_Tick(2);
  ZT_CHECK_STREQ(gLog.str(), "");
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_null), 0);
  // Giving the mode up lets the more deserving thread run at once.
  ZT_CHECK_STREQ(gLog.str(), "h");
  ZT_CHECK_EQ(st_Join(t), 0);
  ZT_CHECK_EQ(ZOT_ThCtl_GetExclusiveMode(), ZOT_ThCtl_ExclusiveMode_null);
}

namespace exempt {
volatile long stop;
void spinner(ZOT_Ref c) {
  while (!stop) {
    gLog.add((char)(intptr_t)c);
    st_Tick();
  }
}
void exemptSpinner(ZOT_Ref c) {
  ZOT_ThCtl_SetIgnoreRunExclusive(1);
  spinner(c);
}
}  // namespace exempt

ZT_CASE(stop_normal_lets_exempt_threads_run) {
  using namespace exempt;
  struct Row {
    ZOT_ThCtl_ExclusiveMode mode;
    const char *want;  // what the two spinners log while the holder ticks
  };
  static const Row rows[] = {{ZOT_ThCtl_ExclusiveMode_stopNormal, "e"},
                             {ZOT_ThCtl_ExclusiveMode_stopWriters, "e"},
                             {ZOT_ThCtl_ExclusiveMode_stopAll, ""}};
  for (const Row &r : rows) {
    gLog.clear();
    stop = 0;
    ZOT_Th_TPtr n = zt_Fork(spinner, id('n'));
    ZOT_Th_TPtr e = zt_Fork(exemptSpinner, id('e'));
    ZOT_Th_T_YieldTo(e);  // the exempt one sets its flag and ticks back
    ZOT_Th_T_YieldTo(n);  // the other logs and ticks back
    gLog.clear();
    ZT_CHECK_EQ(setMode(r.mode), 0);
    ZT_CHECK_EQ(ZOT_ThCtl_GetExclusiveMode(), r.mode);
    // Each tick of the holder hands the processor on round robin; only
    // the threads the mode accepts take it.
    for (int i = 0; i < 3; i++) {
      st_Tick();
      gLog.add('.');
    }
    char want[16];
    int k = 0;
    for (int i = 0; i < 3; i++) {
      for (const char *p = r.want; *p; p++) want[k++] = *p;
      want[k++] = '.';
    }
    want[k] = 0;
    ZT_CHECK_STREQ(gLog.str(), want);
    stop = 1;
    ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_null), 0);
    st_Join(n);
    st_Join(e);
  }
}

namespace others {
ZOT_ThCtl_ExclusiveMode seen = (ZOT_ThCtl_ExclusiveMode)99;
void body(ZOT_Ref) { seen = ZOT_ThCtl_GetExclusiveMode(); }
ZOT_ERes res = 99;
void tryBody(ZOT_Ref) {
  // Already passed: the answer comes at once, without waiting.
  res = ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode_stopNormal, nullptr,
                                   ZOT_Msec_dontWait);
}
}  // namespace others

ZT_CASE(the_mode_is_the_holders_alone) {
  ZT_CHECK_EQ(ZOT_ThCtl_SetExclusiveMode((ZOT_ThCtl_ExclusiveMode)4, nullptr, 0), -EINVAL);
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_stopNormal), 0);
  ZOT_Th_TPtr t = forkExempt(others::body);
  ZT_CHECK_EQ(st_Join(t), 0);
  ZT_CHECK_EQ(others::seen, ZOT_ThCtl_ExclusiveMode_null);
  // The holder may change its mode without giving it up.
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_stopWriters), 0);
  ZT_CHECK_EQ(ZOT_ThCtl_GetExclusiveMode(), ZOT_ThCtl_ExclusiveMode_stopWriters);
  t = forkExempt(others::tryBody);
  ZT_CHECK_EQ(st_Join(t), 0);
  ZT_CHECK_EQ(others::res, ZOT_ERes_timeout);
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_null), 0);
  ZT_CHECK(ZOT_ThCtlImpl_xHolder == nullptr);
}

namespace leaver {
void body(ZOT_Ref) { setMode(ZOT_ThCtl_ExclusiveMode_stopWriters); }
}  // namespace leaver

ZT_CASE(a_holder_that_exits_gives_its_mode_up) {
  gLog.clear();
  ZOT_ThCtl_SetIgnoreRunExclusive(1);
  ZOT_Th_TPtr h = zt_Fork(leaver::body);
  ZT_CHECK_EQ(st_Join(h), 0);
  ZOT_ThCtl_SetIgnoreRunExclusive(0);
  ZT_CHECK_EQ(ZOT_ThCtlImpl_xMode, ZOT_ThCtl_ExclusiveMode_null);
  if (ZOT_ThCtlImpl_xMode != ZOT_ThCtl_ExclusiveMode_null) {
    // Nothing else would run again: take the mode back by hand.
    ZOT_ThCrSec_EnterSys();
    ZOT_ThGlue_runExclusive = 0;
    ZOT_ThCtlImpl_xHolder = nullptr;
    ZOT_ThCtlImpl_xMode = ZOT_ThCtl_ExclusiveMode_null;
    ZOT_ThCrSec_ExitSys();
    return;
  }
  // A thread without exemption runs again.
  ZOT_Th_TPtr t = zt_Fork(logBody, id('r'));
  ZT_CHECK_EQ(st_Join(t), 0);
  ZT_CHECK_STREQ(gLog.str(), "r");
  // And another thread can take a mode.
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_stopNormal), 0);
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_null), 0);
}

namespace waiters {
ZOT_ERes res[2];
void noteSig(int, ZOT_Ref, ZOT_Ref) {}
void body(ZOT_Ref i) {
  ZOT_Sig_ActionRep a = {noteSig, nullptr, 0, 0};
  ZOT_Th_SetSigAction(12, &a, nullptr);
  res[(intptr_t)i] = ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode_stopWriters,
                                                &ZOT_sigset_t_readonlyEmpty,
                                                ZOT_Msec_waitForever);
  if (res[(intptr_t)i] == 0) setMode(ZOT_ThCtl_ExclusiveMode_null);
}
}  // namespace waiters

ZT_CASE(a_waiter_that_fails_after_the_release_leaves_the_others_woken) {
  using namespace waiters;
  res[0] = res[1] = 99;
  ZOT_ThCtl_SetIgnoreRunExclusive(1);
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_stopWriters), 0);
  ZOT_Th_TPtr w0 = forkExempt(body, (ZOT_Ref)0);
  ZOT_Th_TPtr w1 = forkExempt(body, (ZOT_Ref)1);
  ZOT_Th_T_YieldTo(w0);
  ZOT_Th_T_YieldTo(w1);  // both wait for the mode, w0 first
  ZT_CHECK_EQ(setMode(ZOT_ThCtl_ExclusiveMode_null), 0);
  // The first one woken then finds the lock held and a signal pending, and
  // gives up with -4.
  ZOT_Th_ML_Acquire(&ZOT_ThCtlImpl_xLock);
  ZOT_sigset_t s = st_Bit(12);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(w0, &s), 0);
  ZOT_Th_T_YieldTo(w0);
  ZOT_Th_T_YieldTo(w1);
  ZOT_Th_ML_Release(&ZOT_ThCtlImpl_xLock);
  ZT_CHECK_EQ(st_Join(w0), 0);
  ZT_CHECK_EQ(st_Join(w1), 0);
  ZT_CHECK_EQ(res[0], -EINTR);
  ZT_CHECK_EQ(res[1], 0);
  ZOT_ThCtl_SetIgnoreRunExclusive(0);
}

// ---- thread information ----

namespace info {
ZOT_Th_CV cv;
void waitBody(ZOT_Ref) {
  ZOT_sigset_t m = st_Bit(3);
  ZOT_Th_CV_Wait(&cv, nullptr, &m, 12345);
}
void quick(ZOT_Ref) {}
}  // namespace info

ZT_CASE(thread_information) {
  using namespace info;
  ZOT_ThCtl_TInfoRep ti;
  ZOT_Th_TPtr w = zt_Fork(waitBody);
  ZOT_Th_T_YieldTo(w);
  ZT_CHECK_EQ(ZOT_ThCtl_GetInfo(w, &ti), 0);
  ZT_CHECK_EQ(ti.ti_state, ZOT_ThCtl_State_waitCV);
  ZT_CHECK(ti.ti_waitInfo.tiw_cvInfo.tiwc_cv == &cv);
  ZT_CHECK_EQ(ti.ti_waitInfo.tiw_cvInfo.tiwc_sigMask, st_Bit(3));
  ZT_CHECK_EQ(ti.ti_waitInfo.tiw_cvInfo.tiwc_wakeup, 12345);
  ZT_CHECK_EQ(ti.ti_pri, st_Pri());
  ZOT_ThPvt_SlotDataRep *s = ZOT_ThPvt_SlotOf(w);
  ZT_CHECK(ti.ti_stkHi == s->tsd_stkInitial);
  ZT_CHECK(ti.ti_stkLow == s->tsd_mdContext[0] && ti.ti_stkLim == ti.ti_stkLow);
  ZT_CHECK((char *)ti.ti_stkLow > s->tsd_stk && ti.ti_stkLow < ti.ti_stkHi);
  ZT_CHECK(ti.ti_frame.frame_pc == s->tsd_mdContext[1]);
  ZT_CHECK(ti.ti_mdContext == s->tsd_mdContext);
  ZT_CHECK_EQ(ti.ti_mdContextBytes, 2 * sizeof(void *));

  // The other threads: the idle thread, w, and any the runtime keeps.
  ZOT_Th_TPtr list[16] = {};
  long n = ZOT_ThCtl_GetThreads(nullptr, 0);
  ZT_CHECK(n >= 2 && n <= 16);
  ZT_CHECK_EQ(ZOT_ThCtl_GetThreads(list, 16), n);
  bool sawW = false, sawSelf = false;
  for (long i = 0; i < n && i < 16; i++) {
    sawW |= list[i] == w;
    sawSelf |= list[i] == ZOT_Th_CurrThread();
  }
  ZT_CHECK(sawW && !sawSelf);
  for (auto &e : list) e = nullptr;
  ZT_CHECK_EQ(ZOT_ThCtl_GetThreads(list, 1), n);
  ZT_CHECK(list[0] != nullptr && list[1] == nullptr);
  ZT_CHECK_EQ(ZOT_ThCtl_GetThreads(nullptr, 1), -EFAULT);

  // The caller itself: its saved stack pointer lies below this frame.
  int here;
  ZT_CHECK_EQ(ZOT_ThCtl_GetInfo(nullptr, &ti), 0);
  ZT_CHECK_EQ(ti.ti_state, ZOT_ThCtl_State_ready);
  ZT_CHECK((char *)ti.ti_stkLow < (char *)&here && (char *)&here < (char *)ti.ti_stkHi);

  ZOT_Th_CV_Notify(&cv);
  st_Join(w);
  ti.ti_state = ZOT_ThCtl_State_null;
  ZT_CHECK_EQ(ZOT_ThCtl_GetInfo(w, &ti), 0);
  ZT_CHECK_EQ(ti.ti_state, ZOT_ThCtl_State_finished);
  ZT_CHECK_EQ(ZOT_ThCtl_SetInfo(w, &ti), -ENOSYS);
}

namespace held {
volatile long stop;
unsigned long seed;
void preempted(ZOT_Ref) { st_HoldPatterns(seed, &stop); }
void yieldBack() { ZOT_Th_T_YieldTo(nullptr); }
void yielding(ZOT_Ref) { st_HoldR15Across(seed, yieldBack); }

// Whether the word w lies, aligned, in [lo, hi).
bool found(void *lo, void *hi, unsigned long w) {
  for (unsigned long *p = (unsigned long *)(((uintptr_t)lo + 7) & ~(uintptr_t)7);
       p < (unsigned long *)hi; p++)
    if (*p == w) return true;
  return false;
}
}  // namespace held

ZT_CASE(registers_of_a_suspended_thread_lie_in_its_reported_stack_range) {
  using namespace held;
  ZOT_ThCtl_TInfoRep ti;
  // Preempted by a tick: r15 and xmm7 were saved by the host on the
  // thread's own stack.
  seed = 0x3c3c3c3c00000000ul ^ (unsigned long)ZOT_Th_MsecSinceBoot();
  stop = 0;
  ZOT_Th_TPtr t = zt_Fork(preempted);
  ZOT_Th_T_YieldTo(t);
  ZT_CHECK_EQ(ZOT_ThCtl_GetInfo(t, &ti), 0);
  ZT_CHECK_EQ(ti.ti_state, ZOT_ThCtl_State_ready);
  ZT_CHECK(found(ti.ti_stkLow, ti.ti_stkHi, seed ^ 0x5a5a));
  ZT_CHECK(found(ti.ti_stkLow, ti.ti_stkHi, seed ^ 0xa5a5));
  ZT_CHECK(!found(ti.ti_stkLow, ti.ti_stkHi, seed ^ 0x7777));
  stop = 1;
  st_Join(t);
  // Suspended by its own yield: r15 was pushed by the switch.
  seed ^= 0x10000;
  t = zt_Fork(yielding);
  ZOT_Th_T_YieldTo(t);
  ZT_CHECK_EQ(ZOT_ThCtl_GetInfo(t, &ti), 0);
  ZT_CHECK(found(ti.ti_stkLow, ti.ti_stkHi, seed ^ 0x5a5a));
  st_Join(t);
}
