// The entry points that allocation and the block layer call into the rest
// of the collector: collection and its trigger, lazy sweeping, marking's
// start-up and mark procedures, the memory-provider installation, the dirty
// bits, stubborn objects and the debugging allocator's flag.  Until the
// marker and the sweep exist they collect nothing: a refill finds no swept
// block, a collection is never due, and allocation that cannot be served
// grows the heap.  Each is replaced by its real form as those parts come;
// this file then goes away.
#include "gc/kern.h"

extern "C" {

word GC_gc_no = 0;
int GC_debugging_started = 0;

void GC_mark_init(void) {}

void GC_gcollect_inner(void) {}

void GC_collect_a_little(word n) {}

int GC_should_collect(void) { return 0; }

// The allocation that makes a collection due; here without root sets.
word GC_min_words_allocd(void) {
  constexpr word free_space_divisor = 4;
  word w = BYTES_TO_WORDS(GC_heapsize + 20000);
  return w / (GC_incremental ? 2 * free_space_divisor : free_space_divisor);
}

void GC_continue_reclaim(word sz, int kind) {}

ms_entry *GC_normal_mark_proc(word *obj, hdr *hhdr, ms_entry *top, ms_entry *lim) { return top; }

ms_entry *GC_no_mark_proc(word *obj, hdr *hhdr, ms_entry *top, ms_entry *lim) { return top; }

void GC_zot_install(void) {}

void GC_stubborn_init(void) {}

// Without dirty bits every page counts as written.
void GC_dirty_init(void) {
  static bool started = false;
  if (started) GC_kern_panic("dirty bit initialization failed");
  started = true;
}

void GC_read_dirty(void) {}

void GC_write_hint(hblk *h) {}

void *GC_realloc_foreign(void *p, size_t lb) { return nullptr; }

void *GC_malloc_stubborn(size_t lb) { return GC_generic_malloc(lb, STUBBORN); }

void GC_change_stubborn(void *p) {}

}  // extern "C"
