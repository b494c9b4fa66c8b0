// Threads from fork to join: exit codes and values, joins before and after
// exit, passed wake-up times, slot and stack reuse, per-thread data, and
// the per-thread data hooks.
#include <stdint.h>

#include "th/tests/th_test.h"

namespace {

int gToken;
ZOT_Th_CV gHold;  // threads that must stay alive wait here

void returns(ZOT_Ref) {}
void exits(ZOT_Ref) {
  ZOT_Th_Exit(7, &gToken);
  ZT_CHECK(!"ZOT_Th_Exit returned");
}
void waitsForRelease(ZOT_Ref) {
  ZOT_Th_CV_Wait(&gHold, nullptr, nullptr, ZOT_Msec_waitForever);
}
void returnsAfterRelease(ZOT_Ref) { waitsForRelease(nullptr); }
void exitsAfterRelease(ZOT_Ref) {
  waitsForRelease(nullptr);
  exits(nullptr);
}

struct JoinResult {
  ZOT_Th_TPtr t;
  ZOT_ERes res = 99;
  int code = -1;
  ZOT_Ref val = &gToken;
  bool done = false;
};

void joiner(ZOT_Ref d) {
  JoinResult *j = (JoinResult *)d;
  j->res = ZOT_Th_T_Join(j->t, &j->code, &j->val, nullptr, ZOT_Msec_waitForever);
  j->done = true;
}

}  // namespace

ZT_CASE(join_gets_the_exit_code_and_value_before_and_after_exit) {
  // How the body ends x whether the joiners start before the thread has
  // ended x how many join it.
  for (int ending = 0; ending < 2; ending++) {
    for (int joinFirst = 0; joinFirst < 2; joinFirst++) {
      for (int joiners = 1; joiners <= 2; joiners++) {
        void (*body)(ZOT_Ref) = ending ? (joinFirst ? exitsAfterRelease : exits)
                                       : (joinFirst ? returnsAfterRelease : returns);
        int wantCode = ending ? 7 : 0;
        ZOT_Ref wantVal = ending ? &gToken : nullptr;
        ZOT_Th_TPtr t = zt_Fork(body);
        if (!joinFirst) {
          ZOT_Th_T_YieldTo(t);  // runs to its end
          ZT_CHECK(zt_Slot(t) == nullptr);
        }
        JoinResult j[2];
        ZOT_Th_TPtr jt[2];
        for (int k = 0; k < joiners; k++) {
          j[k].t = t;
          jt[k] = zt_Fork(joiner, &j[k]);
        }
        ZOT_Th_T_YieldTo(nullptr);  // the joiners run: they wait, or are done
        for (int k = 0; k < joiners; k++) ZT_CHECK_EQ(j[k].done, !joinFirst);
        if (joinFirst) {
          ZT_CHECK_EQ(zt_Slot(jt[0])->tsd_state, ZOT_ThCtl_State_waitCV);
          ZOT_Th_CV_Notify(&gHold);
        }
        for (int k = 0; k < joiners; k++) {
          zt_Join(jt[k]);
          ZT_CHECK_EQ(j[k].res, 0);
          ZT_CHECK_EQ(j[k].code, wantCode);
          ZT_CHECK(j[k].val == wantVal);
        }
        // A thread can be joined again and again.
        int code = -1;
        ZOT_Ref val = nullptr;
        ZT_CHECK_EQ(ZOT_Th_T_Join(t, &code, &val, nullptr, ZOT_Msec_dontWait), 0);
        ZT_CHECK_EQ(code, wantCode);
        ZT_CHECK(val == wantVal);
      }
    }
  }
}

ZT_CASE(join_and_pause_with_a_passed_or_coming_wake_up_time) {
  ZOT_Th_TPtr t = zt_Fork(waitsForRelease);
  ZOT_Th_T_YieldTo(t);
  int code = 123;
  // Already passed: no wait at all.
  ZT_CHECK_EQ(ZOT_Th_T_Join(t, &code, nullptr, nullptr, ZOT_Msec_dontWait), ZOT_ERes_timeout);
  ZT_CHECK_EQ(ZOT_Th_T_Join(t, &code, nullptr, nullptr, ZOT_Th_MsecSinceBoot()),
              ZOT_ERes_timeout);
  ZT_CHECK_EQ(code, 123);
  ZT_CHECK_EQ(ZOT_Th_Pause(nullptr, ZOT_Msec_dontWait), ZOT_ERes_timeout);
  // The joiner's mask is back as it was.
  ZOT_sigset_t m = 1;
  ZOT_Th_SetSigMask(nullptr, &m);
  ZT_CHECK_EQ(m, 0);
  ZOT_Th_CV_Notify(&gHold);
  zt_Join(t);
}

namespace pausing {
ZOT_ERes res = 99;
ZOT_Msec endedAt;
ZOT_Msec wakeup;
const ZOT_sigset_t *mask;
void body(ZOT_Ref) {
  res = ZOT_Th_Pause(mask, wakeup);
  endedAt = ZOT_Th_MsecSinceBoot();
}
}  // namespace pausing

ZT_CASE(pause_ends_at_its_wake_up_time_or_never) {
  using namespace pausing;
  res = 99;
  mask = nullptr;
  wakeup = ZOT_Th_WakeMsec(120);
  ZOT_Msec start = ZOT_Th_MsecSinceBoot();
  ZOT_Th_TPtr t = zt_Fork(body);
  ZOT_Th_T_YieldTo(t);
  zt_Tick(2);  // 100 ms: not yet
  ZT_CHECK_EQ(res, 99);
  zt_Tick();  // 150 ms: the first tick at or after the wake-up time
  ZT_CHECK_EQ(res, ZOT_ERes_timeout);
  ZT_CHECK_EQ(endedAt - start, 150);
  zt_Join(t);

  // Every signal blocked and no wake-up time: ticks and signals do not end
  // it.  The thread stays paused for the rest of the run.
  res = 99;
  mask = &ZOT_sigset_t_readonlyFull;
  wakeup = ZOT_Msec_waitForever;
  t = zt_Fork(body);
  ZOT_Th_T_YieldTo(t);
  zt_Tick(5);
  ZOT_sigset_t sig = 1u << 12;
  ZOT_ThCrSec_EnterSys();
  ZT_CHECK_EQ(ZOT_ThPvt_DeliverSigs(t, &sig), 0);
  ZOT_ThCrSec_ExitSys();
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_EQ(res, 99);
  ZT_CHECK_EQ(zt_Slot(t)->tsd_state, ZOT_ThCtl_State_waitCV);
  ZT_CHECK_EQ(t->tfd_sigpending, 1u << 12);
}

namespace reuse {
ZOT_ThPvt_SlotDataRep *slot;
uintptr_t local;  // where a local of the body lay
void body(ZOT_Ref) {
  char here;
  slot = zt_Self();
  local = (uintptr_t)&here;
}
}  // namespace reuse

ZT_CASE(an_exited_threads_slot_and_stack_serve_the_next_fork) {
  using namespace reuse;
  ZOT_Th_TPtr a = zt_Fork(body);
  zt_Join(a);
  ZOT_ThPvt_SlotDataRep *aSlot = slot;
  uintptr_t aLocal = local;
  ZOT_Th_TPtr b = zt_Fork(body);
  ZT_CHECK(zt_Slot(b) == aSlot);
  zt_Join(b);
  ZT_CHECK(slot == aSlot);
  ZT_CHECK(local == aLocal);
  ZT_CHECK(local >= (uintptr_t)aSlot->tsd_stk && local < (uintptr_t)aSlot->tsd_stkInitial);
  ZT_CHECK(b != a);
  // The most recently freed slot is taken first.
  ZOT_Th_TPtr c = zt_Fork(waitsForRelease), d = zt_Fork(waitsForRelease);
  ZOT_ThPvt_SlotDataRep *cSlot = zt_Slot(c), *dSlot = zt_Slot(d);
  ZT_CHECK(cSlot != dSlot);
  ZOT_Th_T_YieldTo(nullptr);
  ZOT_Th_CV_Broadcast(&gHold);
  zt_Join(c);
  zt_Join(d);
  ZOT_Th_TPtr e = zt_Fork(returns);
  ZT_CHECK(zt_Slot(e) == dSlot);
  zt_Join(e);
}

namespace data {
int *errnoAddr[2];
ZOT_sigset_t blocked[2] = {1, 1}, pending[2] = {1, 1};
ZOT_Th_Pri pri[2];
ZOT_Th_TPtr parent[2];
void body(ZOT_Ref d) {
  intptr_t i = (intptr_t)d;
  errnoAddr[i] = ZOT_GetErrnoAddress();
  ZOT_Th_SetSigMask(nullptr, &blocked[i]);
  pending[i] = ZOT_Th_CurrThread()->tfd_sigpending;
  pri[i] = zt_Pri();
  parent[i] = ZOT_Th_CurrThread()->tfd_parent;
}
}  // namespace data

ZT_CASE(a_new_thread_has_its_own_errno_no_blocked_signals_and_its_creators_priority) {
  using namespace data;
  ZOT_sigset_t all = ZOT_sigset_t_readonlyFull, old;
  ZOT_Th_SetSigMask(&all, &old);
  zt_SetPri(5);
  ZOT_Th_TPtr t0 = zt_Fork(body, (ZOT_Ref)0);
  zt_SetPri(4);
  ZOT_Th_TPtr t1 = zt_Fork(body, (ZOT_Ref)1);
  zt_Join(t0);
  zt_Join(t1);
  ZOT_Th_SetSigMask(&old, nullptr);
  ZT_CHECK(errnoAddr[0] != errnoAddr[1]);
  ZT_CHECK(errnoAddr[0] == &t0->tfd_td.td__errno);
  ZT_CHECK(ZOT_GetErrnoAddress() == &ZOT_Th_CurrThread()->tfd_td.td__errno);
  for (int i = 0; i < 2; i++) {
    ZT_CHECK_EQ(blocked[i], 0);
    ZT_CHECK_EQ(pending[i], 0);
    ZT_CHECK(parent[i] == ZOT_Th_CurrThread());
  }
  ZT_CHECK_EQ(pri[0], 5);
  ZT_CHECK_EQ(pri[1], 4);
  ZT_CHECK_EQ(t0->tfd_td.td__errno, 0);
}

namespace hooks {
ZT_Log log;
int failAt = -1;  // 0 sig, 1 io, 2 emu, 3 prop
ZOT_ThData_TRep *seen;
ZOT_ERes create(int stage, ZOT_ThData_TRep *td) {
  log.add((char)('0' + stage));
  seen = td;
  return stage == failAt ? -12 : 0;
}
ZOT_ERes sigC(ZOT_ThData_TRep *td) { return create(0, td); }
ZOT_ERes ioC(ZOT_ThData_TRep *td) { return create(1, td); }
ZOT_ERes emuC(ZOT_ThData_TRep *td) { return create(2, td); }
ZOT_ERes propC(ZOT_ThData_TRep *td) { return create(3, td); }
void destroy(char c, ZOT_ThData_TRep *td) {
  log.add(c);
  log.add(td ? (td == seen ? '+' : '?') : '-');
}
void sigD(ZOT_ThData_TRep *td) { destroy('s', td); }
void ioD(ZOT_ThData_TRep *td) { destroy('i', td); }
void emuD(ZOT_ThData_TRep *td) { destroy('e', td); }
void propD(ZOT_ThData_TRep *td) { destroy('p', td); }
}  // namespace hooks

ZT_CASE(data_hooks_run_in_order_and_a_failed_create_undoes_the_fork) {
  using namespace hooks;
  ZOT_ERes (*savedC[4])(ZOT_ThData_TRep *) = {
      ZOT_ThDataGlue_sigDataCreate, ZOT_ThDataGlue_ioDataCreate, ZOT_ThDataGlue_emuIDataCreate,
      ZOT_ThDataGlue_propDataCreate};
  void (*savedD[4])(ZOT_ThData_TRep *) = {ZOT_ThDataGlue_sigDataDestroy,
                                          ZOT_ThDataGlue_ioDataDestroy,
                                          ZOT_ThDataGlue_emuDataDestroy,
                                          ZOT_ThDataGlue_propDataDestroy};
  ZOT_ThDataGlue_sigDataCreate = sigC;
  ZOT_ThDataGlue_ioDataCreate = ioC;
  ZOT_ThDataGlue_emuIDataCreate = emuC;
  ZOT_ThDataGlue_propDataCreate = propC;
  ZOT_ThDataGlue_sigDataDestroy = sigD;
  ZOT_ThDataGlue_ioDataDestroy = ioD;
  ZOT_ThDataGlue_emuDataDestroy = emuD;
  ZOT_ThDataGlue_propDataDestroy = propD;

  // Success: creates in the creator, destroys at exit with null.
  failAt = -1;
  log.clear();
  ZOT_Th_TPtr t = zt_Fork(returns);
  ZT_CHECK_STREQ(log.str(), "0123");
  ZT_CHECK(seen == &t->tfd_td);
  log.clear();
  zt_Join(t);
  ZT_CHECK_STREQ(log.str(), "p-e-i-s-");

  // A failing create: the stages up to it are destroyed, newest first, with
  // the new thread's data, and its slot goes back for the next fork.
  static const struct {
    int failAt;
    const char *log;
  } rows[] = {
      {0, "0s+"},
      {1, "01i+s+"},
      {2, "012e+i+s+"},
      {3, "0123p+e+i+s+"},
  };
  ZOT_Th_TPtr keep = zt_Fork(waitsForRelease);  // a slot of its own
  (void)keep;
  ZOT_Th_TPtr probe = zt_Fork(returns);
  ZOT_ThPvt_SlotDataRep *freeSlot = zt_Slot(probe);
  failAt = -1;
  zt_Join(probe);
  for (const auto &r : rows) {
    failAt = r.failAt;
    log.clear();
    ZT_CHECK(ZOT_Th_Fork(returns, nullptr) == nullptr);
    ZT_CHECK_STREQ(log.str(), r.log);
    ZT_CHECK(ZOT_ThPvtImpl_availQ.tq_tl && ZOT_ThPvtImpl_availQ.tq_tl->tsd_next == freeSlot);
  }
  failAt = -1;
  ZOT_ThDataGlue_sigDataCreate = savedC[0];
  ZOT_ThDataGlue_ioDataCreate = savedC[1];
  ZOT_ThDataGlue_emuIDataCreate = savedC[2];
  ZOT_ThDataGlue_propDataCreate = savedC[3];
  ZOT_ThDataGlue_sigDataDestroy = savedD[0];
  ZOT_ThDataGlue_ioDataDestroy = savedD[1];
  ZOT_ThDataGlue_emuDataDestroy = savedD[2];
  ZOT_ThDataGlue_propDataDestroy = savedD[3];
  ZOT_Th_TPtr again = zt_Fork(returns);
  ZT_CHECK(zt_Slot(again) == freeSlot);
  zt_Join(again);
  ZOT_Th_CV_Broadcast(&gHold);
  zt_Join(keep);
}

ZT_CASE(frame_and_stack_guesses) {
  unsigned long frame = ZOT_Th_GuessFrameBytes(nullptr);
  ZT_CHECK(frame > 0 && frame < 512);
  char here;
  ZT_CHECK(ZOT_Th_GuessFrameBytes(&here) < 512);
  unsigned long left = ZOT_Th_GuessRemainingStackBytes(nullptr);
  ZOT_ThPvt_SlotDataRep *s = zt_Self();
  ZT_CHECK(left > 0 && left < s->tsd_stkBytes - 4096);
  ZT_CHECK(ZOT_Th_EnoughStackBytes(left / 2));
  ZT_CHECK(!ZOT_Th_EnoughStackBytes(left + 4096));
}
