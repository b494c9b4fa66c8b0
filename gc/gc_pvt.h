// The collector's private view: sizes, block headers and the block index,
// object kinds and free lists, the collector's table block, and the
// procedures that the collector's files share.  Nothing here is for loaded
// code: every name is hidden from the dynamic symbol table unless it is
// declared in zot/gc.h.
//
// Sizes.  A word is 8 bytes.  The heap is made of 4096-byte blocks; a small
// object (at most 2048 bytes, half a block) lives in a block of objects of
// its size, a larger one owns a run of whole blocks.  Objects are 16-byte
// aligned: every object size is an even number of words.
#ifndef ZOT_GC_GC_PVT_H
#define ZOT_GC_GC_PVT_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "zot/gc.h"
#include "zot/mm.h"
#include "zot/th.h"

#define GC_INNER __attribute__((visibility("hidden")))

typedef unsigned long word;
typedef long signed_word;
typedef char *ptr_t;

static_assert(sizeof(word) == 8, "the collector assumes 8-byte words");

// ---- sizes ----
constexpr word BYTES_PER_WORD = 8;
constexpr word LOGWL = 6;  // log2 of the bits in a word
constexpr word WORDSZ = 64;
constexpr word LOG_HBLKSIZE = 12;
constexpr word HBLKSIZE = 4096;
constexpr word GRANULE_BYTES = 16;
constexpr word GRANULE_WORDS = GRANULE_BYTES / BYTES_PER_WORD;
constexpr word BODY_SZ = HBLKSIZE / BYTES_PER_WORD;  // words in a block: 512
constexpr word MAXOBJSZ = BODY_SZ / 2;               // largest small object, words
constexpr word MAXOBJBYTES = MAXOBJSZ * BYTES_PER_WORD;
constexpr word MARK_BITS_SZ = BODY_SZ / WORDSZ;  // words of mark bits per block
constexpr word MAX_JUMP = HBLKSIZE - 1;          // largest forwarding count
// Growth increment limit, blocks: 32 MB, so that the sections' table
// reaches some gigabytes of heap.
constexpr word MAXHINCR = 8192;
constexpr word MAX_HEAP_SECTS = 256;
constexpr word MINHINCR = 16;
// Pointer-free requests up to this many bytes may lie on black-listed pages.
constexpr word MAX_BLACK_LIST_ALLOC = 2 * HBLKSIZE;
// The scratch allocator's chunk.
constexpr word GC_SCRATCH_CHUNK = 65536;
// No request can be met beyond this (47-bit user address space).
constexpr word GC_MAX_REQUEST = word(1) << 46;

constexpr word WORDS_TO_BYTES(word w) { return w * BYTES_PER_WORD; }
constexpr word BYTES_TO_WORDS(word b) { return b / BYTES_PER_WORD; }
// Bytes rounded up to whole granules, in words.
constexpr word ROUNDED_UP_WORDS(word b) {
  return ((b + GRANULE_BYTES - 1) / GRANULE_BYTES) * GRANULE_WORDS;
}
// The bytes of the block run that holds an object of sz words.
constexpr word OBJ_SZ_TO_BLOCKS_BYTES(word sz) {
  return (WORDS_TO_BYTES(sz) + HBLKSIZE - 1) & ~(HBLKSIZE - 1);
}

// ---- block index ----
// A bottom index covers 4 MB: 1024 blocks.  The top level is hashed on the
// region number (address >> 22), with chains through bi_hash_link ending at
// the all-zero index, so that any address of the 64-bit space is answered.
constexpr word LOG_BOTTOM_SZ = 10;
constexpr word BOTTOM_SZ = word(1) << LOG_BOTTOM_SZ;
constexpr word LOG_BI_SPAN = LOG_HBLKSIZE + LOG_BOTTOM_SZ;
constexpr word LOG_TOP_SZ = 14;
constexpr word TOP_SZ = word(1) << LOG_TOP_SZ;

// Page tables (black lists): 512 words of bits.  The bit index folds the
// higher address bits onto the page number, so that pages far apart do not
// always share a bit.  Pages within one 128 MB-aligned window get distinct
// bits, and the 64 pages of an aligned group always share one word.
constexpr word PHT_WORDS = 512;
constexpr word PHT_ENTRIES = PHT_WORDS * WORDSZ;
typedef word page_hash_table[PHT_WORDS];
inline word PHT_HASH(word a) {
  word pg = a >> LOG_HBLKSIZE;
  return (pg ^ (pg >> 15) ^ (pg >> 30)) & (PHT_ENTRIES - 1);
}
inline bool get_pht_entry(const word *tab, word i) {
  return (tab[i >> LOGWL] >> (i & (WORDSZ - 1))) & 1;
}
inline void set_pht_entry(word *tab, word i) { tab[i >> LOGWL] |= word(1) << (i & (WORDSZ - 1)); }

struct hblk {
  word hb_body[BODY_SZ];
};

struct hblkhdr;
typedef struct ms_entry {
  word *mse_start;
  word *mse_end;
} ms_entry;
// A kind's mark procedure: (object, its block header, mark stack top, limit)
// gives the new top.
typedef ms_entry *(*mark_proc)(word *obj, struct hblkhdr *hhdr, ms_entry *top, ms_entry *lim);

struct hblkhdr {
  word hb_sz;                     // in use: object size in words; free: run bytes
  struct hblk *hb_next;           // free: next free run; else reclaim-list link
  mark_proc hb_mark_proc;
  char *hb_map;                   // object map; GC_invalid_map for a free run
  unsigned short hb_obj_kind;
  unsigned short hb_last_reclaimed;
  word hb_marks[MARK_BITS_SZ];    // one bit per word of the block
};
typedef struct hblkhdr hdr;

struct bottom_index {
  hdr *index[BOTTOM_SZ];  // header, forwarding count 1..MAX_JUMP, or 0
  bottom_index *asc_link; // next index in ascending key order
  word key;               // region number: address >> LOG_BI_SPAN
  bottom_index *hash_link;
};
typedef bottom_index bi;

inline bool IS_FORWARDING_ADDR_OR_NIL(const hdr *h) { return (word)h <= MAX_JUMP; }
inline hblk *HBLKPTR(const void *p) { return (hblk *)((word)p & ~(HBLKSIZE - 1)); }

// ---- object kinds ----
enum { PTRFREE = 0, NORMAL = 1, UNCOLLECTABLE = 2, STUBBORN = 3 };
constexpr int MAXOBJKINDS = 16;

struct obj_kind {
  ptr_t *ok_freelist;        // MAXOBJSZ + 1 heads by size in words
  hblk **ok_reclaim_list;    // MAXOBJSZ + 1 heads by size in words
  mark_proc ok_mark_proc;
  int ok_init;               // handed out cleared
};

inline ptr_t &obj_link(void *p) { return *(ptr_t *)p; }

struct HeapSect {
  ptr_t hs_start;
  word hs_bytes;
};

// Object maps: one signed byte per byte of a block, the displacement in
// words back to the object's start, or OBJ_INVALID.
constexpr int OBJ_INVALID = 127;
// The largest displacement that can be registered (its word count must fit
// below OBJ_INVALID).
constexpr word MAX_OFFSET = OBJ_INVALID * BYTES_PER_WORD - 1;
constexpr word VALID_OFFSET_SZ = MAXOBJBYTES + 1;

// Registered root ranges, hashed on their start.
struct roots {
  ptr_t r_start;
  ptr_t r_end;  // exclusive
  struct roots *r_next;
};
constexpr int MAX_ROOT_SETS = 1024;
constexpr int LOG_RT_SIZE = 6;
constexpr int RT_SIZE = 1 << LOG_RT_SIZE;

// The collector's table block.  Collected pointers held here (free lists)
// are not roots: the marker leaves this block out.  So every variable of
// the collector that may hold a heap address lives here: one in the data
// segment would keep whatever object later begins at that address.
struct _GC_arrays {
  word _heapsize;
  word _last_heap_addr;
  word _prev_heap_addr;
  word _words_allocd;
  word _words_wasted;
  word _mem_freed;
  word _non_gc_bytes_at_gc;
  // The block free list, its next-fit position and the last neighbour
  // found by a free.
  struct hblk *_hblkfreelist;
  struct hblk *_savhbp;
  struct hblk *_freehblk_ptr;
  // Every word outside [least, greatest) is no heap pointer (both 0 before
  // the first section).
  ptr_t _least_plausible_heap_addr;
  ptr_t _greatest_plausible_heap_addr;
  // The heap's reserved address range and the next section's place in it.
  ptr_t _heap_base;
  ptr_t _heap_next;
  ptr_t _heap_end;
  ptr_t _scan_ptr;  // the block at which the marker's heap scan resumes
  word _words_allocd_before_gc;
  word _composite_in_use;  // words of marked objects that are scanned
  word _atomic_in_use;     // words of marked pointer-free objects
  char *_obj_map[MAXOBJSZ + 1];
  char _valid_offsets[VALID_OFFSET_SZ];
  char _modws_valid_offsets[BYTES_PER_WORD];
  ptr_t _objfreelist[MAXOBJSZ + 1];
  ptr_t _aobjfreelist[MAXOBJSZ + 1];
  ptr_t _uobjfreelist[MAXOBJSZ + 1];
  ptr_t _sobjfreelist[MAXOBJSZ + 1];
  hblk *_reclaim_list[MAXOBJSZ + 1];
  hblk *_areclaim_list[MAXOBJSZ + 1];
  hblk *_ureclaim_list[MAXOBJSZ + 1];
  hblk *_sreclaim_list[MAXOBJSZ + 1];
  word _size_map[MAXOBJBYTES + 1];
  HeapSect _heap_sects[MAX_HEAP_SECTS];
  bottom_index *_top_index[TOP_SZ];
  bottom_index _all_nils;
  // Kept here so that the ranges of heap memory a program registers are
  // not roots of themselves.
  struct roots _static_roots[MAX_ROOT_SETS];
  struct roots *_root_index[RT_SIZE];
};

extern "C" {
extern struct _GC_arrays GC_arrays;  // exported: the client interface reads counters
}

#define GC_heapsize GC_arrays._heapsize
#define GC_last_heap_addr GC_arrays._last_heap_addr
#define GC_prev_heap_addr GC_arrays._prev_heap_addr
#define GC_words_allocd GC_arrays._words_allocd
#define GC_words_wasted GC_arrays._words_wasted
#define GC_mem_freed GC_arrays._mem_freed
#define GC_non_gc_bytes_at_gc GC_arrays._non_gc_bytes_at_gc
#define GC_hblkfreelist GC_arrays._hblkfreelist
#define GC_savhbp GC_arrays._savhbp
#define GC_freehblk_ptr GC_arrays._freehblk_ptr
#define GC_least_plausible_heap_addr GC_arrays._least_plausible_heap_addr
#define GC_greatest_plausible_heap_addr GC_arrays._greatest_plausible_heap_addr
#define GC_heap_base GC_arrays._heap_base
#define GC_heap_next GC_arrays._heap_next
#define GC_heap_end GC_arrays._heap_end
#define GC_scan_ptr GC_arrays._scan_ptr
#define GC_words_allocd_before_gc GC_arrays._words_allocd_before_gc
#define GC_composite_in_use GC_arrays._composite_in_use
#define GC_atomic_in_use GC_arrays._atomic_in_use
#define GC_obj_map GC_arrays._obj_map
#define GC_valid_offsets GC_arrays._valid_offsets
#define GC_modws_valid_offsets GC_arrays._modws_valid_offsets
#define GC_objfreelist GC_arrays._objfreelist
#define GC_aobjfreelist GC_arrays._aobjfreelist
#define GC_uobjfreelist GC_arrays._uobjfreelist
#define GC_sobjfreelist GC_arrays._sobjfreelist
#define GC_reclaim_list GC_arrays._reclaim_list
#define GC_areclaim_list GC_arrays._areclaim_list
#define GC_ureclaim_list GC_arrays._ureclaim_list
#define GC_sreclaim_list GC_arrays._sreclaim_list
#define GC_size_map GC_arrays._size_map
#define GC_heap_sects GC_arrays._heap_sects
#define GC_top_index GC_arrays._top_index
#define GC_all_nils GC_arrays._all_nils
#define GC_static_roots GC_arrays._static_roots
#define GC_root_index GC_arrays._root_index

extern "C" {

// ---- shared state ----
GC_INNER extern obj_kind GC_obj_kinds[MAXOBJKINDS];
GC_INNER extern int GC_n_kinds;
GC_INNER extern ZOT_Th_ML GC_allocate_ml;
GC_INNER extern bottom_index *GC_all_bottom_indices;
GC_INNER extern char *GC_invalid_map;
GC_INNER extern word GC_n_heap_sects;
GC_INNER extern word GC_hincr;
GC_INNER extern word *GC_old_normal_bl;
GC_INNER extern word *GC_incomplete_normal_bl;
GC_INNER extern word *GC_old_stack_bl;
GC_INNER extern word *GC_incomplete_stack_bl;

// ---- block index and headers ----
GC_INNER void GC_init_headers(void);
GC_INNER hdr *GC_find_header(ptr_t a);
GC_INNER bool GC_install_header(hblk *h);
GC_INNER bool GC_install_counts(hblk *h, word bytes);
GC_INNER void GC_remove_header(hblk *h);
GC_INNER void GC_remove_counts(hblk *h, word bytes);
GC_INNER void GC_apply_to_all_blocks(void (*fn)(hblk *h, word client_data), word client_data);
GC_INNER hblk *GC_next_block(hblk *h);
GC_INNER ptr_t GC_scratch_alloc(word bytes);

// ---- block allocator ----
GC_INNER hblk *GC_allochblk(word sz, int kind);
GC_INNER void GC_freehblk(hblk *h);
GC_INNER bool GC_setup_header(hdr *hhdr, word sz, int kind);

// ---- black lists and heap growth ----
GC_INNER void GC_bl_init(void);
GC_INNER void GC_add_to_black_list_normal(word p);
GC_INNER void GC_add_to_black_list_stack(word p);
GC_INNER hblk *GC_is_black_listed(hblk *h, word len);
GC_INNER void GC_promote_black_lists(void);
GC_INNER void GC_clear_bl(word *table);
GC_INNER int GC_expand_hp_inner(word n);
GC_INNER bool GC_add_to_heap(hblk *p, word bytes);
GC_INNER int GC_collect_or_expand(word needed_blocks);
GC_INNER ptr_t GC_get_heap_mem(word bytes);

// ---- object maps and displacements ----
GC_INNER bool GC_add_map_entry(word sz);
GC_INNER void GC_invalidate_map(hdr *hhdr);
GC_INNER void GC_register_displacement_inner(word offset);

// ---- allocation ----
GC_INNER void GC_init_inner(void);
GC_INNER void GC_init_size_map(void);
GC_INNER ptr_t GC_allocobj(word sz, int kind);
GC_INNER void GC_new_hblk(word sz, int kind);
GC_INNER void *GC_clear_stack(void *arg);
GC_INNER void GC_noop(void);

// ---- marking (mark.cpp) ----
// Mark states.
enum {
  MS_NONE = 0,                // no mark in progress
  MS_PUSH_RESCUERS = 1,       // partial mark: rescanning marked objects on written blocks
  MS_PUSH_UNCOLLECTABLE = 2,  // full mark: scanning uncollectable blocks
  MS_ROOTS_PUSHED = 3,        // roots pushed: draining the mark stack
  MS_PARTIALLY_INVALID = 4,   // rescanning every marked object after an overflow
  MS_INVALID = 5              // marks incomplete: after clearing or an overflow
};
constexpr word INITIAL_MARK_STACK_SIZE = 4096;  // entries
GC_INNER extern ms_entry *GC_mark_stack;
GC_INNER extern word GC_mark_stack_size;
GC_INNER extern ms_entry *GC_mark_stack_top;  // one below the first entry when empty
GC_INNER extern int GC_mark_state;
GC_INNER extern int GC_objects_are_marked;
GC_INNER extern word GC_n_rescuing_pages;
GC_INNER void GC_mark_init(void);
GC_INNER int GC_mark_some(void);
GC_INNER void GC_mark_from_mark_stack(void);
GC_INNER void GC_clear_marks(void);
GC_INNER void GC_initiate_full(void);
GC_INNER void GC_initiate_partial(word gc_no);
GC_INNER void GC_prime_marker(void);
GC_INNER int GC_collection_in_progress(void);
GC_INNER int GC_mark_stack_empty(void);
GC_INNER void GC_push_all(ptr_t bottom, ptr_t top);
GC_INNER void GC_push_dirty(ptr_t bottom, ptr_t top);
GC_INNER void GC_push_conditional(ptr_t bottom, ptr_t top, int all);
GC_INNER void GC_push_all_stack(ptr_t bottom, ptr_t top);
// The pointer tests on one word: the normal test, or with interior set
// the stack test (interior pointers count, misses go to the stack black
// list).
GC_INNER void GC_push_one_checked(word p, int interior);
GC_INNER void GC_push_marked(hblk *h, hdr *hhdr);
GC_INNER ptr_t GC_push_next_marked(ptr_t h);
GC_INNER ptr_t GC_push_next_marked_dirty(ptr_t h);
GC_INNER ptr_t GC_push_next_marked_uncollectable(ptr_t h);
GC_INNER ms_entry *GC_normal_mark_proc(word *obj, hdr *hhdr, ms_entry *top, ms_entry *lim);
GC_INNER ms_entry *GC_no_mark_proc(word *obj, hdr *hhdr, ms_entry *top, ms_entry *lim);

// ---- roots (roots.cpp) ----
GC_INNER extern int GC_n_root_sets;
GC_INNER extern word GC_root_size;  // bytes in all registered ranges
GC_INNER void GC_push_roots(int all);
GC_INNER void GC_add_roots_inner(ptr_t b, ptr_t e);
GC_INNER void GC_push_current_stack(void);

// ---- collection control (collect.cpp) ----
GC_INNER extern word GC_gc_no;
GC_INNER extern signed_word GC_mem_found;  // words reclaimed since the end phase began
GC_INNER extern void (*GC_check_heap)(void);
GC_INNER void GC_gcollect_inner(void);
GC_INNER void GC_collect_a_little(word n);
GC_INNER void GC_maybe_gc(void);
GC_INNER int GC_should_collect(void);
GC_INNER word GC_min_words_allocd(void);
GC_INNER word GC_adj_words_allocd(void);
GC_INNER void GC_stopped_mark(void);
GC_INNER void GC_finish_collection(void);
// Processor time, and the milliseconds of it since start.
GC_INNER clock_t GC_clock(void);
GC_INNER unsigned long GC_msecs_since(clock_t start);

// ---- sweeping (reclaim.cpp) ----
GC_INNER void GC_start_reclaim(int abort_if_found);
GC_INNER void GC_reclaim_block(hblk *hbp, word abort_if_found);
GC_INNER void GC_reclaim_small_nonempty_block(hblk *hbp, int abort_if_found);
GC_INNER void GC_continue_reclaim(word sz, int kind);
GC_INNER void GC_reclaim_or_delete_all(void);
GC_INNER int GC_block_empty(hdr *hhdr);
// The sweepers: each pushes the block's unmarked objects on list and
// returns the new head.
GC_INNER ptr_t GC_reclaim_clear(hblk *hbp, hdr *hhdr, word sz, ptr_t list);
GC_INNER ptr_t GC_reclaim_uninit(hblk *hbp, hdr *hhdr, word sz, ptr_t list);
GC_INNER ptr_t GC_reclaim_clear2(hblk *hbp, hdr *hhdr, ptr_t list);
GC_INNER ptr_t GC_reclaim_clear4(hblk *hbp, hdr *hhdr, ptr_t list);
GC_INNER ptr_t GC_reclaim_uninit2(hblk *hbp, hdr *hhdr, ptr_t list);
GC_INNER ptr_t GC_reclaim_uninit4(hblk *hbp, hdr *hhdr, ptr_t list);

// ---- the memory provider (provider.cpp) ----
GC_INNER extern ZOT_MM_ProcsPtr GC_old_allocator;
GC_INNER void GC_zot_install(void);
// An object that has no block header (it came from the provider that was
// installed before the collector) handed to GC_realloc.
GC_INNER void *GC_realloc_foreign(void *p, size_t lb);

// ---- dirty bits, stubborn objects, finalization, debugging (hooks.cpp) ----
GC_INNER extern int GC_debugging_started;
GC_INNER void GC_stubborn_init(void);
GC_INNER void GC_dirty_init(void);
GC_INNER void GC_read_dirty(void);
GC_INNER int GC_page_was_dirty(hblk *h);
GC_INNER void GC_write_hint(hblk *h);
GC_INNER void GC_read_changed(void);
GC_INNER int GC_page_was_changed(hblk *h);
GC_INNER void GC_clean_changing_list(void);
GC_INNER void GC_finalize(void);

}  // extern "C"

// ---- inline helpers ----
inline bottom_index *GC_bi_of(word a) {
  word hi = a >> LOG_BI_SPAN;
  bottom_index *b = GC_top_index[hi & (TOP_SZ - 1)];
  while (b->key != hi && b != &GC_all_nils) b = b->hash_link;
  return b;
}
// The index entry of address a: header, forwarding count or 0.
inline hdr *HDR(const void *a) {
  word w = (word)a;
  return GC_bi_of(w)->index[(w >> LOG_HBLKSIZE) & (BOTTOM_SZ - 1)];
}
inline hdr **HDR_slot(const void *a) {
  word w = (word)a;
  return &GC_bi_of(w)->index[(w >> LOG_HBLKSIZE) & (BOTTOM_SZ - 1)];
}
inline bool HBLK_IS_FREE(const hdr *hhdr) { return hhdr->hb_map == GC_invalid_map; }

// Mark bits, by word of the block.
inline word GC_mark_word_no(const void *p) { return ((word)p >> 3) & (BODY_SZ - 1); }
inline void GC_set_mark_bit_in(hdr *hhdr, const void *p) {
  word n = GC_mark_word_no(p);
  hhdr->hb_marks[n >> LOGWL] |= word(1) << (n & (WORDSZ - 1));
}
inline bool GC_mark_bit_in(const hdr *hhdr, const void *p) {
  word n = GC_mark_word_no(p);
  return (hhdr->hb_marks[n >> LOGWL] >> (n & (WORDSZ - 1))) & 1;
}
// p must lie in its object's first block.
inline void GC_set_mark_bit(const void *p) { GC_set_mark_bit_in(HDR(HBLKPTR(p)), p); }
inline bool GC_is_marked(const void *p) { return GC_mark_bit_in(HDR(HBLKPTR(p)), p); }
inline void GC_clear_mark_bit_in(hdr *hhdr, const void *p) {
  word n = GC_mark_word_no(p);
  hhdr->hb_marks[n >> LOGWL] &= ~(word(1) << (n & (WORDSZ - 1)));
}
inline void GC_clear_mark_bit(const void *p) { GC_clear_mark_bit_in(HDR(HBLKPTR(p)), p); }

inline word GC_max(word x, word y) { return x > y ? x : y; }
inline word GC_min(word x, word y) { return x < y ? x : y; }

#endif
