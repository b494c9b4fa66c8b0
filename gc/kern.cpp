// The collector's calls into the runtime kernel.
#include "gc/kern.h"

#include <stdlib.h>
#include <sys/mman.h>

#include "zot/base.h"
#include "zot/il.h"
#include "zot/thctl.h"

extern "C" {

// The loader is optional: without it there are no loaded files to enter.
ZOT_WEAK ZOT_ERes ZOT_IL_Lock(ZOT_Bool needSyms, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_WEAK ZOT_ERes ZOT_IL_Unlock(void);
ZOT_WEAK ZOT_IL_LoadedFile *ZOT_IL_GetLastLoadedFile(void);

// The host stack's top, for a collection before the threads start.
extern void *__libc_stack_end;

}  // extern "C"

namespace {

// The loader answered the load-state lock once: its files can be walked.
bool loader_ready = false;

// Runtime threads exist: the caller is one of them, not the host stack
// before the thread module is set up or the set-up context that runs the
// Setup phases on it.
bool in_thread() {
  ZOT_ThPvt_SlotDataRep *s = ZOT_ThCurr_InlGet();
  return s != nullptr && s != &ZOT_ThPvt_dummySlotData;
}

long push_thread_stack(ZOT_Th_TPtr t, ZOT_Ref) {
  ZOT_ThCtl_TInfoRep ti;
  ZOT_ERes r = ZOT_ThCtl_GetInfo(t, &ti);
  if (r >= 0 && ti.ti_state != ZOT_ThCtl_State_finished)
    GC_push_all_stack((ptr_t)ti.ti_stkLow, (ptr_t)ti.ti_stkHi);
  return r;
}

}  // namespace

extern "C" {

void GC_kern_lock(ZOT_sigset_t *old) {
  // Before the thread module is set up the process has one flow of control.
  if (!ZOT_Th_CurrThread()) return;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, old);
  ZOT_Th_ML_Acquire(&GC_allocate_ml);
}

void GC_kern_unlock(const ZOT_sigset_t *old) {
  if (!ZOT_Th_CurrThread()) return;
  ZOT_Th_ML_Release(&GC_allocate_ml);
  ZOT_Th_SetSigMask(old, nullptr);
}

void GC_kern_panic(const char *msg) { ZOT_Base_Panic("%s", msg); }

void GC_kern_exit_process(int status) { ZOT_Base_Exit(status); }

void GC_kern_touch_loader(void) {
  if (!ZOT_IL_Lock || !ZOT_IL_Unlock) return;
  if (ZOT_IL_Lock(0, &ZOT_sigset_t_readonlyFull, ZOT_Msec_waitForever) == 0) {
    ZOT_IL_Unlock();
    loader_ready = true;
  }
}

// Files newer than the last commit are left out; from the newest committed
// file on, every older file counts.
void GC_kern_add_loaded_roots(void) {
  if (!loader_ready || !ZOT_IL_GetLastLoadedFile) return;
  ZOT_IL_LoadedFile *f = ZOT_IL_GetLastLoadedFile();
  while (f && !f->lf_commitPoint) f = f->lf_prev;
  for (; f; f = f->lf_prev)
    for (ZOT_IL_LoadedSegment *ls = f->lf_ls; ls; ls = ls->ls_next)
      if ((ls->ls_flags & ZOT_IL_SegFlags_roots) && ls->ls_addr)
        GC_add_roots_inner((ptr_t)ls->ls_addr, (ptr_t)ls->ls_addr + ls->ls_bytes);
}

void GC_kern_stop_world(void) {
  if (!in_thread()) return;
  ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode_stopNormal, &ZOT_sigset_t_readonlyFull,
                             ZOT_Msec_waitForever);
}

void GC_kern_start_world(void) {
  if (!in_thread()) return;
  ZOT_ThCtl_SetExclusiveMode(ZOT_ThCtl_ExclusiveMode_null, &ZOT_sigset_t_readonlyFull,
                             ZOT_Msec_waitForever);
}

void GC_kern_push_other_stacks(void) {
  if (!in_thread()) return;
  if (ZOT_ThCtl_ApplyToAllOtherThreads(push_thread_stack, nullptr) < 0)
    GC_kern_panic("Thread stack marking failed\n");
}

ptr_t GC_kern_stack_top(void) {
  if (!in_thread()) return (ptr_t)__libc_stack_end;
  ZOT_ThCtl_TInfoRep ti;
  if (ZOT_ThCtl_GetInfo(nullptr, &ti) < 0) GC_kern_panic("Thread stack marking failed\n");
  return (ptr_t)ti.ti_stkHi;
}

void *GC_kern_host_malloc(size_t bytes) {
  GC_crsec_t t = GC_kern_enter();
  void *p = malloc(bytes);
  GC_kern_exit(t);
  return p;
}

void *GC_kern_heap_reserve(size_t bytes) {
  GC_crsec_t t = GC_kern_enter();
  void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  GC_kern_exit(t);
  return p == MAP_FAILED ? nullptr : p;
}

bool GC_kern_heap_commit(void *p, size_t bytes) {
  GC_crsec_t t = GC_kern_enter();
  int r = mprotect(p, bytes, PROT_READ | PROT_WRITE);
  GC_kern_exit(t);
  return r == 0;
}

void GC_kern_heap_decommit(void *p, size_t bytes) {
  GC_crsec_t t = GC_kern_enter();
  mprotect(p, bytes, PROT_NONE);
  GC_kern_exit(t);
}

}  // extern "C"
