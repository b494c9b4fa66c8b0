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
ZOT_Msec ZOT_Th_WakeMsec(ZOT_Msec ms);
ZOT_ERes ZOT_Th_SetSigMask(const ZOT_sigset_t *mask, ZOT_sigset_t *old);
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
