// What the collector needs of the runtime kernel and the host: the system
// critical section (inline, for the allocation fast path), the allocation
// lock taken with all runtime signals masked, panics, process exit, the
// loader's load-state lock and its loaded segments, the world stop and the
// threads' stacks, and host memory.  Host-side unit tests build the collector with
// ZOT_GC_TEST_KERNEL and link their own single-thread implementation of
// these procedures.
#ifndef ZOT_GC_KERN_H
#define ZOT_GC_KERN_H

#include "gc/gc_pvt.h"

#ifdef ZOT_GC_TEST_KERNEL

extern "C" {
typedef void *GC_crsec_t;
GC_INNER GC_crsec_t GC_kern_enter(void);
GC_INNER void GC_kern_exit(GC_crsec_t t);
}

#else

#include "th/th_pvt.h"

typedef ZOT_ThPvt_SlotDataRep *GC_crsec_t;
// Enter the system critical section; before the thread module is set up
// there is nothing to guard against and this does nothing.
static inline __attribute__((always_inline)) GC_crsec_t GC_kern_enter(void) {
  return ZOT_ThCrSec_InlEnterIfThread();
}
static inline __attribute__((always_inline)) void GC_kern_exit(GC_crsec_t t) {
  ZOT_ThCrSec_InlExitIfThread(t);
}

#endif

extern "C" {
// The allocation lock: all runtime signals masked (the old mask into *old),
// then GC_allocate_ml.  Not re-entered.
GC_INNER void GC_kern_lock(ZOT_sigset_t *old);
GC_INNER void GC_kern_unlock(const ZOT_sigset_t *old);
GC_INNER ZOT_NORETURN void GC_kern_panic(const char *msg);
GC_INNER ZOT_NORETURN void GC_kern_exit_process(int status);
// Take and release the load-state lock once, so that the running program's
// segments are entered as loaded files.  Nothing when there is no loader.
GC_INNER void GC_kern_touch_loader(void);
// Enter every segment of the committed loaded files that is flagged as
// roots with GC_add_roots_inner.
GC_INNER void GC_kern_add_loaded_roots(void);
// Stop the world around marking (exclusive mode stopNormal, all runtime
// signals masked, waiting for ever) and restart it; nothing before the
// thread module is set up.
GC_INNER void GC_kern_stop_world(void);
GC_INNER void GC_kern_start_world(void);
// The stack test over every other thread's stack, from its saved stack
// pointer to its top; the registers of a suspended thread lie in that range.
GC_INNER void GC_kern_push_other_stacks(void);
// The top (exclusive) of the running thread's stack.
GC_INNER ptr_t GC_kern_stack_top(void);
// Host memory, each call inside the critical section: the host allocator;
// an address range reserved without access or swap; making part of it
// readable and writable, or inaccessible again.
GC_INNER void *GC_kern_host_malloc(size_t bytes);
GC_INNER void *GC_kern_heap_reserve(size_t bytes);
GC_INNER bool GC_kern_heap_commit(void *p, size_t bytes);
GC_INNER void GC_kern_heap_decommit(void *p, size_t bytes);
}

#define LOCK()              \
  ZOT_sigset_t gc_old_mask_; \
  GC_kern_lock(&gc_old_mask_)
#define UNLOCK() GC_kern_unlock(&gc_old_mask_)

#endif
