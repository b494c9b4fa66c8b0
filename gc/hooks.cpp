// What the collector needs of its parts that do not exist yet: the virtual
// dirty bits, stubborn objects, finalization and the debugging allocator.
// Until they come, every page counts as written (so an incremental mark
// rescans every marked block and stays correct), a stubborn object is a
// normal object whose every page counts as changed, a collection has
// nothing to finalize, and debugging never starts.  Each is replaced by its
// real form as those parts come; this file then goes away.
#include "gc/kern.h"

extern "C" {

int GC_debugging_started = 0;

void GC_stubborn_init(void) {}

void *GC_malloc_stubborn(size_t lb) { return GC_generic_malloc(lb, STUBBORN); }

void GC_change_stubborn(void *p) {}

void GC_read_changed(void) {}

int GC_page_was_changed(hblk *h) { return 1; }

void GC_clean_changing_list(void) {}

// The dirty bits start only once.
void GC_dirty_init(void) {
  static bool started = false;
  if (started) GC_kern_panic("dirty bit initialization failed");
  started = true;
}

void GC_read_dirty(void) {}

int GC_page_was_dirty(hblk *h) { return 1; }

void GC_write_hint(hblk *h) {}

void GC_finalize(void) {}

}  // extern "C"
