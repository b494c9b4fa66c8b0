// The host side of the signal module: the one host signal handler, the
// 50 ms clock tick that drives time slices and timeouts, the blocking of
// host signals, the collection of buffered signals at a switch, and the
// module's phases.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <ucontext.h>

#include "sig/sig_pvt.h"

#define SIG_PANIC(...)                                         \
  do {                                                         \
    (*ZOT_Base__Panic("ZOT_SigPvtImpl", __LINE__))(__VA_ARGS__); \
    __builtin_unreachable();                                   \
  } while (0)

using Slot = ZOT_ThPvt_SlotDataRep;

extern "C" {

sigset_t ZOT_SigPvtImpl_emptySet;
sigset_t ZOT_SigPvtImpl_fullSet;
sigset_t ZOT_SigPvtImpl_enableSet;
sigset_t ZOT_SigPvtImpl_disableSet;

volatile ZOT_sigset_t ZOT_SigPvtImpl_sigsRecvd[2];
volatile unsigned long ZOT_SigPvtImpl_postCnt;
ZOT_sigset_t ZOT_SigPvtImpl_externalInterrupts;
ZOT_Th_CV ZOT_SigPvtImpl_gotExternalInterrupts;
long ZOT_SigPvtImpl_ioPollCountdown;
long ZOT_SigPvtImpl_childPollCountdown;

volatile unsigned long ZOT_SigPvtImpl_nSIGALRM;
volatile unsigned long ZOT_SigPvtImpl_nSIGCHLD;
volatile unsigned long ZOT_SigPvtImpl_nSIGIO;
volatile unsigned long ZOT_SigPvtImpl_nSIGXXX;
volatile unsigned long ZOT_SigPvtImpl_nSIGBAD;

ZOT_Msec ZOT_SigGlue_msecPerTick;
volatile long ZOT_SigGlue_hostSigsEnabled = 1;
long (*ZOT_SigGlue_ioDoneProc)(long poll);
long ZOT_SigGlue_ioPollMsec;
long (*ZOT_SigGlue_childDoneProc)(long poll);
long ZOT_SigGlue_childPollMsec;
long (*ZOT_SigGlue_protFaultProc)(void *addr);

}  // extern "C"

namespace {

constexpr ZOT_sigset_t bit(int sig) { return (ZOT_sigset_t)1 << (sig & 31); }

void setAction(int hostSig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(hostSig, &sa, nullptr);
}

// A fault that the hardware raised for the instruction at hand (not one
// sent with kill or raise): returning from the handler runs the
// instruction again.
bool isHardwareFault(int hostSig, const siginfo_t *info) {
  switch (hostSig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
      return info->si_code > 0;
    default:
      return false;
  }
}

unsigned long contextPC(void *context) {
  return context ? (unsigned long)((ucontext_t *)context)->uc_mcontext.gregs[REG_RIP] : 0;
}

// A fault that cannot become a runtime signal: the faulting code holds the
// critical section (the signal could only be delivered when the section
// ends, and the instruction would fault for ever meanwhile), or no thread
// runs yet.  Say what happened and let the host's default action end the
// process when the instruction runs again.
void fatalFault(int hostSig, const siginfo_t *info, void *context, bool haveThread) {
  ZOT_Base_Msg("fatal trap: host signal %d code %d addr 0x%lx pc 0x%lx %s\n", hostSig,
               info->si_code, (unsigned long)info->si_addr, contextPC(context),
               haveThread ? "in the critical section" : "outside any thread");
  ZOT_SigPvtImpl_InstallHostSigDefault(hostSig);
}

long pollCountdown(long *countdown, long period, long (*proc)(long)) {
  *countdown -= ZOT_SigGlue_msecPerTick;
  if (*countdown >= 0) return 0;
  *countdown = period;
  return (period != 0 && proc) ? proc(1) : 0;
}

}  // namespace

extern "C" {

// ---- host signal blocking ----

void ZOT_SigGlue__EnableHostSigs(void) {
  if (sigprocmask(SIG_SETMASK, &ZOT_SigPvtImpl_enableSet, nullptr) != 0)
    SIG_PANIC("enable sigs err");
  ZOT_SigGlue_hostSigsEnabled = 1;
}

void ZOT_SigGlue__DisableHostSigs(void) {
  if (sigprocmask(SIG_SETMASK, &ZOT_SigPvtImpl_disableSet, nullptr) != 0)
    SIG_PANIC("disable sigs err");
  ZOT_SigGlue_hostSigsEnabled = 0;
}

// ---- the host handler ----

void ZOT_SigPvtImpl_HostSigHandler(int hostSig, siginfo_t *info, void *context) {
  int savedErrno = errno;
  if (hostSig == SIGSEGV && info->si_code == SEGV_ACCERR && ZOT_SigGlue_protFaultProc &&
      ZOT_SigGlue_protFaultProc(info->si_addr)) {
    errno = savedErrno;
    return;
  }
  if (hostSig == SIGBUS && info->si_code == BUS_OBJERR) {
    const greg_t *g = context ? ((ucontext_t *)context)->uc_mcontext.gregs : nullptr;
    ZOT_Base_Msg("SIGBUS: code %d errno %d addr 0x%lx trap 0x%lx err 0x%lx\n", info->si_code,
                 info->si_errno, (unsigned long)info->si_addr,
                 g ? (unsigned long)g[REG_TRAPNO] : 0ul, g ? (unsigned long)g[REG_ERR] : 0ul);
    if (ZOT_SigGlue_protFaultProc && ZOT_SigGlue_protFaultProc(info->si_addr)) {
      errno = savedErrno;
      return;
    }
  }

  Slot *tsd = ZOT_ThCurr_InlGet();
  if (isHardwareFault(hostSig, info) &&
      (!tsd || tsd->tsd_sysCrSecNest > 0 || !ZOT_SigGlue_hostSigsEnabled)) {
    fatalFault(hostSig, info, context, tsd != nullptr);
    errno = savedErrno;
    return;
  }

  ZOT_SigGlue_hostSigsEnabled = 0;
  long resched = 0;
  switch (hostSig) {
    case SIGALRM:
      ZOT_SigGlue_msecSinceBoot = ZOT_SigGlue_msecSinceBoot + ZOT_SigGlue_msecPerTick;
      if (ZOT_SigGlue_tickProc) resched = ZOT_SigGlue_tickProc();
      resched |= pollCountdown(&ZOT_SigPvtImpl_ioPollCountdown, ZOT_SigGlue_ioPollMsec,
                               ZOT_SigGlue_ioDoneProc);
      resched |= pollCountdown(&ZOT_SigPvtImpl_childPollCountdown, ZOT_SigGlue_childPollMsec,
                               ZOT_SigGlue_childDoneProc);
      ZOT_SigPvtImpl_nSIGALRM = ZOT_SigPvtImpl_nSIGALRM + 1;
      break;
    case SIGCHLD:
      resched = ZOT_SigGlue_childDoneProc ? ZOT_SigGlue_childDoneProc(0) : 0;
      ZOT_SigPvtImpl_nSIGCHLD = ZOT_SigPvtImpl_nSIGCHLD + 1;
      break;
    case SIGIO:
    case SIGURG:
      resched = ZOT_SigGlue_ioDoneProc ? ZOT_SigGlue_ioDoneProc(0) : 0;
      ZOT_SigPvtImpl_nSIGIO = ZOT_SigPvtImpl_nSIGIO + 1;
      break;
    default: {
      const ZOT_SigPvt_SigMapEntryRep *row =
          (hostSig > 0 && hostSig < _NSIG) ? ZOT_SigPvt_hostToMapEntry[hostSig] : nullptr;
      if (row) {
        volatile ZOT_sigset_t *buf = &ZOT_SigPvtImpl_sigsRecvd[ZOT_SigPvtImpl_postCnt & 1];
        *buf = *buf | bit(row->sme_zot);
        ZOT_ThGlue_doCollectSigs = 1;
        ZOT_SigPvtImpl_nSIGXXX = ZOT_SigPvtImpl_nSIGXXX + 1;
        resched = 1;
      } else {
        ZOT_SigPvtImpl_nSIGBAD = ZOT_SigPvtImpl_nSIGBAD + 1;
      }
      break;
    }
  }

  if (resched && tsd) {
    if (tsd->tsd_sysCrSecNest > 0) {
      ZOT_ThCrSec_TSDMustYield(tsd);
    } else {
      // The kernel's signal frame stays on this thread's stack until the
      // thread runs again and returns from here.
      ZOT_ThCrSec_InlEnter(tsd);
      ZOT_SigGlue__EnableHostSigs();
      ZOT_ThPvt_Switch(nullptr);
      ZOT_ThCrSec_InlExit(tsd);
    }
  }
  ZOT_SigGlue_hostSigsEnabled = 1;
  errno = savedErrno;
}

// ---- host actions ----

void ZOT_SigPvtImpl_InstallHostSigHandler(int hostSig) {
  if (hostSig <= 0 || hostSig >= _NSIG) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = ZOT_SigPvtImpl_HostSigHandler;
  sa.sa_mask = ZOT_SigPvtImpl_disableSet;
  // No SA_RESTART: interrupted host calls fail with EINTR and are made
  // again by their callers.  No SA_ONSTACK: threads are switched from
  // inside the handler, on the interrupted thread's own stack.
  sa.sa_flags = SA_SIGINFO | (hostSig == SIGCHLD ? SA_NOCLDSTOP : 0);
  sigaction(hostSig, &sa, nullptr);  // SIGKILL and SIGSTOP are refused
}

void ZOT_SigPvtImpl_InstallHostSigIgnorer(int hostSig) {
  if (hostSig > 0 && hostSig < _NSIG) setAction(hostSig, SIG_IGN);
}

void ZOT_SigPvtImpl_InstallHostSigDefault(int hostSig) {
  if (hostSig > 0 && hostSig < _NSIG) setAction(hostSig, SIG_DFL);
}

void ZOT_SigPvtImpl_DebugMemoryFaults(void) {
  ZOT_SigPvtImpl_InstallHostSigDefault(SIGSEGV);
  ZOT_SigPvtImpl_InstallHostSigDefault(SIGBUS);
}

// ---- the clock ----

void ZOT_SigPvtImpl_TurnOffClock(void) {
  struct itimerval it;
  memset(&it, 0, sizeof it);
  setitimer(ITIMER_REAL, &it, nullptr);
}

void ZOT_SigPvtImpl_RestartClock(void) {}

ZOT_Bool ZOT_SigPvtImpl_SysClockWanted(void) {
  return ZOT_BaseArgs_Get(ZOT_Base_startNArgs, ZOT_Base_startArgs, ZOT_Base_startArgsTemplates,
                          "noclock", 0, 0, nullptr, nullptr) != 0;
}

void ZOT_SigPvtImpl_InitClock(ZOT_Bool start) {
  if (!start) return;
  struct itimerval it;
  it.it_interval.tv_sec = ZOT_SigGlue_msecPerTick / 1000;
  it.it_interval.tv_usec = (ZOT_SigGlue_msecPerTick % 1000) * 1000;
  it.it_value = it.it_interval;
  if (setitimer(ITIMER_REAL, &it, nullptr) != 0) SIG_PANIC("error starting clock");
}

// ---- collection at the switch ----

void ZOT_SigPvtImpl_CollectSigs(ZOT_sigset_t *traps) {
  unsigned long n = ZOT_SigPvtImpl_postCnt;
  ZOT_ThGlue_doCollectSigs = 0;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  // From here on the handler writes the other buffer.
  ZOT_SigPvtImpl_postCnt = n + 1;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  ZOT_sigset_t s = ZOT_SigPvtImpl_sigsRecvd[n & 1];
  ZOT_SigPvtImpl_sigsRecvd[n & 1] = 0;
  *traps = s & ZOT_Sig_sigsTrap;
  ZOT_sigset_t ints = s & ZOT_Sig_sigsInt;
  ZOT_SigPvtImpl_externalInterrupts |= ints;
  if (ZOT_SigPvtImpl_externalInterrupts)
    ZOT_Th_CV_StickyNotify(&ZOT_SigPvtImpl_gotExternalInterrupts);
  // The process was continued: so are the threads that a default pause
  // holds (SIGTTIN and SIGTTOU of a program run in the background).
  if (ints & bit(ZOT_SIGCONT)) ZOT_SigPvtImpl_ContinuePaused();
}

// ---- phases ----

ZOT_ERes ZOT_Sig_Setup(void) {
  sigemptyset(&ZOT_SigPvtImpl_emptySet);
  sigfillset(&ZOT_SigPvtImpl_fullSet);
  ZOT_SigPvtImpl_enableSet = ZOT_SigPvtImpl_emptySet;
  // Faults are never blocked: a blocked fault ends the process at once.
  ZOT_SigPvtImpl_disableSet = ZOT_SigPvtImpl_fullSet;
  sigdelset(&ZOT_SigPvtImpl_disableSet, SIGSEGV);
  sigdelset(&ZOT_SigPvtImpl_disableSet, SIGBUS);

  ZOT_SigGlue__DisableHostSigs();
  if (ZOT_ThData_TRep *td = ZOT_ThData_Get()) (void)ZOT_SigPvtImpl_SigInfoCreateProc(td);
  // Only the host's own signals; glibc keeps 32 and 33 for itself.
  for (int h = 1; h <= 31; h++) ZOT_SigPvtImpl_InstallHostSigHandler(h);

  ZOT_SigGlue_msecPerTick = 50;
  ZOT_SigPvtImpl_InitClock(ZOT_SigPvtImpl_SysClockWanted());
  ZOT_ThGlue_collectSigs = ZOT_SigPvtImpl_CollectSigs;
  return 0;
}

ZOT_ERes ZOT_Sig_Run(void) { return 0; }

}  // extern "C"
