// The collector's calls into the runtime kernel.
#include "gc/kern.h"

#include <stdlib.h>
#include <sys/mman.h>

#include "zot/base.h"

extern "C" {

// The loader is optional: without it there are no loaded files to enter.
ZOT_WEAK ZOT_ERes ZOT_IL_Lock(ZOT_Bool needSyms, const ZOT_sigset_t *sigMask, ZOT_Msec wakeup);
ZOT_WEAK ZOT_ERes ZOT_IL_Unlock(void);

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
  if (ZOT_IL_Lock(0, &ZOT_sigset_t_readonlyFull, ZOT_Msec_waitForever) == 0) ZOT_IL_Unlock();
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
