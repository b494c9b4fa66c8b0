// Unwind protection: handler records pushed by stack frames and run when
// control leaves those frames abnormally (a non-local jump, a thread exit),
// and the part of the non-local jumps that runs them.  The saving and the
// resumption themselves are in the machine layer (md_setjmp_x86_64.S).
#include <stdint.h>

#include "th/th_pvt.h"
#include "zot/thdyn.h"

using Record = ZOT_ThUWProt_HandlerRecordRep;

extern "C" {

extern const ZOT_Ref ZOT_ThUWProt_id_LONGJMP = (ZOT_Ref)&ZOT_ThUWProt_id_LONGJMP;
extern const ZOT_Ref ZOT_ThUWProt_id_EXIT = (ZOT_Ref)&ZOT_ThUWProt_id_EXIT;
extern const ZOT_Ref ZOT_ThUWProt_id_LEAVE = (ZOT_Ref)&ZOT_ThUWProt_id_LEAVE;

// Machine layer: reloads the registers that env saved and returns from the
// saving call with val (1 for 0).
ZOT_NORETURN void ZOT_ThMdImpl_JmpResume(long *env, int val);
ZOT_NORETURN void ZOT_ThJmpImpl_LongJmp(long *env, int val);

}  // extern "C"

namespace {

Record *&chainHead(ZOT_ThData_TRep *td) { return *(Record **)&td->td__unwindData; }

Record *pop(ZOT_ThData_TRep *td) {
  Record *r = chainHead(td);
  if (r) chainHead(td) = r->uwphr__next;
  return r;
}

void blockAll() { ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, nullptr); }

}  // namespace

extern "C" {

void ZOT_ThUWProt__Enter(ZOT_ThUWProt_HandlerRecordPtr uwphr) {
  ZOT_ThData_TRep *td = ZOT_ThData_Get();
  uwphr->uwphr__next = chainHead(td);
  chainHead(td) = uwphr;
}

void ZOT_ThUWProt_Leave(void) {
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  if (Record *r = pop(ZOT_ThData_Get())) {
    if (r->uwphr_proc) r->uwphr_proc(ZOT_ThUWProt_id_LEAVE, nullptr, r->uwphr_data);
  } else {
    ZOT_Base_Msg("unwind protect leave botch\n");
  }
  ZOT_Th_SetSigMask(&old, nullptr);
}

void ZOT_ThUWProt_Cancel(void) {
  if (!pop(ZOT_ThData_Get())) ZOT_Base_Msg("unwind protect cancel botch\n");
}

// Runs every record that lies below newSP, newest first, each with all
// runtime signals blocked and already off the chain.
void ZOT_ThUWProt_UnwindTo(ZOT_Ref id, ZOT_Ref arg, void *newSP) {
  ZOT_ThData_TRep *td = ZOT_ThData_Get();
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  for (Record *r; (r = chainHead(td)) && (uintptr_t)r < (uintptr_t)newSP;) {
    chainHead(td) = r->uwphr__next;
    if (r->uwphr_proc) r->uwphr_proc(id, arg, r->uwphr_data);
    blockAll();
  }
  ZOT_Th_SetSigMask(&old, nullptr);
}

void ZOT_ThUWProt_Unwind(ZOT_Ref id, ZOT_Ref arg) {
  ZOT_ThData_TRep *td = ZOT_ThData_Get();
  blockAll();
  while (Record *r = pop(td)) {
    if (r->uwphr_proc) r->uwphr_proc(id, arg, r->uwphr_data);
    blockAll();
  }
  auto *ea = (ZOT_ThUWProt_ExitArgsRep *)arg;
  ZOT_Th_Exit(ea->ea_code, ea->ea_val);
}

// ---- non-local jumps ----

int ZOT__sigsetjmpInit(long *env, int savemask) {
  env[2] = savemask;
  if (savemask) {
    ZOT_sigset_t m = 0;
    if (ZOT_Th_CurrThread()) ZOT_Th_SetSigMask(nullptr, &m);
    env[3] = (long)m;
  }
  return 0;
}

// Every jump comes here: the handlers of the frames deeper than the caller
// of setjmp run first, then the saved mask is put back when the buffer
// holds one.  (With the host's checking headers longjmp, _longjmp and
// siglongjmp all arrive as __longjmp_chk, so they cannot differ.)
void ZOT_ThJmpImpl_LongJmp(long *env, int val) {
  if (ZOT_ThData_Get()) {
    ZOT_ThUWProt_UnwindTo(ZOT_ThUWProt_id_LONGJMP, (ZOT_Ref)(intptr_t)val, (void *)env[0]);
    if (env[2]) {
      ZOT_sigset_t m = (ZOT_sigset_t)env[3];
      ZOT_Th_SetSigMask(&m, nullptr);
    }
  }
  ZOT_ThMdImpl_JmpResume(env, val);
}

}  // extern "C"
