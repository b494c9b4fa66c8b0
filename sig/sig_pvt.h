// The signal module's private records: the signal map, a thread's action
// record, and the host side (host signal sets, the buffers the host handler
// fills, the countdowns and counters).
#ifndef ZOT_SIG_SIG_PVT_H
#define ZOT_SIG_SIG_PVT_H

#include <signal.h>

#include "th/th_pvt.h"
#include "zot/sig.h"

ZOT_EXTERN_C_BEGIN

// Type bits of a map row.
enum {
  ZOT_SigPvt_st_carried = 0x1,   // kept in the table, not interpreted
  ZOT_SigPvt_st_trap = 0x2,      // synchronous: delivered to the running thread
  ZOT_SigPvt_st_dfltMask = 0xc,  // the default action:
  ZOT_SigPvt_st_dfltExit = 0x0,
  ZOT_SigPvt_st_dfltIgnore = 0x4,
  ZOT_SigPvt_st_dfltPause = 0x8,
  ZOT_SigPvt_st_dfltContinue = 0xc,
  ZOT_SigPvt_st_notCatchable = 0x10
};

typedef struct ZOT_SigPvt_SigMapEntryRep {
  int sme_zot;             // runtime signal
  int sme_host;            // host signal, 0 for none
  unsigned long sme_st;    // type bits
} ZOT_SigPvt_SigMapEntryRep;

// The map, ended by a row of zeros, and its indexes.  The host index
// covers every host signal number.
extern const ZOT_SigPvt_SigMapEntryRep ZOT_SigPvt_sigMap[];
extern const ZOT_SigPvt_SigMapEntryRep *ZOT_SigPvt_zotToMapEntry[ZOT_Sig_nSigs];
extern const ZOT_SigPvt_SigMapEntryRep *ZOT_SigPvt_hostToMapEntry[_NSIG];

// Bits 1 to 26: the members of a set that denote signals.
#define ZOT_SigPvt_allSigs ((ZOT_sigset_t)0x07fffffe)

// A thread's actions (its td__sigData).  A signal whose bit is in
// tsi_shrActionSet uses tsi_shrAction, any other its own tsi_action entry.
typedef struct ZOT_SigPvt_ThSigInfoRep {
  ZOT_Th_CV tsi_contCV;  // a thread paused by a default action waits here
  ZOT_sigset_t tsi_shrActionSet;
  ZOT_Sig_ActionRep tsi_shrAction;
  ZOT_Sig_ActionRep tsi_action[ZOT_Sig_nSigs];
} ZOT_SigPvt_ThSigInfoRep;

ZOT_ERes ZOT_SigPvtImpl_SigInfoCreateProc(ZOT_ThData_TRep *td);

// ---- host side ----
extern sigset_t ZOT_SigPvtImpl_emptySet;
extern sigset_t ZOT_SigPvtImpl_fullSet;
extern sigset_t ZOT_SigPvtImpl_enableSet;
extern sigset_t ZOT_SigPvtImpl_disableSet;

// Runtime signals taken by the host handler; the low bit of the post
// counter selects the buffer the handler writes.
extern volatile ZOT_sigset_t ZOT_SigPvtImpl_sigsRecvd[2];
extern volatile unsigned long ZOT_SigPvtImpl_postCnt;

// Interrupt-class signals collected and not yet taken.
extern ZOT_sigset_t ZOT_SigPvtImpl_externalInterrupts;
extern ZOT_Th_CV ZOT_SigPvtImpl_gotExternalInterrupts;

// Poll countdowns in milliseconds.
extern long ZOT_SigPvtImpl_ioPollCountdown;
extern long ZOT_SigPvtImpl_childPollCountdown;

// Diagnostics.
extern volatile unsigned long ZOT_SigPvtImpl_nSIGALRM;
extern volatile unsigned long ZOT_SigPvtImpl_nSIGCHLD;
extern volatile unsigned long ZOT_SigPvtImpl_nSIGIO;
extern volatile unsigned long ZOT_SigPvtImpl_nSIGXXX;
extern volatile unsigned long ZOT_SigPvtImpl_nSIGBAD;

void ZOT_SigPvtImpl_HostSigHandler(int hostSig, siginfo_t *info, void *context);
void ZOT_SigPvtImpl_InstallHostSigHandler(int hostSig);
void ZOT_SigPvtImpl_InstallHostSigIgnorer(int hostSig);
void ZOT_SigPvtImpl_InstallHostSigDefault(int hostSig);
void ZOT_SigPvtImpl_DebugMemoryFaults(void);
void ZOT_SigPvtImpl_TurnOffClock(void);
void ZOT_SigPvtImpl_RestartClock(void);
ZOT_Bool ZOT_SigPvtImpl_SysClockWanted(void);
void ZOT_SigPvtImpl_InitClock(ZOT_Bool start);
void ZOT_SigPvtImpl_CollectSigs(ZOT_sigset_t *traps);

// Wakes every thread that a default pause action holds.
void ZOT_SigPvtImpl_ContinuePaused(void);

ZOT_EXTERN_C_END

#endif
