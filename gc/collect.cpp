// Collection control: when a collection is due, the full collection with
// the world stopped, the incremental steps, and the end phase of every
// collection with its statistics lines and the counters for the next
// cycle.  Everything here runs under the allocation lock.
#include <string.h>
#include <time.h>

#include "gc/kern.h"

extern "C" {

word GC_gc_no = 0;
signed_word GC_mem_found = 0;
unsigned long GC_free_space_divisor = 4;
int GC_full_freq = 3;
void (*GC_check_heap)(void) = nullptr;

}  // extern "C"

namespace {

// Partial marks since the last full one, in incremental mode.
word n_partial_gcs = 0;

// Clears some stack below the caller, so that stale words of the
// collector's own earlier frames are not taken for pointers.
__attribute__((noinline)) void clear_a_few_frames() {
  word frames[64];
  memset(frames, 0, sizeof frames);
  __asm__ volatile("" : : "r"(frames) : "memory");
}

}  // namespace

extern "C" {

clock_t GC_clock(void) {
  GC_crsec_t t = GC_kern_enter();
  clock_t c = clock();
  GC_kern_exit(t);
  return c;
}

unsigned long GC_msecs_since(clock_t start) {
  return (unsigned long)((GC_clock() - start) * 1000 / CLOCKS_PER_SEC);
}

word GC_min_words_allocd(void) {
  word w = BYTES_TO_WORDS(GC_heapsize + 20000 + GC_root_size);
  return w / (GC_incremental ? 2 * GC_free_space_divisor : GC_free_space_divisor);
}

word GC_adj_words_allocd(void) {
  signed_word expl = (signed_word)GC_mem_freed +
                     ((signed_word)GC_non_gc_bytes - (signed_word)GC_non_gc_bytes_at_gc) /
                         (signed_word)BYTES_PER_WORD;
  signed_word result = (signed_word)GC_words_allocd - expl;
  if (result > (signed_word)GC_words_allocd) result = (signed_word)GC_words_allocd;
  result += (signed_word)GC_words_wasted;
  if (result < (signed_word)(GC_words_allocd >> 2)) result = (signed_word)(GC_words_allocd >> 3);
  return (word)result;
}

int GC_should_collect(void) { return GC_adj_words_allocd() >= GC_min_words_allocd(); }

void GC_maybe_gc(void) {
  if (!GC_should_collect()) return;
  if (!GC_incremental) {
    GC_gcollect_inner();
    n_partial_gcs = 0;
  } else if (n_partial_gcs >= (word)GC_full_freq) {
    GC_initiate_full();
    n_partial_gcs = 0;
  } else {
    GC_initiate_partial(GC_gc_no + 1);
    n_partial_gcs++;
  }
}

void GC_gcollect_inner(void) {
  GC_printf("Initiating full world-stop collection %lu after %ld allocd bytes\n",
            (unsigned long)GC_gc_no + 1, (long)WORDS_TO_BYTES(GC_words_allocd));
  GC_promote_black_lists();
  GC_clear_marks();
  GC_kern_stop_world();
  GC_stopped_mark();
  GC_kern_start_world();
  GC_finish_collection();
}

void GC_collect_a_little(word n) {
  if (!GC_collection_in_progress()) {
    GC_maybe_gc();
    return;
  }
  for (word i = 0; i < 8 * n; i++) {
    if (GC_mark_some()) {
      GC_kern_stop_world();
      GC_stopped_mark();
      GC_kern_start_world();
      GC_finish_collection();
      return;
    }
  }
}

void GC_stopped_mark(void) {
  clock_t start = GC_clock();
  GC_printf("Collection %lu reclaimed %ld bytes\n", (unsigned long)GC_gc_no,
            (long)(GC_mem_found * (signed_word)BYTES_PER_WORD));
  GC_gc_no++;
  GC_printf("--> Collection number %lu after %lu allocated + %lu wasted bytes\n",
            (unsigned long)GC_gc_no, (unsigned long)WORDS_TO_BYTES(GC_words_allocd),
            (unsigned long)WORDS_TO_BYTES(GC_words_wasted));
  GC_printf("---> heapsize = %lu bytes\n", (unsigned long)GC_heapsize);
  clear_a_few_frames();
  GC_noop();
  GC_initiate_partial(GC_gc_no);
  while (!GC_mark_some()) {
  }
  if (GC_check_heap) GC_check_heap();
  GC_printf("World-stopped marking took %lu msecs\n", GC_msecs_since(start));
}

void GC_finish_collection(void) {
  clock_t start = GC_clock();
  GC_mem_found = 0;
  GC_finalize();
  GC_clean_changing_list();
  clock_t finalize_done = GC_clock();

  // An object on a free list may have been marked by a stale pointer.
  for (int k = 0; k < GC_n_kinds; k++) {
    ptr_t *lists = GC_obj_kinds[k].ok_freelist;
    for (word sz = 1; sz <= MAXOBJSZ; sz++)
      for (ptr_t q = lists[sz]; q != nullptr; q = obj_link(q)) {
        GC_clear_mark_bit(q);
        GC_mem_found -= (signed_word)sz;
      }
  }
  GC_printf("Bytes recovered before sweep - f.l. count = %ld\n",
            (long)(GC_mem_found * (signed_word)BYTES_PER_WORD));
  GC_start_reclaim(0);
  GC_printf("Immediately reclaimed %ld bytes in heap of size %lu bytes\n",
            (long)(GC_mem_found * (signed_word)BYTES_PER_WORD), (unsigned long)GC_heapsize);
  GC_printf("%lu (atomic) + %lu (composite) bytes in use\n",
            (unsigned long)WORDS_TO_BYTES(GC_atomic_in_use),
            (unsigned long)WORDS_TO_BYTES(GC_composite_in_use));

  GC_words_allocd_before_gc += GC_words_allocd;
  GC_non_gc_bytes_at_gc = GC_non_gc_bytes;
  GC_words_allocd = 0;
  GC_words_wasted = 0;
  GC_mem_freed = 0;
  GC_printf("Finalize + initiate sweep took %lu + %lu msecs\n",
            (unsigned long)((finalize_done - start) * 1000 / CLOCKS_PER_SEC),
            GC_msecs_since(finalize_done));
}

void GC_gcollect(void) {
  LOCK();
  if (!GC_is_initialized) GC_init_inner();
  GC_gcollect_inner();
  UNLOCK();
}

}  // extern "C"
