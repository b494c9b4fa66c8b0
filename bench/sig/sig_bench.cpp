// Benchmarks of the clock and preemption.  The first argument chooses:
//   ticks  (run with -noclock) the cost of one tick that preempts a thread,
//          made by the thread itself with the host's SIGALRM, against a
//          tick with no other thread to run and a plain voluntary switch
//   spin   two compute-bound threads on the real clock for 2 s: switches
//          per second
//   idle   does nothing for 3 s (its CPU time is the clock's idle cost)
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "zot/base.h"
#include "zot/th.h"

namespace {

long nowNs() {
  struct timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

pid_t gPid;
constexpr long kTicks = 200000;

// A tick sent with the kill system call, so that no library call comes
// between the loop and the host handler.
inline void tick() { syscall(SYS_kill, gPid, SIGALRM); }

volatile long gDone;
void ticker(ZOT_Ref) {
  for (long i = 0; i < kTicks; i++) tick();
  gDone = gDone + 1;
}

ZOT_Th_TPtr gOther, gMain;
volatile long gYields;
void yielder(ZOT_Ref) {
  while (!gDone) ZOT_Th_T_YieldTo(gMain);
}

void ticks() {
  ZOT_ThCrSec_EnterSys();
  gPid = getpid();
  ZOT_ThCrSec_ExitSys();
  // Alone: every tick switches to the ticking thread itself.
  long t0 = nowNs();
  for (long i = 0; i < kTicks; i++) tick();
  long alone = (nowNs() - t0) / kTicks;
  // Two tickers: every tick hands the processor to the other.
  gDone = 0;
  t0 = nowNs();
  ZOT_Th_TPtr a = ZOT_Th_Fork(ticker, nullptr), b = ZOT_Th_Fork(ticker, nullptr);
  ZOT_Th_T_Join(a, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
  ZOT_Th_T_Join(b, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
  long pair = (nowNs() - t0) / (2 * kTicks);
  // A voluntary switch, for comparison.
  gDone = 0;
  gMain = ZOT_Th_CurrThread();
  gOther = ZOT_Th_Fork(yielder, nullptr);
  t0 = nowNs();
  for (long i = 0; i < kTicks; i++) ZOT_Th_T_YieldTo(gOther);
  long yield = (nowNs() - t0) / (2 * kTicks);
  gDone = 1;
  ZOT_Th_T_Join(gOther, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
  ZOT_Base_Msg("tick_preempt_ns %ld\ntick_alone_ns %ld\nyield_switch_ns %ld\n", pair, alone, yield);
}

volatile long gStop, gLast = -1, gSwitches;
volatile long gCount[2];
void spinner(ZOT_Ref id) {
  long me = (long)(intptr_t)id;
  while (!gStop) {
    gCount[me] = gCount[me] + 1;
    if (gLast != me) {
      gLast = me;
      gSwitches = gSwitches + 1;
    }
  }
}

// Runs n spinners for ms on the runtime clock; returns their total count.
long spinFor(int n, ZOT_Msec ms, long *switches, long *realMs) {
  gStop = 0;
  gSwitches = 0;
  gLast = -1;
  gCount[0] = 0;
  gCount[1] = 0;
  ZOT_Th_Pri six = 6, four = 4;
  ZOT_Th_SetPri(&six, nullptr);
  ZOT_Th_TPtr t[2];
  for (int i = 0; i < n; i++) t[i] = ZOT_Th_Fork(spinner, (ZOT_Ref)(intptr_t)i);
  long t0 = nowNs();
  ZOT_Th_Pause(&ZOT_sigset_t_readonlyFull, ZOT_Th_WakeMsec(ms));
  *realMs = (nowNs() - t0) / 1000000;
  *switches = gSwitches;
  gStop = 1;
  ZOT_Th_SetPri(&four, nullptr);
  for (int i = 0; i < n; i++) ZOT_Th_T_Join(t[i], nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
  return gCount[0] + gCount[1];
}

void spin() {
  long sw, ms;
  spinFor(2, 2000, &sw, &ms);
  ZOT_Base_Msg("switches_per_s %ld\n", sw * 1000 / (ms ? ms : 1));
}

int benchMain(int nArgs, char **args) {
  const char *what = nArgs > 0 ? args[0] : "";
  if (strcmp(what, "ticks") == 0) {
    ticks();
  } else if (strcmp(what, "spin") == 0) {
    spin();
  } else if (strcmp(what, "idle") == 0) {
    ZOT_Th_Pause(&ZOT_sigset_t_readonlyFull, ZOT_Th_WakeMsec(3000));
  } else {
    ZOT_Base_Msg("usage: sig_bench ticks -noclock | spin | idle\n");
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" ZOT_Base_MainProc ZOT_main = benchMain;
