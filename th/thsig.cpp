// The thread side of runtime signals that the scheduler and the waits rest
// on: the blocked set, delivery to a thread, the trap signals collected at a
// switch, and acceptance and handling at the end of the outermost critical
// section.  Actions come from the signal layer through
// ZOT_ThGlue_getSigAction.
#include <errno.h>

#include "th/th_weak.h"

#define TH_PANIC(...)                                            \
  do {                                                           \
    (*ZOT_Base__Panic("ZOT_ThPvtImpl", __LINE__))(__VA_ARGS__);  \
    __builtin_unreachable();                                     \
  } while (0)

using Slot = ZOT_ThPvt_SlotDataRep;

namespace {
constexpr ZOT_sigset_t kSignals = 0x7fffffeu;  // runtime signals 1 to 26
}

extern "C" {

void (*ZOT_ThGlue_getSigAction)(int sig, ZOT_Sig_ActionRep *sa) = ZOT_SigImpl_GetSigAction;

// Before the thread module is set up there is no thread and no mask.
ZOT_ERes ZOT_Th_SetSigMask(const ZOT_sigset_t *mask, ZOT_sigset_t *old) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  if (!tsd || !tsd->tsd_tfd) {
    if (old) *old = 0;
    return 0;
  }
  ZOT_Th_TPtr t = tsd->tsd_tfd;
  ZOT_ThCrSec_InlEnter(tsd);
  ZOT_sigset_t was = t->tfd_sigblocked;
  if (old) *old = was;
  if (mask) {
    t->tfd_sigblocked = *mask;
    if (was & ~*mask) ZOT_ThCrSec_TSDMustCheckSigs(tsd);
  }
  ZOT_ThCrSec_InlExit(tsd);
  return 0;
}

ZOT_ERes ZOT_ThPvt_DeliverSigs(ZOT_Th_TPtr t, const ZOT_sigset_t *sigs) {
  Slot *cur = ZOT_ThCurr_InlGet();
  if (!t || !cur || cur->tsd_sysCrSecNest < 1) TH_PANIC(nullptr);
  Slot *s = ZOT_ThPvt_SlotOf(t);
  if (!s) return -ESRCH;
  ZOT_sigset_t add = *sigs & kSignals & ~t->tfd_sigignored;
  if (!add) return 0;
  t->tfd_sigpending |= add;
  if (!ZOT_ThPvt_SigDeliverable(t)) return 0;
  ZOT_ThCrSec_TSDMustCheckSigs(s);
  if (s != cur) {
    if (s->tsd_sysCrSecNest < 1) TH_PANIC(nullptr);
    if (s->tsd_waitQ &&
        (s->tsd_state == ZOT_ThCtl_State_waitML || s->tsd_state == ZOT_ThCtl_State_waitCV))
      ZOT_ThPvt_SetRun(s, -EINTR);
  }
  return 0;
}

void ZOT_ThPvtImpl_DistributeSigs(ZOT_sigset_t sigs) {
  if (!sigs) return;
  if (&ZOT_Sig_sigsInt && (sigs & ZOT_Sig_sigsInt)) TH_PANIC("DistributeSigs got ints 0x%x", sigs);
  ZOT_Th_TPtr t = ZOT_Th_CurrThread();
  if (!t) return;
  ZOT_ERes r = ZOT_ThPvt_DeliverSigs(t, &sigs);
  if (r != 0) TH_PANIC("deliver traps res %d", (int)r);
}

// Record 0 is a sentinel that brings the blocked set back; each further
// record is one accepted signal, its action, and the blocked set to hold
// while its handler runs.
long ZOT_ThPvt_AcceptPendingSigs(ZOT_Sig_ActionRep *buf) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  if (tsd->tsd_sysCrSecNest != 1) TH_PANIC("CrSec botch");
  tsd->tsd_mustCheckSigs = 0;
  ZOT_Th_TPtr t = tsd->tsd_tfd;
  if (!t) return 0;
  if (!ZOT_ThGlue_getSigAction) {
    t->tfd_sigpending = 0;
    return 0;
  }
  if (!t->tfd_sigpending) return 0;
  ZOT_sigset_t m = t->tfd_sigblocked;
  buf[0].sa_handler = nullptr;
  buf[0].sa_data = nullptr;
  buf[0].sa_mask = m;
  buf[0].sa_flags = 0;
  long n = 1;
  for (int sig = 1; sig <= 26; sig++) {
    ZOT_sigset_t bit = (ZOT_sigset_t)1 << sig;
    if (!(t->tfd_sigpending & bit) || (m & bit)) continue;
    t->tfd_sigpending &= ~bit;
    ZOT_ThGlue_getSigAction(sig, &buf[n]);
    m |= bit | buf[n].sa_mask;
    buf[n].sa_mask = m;
    buf[n].sa_flags = sig;
    n++;
  }
  return n;
}

// A signal that became pending while a handler's mask held it back, and
// that the next record's mask lets through, is looked at again before the
// critical section's end is done.
void ZOT_ThPvt_HandleAcceptedSigs(ZOT_Sig_ActionRep *buf, long cnt) {
  Slot *tsd = ZOT_ThCurr_InlGet();
  ZOT_Th_TPtr t = tsd->tsd_tfd;
  for (long i = cnt - 1; i >= 0; i--) {
    t->tfd_sigblocked = buf[i].sa_mask;
    if (ZOT_ThPvt_SigDeliverable(t)) ZOT_ThCrSec_TSDMustCheckSigs(tsd);
    if (buf[i].sa_handler) buf[i].sa_handler((int)buf[i].sa_flags, nullptr, buf[i].sa_data);
  }
}

}  // extern "C"
