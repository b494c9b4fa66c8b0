// The stand-in kernel: one flow of control, no signals.  Misuse of the lock
// (re-entry, taking it inside the critical section) ends the test program.
#include "gc/tests/fake_kernel.h"

#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// Implements the collector's kernel hooks in one flow of control, with the lock, critical section
// and world stop reduced to flags and counters in the shared fk. Stopping the world demands that
// the lock be held, and the lock can be taken only at critical-section depth zero; a breach
// aborts. Fields of fk also let a test inject failures, extra stacks or an empty root set.
FakeKernel fk;

extern "C" void *__libc_stack_end;

namespace {

[[noreturn]] void misuse(const char *what) {
  fprintf(stderr, "fake kernel: %s\n", what);
  abort();
}

// The program is the first object the linker lists.
int add_program_segments(struct dl_phdr_info *info, size_t, void *) {
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
    // Only writable load segments become roots; read-only ones are skipped.
    if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_W)) continue;
    char *b = (char *)(info->dlpi_addr + ph->p_vaddr);
    GC_add_roots_inner(b, b + ph->p_memsz);
  }
  // A nonzero result ends dl_iterate_phdr after the first object, so shared libraries add no
  // roots.
  return 1;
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
  // _exit runs no atexit handlers and flushes no stdio buffers, hence the explicit flush before
  // it.
  _exit(134);
}

void GC_kern_exit_process(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

void GC_kern_touch_loader(void) { fk.loader_touches++; }

void GC_kern_add_loaded_roots(void) {
  if (fk.program_roots) dl_iterate_phdr(add_program_segments, nullptr);
}

void GC_kern_stop_world(void) {
  if (!fk.locked) misuse("world stopped without the allocation lock");
  if (fk.world_stopped) misuse("world stopped twice");
  fk.world_stopped = true;
  fk.world_stops++;
}

void GC_kern_start_world(void) {
  if (!fk.world_stopped) misuse("world restarted while running");
  fk.world_stopped = false;
}

void GC_kern_push_other_stacks(void) {
  for (int i = 0; i < fk.n_other_stacks; i++)
    GC_push_all_stack(fk.other_stacks[i].lo, fk.other_stacks[i].hi);
}

ptr_t GC_kern_stack_top(void) { return (ptr_t)__libc_stack_end; }

void *GC_kern_host_malloc(size_t bytes) {
  return fk.fail_malloc ? nullptr : malloc(bytes);
}

void *GC_kern_heap_reserve(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool GC_kern_heap_commit(void *p, size_t bytes) {
  // Zero commits left means failure, a positive count is used up, and a negative one never runs
  // out: with 2, two calls get through and the third returns false.
  if (fk.fail_commit || fk.commits_left == 0) return false;
  if (fk.commits_left > 0) fk.commits_left--;
  return mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0;
}

// The pages keep their contents, so a later commit exposes the old bytes, not zeros.
void GC_kern_heap_decommit(void *p, size_t bytes) { mprotect(p, bytes, PROT_NONE); }

}  // extern "C"
