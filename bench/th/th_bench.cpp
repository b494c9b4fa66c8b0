// Thread benchmark, run inside the runtime (best with -noclock):
//   a thread switch in a two-thread yield ping-pong, beside Boost.Context's
//   jump_fcontext, glibc's swapcontext and GNU Pth's pth_yield;
//   an uncontended monitor lock acquire + release, beside a pthread mutex;
//   fork + join of a runtime thread, beside pthread_create + pthread_join.
// Each figure is the best of several rounds, in nanoseconds per operation.
// The peers never call the runtime; the host threads come last.
#include <pthread.h>
#include <pth.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>

#include <boost/context/detail/fcontext.hpp>

#include "bench/bench_line.h"
#include "zot/base.h"
#include "zot/th.h"

namespace {

namespace bc = boost::context::detail;

constexpr int kRounds = 5;

double nowNs() {
  timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

template <class F>
double best(long ops, F f) {
  double b = 1e30;
  for (int r = 0; r < kRounds; r++) {
    double t0 = nowNs();
    f();
    double t = (nowNs() - t0) / ops;
    if (t < b) b = t;
  }
  return b;
}

// ---- switches ----

constexpr long kSwitchIters = 500000;
volatile bool gStop;

void yielder(ZOT_Ref) {
  while (!gStop) ZOT_Th_T_YieldTo(nullptr);
}

double runtimeSwitch() {
  gStop = false;
  ZOT_Th_TPtr t = ZOT_Th_Fork(yielder, nullptr);
  ZOT_Th_T_YieldTo(nullptr);
  double ns = best(2 * kSwitchIters, [] {
    for (long i = 0; i < kSwitchIters; i++) ZOT_Th_T_YieldTo(nullptr);
  });
  gStop = true;
  ZOT_Th_T_Join(t, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
  return ns;
}

void fcontextBody(bc::transfer_t t) {
  for (;;) t = bc::jump_fcontext(t.fctx, nullptr);
}

double fcontextSwitch() {
  const size_t size = 64 * 1024;
  char *stack = (char *)malloc(size);
  bc::fcontext_t ctx = bc::make_fcontext(stack + size, size, fcontextBody);
  bc::transfer_t t = bc::jump_fcontext(ctx, nullptr);
  double ns = best(2 * kSwitchIters, [&] {
    for (long i = 0; i < kSwitchIters; i++) t = bc::jump_fcontext(t.fctx, nullptr);
  });
  free(stack);  // the context is left suspended for good
  return ns;
}

ucontext_t gMainUc, gPeerUc;
void ucontextBody() {
  for (;;) swapcontext(&gPeerUc, &gMainUc);
}

double ucontextSwitch() {
  const size_t size = 64 * 1024;
  char *stack = (char *)malloc(size);
  getcontext(&gPeerUc);
  gPeerUc.uc_stack.ss_sp = stack;
  gPeerUc.uc_stack.ss_size = size;
  gPeerUc.uc_link = nullptr;
  makecontext(&gPeerUc, ucontextBody, 0);
  const long iters = kSwitchIters / 10;
  double ns = best(2 * iters, [&] {
    for (long i = 0; i < iters; i++) swapcontext(&gMainUc, &gPeerUc);
  });
  free(stack);
  return ns;
}

volatile bool gPthStop;
void *pthBody(void *) {
  while (!gPthStop) pth_yield(nullptr);
  return nullptr;
}

double pthSwitch() {
  pth_init();
  gPthStop = false;
  pth_t t = pth_spawn(PTH_ATTR_DEFAULT, pthBody, nullptr);
  const long iters = kSwitchIters / 10;
  double ns = best(2 * iters, [&] {
    for (long i = 0; i < iters; i++) pth_yield(nullptr);
  });
  gPthStop = true;
  pth_join(t, nullptr);
  pth_kill();
  return ns;
}

// ---- locks ----

constexpr long kLockIters = 10000000;

double runtimeLock() {
  static ZOT_Th_ML ml;
  return best(kLockIters, [] {
    for (long i = 0; i < kLockIters; i++) {
      ZOT_Th_ML_Acquire(&ml);
      ZOT_Th_ML_Release(&ml);
    }
  });
}

double pthreadLock() {
  static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  return best(kLockIters, [] {
    for (long i = 0; i < kLockIters; i++) {
      pthread_mutex_lock(&m);
      pthread_mutex_unlock(&m);
    }
  });
}

// ---- fork + join ----

void nothing(ZOT_Ref) {}

double runtimeForkJoin() {
  const long iters = 20000;
  return best(iters, [&] {
    for (long i = 0; i < iters; i++) {
      ZOT_Th_TPtr t = ZOT_Th_Fork(nothing, nullptr);
      ZOT_Th_T_Join(t, nullptr, nullptr, nullptr, ZOT_Msec_waitForever);
    }
  });
}

void *hostNothing(void *) { return nullptr; }

// The host threads start with every host signal blocked, so that none of
// the runtime's signals is delivered to them.
double pthreadForkJoin() {
  const long iters = 2000;
  return best(iters, [&] {
    for (long i = 0; i < iters; i++) {
      sigset_t all, old;
      sigfillset(&all);
      pthread_t t;
      ZOT_ThCrSec_EnterSys();
      pthread_sigmask(SIG_SETMASK, &all, &old);
      pthread_create(&t, nullptr, hostNothing, nullptr);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      pthread_join(t, nullptr);
      ZOT_ThCrSec_ExitSys();
    }
  });
}

const char *verdict(bool ok) { return ok ? "met" : "NOT met"; }

int benchMain(int, char **) {
  double sw = runtimeSwitch();
  double fc = fcontextSwitch();
  double uc = ucontextSwitch();
  double lk = runtimeLock();
  double pm = pthreadLock();
  double fj = runtimeForkJoin();
  double pt = pthSwitch();
  double pj = pthreadForkJoin();
  // Once a host thread has existed glibc takes its mutexes with atomic
  // instructions; before, with plain ones.
  double pmThreaded = pthreadLock();

  line("thread switch (two-thread yield ping-pong), ns per switch:\n");
  line("  kwzot ZOT_Th_T_YieldTo      %8.1f\n", sw);
  line("  Boost.Context jump_fcontext %8.1f   kwzot / fcontext = %.2fx  (target <= 5x: %s)\n",
       fc, sw / fc, verdict(sw <= 5 * fc));
  line("  GNU Pth pth_yield           %8.1f   pth / kwzot = %.1fx  (target >= 30x: %s)\n", pt,
       pt / sw, verdict(pt >= 30 * sw));
  line("  glibc swapcontext           %8.1f   swapcontext / kwzot = %.1fx\n", uc, uc / sw);
  line("uncontended lock + unlock, ns per pair:\n");
  line("  kwzot ZOT_Th_ML_Acquire/Release %6.1f\n", lk);
  line("  pthread_mutex_lock/unlock       %6.1f   kwzot / pthread = %.2fx  (target <= 1x: %s)\n",
       pmThreaded, lk / pmThreaded, verdict(lk <= pmThreaded));
  line("  the same, before any host thread  %4.1f   kwzot / pthread = %.2fx  (glibc's "
       "single-thread shortcut: no atomic instruction)\n",
       pm, lk / pm);
  line("fork + join of a thread that does nothing, ns per pair:\n");
  line("  kwzot ZOT_Th_Fork + ZOT_Th_T_Join   %9.1f\n", fj);
  line("  pthread_create + pthread_join       %9.1f   pthread / kwzot = %.1fx  (target >= 10x: %s)\n",
       pj, pj / fj, verdict(pj >= 10 * fj));
  return 0;
}

}  // namespace

extern "C" ZOT_Base_MainProc ZOT_main = benchMain;
