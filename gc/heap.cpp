// Heap growth: heap sections carved in address order from one reserved
// address range, the bounds within which a word can be a heap pointer, and
// the choice between collecting and growing when allocation is stuck.
#include "gc/kern.h"

extern "C" {

word GC_n_heap_sects = 0;
word GC_hincr = MINHINCR;
}  // extern "C"

namespace {

// The heap's address range, reserved (no access, no swap reserved) when the
// first section is needed; sections are carved from it in address order.  A
// smaller range is tried when the host refuses this one.
constexpr word HEAP_RESERVE_BYTES = word(64) << 30;
bool reserve_failed = false;
// Failed growths in a row; a successful growth starts the count again.
word fail_count = 0;
constexpr word MAX_FAILS = 20;
constexpr word MIN_RESERVE = word(64) << 20;

bool reserve_heap() {
  if (GC_heap_base) return true;
  if (reserve_failed) return false;
  for (word bytes = HEAP_RESERVE_BYTES; bytes >= HBLKSIZE; bytes /= 2) {
    // The host gives page-aligned ranges; pages are blocks here.
    static_assert(HBLKSIZE == 4096, "heap blocks are host pages");
    if (void *p = GC_kern_heap_reserve(bytes)) {
      GC_heap_base = GC_heap_next = (ptr_t)p;
      GC_heap_end = GC_heap_base + bytes;
      break;
    }
    if (bytes <= MIN_RESERVE) break;
  }
  reserve_failed = GC_heap_base == nullptr;
  return !reserve_failed;
}

// Hand back the newest section when it could not be added to the heap.
void return_heap_mem(ptr_t p, word bytes) {
  if (p + bytes != GC_heap_next) return;
  GC_kern_heap_decommit(p, bytes);
  GC_heap_next = p;
}

}  // namespace

extern "C" {

// bytes of fresh, zeroed, block-aligned heap memory above every earlier
// section, or 0.
ptr_t GC_get_heap_mem(word bytes) {
  if (!reserve_heap()) return nullptr;
  if (bytes == 0 || bytes > (word)(GC_heap_end - GC_heap_next)) return nullptr;
  ptr_t p = GC_heap_next;
  if (!GC_kern_heap_commit(p, bytes)) return nullptr;
  GC_heap_next = p + bytes;
  return p;
}

bool GC_add_to_heap(hblk *p, word bytes) {
  if (GC_n_heap_sects >= MAX_HEAP_SECTS) {
    GC_err_puts("Too many heap sections: Increase MAXHINCR or MAX_HEAP_SECTS");
    GC_kern_panic("Too many heap sections: Increase MAXHINCR or MAX_HEAP_SECTS");
  }
  if (!GC_install_header(p)) return false;
  GC_heap_sects[GC_n_heap_sects].hs_start = (ptr_t)p;
  GC_heap_sects[GC_n_heap_sects].hs_bytes = bytes;
  GC_n_heap_sects++;
  HDR(p)->hb_sz = BYTES_TO_WORDS(bytes);
  GC_freehblk(p);
  GC_heapsize += bytes;
  if ((ptr_t)p <= GC_least_plausible_heap_addr || GC_least_plausible_heap_addr == nullptr)
    GC_least_plausible_heap_addr = (ptr_t)p - BYTES_PER_WORD;
  if ((ptr_t)p + bytes >= GC_greatest_plausible_heap_addr)
    GC_greatest_plausible_heap_addr = (ptr_t)p + bytes;
  return true;
}

int GC_expand_hp_inner(word n) {
  if (n == 0 || n > GC_MAX_REQUEST / HBLKSIZE) return 0;
  word bytes = n * HBLKSIZE;
  ptr_t space = GC_get_heap_mem(bytes);
  if (n > 2 * GC_hincr) GC_hincr = n / 2;
  if (!space) return 0;
  // The section must be in the heap before the bounds move.
  if (!GC_add_to_heap((hblk *)space, bytes)) {
    return_heap_mem(space, bytes);
    return 0;
  }
  GC_printf("Increasing heap size by %lu after %lu allocated bytes\n", (unsigned long)bytes,
            (unsigned long)WORDS_TO_BYTES(GC_words_allocd));
  // Room beyond the section for the next ones, so that their pages can be
  // black-listed before they are allocated.
  word slop = GC_max(8 * WORDS_TO_BYTES(GC_min_words_allocd()), 10485760);
  constexpr word SIGNB = word(1) << (WORDSZ - 1);
  bool upward = GC_last_heap_addr == 0 ? ((word)space & SIGNB) == 0
                                       : GC_last_heap_addr < (word)space;
  if (upward) {
    word top = (word)space + bytes + slop;
    GC_greatest_plausible_heap_addr = (ptr_t)GC_max((word)GC_greatest_plausible_heap_addr, top);
  } else {
    word bottom = (word)space > slop ? (word)space - slop : 0;
    GC_least_plausible_heap_addr = (ptr_t)GC_min((word)GC_least_plausible_heap_addr, bottom);
  }
  GC_prev_heap_addr = GC_last_heap_addr;
  GC_last_heap_addr = (word)space;
  return 1;
}

int GC_expand_hp(size_t n) {
  LOCK();
  if (!GC_is_initialized) GC_init_inner();
  int result = GC_expand_hp_inner(n);
  UNLOCK();
  return result;
}

int GC_collect_or_expand(word needed_blocks) {
  if (!GC_incremental && !GC_dont_gc && GC_should_collect()) {
    GC_gcollect_inner();
    return 1;
  }
  if (GC_expand_hp_inner(GC_hincr + needed_blocks) || GC_expand_hp_inner(needed_blocks)) {
    fail_count = 0;
  } else if (fail_count++ < MAX_FAILS) {
    GC_printf("Out of Memory!  Trying to continue ...\n");
    GC_gcollect_inner();
  } else {
    GC_printf("Out of Memory!  Returning NIL!\n");
    return 0;
  }
  GC_hincr = GC_min(GC_hincr * 5 / 4, MAXHINCR);
  return 1;
}

}  // extern "C"
