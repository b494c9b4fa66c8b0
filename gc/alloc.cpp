// Allocation: object kinds, size classes, the fast paths that pop a free
// list inside the system critical section, the slow paths under the
// allocation lock, explicit freeing and resizing, object queries, and the
// collector's start-up.
#include <string.h>

#include "gc/kern.h"

extern "C" {

struct _GC_arrays GC_arrays;

obj_kind GC_obj_kinds[MAXOBJKINDS] = {
    {GC_arrays._aobjfreelist, GC_arrays._areclaim_list, GC_no_mark_proc, 0},
    {GC_arrays._objfreelist, GC_arrays._reclaim_list, GC_normal_mark_proc, 1},
    {GC_arrays._uobjfreelist, GC_arrays._ureclaim_list, GC_normal_mark_proc, 1},
    {GC_arrays._sobjfreelist, GC_arrays._sreclaim_list, GC_normal_mark_proc, 1},
};
int GC_n_kinds = 4;

ZOT_Th_ML GC_allocate_ml;
unsigned long GC_non_gc_bytes = 0;
int GC_is_initialized = 0;
int GC_dont_gc = 0;
int GC_incremental = 0;

}  // extern "C"

namespace {

// The lock word: the fast paths run only while no thread is in a slow path.
inline bool alloc_lock_free() {
  return *(volatile unsigned long *)&GC_allocate_ml.mlrep_opaque[0] == 0;
}

template <int KIND>
inline ptr_t *freelist_head(word lw) {
  if constexpr (KIND == PTRFREE) return &GC_aobjfreelist[lw];
  if constexpr (KIND == NORMAL) return &GC_objfreelist[lw];
  if constexpr (KIND == UNCOLLECTABLE) return &GC_uobjfreelist[lw];
  return &GC_sobjfreelist[lw];
}

// The fast path: pop the head of the list of lw words inside the critical
// section, or null when the list is empty or the lock is held.  The
// critical section's counter is ordered before and after the pop by
// compiler signal fences (in the kernel's inline forms), so the pop cannot
// move out of the section.
template <int KIND>
inline __attribute__((always_inline)) ptr_t fast_pop(word lw) {
  ptr_t *flh = freelist_head<KIND>(lw);
  GC_crsec_t t = GC_kern_enter();
  ptr_t op = nullptr;
  if (alloc_lock_free()) {
    op = *flh;
    if (op) {
      *flh = obj_link(op);
      if constexpr (KIND != PTRFREE) obj_link(op) = nullptr;
      GC_words_allocd += lw;
      if constexpr (KIND == UNCOLLECTABLE) {
        GC_set_mark_bit(op);
        GC_non_gc_bytes += WORDS_TO_BYTES(lw);
      }
    }
  }
  GC_kern_exit(t);
  return op;
}

[[noreturn]] void cant_start() {
  GC_err_puts("Can't start up: not enough memory\n");
  GC_kern_exit_process(1);
}

// The classes from 65 bytes on: the size in words rounded up to three
// significant bits.
word round_class(word w) {
  word shift = 0;
  while (w > 7) {
    w = (w + 1) >> 1;
    shift++;
  }
  return w << shift;
}

}  // namespace

extern "C" {

void GC_init_size_map(void) {
  word i = 0;
  for (; i <= GRANULE_BYTES; i++) GC_size_map[i] = GRANULE_WORDS;
  for (; i <= 4 * GRANULE_BYTES; i++) GC_size_map[i] = ROUNDED_UP_WORDS(i);
  word c = 0;
  for (; i <= MAXOBJBYTES; i++) {
    word w = (i + BYTES_PER_WORD - 1) / BYTES_PER_WORD;
    if (w > c) c = GC_min(round_class(w), MAXOBJSZ);
    GC_size_map[i] = c;
  }
}

void GC_init_inner(void) {
  if (GC_is_initialized) return;
  GC_is_initialized = 1;
  GC_hincr = MINHINCR;
  GC_init_headers();
  GC_bl_init();
  GC_mark_init();
  if (!GC_expand_hp_inner(GC_hincr)) cant_start();
  if (!GC_add_map_entry(0)) cant_start();
  GC_register_displacement_inner(0);
  GC_init_size_map();
  GC_kern_touch_loader();
  GC_zot_install();
  GC_gcollect_inner();
  GC_stubborn_init();
}

void GC_init(void) {
  LOCK();
  GC_init_inner();
  UNLOCK();
}

void GC_enable_incremental(void) {
  LOCK();
  if (!GC_is_initialized) GC_init_inner();
  if (GC_words_allocd != 0) GC_gcollect_inner();
  GC_dirty_init();
  GC_read_dirty();
  GC_incremental = 1;
  UNLOCK();
}

__attribute__((noinline)) void *GC_clear_stack(void *arg) {
  word dummy[213];
  memset(dummy, 0, sizeof dummy);
  __asm__ volatile("" : : "r"(dummy) : "memory");
  return arg;
}

void *GC_generic_malloc_inner(size_t lb, int k) {
  if (k < 0 || k >= GC_n_kinds || lb > GC_MAX_REQUEST) return nullptr;
  if (lb <= MAXOBJBYTES) {
    for (;;) {
      word lw = GC_size_map[lb];
      ptr_t *opp = &GC_obj_kinds[k].ok_freelist[lw];
      ptr_t op = *opp;
      if (op == nullptr) {
        if (!GC_is_initialized) {
          GC_init_inner();
          continue;
        }
        op = (ptr_t)GC_clear_stack(GC_allocobj(lw, k));
        if (op == nullptr) return nullptr;
      }
      *opp = obj_link(op);
      obj_link(op) = nullptr;
      GC_words_allocd += lw;
      return op;
    }
  }
  word lw = ROUNDED_UP_WORDS(lb);
  word n_blocks = OBJ_SZ_TO_BLOCKS_BYTES(lw) / HBLKSIZE;
  if (!GC_is_initialized) GC_init_inner();
  if (GC_incremental && !GC_dont_gc) GC_collect_a_little(n_blocks);
  hblk *h;
  while ((h = GC_allochblk(lw, k)) == nullptr && GC_collect_or_expand(n_blocks)) {
  }
  if (h == nullptr) return nullptr;
  GC_words_wasted += n_blocks * BODY_SZ - lw;
  GC_words_allocd += lw;
  return h;
}

void *GC_generic_malloc(size_t lb, int k) {
  LOCK();
  void *op = GC_generic_malloc_inner(lb, k);
  UNLOCK();
  return op;
}

void *GC_generic_malloc_words_small(size_t lw, int k) {
  if (k < 0 || k >= GC_n_kinds || lw == 0 || lw > MAXOBJSZ) return nullptr;
  lw = (lw + GRANULE_WORDS - 1) & ~(GRANULE_WORDS - 1);
  LOCK();
  ptr_t *opp = &GC_obj_kinds[k].ok_freelist[lw];
  ptr_t op = *opp;
  if (op == nullptr) {
    if (!GC_is_initialized) GC_init_inner();
    op = (ptr_t)GC_clear_stack(GC_allocobj(lw, k));
  }
  if (op != nullptr) {
    *opp = obj_link(op);
    obj_link(op) = nullptr;
    GC_words_allocd += lw;
  }
  UNLOCK();
  return op;
}

void *GC_malloc(size_t lb) {
  if (lb <= MAXOBJBYTES) {
    ptr_t op = fast_pop<NORMAL>(GC_size_map[lb]);
    if (op) return op;
  }
  return GC_generic_malloc(lb, NORMAL);
}

void *GC_malloc_atomic(size_t lb) {
  if (lb <= MAXOBJBYTES) {
    ptr_t op = fast_pop<PTRFREE>(GC_size_map[lb]);
    if (op) return op;
  }
  return GC_generic_malloc(lb, PTRFREE);
}

void *GC_malloc_uncollectable(size_t lb) {
  if (lb <= MAXOBJBYTES) {
    ptr_t op = fast_pop<UNCOLLECTABLE>(GC_size_map[lb]);
    if (op) return op;
  }
  void *op = GC_generic_malloc(lb, UNCOLLECTABLE);
  if (op == nullptr) return nullptr;
  LOCK();
  GC_set_mark_bit(op);
  GC_non_gc_bytes += WORDS_TO_BYTES(HDR(op)->hb_sz);
  UNLOCK();
  return op;
}

void *GC_generic_or_special_malloc(size_t lb, int k) {
  switch (k) {
    case STUBBORN:
      return GC_malloc_stubborn(lb);
    case UNCOLLECTABLE:
      return GC_malloc_uncollectable(lb);
    default:
      return GC_generic_malloc(lb, k);
  }
}

void GC_free(void *p) {
  if (p == nullptr || !GC_is_initialized) return;
  LOCK();
  hdr *hhdr = HDR(p);
  // Leave alone what is no object start of this heap (memory of the
  // provider that was installed before the collector has no header).
  if (IS_FORWARDING_ADDR_OR_NIL(hhdr) || HBLK_IS_FREE(hhdr)) {
    UNLOCK();
    return;
  }
  word sz = hhdr->hb_sz;
  obj_kind *ok = &GC_obj_kinds[hhdr->hb_obj_kind];
  GC_mem_freed += sz;
  if (hhdr->hb_obj_kind == UNCOLLECTABLE) GC_non_gc_bytes -= WORDS_TO_BYTES(sz);
  if (sz > MAXOBJSZ) {
    GC_freehblk(HBLKPTR(p));
  } else {
    if (ok->ok_init) memset((word *)p + 1, 0, WORDS_TO_BYTES(sz - 1));
    ptr_t *flh = &ok->ok_freelist[sz];
    obj_link(p) = *flh;
    *flh = (ptr_t)p;
  }
  UNLOCK();
}

void *GC_realloc(void *p, size_t lb) {
  if (p == nullptr) return GC_malloc(lb);
  if (!GC_is_initialized) return GC_realloc_foreign(p, lb);
  LOCK();
  hdr *hhdr = HDR(p);
  if (IS_FORWARDING_ADDR_OR_NIL(hhdr) || HBLK_IS_FREE(hhdr)) {
    UNLOCK();
    return GC_realloc_foreign(p, lb);
  }
  word sz = WORDS_TO_BYTES(hhdr->hb_sz);
  const word orig_sz = sz;
  const int obj_kind = hhdr->hb_obj_kind;
  if (sz > MAXOBJBYTES) {
    // A large object may grow into the rest of its run.
    sz = (sz + HBLKSIZE - 1) & ~(HBLKSIZE - 1);
    hhdr->hb_sz = BYTES_TO_WORDS(sz);
    if (obj_kind == UNCOLLECTABLE) GC_non_gc_bytes += sz - orig_sz;
  }
  UNLOCK();
  if (lb <= sz && lb >= sz / 2) {
    if (obj_kind == STUBBORN) GC_change_stubborn(p);
    if (lb < orig_sz) memset((char *)p + lb, 0, orig_sz - lb);
    return p;
  }
  void *result = GC_generic_or_special_malloc(lb, obj_kind);
  if (result == nullptr) return nullptr;
  memcpy(result, p, lb < sz ? lb : sz);
  GC_free(p);
  return result;
}

// Before the collector starts there is no block index and no object.
void *GC_base(void *p) {
  if (!GC_is_initialized) return nullptr;
  word r = (word)p;
  hblk *h = HBLKPTR(p);
  hdr *candidate_hdr = HDR(p);
  if (candidate_hdr == nullptr) return nullptr;
  while (IS_FORWARDING_ADDR_OR_NIL(candidate_hdr)) {
    h -= (word)candidate_hdr;
    r = (word)h;
    candidate_hdr = HDR(h);
    if (candidate_hdr == nullptr) return nullptr;
  }
  if (HBLK_IS_FREE(candidate_hdr)) return nullptr;
  r &= ~(BYTES_PER_WORD - 1);
  word sz = candidate_hdr->hb_sz;
  word offset = BYTES_TO_WORDS(r - (word)h);
  r -= WORDS_TO_BYTES(offset % sz);
  word limit = r + WORDS_TO_BYTES(sz);
  if (limit > (word)(h + 1) && sz <= BODY_SZ) return nullptr;
  return (void *)r;
}

size_t GC_size(void *p) {
  if (!GC_is_initialized) return 0;
  hdr *hhdr = HDR(p);
  if (IS_FORWARDING_ADDR_OR_NIL(hhdr)) return 0;
  return WORDS_TO_BYTES(hhdr->hb_sz);
}

}  // extern "C"
