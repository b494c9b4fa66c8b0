// The I/O layer's private names: the file provider's state, the hooks it
// fills in the kernel, and small helpers shared by the layer's sources.
#ifndef ZOT_IO_IO_PVT_H
#define ZOT_IO_IO_PVT_H

#include <errno.h>
#include <poll.h>
#include <signal.h>

#include "th/th_pvt.h"
#include "zot/base.h"
#include "zot/io.h"
#include "zot/mm.h"
#include "zot/sig.h"
#include "zot/th.h"
#include "zot/thdyn.h"

ZOT_EXTERN_C_BEGIN

// ---- names of the modules below and beside the layer ----
// The collector's write protection, around host calls that write into
// memory a caller supplied.
void ZOT_VD_WriteProtectDisable(ZOT_Ref addr, size_t bytes) ZOT_WEAK;
void ZOT_VD_WriteProtectEnable(ZOT_Ref addr, size_t bytes) ZOT_WEAK;

// The socket and STREAMS handlers of the file provider.  Each answers
// -ENOSYS for a token it does not know.
ZOT_ERes ZOT_IOGblUFSSocket_VGenericOp(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                       ZOT_Msec wakeup, ZOT_Ref cmd, va_list args) ZOT_WEAK;
ZOT_ERes ZOT_IOGblUFSStream_VGenericOp(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                       ZOT_Msec wakeup, ZOT_Ref cmd, va_list args) ZOT_WEAK;
ZOT_ERes ZOT_IOGblUFSStream_RawCtl(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                   ZOT_Msec wakeup, va_list args) ZOT_WEAK;
ZOT_ERes ZOT_IOGblUFSSocket_VGenericClone(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                          ZOT_Msec wakeup, ZOT_IOGbl_DEPtr *gdep, ZOT_Ref cmd,
                                          va_list args) ZOT_WEAK;
ZOT_ERes ZOT_IOGblUFSStream_VGenericClone(ZOT_IOGbl_DEPtr gde, const ZOT_sigset_t *sigMask,
                                          ZOT_Msec wakeup, ZOT_IOGbl_DEPtr *gdep, ZOT_Ref cmd,
                                          va_list args) ZOT_WEAK;

// ---- the descriptor model ----
extern const ZOT_IOLcl_DERep ZOT_IOImpl_ldeNull;
ZOT_IOGbl_DEPtr ZOT_IOImpl_GDEPtrFromFD(int fd);
ZOT_ERes ZOT_IOImpl_LDataCreateProc(ZOT_ThData_TRep *td);
void ZOT_IOImpl_LDataDestroyProc(ZOT_ThData_TRep *td);
ZOT_IOLcl_DataRep *ZOT_IOImpl_MkDefaultData(void);

// ---- the file provider ----
// The wait record of one host descriptor.  After the Part's fields:
// ufswri_armed, readiness signals are asked for (while the descriptor is in
// the poll set); ufswri_probed and ufswri_silent, whether the host was found
// to raise no readiness signal for some of its events (F_GETFL did not keep
// O_ASYNC, or a terminal's hang-up): while a silent descriptor is in the
// poll set the set is polled at every clock tick.
typedef struct ZOT_IOGblUFS_WaitReadyInfoRep {
  struct ZOT_IOGblUFS_WaitReadyInfoRep *ufswri_next;
  struct ZOT_IOGblUFS_WaitReadyInfoRep *ufswri_prev;
  ZOT_Th_CV ufswri_cvAny;
  ZOT_Th_CV ufswri_cvIn;
  ZOT_Th_CV ufswri_cvOut;
  int ufswri_pollSlot;
  int ufswri_armed;
  int ufswri_probed;
  int ufswri_silent;
} ZOT_IOGblUFS_WaitReadyInfoRep;

extern int ZOT_IOGblUFSImpl_hdLim;
extern int ZOT_IOGblUFSImpl_openFileMax;
extern int ZOT_IOGblUFSImpl_openFileCnt;
extern struct pollfd *ZOT_IOGblUFS_pollfds;
extern int ZOT_IOGblUFS_pollfdCnt;
extern ZOT_IOGblUFS_WaitReadyInfoRep *ZOT_IOGblUFS_waitReadyInfo;
extern ZOT_IOGblUFS_WaitReadyInfoRep *ZOT_IOGblUFS_waitReadyInfoSet;
// Poll-set members whose host descriptor raises no readiness signal.
extern int ZOT_IOGblUFSImpl_silentCnt;

ZOT_ERes ZOT_IOGblUFSImpl_Setup(ZOT_IOGbl_DEPtr *table);
ZOT_ERes ZOT_IOGblUFSImpl_SetupFileLimits(void);
ZOT_ERes ZOT_IOGblUFSImpl_Run(void);
extern ZOT_ERes (*ZOT_IOGblUFSImpl_run)(void);
ZOT_IOGbl_DEPtr ZOT_IOGblUFSImpl_GetStd(int hd);
ZOT_Ref ZOT_IOGblUFSImpl_LockStdHD(int hd);
void ZOT_IOGblUFSImpl_UnlockStdHD(int hd, ZOT_Ref info);
void ZOT_IOGblUFSImpl_CheckIO(ZOT_Ref arg);
long ZOT_IOGblUFSImpl_HandleHostIODoneSig(long urgent);
// The sleep of a process whose threads all wait: ppoll on the poll set with
// the given host mask, so that readiness ends it as a signal would.  Called
// inside the critical section with host signals blocked.
void ZOT_IOGblUFSImpl_HostWait(const sigset_t *mask);
// Host descriptors 0, 1 and 2 open (on /dev/null when closed).
void ZOT_IOGblUFSImpl_OpenMissingStd(void);

// The soft descriptor limit beyond which the global table could not number
// every descriptor the provider may hold: 16 + (d - d/8) <= 2000.
enum { ZOT_IOGblUFSImpl_softLimCap = 2267, ZOT_IOGbl_tableSlots = 2000 };

// ---- working directories ----
extern long ZOT_IOImpl_enumDirCap;
extern ZOT_Th_ML ZOT_IOImpl_enumDirLock;
extern ZOT_Th_CV ZOT_IOImpl_enumDirAvail;
void ZOT_IOImpl_EnumDirUWProtHandler(ZOT_Ref id, ZOT_Ref arg, ZOT_Ref data);

ZOT_EXTERN_C_END

// ---- helpers for the layer's sources ----
namespace zot_io {

// The system critical section; a no-op before the thread module is set up.
using Slot = ZOT_ThPvt_SlotDataRep;
static inline __attribute__((always_inline)) Slot *enter() {
  return ZOT_ThCrSec_InlEnterIfThread();
}
static inline __attribute__((always_inline)) void leave(Slot *t) {
  ZOT_ThCrSec_InlExitIfThread(t);
}

// Masks every runtime signal of the calling thread, keeping the old mask.
static inline void maskAll(ZOT_sigset_t *old) {
  *old = 0;
  if (ZOT_Th_CurrThread()) ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, old);
}
static inline void restoreMask(const ZOT_sigset_t *old) {
  if (ZOT_Th_CurrThread()) ZOT_Th_SetSigMask(old, nullptr);
}

static inline ZOT_IOLcl_DataRep *ldata() {
  ZOT_ThData_TRep *td = ZOT_ThData_Get();
  return td ? (ZOT_IOLcl_DataRep *)td->td__ioData : nullptr;
}

static inline void wpDisable(void *p, size_t n) {
  if (ZOT_VD_WriteProtectDisable && p && n) ZOT_VD_WriteProtectDisable(p, n);
}
static inline void wpEnable(void *p, size_t n) {
  if (ZOT_VD_WriteProtectEnable && p && n) ZOT_VD_WriteProtectEnable(p, n);
}

// A pointer-free copy of a string from the memory provider.
char *strCopy(const char *s);

}  // namespace zot_io

#endif
