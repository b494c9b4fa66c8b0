/* World-stop (exclusive) modes of the scheduler, and information about
 * threads: their state, stacks and saved contexts. */
#ifndef ZOT_THCTL_H
#define ZOT_THCTL_H

#include "zot/th.h"

ZOT_EXTERN_C_BEGIN

typedef enum ZOT_ThCtl_ExclusiveMode {
  ZOT_ThCtl_ExclusiveMode_null = 0,        /* no restriction */
  ZOT_ThCtl_ExclusiveMode_stopWriters = 1, /* the holder and exempt threads run */
  ZOT_ThCtl_ExclusiveMode_stopNormal = 2,  /* the same as 1 */
  ZOT_ThCtl_ExclusiveMode_stopAll = 3,     /* only the holder runs */
  ZOT_ThCtl_ExclusiveMode_last = 2147483647
} ZOT_ThCtl_ExclusiveMode;

typedef struct ZOT_ThCtl_FrameDataRep {
  void *frame_sp;
  void *frame_fp;
  void *frame_pc;
} ZOT_ThCtl_FrameDataRep;

/* What one thread is doing, and where its stack and saved context are. */
typedef struct ZOT_ThCtl_TInfoRep {
  ZOT_ThCtl_State ti_state;
  union {
    struct {
      ZOT_Th_ML *tiwm_ml;
      ZOT_sigset_t tiwm_sigMask;
      ZOT_Msec tiwm_wakeup;
    } tiw_mlInfo;
    struct {
      ZOT_Th_CV *tiwc_cv;
      ZOT_sigset_t tiwc_sigMask;
      ZOT_Msec tiwc_wakeup;
    } tiw_cvInfo;
  } ti_waitInfo; /* states waitML and waitCV only */
  ZOT_Th_Pri ti_pri;
  long ti_ignoreRunExclusive;
  void *ti_stkLow; /* the saved stack pointer */
  void *ti_stkHi;  /* the top of the stack */
  void *ti_stkLim; /* the saved stack pointer */
  ZOT_ThCtl_FrameDataRep ti_frame;
  void *ti_mdContext;
  unsigned long ti_mdContextBytes;
} ZOT_ThCtl_TInfoRep;

typedef struct ZOT_ThCtl_GetThreadsDataRep {
  ZOT_Th_TPtr *gtd_t;
  unsigned gtd_nt;
  unsigned gtd_ns;
} ZOT_ThCtl_GetThreadsDataRep;

typedef long (*ZOT_ThCtl_EachThreadProc)(ZOT_Th_TPtr t, ZOT_Ref data);

/* Takes mode 1 to 3, or gives the mode up with 0; waits (wait convention)
 * while another thread holds a mode.  0, -4 or -1025; -22 for a mode
 * outside 0 to 3. */
ZOT_ERes ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode mode, const ZOT_sigset_t *sigMask,
                                    ZOT_Msec wakeup);
/* The mode in force when the caller holds it, else 0. */
ZOT_ThCtl_ExclusiveMode ZOT_ThCtl_GetExclusiveMode(void);
void ZOT_ThCtl_SetIgnoreRunExclusive(ZOT_Bool ignore);
ZOT_Bool ZOT_ThCtl_GetIgnoreRunExclusive(void);
ZOT_Bool ZOT_ThCtlImpl_CheckRunExclusive(ZOT_Th_TPtr t);

ZOT_ERes ZOT_ThCtl_GetInfo(ZOT_Th_TPtr t, ZOT_ThCtl_TInfoRep *ti);
ZOT_ERes ZOT_ThCtl_SetInfo(ZOT_Th_TPtr t, const ZOT_ThCtl_TInfoRep *ti);
/* Calls proc for every other live thread, inside the critical section,
 * until one returns nonzero; returns the last result. */
long ZOT_ThCtl_ApplyToAllOtherThreads(ZOT_ThCtl_EachThreadProc proc, ZOT_Ref data);
/* Stores up to nt handles of the other live threads; returns their number
 * (which may exceed nt) or -14 for a null array. */
long ZOT_ThCtl_GetThreads(ZOT_Th_TPtr *t, unsigned nt);
long ZOT_ThCtlImpl_EachThreadProc(ZOT_Th_TPtr t, ZOT_Ref data);

/* Module state: the lock over the mode, the condition notified when a
 * mode is given up, the holder and the mode. */
extern ZOT_Th_ML ZOT_ThCtlImpl_xLock;
extern ZOT_Th_CV ZOT_ThCtlImpl_xLockFree;
extern ZOT_Th_TPtr ZOT_ThCtlImpl_xHolder;
extern ZOT_ThCtl_ExclusiveMode ZOT_ThCtlImpl_xMode;

/* At thread exit: gives up the mode the calling thread holds. */
void ZOT_ThCtlImpl_ExitingThread(void);

ZOT_EXTERN_C_END

#endif
