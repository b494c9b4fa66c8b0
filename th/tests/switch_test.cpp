// The switch and the scheduler: what a suspended thread keeps, the
// current-thread table, priorities, yields, hand-made clock ticks and the
// critical section's deferred yield.
#include <errno.h>
#include <fenv.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include "th/tests/th_test.h"

extern "C" {
void zt_RunWithPatterns(void (*fn)(void *), void *arg, unsigned long seed, unsigned long out[6]);
unsigned zt_X87CW(void);
unsigned zt_MXCSR(void);
}

namespace {

ZT_Log gLog;
ZOT_Th_TPtr gMain;

void logBody(ZOT_Ref id) { gLog.add((char)(intptr_t)id); }

ZOT_Ref idRef(char c) { return (ZOT_Ref)(intptr_t)c; }

// Forks one thread per entry of pris, each at that priority, logging ids
// 'a', 'b', ... with body; the forks and priority changes happen inside one
// critical section, and at its end the caller drops to priority 1, below
// all of them, so they run in the scheduler's order.  Then the caller goes
// back to priority 4 and joins them.
void runAtPriorities(const ZOT_Th_Pri *pris, int n, void (*body)(ZOT_Ref)) {
  ZOT_Th_TPtr t[8];
  ZOT_ThCrSec_EnterSys();
  for (int i = 0; i < n; i++) {
    zt_SetPri(pris[i]);
    t[i] = zt_Fork(body, idRef((char)('a' + i)));
  }
  zt_SetPri(ZOT_Th_Pri_readonlyIdle);
  ZOT_ThCrSec_ExitSys();
  zt_SetPri(ZOT_Th_Pri_readonlyUserNormal);
  for (int i = 0; i < n; i++) zt_Join(t[i]);
}

}  // namespace

// ---- what a suspended thread keeps ----

namespace regs {
ZOT_Th_TPtr other;
unsigned long otherOut[6];
void yieldToOther(void *) { ZOT_Th_T_YieldTo(other); }
void yieldToMain(void *) { ZOT_Th_T_YieldTo(gMain); }
void otherBody(ZOT_Ref) {
  zt_RunWithPatterns(yieldToMain, nullptr, 0x2222000000000000ul, otherOut);
}
}  // namespace regs

ZT_CASE(callee_saved_registers_survive_a_switch) {
  using namespace regs;
  gMain = ZOT_Th_CurrThread();
  other = zt_Fork(otherBody);
  unsigned long out[6];
  // The other thread loads its own patterns and switches back while this
  // thread's are suspended.
  zt_RunWithPatterns(yieldToOther, nullptr, 0x1111000000000000ul, out);
  for (int i = 0; i < 6; i++) ZT_CHECK_EQ(out[i], 0x1111000000000000ul + i + 1);
  zt_Join(other);
  for (int i = 0; i < 6; i++) ZT_CHECK_EQ(otherOut[i], 0x2222000000000000ul + i + 1);
}

namespace fp {
ZOT_Th_TPtr other;
int roundAtStart, roundAfterSwitch;
unsigned cwAtStart, mxAtStart, cwAfter, mxAfter;
unsigned rc87(unsigned cw) { return (cw >> 10) & 3; }
unsigned rcSSE(unsigned mx) { return (mx >> 13) & 3; }
void body(ZOT_Ref) {
  roundAtStart = fegetround();
  cwAtStart = zt_X87CW();
  mxAtStart = zt_MXCSR();
  fesetround(FE_DOWNWARD);
  ZOT_Th_T_YieldTo(gMain);
  roundAfterSwitch = fegetround();
  cwAfter = zt_X87CW();
  mxAfter = zt_MXCSR();
  fesetround(FE_TONEAREST);
}
}  // namespace fp

ZT_CASE(floating_point_control_is_per_thread) {
  using namespace fp;
  gMain = ZOT_Th_CurrThread();
  fesetround(FE_UPWARD);
  other = zt_Fork(body);
  ZOT_Th_T_YieldTo(other);
  // This thread's mode is back after the other set its own.
  ZT_CHECK_EQ(fegetround(), FE_UPWARD);
  ZT_CHECK_EQ(rc87(zt_X87CW()), 2);
  ZT_CHECK_EQ(rcSSE(zt_MXCSR()), 2);
  // A new thread starts with the default mode, not its creator's.
  ZT_CHECK_EQ(roundAtStart, FE_TONEAREST);
  ZT_CHECK_EQ(rc87(cwAtStart), 0);
  ZT_CHECK_EQ(rcSSE(mxAtStart), 0);
  zt_Join(other);
  ZT_CHECK_EQ(roundAfterSwitch, FE_DOWNWARD);
  ZT_CHECK_EQ(rc87(cwAfter), 1);
  ZT_CHECK_EQ(rcSSE(mxAfter), 1);
  ZT_CHECK_EQ(fegetround(), FE_UPWARD);
  fesetround(FE_TONEAREST);
}

namespace err {
ZOT_Th_TPtr other;
int atStart = -1, afterSwitch = -1;
void body(ZOT_Ref) {
  atStart = errno;
  errno = ERANGE;
  ZOT_Th_T_YieldTo(gMain);
  afterSwitch = errno;
}
}  // namespace err

ZT_CASE(host_errno_does_not_leak_between_threads) {
  using namespace err;
  gMain = ZOT_Th_CurrThread();
  other = zt_Fork(body);
  errno = EDOM;
  ZOT_Th_T_YieldTo(other);
  ZT_CHECK_EQ(errno, EDOM);
  zt_Join(other);
  ZT_CHECK_EQ(atStart, 0);
  ZT_CHECK_EQ(afterSwitch, ERANGE);
}

// ---- the current-thread table ----

namespace curr {
ZOT_ThPvt_SlotDataRep *seen;
ZOT_Th_CV hold;
void body(ZOT_Ref) {
  seen = zt_Self();
  ZOT_Th_CV_Wait(&hold, nullptr, nullptr, ZOT_Msec_waitForever);
}

// The table names s for the first and the last byte of every page of its
// stack.
int wrongPages(ZOT_ThPvt_SlotDataRep *s) {
  int wrong = 0;
  for (char *p = s->tsd_stk; p < s->tsd_stk + s->tsd_stkBytes; p += 4096)
    if (ZOT_ThCurr_GetSlotDataFromSP(p) != s || ZOT_ThCurr_GetSlotDataFromSP(p + 4095) != s)
      wrong++;
  return wrong;
}

// A host call reports EFAULT when it is given an address it may not read.
bool readable(const void *p) {
  int fds[2];
  ZOT_ThCrSec_EnterSys();
  bool ok = pipe(fds) == 0;
  bool r = ok && write(fds[1], p, 1) == 1;
  if (ok) {
    close(fds[0]);
    close(fds[1]);
  }
  ZOT_ThCrSec_ExitSys();
  return r;
}
}  // namespace curr

ZT_CASE(current_thread_table_covers_every_stack_page) {
  using namespace curr;
  ZOT_Th_TPtr t = zt_Fork(body);
  ZOT_Th_T_YieldTo(t);
  ZOT_ThPvt_SlotDataRep *s = zt_Slot(t);
  ZT_CHECK(seen == s);
  ZOT_ThPvt_SlotDataRep *slots[] = {zt_Self(), s, &ZOT_ThPvt_dummySlotData};
  for (ZOT_ThPvt_SlotDataRep *x : slots) ZT_CHECK_EQ(wrongPages(x), 0);
  ZOT_ThPvt_SlotDataRep *mapped[] = {zt_Self(), s};
  for (ZOT_ThPvt_SlotDataRep *x : mapped) {
    ZT_CHECK_EQ((uintptr_t)x->tsd_stk % 4096, 0);
    ZT_CHECK_EQ(x->tsd_stkBytes % 4096, 0);
    ZT_CHECK(x->tsd_stkBytes >= (unsigned long)ZOT_ThPvtImpl_bytesPerStack);
    ZT_CHECK(x->tsd_stkInitial == x->tsd_stk + x->tsd_stkBytes);
    // Below each stack lies a guard page that is in no thread's stack and
    // may not be touched.
    ZT_CHECK(ZOT_ThCurr_GetSlotDataFromSP(x->tsd_stk - 1) != x);
    ZT_CHECK(!readable(x->tsd_stk - 1));
    ZT_CHECK(readable(x->tsd_stk));
  }
  int local;
  ZT_CHECK(ZOT_ThCurr_GetSlotDataFromSP(&local) == zt_Self());
  ZT_CHECK(ZOT_ThCurr_GetSlotDataFromSP(&ZOT_ThPvt_runQ) == nullptr);
  ZOT_Th_CV_Notify(&hold);
  zt_Join(t);
}

// ---- priorities and yields ----

ZT_CASE(set_priority_results) {
  ZOT_Th_Pri eight = 8, six = 6, four = 4, old = 77;
  ZT_CHECK_EQ(ZOT_Th_SetPri(&eight, &old), -22);
  ZT_CHECK_EQ(old, 77);
  ZT_CHECK_EQ(zt_Pri(), 4);
  ZT_CHECK_EQ(ZOT_Th_SetPri(nullptr, nullptr), 0);
  ZT_CHECK_EQ(ZOT_Th_SetPri(&six, &old), 0);
  ZT_CHECK_EQ(old, 4);
  ZT_CHECK_EQ(zt_Pri(), 6);
  ZT_CHECK_EQ(ZOT_Th_SetPri(&four, &old), 0);
  ZT_CHECK_EQ(old, 6);
}

ZT_CASE(priority_order_is_strict_and_equal_priorities_keep_fork_order) {
  static const struct {
    ZOT_Th_Pri pri[5];
    int n;
    const char *order;
  } rows[] = {
      {{2, 6, 4}, 3, "bca"},
      {{4, 4, 4}, 3, "abc"},
      {{5, 3, 7, 3, 5}, 5, "caebd"},
      {{2, 2, 7, 2}, 4, "cabd"},
  };
  for (const auto &r : rows) {
    gLog.clear();
    runAtPriorities(r.pri, r.n, logBody);
    ZT_CHECK_STREQ(gLog.str(), r.order);
  }
}

namespace ticks {
void body(ZOT_Ref id) {
  for (int i = 0; i < 3; i++) {
    gLog.add((char)(intptr_t)id);
    zt_Tick();  // the clock interrupts this compute-bound thread
  }
}
}  // namespace ticks

ZT_CASE(clock_ticks_slice_equal_priorities_and_never_pass_a_higher_one) {
  static const struct {
    ZOT_Th_Pri pri[2];
    const char *order;
  } rows[] = {
      {{4, 4}, "ababab"},
      {{3, 3}, "ababab"},
      {{6, 4}, "aaabbb"},
      {{2, 4}, "bbbaaa"},
  };
  for (const auto &r : rows) {
    gLog.clear();
    runAtPriorities(r.pri, 2, ticks::body);
    ZT_CHECK_STREQ(gLog.str(), r.order);
  }
}

ZT_CASE(yield_with_and_without_a_partner) {
  gLog.clear();
  // Nothing else at this priority or above: the yield comes back (through
  // the idle thread).
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(gLog.str(), "");

  ZOT_Th_TPtr fin = zt_Fork(logBody, idRef('f'));
  zt_Join(fin);
  ZT_CHECK(zt_Slot(fin) == nullptr);
  gLog.clear();

  // Lower-priority threads: a yield to a finished thread is the ordinary
  // scan and passes them over; a yield to one of them, or a yield to no one
  // in particular, runs it.
  ZOT_Th_TPtr low1, low2, zero;
  ZOT_ThCrSec_EnterSys();
  zt_SetPri(2);
  low1 = zt_Fork(logBody, idRef('1'));
  low2 = zt_Fork(logBody, idRef('2'));
  zt_SetPri(0);
  zero = zt_Fork(logBody, idRef('0'));
  zt_SetPri(4);
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_STREQ(gLog.str(), "");
  ZOT_Th_T_YieldTo(fin);
  ZT_CHECK_STREQ(gLog.str(), "");
  ZOT_Th_T_YieldTo(low2);
  ZT_CHECK_STREQ(gLog.str(), "2");
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(gLog.str(), "21");

  // Priority 0 is below the idle thread: the scan never reaches it, even
  // when this thread drops to idle priority; only the idle thread hands it
  // the processor, when nothing else is ready.
  zt_SetPri(1);
  zt_SetPri(4);
  ZT_CHECK_STREQ(gLog.str(), "21");
  zt_Join(zero);
  ZT_CHECK_STREQ(gLog.str(), "210");
  zt_Join(low1);
  zt_Join(low2);
}

ZT_CASE(lowering_priority_yields_at_the_end_of_the_critical_section) {
  gLog.clear();
  ZOT_Th_TPtr b = zt_Fork(logBody, idRef('b'));
  // Raising never yields.
  zt_SetPri(6);
  ZT_CHECK_STREQ(gLog.str(), "");
  // Lowering below a ready thread yields when the outermost section ends.
  ZOT_ThCrSec_EnterSys();
  zt_SetPri(2);
  ZT_CHECK_STREQ(gLog.str(), "");
  ZT_CHECK(ZOT_ThCrSec_mustYield);
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_STREQ(gLog.str(), "b");
  zt_SetPri(4);
  // Outside a critical section the yield is at once.
  ZOT_Th_TPtr c = zt_Fork(logBody, idRef('c'));
  zt_SetPri(3);
  ZT_CHECK_STREQ(gLog.str(), "bc");
  zt_SetPri(4);
  zt_Join(b);
  zt_Join(c);
}

namespace crsec {
volatile bool stop;
int runs;
void body(ZOT_Ref) {
  while (!stop) {
    runs++;
    ZOT_Th_T_YieldTo(nullptr);
  }
}
}  // namespace crsec

ZT_CASE(ticks_inside_a_critical_section_act_once_at_its_outermost_end) {
  using namespace crsec;
  stop = false;
  runs = 0;
  ZOT_Th_TPtr t = zt_Fork(body);
  ZOT_ThCrSec_EnterSys();
  ZOT_ThCrSec_EnterSys();
  zt_Tick(3);
  ZT_CHECK_EQ(runs, 0);
  ZT_CHECK(ZOT_ThCrSec_mustYield);
  ZT_CHECK(zt_Self()->tsd_deferredAction);
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_EQ(runs, 0);
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_EQ(runs, 1);
  ZT_CHECK(!ZOT_ThCrSec_mustYield);
  // Outside the section a tick switches at once.
  zt_Tick();
  ZT_CHECK_EQ(runs, 2);
  stop = true;
  zt_Join(t);
}

namespace hooks {
ZT_Log order;
ZOT_sigset_t trapsToGive;
void collect(ZOT_sigset_t *traps) {
  ZOT_ThGlue_doCollectSigs = 0;
  *traps = trapsToGive;
  order.add('S');
}
void timeout(ZOT_Ref) {
  ZOT_ThGlue_doCheckTimeout = 0;
  order.add('T');
}
void io(ZOT_Ref) {
  ZOT_ThGlue_doCheckIO = 0;
  order.add('I');
}
void children(ZOT_Ref) {
  ZOT_ThGlue_doCheckChildren = 0;
  order.add('C');
}
}  // namespace hooks

ZT_CASE(switch_runs_the_flagged_checks_in_order) {
  using namespace hooks;
  auto savedTimeout = ZOT_ThGlue_checkTimeout;
  ZOT_ThGlue_collectSigs = collect;
  ZOT_ThGlue_checkTimeout = timeout;
  ZOT_ThGlue_checkIO = io;
  ZOT_ThGlue_checkChildren = children;
  order.clear();
  trapsToGive = 0;
  ZOT_ThGlue_doCheckChildren = 1;
  ZOT_ThGlue_doCheckIO = 1;
  ZOT_ThGlue_doCheckTimeout = 1;
  ZOT_ThGlue_doCollectSigs = 1;
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(order.str(), "STIC");
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(order.str(), "STIC");
  order.clear();
  ZOT_ThGlue_doCheckIO = 1;
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(order.str(), "I");

  // Trap signals collected at a switch go to the thread that was running,
  // which handles them when its critical section ends.
  ZT_CountSignals counting;
  ZOT_Th_TPtr self = ZOT_Th_CurrThread();
  trapsToGive = 1u << 10;
  ZOT_ThCrSec_EnterSys();
  ZOT_ThGlue_doCollectSigs = 1;
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_EQ(self->tfd_sigpending, 1u << 10);
  ZT_CHECK(zt_Self()->tsd_mustCheckSigs);
  ZT_CHECK_EQ(ZT_CountSignals::count[10], 0);
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_EQ(self->tfd_sigpending, 0);
  ZT_CHECK_EQ(ZT_CountSignals::count[10], 1);

  ZOT_ThGlue_collectSigs = nullptr;
  ZOT_ThGlue_checkTimeout = savedTimeout;
  ZOT_ThGlue_checkIO = nullptr;
  ZOT_ThGlue_checkChildren = nullptr;
}

namespace excl {
ZOT_Th_TPtr t[3];
ZOT_Th_CV hold;
char queueSeenByB[16];
char idOf(ZOT_ThPvt_SlotDataRep *s) {
  for (int i = 0; i < 3; i++)
    if (zt_Slot(t[i]) == s) return (char)('a' + i);
  if (s->tsd_tfd == gMain) return 'm';
  return 0;
}
void body(ZOT_Ref id) {
  gLog.add((char)(intptr_t)id);
  if ((char)(intptr_t)id == 'b') zt_QueueIds(&ZOT_ThPvt_runQ[4], idOf, queueSeenByB, sizeof queueSeenByB);
  ZOT_Th_CV_Wait(&hold, nullptr, nullptr, ZOT_Msec_waitForever);
}
ZOT_Bool onlyMainAndB(ZOT_Th_TPtr x) { return x == gMain || x == t[1]; }

volatile sig_atomic_t signalled;
ZOT_Bool mainOnceSignalled(ZOT_Th_TPtr x) { return signalled && x == gMain; }
void onSignal(int) { signalled = 1; }
}  // namespace excl

ZT_CASE(exclusive_check_passes_threads_over_and_moves_them_behind) {
  using namespace excl;
  gMain = ZOT_Th_CurrThread();
  gLog.clear();
  for (int i = 0; i < 3; i++) t[i] = zt_Fork(body, idRef((char)('a' + i)));
  ZOT_ThGlue_checkRunExclusive = onlyMainAndB;
  ZOT_ThGlue_runExclusive = 1;
  ZOT_Th_T_YieldTo(t[0]);  // refused: the scan takes b, passing a over
  ZT_CHECK_STREQ(gLog.str(), "b");
  // a was ahead of b: it now follows c and this thread.
  ZT_CHECK_STREQ(queueSeenByB, "cma");
  ZOT_ThGlue_runExclusive = 0;
  ZOT_ThGlue_checkRunExclusive = ZOT_ThPvtImpl_NullCheckRunExclusive;
  // Choosing this thread passed c over in turn: it now follows a.
  ZOT_Th_T_YieldTo(nullptr);
  ZT_CHECK_STREQ(gLog.str(), "bac");
  ZOT_Th_CV_Broadcast(&hold);
  for (auto x : t) zt_Join(x);
}

ZT_CASE(nothing_to_run_sleeps_in_the_host_until_a_signal) {
  using namespace excl;
  gMain = ZOT_Th_CurrThread();
  struct sigaction sa = {}, old;
  sigset_t usr1, oldMask;
  ZOT_ThCrSec_EnterSys();
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, &old);
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &oldMask);
  raise(SIGUSR1);  // pending until the switch sleeps with signals open
  ZOT_ThCrSec_ExitSys();
  signalled = 0;
  // No thread is acceptable until the signal has been handled.
  ZOT_ThGlue_checkRunExclusive = mainOnceSignalled;
  ZOT_ThGlue_runExclusive = 1;
  ZOT_Th_T_YieldTo(nullptr);
  ZOT_ThGlue_runExclusive = 0;
  ZOT_ThGlue_checkRunExclusive = ZOT_ThPvtImpl_NullCheckRunExclusive;
  ZT_CHECK(signalled);
  ZOT_ThCrSec_EnterSys();
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  ZOT_ThCrSec_ExitSys();
}
