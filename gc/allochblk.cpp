// The block allocator: an address-ordered list of free block runs, searched
// next-fit, that keeps normal objects off black-listed pages, splits runs
// and coalesces them again when they are freed.
#include <string.h>

#include "gc/kern.h"

namespace {

// Counts wholly black-listed one-block runs met by one-block requests;
// every fourth is taken off the free list.
word drop_count = 0;

inline word run_bytes(hblk *h) { return HDR(h)->hb_sz; }
inline hblk *run_next(hblk *h) { return HDR(h)->hb_next; }

}  // namespace

extern "C" {

bool GC_setup_header(hdr *hhdr, word sz, int kind) {
  if (!GC_add_map_entry(sz)) return false;
  hhdr->hb_map = GC_obj_map[sz > MAXOBJSZ ? 0 : sz];
  hhdr->hb_sz = sz;
  hhdr->hb_obj_kind = (unsigned short)kind;
  hhdr->hb_mark_proc = GC_obj_kinds[kind].ok_mark_proc;
  memset(hhdr->hb_marks, 0, sizeof hhdr->hb_marks);
  hhdr->hb_last_reclaimed = (unsigned short)GC_gc_no;
  return true;
}

hblk *GC_allochblk(word sz, int kind) {
  const word needed = OBJ_SZ_TO_BLOCKS_BYTES(sz);
  hblk *prevhbp;
  hblk *hbp = GC_savhbp;
  bool first_time = true;

  for (;;) {
    prevhbp = hbp;
    hbp = prevhbp == nullptr ? GC_hblkfreelist : run_next(prevhbp);
    if (prevhbp == GC_savhbp && !first_time) return nullptr;
    first_time = false;
    if (hbp == nullptr) continue;  // past the last run: the list head next

    hdr *hhdr = HDR(hbp);
    word size_avail = hhdr->hb_sz;
    if (size_avail < needed) continue;

    // A better fit right behind this one: leave this run whole.
    {
      hblk *nxt = hhdr->hb_next ? hhdr->hb_next : GC_hblkfreelist;
      word next_size = run_bytes(nxt);
      if (next_size < size_avail && next_size >= needed && !GC_is_black_listed(nxt, needed))
        continue;
    }

    if (kind != PTRFREE || needed > MAX_BLACK_LIST_ALLOC) {
      hblk *lasthbp = hbp;
      ptr_t search_end = (ptr_t)hbp + size_avail - needed;
      hblk *bl;
      while ((ptr_t)lasthbp <= search_end && (bl = GC_is_black_listed(lasthbp, needed)))
        lasthbp = bl;
      size_avail -= (word)((ptr_t)lasthbp - (ptr_t)hbp);
      hblk *thishbp = lasthbp;
      if (size_avail >= needed && thishbp != hbp && GC_install_header(thishbp)) {
        // Split: the black-listed lower part stays, the upper part follows it.
        hdr *thishdr = HDR(thishbp);
        GC_invalidate_map(thishdr);
        thishdr->hb_next = hhdr->hb_next;
        thishdr->hb_sz = size_avail;
        hhdr->hb_sz = (word)((ptr_t)thishbp - (ptr_t)hbp);
        hhdr->hb_next = thishbp;
        prevhbp = hbp;
        hbp = thishbp;
        hhdr = thishdr;
      } else if (size_avail == 0 && needed == HBLKSIZE && prevhbp != nullptr) {
        // A dropped run becomes one pointer-free object; a later sweep that
        // finds it unmarked gives it back to the free list.
        word len = hhdr->hb_sz;
        if ((++drop_count & 3) == 0 && GC_install_counts(hbp, len)) {
          bool was_start = GC_savhbp == hbp;
          HDR(prevhbp)->hb_next = hhdr->hb_next;
          (void)GC_setup_header(hhdr, BYTES_TO_WORDS(len), PTRFREE);
          if (GC_debugging_started) memset(hbp, 0, len);
          if (was_start) {
            GC_savhbp = prevhbp;  // the walk has come round: it ends next
          } else if (prevhbp == GC_savhbp) {
            first_time = true;  // dropped the first run of the walk: not round yet
          }
          hbp = prevhbp;  // go on with the run that now follows the previous one
        }
        continue;
      }
    }

    if (size_avail < needed) continue;

    // Unlink the chosen run, leaving any remainder in its place.
    hblk *thishbp = hbp;
    hdr *thishdr = hhdr;
    hblk *rest;
    if (size_avail == needed) {
      rest = thishdr->hb_next;
    } else {
      rest = (hblk *)((ptr_t)thishbp + needed);
      if (!GC_install_header(rest)) continue;
      hdr *rhdr = HDR(rest);
      GC_invalidate_map(rhdr);
      rhdr->hb_next = thishdr->hb_next;
      rhdr->hb_sz = size_avail - needed;
    }
    if (prevhbp == nullptr)
      GC_hblkfreelist = rest;
    else
      HDR(prevhbp)->hb_next = rest;
    GC_savhbp = rest;

    GC_write_hint(thishbp);
    if (!GC_install_counts(thishbp, needed) || !GC_setup_header(thishdr, sz, kind)) {
      // Give the run back rather than lose it.
      thishdr->hb_sz = BYTES_TO_WORDS(needed);
      GC_freehblk(thishbp);
      return nullptr;
    }
    if (GC_debugging_started || (sz > MAXOBJSZ && GC_obj_kinds[kind].ok_init))
      memset(thishbp, 0, needed);
    return thishbp;
  }
}

void GC_freehblk(hblk *h) {
  GC_savhbp = nullptr;
  hdr *hhdr = HDR(h);
  const word size = OBJ_SZ_TO_BLOCKS_BYTES(hhdr->hb_sz);

  hblk *prev = nullptr;
  hblk *next = GC_hblkfreelist;
  if (GC_freehblk_ptr && GC_freehblk_ptr < h) {
    hdr *fh = HDR(GC_freehblk_ptr);
    if (!IS_FORWARDING_ADDR_OR_NIL(fh) && HBLK_IS_FREE(fh)) next = GC_freehblk_ptr;
  }
  while (next && next < h) {
    prev = next;
    next = run_next(next);
  }
  GC_freehblk_ptr = prev;

  if ((next && (ptr_t)next < (ptr_t)h + size) ||
      (prev && (ptr_t)prev + run_bytes(prev) > (ptr_t)h)) {
    GC_printf("Duplicate large block deallocation of 0x%lx\n", (unsigned long)h);
    GC_printf("Surrounding free blocks are 0x%lx and 0x%lx\n", (unsigned long)prev,
              (unsigned long)next);
    return;
  }

  GC_remove_counts(h, size);
  hhdr->hb_sz = size;
  GC_invalidate_map(hhdr);

  if (next && (ptr_t)next == (ptr_t)h + size) {
    hdr *nhdr = HDR(next);
    hhdr->hb_next = nhdr->hb_next;
    hhdr->hb_sz += nhdr->hb_sz;
    GC_remove_header(next);
  } else {
    hhdr->hb_next = next;
  }

  if (prev == nullptr) {
    GC_hblkfreelist = h;
  } else {
    hdr *phdr = HDR(prev);
    if ((ptr_t)prev + phdr->hb_sz == (ptr_t)h) {
      phdr->hb_next = hhdr->hb_next;
      phdr->hb_sz += hhdr->hb_sz;
      GC_remove_header(h);
    } else {
      phdr->hb_next = h;
    }
  }
}

void GC_print_hblkfreelist(void) {
  word total = 0;
  for (hblk *h = GC_hblkfreelist; h; h = run_next(h)) {
    word sz = run_bytes(h);
    total += sz;
    GC_printf("0x%lx size %lu ", (unsigned long)h, (unsigned long)sz);
    if (GC_is_black_listed(h, HBLKSIZE))
      GC_printf("start black listed\n");
    else if (GC_is_black_listed(h, sz))
      GC_printf("partially black listed\n");
    else
      GC_printf("not black listed\n");
  }
  GC_printf("Total of %lu bytes on free list\n", (unsigned long)total);
}

}  // extern "C"
