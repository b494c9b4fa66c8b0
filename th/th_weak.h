// Procedures and sets of the modules built on the thread module (signals,
// I/O, the C library emulation, thread-specific data, unwind protection,
// the dirty bits).  The thread module reaches them only through these weak
// references, so that it links and runs before those modules exist and
// uses each one as soon as it is part of the program.  Include this file
// from the thread module's own sources only: a definition that saw these
// declarations would itself become weak.
#ifndef ZOT_TH_TH_WEAK_H
#define ZOT_TH_TH_WEAK_H

#include "th/th_pvt.h"

ZOT_EXTERN_C_BEGIN

// Signal layer: class sets built from the signal map, host signal state,
// the per-thread action record and the action lookup.
extern ZOT_sigset_t ZOT_Sig_sigsDefaultIgnore ZOT_WEAK;
extern ZOT_sigset_t ZOT_Sig_sigsDefaultContinue ZOT_WEAK;
extern ZOT_sigset_t ZOT_Sig_sigsInt ZOT_WEAK;
extern volatile long ZOT_SigGlue_hostSigsEnabled ZOT_WEAK;
void ZOT_SigGlue__EnableHostSigs(void) ZOT_WEAK;
ZOT_ERes ZOT_SigPvtImpl_SigInfoCreateProc(ZOT_ThData_TRep *td) ZOT_WEAK;
void ZOT_SigImpl_GetSigAction(int sig, ZOT_Sig_ActionRep *sa) ZOT_WEAK;

// Per-thread data of the I/O layer, the emulation and thread-specific keys.
ZOT_ERes ZOT_IOImpl_LDataCreateProc(ZOT_ThData_TRep *td) ZOT_WEAK;
void ZOT_IOImpl_LDataDestroyProc(ZOT_ThData_TRep *td) ZOT_WEAK;
ZOT_ERes ZOT_EmuDataImpl_IDataCreateProc(ZOT_ThData_TRep *td) ZOT_WEAK;
void ZOT_EmuDataImpl_DataDestroyProc(ZOT_ThData_TRep *td) ZOT_WEAK;
void ZOT_ThSpecificImpl_PropDataDestroy(ZOT_ThData_TRep *td) ZOT_WEAK;

// Unwind protection: the exit runs the thread's handlers through it.
extern const ZOT_Ref ZOT_ThUWProt_id_EXIT ZOT_WEAK;
ZOT_NORETURN void ZOT_ThUWProt_Unwind(ZOT_Ref id, ZOT_Ref arg) ZOT_WEAK;

// Exclusive modes: a holder that exits gives its mode up.
void ZOT_ThCtlImpl_ExitingThread(void) ZOT_WEAK;

// Dirty bits: slot records are written all the time.
void ZOT_VD_WriteProtectDisable(ZOT_Ref addr, size_t bytes) ZOT_WEAK;

ZOT_EXTERN_C_END

#endif
