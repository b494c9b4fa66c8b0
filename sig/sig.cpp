// Runtime signals of threads: the signal map and its class sets, each
// thread's actions, masks and pending sets, delivery, and the running of
// handlers when a thread leaves its outermost critical section.
#include <errno.h>
#include <signal.h>

#include "sig/sig_pvt.h"
#include "zot/mm.h"

// The unreachable mark lets callers omit a return after a panic; it also means that the panic
// procedure must never come back.
#define SIG_PANIC(...)                                      \
  do {                                                      \
    (*ZOT_Base__Panic("ZOT_SigImpl", __LINE__))(__VA_ARGS__); \
    __builtin_unreachable();                                \
  } while (0)

using Slot = ZOT_ThPvt_SlotDataRep;
using Row = ZOT_SigPvt_SigMapEntryRep;
using SigInfo = ZOT_SigPvt_ThSigInfoRep;

#ifdef SIGEMT
#define ZOT_SIG_HOST_EMT SIGEMT
#else
// With host number 0 the row still gives signal 26 its class, but buildHostIndex leaves it out.
#define ZOT_SIG_HOST_EMT 0
#endif

extern "C" {

// The map, by host signal name.  Runtime signal 10 has a row for SIGSEGV
// and one for SIGBUS; 20 (thread abort) has no host signal.
constexpr ZOT_SigPvt_SigMapEntryRep ZOT_SigPvt_sigMap[] = {
    {1, SIGABRT, 0x01},  {2, SIGALRM, 0x01},  {3, SIGFPE, 0x02},   {4, SIGHUP, 0x01},
    {5, SIGILL, 0x02},   {6, SIGINT, 0x01},   {7, SIGKILL, 0x10},  {8, SIGPIPE, 0x03},
    {9, SIGQUIT, 0x01},  {10, SIGSEGV, 0x02}, {11, SIGTERM, 0x01}, {12, SIGUSR1, 0x01},
    {13, SIGUSR2, 0x01}, {14, SIGCHLD, 0x05}, {15, SIGCONT, 0x0d}, {16, SIGSTOP, 0x19},
    {17, SIGTSTP, 0x09}, {18, SIGTTIN, 0x0b}, {19, SIGTTOU, 0x0b}, {20, 0, 0x03},
    {10, SIGBUS, 0x02},  {21, SIGXCPU, 0x01}, {22, SIGXFSZ, 0x01}, {23, SIGWINCH, 0x05},
    {24, SIGSYS, 0x05},  {25, SIGTRAP, 0x03}, {26, ZOT_SIG_HOST_EMT, 0x03},
    {0, 0, 0},
};

}  // extern "C"

namespace {

// The indexes and class sets, built from the map (a later row overwrites
// an earlier one for the same number).
struct ZotIndex {
  // The struct lets a constexpr function return the array. The array must stay the first and only
  // member, because the alias below views the same storage as a plain array. Entry 0 stays null.
  const Row *e[ZOT_Sig_nSigs];
};
struct HostIndex {
  const Row *e[_NSIG];
};
struct ClassSets {
  // Each signal from 1 up is in exactly one of trap and ints, and in exactly one of the four
  // default sets; notCatchable is independent of both.
  ZOT_sigset_t trap, ints, notCatchable, dExit, dIgnore, dPause, dContinue;
};

constexpr ZotIndex buildZotIndex() {
  ZotIndex x{};
  // Signal 10 ends up with its SIGBUS row. Its two rows carry the same type bits, so the class
  // does not depend on which one wins.
  for (const Row *r = ZOT_SigPvt_sigMap; r->sme_zot; r++) x.e[r->sme_zot] = r;
  return x;
}

constexpr HostIndex buildHostIndex() {
  HostIndex x{};
  for (const Row *r = ZOT_SigPvt_sigMap; r->sme_zot; r++)
    if (r->sme_host > 0 && r->sme_host < _NSIG) x.e[r->sme_host] = r;
  return x;
}

// The mask keeps the shift in range but also wraps the number: 33 would give the bit of signal 1.
// Callers that take a signal from outside check it with validSig first.
constexpr ZOT_sigset_t bit(int sig) { return (ZOT_sigset_t)1 << (sig & 31); }

constexpr ClassSets buildClassSets() {
  ClassSets c{};
  ZotIndex z = buildZotIndex();
  for (int s = 1; s < ZOT_Sig_nSigs; s++) {
    // Every number below ZOT_Sig_nSigs needs a row in the map; a gap would be a null dereference
    // during constant evaluation and stop the build. Example: signal 18 has 0x0b, so bit 0x2 puts
    // it in trap, and 0x0b & 0xc = 0x8 puts it in dPause.
    unsigned long st = z.e[s]->sme_st;
    if (st & ZOT_SigPvt_st_trap)
      c.trap |= bit(s);
    else
      c.ints |= bit(s);
    if (st & ZOT_SigPvt_st_notCatchable) c.notCatchable |= bit(s);
    switch (st & ZOT_SigPvt_st_dfltMask) {
      case ZOT_SigPvt_st_dfltExit: c.dExit |= bit(s); break;
      case ZOT_SigPvt_st_dfltIgnore: c.dIgnore |= bit(s); break;
      case ZOT_SigPvt_st_dfltPause: c.dPause |= bit(s); break;
      default: c.dContinue |= bit(s); break;
    }
  }
  return c;
}

constexpr ClassSets kClasses = buildClassSets();
// These checks tie the sets to the table, so an edit to a row that changes one of these classes
// fails to compile.
static_assert(kClasses.notCatchable == (bit(7) | bit(16)));
static_assert(kClasses.dIgnore == (bit(14) | bit(23) | bit(24)));
static_assert(kClasses.dPause == (bit(16) | bit(17) | bit(18) | bit(19)));
static_assert(kClasses.dContinue == bit(15));
static_assert(buildHostIndex().e[SIGBUS]->sme_zot == 10);

}  // namespace

extern "C" {

// Constant initialization makes the indexes usable before any dynamic constructor runs.
constinit ZotIndex ZOT_SigPvtImpl_zotIndex = buildZotIndex();
constinit HostIndex ZOT_SigPvtImpl_hostIndex = buildHostIndex();
// The alias gives the index a second name without copying it. It needs the target defined in this
// file under an unmangled name, hence the extern "C" block.
extern const ZOT_SigPvt_SigMapEntryRep *ZOT_SigPvt_zotToMapEntry[ZOT_Sig_nSigs]
    __attribute__((alias("ZOT_SigPvtImpl_zotIndex")));
extern const ZOT_SigPvt_SigMapEntryRep *ZOT_SigPvt_hostToMapEntry[_NSIG]
    __attribute__((alias("ZOT_SigPvtImpl_hostIndex")));

// ZOT_SigPvtImpl_CollectSigs splits the received host signals with the trap and int sets: signal
// 10 is returned as a trap, signal 11 joins the external interrupts.
ZOT_sigset_t ZOT_Sig_sigsTrap = kClasses.trap;
ZOT_sigset_t ZOT_Sig_sigsResumable = kClasses.trap;
ZOT_sigset_t ZOT_Sig_sigsInt = kClasses.ints;
ZOT_sigset_t ZOT_Sig_sigsNotCatchable = kClasses.notCatchable;
ZOT_sigset_t ZOT_Sig_sigsDefaultExit = kClasses.dExit;
ZOT_sigset_t ZOT_Sig_sigsDefaultIgnore = kClasses.dIgnore;
ZOT_sigset_t ZOT_Sig_sigsDefaultPause = kClasses.dPause;
ZOT_sigset_t ZOT_Sig_sigsDefaultContinue = kClasses.dContinue;

const ZOT_Sig_Handler ZOT_Sig_Handler_default = ZOT_Sig_Handler_Default;
const ZOT_Sig_Handler ZOT_Sig_Handler_ignore = ZOT_Sig_Handler_Ignore;

}  // extern "C"

namespace {

// The number must already be valid, since entry 0 is null.
unsigned long defaultClass(int sig) {
  return ZOT_SigPvtImpl_zotIndex.e[sig]->sme_st & ZOT_SigPvt_st_dfltMask;
}

bool validSig(int sig) { return sig >= 1 && sig < ZOT_Sig_nSigs; }

SigInfo *sigInfoOf(ZOT_Th_TPtr t) {
  SigInfo *tsi = (SigInfo *)t->tfd_td.td__sigData;
  if (!tsi) SIG_PANIC("nil tsi");
  return tsi;
}

// Returns a pointer into the thread's own record. It is the shared action while the signal's bit
// is set, so writing through it could change other signals too.
ZOT_Sig_ActionRep *actionOf(SigInfo *tsi, int sig) {
  return (tsi->tsi_shrActionSet & bit(sig)) ? &tsi->tsi_shrAction : &tsi->tsi_action[sig];
}

// The running thread's slot and handle, inside the critical section.
struct Self {
  Slot *tsd;
  ZOT_Th_TPtr t;
  // tsd is declared before t and so is set first, which the read of tsd_tfd depends on. The caller
  // must be a running thread with a slot.
  Self() : tsd(ZOT_ThCurr_InlGet()), t(tsd->tsd_tfd) { ZOT_ThCrSec_InlEnter(tsd); }
  // Leaving in the destructor covers every return path, including the early error returns.
  ~Self() { ZOT_ThCrSec_InlExit(tsd); }
};

}  // namespace

extern "C" {

// ---- sets ----

ZOT_ERes ZOT_sigset_t_Add(ZOT_sigset_t *set, int sig) {
  *set |= bit(sig);
  return 0;
}
ZOT_ERes ZOT_sigset_t_Del(ZOT_sigset_t *set, int sig) {
  *set &= ~bit(sig);
  return 0;
}
ZOT_ERes ZOT_sigset_t_SetEmpty(ZOT_sigset_t *set) {
  *set = 0;
  return 0;
}
// This also sets bits that denote no signal, such as bit 0; ZOT_Th_SetSigActions masks them off
// with ZOT_SigPvt_allSigs.
ZOT_ERes ZOT_sigset_t_SetFull(ZOT_sigset_t *set) {
  *set = ~(ZOT_sigset_t)0;
  return 0;
}
ZOT_Bool ZOT_sigset_t_IsMember(const ZOT_sigset_t *set, int sig) {
  return (*set & bit(sig)) != 0;
}

// ---- action records ----

ZOT_ERes ZOT_SigPvtImpl_SigInfoCreateProc(ZOT_ThData_TRep *td) {
  auto *tsi = (SigInfo *)ZOT_MM_Alloc(sizeof(SigInfo), 0, 0);
  if (!tsi) return -ENOMEM;
  tsi->tsi_contCV = ZOT_Th_CV_readonlyNull;
  // With every bit shared, actionOf does not read the tsi_action entries, so they need no values
  // yet. The setters fill an entry when they take its signal out of the shared set.
  tsi->tsi_shrActionSet = ~(ZOT_sigset_t)0;
  tsi->tsi_shrAction = ZOT_Sig_ActionRep{ZOT_Sig_Handler_Default, nullptr, 0, 0};
  td->td__sigData = tsi;
  return 0;
}

void ZOT_SigImpl_GetSigAction(int sig, ZOT_Sig_ActionRep *sa) {
  if (!validSig(sig)) SIG_PANIC("bad sig");
  ZOT_Th_TPtr t = ZOT_Th_CurrThread();
  *sa = *actionOf(sigInfoOf(t), sig);
}

// Changes one signal of the calling thread and keeps tfd_sigignored in step with the action. A
// null act only queries. act and oact must be different records, because *oact is written before
// *act is read.
ZOT_ERes ZOT_Th_SetSigAction(int sig, const ZOT_Sig_ActionRep *act, ZOT_Sig_ActionRep *oact) {
  if (!validSig(sig)) return -EINVAL;
  Self self;
  ZOT_Th_TPtr t = self.t;
  SigInfo *tsi = sigInfoOf(t);
  if (oact) *oact = *actionOf(tsi, sig);
  if (!act) return 0;
  ZOT_sigset_t b = bit(sig);
  ZOT_Sig_Handler h = act->sa_handler;
  if (h == ZOT_Sig_Handler_Default) {
    unsigned long c = defaultClass(sig);
    // Signal 6 exits by default, so it must not stay ignored. Signal 14 is ignored by default, so
    // the other branch marks it ignored and drops a pending one.
    if (c == ZOT_SigPvt_st_dfltExit || c == ZOT_SigPvt_st_dfltPause) {
      if (t->tfd_sigignored & b) {
        t->tfd_sigignored &= ~b;
        // A signal that is no longer ignored may have become deliverable, so the slot is told to
        // look again.
        ZOT_ThCrSec_TSDMustCheckSigs(self.tsd);
      }
    } else {
      t->tfd_sigignored |= b;
      t->tfd_sigpending &= ~b;
    }
  } else if (ZOT_Sig_sigsNotCatchable & b) {
    // Signals 7 and 16 accept only the default action. Nothing has been changed at this point,
    // though *oact is already filled.
    return -EINVAL;
  } else if (h == ZOT_Sig_Handler_Ignore) {
    t->tfd_sigignored |= b;
    t->tfd_sigpending &= ~b;
  } else {
    t->tfd_sigignored &= ~b;
    ZOT_ThCrSec_TSDMustCheckSigs(self.tsd);
  }
  // The signal leaves the shared set for its own entry; the shared action stays as it is for the
  // others.
  tsi->tsi_shrActionSet &= ~b;
  tsi->tsi_action[sig] = *act;
  return 0;
}

// Replaces the shared action and its set as a whole. If all signals are shared and *sigsp holds
// only 6, the others each get a copy of the old shared action, and 6 alone uses the new one.
ZOT_ERes ZOT_Th_SetSigActions(const ZOT_sigset_t *sigsp, const ZOT_Sig_ActionRep *act) {
  if (!sigsp || !act) return -EFAULT;
  ZOT_sigset_t s = *sigsp & ZOT_SigPvt_allSigs;
  if (!s) return 0;
  Self self;
  ZOT_Th_TPtr t = self.t;
  SigInfo *tsi = sigInfoOf(t);
  // Signals that leave the shared set keep the shared action as their own.
  ZOT_sigset_t leaving = tsi->tsi_shrActionSet & ~s & ZOT_SigPvt_allSigs;
  // This has to come before tsi_shrAction is overwritten below, or the leaving signals would pick
  // up the new action.
  for (int sig = 1; sig < ZOT_Sig_nSigs; sig++)
    if (leaving & bit(sig)) tsi->tsi_action[sig] = tsi->tsi_shrAction;
  ZOT_Sig_Handler h = act->sa_handler;
  if (h == ZOT_Sig_Handler_Ignore) {
    t->tfd_sigignored |= s;
    t->tfd_sigpending &= ~s;
  } else if (h == ZOT_Sig_Handler_Default) {
    // For the set {6, 14}, e is {14}: 6 becomes deliverable while 14 is ignored. Clearing all of s
    // first is harmless, because the bits of e are put back right after.
    ZOT_sigset_t e = s & (ZOT_Sig_sigsDefaultIgnore | ZOT_Sig_sigsDefaultContinue);
    if (s & ~e & t->tfd_sigignored) {
      t->tfd_sigignored &= ~s;
      ZOT_ThCrSec_TSDMustCheckSigs(self.tsd);
    }
    t->tfd_sigignored |= e;
    t->tfd_sigpending &= ~e;
  } else if (s & t->tfd_sigignored) {
    t->tfd_sigignored &= ~s;
    ZOT_ThCrSec_TSDMustCheckSigs(self.tsd);
  }
  tsi->tsi_shrAction = *act;
  tsi->tsi_shrActionSet = s;
  return 0;
}

// ---- sending ----

// Runtime signal 15 continues a thread that a default pause holds, whether
// or not the thread ignores it.
static void continueThread(ZOT_Th_TPtr t) {
  // A thread without an action record is skipped here, where sigInfoOf would panic.
  auto *tsi = (SigInfo *)t->tfd_td.td__sigData;
  if (tsi) ZOT_Th_CV_Broadcast(&tsi->tsi_contCV);
}

void ZOT_SigPvtImpl_ContinuePaused(void) {
  Slot *self = ZOT_ThCurr_InlGet();
  ZOT_ThCrSec_InlEnter(self);
  if (Slot *first = ZOT_ThPvtImpl_active) {
    // The slots may form a ring, so the walk ends on coming back to the first slot as well as on
    // null. The critical section is held throughout the walk.
    Slot *s = first;
    do {
      if (s->tsd_tfd) continueThread(s->tsd_tfd);
      s = s->tsd_nextSlot;
    } while (s && s != first);
  }
  ZOT_ThCrSec_InlExit(self);
}

ZOT_ERes ZOT_Th_T_SendSigs(ZOT_Th_TPtr t, const ZOT_sigset_t *sigs) {
  if (!sigs) return -EFAULT;
  Self self;
  if (!t) t = self.t;
  ZOT_ERes res = ZOT_ThPvt_DeliverSigs(t, sigs);
  // The wakeup follows only a successful delivery. A null t has already been replaced by the
  // caller.
  if (res == 0 && (*sigs & bit(ZOT_SIGCONT))) continueThread(t);
  return res;
}

// Reports only signals held back by the thread's mask: one that is pending but not blocked is left
// out, and so is an ignored one.
ZOT_ERes ZOT_Th_T_SigsPending(ZOT_Th_TPtr t, ZOT_sigset_t *sigs) {
  if (!sigs) return -EFAULT;
  Self self;
  if (!t) t = self.t;
  *sigs = t->tfd_sigpending & t->tfd_sigblocked & ~t->tfd_sigignored;
  return 0;
}

ZOT_ERes ZOT_Th_T_CancelSigs(ZOT_Th_TPtr t, const ZOT_sigset_t *sigs) {
  if (!sigs) return -EFAULT;
  Self self;
  if (!t) t = self.t;
  // Signals 7 and 16 stay pending even when *sigs names them.
  t->tfd_sigpending &= ~(*sigs & ~ZOT_Sig_sigsNotCatchable);
  return 0;
}

// ---- default actions ----

void ZOT_Sig_Handler_Default(int sig, ZOT_Ref, ZOT_Ref) {
  if (!validSig(sig)) SIG_PANIC("bad sig");
  switch (defaultClass(sig)) {
    case ZOT_SigPvt_st_dfltExit: {
      ZOT_Th_TPtr t = ZOT_Th_CurrThread();
      // Without the initial thread only the idle thread would be left.
      if (t->tfd_parent && t->tfd_parent == ZOT_ThPvtImpl_firstThread) {
        ZOT_Base_Msg("initial thread 0x%lx ends on signal %d: exiting\n", (unsigned long)t, sig);
        ZOT_Base_Exit(sig);
      }
      ZOT_Base_Msg("thread 0x%lx ends on signal %d\n", (unsigned long)t, sig);
      // No break follows, so this case relies on ZOT_Th_Exit not returning; otherwise control
      // would run on into the ignore case.
      ZOT_Th_Exit(sig, nullptr);
    }
    case ZOT_SigPvt_st_dfltIgnore:
      ZOT_Base_Msg("Default=ignore handler entered sig %d\n", sig);
      break;
    case ZOT_SigPvt_st_dfltContinue:
      ZOT_Base_Msg("Default=continue handler entered sig %d\n", sig);
      break;
    default: {
      SigInfo *tsi = sigInfoOf(ZOT_Th_CurrThread());
      // The thread waits here without a timeout until continueThread broadcasts. There is no loop,
      // so any return from the wait ends the pause.
      ZOT_Th_CV_Wait(&tsi->tsi_contCV, nullptr, &ZOT_sigset_t_readonlyFull, ZOT_Msec_waitForever);
      break;
    }
  }
}

// Serves mainly as an address that the setters compare with. They mark such a signal ignored, so a
// call to it means that the ignored set and the actions disagree.
void ZOT_Sig_Handler_Ignore(int sig, ZOT_Ref, ZOT_Ref data) {
  SIG_PANIC("ignored handler called for sig %d data 0x%x", sig, (unsigned)(uintptr_t)data);
}

// ---- external interrupts ----

ZOT_ERes ZOT_Sig_GetExternalInterrupts(ZOT_sigset_t *newInterruptsRecvd,
                                       const ZOT_sigset_t *sigMask, ZOT_Msec wakeup) {
  for (;;) {
    ZOT_sigset_t s;
    {
      // The inner block ends the critical section before the wait below. Reading and clearing
      // inside it hands each collected signal to one caller only.
      Self self;
      s = ZOT_SigPvtImpl_externalInterrupts;
      ZOT_SigPvtImpl_externalInterrupts = 0;
    }
    if (s) {
      // With a null pointer the signals are still taken, and their numbers are lost to the caller.
      if (newInterruptsRecvd) *newInterruptsRecvd = s;
      return 0;
    }
    // A wakeup is only a hint: another thread may have emptied the set first, so the loop checks
    // again. A negative result, such as a timeout, goes straight to the caller.
    ZOT_ERes r = ZOT_Th_CV_Wait(&ZOT_SigPvtImpl_gotExternalInterrupts, nullptr, sigMask, wakeup);
    if (r < 0) return r;
  }
}

}  // extern "C"
