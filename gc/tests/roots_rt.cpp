// The roots of a collection inside the runtime, one case each: an object
// whose only reference lies in the named place survives GC_gcollect, and
// the same object is reclaimed once the place lets go of it (so that the
// case's place, and nothing else, kept it).  Every address is made and
// read in helpers that are not inlined (liveness.h).  The program runs
// with "-noclock": the ticks that preempt a thread are the test's own.
#include <dlfcn.h>

#include "gc/tests/liveness.h"
#include "gc/tests/rt_util.h"
#include "il/rdr_so_pvt.h"
#include "testing/zt.h"
#include "zot/il.h"
#include "zot/mm.h"

namespace {

const ZOT_Msec kForever = 0xFFFFFFFFu;

struct Outcome {
  bool kept;      // while the place held it
  bool released;  // reclaimed once the place let go
};

// ---- an object of the default provider, made before the collector ----

word **volatile old_object;

__attribute__((noinline)) word plant_in_old_object() {
  void *p = GC_malloc(40);
  old_object[1] = (word *)p;
  return hide(p);
}

__attribute__((noinline)) Outcome in_old_object() {
  word h = plant_in_old_object();
  collect_scrubbed();
  Outcome o{survived(h), false};
  old_object[1] = nullptr;
  collect_scrubbed();
  o.released = !survived(h);
  return o;
}

// ---- a callee-saved register of the collecting thread ----

// The address exists only in r15 while GC_gcollect runs: the frames below
// may keep r15 where they please.  The stack is realigned below the red
// zone for the call.
__attribute__((noinline)) void collect_with_r15_holding(word hidden) {
  __asm__ volatile(
      "movq %%rsp, %%rbx\n\t"
      "andq $-16, %%rsp\n\t"
      "subq $512, %%rsp\n\t"
      "movq %0, %%r15\n\t"
      "notq %%r15\n\t"
      "call GC_gcollect\n\t"
      "xorl %%r15d, %%r15d\n\t"
      "movq %%rbx, %%rsp"
      :
      : "r"(hidden)
      : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r15", "memory", "cc",
        "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

__attribute__((noinline)) word fresh_object() { return hide(GC_malloc(40)); }

__attribute__((noinline)) Outcome in_callee_saved_register() {
  word h = fresh_object();
  scrub_stack();
  collect_with_r15_holding(h);
  Outcome o{survived(h), false};
  collect_scrubbed();
  o.released = !survived(h);
  return o;
}

// ---- a blocked thread's stack ----

struct Gate {
  ZOT_Th_ML ml;
  ZOT_Th_CV cv;
  volatile int ready;
  volatile int release;
  word hidden;
} gate;

void wait_until(volatile int *flag) {
  ZOT_Th_ML_Acquire(&gate.ml);
  while (!*flag) ZOT_Th_CV_Wait(&gate.cv, &gate.ml, nullptr, kForever);
  ZOT_Th_ML_Release(&gate.ml);
}

void raise_flag(volatile int *flag) {
  ZOT_Th_ML_Acquire(&gate.ml);
  *flag = 1;
  ZOT_Th_CV_Broadcast(&gate.cv);
  ZOT_Th_ML_Release(&gate.ml);
}

void blocked_thread(ZOT_Ref) {
  void *volatile p = GC_malloc(40);  // in this thread's frame
  gate.hidden = hide(p);
  raise_flag(&gate.ready);
  wait_until(&gate.release);
  p = nullptr;
}

__attribute__((noinline)) Outcome on_blocked_threads_stack() {
  gate = Gate{};
  ZOT_Th_TPtr t = ZOT_Th_Fork(blocked_thread, nullptr);
  wait_until(&gate.ready);
  collect_scrubbed();
  Outcome o{survived(gate.hidden), false};
  raise_flag(&gate.release);
  ZOT_Th_T_Join(t, nullptr, nullptr, nullptr, kForever);
  collect_scrubbed();
  o.released = !survived(gate.hidden);
  return o;
}

// ---- a thread preempted by the tick, the address in a register ----

volatile int spin_ready, spin_stop;
word spin_hidden;

void spinner(ZOT_Ref) {
  word *p = (word *)GC_malloc(40);
  spin_hidden = hide(p);
  spin_ready = 1;
  // Never yields: only a tick gives the processor back to the others.
  while (!spin_stop) __asm__ volatile("" : "+r"(p));
  __asm__ volatile("" : : "r"(p));
}

__attribute__((noinline)) Outcome on_preempted_threads_stack() {
  spin_ready = 0;
  spin_stop = 0;
  set_tick_timer(1000);
  ZOT_Th_TPtr t = ZOT_Th_Fork(spinner, nullptr);
  while (!spin_ready) ZOT_Th_T_YieldTo(nullptr);
  collect_scrubbed();  // the spinner is stopped in its loop
  Outcome o{survived(spin_hidden), false};
  spin_stop = 1;
  ZOT_Th_T_Join(t, nullptr, nullptr, nullptr, kForever);
  set_tick_timer(0);
  collect_scrubbed();
  o.released = !survived(spin_hidden);
  return o;
}

// ---- the bss of a loaded shared object ----

void (*so_store)(void *);

bool load_holder() {
  ZOT_sigset_t old;
  ZOT_Th_SetSigMask(&ZOT_sigset_t_readonlyFull, &old);
  bool ok = false;
  if (ZOT_IL_Lock(1, nullptr, kForever) == 0) {
    ZOT_DataSource_ObjPtr ds = nullptr;
    ZOT_IL_LoadedFile *lf = nullptr;
    if (ZOT_DataSource_FromFileName(GCFX_HOLDER, 0, 0, 1, &ds, nullptr, kForever) == 0 &&
        ZOT_IL_Load(ds, 0, nullptr, nullptr, &lf, nullptr, kForever) == 0 && lf &&
        ZOT_IL_CommitLoads(nullptr, kForever) == 0) {
      auto *d = (ZOT_ILRdrDLOpenImpl_DataRep *)lf->lf_rdrData;
      ZOT_ThCrSec_EnterSys();
      so_store = (void (*)(void *))dlsym(d->dlod_handle, "gcfx_store");
      ZOT_ThCrSec_ExitSys();
      ok = so_store != nullptr;
    }
    ZOT_IL_Unlock();
  }
  ZOT_Th_SetSigMask(&old, nullptr);
  return ok;
}

__attribute__((noinline)) word plant_in_shared_object() {
  void *p = GC_malloc(40);
  so_store(p);
  return hide(p);
}

__attribute__((noinline)) Outcome in_shared_object_bss() {
  if (!load_holder()) return {false, false};
  word h = plant_in_shared_object();
  collect_scrubbed();
  Outcome o{survived(h), false};
  so_store(nullptr);
  collect_scrubbed();
  o.released = !survived(h);
  return o;
}

// ---- a registered range of host memory ----

word *host_area;

__attribute__((noinline)) word plant_in_host_area() {
  void *p = GC_malloc(40);
  host_area[2] = (word)p;
  return hide(p);
}

__attribute__((noinline)) Outcome in_registered_range() {
  ZOT_ThCrSec_EnterSys();
  host_area = (word *)calloc(8, sizeof(word));  // no root of itself
  ZOT_ThCrSec_ExitSys();
  GC_add_roots((char *)host_area, (char *)(host_area + 8));
  word h = plant_in_host_area();
  collect_scrubbed();
  Outcome o{survived(h), false};
  host_area[2] = 0;
  collect_scrubbed();
  o.released = !survived(h);
  return o;
}

// ---- an interior pointer on the collecting thread's stack ----

__attribute__((noinline)) bool collect_with_interior_word(word h) {
  volatile word w = (word)reveal(h) + 24;
  (void)w;
  collect_scrubbed();  // the scrubbing stays below this frame
  bool kept = survived(h);
  w = 0;
  return kept;
}

__attribute__((noinline)) Outcome interior_on_stack() {
  word h = fresh_object();
  Outcome o{collect_with_interior_word(h), false};
  collect_scrubbed();
  o.released = !survived(h);
  return o;
}

// ---- heap words: an interior pointer, and a registered displacement ----

word *volatile heap_holder;

__attribute__((noinline)) word plant_in_heap(long offset) {
  if (!heap_holder) heap_holder = (word *)GC_malloc(32);
  char *p = (char *)GC_malloc(40);
  heap_holder[1] = (word)p + offset;
  return hide(p);
}

__attribute__((noinline)) Outcome heap_word_at(long offset) {
  word h = plant_in_heap(offset);
  collect_scrubbed();
  Outcome o{survived(h), false};
  heap_holder[1] = 0;
  collect_scrubbed();
  o.released = !survived(h);
  return o;
}

__attribute__((noinline)) Outcome interior_in_heap() { return heap_word_at(24); }

// Displacements stay registered: this case comes last.
__attribute__((noinline)) Outcome displacement_in_heap() {
  GC_register_displacement(16);
  return heap_word_at(16);
}

struct RootCase {
  const char *name;
  Outcome (*run)();
  bool kept;
};

const RootCase kCases[] = {
    {"a default-provider object made before the collector", in_old_object, true},
    {"a callee-saved register", in_callee_saved_register, true},
    {"a blocked thread's stack", on_blocked_threads_stack, true},
    {"a tick-preempted thread's stack", on_preempted_threads_stack, true},
    {"a loaded shared object's bss", in_shared_object_bss, true},
    {"a GC_add_roots range", in_registered_range, true},
    {"an interior pointer on a stack", interior_on_stack, true},
    {"an interior pointer in a heap object", interior_in_heap, false},
    {"a heap word at a registered displacement", displacement_in_heap, true},
};

}  // namespace

ZT_CASE(RootKindsKeepTheirObjects) {
  ZT_CHECK(!GC_is_initialized);
  old_object = (word **)ZOT_MM_Alloc(32, 0, 1);  // the default provider's
  GC_quiet = 1;
  GC_init();
  ZT_CHECK(ZOT_MM_installedProcs->mmp_magic == 17);
  for (const RootCase &c : kCases) {
    Outcome o = c.run();
    if (o.kept != c.kept) ZT_FAIL_AT("%s: kept %d", c.name, (int)o.kept);
    if (!o.released) ZT_FAIL_AT("%s: still kept once let go", c.name);
  }
}

// Loaded code binds to the collector's operations by name; its internals
// stay out of the dynamic symbol table.
ZT_CASE(OnlyTheExportedNamesAreInTheDynamicSymbolTable) {
  static const char *const kExported[] = {"GC_malloc", "GC_gcollect", "GC_add_roots",
                                          "GC_clear_roots", "GC_register_displacement",
                                          "GC_push_one", "GC_print_block_list", "GC_quiet",
                                          "GC_free_space_divisor", "GC_full_freq"};
  static const char *const kHidden[] = {"GC_mark_some", "GC_add_roots_inner", "GC_push_roots",
                                        "GC_gcollect_inner", "GC_reclaim_clear", "GC_Rep",
                                        "GC_mark_stack", "GC_old_allocator"};
  ZOT_ThCrSec_EnterSys();
  void *self = dlopen(nullptr, RTLD_NOW);
  int missing = 0, visible = 0;
  for (const char *n : kExported)
    if (!dlsym(self, n)) missing++;
  for (const char *n : kHidden)
    if (dlsym(self, n)) visible++;
  ZOT_ThCrSec_ExitSys();
  ZT_CHECK_EQ(missing, 0);
  ZT_CHECK_EQ(visible, 0);
}
