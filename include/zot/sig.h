/* The runtime's own signals: numbers 1 to 26, delivered by the runtime to
 * its threads.  Host signals reach the process through one host handler,
 * which turns them into clock ticks, I/O and fault notifications, runtime
 * signals of the running thread (traps) or external interrupts. */
#ifndef ZOT_SIG_H
#define ZOT_SIG_H

#include "zot/th.h"

ZOT_EXTERN_C_BEGIN

/* Runtime signal numbers; bit n of a ZOT_sigset_t is signal n. */
enum {
  ZOT_SIGABRT = 1,
  ZOT_SIGALRM = 2,
  ZOT_SIGFPE = 3,
  ZOT_SIGHUP = 4,
  ZOT_SIGILL = 5,
  ZOT_SIGINT = 6,
  ZOT_SIGKILL = 7,    /* not catchable */
  ZOT_SIGPIPE = 8,
  ZOT_SIGQUIT = 9,
  ZOT_SIGSEGV = 10,   /* memory fault: the host's SIGSEGV and SIGBUS */
  ZOT_SIGTERM = 11,
  ZOT_SIGUSR1 = 12,
  ZOT_SIGUSR2 = 13,
  ZOT_SIGCHLD = 14,
  ZOT_SIGCONT = 15,
  ZOT_SIGSTOP = 16,   /* not catchable */
  ZOT_SIGTSTP = 17,
  ZOT_SIGTTIN = 18,
  ZOT_SIGTTOU = 19,
  ZOT_SIGABORT = 20,  /* thread abort; no host signal */
  ZOT_SIGXCPU = 21,
  ZOT_SIGXFSZ = 22,
  ZOT_SIGWINCH = 23,
  ZOT_SIGSYS = 24,
  ZOT_SIGTRAP = 25,
  ZOT_SIGEMT = 26,    /* no host signal on this platform */
  ZOT_Sig_nSigs = 27  /* numbers below this; 0 is no signal */
};

/* Handler markers: the default action, and ignoring the signal. */
void ZOT_Sig_Handler_Default(int sig, ZOT_Ref osData, ZOT_Ref data);
void ZOT_Sig_Handler_Ignore(int sig, ZOT_Ref osData, ZOT_Ref data);
extern const ZOT_Sig_Handler ZOT_Sig_Handler_default;
extern const ZOT_Sig_Handler ZOT_Sig_Handler_ignore;

/* Class sets, built from the signal map. */
extern ZOT_sigset_t ZOT_Sig_sigsTrap;
extern ZOT_sigset_t ZOT_Sig_sigsResumable;
extern ZOT_sigset_t ZOT_Sig_sigsInt;
extern ZOT_sigset_t ZOT_Sig_sigsNotCatchable;
extern ZOT_sigset_t ZOT_Sig_sigsDefaultExit;
extern ZOT_sigset_t ZOT_Sig_sigsDefaultIgnore;
extern ZOT_sigset_t ZOT_Sig_sigsDefaultPause;
extern ZOT_sigset_t ZOT_Sig_sigsDefaultContinue;

/* Actions, masks and pending sets of threads (null thread: the caller). */
ZOT_ERes ZOT_Th_SetSigAction(int sig, const ZOT_Sig_ActionRep *act, ZOT_Sig_ActionRep *oact);
ZOT_ERes ZOT_Th_SetSigActions(const ZOT_sigset_t *sigsp, const ZOT_Sig_ActionRep *act);
void ZOT_SigImpl_GetSigAction(int sig, ZOT_Sig_ActionRep *sa);
ZOT_ERes ZOT_Th_T_SendSigs(ZOT_Th_TPtr t, const ZOT_sigset_t *sigs);
ZOT_ERes ZOT_Th_T_SigsPending(ZOT_Th_TPtr t, ZOT_sigset_t *sigs);
ZOT_ERes ZOT_Th_T_CancelSigs(ZOT_Th_TPtr t, const ZOT_sigset_t *sigs);

/* Set operations; the signal number is taken modulo 32. */
ZOT_ERes ZOT_sigset_t_Add(ZOT_sigset_t *set, int sig);
ZOT_ERes ZOT_sigset_t_Del(ZOT_sigset_t *set, int sig);
ZOT_ERes ZOT_sigset_t_SetEmpty(ZOT_sigset_t *set);
ZOT_ERes ZOT_sigset_t_SetFull(ZOT_sigset_t *set);
ZOT_Bool ZOT_sigset_t_IsMember(const ZOT_sigset_t *set, int sig);

/* Waits (wait convention) until interrupt-class signals have come from the
 * host, then takes them all. */
ZOT_ERes ZOT_Sig_GetExternalInterrupts(ZOT_sigset_t *newInterruptsRecvd,
                                       const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);

/* Phases. */
ZOT_ERes ZOT_Sig_Setup(void);
ZOT_ERes ZOT_Sig_Run(void);

/* The host side: the runtime clock and the hooks the host handler calls. */
extern volatile ZOT_Msec ZOT_SigGlue_msecSinceBoot;
extern ZOT_Msec ZOT_SigGlue_msecPerTick;
extern volatile long ZOT_SigGlue_hostSigsEnabled;
/* Clock tick; nonzero asks for a reschedule. */
extern long (*ZOT_SigGlue_tickProc)(void);
/* I/O readiness: argument 0 for a readiness signal, 1 for a poll tick. */
extern long (*ZOT_SigGlue_ioDoneProc)(long poll);
extern long ZOT_SigGlue_ioPollMsec;
/* Children: argument 0 for SIGCHLD, 1 for a poll tick. */
extern long (*ZOT_SigGlue_childDoneProc)(long poll);
extern long ZOT_SigGlue_childPollMsec;
/* An access to a protected page; nonzero means handled (the access is
 * made again). */
extern long (*ZOT_SigGlue_protFaultProc)(void *addr);

void ZOT_SigGlue__EnableHostSigs(void);
void ZOT_SigGlue__DisableHostSigs(void);

ZOT_EXTERN_C_END

#endif
