// Observing what a collection kept without keeping it: a test holds an
// object only as its complemented address (never a plausible heap
// pointer), and after GC_gcollect asks whether the object is still an
// allocated, marked object.  The mark bits stay as the collection left
// them until the next collection clears them.
//
// A frame that is live during a collection may hold a stale copy of an
// address in a slot it has not written yet; so a test case's own body
// handles hidden words only, and every address is made and read in a
// helper that is not inlined, below the frames that stack scrubbing
// clears before each collection.
#ifndef ZOT_GC_TESTS_LIVENESS_H
#define ZOT_GC_TESTS_LIVENESS_H

#include <string.h>

#include "gc/gc_pvt.h"

inline word hide(const void *p) { return ~(word)p; }
// The address comes back only here, after whatever came before: the
// compiler may not compute it early and keep it across a collection.
inline void *reveal(word hidden) {
  __asm__ volatile("" : "+r"(hidden) : : "memory");
  return (void *)~hidden;
}

// The object hidden in h survived the last collection.  Not inline: the
// address it brings back stays in a frame that the next collection's stack
// scrubbing clears, not in the caller's.
__attribute__((noinline)) inline bool survived(word h) {
  void *p = reveal(h);
  hdr *hhdr = HDR(p);
  if (hhdr == nullptr || IS_FORWARDING_ADDR_OR_NIL(hhdr) || HBLK_IS_FREE(hhdr)) return false;
  return GC_mark_bit_in(hhdr, p);
}

// Zeroes a stretch of the stack below the caller, where the frames of
// earlier calls may have left copies of addresses.
__attribute__((noinline)) inline void scrub_stack() {
  char area[32768];
  memset(area, 0, sizeof area);
  __asm__ volatile("" : : "r"(area) : "memory");
}

inline void collect_scrubbed() {
  scrub_stack();
  GC_gcollect();
}

#endif
