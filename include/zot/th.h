/* Runtime threads: the critical section, thread handles and per-thread data,
 * monitor locks, condition variables and the wait convention. */
#ifndef ZOT_TH_H
#define ZOT_TH_H

#include "zot/config.h"

ZOT_EXTERN_C_BEGIN

/* A monitor lock: two opaque words, all zeros is free. */
typedef struct ZOT_Th_MLRep {
  unsigned long mlrep_opaque[2];
} ZOT_Th_MLRep, ZOT_Th_ML;

/* A condition variable: two opaque words, all zeros is empty. */
typedef struct ZOT_Th_CVRep {
  unsigned long cvrep_opaque[2];
} ZOT_Th_CVRep, ZOT_Th_CV;

extern const ZOT_Th_ML ZOT_Th_ML_readonlyNull;
extern const ZOT_Th_CV ZOT_Th_CV_readonlyNull;

/* The state of a thread. */
typedef enum ZOT_ThCtl_State {
  ZOT_ThCtl_State_null = 0,    /* a new slot, not yet made ready */
  ZOT_ThCtl_State_ready = 1,   /* on a run queue, or running */
  ZOT_ThCtl_State_waitML = 2,  /* waiting for a monitor lock */
  ZOT_ThCtl_State_waitCV = 3,  /* waiting on a condition variable */
  ZOT_ThCtl_State_finished = 4 /* exited */
} ZOT_ThCtl_State;

/* A thread's action for one runtime signal.  The host's <signal.h> makes
 * sa_handler a macro for a member of its own union, so the handler is
 * reachable under that spelling too, whichever header came first. */
typedef void (*ZOT_Sig_Handler)(int sig, ZOT_Ref osData, ZOT_Ref data);
#pragma push_macro("sa_handler")
#undef sa_handler
typedef struct ZOT_Sig_ActionRep {
  union {
    ZOT_Sig_Handler sa_handler;
    struct {
      ZOT_Sig_Handler sa_handler;
    } __sigaction_handler;
  };
  ZOT_Ref sa_data;
  ZOT_sigset_t sa_mask;
  long sa_flags;
} ZOT_Sig_ActionRep;
#pragma pop_macro("sa_handler")

struct ZOT_ThPvt_ForkDataRep;
typedef struct ZOT_ThPvt_ForkDataRep *ZOT_Th_TPtr;

/* The per-thread data that other modules read and write. */
typedef struct ZOT_ThData_TRep {
  void *td__slotData;
  void *td__unwindData;
  int td__errno;
  int td__t_errno;
  void *td__sigData;
  void *td__ioData;
  void *td__emuIData;
  void *td__emuRData;
  void *td__propData[8];
} ZOT_ThData_TRep;

/* The argument that goes with the unwind identifier of a thread exit. */
typedef struct ZOT_ThUWProt_ExitArgsRep {
  int ea_code;
  ZOT_Ref ea_val;
} ZOT_ThUWProt_ExitArgsRep;

/* The system critical section. */
void ZOT_ThCrSec_EnterSys(void);
void ZOT_ThCrSec_ExitSys(void);
ZOT_Bool ZOT_ThCrSec_InSysCrSec(void);
ZOT_Bool ZOT_ThCrSec_InSysCrSecs(void);
void ZOT_ThCrSec_MustCheckSigs(void);
void ZOT_ThCrSec_MustYield(void);
void ZOT_ThCrSec_EnterLib(void);
void ZOT_ThCrSec_ExitLib(void);
ZOT_Bool ZOT_ThCrSec_InLibCrSec(void);
ZOT_Bool ZOT_ThCrSec_InLibCrSecs(void);

/* Threads. */
ZOT_Th_TPtr ZOT_Th_CurrThread(void);
ZOT_ThData_TRep *ZOT_ThData_Get(void);
int *ZOT_GetErrnoAddress(void);
ZOT_ERes ZOT_Th_SetPri(const ZOT_Th_Pri *pri, ZOT_Th_Pri *old);
void ZOT_Th_T_YieldTo(ZOT_Th_TPtr t);
ZOT_Th_TPtr ZOT_Th_Fork(void (*proc)(ZOT_Ref), ZOT_Ref data);
ZOT_NORETURN void ZOT_Th_Exit(int code, ZOT_Ref val);
ZOT_ERes ZOT_Th_T_Join(ZOT_Th_TPtr t, int *codep, ZOT_Ref *valp,
                       const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_ERes ZOT_Th_Pause(const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_Msec ZOT_Th_MsecSinceBoot(void);
/* The wake-up time ms milliseconds from now; all ones stays all ones. */
ZOT_Msec ZOT_Th_WakeMsec(ZOT_Msec ms);
ZOT_ERes ZOT_Th_SetSigMask(const ZOT_sigset_t *mask, ZOT_sigset_t *old);
/* The distance from p to a local of this call; with p null, the size of
 * one stack frame of this procedure. */
unsigned long ZOT_Th_GuessFrameBytes(void *p);
/* Bytes of stack left to thread t (null: the caller) above its warm limit. */
unsigned long ZOT_Th_GuessRemainingStackBytes(ZOT_Th_TPtr t);
/* Nonzero when the calling thread can push size more bytes of stack
 * without going below its warm limit. */
ZOT_Bool ZOT_Th_EnoughStackBytes(unsigned long size);
ZOT_ERes ZOT_Th_Setup(void);
ZOT_NORETURN void ZOT_Th_Start(void (*proc)(ZOT_Ref), ZOT_Ref data);

/* Monitor locks and condition variables. */
void ZOT_Th_ML_Init(ZOT_Th_ML *ml);
void ZOT_Th_ML_Acquire(ZOT_Th_ML *ml);
ZOT_ERes ZOT_Th_ML_Try(ZOT_Th_ML *ml);
ZOT_ERes ZOT_Th_ML_TestAndLock(ZOT_Th_ML *ml, const ZOT_sigset_t *sigMask,
                               ZOT_Msec wakeup);
void ZOT_Th_ML_Release(ZOT_Th_ML *ml);
void ZOT_Th_CV_Init(ZOT_Th_CV *cv);
ZOT_ERes ZOT_Th_CV_Wait(ZOT_Th_CV *cv, ZOT_Th_ML *ml,
                        const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
void ZOT_Th_CV_Notify(ZOT_Th_CV *cv);
void ZOT_Th_CV_StickyNotify(ZOT_Th_CV *cv);
void ZOT_Th_CV_Broadcast(ZOT_Th_CV *cv);
void ZOT_Th_CV_Reset(ZOT_Th_CV *cv);

ZOT_EXTERN_C_END

#endif
