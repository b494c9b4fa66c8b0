// Sweeping.  The end of a collection only sorts the in-use blocks: an
// unmarked large object and a small-object block without marks go back to
// the block allocator at once, every other block waits on its kind's
// reclaim list for its size and is swept when an allocation of that size
// finds its free list empty.  Everything here runs under the allocation
// lock.
#include <string.h>

#include "gc/kern.h"

namespace {

inline bool mark_bit(const hdr *hhdr, word word_no) {
  return (hhdr->hb_marks[word_no >> LOGWL] >> (word_no & (WORDSZ - 1))) & 1;
}

// The sweepers walk the block's whole objects from the lowest address up
// and push every unmarked one on the front of the list, so that the list
// then begins with the highest unmarked object.  A cleared kind's objects
// get every word but the link zeroed.
template <bool CLEAR>
ptr_t reclaim_general(hblk *hbp, hdr *hhdr, word sz, ptr_t list) {
  word *p = hbp->hb_body;
  word *last = p + BODY_SZ - sz;
  signed_word found = 0;
  for (word word_no = 0; p <= last; p += sz, word_no += sz) {
    if (mark_bit(hhdr, word_no)) continue;
    found += (signed_word)sz;
    obj_link(p) = list;
    if constexpr (CLEAR) memset(p + 1, 0, WORDS_TO_BYTES(sz - 1));
    list = (ptr_t)p;
  }
  GC_mem_found += found;
  return list;
}

// Objects of SZ (2 or 4) words, a mark word at a time: a word whose
// objects are all marked is passed over at once.
template <word SZ, bool CLEAR>
ptr_t reclaim_small(hblk *hbp, hdr *hhdr, ptr_t list) {
  static_assert(WORDSZ % SZ == 0, "objects do not straddle mark words");
  constexpr word ALL = SZ == 2 ? 0x5555555555555555ul : 0x1111111111111111ul;
  signed_word found = 0;
  for (word w = 0; w < MARK_BITS_SZ; w++) {
    word free_bits = ~hhdr->hb_marks[w] & ALL;
    word *p = hbp->hb_body + w * WORDSZ;
    for (; free_bits; free_bits &= free_bits - 1) {
      word *q = p + __builtin_ctzl(free_bits);
      q[0] = (word)list;
      if constexpr (CLEAR) {
        q[1] = 0;
        if constexpr (SZ == 4) {
          q[2] = 0;
          q[3] = 0;
        }
      }
      list = (ptr_t)q;
      found += SZ;
    }
  }
  GC_mem_found += found;
  return list;
}

}  // namespace

extern "C" {

ptr_t GC_reclaim_clear(hblk *hbp, hdr *hhdr, word sz, ptr_t list) {
  return reclaim_general<true>(hbp, hhdr, sz, list);
}
ptr_t GC_reclaim_uninit(hblk *hbp, hdr *hhdr, word sz, ptr_t list) {
  return reclaim_general<false>(hbp, hhdr, sz, list);
}
ptr_t GC_reclaim_clear2(hblk *hbp, hdr *hhdr, ptr_t list) {
  return reclaim_small<2, true>(hbp, hhdr, list);
}
ptr_t GC_reclaim_clear4(hblk *hbp, hdr *hhdr, ptr_t list) {
  return reclaim_small<4, true>(hbp, hhdr, list);
}
ptr_t GC_reclaim_uninit2(hblk *hbp, hdr *hhdr, ptr_t list) {
  return reclaim_small<2, false>(hbp, hhdr, list);
}
ptr_t GC_reclaim_uninit4(hblk *hbp, hdr *hhdr, ptr_t list) {
  return reclaim_small<4, false>(hbp, hhdr, list);
}

int GC_block_empty(hdr *hhdr) {
  for (word w = 0; w < MARK_BITS_SZ; w++)
    if (hhdr->hb_marks[w]) return 0;
  return 1;
}

void GC_reclaim_small_nonempty_block(hblk *hbp, int) {
  hdr *hhdr = HDR(hbp);
  word sz = hhdr->hb_sz;
  obj_kind *ok = &GC_obj_kinds[hhdr->hb_obj_kind];
  ptr_t *flh = &ok->ok_freelist[sz];
  hhdr->hb_last_reclaimed = (unsigned short)GC_gc_no;
  GC_write_hint(hbp);
  ptr_t list = *flh;
  if (ok->ok_init) {
    switch (sz) {
      case 2:
        list = GC_reclaim_clear2(hbp, hhdr, list);
        break;
      case 4:
        list = GC_reclaim_clear4(hbp, hhdr, list);
        break;
      default:
        list = GC_reclaim_clear(hbp, hhdr, sz, list);
        break;
    }
  } else {
    switch (sz) {
      case 2:
        list = GC_reclaim_uninit2(hbp, hhdr, list);
        break;
      case 4:
        list = GC_reclaim_uninit4(hbp, hhdr, list);
        break;
      default:
        list = GC_reclaim_uninit(hbp, hhdr, sz, list);
        break;
    }
  }
  *flh = list;
}

void GC_reclaim_block(hblk *hbp, word) {
  hdr *hhdr = HDR(hbp);
  word sz = hhdr->hb_sz;
  if (sz > MAXOBJSZ) {
    if (!mark_bit(hhdr, 0)) {
      GC_mem_found += (signed_word)sz;
      GC_freehblk(hbp);
    }
  } else if (GC_block_empty(hhdr)) {
    GC_mem_found += (signed_word)BODY_SZ;
    GC_freehblk(hbp);
  } else {
    hblk **rlh = &GC_obj_kinds[hhdr->hb_obj_kind].ok_reclaim_list[sz];
    hhdr->hb_next = *rlh;
    *rlh = hbp;
  }
}

void GC_start_reclaim(int abort_if_found) {
  for (int k = 0; k < GC_n_kinds; k++) {
    obj_kind *ok = &GC_obj_kinds[k];
    memset(ok->ok_freelist, 0, (MAXOBJSZ + 1) * sizeof(ptr_t));
    memset(ok->ok_reclaim_list, 0, (MAXOBJSZ + 1) * sizeof(hblk *));
  }
  GC_apply_to_all_blocks(GC_reclaim_block, (word)abort_if_found);
}

void GC_continue_reclaim(word sz, int kind) {
  obj_kind *ok = &GC_obj_kinds[kind];
  hblk **rlh = &ok->ok_reclaim_list[sz];
  ptr_t *flh = &ok->ok_freelist[sz];
  hblk *hbp;
  while ((hbp = *rlh) != nullptr) {
    *rlh = HDR(hbp)->hb_next;
    GC_reclaim_small_nonempty_block(hbp, 0);
    if (*flh != nullptr) break;
  }
}

void GC_reclaim_or_delete_all(void) {
  clock_t start = GC_clock();
  const unsigned short last_cycle = (unsigned short)(GC_gc_no - 1);
  for (int k = 0; k < GC_n_kinds; k++) {
    hblk **lists = GC_obj_kinds[k].ok_reclaim_list;
    for (word sz = 1; sz <= MAXOBJSZ; sz++) {
      hblk *hbp;
      while ((hbp = lists[sz]) != nullptr) {
        hdr *hhdr = HDR(hbp);
        lists[sz] = hhdr->hb_next;
        if (hhdr->hb_last_reclaimed == last_cycle) GC_reclaim_small_nonempty_block(hbp, 0);
      }
    }
  }
  GC_printf("Disposing of reclaim lists took %lu msecs\n", GC_msecs_since(start));
}

namespace {

struct BlockListTotals {
  word blocks;
  word bytes;
};

void print_block_descr(hblk *h, word data) {
  hdr *hhdr = HDR(h);
  word marks = 0;
  for (word w = 0; w < MARK_BITS_SZ; w++) marks += (word)__builtin_popcountl(hhdr->hb_marks[w]);
  GC_printf("(%lu:%lu,%lu)", (unsigned long)hhdr->hb_obj_kind,
            (unsigned long)WORDS_TO_BYTES(hhdr->hb_sz), (unsigned long)marks);
  BlockListTotals *t = (BlockListTotals *)data;
  t->blocks++;
  t->bytes += OBJ_SZ_TO_BLOCKS_BYTES(hhdr->hb_sz);
}

}  // namespace

void GC_print_block_list(void) {
  BlockListTotals t = {0, 0};
  GC_printf("(kind(0=ptrfree,1=normal,2=unc.,3=stubborn):size_in_bytes, #_marks_set)\n");
  GC_apply_to_all_blocks(print_block_descr, (word)&t);
  GC_printf("\nblocks = %lu, bytes = %lu\n", (unsigned long)t.blocks, (unsigned long)t.bytes);
}

}  // extern "C"
