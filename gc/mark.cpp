// The marker: the pointer tests, the mark stack and its overflow recovery,
// the heap scans that push marked objects again, and the state machine
// that runs a mark all at once with the world stopped or a step at a time.
// Everything here runs under the allocation lock.
#include <string.h>

#include "gc/kern.h"

extern "C" {

ms_entry *GC_mark_stack = nullptr;
word GC_mark_stack_size = 0;
ms_entry *GC_mark_stack_top = nullptr;
int GC_mark_state = MS_NONE;
int GC_objects_are_marked = 0;
word GC_n_rescuing_pages = 0;

}  // extern "C"

namespace {

// The bytes of the mark stack's memory, whole blocks.
word mark_stack_bytes = 0;

// Work of one GC_mark_from_mark_stack call, in bytes scanned, and the
// longest piece of one range scanned at a time, in words.
constexpr signed_word MARK_CREDIT = 4096;
constexpr word SCAN_CHUNK = 128;
// Heap scans pause while more entries than this wait.
constexpr word SCAN_PAUSE_ENTRIES = 1024;
// Free lists hand blocks out from the top down, so objects made one after
// another lie one below another: the marker fetches the memory this far
// below each object it scans.
constexpr long DOWNWARD_PREFETCH = 512;
// How far below the top the marker fetches ahead.
constexpr long PREFETCH_DISTANCE = 1;
// The entries an overflow drops.
constexpr word OVERFLOW_DROP = 511;

// A word that holds 0, covered by the entries that prime the marker.
word zero_word = 0;

inline ms_entry *stack_limit() { return GC_mark_stack + GC_mark_stack_size - 1; }

// The mark stack is full: the marks are incomplete until every marked
// object has been scanned again, and the newest entries make room.
__attribute__((noinline)) ms_entry *overflow(ms_entry *top) {
  GC_mark_state = MS_INVALID;
  GC_objects_are_marked = 1;  // so that the recovery rescans, not restarts
  GC_printf("Mark stack overflow; current size = %lu entries\n",
            (unsigned long)GC_mark_stack_size);
  ms_entry *floor = GC_mark_stack - 1;
  return top - OVERFLOW_DROP > floor ? top - OVERFLOW_DROP : floor;
}

// Pushes [b, e), treating a full stack as an overflow.
inline void push_range(word *b, word *e) {
  ms_entry *top = GC_mark_stack_top;
  if (top >= stack_limit()) top = overflow(top);
  ++top;
  top->mse_start = b;
  top->mse_end = e;
  GC_mark_stack_top = top;
}

// Sets the mark bit of the object at obj in hhdr's block and lets the
// block's kind push it.
inline __attribute__((always_inline)) ms_entry *mark_object(word *obj, hdr *hhdr, ms_entry *top,
                                                            ms_entry *lim) {
  word n = GC_mark_word_no(obj);
  word *mw = &hhdr->hb_marks[n >> LOGWL];
  word bit = word(1) << (n & (WORDSZ - 1));
  if (*mw & bit) return top;
  *mw |= bit;
  mark_proc proc = hhdr->hb_mark_proc;
  if (proc == GC_normal_mark_proc) {
    word sz = hhdr->hb_sz;
    GC_composite_in_use += sz;
    if (top >= lim) return overflow(top);
    ++top;
    top->mse_start = obj;
    top->mse_end = obj + sz;
    return top;
  }
  return proc(obj, hhdr, top, lim);
}

// The normal test on a word known to lie within the plausible heap bounds.
inline __attribute__((always_inline)) ms_entry *mark_normal(word p, ms_entry *top, ms_entry *lim) {
  hdr *hhdr = HDR((void *)p);
  if (__builtin_expect(IS_FORWARDING_ADDR_OR_NIL(hhdr), 0)) {
    GC_add_to_black_list_normal(p);
    return top;
  }
  signed char disp = (signed char)hhdr->hb_map[p & (HBLKSIZE - 1)];
  if (__builtin_expect(disp == OBJ_INVALID, 0)) {
    GC_add_to_black_list_normal(p);
    return top;
  }
  word *obj = (word *)(p & ~(BYTES_PER_WORD - 1)) - disp;
  return mark_object(obj, hhdr, top, lim);
}

// The normal test over ranges, with the plausible bounds, the stack's top
// and limit in locals, and the header of the last block met kept: words
// that point into one block one after another look it up once.  The block
// index does not change while a scanner lives.
struct Scanner {
  const word least = (word)GC_least_plausible_heap_addr;
  const word span = (word)GC_greatest_plausible_heap_addr - (word)GC_least_plausible_heap_addr;
  ms_entry *const lim = stack_limit();
  ms_entry *top = GC_mark_stack_top;
  word cached_blk = ~word(0);
  hdr *cached = nullptr;
  const signed char *cached_map = nullptr;

  inline __attribute__((always_inline)) void test(word q) {
    if (q - least >= span) return;
    word blk = q >> LOG_HBLKSIZE;
    if (__builtin_expect(blk != cached_blk, 0)) {
      hdr *h = HDR((void *)q);
      if (__builtin_expect(IS_FORWARDING_ADDR_OR_NIL(h), 0)) {
        GC_add_to_black_list_normal(q);
        return;
      }
      cached_blk = blk;
      cached = h;
      cached_map = (const signed char *)h->hb_map;
    }
    hdr *hhdr = cached;
    signed char disp = cached_map[q & (HBLKSIZE - 1)];
    if (__builtin_expect(disp == OBJ_INVALID, 0)) {
      GC_add_to_black_list_normal(q);
      return;
    }
    word n = ((q >> 3) & (BODY_SZ - 1)) - (word)disp;  // the object's first word in the block
    word bit = word(1) << (n & (WORDSZ - 1));
    word *mw = &hhdr->hb_marks[n >> LOGWL];
    if (*mw & bit) return;
    *mw |= bit;
    word *obj = (word *)(q & ~(BYTES_PER_WORD - 1)) - disp;
    if (__builtin_expect(hhdr->hb_mark_proc != GC_normal_mark_proc, 0)) {
      top = hhdr->hb_mark_proc(obj, hhdr, top, lim);
      return;
    }
    word sz = hhdr->hb_sz;
    GC_composite_in_use += sz;
    if (__builtin_expect(top >= lim, 0)) {
      top = overflow(top);
      return;
    }
    ++top;
    top->mse_start = obj;
    top->mse_end = obj + sz;
  }

  // From the end down: the object that the first word points to ends up
  // on top, so that the marker follows an object's pointers in the order
  // they lie in it (a node's first child first, an array's first element
  // first), which is mostly the order in which they were made.
  inline __attribute__((always_inline)) void scan(const word *b, const word *e) {
    while (e > b) test(*--e);
  }
};

// The stack test: interior pointers anywhere in an object count.
ms_entry *mark_interior(word p, ms_entry *top, ms_entry *lim) {
  hdr *hhdr = HDR((void *)p);
  if (hhdr != nullptr && !IS_FORWARDING_ADDR_OR_NIL(hhdr)) {
    signed char disp = (signed char)hhdr->hb_map[p & (HBLKSIZE - 1)];
    if (disp != OBJ_INVALID) {
      word *obj = (word *)(p & ~(BYTES_PER_WORD - 1)) - disp;
      return mark_object(obj, hhdr, top, lim);
    }
  }
  word *base = hhdr == nullptr ? nullptr : (word *)GC_base((void *)p);
  if (base == nullptr) {
    GC_add_to_black_list_stack(p);
    return top;
  }
  return mark_object(base, HDR(base), top, lim);
}

bool block_was_dirty(hblk *h, hdr *hhdr) {
  word sz = hhdr->hb_sz;
  if (sz <= MAXOBJSZ) return GC_page_was_dirty(h);
  for (ptr_t p = (ptr_t)h; p < (ptr_t)h + WORDS_TO_BYTES(sz); p += HBLKSIZE)
    if (GC_page_was_dirty((hblk *)p)) return true;
  return false;
}

// The run after the block at h.
inline ptr_t after_block(hblk *h, hdr *hhdr) {
  return (ptr_t)h + OBJ_SZ_TO_BLOCKS_BYTES(hhdr->hb_sz);
}

// The marked objects of 2 and 4 words are scanned word by word here
// instead of through the mark stack.
template <word SZ>
void push_marked_small(hblk *h, hdr *hhdr) {
  Scanner sc;
  for (word w = 0; w < MARK_BITS_SZ; w++) {
    word bits = hhdr->hb_marks[w];
    const word *p = h->hb_body + w * WORDSZ;
    for (; bits; bits &= bits - 1) {
      const word *q = p + __builtin_ctzl(bits);
      sc.scan(q, q + SZ);
    }
  }
  GC_mark_stack_top = sc.top;
}

void clear_marks_for_block(hblk *h, word) {
  hdr *hhdr = HDR(h);
  if (hhdr->hb_obj_kind == UNCOLLECTABLE) return;  // marked for good
  memset(hhdr->hb_marks, 0, sizeof hhdr->hb_marks);
}

// n entries from the heap reservation, so that the heap's bounds stay
// tight when the memory becomes a heap section.  The stack is empty
// afterwards; the old one stays when no new one can be had.
void alloc_mark_stack(word n) {
  word bytes = (n * sizeof(ms_entry) + HBLKSIZE - 1) & ~(HBLKSIZE - 1);
  ms_entry *new_stack = (ms_entry *)GC_get_heap_mem(bytes);
  if (GC_mark_stack == nullptr) {
    if (new_stack == nullptr) {
      GC_err_puts("No space for mark stack\n");
      GC_kern_exit_process(1);
    }
  } else if (new_stack != nullptr) {
    GC_add_to_heap((hblk *)GC_mark_stack, mark_stack_bytes);
  }
  if (new_stack != nullptr) {
    GC_mark_stack = new_stack;
    GC_mark_stack_size = n;
    mark_stack_bytes = bytes;
  }
  GC_mark_stack_top = GC_mark_stack - 1;
}

}  // namespace

extern "C" {

void GC_mark_init(void) { alloc_mark_stack(INITIAL_MARK_STACK_SIZE); }

int GC_collection_in_progress(void) { return GC_mark_state != MS_NONE; }

int GC_mark_stack_empty(void) { return GC_mark_stack_top < GC_mark_stack; }

ms_entry *GC_normal_mark_proc(word *obj, hdr *hhdr, ms_entry *top, ms_entry *lim) {
  GC_composite_in_use += hhdr->hb_sz;
  if (top >= lim) return overflow(top);
  ++top;
  top->mse_start = obj;
  top->mse_end = obj + hhdr->hb_sz;
  return top;
}

ms_entry *GC_no_mark_proc(word *obj, hdr *hhdr, ms_entry *top, ms_entry *lim) {
  GC_atomic_in_use += hhdr->hb_sz;
  return top;
}

void GC_mark_from_mark_stack(void) {
  ms_entry *const stack = GC_mark_stack;
  Scanner sc;
  GC_objects_are_marked = 1;
  signed_word credit = MARK_CREDIT;
  while (sc.top >= stack && credit > 0) {
    signed_word weight = (signed_word)BYTES_PER_WORD * (sc.top - stack + 1);
    if (weight > credit) weight = credit;
    credit -= weight;
    while (weight > 0 && sc.top >= stack) {
      word *b = sc.top->mse_start;
      word *e = sc.top->mse_end;
      if ((word)(e - b) > SCAN_CHUNK) {
        e = b + SCAN_CHUNK;
        sc.top->mse_start = e;
      } else {
        sc.top--;
        // The entry that comes up a few pops later: its first lines
        // come in while this one and those above it are scanned.
        if (sc.top - PREFETCH_DISTANCE >= stack) {
          const word *f = sc.top[-PREFETCH_DISTANCE].mse_start;
          __builtin_prefetch(f);
          __builtin_prefetch(f + 8);
          __builtin_prefetch(f + 16);
          __builtin_prefetch(f + 24);
        }
      }
      weight -= (signed_word)WORDS_TO_BYTES(e - b);
      __builtin_prefetch((const char *)b - DOWNWARD_PREFETCH);
      sc.scan(b, e);
    }
  }
  GC_mark_stack_top = sc.top;
}

void GC_push_all(ptr_t bottom, ptr_t top) {
  if (top == nullptr || top == bottom) return;
  word *b = (word *)(((word)bottom + BYTES_PER_WORD - 1) & ~(BYTES_PER_WORD - 1));
  word *e = (word *)((word)top & ~(BYTES_PER_WORD - 1));
  if (b >= e) return;
  push_range(b, e);
}

void GC_push_dirty(ptr_t bottom, ptr_t top) {
  if (top == nullptr || top <= bottom) return;
  bottom = (ptr_t)(((word)bottom + BYTES_PER_WORD - 1) & ~(BYTES_PER_WORD - 1));
  top = (ptr_t)((word)top & ~(BYTES_PER_WORD - 1));
  if (bottom >= top) return;
  hblk *h = HBLKPTR(bottom) + 1;
  if ((ptr_t)h >= top) {  // within one page
    if (GC_page_was_dirty(HBLKPTR(bottom))) GC_push_all(bottom, top);
    return;
  }
  if (GC_page_was_dirty(HBLKPTR(bottom))) GC_push_all(bottom, (ptr_t)h);
  for (; (ptr_t)(h + 1) <= top; h++)
    if (GC_page_was_dirty(h)) GC_push_all((ptr_t)h, (ptr_t)(h + 1));
  if ((ptr_t)h < top && GC_page_was_dirty(h)) GC_push_all((ptr_t)h, top);
}

void GC_push_conditional(ptr_t bottom, ptr_t top, int all) {
  if (all)
    GC_push_all(bottom, top);
  else
    GC_push_dirty(bottom, top);
}

void GC_push_one_checked(word p, int interior) {
  ms_entry *top = GC_mark_stack_top;
  ms_entry *lim = stack_limit();
  GC_mark_stack_top = interior ? mark_interior(p, top, lim) : mark_normal(p, top, lim);
}

void GC_push_one(unsigned long p) {
  if (p >= (word)GC_least_plausible_heap_addr && p < (word)GC_greatest_plausible_heap_addr)
    GC_push_one_checked(p, 1);
}

void GC_push_all_stack(ptr_t bottom, ptr_t top) {
  if (top == nullptr) return;
  const word *b = (const word *)(((word)bottom + BYTES_PER_WORD - 1) & ~(BYTES_PER_WORD - 1));
  const word *e = (const word *)((word)top & ~(BYTES_PER_WORD - 1));
  const word least = (word)GC_least_plausible_heap_addr;
  const word greatest = (word)GC_greatest_plausible_heap_addr;
  ms_entry *lim = stack_limit();
  ms_entry *t = GC_mark_stack_top;
  for (; b < e; b++) {
    word q = *b;
    if (q >= least && q < greatest) t = mark_interior(q, t, lim);
  }
  GC_mark_stack_top = t;
}

void GC_push_marked(hblk *h, hdr *hhdr) {
  if (hhdr->hb_obj_kind == PTRFREE || GC_block_empty(hhdr)) return;
  GC_n_rescuing_pages++;
  word sz = hhdr->hb_sz;
  switch (sz) {
    case 2:
      push_marked_small<2>(h, hhdr);
      return;
    case 4:
      push_marked_small<4>(h, hhdr);
      return;
    default:
      break;
  }
  ms_entry *top = GC_mark_stack_top;
  ms_entry *lim = stack_limit();
  mark_proc proc = hhdr->hb_mark_proc;
  word *last = sz > MAXOBJSZ ? h->hb_body : h->hb_body + BODY_SZ - sz;
  for (word *p = h->hb_body; p <= last; p += sz) {
    if (!GC_mark_bit_in(hhdr, p)) continue;
    top = proc(p, hhdr, top, lim);
    GC_composite_in_use -= sz;  // counted when it was marked
  }
  GC_mark_stack_top = top;
}

ptr_t GC_push_next_marked(ptr_t h) {
  hblk *b = GC_next_block((hblk *)h);
  if (b == nullptr) return nullptr;
  hdr *hhdr = HDR(b);
  GC_push_marked(b, hhdr);
  return after_block(b, hhdr);
}

ptr_t GC_push_next_marked_uncollectable(ptr_t h) {
  for (hblk *b = GC_next_block((hblk *)h); b != nullptr;) {
    hdr *hhdr = HDR(b);
    if (hhdr->hb_obj_kind == UNCOLLECTABLE) {
      GC_push_marked(b, hhdr);
      return after_block(b, hhdr);
    }
    b = GC_next_block((hblk *)after_block(b, hhdr));
  }
  return nullptr;
}

ptr_t GC_push_next_marked_dirty(ptr_t h) {
  if (!GC_incremental) GC_kern_panic("dirty bits not set up");
  for (hblk *b = GC_next_block((hblk *)h); b != nullptr;) {
    hdr *hhdr = HDR(b);
    if (block_was_dirty(b, hhdr) && (hhdr->hb_obj_kind != STUBBORN || GC_page_was_changed(b))) {
      GC_push_marked(b, hhdr);
      return after_block(b, hhdr);
    }
    b = GC_next_block((hblk *)after_block(b, hhdr));
  }
  return nullptr;
}

void GC_clear_marks(void) {
  GC_apply_to_all_blocks(clear_marks_for_block, 0);
  GC_objects_are_marked = 0;
  GC_mark_state = MS_INVALID;
  GC_scan_ptr = nullptr;
  GC_composite_in_use = 0;
  GC_atomic_in_use = 0;
}

void GC_prime_marker(void) {
  for (int i = 0; i < 64; i++) push_range(&zero_word, &zero_word + 1);
}

void GC_initiate_full(void) {
  GC_printf("Full mark for collection %lu after %ld allocd bytes\n", (unsigned long)GC_gc_no + 1,
            (long)WORDS_TO_BYTES(GC_words_allocd));
  GC_promote_black_lists();
  GC_reclaim_or_delete_all();
  GC_clear_marks();
  GC_read_dirty();
  GC_read_changed();
  GC_n_rescuing_pages = 0;
  GC_prime_marker();
}

void GC_initiate_partial(word gc_no) {
  if (gc_no > GC_gc_no)
    GC_printf("Partial mark for collection %lu after %ld allocd bytes\n", (unsigned long)gc_no,
              (long)WORDS_TO_BYTES(GC_words_allocd));
  if (GC_incremental) GC_read_dirty();
  GC_read_changed();
  GC_n_rescuing_pages = 0;
  if (GC_mark_state == MS_NONE)
    GC_mark_state = MS_PUSH_RESCUERS;
  else if (GC_mark_state != MS_INVALID)
    GC_kern_panic("unexpected state");
  GC_scan_ptr = nullptr;
  GC_prime_marker();
}

int GC_mark_some(void) {
  switch (GC_mark_state) {
    case MS_NONE:
      return 0;

    case MS_PUSH_RESCUERS:
    case MS_PUSH_UNCOLLECTABLE: {
      if ((word)(GC_mark_stack_top - GC_mark_stack + 1) > SCAN_PAUSE_ENTRIES) {
        GC_mark_from_mark_stack();
        return 0;
      }
      bool rescuers = GC_mark_state == MS_PUSH_RESCUERS;
      GC_scan_ptr = rescuers ? GC_push_next_marked_dirty(GC_scan_ptr)
                          : GC_push_next_marked_uncollectable(GC_scan_ptr);
      if (GC_scan_ptr == nullptr) {
        if (rescuers)
          GC_printf("Marked from %lu dirty pages\n", (unsigned long)GC_n_rescuing_pages);
        GC_push_roots(rescuers ? 0 : 1);
        if (GC_mark_state != MS_INVALID) GC_mark_state = MS_ROOTS_PUSHED;
      }
      return 0;
    }

    case MS_ROOTS_PUSHED:
      if (!GC_mark_stack_empty()) {
        GC_mark_from_mark_stack();
        return 0;
      }
      GC_mark_state = MS_NONE;
      return 1;

    case MS_PARTIALLY_INVALID:
    case MS_INVALID:
      if (!GC_objects_are_marked) {
        GC_mark_state = MS_PUSH_UNCOLLECTABLE;
        return 0;
      }
      if (!GC_mark_stack_empty()) {
        GC_mark_from_mark_stack();
        return 0;
      }
      if (GC_scan_ptr == nullptr && GC_mark_state == MS_INVALID) {
        alloc_mark_stack(2 * GC_mark_stack_size);
        GC_printf("Grew mark stack to %lu frames\n", (unsigned long)GC_mark_stack_size);
        GC_mark_state = MS_PARTIALLY_INVALID;
      }
      GC_scan_ptr = GC_push_next_marked(GC_scan_ptr);
      if (GC_scan_ptr == nullptr && GC_mark_state == MS_PARTIALLY_INVALID) {
        GC_push_roots(1);
        if (GC_mark_state != MS_INVALID) GC_mark_state = MS_ROOTS_PUSHED;
      }
      return 0;

    default:
      GC_kern_panic("GC_mark_some: bad state");
  }
}

}  // extern "C"
