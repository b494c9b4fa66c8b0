// The stand-in kernel: one flow of control, no signals.  Misuse of the lock
// (re-entry, taking it inside the critical section) ends the test program.
#include "gc/tests/fake_kernel.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

FakeKernel fk;

namespace {

[[noreturn]] void misuse(const char *what) {
  fprintf(stderr, "fake kernel: %s\n", what);
  abort();
}

}  // namespace

extern "C" {

GC_crsec_t GC_kern_enter(void) {
  fk.depth++;
  fk.enters++;
  return &fk;
}

void GC_kern_exit(GC_crsec_t t) {
  if (t != &fk || fk.depth <= 0) misuse("critical section left without being entered");
  fk.depth--;
}

void GC_kern_lock(ZOT_sigset_t *old) {
  if (fk.locked) misuse("allocation lock re-entered");
  if (fk.depth != 0) misuse("allocation lock taken inside the critical section");
  fk.locked = true;
  fk.locks++;
  GC_allocate_ml.mlrep_opaque[0] = 1;
  *old = 0;
}

void GC_kern_unlock(const ZOT_sigset_t *old) {
  if (!fk.locked) misuse("allocation lock released without being held");
  fk.locked = false;
  GC_allocate_ml.mlrep_opaque[0] = 0;
}

void GC_kern_panic(const char *msg) {
  fprintf(stderr, "PANIC: %s\n", msg);
  fflush(stderr);
  _exit(134);
}

void GC_kern_exit_process(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

void GC_kern_touch_loader(void) { fk.loader_touches++; }

void *GC_kern_host_malloc(size_t bytes) {
  return fk.fail_malloc ? nullptr : malloc(bytes);
}

void *GC_kern_heap_reserve(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool GC_kern_heap_commit(void *p, size_t bytes) {
  if (fk.fail_commit) return false;
  return mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0;
}

void GC_kern_heap_decommit(void *p, size_t bytes) { mprotect(p, bytes, PROT_NONE); }

}  // extern "C"
