// The real 50 ms clock: time slices between compute-bound threads, strict
// priorities, and waits that end by the clock.  Bounds are wide: a loaded
// host delays ticks but cannot make them come faster.
#include <time.h>

#include "sig/tests/sig_test.h"
#include "zot/thctl.h"

namespace {

long nowMs() {
  struct timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Sleeps ms on the runtime clock at priority 6, above the spinners.
void sleepAbove(ZOT_Msec ms) {
  ZOT_Th_Pri old = st_Pri();
  st_SetPri(6);
  ZOT_Th_Pause(&ZOT_sigset_t_readonlyFull, ZOT_Th_WakeMsec(ms));
  st_SetPri(old);
}

namespace spin {
volatile long stop;
volatile long last = -1;
volatile long switches;
volatile long count[3];
void body(ZOT_Ref id) {
  long me = (long)(intptr_t)id;
  while (!stop) {
    count[me] = count[me] + 1;
    if (last != me) {
      last = me;
      switches = switches + 1;
    }
  }
}
volatile long hStop;
long seenAtStart[2], seenAtEnd[2];
void high(ZOT_Ref) {
  seenAtStart[0] = count[0];
  seenAtStart[1] = count[1];
  while (!hStop) count[2] = count[2] + 1;
  seenAtEnd[0] = count[0];
  seenAtEnd[1] = count[1];
}
}  // namespace spin

}  // namespace

ZT_CASE(equal_priority_spinners_share_the_processor_by_ticks) {
  using namespace spin;
  stop = 0;
  switches = 0;
  count[0] = 0;
  count[1] = 0;
  ZOT_Th_TPtr a = zt_Fork(body, (ZOT_Ref)0);
  ZOT_Th_TPtr b = zt_Fork(body, (ZOT_Ref)1);
  long t0 = nowMs();
  sleepAbove(1000);
  long n = switches, ms = nowMs() - t0;
  stop = 1;
  st_Join(a);
  st_Join(b);
  ZOT_Base_Msg("  %ld switches in %ld ms\n", n, ms);
  // About 20 a second; the real clock cannot tick faster than every 50 ms.
  ZT_CHECK(n >= 4);
  ZT_CHECK(n <= ms / 50 + 4);
  ZT_CHECK(count[0] > 0 && count[1] > 0);
}

ZT_CASE(a_higher_priority_spinner_starves_equal_ones) {
  using namespace spin;
  stop = 0;
  hStop = 0;
  count[0] = 0;
  count[1] = 0;
  count[2] = 0;
  ZOT_Th_TPtr a = zt_Fork(body, (ZOT_Ref)0);
  ZOT_Th_TPtr b = zt_Fork(body, (ZOT_Ref)1);
  sleepAbove(200);  // both spin for a while
  st_SetPri(6);
  ZOT_Th_TPtr h = zt_Fork(high);
  ZOT_Th_Pause(&ZOT_sigset_t_readonlyFull, ZOT_Th_WakeMsec(300));
  hStop = 1;
  st_Join(h);
  st_SetPri(4);
  stop = 1;
  st_Join(a);
  st_Join(b);
  ZT_CHECK(count[2] > 0);
  ZT_CHECK(seenAtStart[0] > 0 && seenAtStart[1] > 0);
  ZT_CHECK_EQ(seenAtEnd[0], seenAtStart[0]);
  ZT_CHECK_EQ(seenAtEnd[1], seenAtStart[1]);
}

ZT_CASE(timed_waits_end_by_the_clock) {
  struct Row {
    ZOT_Msec ms;
    long lo, hi;  // real milliseconds
  };
  // A wait ends at the first tick at which the clock reaches its time, so
  // it may end up to one tick early in real time.
  static const Row rows[] = {{100, 40, 3000}, {1000, 900, 6000}};
  for (const Row &r : rows) {
    long t0 = nowMs();
    ZT_CHECK_EQ(ZOT_Th_Pause(&ZOT_sigset_t_readonlyFull, ZOT_Th_WakeMsec(r.ms)), ZOT_ERes_timeout);
    long ms = nowMs() - t0;
    ZOT_Base_Msg("  %d ms wait took %ld ms\n", (int)r.ms, ms);
    ZT_CHECK(ms >= r.lo && ms <= r.hi);
  }
}

namespace excl {
ZOT_ERes res = 99;
long took;
void body(ZOT_Ref) {
  long t0 = nowMs();
  res = ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode_stopNormal, nullptr,
                                   ZOT_Th_WakeMsec(100));
  took = nowMs() - t0;
}
}  // namespace excl

ZT_CASE(an_exempt_thread_asking_for_a_held_mode_times_out) {
  ZT_CHECK_EQ(ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode_stopNormal, nullptr,
                                         ZOT_Msec_waitForever),
              0);
  ZOT_ThCrSec_EnterSys();
  ZOT_Th_TPtr t = zt_Fork(excl::body);
  ZOT_ThPvt_SlotOf(t)->tsd_ignoreRunExclusive = 1;
  ZOT_ThCrSec_ExitSys();
  st_Join(t);
  ZT_CHECK_EQ(excl::res, ZOT_ERes_timeout);
  ZT_CHECK(excl::took >= 40 && excl::took <= 3000);
  ZT_CHECK_EQ(ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode_null, nullptr,
                                         ZOT_Msec_waitForever),
              0);
}
