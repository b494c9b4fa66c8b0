// Timed waits on the real clock, which ticks every 50 ms.
#include <time.h>

#include "th/tests/th_test.h"

namespace {

double monotonicMs() {
  timespec ts;
  ZOT_ThCrSec_EnterSys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ZOT_ThCrSec_ExitSys();
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// True once the runtime clock has moved, within about a second of host time.
bool clockRuns() {
  ZOT_Msec c0 = ZOT_Th_MsecSinceBoot();
  for (int i = 0; i < 100 && ZOT_Th_MsecSinceBoot() == c0; i++) {
    timespec d = {0, 10 * 1000 * 1000};
    ZOT_ThCrSec_EnterSys();
    nanosleep(&d, nullptr);  // a tick may cut it short; that is all we wait for
    ZOT_ThCrSec_ExitSys();
  }
  return ZOT_Th_MsecSinceBoot() != c0;
}

}  // namespace

ZT_CASE(a_100_ms_wait_ends_after_100_ms_of_host_time) {
  if (!clockRuns()) {
    ZT_FAIL_AT("the runtime clock does not tick");
    return;
  }
  for (int i = 0; i < 3; i++) {
    // A 1 ms wait ends at the next tick: the 100 ms start right after one,
    // so that they end two ticks later.
    ZT_CHECK_EQ(ZOT_Th_Pause(nullptr, ZOT_Th_WakeMsec(1)), ZOT_ERes_timeout);
    ZOT_Msec c0 = ZOT_Th_MsecSinceBoot();
    double t0 = monotonicMs();
    ZT_CHECK_EQ(ZOT_Th_Pause(nullptr, ZOT_Th_WakeMsec(100)), ZOT_ERes_timeout);
    double took = monotonicMs() - t0;
    ZT_CHECK_EQ(ZOT_Th_MsecSinceBoot() - c0, 100);
    // Wide bounds: the ticks themselves come late under load.  Ending a
    // tick early (about 50 ms) or several ticks late fails.
    if (took < 90 || took > 300) ZT_FAIL_AT("the wait took %d ms", (int)took);
  }
}
