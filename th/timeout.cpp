// Wake-up times and the timeout list that the scheduler checks after each
// clock tick.
#include <stdint.h>

#include "th/th_pvt.h"

using Slot = ZOT_ThPvt_SlotDataRep;

extern "C" {

// The runtime clock, advanced by the host signal handler at every tick, and
// the procedure that the handler calls at the tick.
volatile ZOT_Msec ZOT_SigGlue_msecSinceBoot;
long (*ZOT_SigGlue_tickProc)(void);

// The sentinel of the timeout list; only its links and tsd_wakeup are used.
Slot ZOT_ThTimoImpl_timoTailObject;

ZOT_Msec ZOT_Th_MsecSinceBoot(void) { return ZOT_SigGlue_msecSinceBoot; }

// Deadlines compare by signed 32-bit difference, so a computed time must
// stay less than 2^31 ms ahead: longer intervals are clamped to that.  The
// sum is never all ones (for ever) nor 0 (already passed): at the wrap it
// moves by one millisecond, to all ones less one or to 1.
ZOT_Msec ZOT_Th_WakeMsec(ZOT_Msec ms) {
  if (ms == ZOT_Msec_waitForever) return ZOT_Msec_waitForever;
  if (ms == 0) return ZOT_Msec_dontWait;
  if (ms > INT32_MAX) ms = INT32_MAX;
  ZOT_Msec w = ZOT_SigGlue_msecSinceBoot + ms;
  if (w == ZOT_Msec_waitForever) return ZOT_Msec_waitForever - 1;
  if (w == 0) return 1;
  return w;
}

// Sorted by wake-up time, earliest first; a new entry goes after earlier
// ones and before those with an equal time.
void ZOT_ThTimoPvt_AddTimeout(Slot *tsd) {
  Slot *sent = &ZOT_ThTimoImpl_timoTailObject;
  sent->tsd_wakeup = tsd->tsd_wakeup;
  Slot *e = sent->tsd_nextTimeout;
  while ((int32_t)(e->tsd_wakeup - tsd->tsd_wakeup) < 0) e = e->tsd_nextTimeout;
  tsd->tsd_nextTimeout = e;
  tsd->tsd_prevTimeout = e->tsd_prevTimeout;
  e->tsd_prevTimeout->tsd_nextTimeout = tsd;
  e->tsd_prevTimeout = tsd;
}

void ZOT_ThTimoPvt_RemTimeout(Slot *tsd) {
  if (!tsd->tsd_nextTimeout) return;
  tsd->tsd_nextTimeout->tsd_prevTimeout = tsd->tsd_prevTimeout;
  tsd->tsd_prevTimeout->tsd_nextTimeout = tsd->tsd_nextTimeout;
  tsd->tsd_nextTimeout = nullptr;
  tsd->tsd_prevTimeout = nullptr;
}

long ZOT_ThTimoImpl_TickProc(void) {
  ZOT_ThGlue_doCheckTimeout = 1;
  return 1;
}

// At the switch after a tick: every entry whose time has come is made
// ready with the timeout result, earliest first.
void ZOT_ThTimoImpl_CheckTimeout(ZOT_Ref) {
  ZOT_ThGlue_doCheckTimeout = 0;
  ZOT_Msec now = ZOT_SigGlue_msecSinceBoot;
  Slot *sent = &ZOT_ThTimoImpl_timoTailObject;
  sent->tsd_wakeup = now + 1;
  Slot *first = sent->tsd_nextTimeout;
  Slot *e = first;
  while ((int32_t)(e->tsd_wakeup - now) <= 0) e = e->tsd_nextTimeout;
  if (e == first) return;
  Slot *last = e->tsd_prevTimeout;
  sent->tsd_nextTimeout = e;
  e->tsd_prevTimeout = sent;
  last->tsd_nextTimeout = nullptr;
  for (Slot *s = first; s;) {
    Slot *next = s->tsd_nextTimeout;
    s->tsd_nextTimeout = nullptr;
    s->tsd_prevTimeout = nullptr;
    ZOT_ThPvt_SetRun(s, ZOT_ERes_timeout);
    s = next;
  }
}

void ZOT_ThTimoPvt_Init(void) {
  Slot *sent = &ZOT_ThTimoImpl_timoTailObject;
  sent->tsd_nextTimeout = sent;
  sent->tsd_prevTimeout = sent;
  sent->tsd_wakeup = ZOT_Msec_waitForever;
  ZOT_SigGlue_tickProc = ZOT_ThTimoImpl_TickProc;
  ZOT_ThGlue_checkTimeout = ZOT_ThTimoImpl_CheckTimeout;
}

}  // extern "C"
