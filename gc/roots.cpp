// The roots that marking starts from: the objects the previous memory
// provider handed out, the committed loaded files' segments flagged as
// roots, every thread's stack (the running thread's registers spilled into
// the frame that scans its stack), and the ranges that loaded code
// registers.  Everything here runs under the allocation lock.
#include <string.h>

#include "gc/kern.h"

extern "C" {

int GC_n_root_sets = 0;
word GC_root_size = 0;

}  // extern "C"

namespace {

inline int rt_hash(ptr_t addr) {
  word x = (word)addr;
  x ^= x >> 24;
  x ^= x >> 12;
  x ^= x >> 6;
  return (int)(x & (RT_SIZE - 1));
}

roots *roots_present(ptr_t b) {
  for (roots *r = GC_root_index[rt_hash(b)]; r != nullptr; r = r->r_next)
    if (r->r_start == b) return r;
  return nullptr;
}

void add_range(ptr_t b, ptr_t e) {
  if (b >= e) return;
  roots *old = roots_present(b);
  if (old != nullptr && old->r_end >= e) return;
  if (GC_n_root_sets == MAX_ROOT_SETS) GC_kern_panic("Too many root sets\n");
  roots *r = &GC_static_roots[GC_n_root_sets++];
  r->r_start = b;
  r->r_end = e;
  int h = rt_hash(b);
  r->r_next = GC_root_index[h];
  GC_root_index[h] = r;
  GC_root_size += (word)(e - b);
}

ZOT_ERes push_old_obj(ZOT_Ref p, size_t size, ZOT_Ref all) {
  GC_push_conditional((ptr_t)p, (ptr_t)p + size, (int)(long)all);
  return 0;
}

// The callee-saved registers are spilled into this frame, which stays live
// until its own stack range has been scanned: the range begins at the
// stack pointer below the spill.  The registers that a call does not keep
// hold nothing of the callers'.
__attribute__((noinline)) void push_stack_from_here(ptr_t top) {
  word regs[6];
  __asm__ volatile(
      "movq %%rbx, 0(%0)\n\t"
      "movq %%rbp, 8(%0)\n\t"
      "movq %%r12, 16(%0)\n\t"
      "movq %%r13, 24(%0)\n\t"
      "movq %%r14, 32(%0)\n\t"
      "movq %%r15, 40(%0)"
      :
      : "r"(regs)
      : "memory");
  ptr_t sp;
  __asm__ volatile("movq %%rsp, %0" : "=r"(sp));
  GC_push_all_stack(sp, top);
  // Not a tail call: the frame, and the spill in it, outlive the scan.
  __asm__ volatile("" : : "r"(regs) : "memory");
}

}  // namespace

extern "C" {

void GC_add_roots_inner(ptr_t b, ptr_t e) {
  // The collector's own tables are never roots.
  ptr_t a0 = (ptr_t)&GC_arrays;
  ptr_t a1 = a0 + sizeof GC_arrays;
  if (b < a0 && e > a1) {
    add_range(b, a0);
    add_range(a1, e);
    return;
  }
  if (b < a0 && e > a0) e = a0;
  if (b >= a0 && b < a1) b = a1;
  add_range(b, e);
}

void GC_add_roots(char *b, char *e) {
  LOCK();
  GC_add_roots_inner(b, e);
  UNLOCK();
}

void GC_clear_roots(void) {
  LOCK();
  GC_n_root_sets = 0;
  GC_root_size = 0;
  memset(GC_root_index, 0, sizeof GC_root_index);
  UNLOCK();
}

void GC_push_current_stack(void) { push_stack_from_here(GC_kern_stack_top()); }

void GC_push_roots(int all) {
  ZOT_MM_ProcsPtr old = GC_old_allocator;
  if (old != nullptr && old->mmp_enumerate != nullptr &&
      old->mmp_enumerate(0, push_old_obj, (ZOT_Ref)(long)all) != 0)
    GC_kern_panic("Old object enumeration failed");
  // Shared objects come in as loaded files too.
  GC_kern_add_loaded_roots();
  GC_kern_push_other_stacks();
  GC_push_current_stack();
  for (int i = 0; i < GC_n_root_sets; i++)
    GC_push_conditional(GC_static_roots[i].r_start, GC_static_roots[i].r_end, all);
}

}  // extern "C"
