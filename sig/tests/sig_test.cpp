// Runtime signals of threads and the host signal handler, with clock ticks
// made by hand (the program runs with "-noclock"; each tick is a raised
// SIGALRM that goes through the host handler).
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include "sig/sig_pvt.h"
#include "sig/tests/sig_test.h"

extern "C" {
long st_TickSpin(long n, long id, unsigned long seed);
extern long st_lastSpinner;
extern long st_spinTurns[2];
}

namespace {

constexpr ZOT_sigset_t kAll = ZOT_SigPvt_allSigs;

// A handler that counts, and notes the order and the mask it ran with.
struct Rec {
  int count[ZOT_Sig_nSigs];
  ZOT_sigset_t mask[ZOT_Sig_nSigs];
  int order[64];
  int n;
  void reset() { *this = Rec{}; }
};
Rec rec;

void recHandler(int sig, ZOT_Ref, ZOT_Ref) {
  rec.count[sig]++;
  rec.mask[sig] = st_Mask();
  if (rec.n < 64) rec.order[rec.n++] = sig;
}

ZOT_Sig_ActionRep recAction(ZOT_sigset_t mask = 0) { return {recHandler, nullptr, mask, 0}; }
const ZOT_Sig_ActionRep kDefault = {ZOT_Sig_Handler_Default, nullptr, 0, 0};
const ZOT_Sig_ActionRep kIgnore = {ZOT_Sig_Handler_Ignore, nullptr, 0, 0};

// Every signal of the calling thread back to its default action.
void defaults() {
  ZOT_sigset_t all = kAll;
  ZT_CHECK_EQ(ZOT_Th_SetSigActions(&all, &kDefault), 0);
}

// Takes whatever external interrupts have been collected, without waiting.
ZOT_sigset_t takeInterrupts() {
  ZOT_sigset_t s = 0;
  ZOT_ERes r = ZOT_Sig_GetExternalInterrupts(&s, nullptr, ZOT_Msec_dontWait);
  return r == 0 ? s : 0;
}

volatile int *volatile gNull = nullptr;
volatile int gZero = 0;

}  // namespace

// ---- the host's signals ----

ZT_CASE(host_signals_become_traps_or_external_interrupts) {
  struct Row {
    int host;
    int zot;   // 0: the host handler keeps it for itself
    bool trap; // delivered to the running thread, else an external interrupt
  };
  static const Row rows[] = {
      {SIGABRT, 1, false},  {SIGHUP, 4, false},   {SIGINT, 6, false},   {SIGQUIT, 9, false},
      {SIGTERM, 11, false}, {SIGUSR1, 12, false}, {SIGUSR2, 13, false}, {SIGCONT, 15, false},
      {SIGTSTP, 17, false}, {SIGXCPU, 21, false}, {SIGXFSZ, 22, false}, {SIGWINCH, 23, false},
      {SIGSYS, 24, false},  {SIGFPE, 3, true},    {SIGILL, 5, true},    {SIGPIPE, 8, true},
      {SIGSEGV, 10, true},  {SIGBUS, 10, true},   {SIGTTIN, 18, true},  {SIGTTOU, 19, true},
      {SIGTRAP, 25, true},  {SIGALRM, 0, false},  {SIGCHLD, 0, false},  {SIGURG, 0, false},
      {SIGPROF, 0, false},  {SIGVTALRM, 0, false},
  };
  ZOT_sigset_t all = kAll;
  ZOT_Sig_ActionRep a = recAction();
  ZT_CHECK_EQ(ZOT_Th_SetSigActions(&all, &a), 0);
  takeInterrupts();
  for (const Row &r : rows) {
    rec.reset();
    raise(r.host);
    ZOT_sigset_t ints = takeInterrupts();
    int handled = 0;
    for (int s = 1; s < ZOT_Sig_nSigs; s++) handled += rec.count[s];
    if (r.trap) {
      ZT_CHECK_EQ(rec.count[r.zot] * 100 + handled, 101);
      ZT_CHECK_EQ(ints, 0);
    } else {
      ZT_CHECK_EQ(handled, 0);
      ZT_CHECK_EQ(ints, r.zot ? st_Bit(r.zot) : 0);
    }
    if (zt_caseFailures) ZOT_Base_Msg("  (host signal %d)\n", r.host);
  }
  defaults();
}

ZT_CASE(handlers_and_masks_after_setup) {
  // The host handler holds every host signal from 1 to 31 that can be
  // caught; a running thread blocks none.
  ZT_CHECK_EQ(st_StatusHex("SigCgt") & 0xfffffffful, 0x7ffbfefful);
  ZT_CHECK_EQ(st_StatusHex("SigBlk"), 0);
}

namespace blk {
unsigned long seen = 1;
void body(ZOT_Ref) { seen = st_StatusHex("SigBlk"); }
sigjmp_buf env;
void jumpOut(int, ZOT_Ref, ZOT_Ref) { siglongjmp(env, 1); }
}  // namespace blk

ZT_CASE(no_host_signal_blocked_in_a_thread_or_after_a_fault_handler_jumps) {
  st_Join(zt_Fork(blk::body));
  ZT_CHECK_EQ(blk::seen, 0);
  ZOT_Sig_ActionRep a = {blk::jumpOut, nullptr, 0, 0};
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(ZOT_SIGSEGV, &a, nullptr), 0);
  volatile int landed = 0;
  if (sigsetjmp(blk::env, 1) == 0) {
    *gNull = 1;
  } else {
    landed = 1;
  }
  ZT_CHECK_EQ(landed, 1);
  ZT_CHECK_EQ(st_StatusHex("SigBlk"), 0);
  ZT_CHECK_EQ(st_Mask(), 0);
  defaults();
}

// ---- traps end only the faulting thread ----

namespace traps {
void nullDeref(ZOT_Ref) { *gNull = 1; }
void divZero(ZOT_Ref) {
  volatile int seven = 7;
  volatile int x = seven / gZero;
  (void)x;
}
void illegal(ZOT_Ref) { __asm__ volatile("ud2"); }
void closedPipe(ZOT_Ref) {
  int fds[2];
  ZOT_ThCrSec_EnterSys();
  if (pipe(fds) == 0) {
    close(fds[0]);
    ssize_t n = write(fds[1], "x", 1);
    (void)n;
    close(fds[1]);
  }
  ZOT_ThCrSec_ExitSys();
}
}  // namespace traps

ZT_CASE(a_real_trap_ends_only_the_faulting_thread) {
  struct Row {
    void (*body)(ZOT_Ref);
    int code;
  };
  static const Row rows[] = {
      {traps::nullDeref, 10}, {traps::divZero, 3}, {traps::illegal, 5}, {traps::closedPipe, 8}};
  for (const Row &r : rows) ZT_CHECK_EQ(st_Join(zt_Fork(r.body)), r.code);
}

// ---- actions, masks, pending sets ----

ZT_CASE(set_sig_action_results) {
  struct Row {
    int sig;
    ZOT_Sig_Handler h;
    ZOT_ERes res;
  };
  static const Row rows[] = {
      {7, recHandler, -EINVAL},          {7, ZOT_Sig_Handler_Default, 0},
      {16, recHandler, -EINVAL},         {16, ZOT_Sig_Handler_Ignore, -EINVAL},
      {16, ZOT_Sig_Handler_Default, 0},  {0, ZOT_Sig_Handler_Default, -EINVAL},
      {27, ZOT_Sig_Handler_Default, -EINVAL}, {11, recHandler, 0},
      {11, ZOT_Sig_Handler_Default, 0},
  };
  for (const Row &r : rows) {
    ZOT_Sig_ActionRep a = {r.h, nullptr, 0, 0};
    ZT_CHECK_EQ(ZOT_Th_SetSigAction(r.sig, &a, nullptr), r.res);
  }
  // The old action is stored even when the new one is refused.
  ZOT_Sig_ActionRep a = recAction(), old = {};
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(7, &a, &old), -EINVAL);
  ZT_CHECK(old.sa_handler == ZOT_Sig_Handler_Default);
  ZT_CHECK_EQ(ZOT_Th_SetSigActions(nullptr, &a), -EFAULT);
  ZT_CHECK_EQ(ZOT_Th_SetSigActions(&ZOT_sigset_t_readonlyFull, nullptr), -EFAULT);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(nullptr, nullptr), -EFAULT);
  ZT_CHECK_EQ(ZOT_Th_T_SigsPending(nullptr, nullptr), -EFAULT);
  ZT_CHECK_EQ(ZOT_Th_T_CancelSigs(nullptr, nullptr), -EFAULT);
}

ZT_CASE(a_blocked_signal_waits_and_runs_when_unblocked) {
  rec.reset();
  ZOT_Sig_ActionRep a = recAction();
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(11, &a, nullptr), 0);
  st_SetMask(st_Bit(11));
  ZOT_sigset_t s = st_Bit(11), p = 0;
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(nullptr, &s), 0);
  ZT_CHECK_EQ(rec.count[11], 0);
  ZT_CHECK_EQ(ZOT_Th_T_SigsPending(nullptr, &p), 0);
  ZT_CHECK_EQ(p, st_Bit(11));
  st_SetMask(0);  // the handler runs before this returns
  ZT_CHECK_EQ(rec.count[11], 1);
  ZT_CHECK_EQ(rec.mask[11], st_Bit(11));
  ZT_CHECK_EQ(ZOT_Th_T_SigsPending(nullptr, &p), 0);
  ZT_CHECK_EQ(p, 0);
  defaults();
}

ZT_CASE(accepted_signals_run_highest_first_with_growing_masks) {
  rec.reset();
  ZOT_Sig_ActionRep a3 = recAction(st_Bit(5)), a10 = recAction();
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(3, &a3, nullptr), 0);
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(10, &a10, nullptr), 0);
  st_SetMask(kAll);
  ZOT_sigset_t s = st_Bit(3) | st_Bit(10);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(nullptr, &s), 0);
  st_SetMask(0);
  ZT_CHECK_EQ(rec.n, 2);
  ZT_CHECK_EQ(rec.order[0], 10);
  ZT_CHECK_EQ(rec.order[1], 3);
  ZT_CHECK_EQ(rec.mask[10], st_Bit(3) | st_Bit(5) | st_Bit(10));
  ZT_CHECK_EQ(rec.mask[3], st_Bit(3) | st_Bit(5));
  ZT_CHECK_EQ(st_Mask(), 0);
  defaults();
}

namespace late {
// A signal sent while a handler's mask holds it back runs once the
// thread's own mask is back.
void sendTwelve(int sig, ZOT_Ref, ZOT_Ref) {
  recHandler(sig, nullptr, nullptr);
  ZOT_sigset_t s = st_Bit(12);
  ZOT_Th_T_SendSigs(nullptr, &s);
}
}  // namespace late

ZT_CASE(a_signal_held_back_by_a_handler_mask_runs_after_it) {
  rec.reset();
  ZOT_Sig_ActionRep a11 = {late::sendTwelve, nullptr, st_Bit(12), 0}, a12 = recAction();
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(11, &a11, nullptr), 0);
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(12, &a12, nullptr), 0);
  ZOT_sigset_t s = st_Bit(11);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(nullptr, &s), 0);
  ZT_CHECK_EQ(rec.count[11], 1);
  ZT_CHECK_EQ(rec.count[12], 1);
  defaults();
}

ZT_CASE(shared_action_and_leaving_it) {
  rec.reset();
  ZOT_sigset_t both = st_Bit(12) | st_Bit(13);
  ZOT_Sig_ActionRep a = recAction(), old = {};
  ZT_CHECK_EQ(ZOT_Th_SetSigActions(&both, &a), 0);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(nullptr, &both), 0);
  ZT_CHECK_EQ(rec.count[12] + rec.count[13], 2);
  // 12 leaves the shared action; 13 keeps it.
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(12, &kIgnore, nullptr), 0);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(nullptr, &both), 0);
  ZT_CHECK_EQ(rec.count[12], 1);
  ZT_CHECK_EQ(rec.count[13], 2);
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(13, nullptr, &old), 0);
  ZT_CHECK(old.sa_handler == recHandler);
  // A signal that leaves the shared set keeps the shared action as its own.
  ZOT_sigset_t eleven = st_Bit(11);
  ZT_CHECK_EQ(ZOT_Th_SetSigActions(&eleven, &kDefault), 0);
  ZT_CHECK_EQ(ZOT_Th_SetSigAction(13, nullptr, &old), 0);
  ZT_CHECK(old.sa_handler == recHandler);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(nullptr, &both), 0);
  ZT_CHECK_EQ(rec.count[13], 3);
  defaults();
}

namespace fresh {
ZOT_Th_CV cv;
ZOT_Th_TPtr t;
void waitBody(ZOT_Ref) {
  st_SetMask(~(ZOT_sigset_t)0);
  ZOT_Th_CV_Wait(&cv, nullptr, nullptr, ZOT_Msec_waitForever);
  ZOT_sigset_t all = kAll;
  ZOT_Th_SetSigActions(&all, &kIgnore);  // drops what is pending
  st_SetMask(0);
}
}  // namespace fresh

ZT_CASE(what_a_new_thread_keeps_pending) {
  using namespace fresh;
  t = zt_Fork(waitBody);
  ZOT_Th_T_YieldTo(t);
  ZOT_sigset_t p = 1;
  // Default-ignored and default-continue signals leave nothing.
  ZOT_sigset_t quiet = st_Bit(14) | st_Bit(15) | st_Bit(23) | st_Bit(24);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(t, &quiet), 0);
  ZT_CHECK_EQ(ZOT_Th_T_SigsPending(t, &p), 0);
  ZT_CHECK_EQ(p, 0);
  // Bit 0 and bits 27 to 31 are no signals.
  ZOT_sigset_t full = ~(ZOT_sigset_t)0;
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(t, &full), 0);
  ZT_CHECK_EQ(ZOT_Th_T_SigsPending(t, &p), 0);
  ZT_CHECK_EQ(p, kAll & ~quiet);
  // Cancelling leaves the signals that cannot be caught.
  ZT_CHECK_EQ(ZOT_Th_T_CancelSigs(t, &full), 0);
  ZT_CHECK_EQ(ZOT_Th_T_SigsPending(t, &p), 0);
  ZT_CHECK_EQ(p, st_Bit(7) | st_Bit(16));
  ZOT_Th_CV_Notify(&cv);
  ZT_CHECK_EQ(st_Join(t), 0);
  ZOT_sigset_t one = st_Bit(12);
  ZT_CHECK_EQ(ZOT_Th_T_SendSigs(t, &one), -ESRCH);
}

namespace abort20 {
ZOT_Th_CV cv;
ZOT_ERes res;
int after;
bool withHandler;
void body(ZOT_Ref) {
  if (withHandler) {
    ZOT_Sig_ActionRep a = recAction();
    ZOT_Th_SetSigAction(ZOT_SIGABORT, &a, nullptr);
  }
  res = ZOT_Th_CV_Wait(&cv, nullptr, &ZOT_sigset_t_readonlyEmpty, ZOT_Msec_waitForever);
  after = 1;
}
}  // namespace abort20

ZT_CASE(an_abort_ends_a_condition_wait) {
  using namespace abort20;
  struct Row {
    bool handler;
    int code, after, count;
    ZOT_ERes res;
  };
  // With the default action the thread ends before the wait returns; with
  // a handler the wait returns -4 after the handler has run.
  static const Row rows[] = {{false, ZOT_SIGABORT, 0, 0, 0}, {true, 0, 1, 1, -EINTR}};
  for (const Row &r : rows) {
    rec.reset();
    withHandler = r.handler;
    res = 0;
    after = 0;
    ZOT_Th_TPtr t = zt_Fork(body);
    ZOT_Th_T_YieldTo(t);
    ZOT_sigset_t s = st_Bit(ZOT_SIGABORT);
    ZT_CHECK_EQ(ZOT_Th_T_SendSigs(t, &s), 0);
    ZT_CHECK_EQ(st_Join(t), r.code);
    ZT_CHECK_EQ(after, r.after);
    ZT_CHECK_EQ(rec.count[ZOT_SIGABORT], r.count);
    ZT_CHECK_EQ(res, r.res);
  }
}

namespace pausing {
void body(ZOT_Ref host) { raise((int)(intptr_t)host); }
}  // namespace pausing

ZT_CASE(a_paused_thread_continues_on_SIGCONT) {
  struct Row {
    int stopSig;   // host signal that pauses the thread by default
    bool viaHost;  // continued by the host's SIGCONT, else by runtime signal 15
  };
  static const Row rows[] = {{SIGTTIN, true}, {SIGTTOU, true}, {SIGTTIN, false}};
  for (const Row &r : rows) {
    ZOT_Th_TPtr t = zt_Fork(pausing::body, (ZOT_Ref)(intptr_t)r.stopSig);
    ZOT_Th_T_YieldTo(t);
    ZOT_Th_T_YieldTo(nullptr);
    ZT_CHECK(ZOT_ThPvt_SlotOf(t) && ZOT_ThPvt_SlotOf(t)->tsd_state == ZOT_ThCtl_State_waitCV);
    if (r.viaHost) {
      raise(SIGCONT);
    } else {
      ZOT_sigset_t s = st_Bit(ZOT_SIGCONT);
      ZT_CHECK_EQ(ZOT_Th_T_SendSigs(t, &s), 0);
    }
    ZT_CHECK_EQ(st_Join(t), 0);
  }
  takeInterrupts();
}

// ---- clock ticks and preemption ----

namespace order {
ZT_Log log;
void ticker(ZOT_Ref id) {
  for (int i = 0; i < 3; i++) {
    log.add((char)(intptr_t)id);
    st_Tick();
  }
}
void inSection(ZOT_Ref) {
  ZOT_ThCrSec_EnterSys();
  st_Tick();
  log.add('x');
  st_Tick();
  log.add('y');
  ZOT_ThCrSec_ExitSys();
  log.add('z');
}
void once(ZOT_Ref) { log.add('b'); }
}  // namespace order

ZT_CASE(ticks_switch_between_equal_priority_threads) {
  using namespace order;
  struct Row {
    void (*a)(ZOT_Ref);
    void (*b)(ZOT_Ref);
    const char *want;
  };
  // A tick switches at once outside the critical section; inside it, the
  // switch waits for the end of the outermost section, and two ticks make
  // one switch.
  static const Row rows[] = {{ticker, ticker, "ababab"}, {inSection, once, "xybz"}};
  for (const Row &r : rows) {
    log.clear();
    ZOT_Th_TPtr a = zt_Fork(r.a, (ZOT_Ref)(intptr_t)'a');
    ZOT_Th_TPtr b = zt_Fork(r.b, (ZOT_Ref)(intptr_t)'b');
    st_Join(a);
    st_Join(b);
    ZT_CHECK_STREQ(log.str(), r.want);
  }
}

ZT_CASE(a_tick_advances_the_clock_by_50_ms) {
  ZOT_Msec t0 = ZOT_Th_MsecSinceBoot();
  st_Tick(3);
  ZT_CHECK_EQ(ZOT_Th_MsecSinceBoot() - t0, 150);
  ZT_CHECK_EQ(ZOT_SigGlue_msecPerTick, 50);
}

namespace timed {
ZOT_ERes res;
void body(ZOT_Ref) { res = ZOT_Th_Pause(&ZOT_sigset_t_readonlyFull, ZOT_Th_WakeMsec(100)); }
}  // namespace timed

ZT_CASE(a_timed_wait_ends_at_the_tick_that_reaches_it) {
  timed::res = 0;
  ZOT_Th_TPtr t = zt_Fork(timed::body);
  ZOT_Th_T_YieldTo(t);
  st_Tick();
  ZT_CHECK(ZOT_ThPvt_SlotOf(t) && ZOT_ThPvt_SlotOf(t)->tsd_state == ZOT_ThCtl_State_waitCV);
  st_Tick();
  st_Join(t);
  ZT_CHECK_EQ(timed::res, ZOT_ERes_timeout);
}

namespace poll {
int calls[8];
int n, tick;
long proc(long arg) {
  if (arg == 1 && n < 8) calls[n++] = tick;
  return 0;
}
}  // namespace poll

ZT_CASE(the_io_poll_runs_at_the_first_tick_and_then_every_eleventh) {
  long (*savedProc)(long) = ZOT_SigGlue_ioDoneProc;
  long savedMsec = ZOT_SigGlue_ioPollMsec, savedCount = ZOT_SigPvtImpl_ioPollCountdown;
  ZOT_ThCrSec_EnterSys();
  ZOT_SigGlue_ioDoneProc = poll::proc;
  ZOT_SigGlue_ioPollMsec = 500;
  ZOT_SigPvtImpl_ioPollCountdown = 0;
  ZOT_ThCrSec_ExitSys();
  for (poll::tick = 1; poll::tick <= 23; poll::tick++) st_Tick();
  ZOT_ThCrSec_EnterSys();
  ZOT_SigGlue_ioDoneProc = savedProc;
  ZOT_SigGlue_ioPollMsec = savedMsec;
  ZOT_SigPvtImpl_ioPollCountdown = savedCount;
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_EQ(poll::n, 3);
  ZT_CHECK_EQ(poll::calls[0], 1);
  ZT_CHECK_EQ(poll::calls[1], 12);
  ZT_CHECK_EQ(poll::calls[2], 23);
}

namespace spin {
long bad[2];
void body(ZOT_Ref id) {
  long i = (long)(intptr_t)id;
  bad[i] = st_TickSpin(200, i, 0x0123456789abcdeful * (unsigned long)(i + 1));
}
}  // namespace spin

ZT_CASE(registers_survive_a_tick_preemption) {
  st_spinTurns[0] = st_spinTurns[1] = 0;
  st_lastSpinner = -1;
  spin::bad[0] = spin::bad[1] = -1;
  ZOT_Th_TPtr a = zt_Fork(spin::body, (ZOT_Ref)0);
  ZOT_Th_TPtr b = zt_Fork(spin::body, (ZOT_Ref)1);
  st_Join(a);
  st_Join(b);
  ZT_CHECK_EQ(spin::bad[0], 0);
  ZT_CHECK_EQ(spin::bad[1], 0);
  // Every tick handed the processor to the other spinner.
  ZT_CHECK(st_spinTurns[0] >= 199);
  ZT_CHECK(st_spinTurns[1] >= 199);
}
